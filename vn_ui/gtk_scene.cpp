#include "vn_ui/gtk_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace vn_ui {

namespace {

GdkRGBA gdk_color(const Rgba& c) {
  return GdkRGBA{c.r, c.g, c.b, c.a};
}

graphene_rect_t rect(const Bounds& b) {
  graphene_rect_t r;
  graphene_rect_init(&r, b.origin.x, b.origin.y, b.size.width, b.size.height);
  return r;
}

GskRoundedRect rounded(const Bounds& b, const Corners& c) {
  GskRoundedRect rr;
  graphene_rect_t r = rect(b);
  graphene_size_t tl{c.top_left, c.top_left}, tr{c.top_right, c.top_right};
  graphene_size_t br{c.bottom_right, c.bottom_right}, bl{c.bottom_left, c.bottom_left};
  gsk_rounded_rect_init(&rr, &r, &tl, &tr, &br, &bl);
  return rr;
}

void free_texture(void* t) {
  g_object_unref(t);
}

// Where a layer's group was drawn: its top-left device pixel (x, y), its size in device pixels,
// and how far into that pixel the bounds' origin lay. With `node`, the group's image made for
// that place, drawn again, to the pixel, wherever the group moves by whole device pixels.
struct LayerImage {
  int x = 0, y = 0, width = 0, height = 0;
  float fx = 0, fy = 0, scale = 1;
  int paints = 1;  // the group's paints in a row at this place
  GskRenderNode* node = nullptr;
  // The pixels the node paints. Kept as long as the node: the node's drawing refers to them, and
  // cairo copies a source image that goes while a drawing still refers to it.
  cairo_surface_t* surface = nullptr;

  bool fits(const LayerImage& o) const {
    return width == o.width && height == o.height && scale == o.scale && std::abs(fx - o.fx) < 1e-3f &&
           std::abs(fy - o.fy) < 1e-3f;
  }
};

void free_layer_image(void* p) {
  auto* image = static_cast<LayerImage*>(p);
  if (image->node) gsk_render_node_unref(image->node);
  if (image->surface) cairo_surface_destroy(image->surface);
  delete image;
}

// A grid run: a text node for each of its fonts' glyphs, and its underline.
void append_glyph_runs(const TextPrim& t, GtkSnapshot* s) {
  const TextLayout& l = *t.layout;
  GdkRGBA c = gdk_color(t.color);
  for (const GlyphRun& r : l.glyph_runs()) {
    const graphene_point_t at{t.origin.x + r.x, t.origin.y + l.baseline()};
    if (GskRenderNode* node = gsk_text_node_new(r.font, r.glyphs, &c, &at)) {
      gtk_snapshot_append_node(s, node);
      gsk_render_node_unref(node);
    }
  }
  if (l.underline_thickness() > 0) {
    graphene_rect_t r;
    graphene_rect_init(&r, t.origin.x, t.origin.y + l.underline_top(), l.size().width, l.underline_thickness());
    gtk_snapshot_append_color(s, &c, &r);
  }
}

using It = Scene::const_iterator;

bool opaque(const Rgba& c) {
  return c.a >= 1;
}

// Whether the fill of `q` is drawn over, to the last device pixel it touches, by the primitive
// after it: an opaque fill with straight corners, past clips (straight, holding those pixels) only.
// Drawn over with its own colour at full coverage, each of those pixels ends as that colour
// whatever was under it: the fill below can be left out. A pane's background over its element's
// is the common case.
bool covered_by_next(const QuadPrim& q, It it, It end, float scale) {
  const float x0 = std::floor(q.bounds.origin.x * scale), y0 = std::floor(q.bounds.origin.y * scale);
  const float x1 = std::ceil(q.bounds.right() * scale), y1 = std::ceil(q.bounds.bottom() * scale);
  auto holds = [&](const Bounds& b) {
    return b.origin.x * scale <= x0 && b.origin.y * scale <= y0 && b.right() * scale >= x1 &&
           b.bottom() * scale >= y1;
  };
  for (; it != end; ++it) {
    if (auto* cp = std::get_if<ClipPush>(&*it)) {
      if (cp->radii.any() || !holds(cp->bounds)) return false;
      continue;
    }
    auto* next = std::get_if<QuadPrim>(&*it);
    return next && opaque(next->background) && !next->radii.any() && holds(next->bounds);
  }
  return false;
}

// A rectangle in device pixels (fractions included), edges left, top, right, bottom.
struct DeviceRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  float area() const { return empty() ? 0 : (x1 - x0) * (y1 - y0); }
};

