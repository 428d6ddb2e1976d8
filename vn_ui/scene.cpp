/*
 * Flattens recorded primitives into one sequence and answers what is drawn at a point without a
 * renderer. The scene holds its own primitives plus shared blocks, each tagged with the index of
 * the own primitive it precedes, and paint order depends on merging the two by that index. The
 * point queries walk the primitives in that order, so later ones land on top.
 */
#include "vn_ui/scene.hpp"

#include <algorithm>

namespace vn_ui {

namespace {

// Source-over blending on colors not multiplied by alpha, hence the division by the resulting
// alpha. White at opacity 0.5 over black at alpha 0.5 gives alpha 0.75 and channels 0.5 / 0.75,
// about 0.67.
Rgba over(Rgba dst, Rgba src, float opacity) {
  float a = src.a * opacity;
  if (a <= 0) return dst;
  float out_a = a + dst.a * (1 - a);
  if (out_a <= 0) return {};
  auto ch = [&](float s, float d) { return (s * a + d * dst.a * (1 - a)) / out_a; };
  return {ch(src.r, dst.r), ch(src.g, dst.g), ch(src.b, dst.b), out_a};
}

// Points outside the quad also pass these tests, so callers check inside() first.
bool in_border(const QuadPrim& q, Point p) {
  const Bounds& b = q.bounds;
  return p.x < b.left() + q.border_widths.left || p.x >= b.right() - q.border_widths.right ||
         p.y < b.top() + q.border_widths.top || p.y >= b.bottom() - q.border_widths.bottom;
}

// Half-open, so a point on an edge shared by two rectangles belongs to one of them only.
bool inside(const Bounds& b, Point p) {
  return p.x >= b.left() && p.x < b.right() && p.y >= b.top() && p.y < b.bottom();
}

}  // namespace

Layer::~Layer() {
  if (cache_ && free_cache_) free_cache_(cache_);
}

// The layer owns the cache it is given and holds one at a time, so the previous one is released
// with its own function before both are replaced.
void Layer::set_backend_cache(void* cache, void (*free_fn)(void*)) const {
  if (cache_ && free_cache_) free_cache_(cache_);
  cache_ = cache;
  free_cache_ = free_fn;
}

Scene::Block Scene::since(Mark m) const {
  auto out = std::make_shared<std::vector<Primitive>>();
  size_t count = prims_.size() - m.own;
  for (size_t b = m.blocks; b < blocks_.size(); ++b) count += blocks_[b].block->size();
  out->reserve(count);
  size_t b = m.blocks;
  // Runs one step past the last own primitive to pick up blocks recorded after it. With own
  // primitives 4 and 5 and a block at 5, the output is 4, the block, then 5.
  for (size_t i = m.own; i <= prims_.size(); ++i) {
    for (; b < blocks_.size() && blocks_[b].at == i; ++b) {
      out->insert(out->end(), blocks_[b].block->begin(), blocks_[b].block->end());
    }
    if (i < prims_.size()) out->push_back(prims_[i]);
  }
  return out;
}

Rgba Scene::color_at(Point p, Rgba base) const {
  Rgba c = base;
  std::vector<bool> clip_hits;  // per open clip: does it contain p
  std::vector<float> opacity{1.f};
  auto visible = [&] { return std::all_of(clip_hits.begin(), clip_hits.end(), [](bool v) { return v; }); };
  for (const Primitive& prim : primitives()) {
    if (auto* q = std::get_if<QuadPrim>(&prim)) {
      if (!visible() || !inside(q->bounds, p)) continue;
      c = over(c, q->background, opacity.back());
      if (in_border(*q, p)) c = over(c, q->border_color, opacity.back());
    } else if (auto* im = std::get_if<ImagePrim>(&prim)) {
      if (!visible() || !inside(im->dest, p) || !inside(im->clip, p) || !im->image) continue;
      // The inside() test above guarantees a nonzero size and a fraction below 1: 30 pixels into a
      // 100 wide destination reads column 15 of a 50 wide image.
      int x = static_cast<int>((p.x - im->dest.left()) / im->dest.size.width * im->image->width());
      int y = static_cast<int>((p.y - im->dest.top()) / im->dest.size.height * im->image->height());
      Rgba px = im->image->pixel(x, y);
      // A tint replaces the pixel's color and keeps only its alpha as a mask.
      if (im->tint) px = {im->tint->r, im->tint->g, im->tint->b, px.a * im->tint->a};
      c = over(c, px, opacity.back());
    } else if (auto* cp = std::get_if<ClipPush>(&prim)) {
      clip_hits.push_back(inside(cp->bounds, p));
    } else if (std::holds_alternative<ClipPop>(prim)) {
      if (!clip_hits.empty()) clip_hits.pop_back();
    } else if (auto* op = std::get_if<OpacityPush>(&prim)) {
      opacity.push_back(opacity.back() * op->opacity);
    } else if (std::holds_alternative<OpacityPop>(prim)) {
      // The initial 1 stays at the bottom, so back() is valid even after an unmatched pop.
      if (opacity.size() > 1) opacity.pop_back();
    }
  }
  return c;
}

std::vector<const TextPrim*> Scene::texts_at(Point p) const {
  std::vector<const TextPrim*> out;
  for (const Primitive& prim : primitives()) {
    if (auto* t = std::get_if<TextPrim>(&prim)) {
      if (!t->layout || !inside(Bounds{t->origin, t->layout->size()}, p)) continue;
      // A grid run sets its characters at their cells, not every cell of its box.
      if (!t->layout->pango() && !t->layout->index_at({p.x - t->origin.x, p.y - t->origin.y})) continue;
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace vn_ui
