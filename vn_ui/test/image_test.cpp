// Images decoded off the main thread and fitted into their boxes; SVG icons tinted.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "vn_base/fs.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vn_ui {
namespace {

// A PNG, 20 x 10: the left half red, the right half blue.
std::string two_colour_png() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 20, 10);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) {
      guchar* p = px + y * stride + x * 4;
      p[0] = x < 10 ? 255 : 0;
      p[1] = 0;
      p[2] = x < 10 ? 0 : 255;
      p[3] = 255;
    }
  }
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

class Pictures : public View {
 public:
  std::shared_ptr<const std::string> png = std::make_shared<const std::string>(two_colour_png());
  std::filesystem::path svg_path;
  Element render(Context&) override {
    return div()
        .size_full()
        .bg(0x000000)
        .flex_col()
        .child(img(ImageSource::bytes(png)).id("natural").self_start())
        .child(img(ImageSource::bytes(png)).id("cover").w(40).h(40).object_fit(ObjectFit::Cover))
        .child(img(ImageSource::bytes(png)).id("contain").w(40).h(40).object_fit(ObjectFit::Contain))
        .child(img(ImageSource::bytes(std::string("not an image"))).id("broken").w(10).h(10))
        .child(div().text_color(0x7aa2ff).child(svg(svg_path).id("icon").w(16).h(16)));
  }
};

TEST(Image, ImagesTakeTheirSizeOrFitTheirBox) {
  auto dir = vn::TempDir::create("vn-ui-image");
  ASSERT_TRUE(dir);
  TestApp app;
  auto v = std::make_shared<Pictures>();
  v->svg_path = dir->path() / "icon.svg";
  ASSERT_TRUE(vn::write_file_atomic(v->svg_path,
                                    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
                                    "<rect width='16' height='16' fill='black'/></svg>"));
  TestWindow win(app, v, {200, 300});
  // Decoded in the background; the window draws again when it is ready.
  EXPECT_EQ(win.bounds("natural"), bounds(0, 0, 20, 10));
  Bounds cover = win.bounds("cover");
  EXPECT_EQ(cover, bounds(0, 10, 40, 40));
  // Cover: scaled to 80 x 40 and clipped, so only the middle (red | blue) shows.
  EXPECT_EQ(to_rgb_hex(win.color_at({cover.left() + 2, cover.center().y})), 0xff0000u);
  EXPECT_EQ(to_rgb_hex(win.color_at({cover.right() - 2, cover.center().y})), 0x0000ffu);
  // Contain: 40 x 20 centred, black above and below.
  Bounds contain = win.bounds("contain");
  EXPECT_EQ(to_rgb_hex(win.color_at({contain.left() + 2, contain.top() + 5})), 0x000000u);
  EXPECT_EQ(to_rgb_hex(win.color_at({contain.left() + 2, contain.center().y})), 0xff0000u);
  // A broken image draws nothing and says why.
  EXPECT_EQ(to_rgb_hex(win.color_of("broken")), 0x000000u);
  // The SVG takes the inherited text colour.
  EXPECT_EQ(to_rgb_hex(win.color_of("icon")), 0x7aa2ffu);
}

TEST(Image, DecodingReportsErrorsAndScales) {
  std::string error;
  EXPECT_EQ(decode_image(ImageSource::bytes(std::string("GIF89a but not really")), std::nullopt, std::nullopt,
                         &error),
            nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(decode_image(ImageSource::file("/nonexistent/picture.png"), std::nullopt, std::nullopt, &error),
            nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  auto scaled = decode_image(ImageSource::bytes(two_colour_png()), Size{40, 20});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width(), 40);
  EXPECT_EQ(scaled->height(), 20);
  EXPECT_EQ(to_rgb_hex(scaled->pixel(5, 5)), 0xff0000u);
}

// A 1 x 1 red GIF (gdk-pixbuf reads GIF but cannot write it).
const unsigned char kRedGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

TEST(Image, PngJpegWebpGifBmpTiffAndSvgAllDecode) {
  // Encode one red picture in each format gdk-pixbuf can write; GIF and SVG by hand.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  gdk_pixbuf_fill(pb, 0xff000000);
  std::vector<std::pair<std::string, std::string>> samples;
  for (const char* format : {"png", "jpeg", "webp", "bmp", "tiff"}) {
    gchar* buf = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, format, &err, nullptr))
        << format << ": " << (err ? err->message : "?");
    samples.emplace_back(format, std::string(buf, len));
    g_free(buf);
  }
  g_object_unref(pb);
  samples.emplace_back("gif", std::string(reinterpret_cast<const char*>(kRedGif), sizeof kRedGif));
  samples.emplace_back("svg",
                       "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'>"
                       "<rect width='4' height='4' fill='#ff0000'/></svg>");
  for (const auto& [format, bytes] : samples) {
    std::string error;
    auto img = decode_image(ImageSource::bytes(bytes), std::nullopt, std::nullopt, &error);
    ASSERT_TRUE(img) << format << ": " << error;
    Rgba c = img->pixel(0, 0);
    EXPECT_GT(c.r, 0.9f) << format;
    EXPECT_LT(c.g, 0.1f) << format;
  }
}

}  // namespace
}  // namespace vn_ui
