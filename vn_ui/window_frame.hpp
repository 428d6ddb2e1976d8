#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "vn_base/hash.hpp"
#include "vn_ui/app.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element_node.hpp"
#include "vn_ui/layout.hpp"
#include "vn_ui/long_text.hpp"
#include "vn_ui/window.hpp"

namespace vn_ui {

using detail::Kind;
using detail::Node;

namespace window_internal {

inline constexpr uint32_t kNone = UINT32_MAX;

inline Edges<float> resolve_padding(const LayoutStyle& s, float basis) {
  auto r = [&](const Length& l) { return std::max(0.f, l.resolve(kRemPx, basis).value_or(0)); };
  return {r(s.padding.top), r(s.padding.right), r(s.padding.bottom), r(s.padding.left)};
}

inline Bounds content_box(const Bounds& b, const LayoutStyle& s, float basis) {
  Edges<float> p = resolve_padding(s, basis);
  float l = s.border.left + p.left, t = s.border.top + p.top;
  float r = s.border.right + p.right, btm = s.border.bottom + p.bottom;
  return {{b.origin.x + l, b.origin.y + t},
          {std::max(0.f, b.size.width - l - r), std::max(0.f, b.size.height - t - btm)}};
}

inline Bounds padding_box(const Bounds& b, const LayoutStyle& s) {
  return {{b.origin.x + s.border.left, b.origin.y + s.border.top},
          {std::max(0.f, b.size.width - s.border.left - s.border.right),
           std::max(0.f, b.size.height - s.border.top - s.border.bottom)}};
}

}  // namespace window_internal

using namespace window_internal;

// ---------------------------------------------------------------------------------------------
// The frame: flattened element tree, layout, places, and the state input dispatch reads.

struct Window::Frame : layout::Measurer {
  struct FNode {
    Node* el = nullptr;
    View* view = nullptr;  // the view whose render made this element
    uint32_t parent = kNone;
    uint32_t first_child = kNone;
    uint32_t last_child = kNone;
    uint32_t next_sibling = kNone;
    uint32_t prev_sibling = kNone;
    uint64_t key = 0;    // identity across frames
    uint64_t scope = 0;  // key of the nearest ancestor with an id (scope of child ids)
    uint32_t text_style = kNone;
    ShapedText layout;       // text elements: the layout at the final width
    // Long text elements (see `long_text`): their blocks, and no `layout`.
    std::shared_ptr<const TextBlocks> blocks;
    bool view_root = false;  // the root of what an embedded view rendered
    uint32_t end = 0;        // one past the last node flattened under it (list rows come later)
    Bounds bounds;           // border box, window coordinates, after scrolling
    Bounds clip;             // the area it may paint in (and be hit in)
    Bounds ink;              // what it and its subtree may cover (its bounds, and children overflowing them)
    Point scroll;            // scroll containers: offset applied to the children
    bool scrollable = false;
    bool hovered = false;
    bool drag_over = false;
    bool painted = false;
    uint32_t depth = 0;
    std::optional<Size> content_override;  // lists
    std::optional<float> list_offset;      // lists of any row height: the scroll offset
  };

  // What an embedded view rendered, kept while it is drawn and not notified: a frame that
  // renders its parent again (or another view) reuses it instead of calling `render`.
  struct CachedView {
    Element element{static_cast<Node*>(nullptr)};
    uint64_t epoch = 0;         // the last frame that drew it
    uint64_t render_epoch = 0;  // the frame that rendered `element`
    // Its display list from the last paint, reused while nothing it was painted from changed:
    // its elements, bounds, clip, inherited colour, and no hover or drag over it.
    struct Painted {
      Scene::Block prims;  // shared with the scenes that show it
      std::vector<ShapedText> layouts;  // per node of the subtree, in frame order
      std::vector<bool> shown;
      std::vector<Bounds> places;  // bounds of each node (scrolling inside moves them)
      Bounds bounds, clip;
      Rgba color;
      std::optional<bool> underline;
      float scale = 1;
      uint64_t render_epoch = 0;
      // The text input the subtree registered.
      bool has_input = false;
      std::weak_ptr<InputHandler> input;
      Bounds input_bounds;
      uint64_t input_focus = 0;
    };
    std::optional<Painted> painted;
    // Its layout from the last frame, reused when offered the same constraints.
    std::optional<layout::Tree::Saved> layout;
    uint64_t layout_epoch = 0;  // newest render inside it when the layout was saved
  };

