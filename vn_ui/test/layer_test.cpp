// The GTK backend's drawing: a group drawn from its kept image gives the pixels that drawing its
// primitives gives; a monospace grid run sets each character at its own cell.
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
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

// Render nodes drawn as the cairo renderer draws a frame, one after the other into one image, as
// ARGB pixels.
std::vector<uint32_t> node_pixels(std::span<GskRenderNode* const> nodes, float scale = 1) {
  const int w = static_cast<int>(kWidth * scale), h = static_cast<int>(kHeight * scale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  for (GskRenderNode* node : nodes) {
    if (node) gsk_render_node_draw(node, cr);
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

// The scenes drawn one after the other into one image, each made into render nodes of its own.
std::vector<uint32_t> pixels(std::span<const Scene> scenes, float scale = 1) {
  std::vector<GskRenderNode*> nodes;
  for (const Scene& scene : scenes) nodes.push_back(vn_ui::scene_node(scene, scale));
  auto out = node_pixels(nodes, scale);
  for (GskRenderNode* node : nodes) {
    if (node) gsk_render_node_unref(node);
  }
  return out;
}

std::vector<uint32_t> pixels(const Scene& scene, float scale = 1) {
  return pixels(std::span(&scene, 1), scale);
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

// Calls `fn` with each colour node of a tree of render nodes, through containers, clips and opacity.
template <typename Fn>
void each_color_node(GskRenderNode* node, const Fn& fn) {
  if (!node) return;
  switch (gsk_render_node_get_node_type(node)) {
    case GSK_COLOR_NODE:
      fn(node);
      break;
    case GSK_CONTAINER_NODE:
      for (guint k = 0; k < gsk_container_node_get_n_children(node); ++k) {
        each_color_node(gsk_container_node_get_child(node, k), fn);
      }
      break;
    case GSK_CLIP_NODE:
      each_color_node(gsk_clip_node_get_child(node), fn);
      break;
    case GSK_ROUNDED_CLIP_NODE:
      each_color_node(gsk_rounded_clip_node_get_child(node), fn);
      break;
    case GSK_OPACITY_NODE:
      each_color_node(gsk_opacity_node_get_child(node), fn);
      break;
    default:
      break;
  }
}

// The colour nodes in a tree of render nodes.
int color_nodes(GskRenderNode* node) {
  int n = 0;
  each_color_node(node, [&](GskRenderNode*) { ++n; });
  return n;
}

// A fill drawn over, to the last device pixel it touches, by an opaque fill with straight corners
// right after it (past straight clips that hold those pixels) is left out; in every other case it
// is drawn. Either way the pixels are those of drawing the two fills one after the other.
TEST(SceneFills, AFillCoveredByTheNextIsLeftOutWithTheSamePixels) {
  g_type_ensure(gsk_color_node_get_type());
  const Rgba below(0xf0b04a), above(0x1e1e1e);
  struct Case {
    const char* name;
    Bounds lower;
    std::optional<Bounds> clip;
    Bounds upper;
    Rgba upper_color;
    float radius;
    float scale;
    int fills;  // colour nodes drawn
  };
  const auto pane = vn_ui::bounds(0, 0, 200, 60);
  const Case cases[] = {
      {"a pane over its element, inside its clip", pane, pane, pane, above, 0, 1, 1},
      {"no clip between", pane, std::nullopt, pane, above, 0, 1, 1},
      {"a fraction of a pixel inside the lower's last pixel", vn_ui::bounds(0, 0, 200.5f, 60), pane,
       vn_ui::bounds(0, 0, 200.5f, 60), above, 0, 1, 2},
      {"the same at two device pixels a unit: whole device pixels", vn_ui::bounds(0, 0, 100.5f, 30),
       std::nullopt, vn_ui::bounds(0, 0, 100.5f, 30), above, 0, 2, 1},
      {"the lower on fractions, the upper past its pixels", vn_ui::bounds(10.25f, 10.25f, 50, 20),
       std::nullopt, vn_ui::bounds(10, 10, 51, 21), above, 0, 1, 1},
      {"the upper short of the lower's pixels", vn_ui::bounds(10.25f, 10.25f, 50, 20), std::nullopt,
       vn_ui::bounds(10.25f, 10.25f, 50, 20), above, 0, 1, 2},
      {"a translucent upper", pane, pane, pane, vn_ui::rgba(0x1e1e1e, 0.5f), 0, 1, 2},
      {"a rounded upper", pane, pane, pane, above, 6, 1, 2},
      {"a clip smaller than the lower", pane, vn_ui::bounds(0, 0, 150, 60), pane, above, 0, 1, 2},
      {"an upper smaller than the lower", pane, pane, vn_ui::bounds(1, 0, 199, 60), above, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene lower, rest;
    lower.push(QuadPrim{c.lower, below, {}, {}, {}});
    if (c.clip) rest.push(vn_ui::ClipPush{*c.clip, {}});
    rest.push(QuadPrim{c.upper, c.upper_color, {}, {}, vn_ui::Corners::all(c.radius)});
    if (c.clip) rest.push(vn_ui::ClipPop{});
    Scene both = lower;
    for (const vn_ui::Primitive& p : rest.primitives()) both.push(p);
    const Scene apart[] = {lower, rest};
    EXPECT_EQ(differing(pixels(both, c.scale), pixels(apart, c.scale)), 0);
    GskRenderNode* node = vn_ui::scene_node(both, c.scale);
    EXPECT_EQ(color_nodes(node), c.fills);
    if (node) gsk_render_node_unref(node);
  }
}

// The area the colour nodes of a tree of render nodes fill, in units.
float filled_area(GskRenderNode* node) {
  float area = 0;
  each_color_node(node, [&](GskRenderNode* fill) {
    graphene_rect_t b;
    gsk_render_node_get_bounds(fill, &b);
    area += b.size.width * b.size.height;
  });
  return area;
}

// A large fill (a window's background) is drawn only where no opaque straight fill painted later
// covers it: the panes over it, each past the straight clips it is painted in. Fills in an opacity
// group, in a layer's group, rounded ones and translucent ones leave it drawn under them. The
// pixels are those of the large fill drawn whole before the rest, at any scale, with edges on
// fractions of a pixel.
TEST(SceneFills, ALargeFillIsDrawnOnlyWhereLaterOpaqueFillsLeaveItWithTheSamePixels) {
  g_type_ensure(gsk_color_node_get_type());
  using vn_ui::bounds;
  const Rgba window(0x0b0c0e), pane(0x1e1e1e), header(0x24262b);
  const Bounds whole = bounds(0, 0, kWidth, kHeight);
  Scene below;
  below.push(QuadPrim{whole, window, {}, {}, {}});
  Scene panes;
  panes.push(QuadPrim{bounds(0, 0, kWidth, 12.3f), header, {}, {}, {}});
  panes.push(QuadPrim{bounds(0, 12.3f, 40.5f, 67.7f), pane, {}, {}, {}});
  panes.push(vn_ui::ClipPush{bounds(60, 12.3f, 80, 60), {}});
  panes.push(QuadPrim{bounds(50, 10, 100, 70), pane, {}, {}, {}});  // counts inside its clip only
  panes.push(vn_ui::ClipPop{});
  panes.push(QuadPrim{bounds(150, 20, 20, 20), pane, {}, {}, vn_ui::Corners::all(4)});
  panes.push(QuadPrim{bounds(150, 45, 20, 20), vn_ui::rgba(0x1e1e1e, 0.5f), {}, {}, {}});
  panes.push(vn_ui::OpacityPush{0.5f});
  panes.push(QuadPrim{bounds(150, 66, 20, 10), pane, {}, {}, {}});
  panes.push(vn_ui::OpacityPop{});
  panes.push(vn_ui::ClipPush{bounds(175, 20, 5, 50), vn_ui::Corners::all(2)});
  panes.push(QuadPrim{bounds(175, 20, 5, 50), pane, {}, {}, {}});
  panes.push(vn_ui::ClipPop{});
  panes.push(QuadPrim{bounds(180.5f, 12.3f, 59.5f, 67.7f), pane, {}, {}, {}});
  auto layer = std::make_shared<Layer>();
  panes.push(LayerPush{layer, bounds(40.5f, 72, 19.5f, 8)});
  panes.push(QuadPrim{bounds(40.5f, 72, 19.5f, 8), pane, {}, {}, {}});
  panes.push(LayerPop{});
  Scene both = below;
  for (const vn_ui::Primitive& p : panes.primitives()) both.push(p);
  const Scene apart[] = {below, panes};
  for (float scale : {2.f, 3.f}) {
    SCOPED_TRACE(scale);
    EXPECT_EQ(differing(pixels(both, scale), pixels(apart, scale)), 0);
    GskRenderNode* all = vn_ui::scene_node(both, scale);
    GskRenderNode* rest = vn_ui::scene_node(panes, scale);
    // What is left of the window's background: the strip under the clipped pane's clip above and
    // below it, the gaps beside it, and what lies under the fills that do not count.
    const float left = filled_area(all) - filled_area(rest);
    EXPECT_GT(left, 0);
    EXPECT_LT(left, whole.size.width * whole.size.height / 3);
    gsk_render_node_unref(all);
    gsk_render_node_unref(rest);
  }
  // Inside a layer's group the fill is drawn whole: the group's image is drawn again in frames
  // whose later fills may differ.
  Scene grouped;
  auto group = std::make_shared<Layer>();
  grouped.push(LayerPush{group, whole});
  grouped.push(QuadPrim{whole, window, {}, {}, {}});
  grouped.push(LayerPop{});
  for (const vn_ui::Primitive& p : panes.primitives()) grouped.push(p);
  GskRenderNode* all = vn_ui::scene_node(grouped, 2);
  GskRenderNode* rest = vn_ui::scene_node(panes, 2);
  EXPECT_EQ(filled_area(all) - filled_area(rest), whole.size.width * whole.size.height);
  gsk_render_node_unref(all);
  gsk_render_node_unref(rest);
}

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

// The cairo nodes (kept images) in a tree of render nodes, through containers and transforms.
int image_nodes(GskRenderNode* node) {
  if (!node) return 0;
  switch (gsk_render_node_get_node_type(node)) {
    case GSK_CAIRO_NODE:
      return 1;
    case GSK_CONTAINER_NODE: {
      int n = 0;
      for (guint k = 0; k < gsk_container_node_get_n_children(node); ++k) {
        n += image_nodes(gsk_container_node_get_child(node, k));
      }
      return n;
    }
    case GSK_TRANSFORM_NODE:
      return image_nodes(gsk_transform_node_get_child(node));
    default:
      return 0;
  }
}

// Many groups painted a third time at their places in one frame (a terminal's lines when a
// command is typed below them): the frame makes images only up to its budget and draws the rest
// straight; later frames make the rest, and the pixels are the same in every frame.
TEST_F(LayerFixture, AFrameMakesImagesOnlyUpToItsBudget) {
  constexpr int kLines = 64;
  constexpr float kLine = 20.7f;
  std::vector<std::shared_ptr<Layer>> layers;
  for (int k = 0; k < kLines; ++k) layers.push_back(std::make_shared<Layer>());
  auto scene = [&](bool with_layers) {
    Scene s;
    s.push(QuadPrim{vn_ui::bounds(0, 0, kWidth, kHeight), Rgba(0x0b0c0e), {}, {}, {}});
    for (int k = 0; k < kLines; ++k) {
      // Four lines on the image the test reads, the rest below it: drawn all the same.
      const float top = static_cast<float>(k) * kLine;
      const Bounds box = vn_ui::bounds(0, top, kWidth, kLine);
      if (with_layers) s.push(LayerPush{layers[static_cast<size_t>(k)], box});
      s.push(QuadPrim{vn_ui::bounds(30.25f, top, 60, kLine), Rgba(0xf0b04a), {}, {}, {}});
      s.push(TextPrim{text, Point{10.5f, top + 2}, Rgba(0xe6e8eb)});
      if (with_layers) s.push(LayerPop{});
    }
    return s;
  };
  const auto want = pixels(scene(false));
  // One line's image: its box on whole pixels, four bytes a pixel.
  const size_t line_bytes = static_cast<size_t>(kWidth) * static_cast<size_t>(std::ceil(kLine) + 1) * 4;
  const int per_frame = static_cast<int>(vn_ui::kLayerImageBytesPerFrame / line_bytes);
  ASSERT_GT(per_frame, 0);
  ASSERT_LT(per_frame, kLines);
  int images = 0;
  for (int frame = 0; images < kLines && frame < 10; ++frame) {
    SCOPED_TRACE(frame);
    GskRenderNode* node = vn_ui::scene_node(scene(true), 1);
    const int now = image_nodes(node);
    EXPECT_EQ(differing(node_pixels(std::span(&node, 1)), want), 0);
    gsk_render_node_unref(node);
    // Straight twice, then images: at most a budget's worth more each frame.
    if (frame < 2) {
      EXPECT_EQ(now, 0);
    } else {
      EXPECT_GT(now, images);
      EXPECT_LE(now - images, per_frame + 1);
    }
    images = now;
  }
  EXPECT_EQ(images, kLines);

  // Groups each larger than the whole budget: one image a frame, not none.
  std::vector<std::shared_ptr<Layer>> large;
  for (int k = 0; k < 2; ++k) large.push_back(std::make_shared<Layer>());
  auto large_scene = [&](bool with_layers) {
    Scene s;
    s.push(QuadPrim{vn_ui::bounds(0, 0, kWidth, kHeight), Rgba(0x0b0c0e), {}, {}, {}});
    for (int k = 0; k < 2; ++k) {
      const float top = static_cast<float>(k) * kLine;
      // Wider than the test's image: past 512 KiB at one pixel a unit.
      if (with_layers) s.push(LayerPush{large[static_cast<size_t>(k)], vn_ui::bounds(0, top, 8000, kLine)});
      s.push(QuadPrim{vn_ui::bounds(30.25f, top, 60, kLine), Rgba(0xf0b04a), {}, {}, {}});
      s.push(TextPrim{text, Point{10.5f, top + 2}, Rgba(0xe6e8eb)});
      if (with_layers) s.push(LayerPop{});
    }
    return s;
  };
  ASSERT_GT(size_t{8000} * static_cast<size_t>(kLine) * 4, vn_ui::kLayerImageBytesPerFrame);
  const auto large_want = pixels(large_scene(false));
  int frame = 0;
  for (int want_images : {0, 0, 1, 2, 2}) {
    SCOPED_TRACE(frame++);
    GskRenderNode* node = vn_ui::scene_node(large_scene(true), 1);
    EXPECT_EQ(image_nodes(node), want_images);
    EXPECT_EQ(differing(node_pixels(std::span(&node, 1)), large_want), 0);
    gsk_render_node_unref(node);
  }
}

// ---- grid runs

struct GridFixture : ::testing::Test {
  vn_ui::TestApp app;
  vn_ui::TextStyle style;
  float cw = 0;

  void SetUp() override {
    g_type_ensure(gsk_color_node_get_type());
    style.family = vn_ui::FontFamily("JetBrainsMono Nerd Font Mono");
    style.size = 13;
    style.wrap = false;
    cw = app.app().text().cell_size(style.family, style.size).width;
  }

  // Cells as the terminal lays them out: each string one cell's character and marks, "" for the
  // second half of a wide character.
  vn_ui::ShapedText run(const std::vector<std::string>& cells, const vn_ui::TextStyle& st, float cell = 0) {
    std::string text;
    std::vector<vn_ui::GridCluster> clusters;
    for (size_t k = 0; k < cells.size(); ++k) {
      if (cells[k].empty()) continue;
      const bool wide = k + 1 < cells.size() && cells[k + 1].empty();
      clusters.push_back({static_cast<uint32_t>(text.size()), static_cast<uint16_t>(k), uint8_t(wide ? 2 : 1)});
      text += cells[k];
    }
    return app.app().text().grid_run(text, clusters, st, cell > 0 ? cell : cw);
  }

  Scene scene(const std::vector<std::pair<vn_ui::ShapedText, float>>& texts) const {
    Scene s;
    s.push(QuadPrim{vn_ui::bounds(0, 0, kWidth, kHeight), Rgba(0x0b0c0e), {}, {}, {}});
    for (const auto& [t, x] : texts) s.push(TextPrim{t, Point{x, 20.3f}, Rgba(0xe6e8eb)});
    return s;
  }

  // The cells (of a text drawn from `x`) that hold ink more than a pixel inside their edges (a
  // neighbour's antialiased edge is not the cell's ink).
  std::vector<bool> inked_cells(const std::vector<uint32_t>& px, float x, size_t cells) const {
    std::vector<bool> out(cells);
    for (int row = 0; row < kHeight; ++row) {
      for (int col = 0; col < kWidth; ++col) {
        if ((px[static_cast<size_t>(row * kWidth + col)] & 0xffffff) == 0x0b0c0e) continue;
        const float at = static_cast<float>(col) + 0.5f - x;
        const float cell = std::floor(at / cw), inside = at - cell * cw;
        if (cell >= 0 && cell < static_cast<float>(cells) && inside >= 1 && inside <= cw - 1) {
          out[static_cast<size_t>(cell)] = true;
        }
      }
    }
    return out;
  }
};

// Latin with two stacked marks, Greek, CJK (another font), an emoji and blanks: every character
// is drawn inside its own cells, and the whole run gives the pixels of each cell drawn as a run of
// its own at its cell (glyphs neither drift along the run nor move with their neighbours).
TEST_F(GridFixture, EveryCharacterIsDrawnAtItsOwnCell) {
  const std::vector<std::string> cells = {"V", "i", "e\xcc\xa3\xcc\x82", "t", " ", "\xce\xb1", "\xe4\xb8\xad", "",
                                          "x", " ", "\xf0\x9f\x98\x80", "", "z"};
  const vn_ui::ShapedText whole = run(cells, style);
  ASSERT_TRUE(whole);
  // The CJK and the emoji come from other fonts; each font's glyphs are one string, though
  // characters of other fonts lie between them.
  EXPECT_GE(whole->glyph_runs().size(), 2u);
  for (size_t k = 0; k < whole->glyph_runs().size(); ++k) {
    for (size_t j = 0; j < k; ++j) EXPECT_NE(whole->glyph_runs()[j].font, whole->glyph_runs()[k].font);
  }
  EXPECT_NEAR(whole->size().width, 13 * cw, 0.01f);
  const float x = 10.25f;
  const auto px = pixels(scene({{whole, x}}));
  const std::vector<bool> inked = inked_cells(px, x, cells.size());
  for (size_t k = 0; k < cells.size(); ++k) {
    SCOPED_TRACE(k);
    // A wide character's ink may cover its second cell; a blank has none.
    if (!cells[k].empty()) {
      EXPECT_EQ(inked[k], cells[k] != " ");
    }
  }
  std::vector<std::pair<vn_ui::ShapedText, float>> each;
  for (size_t k = 0; k < cells.size(); ++k) {
    if (cells[k].empty() || cells[k] == " ") continue;
    const bool wide = k + 1 < cells.size() && cells[k + 1].empty();
    each.emplace_back(run(wide ? std::vector<std::string>{cells[k], ""} : std::vector<std::string>{cells[k]}, style),
                      x + static_cast<float>(k) * cw);
  }
  EXPECT_EQ(differing(px, pixels(scene(each))), 0);
  // The text under a point is the cell's cluster, marks and all.
  const std::string& text = whole->text();
  auto at = [&](float col) { return whole->index_at({(col + 0.5f) * cw, 5}); };
  ASSERT_TRUE(at(2));
  EXPECT_EQ(text.substr(*at(2), 5), "e\xcc\xa3\xcc\x82");
  ASSERT_TRUE(at(7));
  EXPECT_EQ(text.substr(*at(7), 3), "\xe4\xb8\xad");  // the second half of the wide character
  EXPECT_FALSE(at(13));
  EXPECT_NEAR(whole->char_bounds(*at(6)).size.width, 2 * cw, 0.01f);
}

// A character that no font has (an unassigned code point; here also CJK, when no CJK font is
// installed) is drawn as a glyph of its font, the font's box for a missing glyph, inside its cell:
// no glyph is left for the renderer to draw as a box of hex digits, stroke by stroke, each frame.
TEST_F(GridFixture, ACharacterNoFontHasIsItsFontsMissingGlyph) {
  const std::vector<std::string> cells = {"a", "\xcd\xb8", "b", "\xe4\xb8\xad", ""};
  const vn_ui::ShapedText t = run(cells, style);
  ASSERT_TRUE(t);
  size_t glyphs = 0;
  for (const vn_ui::GlyphRun& r : t->glyph_runs()) {
    for (int k = 0; k < r.glyphs->num_glyphs; ++k) {
      ++glyphs;
      EXPECT_FALSE(r.glyphs->glyphs[k].glyph & PANGO_GLYPH_UNKNOWN_FLAG) << k;
    }
  }
  EXPECT_EQ(glyphs, 4u);
  const float x = 10.25f;
  const std::vector<bool> inked = inked_cells(pixels(scene({{t, x}})), x, cells.size());
  EXPECT_TRUE(inked[1]);
  EXPECT_TRUE(inked[3]);
  // The box is the character's own: the same pixels as the character drawn alone at its cell.
  EXPECT_EQ(
      differing(pixels(scene({{t, x}})), pixels(scene({{run({"a"}, style), x},
                                                       {run({"\xcd\xb8"}, style), x + cw},
                                                       {run({"b"}, style), x + 2 * cw},
                                                       {run({"\xe4\xb8\xad", ""}, style), x + 3 * cw}}))),
      0);
}

// An underlined run draws its line under every cell, blanks included; a bold run is drawn in the
// bold face (other pixels than the regular one).
TEST_F(GridFixture, UnderlineAndBold) {
  const std::vector<std::string> cells = {"a", " ", " ", "b"};
  vn_ui::TextStyle under = style;
  under.underline = true;
  const auto plain = pixels(scene({{run(cells, style), 10}}));
  const auto lined = pixels(scene({{run(cells, under), 10}}));
  EXPECT_FALSE(inked_cells(plain, 10, 4)[1]);
  const auto inked = inked_cells(lined, 10, 4);
  EXPECT_TRUE(inked[1] && inked[2]);
  vn_ui::TextStyle bold = style;
  bold.weight = 700;
  EXPECT_GT(differing(pixels(scene({{run(cells, bold), 10}})), plain), 0);
}

// A line of grid runs in a layer, as a terminal paints it (backgrounds of two colours in a row,
// runs in several colours and fonts, an underline, a translucent selection over a background, a
// character no font has): the layer's own drawing of it, straight and from its image, gives the
// pixels of the same primitives drawn one by one.
TEST_F(GridFixture, LayerOfGridRunsGivesThePixelsOfItsPrimitives) {
  vn_ui::TextStyle bold = style, under = style;
  bold.weight = 700;
  under.underline = true;
  const std::vector<std::pair<vn_ui::ShapedText, Rgba>> texts = {
      {run({"l", "s", " ", "-", "l", "a"}, style), Rgba(0xe6e8eb)},
      {run({"", "", "", "", "", "", "s", "r", "c", " ", "\xe4\xb8\xad", ""}, bold), Rgba(0x7aa2ff)},
      {run({"", "", "", "", "", "", "", "", "", "", "", "", "w", "a", "r", "n"}, under), Rgba(0xf2797b)},
      {run({"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "e\xcc\xa3\xcc\x82", "\xcd\xb8"},
           style),
       Rgba(0x5bd08f)},
  };
  auto scene = [&](std::shared_ptr<const Layer> layer) {
    Scene s;
    s.push(QuadPrim{vn_ui::bounds(0, 0, kWidth, kHeight), Rgba(0x0b0c0e), {}, {}, {}});
    if (layer) s.push(LayerPush{layer, vn_ui::bounds(2.5f, 12.3f, 230, 30)});
    // Backgrounds on whole pixels, as the terminal sets them.
    auto edge = [&](int col) { return std::round(10 + static_cast<float>(col) * cw); };
    s.push(QuadPrim{vn_ui::bounds(edge(0), 20, edge(3) - edge(0), 18), Rgba(0x3a3f4b), {}, {}, {}});
    s.push(QuadPrim{vn_ui::bounds(edge(3), 20, edge(5) - edge(3), 18), Rgba(0x3a3f4b), {}, {}, {}});
    s.push(QuadPrim{vn_ui::bounds(edge(5), 20, edge(9) - edge(5), 18), Rgba(0x803020), {}, {}, {}});
    s.push(
        QuadPrim{vn_ui::bounds(10 + 2 * cw, 20.4f, 6 * cw, 17.5f), vn_ui::rgba(0x7aa2ff, 0.35f), {}, {}, {}});
    for (const auto& [t, color] : texts) s.push(TextPrim{t, Point{10, 22.2f}, color});
    if (layer) s.push(LayerPop{});
    return s;
  };
  const auto want = pixels(scene(nullptr));
  auto layer = std::make_shared<Layer>();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(differing(pixels(scene(layer)), want), 0);
  }
}

// Runs set one after another in other line styles and cell widths: each has the line of "M" in
// its own style, and its characters at its own cells.
TEST_F(GridFixture, EachRunHasTheLineAndCellsOfItsOwnStyle) {
  struct Case {
    float line_height;
    float cell;  // times the font's cell width
  };
  for (const Case& c : {Case{0, 1}, Case{31, 1}, Case{31, 1.5f}, Case{0, 1.5f}, Case{0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.line_height << " " << c.cell);
    vn_ui::TextStyle st = style;
    st.line_height = c.line_height;
    const float cell = cw * c.cell;
    const vn_ui::ShapedText t = run({"a", "b"}, st, cell);
    const vn_ui::ShapedText m = app.app().text().shape_line("M", st);
    EXPECT_EQ(t->size().height, m->size().height);
    EXPECT_EQ(t->baseline(), m->baseline());
    ASSERT_EQ(t->glyph_runs().size(), 1u);
    const PangoGlyphString* g = t->glyph_runs()[0].glyphs;
    ASSERT_EQ(g->num_glyphs, 2);
    // The first glyph advances the pen to the second cell.
    EXPECT_EQ(g->glyphs[0].geometry.width, std::lround(cell * PANGO_SCALE));
  }
}

// A run given back and held by nothing else is set anew for the next run, with what a new run
// has (its glyphs in their fonts, its line, its pixels), whether it had more glyph strings than
// the new run needs or fewer; one still held elsewhere is left as it was.
TEST_F(GridFixture, ARunGivenBackIsSetAnewOnlyWhenNothingElseHoldsIt) {
  vn_ui::TextSystem& ts = app.app().text();
  // The CJK character and the emoji come from fonts of their own: a glyph string for each of the
  // three fonts.
  const std::vector<std::string> mixed = {"\xe4\xb8\xad", "", "a", "\xf0\x9f\x98\x80", "", "b"};
  const std::vector<std::string> plain = {"x", "y", " ", "z"};
  const vn_ui::ShapedText want_mixed = run(mixed, style), want_plain = run(plain, style);
  ASSERT_EQ(want_mixed->glyph_runs().size(), 3u);
  ASSERT_EQ(want_plain->glyph_runs().size(), 1u);
  auto expect_same = [&](const vn_ui::ShapedText& got, const vn_ui::ShapedText& want) {
    EXPECT_EQ(got->text(), want->text());
    EXPECT_EQ(got->size(), want->size());
    EXPECT_EQ(got->baseline(), want->baseline());
    EXPECT_EQ(got->incomplete(), want->incomplete());
    ASSERT_EQ(got->glyph_runs().size(), want->glyph_runs().size());
    for (size_t k = 0; k < got->glyph_runs().size(); ++k) {
      const vn_ui::GlyphRun &g = got->glyph_runs()[k], &w = want->glyph_runs()[k];
      EXPECT_EQ(g.font, w.font);
      EXPECT_EQ(g.x, w.x);
      ASSERT_EQ(g.glyphs->num_glyphs, w.glyphs->num_glyphs);
      for (int i = 0; i < g.glyphs->num_glyphs; ++i) {
        EXPECT_EQ(g.glyphs->glyphs[i].glyph, w.glyphs->glyphs[i].glyph);
        EXPECT_EQ(g.glyphs->glyphs[i].geometry.width, w.glyphs->glyphs[i].geometry.width);
      }
    }
    EXPECT_EQ(differing(pixels(scene({{got, 10.25f}})), pixels(scene({{want, 10.25f}}))), 0);
  };
  struct Case {
    const char* name;
    const std::vector<std::string>* given_back;
    const std::vector<std::string>* next;
    const vn_ui::ShapedText* want;
  };
  for (const Case& c : {Case{"fewer glyph strings than it had", &mixed, &plain, &want_plain},
                        Case{"more glyph strings than it had", &plain, &mixed, &want_mixed}}) {
    SCOPED_TRACE(c.name);
    vn_ui::ShapedText old = run(*c.given_back, style);
    const vn_ui::TextLayout* storage = old.get();
    ts.recycle(std::move(old));
    const vn_ui::ShapedText next = run(*c.next, style);
    EXPECT_EQ(next.get(), storage);
    expect_same(next, *c.want);
  }
  vn_ui::ShapedText held = run(mixed, style);
  const vn_ui::ShapedText holder = held;
  ts.recycle(std::move(held));
  const vn_ui::ShapedText next = run(plain, style);
  EXPECT_NE(next.get(), holder.get());
  expect_same(holder, want_mixed);
  expect_same(next, want_plain);
}

// Each distinct cluster is shaped once; past the bound the least recently used goes.
TEST_F(GridFixture, ClustersAreShapedOnceAndBounded) {
  vn_ui::TextSystem& ts = app.app().text();
  ts.set_max_cached_clusters(3);
  const uint64_t before = ts.clusters_shaped();
  run({"a", "b", "a", "c"}, style);
  EXPECT_EQ(ts.clusters_shaped() - before, 3u);
  run({"a"}, style);  // a is now the most recently used
  run({"d"}, style);  // b goes
  EXPECT_EQ(ts.cached_clusters(), 3u);
  run({"a", "c", "d"}, style);
  EXPECT_EQ(ts.clusters_shaped() - before, 4u);
  run({"b"}, style);
  EXPECT_EQ(ts.clusters_shaped() - before, 5u);
  vn_ui::TextStyle bold = style;
  bold.weight = 700;
  run({"b"}, bold);  // another face: shaped again
  EXPECT_EQ(ts.clusters_shaped() - before, 6u);
}

// Under a budget for first uses, a frame makes at most its first new cluster once the budget is
// spent (a budget of nothing: exactly one), leaves the others out and says so; frame after frame
// the run fills in, and the finished run draws every cluster with the font it gets without a
// budget (the fallback fonts of the CJK, the emoji and the marked letter included).
TEST_F(GridFixture, ClustersPastTheFirstUseBudgetComeInLaterFramesInTheirOwnFonts) {
  const std::vector<std::string> cells = {"\xe4\xb8\xad", "",         "a", " ", "\xf0\x9f\x98\x80", "",
                                          "e\xcc\x82",    "\xce\xb1", "a"};
  const float x = 10.25f;
  const auto want = pixels(scene({{run(cells, style), x}}));
  EXPECT_NE(differing(want, pixels(scene({}))), 0);

  vn_ui::TextSystem ts;
  ts.set_first_use_budget(std::chrono::microseconds(0));
  auto grid = [&](const std::vector<std::string>& row) {
    std::string text;
    std::vector<vn_ui::GridCluster> clusters;
    for (size_t k = 0; k < row.size(); ++k) {
      if (row[k].empty()) continue;
      const bool wide = k + 1 < row.size() && row[k + 1].empty();
      clusters.push_back(
          {static_cast<uint32_t>(text.size()), static_cast<uint16_t>(k), uint8_t(wide ? 2 : 1)});
      text += row[k];
    }
    return ts.grid_run(text, clusters, style, cw);
  };
  // Five distinct clusters drawn (the blank draws nothing, "a" comes twice): five frames, one
  // made in each.
  std::vector<bool> complete;
  for (int frame = 0; frame < 5; ++frame) {
    ts.start_frame();
    const uint64_t before = ts.clusters_shaped();
    complete.push_back(!grid(cells)->incomplete());
    EXPECT_EQ(ts.clusters_shaped() - before, 1u);
  }
  EXPECT_EQ(complete, (std::vector<bool>{false, false, false, false, true}));
  ts.start_frame();
  const vn_ui::ShapedText done = grid(cells);
  EXPECT_FALSE(done->incomplete());
  EXPECT_EQ(differing(pixels(scene({{done, x}})), want), 0);

  // Without a budget nothing is left out.
  ts.set_first_use_budget(std::nullopt);
  EXPECT_FALSE(grid({"b", "c", "\xe4\xb8\xae", ""})->incomplete());
}

}  // namespace
