#include "vn_ui/gtk_scene.hpp"

#include <array>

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

}  // namespace

void append_scene(const Scene& scene, GtkSnapshot* s) {
  for (const Primitive& prim : scene.primitives()) {
    if (auto* q = std::get_if<QuadPrim>(&prim)) {
      graphene_rect_t r = rect(q->bounds);
      const bool round = q->radii.any();
      GskRoundedRect rr = rounded(q->bounds, q->radii);
      if (!q->background.transparent()) {
        if (round) {
          gtk_snapshot_push_rounded_clip(s, &rr);
          GdkRGBA c = gdk_color(q->background);
          gtk_snapshot_append_color(s, &c, &r);
          gtk_snapshot_pop(s);
        } else {
          GdkRGBA c = gdk_color(q->background);
          gtk_snapshot_append_color(s, &c, &r);
        }
      }
      const auto& w = q->border_widths;
      if ((w.top > 0 || w.right > 0 || w.bottom > 0 || w.left > 0) && !q->border_color.transparent()) {
        float widths[4] = {w.top, w.right, w.bottom, w.left};
        GdkRGBA c = gdk_color(q->border_color);
        GdkRGBA colors[4] = {c, c, c, c};
        gtk_snapshot_append_border(s, &rr, widths, colors);
      }
    } else if (auto* t = std::get_if<TextPrim>(&prim)) {
      if (!t->layout) continue;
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
    }
  }
}


GskRenderNode* scene_node(const Scene& scene) {
  GtkSnapshot* s = gtk_snapshot_new();
  append_scene(scene, s);
  return gtk_snapshot_free_to_node(s);
}

}  // namespace vn_ui
