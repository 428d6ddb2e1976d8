// Layers in the GTK backend's drawing: a group drawn from its kept image gives the pixels that
// drawing its primitives gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vn_ui/gtk_scene.hpp"
#include "vn_ui/harness.hpp"

namespace {

using vn_ui::Bounds;
using vn_ui::Layer;
using vn_ui::LayerPop;
using vn_ui::LayerPush;
using vn_ui::Point;
using vn_ui::QuadPrim;
using vn_ui::Rgba;
using vn_ui::Scene;
using vn_ui::TextPrim;

constexpr int kWidth = 240, kHeight = 80;

// The scene drawn as the cairo renderer draws a frame, as ARGB pixels.
std::vector<uint32_t> pixels(const Scene& scene, float scale = 1) {
  const int w = static_cast<int>(kWidth * scale), h = static_cast<int>(kHeight * scale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  if (GskRenderNode* node = vn_ui::scene_node(scene, scale)) {
    gsk_render_node_draw(node, cr);
    gsk_render_node_unref(node);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<uint32_t> out(static_cast<size_t>(w) * static_cast<size_t>(h));
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < h; ++y) std::memcpy(&out[static_cast<size_t>(y * w)], data + y * stride, 4 * size_t(w));
  cairo_surface_destroy(surface);
  return out;
}

// Pixels that differ by more than rounding (one step in a channel).
int differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int n = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    for (int shift = 0; shift < 32; shift += 8) {
      const int ca = static_cast<int>((a[k] >> shift) & 0xff), cb = static_cast<int>((b[k] >> shift) & 0xff);
      if (std::abs(ca - cb) > 1) {
        ++n;
        break;
      }
    }
  }
  return n;
}

struct LayerFixture : ::testing::Test {
  vn_ui::TestApp app;
  vn_ui::ShapedText text;

  void SetUp() override {
    g_type_ensure(gsk_color_node_get_type());
    vn_ui::TextStyle style;
    style.family = vn_ui::FontFamily("JetBrainsMono Nerd Font Mono");
    style.size = 13;
    style.wrap = false;
    text = app.app().text().shape_line("layer 0123", style);
    ASSERT_TRUE(text);
  }

  // A line as a terminal paints it: a background over part of it and a text, with its top at `top`
  // (fractions of a pixel included), over a pane's background; with a layer, inside it.
  Scene line(float top, std::shared_ptr<const Layer> layer, Rgba text_color = Rgba(0xe6e8eb)) const {
    Scene s;
    s.push(QuadPrim{vn_ui::bounds(0, 0, kWidth, kHeight), Rgba(0x0b0c0e), {}, {}, {}});
    const Bounds box = vn_ui::bounds(10.5f, top, 200, 20.7f);
    if (layer) s.push(LayerPush{layer, box});
    s.push(QuadPrim{vn_ui::bounds(30.25f, top, 60, 20.7f), Rgba(0xf0b04a), {}, {}, {}});
    s.push(TextPrim{text, Point{10.5f, top + 2}, text_color});
    if (layer) s.push(LayerPop{});
    return s;
  }
};

// Drawn four times at one place (straight twice, into the image, from the image), moved by whole
// pixels (the image moves) and by a fraction of a pixel (drawn again): always the pixels of the
// same primitives without a layer. A new layer (the line changed) shows its own primitives.
TEST_F(LayerFixture, ImageGivesThePixelsOfItsPrimitives) {
  auto layer = std::make_shared<Layer>();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(differing(pixels(line(20.35f, layer)), pixels(line(20.35f, nullptr))), 0);
  }
  for (float top : {41.35f, 3.35f, 7.8f, 7.8f, 7.8f, 7.8f, 30.0f}) {
    SCOPED_TRACE(top);
    EXPECT_EQ(differing(pixels(line(top, layer)), pixels(line(top, nullptr))), 0);
  }
  auto changed = std::make_shared<Layer>();
  const auto red = pixels(line(7.8f, changed, Rgba(0xff0000)));
  EXPECT_EQ(differing(red, pixels(line(7.8f, nullptr, Rgba(0xff0000)))), 0);
  EXPECT_GT(differing(red, pixels(line(7.8f, nullptr))), 0);
}

// On a display of two device pixels a unit the image has the display's pixels, not a scaled-up
// image of one pixel a unit.
TEST_F(LayerFixture, ImageAtTheDisplaysScale) {
  auto layer = std::make_shared<Layer>();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(differing(pixels(line(20.35f, layer), 2), pixels(line(20.35f, nullptr), 2)), 0);
  }
}

// Layers inside a layer and primitives after them: nothing is skipped or drawn twice.
TEST_F(LayerFixture, NestedLayersAndWhatFollows) {
  auto outer = std::make_shared<Layer>(), inner = std::make_shared<Layer>();
  auto scene = [&](bool layers) {
    Scene s;
    s.push(QuadPrim{vn_ui::bounds(0, 0, kWidth, kHeight), Rgba(0x0b0c0e), {}, {}, {}});
    if (layers) s.push(LayerPush{outer, vn_ui::bounds(0, 0, 120, 40)});
    s.push(QuadPrim{vn_ui::bounds(2, 2, 50, 20), Rgba(0x5bd08f), {}, {}, {}});
    if (layers) s.push(LayerPush{inner, vn_ui::bounds(60, 0, 60, 40)});
    s.push(QuadPrim{vn_ui::bounds(60, 10, 30, 20), Rgba(0x7aa2ff), {}, {}, {}});
    if (layers) s.push(LayerPop{});
    s.push(QuadPrim{vn_ui::bounds(100, 30, 10, 10), Rgba(0xf2797b), {}, {}, {}});
    if (layers) s.push(LayerPop{});
    s.push(QuadPrim{vn_ui::bounds(150, 50, 40, 20), Rgba(0xc79bff), {}, {}, {}});
    return s;
  };
  const auto want = pixels(scene(false));
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(differing(pixels(scene(true)), want), 0);
  }
}

}  // namespace