  // The newest frame in which a view among the nodes [from, end) rendered: what is kept of a
  // view holds for as long as neither it nor a view inside it rendered again.
  uint64_t newest_render(uint32_t from, uint32_t end) const {
    uint64_t newest = 0;
    for (uint32_t n = from; n < end; ++n) {
      if (!nodes[n].view_root) continue;
      auto it = view_cache.find(nodes[n].view->view_id());
      if (it != view_cache.end()) newest = std::max(newest, it->second.render_epoch);
    }
    return newest;
  }

  App* app = nullptr;
  Window* window = nullptr;
  LongTexts long_texts;
  Element root{static_cast<Node*>(nullptr)};
  std::unordered_map<uint64_t, CachedView> view_cache;
  std::vector<uint64_t> dirty_views;  // notified since the last frame
  uint64_t epoch = 0;
  std::vector<FNode> nodes;
  std::vector<TextStyle> text_styles;
  std::vector<uint64_t> views;      // sorted, those drawn outside list rows
  std::vector<uint64_t> row_views;  // sorted, those drawn inside list rows
  std::vector<Element> list_rows;   // rows of uniform lists
  // Rows of lists of any row height, by the list element's serial: kept from one build of the
  // lists to the next while the list element is the same (the view that made it did not render
  // again), so a scroll or another view's change builds only the rows that come into view.
  struct KeptRow {
    uint64_t list = 0;
    size_t item = 0;
    Element element{static_cast<Node*>(nullptr)};
  };
  std::vector<KeptRow> kept_rows;
  std::vector<KeptRow> previous_rows;  // while the lists are built
  std::vector<uint32_t> lists;
  // Where the rows of lists start: the frame up to these marks stays when only lists are built
  // again (a scroll).
  size_t rows_start = 0, text_styles_start = 0, lists_start = 0;
  layout::Tree tree;
  std::vector<uint32_t> hover_chain;  // innermost first
  std::vector<std::string_view> hovered_groups;

  // Drops the last frame; its root element too unless it is drawn again.
  void clear(bool keep_root) {
    nodes.clear();
    text_styles.clear();
    views.clear();
    row_views.clear();
    list_rows.clear();
    lists.clear();
    tree.clear();
    hover_chain.clear();
    hovered_groups.clear();
    if (!keep_root) root = Element(static_cast<Node*>(nullptr));
  }