// A fill this large (in device pixels) is drawn only where no opaque fill painted after it covers
// it: a window's background under its panes, a pane's under its sections. Smaller fills are drawn
// whole, or left out where the next fill covers them (covered_by_next).
constexpr float kSplitFillPixels = 64 * 1024;
// At most this many pieces; and only when the pieces save this share of the fill.
constexpr size_t kMaxFillPieces = 16;
constexpr float kSplitSaving = 0.25f;

// The parts of the fill `q` that no opaque straight fill painted after it covers, in device
// pixels; nullopt when it is drawn whole. A later fill counts with the device pixels it covers
// entirely (inside the straight clips pushed after `q`; the clips around `q` hold `q` already),
// where it leaves the colour it paints whatever lies below: the fills under an opacity group or
// in a layer's group, fills with rounded corners or in a rounded clip are not counted. The pieces'
// edges are `q`'s own or whole device pixels, so that the pixels drawn are those of the whole
// fill followed by what covers it.
std::optional<std::vector<DeviceRect>> visible_parts(const QuadPrim& q, It it, It end, float scale) {
  const DeviceRect whole{q.bounds.left() * scale, q.bounds.top() * scale, q.bounds.right() * scale,
                         q.bounds.bottom() * scale};
  if (whole.area() < kSplitFillPixels) return std::nullopt;
  std::vector<DeviceRect> parts{whole}, next;
  std::vector<Bounds> clips;  // the straight clips pushed after q, intersected; none for a rounded one
  std::vector<bool> rounded;  // per clip pushed after q
  int opacity = 0, layers = 0;
  for (; it != end && !parts.empty(); ++it) {
    const Primitive& prim = *it;
    if (auto* cp = std::get_if<ClipPush>(&prim)) {
      const bool r = cp->radii.any() || (!rounded.empty() && rounded.back());
      rounded.push_back(r);
      clips.push_back(clips.empty() ? cp->bounds : clips.back().intersect(cp->bounds));
      continue;
    }
    if (std::holds_alternative<ClipPop>(prim)) {
      if (!clips.empty()) {
        clips.pop_back();
        rounded.pop_back();
      }
      continue;
    }
    if (std::holds_alternative<OpacityPush>(prim)) {
      ++opacity;
    } else if (std::holds_alternative<OpacityPop>(prim)) {
      opacity = std::max(0, opacity - 1);
    } else if (std::holds_alternative<LayerPush>(prim)) {
      ++layers;
    } else if (std::holds_alternative<LayerPop>(prim)) {
      layers = std::max(0, layers - 1);
    }
    auto* c = std::get_if<QuadPrim>(&prim);
    if (!c || opacity > 0 || layers > 0 || !opaque(c->background) || c->radii.any()) continue;
    if (!rounded.empty() && rounded.back()) continue;
    const Bounds b = clips.empty() ? c->bounds : c->bounds.intersect(clips.back());
    // The device pixels it covers entirely.
    const DeviceRect cover{std::ceil(b.left() * scale), std::ceil(b.top() * scale), std::floor(b.right() * scale),
                           std::floor(b.bottom() * scale)};
    if (b.empty() || cover.empty()) continue;
    next.clear();
    for (const DeviceRect& p : parts) {
      if (cover.x0 >= p.x1 || cover.x1 <= p.x0 || cover.y0 >= p.y1 || cover.y1 <= p.y0) {
        next.push_back(p);
        continue;
      }
      const float top = std::max(p.y0, cover.y0), bottom = std::min(p.y1, cover.y1);
      if (p.y0 < cover.y0) next.push_back({p.x0, p.y0, p.x1, cover.y0});
      if (cover.y1 < p.y1) next.push_back({p.x0, cover.y1, p.x1, p.y1});
      if (p.x0 < cover.x0) next.push_back({p.x0, top, cover.x0, bottom});
      if (cover.x1 < p.x1) next.push_back({cover.x1, top, p.x1, bottom});
    }
    parts.swap(next);
    if (parts.size() > kMaxFillPieces) return std::nullopt;
  }
  float left = 0;
  for (const DeviceRect& p : parts) left += p.area();
  if (left > whole.area() * (1 - kSplitSaving)) return std::nullopt;
  return parts;
}

void append_until(It& it, It end, GtkSnapshot* s, float scale, bool in_layer, size_t& image_bytes);

// Steps past the primitives of a layer, up to and with its LayerPop.
void skip_layer(It& it, It end) {
  for (int depth = 1; it != end;) {
    const Primitive& prim = *it;
    ++it;
    if (std::holds_alternative<LayerPush>(prim)) {
      ++depth;
    } else if (std::holds_alternative<LayerPop>(prim) && --depth == 0) {
      return;
    }
  }
}

