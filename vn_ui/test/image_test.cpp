// Images decoded off the main thread and fitted into their boxes; SVG icons tinted.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "vn_base/fs.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"
#include "fn_view.hpp"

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

// A PNG of w x h: the top `band` rows red, the rest blue.
std::string banded_png(int w, int h, int band) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guchar* p = px + y * stride + x * 3;
      p[0] = y < band ? 255 : 0;
      p[1] = 0;
      p[2] = y < band ? 0 : 255;
    }
  }
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, "compression", "1", nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// The images of the last frame, in painting order.
std::vector<ImagePrim> images_of(const Scene& scene) {
  std::vector<ImagePrim> out;
  for (const Primitive& p : scene.primitives()) {
    if (auto* im = std::get_if<ImagePrim>(&p)) out.push_back(*im);
  }
  return out;
}

// The image painted inside the element.
std::optional<ImagePrim> image_in(TestWindow& win, std::string_view id) {
  Bounds b = win.bounds(id);
  for (const ImagePrim& im : images_of(win.scene())) {
    if (b.intersect(im.clip) == im.clip && !im.clip.empty()) return im;
  }
  return std::nullopt;
}

TEST(ImageCache, PicturesAreDecodedAtTheSizeTheyAreDrawn) {
  auto dir = vn::TempDir::create("vn-ui-image");
  ASSERT_TRUE(dir);
  // A screenshot-sized picture whose top 5 % is red.
  const auto shot = dir->path() / "shot.png";
  ASSERT_TRUE(vn::write_file_atomic(shot, banded_png(4000, 3000, 150)));
  auto small = std::make_shared<const std::string>(two_colour_png());
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div()
        .size_full()
        .flex_col()
        .child(img(ImageSource::file(shot)).id("fill").w(220).h(140).object_fit(ObjectFit::Fill))
        .child(img(ImageSource::file(shot)).id("cover").w(220).h(140).object_fit(ObjectFit::Cover))
        .child(img(ImageSource::bytes(small)).id("small").w(40).h(40).object_fit(ObjectFit::Contain));
  });
  TestWindow win(app, v, {400, 600});
  struct Case {
    float scale;
    const char* id;
    int w, h;
  } cases[] = {
      {1, "fill", 220, 140},
      {1, "cover", 220, 140},  // scaled to cover 220 x 165, then only the part in the
                               // box kept
      {1, "small", 20, 10},    // never more pixels than the picture has
      {2, "fill", 440, 280},
      {2, "cover", 440, 280},
      {2, "small", 20, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at scale {}", c.id, c.scale));
    win.resize({400, 600}, c.scale);
    auto im = image_in(win, c.id);
    ASSERT_TRUE(im);
    EXPECT_EQ(im->image->width(), c.w);
    EXPECT_EQ(im->image->height(), c.h);
  }
  // Its size came from its header.
  EXPECT_EQ(app.app().images().intrinsic_size(ImageSource::file(shot)), Size(4000, 3000));
  // Fill shows the red band at its top; cover cut it away with the rest of what overflows.
  Bounds fill = win.bounds("fill"), cover = win.bounds("cover");
  EXPECT_EQ(to_rgb_hex(win.color_at({fill.center().x, fill.top() + 1})), 0xff0000u);
  EXPECT_EQ(to_rgb_hex(win.color_at({cover.center().x, cover.top() + 1})), 0x0000ffu);
  EXPECT_EQ(image_in(win, "cover")->dest, cover);
}

TEST(ImageCache, AChangedFileIsReadAgainWhileTheOldPictureStandsIn) {
  auto dir = vn::TempDir::create("vn-ui-image");
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "avatar.png";
  ASSERT_TRUE(vn::write_file_atomic(path, banded_png(20, 20, 20)));  // all red
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().bg(0x000000).child(img(ImageSource::file(path)).id("avatar").w(20).h(20));
  });
  TestWindow win(app, v, {100, 100});
  EXPECT_EQ(to_rgb_hex(win.color_of("avatar")), 0xff0000u);
  auto before = std::filesystem::last_write_time(path);
  ASSERT_TRUE(vn::write_file_atomic(path, banded_png(20, 20, 0)));  // all blue
  std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
  win.window().refresh();
  // The frame drawn before the new picture is read still shows the old one, not a hole.
  const Scene& first = win.window().draw();
  EXPECT_EQ(to_rgb_hex(first.color_at({10, 10})), 0xff0000u);
  EXPECT_EQ(to_rgb_hex(win.color_of("avatar")), 0x0000ffu);
  // Garbage in its place: nothing is shown, not the last good picture, and the cache says why.
  ASSERT_TRUE(vn::write_file_atomic(path, "not a picture"));
  std::filesystem::last_write_time(path, before + std::chrono::seconds(2));
  win.window().refresh();
  EXPECT_EQ(to_rgb_hex(win.color_of("avatar")), 0x000000u);
  EXPECT_TRUE(app.app().images().error(ImageSource::file(path)));
}