  // Adds `el` (rendering embedded views in place) under `parent`; returns its index.
  // Elements nested deeper than the layout's bound are left out of the frame (the layout would
  // give them no room): every walk over the frame recurses at most that deep.
  // A list row names its list as `parent` (its key derives from the list's) but is linked to it
  // by the caller (`link_child` false) and laid out on its own.
  uint32_t flatten(Node* el, uint32_t parent, uint32_t index_in_parent, const TextStyle& inherited,
                   View* view, uint32_t depth = 0, bool link_child = true) {
    bool embedded = false;
    while (el->kind == Kind::View) {
      auto& sp = el->sp();
      View* v = sp.view.get();
      if (!v) {
        el->kind = Kind::Div;
        break;
      }
      views.push_back(v->view_id());
      CachedView& cached = view_cache[v->view_id()];
      if (!cached.element.node() ||
          std::find(dirty_views.begin(), dirty_views.end(), v->view_id()) != dirty_views.end()) {
        Context cx(*app, window, v);
        cached.element = v->render(cx);
        if (!cached.element.node()) cached.element = div();
        cached.render_epoch = epoch;
        cached.painted.reset();
        cached.layout.reset();
        std::erase(dirty_views, v->view_id());  // once a frame, even if it appears twice
      }
      cached.epoch = epoch;
      view = v;
      el = cached.element.node();
      embedded = true;
    }
    const uint32_t idx = static_cast<uint32_t>(nodes.size());
    FNode fn;
    fn.el = el;
    fn.view = view;
    fn.parent = parent;
    fn.depth = depth;
    fn.view_root = embedded;
    uint64_t parent_key = parent == kNone ? 0x51ed : nodes[parent].key;
    uint64_t parent_scope = parent == kNone ? 0x51ed : nodes[parent].scope;
    if (!el->id.empty()) {
      fn.key = vn::hash_mix(parent_scope, std::hash<std::string_view>{}(el->id));
      fn.scope = fn.key;
    } else {
      fn.key = vn::hash_mix(parent_key, index_in_parent + 1);
      fn.scope = parent_scope;
    }
    TextStyle style = inherited.refined(el->style.text);
    if (el->kind == Kind::Text || el->kind == Kind::List) {
      fn.text_style = static_cast<uint32_t>(text_styles.size());
      text_styles.push_back(style);
    }
    nodes.push_back(std::move(fn));
    const bool measured = el->kind == Kind::Text || el->kind == Kind::Image || el->kind == Kind::Svg;
    layout::NodeId lid = tree.add(&el->style.layout, measured);
    (void)lid;
    if (parent != kNone && link_child) {
      link(parent, idx);
      tree.add_child(parent, idx);
    }
    if (el->kind == Kind::List) lists.push_back(idx);
    if (el->kind == Kind::Div && depth + 1 < layout::kMaxDepth) {
      uint32_t i = 0;
      for (Node* c = el->first_child; c; c = c->next_sibling) flatten(c, idx, i++, style, view, depth + 1);
    }
    const uint32_t end = static_cast<uint32_t>(nodes.size());
    nodes[idx].end = end;
    if (embedded) {
      auto& cached = view_cache[view->view_id()];
      if (cached.layout && cached.layout->nodes() == end - idx &&
          cached.layout_epoch == newest_render(idx, end)) {
        tree.restore(idx, &*cached.layout);
      }
    }
    return idx;
  }

  void link(uint32_t parent, uint32_t child) {
    FNode& p = nodes[parent];
    nodes[child].parent = parent;
    if (p.last_child == kNone) {
      p.first_child = child;
    } else {
      nodes[p.last_child].next_sibling = child;
      nodes[child].prev_sibling = p.last_child;
    }
    p.last_child = child;
  }

  // Texts and images are sized from their width: the height offered is never read.
  bool ignores_available_height() const override { return true; }
  Size measure(layout::NodeId id, std::optional<float> kw, std::optional<float> kh, layout::AvailableSpace aw,
               layout::AvailableSpace) override {
    FNode& fn = nodes[id];
    Node* el = fn.el;
    switch (el->kind) {
      case Kind::Text: {
        const TextStyle& ts = text_styles[fn.text_style];
        TextSystem& tx = app->text();
        if (long_text(fn)) {
          if (!fn.blocks) fn.blocks = long_texts.split_kept(fn.key, el->text);
          float w;
          if (kw) {
            w = *kw;
          } else if (aw.kind == layout::AvailableSpace::Kind::MinContent) {
            w = LongTexts::min_width(tx, ts);
          } else {
            w = LongTexts::natural_width(tx, *fn.blocks, ts);
            if (aw.is_definite()) w = std::min(w, aw.value);
          }
          return {w, long_texts.height(tx, *fn.blocks, ts, w)};
        }
        // The natural layout is looked up once per frame; most texts need no other.
        if (!fn.layout) fn.layout = tx.layout(el->text, ts, el->highlights);
        Size ns = fn.layout->size();
        if (kw) {
          if (!ts.wrap || *kw + 0.01f >= ns.width) return {*kw, ns.height};
          return {*kw, tx.layout(el->text, ts, el->highlights, *kw)->size().height};
        }
        if (aw.kind == layout::AvailableSpace::Kind::MinContent) {
          float w = tx.min_content_width(el->text, ts, el->highlights);
          return {w, tx.layout(el->text, ts, el->highlights, w)->size().height};
        }
        if (aw.is_definite() && ts.wrap && ns.width > aw.value) {
          Size s = tx.layout(el->text, ts, el->highlights, aw.value)->size();
          return {std::min(aw.value, s.width), s.height};
        }
        return ns;
      }
      case Kind::Image: {
        auto own = app->images().intrinsic_size(el->sp().image);
        if (!own || own->width <= 0 || own->height <= 0) return {kw.value_or(0), kh.value_or(0)};
        float iw = own->width, ih = own->height;
        if (kw && kh) return {*kw, *kh};
        if (kw) return {*kw, *kw * ih / iw};
        if (kh) return {*kh * iw / ih, *kh};
        return {iw, ih};
      }
      default:
        return {kw.value_or(0), kh.value_or(0)};
    }
  }