// A group is drawn straight into the frame the first times it is painted at a place; painted at
// the same place again, it is drawn into an image of its own that later frames draw in its place
// (moved by whole device pixels, if it moves). Output that scrolls, or that keeps changing, costs
// no image.
// Paints of a group at one place drawn straight before its image is made: output that changes
// every other frame or so makes no image that is thrown away.
constexpr int kKeptPaints = 2;
// A frame makes at most kLayerImageBytesPerFrame of images; groups past that are drawn straight,
// their images made in later frames. The lines a terminal showed before a command are all painted
// a third time at one place by the frame that shows the command typed: their images at once (some
// 110 KB a line, on memory the heap gave back while the window was idle) held that frame up by
// several milliseconds, and a command that then scrolls them away never uses them.

void append_layer(const LayerPush& lp, It& it, It end, GtkSnapshot* s, float scale, size_t& image_bytes) {
  const Bounds& b = lp.bounds;
  const double x = std::floor(b.origin.x * scale), y = std::floor(b.origin.y * scale);
  const double width = std::ceil(b.right() * scale) - x, height = std::ceil(b.bottom() * scale) - y;
  constexpr double kMaxPixels = 16 << 20;
  if (!lp.layer || width <= 0 || height <= 0 || width * height > kMaxPixels) {
    append_until(it, end, s, scale, true, image_bytes);
    return;
  }
  const LayerImage here{static_cast<int>(x),
                        static_cast<int>(y),
                        static_cast<int>(width),
                        static_cast<int>(height),
                        static_cast<float>(b.origin.x * scale - x),
                        static_cast<float>(b.origin.y * scale - y),
                        scale};
  auto* kept = static_cast<LayerImage*>(lp.layer->backend_cache());
  if (kept && kept->node && kept->fits(here)) {
    skip_layer(it, end);
    if (kept->x == here.x && kept->y == here.y) {
      gtk_snapshot_append_node(s, kept->node);
    } else {
      gtk_snapshot_save(s);
      graphene_point_t d{static_cast<float>(here.x - kept->x) / scale, static_cast<float>(here.y - kept->y) / scale};
      gtk_snapshot_translate(s, &d);
      gtk_snapshot_append_node(s, kept->node);
      gtk_snapshot_restore(s);
    }
    return;
  }
  if (!kept || !kept->fits(here) || kept->x != here.x || kept->y != here.y) {
    append_until(it, end, s, scale, true, image_bytes);
    lp.layer->set_backend_cache(new LayerImage(here), free_layer_image);
    return;
  }
  // The frame's first image is made whatever its size: a group larger than the budget (a wide
  // line at two device pixels a unit) gets one too.
  const size_t bytes = static_cast<size_t>(here.width) * static_cast<size_t>(here.height) * 4;
  const bool over = bytes > image_bytes && image_bytes < kLayerImageBytesPerFrame;
  if (kept->paints < kKeptPaints || over) {
    append_until(it, end, s, scale, true, image_bytes);
    kept->paints = std::min(kept->paints + 1, kKeptPaints);
    return;
  }
  image_bytes -= std::min(bytes, image_bytes);
  GtkSnapshot* inner = gtk_snapshot_new();
  append_until(it, end, inner, scale, true, image_bytes);
  GskRenderNode* content = gtk_snapshot_free_to_node(inner);
  // Transparent where the group paints nothing: drawn over what lies below, the image gives the
  // pixels that drawing the group there gives, its edges in fractions of a pixel included.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, here.width, here.height);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, -x / scale, -y / scale);
  if (content) gsk_render_node_draw(content, cr);
  cairo_destroy(cr);
  if (content) gsk_render_node_unref(content);
  graphene_rect_t r;
  graphene_rect_init(&r, static_cast<float>(x / scale), static_cast<float>(y / scale),
                     static_cast<float>(width / scale), static_cast<float>(height / scale));
  GskRenderNode* node = gsk_cairo_node_new(&r);
  cairo_t* ncr = gsk_cairo_node_get_draw_context(node);
  cairo_set_source_surface(ncr, surface, x / scale, y / scale);
  cairo_paint(ncr);
  cairo_destroy(ncr);
  auto* image = new LayerImage(here);
  image->node = node;
  image->surface = surface;
  lp.layer->set_backend_cache(image, free_layer_image);
  gtk_snapshot_append_node(s, node);
}