TEST(ImageCache, PicturesOffScreenGoBeyondTheBudgetThoseOnScreenStay) {
  std::vector<std::shared_ptr<const std::string>> pictures;
  for (int i = 0; i < 4; ++i)
    pictures.push_back(std::make_shared<const std::string>(banded_png(100, 100, i * 10)));
  std::vector<int> shown{0, 1, 2, 3};
  TestApp app;
  ImageCache& cache = app.app().images();
  cache.set_max_bytes(100'000);  // two and a half pictures of 40,000 bytes
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().flex_row().children(shown, [&](int i) {
      return img(ImageSource::bytes(pictures[i])).id(fmt::format("p{}", i)).w(100).h(100);
    });
  });
  TestWindow win(app, v, {400, 100});
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      win.window().refresh();
      win.draw();
    }
  };
  frames(3);
  // All four on screen: over the budget, but none is dropped and decoded again.
  EXPECT_EQ(cache.bytes(), 160'000u);
  EXPECT_EQ(cache.decodes(), 4u);
  EXPECT_EQ(images_of(win.scene()).size(), 4u);
  shown = {3};
  frames(3);
  EXPECT_LE(cache.bytes(), 100'000u);
  EXPECT_TRUE(image_in(win, "p3"));
  // The least recently drawn went first: the last of the others is still there.
  shown = {2, 3};
  frames(1);
  EXPECT_EQ(cache.decodes(), 4u);
  shown = {0, 2, 3};
  frames(1);
  EXPECT_EQ(cache.decodes(), 5u);
  EXPECT_EQ(images_of(win.scene()).size(), 3u);
}

TEST(ImageCache, IconsTakeTheTextColourWhenPaintedSoHoverShowsNoHole) {
  auto dir = vn::TempDir::create("vn-ui-image");
  ASSERT_TRUE(dir);
  const auto icon = dir->path() / "gear.svg";
  ASSERT_TRUE(vn::write_file_atomic(icon,
                                    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
                                    "<rect width='16' height='16' fill='black'/></svg>"));
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().bg(0x000000).child(div()
                                                    .id("button")
                                                    .w(40)
                                                    .h(40)
                                                    .text_color(0x8b919c)
                                                    .hover([](Style& s) { s.text_color(0xe6e8eb); })
                                                    .child(svg(icon).id("icon").w(16).h(16)));
  });
  TestWindow win(app, v, {100, 100});
  Point on_icon = win.bounds("icon").center();
  EXPECT_EQ(to_rgb_hex(win.color_at(on_icon)), 0x8b919cu);
  const uint64_t decodes = app.app().images().decodes();
  // The very next frame after the pointer arrives, with nothing decoded in between.
  win.window().mouse_move({on_icon, std::nullopt, {}});
  EXPECT_EQ(to_rgb_hex(win.window().draw().color_at(on_icon)), 0xe6e8ebu);
  EXPECT_EQ(app.app().images().decodes(), decodes);
}

TEST(ImageCache, DecodesThatFinishTogetherAreShownByOneRepaint) {
  std::vector<std::shared_ptr<const std::string>> pictures;
  for (int i = 0; i < 6; ++i) pictures.push_back(std::make_shared<const std::string>(banded_png(30, 30, i)));
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().flex_row().children(
        pictures, [](const auto& p) { return img(ImageSource::bytes(p)).w(30).h(30); });
  });
  TestWindow win(app, v, {300, 100});
  Window& w = win.window();
  // Lets every background job finish without running what they post.
  auto wait_for_jobs = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.app().background().busy() > 0 && std::chrono::steady_clock::now() < deadline) {
      app.app().queue()->wait_posted(deadline);
    }
    ASSERT_EQ(app.app().background().busy(), 0u);
  };
  w.draw();  // the pictures' headers are read
  wait_for_jobs();
  EXPECT_EQ(app.app().run_pending(), 1u);  // six results, one task
  w.draw();                                // sizes known: the pixels are decoded
  EXPECT_TRUE(images_of(w.scene()).empty());
  wait_for_jobs();
  const uint64_t renders = w.frames_rendered(), paints = w.frames_painted();
  EXPECT_EQ(app.app().run_pending(), 1u);
  EXPECT_TRUE(w.needs_frame());
  w.draw();
  // One paint shows all six, and no view rendered again for pixels.
  EXPECT_EQ(images_of(w.scene()).size(), 6u);
  EXPECT_EQ(w.frames_rendered(), renders);
  EXPECT_EQ(w.frames_painted(), paints + 1);
}

}  // namespace
}  // namespace vn_ui