  // A text laid out in blocks: long, and without clickable ranges (which need one layout).
  bool long_text(const FNode& fn) const {
    const Node* el = fn.el;
    return LongTexts::is_long(el->text, text_styles[fn.text_style], el->highlights) &&
           !(el->extras && !el->extras->ranges.empty());
  }

  // The node under `p`, topmost in painting order; kNone when none.
  uint32_t hit(uint32_t i, Point p) const {
    const FNode& fn = nodes[i];
    if (!fn.painted) return kNone;
    const LayoutStyle& ls = fn.el->style.layout;
    bool clips = ls.overflow_x != Overflow::Visible || ls.overflow_y != Overflow::Visible;
    if (clips && !fn.bounds.intersect(fn.clip).contains(p)) return kNone;
    // Children in reverse: later siblings paint over earlier ones.
    for (uint32_t c = fn.last_child; c != kNone; c = nodes[c].prev_sibling) {
      uint32_t h = hit(c, p);
      if (h != kNone) return h;
    }
    if (fn.bounds.intersect(fn.clip).contains(p) && !fn.bounds.empty()) return i;
    return kNone;
  }

  // The elements under `p`, innermost first. Under a modal layer, only the layer and what is in
  // it: the chain ends at the layer, and is empty where something else is on top.
  std::vector<uint32_t> chain_at(Point p) const {
    std::vector<uint32_t> chain;
    if (nodes.empty()) return chain;
    const uint32_t top = modal_layer();
    for (uint32_t n = hit(0, p); n != kNone; n = nodes[n].parent) {
      chain.push_back(n);
      if (n == top) return chain;
    }
    if (top != kNone) chain.clear();
    return chain;
  }

  // The modal layer holding the input: the last painted element marked modal.
  uint32_t modal_layer() const {
    for (uint32_t i = static_cast<uint32_t>(nodes.size()); i-- > 0;) {
      const FNode& fn = nodes[i];
      if (fn.el->extras && fn.el->extras->modal && fn.painted && fn.el->style.paint.visible && in_tree(i)) {
        return i;
      }
    }
    return kNone;
  }

  bool within(uint32_t n, uint32_t ancestor) const {
    for (; n != kNone; n = nodes[n].parent) {
      if (n == ancestor) return true;
    }
    return false;
  }

  // The element tracking the focus handle `id`.
  uint32_t focus_node(uint64_t id) const {
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      const Node* el = nodes[i].el;
      if (el->extras && el->extras->focus.id() == id && in_tree(i)) return i;
    }
    return kNone;
  }

  std::vector<uint32_t> chain_from(uint32_t n) const {
    std::vector<uint32_t> chain;
    for (; n != kNone; n = nodes[n].parent) chain.push_back(n);
    return chain;
  }