void append_until(It& it, It end, GtkSnapshot* s, float scale, bool in_layer, size_t& image_bytes) {
  while (it != end) {
    const Primitive& prim = *it;
    ++it;
    if (auto* q = std::get_if<QuadPrim>(&prim)) {
      graphene_rect_t r = rect(q->bounds);
      const bool round = q->radii.any();
      const auto& w = q->border_widths;
      const bool border =
          (w.top > 0 || w.right > 0 || w.bottom > 0 || w.left > 0) && !q->border_color.transparent();
      std::optional<std::vector<DeviceRect>> parts;
      // Not in a layer's group: its image is drawn again in frames whose later fills differ.
      if (!q->background.transparent() && !round && !in_layer) parts = visible_parts(*q, it, end, scale);
      if (parts) {
        GdkRGBA c = gdk_color(q->background);
        for (const DeviceRect& p : *parts) {
          graphene_rect_t pr;
          graphene_rect_init(&pr, p.x0 / scale, p.y0 / scale, (p.x1 - p.x0) / scale, (p.y1 - p.y0) / scale);
          gtk_snapshot_append_color(s, &c, &pr);
        }
      } else if (!q->background.transparent() && !(!round && !border && covered_by_next(*q, it, end, scale))) {
        if (round) {
          GskRoundedRect rr = rounded(q->bounds, q->radii);
          gtk_snapshot_push_rounded_clip(s, &rr);
          GdkRGBA c = gdk_color(q->background);
          gtk_snapshot_append_color(s, &c, &r);
          gtk_snapshot_pop(s);
        } else {
          GdkRGBA c = gdk_color(q->background);
          gtk_snapshot_append_color(s, &c, &r);
        }
      }
      if (border) {
        GskRoundedRect rr = rounded(q->bounds, q->radii);
        float widths[4] = {w.top, w.right, w.bottom, w.left};
        GdkRGBA c = gdk_color(q->border_color);
        GdkRGBA colors[4] = {c, c, c, c};
        gtk_snapshot_append_border(s, &rr, widths, colors);
      }
    } else if (auto* t = std::get_if<TextPrim>(&prim)) {
      if (!t->layout) continue;
      if (!t->layout->pango()) {
        append_glyph_runs(*t, s);
        continue;
      }
      gtk_snapshot_save(s);
      graphene_point_t p{t->origin.x, t->origin.y};
      gtk_snapshot_translate(s, &p);
      GdkRGBA c = gdk_color(t->color);
      gtk_snapshot_append_layout(s, t->layout->pango(), &c);
      gtk_snapshot_restore(s);
    } else if (auto* im = std::get_if<ImagePrim>(&prim)) {
      if (!im->image || !im->image->pixbuf()) continue;
      auto* tex = static_cast<GdkTexture*>(im->image->backend_texture());
      if (!tex) {
        tex = gdk_texture_new_for_pixbuf(im->image->pixbuf());
        im->image->set_backend_texture(tex, free_texture);
      }
      GskRoundedRect clip = rounded(im->clip, im->radii);
      gtk_snapshot_push_rounded_clip(s, &clip);
      if (im->tint) {
        // Every pixel in the tint's colour, its alpha scaled by the tint's: out = in × M + offset.
        graphene_matrix_t m;
        graphene_matrix_init_from_float(
            &m, std::array<float, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, im->tint->a}.data());
        graphene_vec4_t offset;
        graphene_vec4_init(&offset, im->tint->r, im->tint->g, im->tint->b, 0);
        gtk_snapshot_push_color_matrix(s, &m, &offset);
      }
      graphene_rect_t dest = rect(im->dest);
      gtk_snapshot_append_texture(s, tex, &dest);
      if (im->tint) gtk_snapshot_pop(s);
      gtk_snapshot_pop(s);
    } else if (auto* cp = std::get_if<ClipPush>(&prim)) {
      if (cp->radii.any()) {
        GskRoundedRect rr = rounded(cp->bounds, cp->radii);
        gtk_snapshot_push_rounded_clip(s, &rr);
      } else {
        graphene_rect_t r = rect(cp->bounds);
        gtk_snapshot_push_clip(s, &r);
      }
    } else if (std::holds_alternative<ClipPop>(prim)) {
      gtk_snapshot_pop(s);
    } else if (auto* op = std::get_if<OpacityPush>(&prim)) {
      gtk_snapshot_push_opacity(s, op->opacity);
    } else if (std::holds_alternative<OpacityPop>(prim)) {
      gtk_snapshot_pop(s);
    } else if (auto* lp = std::get_if<LayerPush>(&prim)) {
      append_layer(*lp, it, end, s, scale, image_bytes);
    } else if (std::holds_alternative<LayerPop>(prim)) {
      if (in_layer) return;
    }
  }
}


}  // namespace

void append_scene(const Scene& scene, GtkSnapshot* s, float scale) {
  It it = scene.begin();
  size_t image_bytes = kLayerImageBytesPerFrame;
  append_until(it, scene.end(), s, scale, false, image_bytes);
}
GskRenderNode* scene_node(const Scene& scene, float scale) {
  GtkSnapshot* s = gtk_snapshot_new();
  append_scene(scene, s, scale);
  return gtk_snapshot_free_to_node(s);
}

}  // namespace vn_ui