  uint32_t find_key(uint64_t key) const {
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].key == key) return i;
    }
    return kNone;
  }

  void collect_texts(uint32_t i, std::vector<std::string>& out) const {
    const FNode& fn = nodes[i];
    if (fn.el->kind == Kind::Text) out.push_back(fn.el->text);
    for (uint32_t c = fn.first_child; c != kNone; c = nodes[c].next_sibling) collect_texts(c, out);
  }

  // Whether the node is part of the frame, not of a list row measured aside.
  bool in_tree(uint32_t i) const {
    while (nodes[i].parent != kNone) i = nodes[i].parent;
    return i == 0;
  }

  // The ids of the node and its ancestors that have one, innermost first.
  std::vector<std::string_view> id_chain(uint32_t i) const {
    std::vector<std::string_view> out;
    for (uint32_t n = i; n != kNone; n = nodes[n].parent) {
      if (!nodes[n].el->id.empty()) out.push_back(nodes[n].el->id);
    }
    return out;
  }

  std::string path_of(uint32_t i) const {
    auto chain = id_chain(i);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!out.empty()) out += '/';
      out += *it;
    }
    return out;
  }

  // Whether `segments` (innermost first) name node i: its own id, then those of its nearest
  // ancestors with ids.
  bool matches_path(uint32_t i, const std::vector<std::string_view>& segments) const {
    if (segments.empty() || nodes[i].el->id != segments.front()) return false;
    size_t k = 1;
    for (uint32_t n = nodes[i].parent; n != kNone && k < segments.size(); n = nodes[n].parent) {
      const std::string& id = nodes[n].el->id;
      if (id.empty()) continue;
      if (id != segments[k]) return false;
      ++k;
    }
    return k == segments.size();
  }

  std::vector<uint32_t> nodes_at_path(std::string_view path) const {
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    std::reverse(segments.begin(), segments.end());
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      if (in_tree(i) && matches_path(i, segments)) out.push_back(i);
    }
    return out;
  }

  ElementInfo info(uint32_t i) const {
    const FNode& fn = nodes[i];
    ElementInfo info;
    info.id = fn.el->id;
    info.path = path_of(i);
    info.key = fn.key;
    info.bounds = fn.bounds;
    info.visible_bounds = fn.bounds.intersect(fn.clip);
    collect_texts(i, info.texts);
    for (const std::string& t : info.texts) {
      if (&t != &info.texts.front()) info.text += '\n';
      info.text += t;
    }
    info.visible = fn.painted && !info.visible_bounds.empty();
    info.hovered = fn.hovered;
    info.clickable = clickable(i);
    collect_cut_texts(i, info.cut_texts);
    return info;
  }

  bool clickable(uint32_t i) const {
    const auto& ex = nodes[i].el->extras;
    if (!ex) return false;
    if (ex->click) return true;
    return std::any_of(ex->mouse_down.begin(), ex->mouse_down.end(),
                       [](const auto& h) { return h.first == MouseButton::Left; });
  }

  // The painted texts of the subtree that do not show whole on one line (see ElementInfo).
  void collect_cut_texts(uint32_t i, std::vector<ElementInfo::CutText>& out) const {
    const FNode& fn = nodes[i];
    if (!fn.painted) return;
    if (fn.el->kind == Kind::Text && fn.layout) {
      // A box snapped to whole pixels may be up to a pixel narrower than its text's logical
      // width, and a glyph of a fallback font may stand taller than the line: neither is a cut.
      const Bounds shown = fn.bounds.intersect(fn.clip);
      const bool cut = fn.layout->is_ellipsized() || fn.layout->line_count() > 1 ||
                       fn.layout->size().width > (shown.empty() ? 0.f : shown.size.width) + 1;
      if (cut) out.push_back({fn.el->id, fn.el->text, shown.empty() ? 0.f : shown.size.width});
    }
    for (uint32_t c = fn.first_child; c != kNone; c = nodes[c].next_sibling) collect_cut_texts(c, out);
  }
};

struct Window::Press {
  std::vector<uint64_t> keys;  // keys of the chain under the press
  uint64_t text_key = 0;       // text element with clickable ranges under the press
  std::optional<size_t> range;
  MouseDownEvent event;
};

}  // namespace vn_ui
