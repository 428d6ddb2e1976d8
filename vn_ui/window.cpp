#include "vn_ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "vn_ui/app.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element_node.hpp"
#include "vn_ui/layout.hpp"

namespace vn_ui {

using detail::Kind;
using detail::Node;

namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Pixels per line for wheel deltas given in lines.
constexpr float kScrollLinePx = 20;

uint64_t mix_key(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::atomic<uint64_t> next_focus_id{1};

Edges<float> resolve_padding(const LayoutStyle& s, float basis) {
  auto r = [&](const Length& l) { return std::max(0.f, l.resolve(kRemPx, basis).value_or(0)); };
  return {r(s.padding.top), r(s.padding.right), r(s.padding.bottom), r(s.padding.left)};
}

Bounds content_box(const Bounds& b, const LayoutStyle& s, float basis) {
  Edges<float> p = resolve_padding(s, basis);
  float l = s.border.left + p.left, t = s.border.top + p.top;
  float r = s.border.right + p.right, btm = s.border.bottom + p.bottom;
  return {{b.origin.x + l, b.origin.y + t},
          {std::max(0.f, b.size.width - l - r), std::max(0.f, b.size.height - t - btm)}};
}

Bounds padding_box(const Bounds& b, const LayoutStyle& s) {
  return {{b.origin.x + s.border.left, b.origin.y + s.border.top},
          {std::max(0.f, b.size.width - s.border.left - s.border.right),
           std::max(0.f, b.size.height - s.border.top - s.border.bottom)}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handles

FocusHandle FocusHandle::create() {
  return FocusHandle(std::make_shared<const Id>(Id{next_focus_id.fetch_add(1)}));
}
bool FocusHandle::is_focused(const Window& window) const {
  return window.is_focused(*this);
}
void FocusHandle::focus(Window& window) const {
  window.focus(*this);
}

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
      std::vector<Primitive> prims;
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
      fn.key = mix_key(parent_scope, std::hash<std::string_view>{}(el->id));
      fn.scope = fn.key;
    } else {
      fn.key = mix_key(parent_key, index_in_parent + 1);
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

  Size measure(layout::NodeId id, std::optional<float> kw, std::optional<float> kh, layout::AvailableSpace aw,
               layout::AvailableSpace) override {
    FNode& fn = nodes[id];
    Node* el = fn.el;
    switch (el->kind) {
      case Kind::Text: {
        const TextStyle& ts = text_styles[fn.text_style];
        TextSystem& tx = app->text();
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
    return info;
  }
};

// ---------------------------------------------------------------------------------------------

void Window::attach(std::unique_ptr<PlatformWindow> platform) {
  platform_ = std::move(platform);
  request_frame();
}

void Window::request_frame() {
  if (platform_ && !closed_) platform_->request_frame();
}

void Window::resize(Size size, float scale) {
  if (size == size_ && scale == scale_) return;
  size_ = size;
  scale_ = scale;
  refresh();
}

void Window::refresh() {
  render_root_ = true;
  drop_view_cache_ = true;
  needs_render_ = true;
  needs_paint_ = true;
  request_frame();
}

void Window::repaint() {
  needs_paint_ = true;
  request_frame();
}

bool Window::drew(const View* view) const {
  if (!view) return false;
  if (view == root_.get()) return true;
  const auto& v = frame_->views;
  const auto& r = frame_->row_views;
  return std::binary_search(v.begin(), v.end(), view->view_id()) ||
         std::binary_search(r.begin(), r.end(), view->view_id());
}

Context Window::context() {
  return Context(app_, this, root_.get());
}

const Scene& Window::draw() {
  if (needs_render_) {
    render_frame();
  } else if (needs_lists_) {
    build_lists();
  }
  if (needs_paint_) {
    paint_frame();
    ++paints_;
  }
  app_.flush_effects();
  return scene_;
}

void Window::notify_view(const View* view) {
  if (!view || view == root_.get()) {
    render_root_ = true;
  } else if (std::find(frame_->dirty_views.begin(), frame_->dirty_views.end(), view->view_id()) ==
             frame_->dirty_views.end()) {
    frame_->dirty_views.push_back(view->view_id());
  }
  needs_render_ = true;
  needs_paint_ = true;
  request_frame();
}

void Window::render_frame() {
  needs_render_ = false;
  needs_paint_ = true;
  ++renders_;
  Frame& f = *frame_;
  const bool render_root = render_root_ || !f.root.node();
  render_root_ = false;
  if (drop_view_cache_) f.view_cache.clear();
  drop_view_cache_ = false;
  ++f.epoch;
  // Only views that were notified render again; the others' elements are reused. The root keeps
  // its elements (and the embedded views in them) when only embedded views changed.
  f.clear(!render_root);
  f.tree.set_rem(kRemPx);
  f.views.push_back(root_->view_id());
  if (render_root) {
    Context cx(app_, this, root_.get());
    f.root = root_->render(cx);
    if (!f.root.node()) f.root = div();
  }
  TextStyle base;
  base.family = FontFamily(kSystemUiFont);
  base.size = kRemPx;
  f.flatten(f.root.node(), kNone, 0, base, root_.get());
  f.tree.compute(0, size_, &f);

  std::sort(f.views.begin(), f.views.end());
  f.views.erase(std::unique(f.views.begin(), f.views.end()), f.views.end());
  f.rows_start = f.nodes.size();
  f.text_styles_start = f.text_styles.size();
  f.lists_start = f.lists.size();
  build_lists();
  // Keep the layout of each embedded view for the next frame.
  for (uint32_t i = 0; i < f.nodes.size(); ++i) {
    const auto& fn = f.nodes[i];
    if (!fn.view_root) continue;
    auto it = f.view_cache.find(fn.view->view_id());
    if (it == f.view_cache.end()) continue;
    if (auto saved = f.tree.save(i, fn.end - i)) {
      it->second.layout = std::move(*saved);
      it->second.layout_epoch = f.newest_render(i, fn.end);
    }
  }
  f.dirty_views.clear();
  std::erase_if(f.view_cache, [&](const auto& entry) { return entry.second.epoch != f.epoch; });
}

void Window::build_lists() {
  needs_lists_ = false;
  needs_paint_ = true;
  Frame& f = *frame_;
  // Drop the rows of the last build (and lists found inside them).
  f.nodes.resize(f.rows_start);
  f.tree.truncate(f.rows_start);
  f.text_styles.resize(f.text_styles_start);
  f.lists.resize(f.lists_start);
  f.list_rows.clear();
  f.previous_rows.clear();
  f.previous_rows.swap(f.kept_rows);
  f.row_views.clear();
  std::swap(f.views, f.row_views);  // views rendered inside rows are gathered apart
  for (uint32_t L : f.lists) f.nodes[L].first_child = f.nodes[L].last_child = kNone;

  // Build the rows in view now that each list's box is known (lists inside rows come after).
  for (size_t li = 0; li < f.lists.size(); ++li) {
    const uint32_t L = f.lists[li];
    Node* el = f.nodes[L].el;
    auto& sp = el->sp();
    const layout::NodeLayout lay = f.tree.layout(L);
    const LayoutStyle& ls = el->style.layout;
    Edges<float> pad = resolve_padding(ls, lay.size.width);
    float inner_w = std::max(0.f, lay.size.width - ls.border.left - ls.border.right - pad.left - pad.right);
    float inner_h = std::max(0.f, lay.size.height - ls.border.top - ls.border.bottom - pad.top - pad.bottom);
    if (sp.list) {
      build_list(L, inner_w, inner_h);
      continue;
    }
    if (sp.count == 0 || !sp.items) {
      f.nodes[L].content_override = Size{inner_w + pad.left + pad.right, pad.top + pad.bottom};
      continue;
    }
    Context cx(app_, this, f.nodes[L].view);
    const uint32_t depth = f.nodes[L].depth + 1;
    // Row height: that of row 0.
    float row_h = 0;
    {
      std::vector<Element> first = sp.items(0, 1, cx);
      if (!first.empty() && first[0].node()) {
        TextStyle inherited = f.text_styles[f.nodes[L].text_style];
        uint32_t r = f.flatten(first[0].node(), kNone, 0, inherited, f.nodes[L].view, depth);
        row_h = f.tree.measure_height(r, inner_w, &f);
        f.list_rows.push_back(std::move(first[0]));
      }
    }
    Point offset = f.nodes[L].el->extras && f.nodes[L].el->extras->scroll
                       ? f.nodes[L].el->extras->scroll->offset()
                       : scroll_offsets_[f.nodes[L].key];
    float content_h = row_h * static_cast<float>(sp.count);
    float max_y = std::max(0.f, content_h - inner_h);
    offset.y = std::clamp(offset.y, 0.f, max_y);
    size_t first_row = row_h > 0 ? static_cast<size_t>(offset.y / row_h) : 0;
    size_t end_row = row_h > 0 ? static_cast<size_t>(std::ceil((offset.y + inner_h) / row_h)) : sp.count;
    first_row = std::min(first_row, sp.count);
    end_row = std::clamp(end_row, first_row, sp.count);
    std::vector<Element> rows =
        first_row < end_row ? sp.items(first_row, end_row, cx) : std::vector<Element>{};
    for (size_t k = 0; k < rows.size(); ++k) {
      if (!rows[k].node()) continue;
      // Rows hang under the list but are laid out on their own.
      TextStyle inherited = f.text_styles[f.nodes[L].text_style];
      uint32_t r = f.flatten(rows[k].node(), L, static_cast<uint32_t>(first_row + k), inherited,
                             f.nodes[L].view, depth, false);
      f.link(L, r);
      f.tree.compute(r, {inner_w, row_h}, &f);
      f.tree.set_location(r, {ls.border.left + pad.left,
                              ls.border.top + pad.top + row_h * static_cast<float>(first_row + k)});
      f.list_rows.push_back(std::move(rows[k]));
    }
    f.nodes[L].content_override = Size{inner_w + pad.left + pad.right, content_h + pad.top + pad.bottom};
  }
  f.previous_rows.clear();  // rows of lists gone or scrolled away
  std::swap(f.views, f.row_views);
  std::sort(f.row_views.begin(), f.row_views.end());
  f.row_views.erase(std::unique(f.row_views.begin(), f.row_views.end()), f.row_views.end());
}

// Lays out the rows of a list of any row height that show in its `inner_w` x `inner_h` content
// box, from the remembered scroll position (an item and an offset into it), measuring each row
// it builds; rows above and below the view within a margin are built too.
void Window::build_list(uint32_t L, float inner_w, float inner_h) {
  Frame& f = *frame_;
  Node* el = f.nodes[L].el;
  auto& sp = el->sp();
  ListState::State& st = *sp.list;
  const LayoutStyle& ls = el->style.layout;
  const Edges<float> pad = resolve_padding(ls, f.tree.layout(L).size.width);
  const size_t n = st.heights.size();
  if (st.width != inner_w) {
    // Heights measured at another width are estimates now: only the rows built are measured again.
    std::fill(st.fresh.begin(), st.fresh.end(), false);
    st.width = inner_w;
  }
  if (n == 0 || !sp.row) {
    st.anchor = {};
    st.pinned = true;
    f.nodes[L].content_override = Size{inner_w + pad.left + pad.right, pad.top + pad.bottom};
    f.nodes[L].list_offset = 0.f;
    return;
  }
  Context cx(app_, this, f.nodes[L].view);
  const TextStyle inherited = f.text_styles[f.nodes[L].text_style];
  const uint32_t depth = f.nodes[L].depth + 1;
  const float margin = std::max(32.f, inner_h / 4);
  // Built rows: items [lo, hi), their frame nodes in order.
  std::deque<uint32_t> built;
  size_t lo = 0, hi = 0;
  auto build = [&](size_t i) -> uint32_t {
    Element row(static_cast<Node*>(nullptr));
    for (auto& kept : f.previous_rows) {
      if (kept.list == sp.serial && kept.item == i && kept.element.node()) {
        row = std::move(kept.element);
        break;
      }
    }
    if (!row.node()) row = sp.row(i, cx);
    if (!row.node()) row = div();
    uint32_t r = f.flatten(row.node(), L, static_cast<uint32_t>(i), inherited, f.nodes[L].view, depth, false);
    float h = f.tree.measure_height(r, inner_w, &f);
    f.tree.compute(r, {inner_w, h}, &f);
    st.heights[i] = h;
    st.fresh[i] = true;
    f.kept_rows.push_back({sp.serial, i, std::move(row)});
    return r;
  };
  ListState::Position a = st.anchor;
  if (a.item >= n) a = {n - 1, 0};
  bool at_end = st.follow && st.pinned;
  float top = 0;  // the top of row `lo` relative to the top of the view
  if (!at_end) {
    // Down from the anchor until the view and the margin below are filled.
    lo = hi = a.item;
    float y = -a.offset;
    top = y;
    while (hi < n && y < inner_h + margin) {
      built.push_back(build(hi));
      y += st.heights[hi++];
    }
    // Scrolled past the end (rows removed or shrunk): show the end instead.
    if (hi == n && y < inner_h) at_end = true;
  }
  if (at_end) {
    if (built.empty()) lo = hi = n;
    while (hi < n) {
      built.push_back(build(hi));
      ++hi;
    }
    float below = 0;
    for (size_t i = lo; i < hi; ++i) below += st.heights[i];
    top = inner_h - below;
  }
  // Up from the first built row until the view and the margin above are filled.
  while (lo > 0 && top > -margin) {
    built.push_front(build(--lo));
    top -= st.heights[lo];
  }
  if (at_end && top > 0) top = 0;  // fewer rows than the view holds: they start at the top

  // Positions: rows not built count with their remembered or estimated heights.
  const float est = st.estimate();
  float y = 0, lo_y = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == lo) lo_y = y;
    y += st.heights[i] >= 0 ? st.heights[i] : est;
  }
  const float total = y;
  const float offset = std::clamp(lo_y - top, 0.f, std::max(0.f, total - inner_h));
  float row_y = lo_y;
  for (size_t k = 0; k < built.size(); ++k) {
    const uint32_t r = built[k];
    f.link(L, r);
    f.tree.set_location(r, {ls.border.left + pad.left, ls.border.top + pad.top + row_y});
    row_y += st.heights[lo + k];
  }
  // Remember the position as the item at the top of the view and the offset into it.
  ListState::Position p{lo, offset - lo_y};
  while (p.item + 1 < hi && p.offset >= st.heights[p.item]) {
    p.offset -= st.heights[p.item];
    ++p.item;
  }
  if (p.offset < 0) p.offset = 0;
  st.anchor = p;
  st.pinned = offset >= total - inner_h - 0.5f;
  f.nodes[L].content_override = Size{inner_w + pad.left + pad.right, total + pad.top + pad.bottom};
  f.nodes[L].list_offset = offset;
}

void Window::paint_frame() {
  needs_paint_ = false;
  Frame& f = *frame_;
  scene_.clear();
  if (f.nodes.empty()) return;
  const float scale = scale_ > 0 ? scale_ : 1;
  auto snap = [&](float v) { return std::round(v * scale) / scale; };

  // ---- place: window coordinates, clips and scroll offsets ----
  std::function<void(uint32_t, Point, Bounds, bool)> place = [&](uint32_t i, Point origin, Bounds clip,
                                                                 bool shown) {
    auto& fn = f.nodes[i];
    const Node* el = fn.el;
    const LayoutStyle& ls = el->style.layout;
    const layout::NodeLayout& lay = f.tree.layout(i);
    float x = origin.x + lay.location.x, y = origin.y + lay.location.y;
    float l = snap(x), t = snap(y);
    fn.bounds = {{l, t}, {snap(x + lay.size.width) - l, snap(y + lay.size.height) - t}};
    fn.clip = clip;
    fn.painted = shown && ls.display != Display::None;
    fn.scroll = {};
    fn.scrollable = ls.overflow_x == Overflow::Scroll || ls.overflow_y == Overflow::Scroll;
    Bounds child_clip = clip;
    if (ls.overflow_x != Overflow::Visible || ls.overflow_y != Overflow::Visible) {
      child_clip = clip.intersect(padding_box(fn.bounds, ls));
    }
    if (fn.list_offset) {
      fn.scroll = {0, snap(*fn.list_offset)};
    } else if (fn.scrollable) {
      Bounds pb = padding_box(fn.bounds, ls);
      Size content = fn.content_override ? *fn.content_override : lay.content_size;
      Point max{ls.overflow_x == Overflow::Scroll ? std::max(0.f, content.width - pb.size.width) : 0.f,
                ls.overflow_y == Overflow::Scroll ? std::max(0.f, content.height - pb.size.height) : 0.f};
      ScrollHandle* handle = el->extras && el->extras->scroll ? el->extras->scroll.get() : nullptr;
      Point off = handle ? handle->offset() : scroll_offsets_[fn.key];
      if (handle && handle->st_->to_bottom) {
        off.y = max.y;
        handle->st_->to_bottom = false;
      }
      off.x = std::clamp(off.x, 0.f, max.x);
      off.y = std::clamp(off.y, 0.f, max.y);
      if (handle) {
        handle->st_->offset = off;
        handle->st_->max_offset = max;
        handle->st_->viewport = pb;
      } else {
        scroll_offsets_[fn.key] = off;
      }
      fn.scroll = {snap(off.x), snap(off.y)};
    }
    if (el->kind == Kind::Canvas && el->special && el->special->prepaint && fn.painted) {
      Context cx(app_, this, fn.view);
      el->special->prepaint(fn.bounds, cx);
    }
    Point child_origin{fn.bounds.origin.x - fn.scroll.x, fn.bounds.origin.y - fn.scroll.y};
    Bounds ink = fn.bounds;
    const bool clips = ls.overflow_x != Overflow::Visible || ls.overflow_y != Overflow::Visible;
    for (uint32_t c = fn.first_child; c != kNone; c = f.nodes[c].next_sibling) {
      place(c, child_origin, child_clip, f.nodes[i].painted);
      if (clips) continue;
      const Bounds& ci = f.nodes[c].ink;
      float l = std::min(ink.left(), ci.left()), t = std::min(ink.top(), ci.top());
      ink = {{l, t}, {std::max(ink.right(), ci.right()) - l, std::max(ink.bottom(), ci.bottom()) - t}};
    }
    f.nodes[i].ink = ink;
  };
  place(0, {0, 0}, Bounds{{0, 0}, size_}, true);

  // ---- hover and drag-over state at the pointer ----
  for (auto& fn : f.nodes) {
    fn.hovered = false;
    fn.drag_over = false;
  }
  f.hover_chain = mouse_ ? f.chain_at(*mouse_) : std::vector<uint32_t>{};
  f.hovered_groups.clear();
  for (uint32_t n : f.hover_chain) {
    f.nodes[n].hovered = true;
    const Node* el = f.nodes[n].el;
    if (el->extras && !el->extras->group.empty()) f.hovered_groups.push_back(el->extras->group);
  }
  if (drag_point_) {
    bool target_found = false;
    for (uint32_t n : f.chain_at(*drag_point_)) {
      const Node* el = f.nodes[n].el;
      if (el->extras && el->extras->drop) target_found = true;
      if (target_found) f.nodes[n].drag_over = true;
    }
  }

  // ---- paint ----
  InputHandler* previous_input = input_.lock().get();
  uint64_t previous_focus = input_focus_;
  input_.reset();
  input_focus_ = 0;
  // `underline` carries an underline switched by a refinement (hover) down to the texts inside.
  std::function<void(uint32_t, Rgba, std::optional<bool>)> paint;
  // An embedded view whose elements and place did not change paints what it painted last time.
  auto paint_view = [&](uint32_t i, Rgba text_color, std::optional<bool> underline) -> bool {
    auto& fn = f.nodes[i];
    auto it = f.view_cache.find(fn.view->view_id());
    if (it == f.view_cache.end()) return false;
    Frame::CachedView& cv = it->second;
    // Its nodes are those after it up to its last descendant, unless it holds a list (whose
    // rows come at the end of the frame).
    uint32_t last = i;
    while (f.nodes[last].last_child != kNone) last = f.nodes[last].last_child;
    const uint32_t end = last + 1;
    auto touched = [&](const std::vector<uint32_t>& chain) {
      return std::any_of(chain.begin(), chain.end(), [&](uint32_t n) { return n >= i && n < end; });
    };
    bool cacheable = !touched(f.hover_chain) && !drag_point_;
    for (uint32_t n = i; n < end && cacheable; ++n) {
      const Node* e = f.nodes[n].el;
      if (e->kind == Kind::List || f.nodes[n].parent == kNone) cacheable = false;
      if (e->extras && !e->extras->group_hover.empty() && !f.hovered_groups.empty()) cacheable = false;
    }
    if (!cacheable) {
      cv.painted.reset();
      return false;
    }
    if (cv.painted) {
      const auto& p = *cv.painted;
      if (p.render_epoch == f.newest_render(i, end) && p.bounds == fn.bounds && p.clip == fn.clip &&
          p.color == text_color && p.underline == underline && p.scale == scale &&
          p.layouts.size() == end - i &&
          std::equal(p.places.begin(), p.places.end(), f.nodes.begin() + i, f.nodes.begin() + end,
                     [](const Bounds& b, const Frame::FNode& n) { return b == n.bounds; })) {
        for (const Primitive& prim : p.prims) scene_.push(prim);
        for (uint32_t n = i; n < end; ++n) {
          f.nodes[n].layout = p.layouts[n - i];
          f.nodes[n].painted = p.shown[n - i];
        }
        if (p.has_input) {
          auto focused_id = focused_.lock();
          if (focused_id && focused_id->value == p.input_focus) {
            input_ = p.input;
            input_bounds_ = p.input_bounds;
            input_focus_ = p.input_focus;
          }
        }
        return true;
      }
    }
    // Paint it and keep what it painted.
    const size_t first = scene_.size();
    const uint64_t focus_before = input_focus_;
    fn.view_root = false;  // paint it as any subtree this time
    paint(i, text_color, underline);
    f.nodes[i].view_root = true;
    Frame::CachedView::Painted p;
    p.prims.assign(scene_.primitives().begin() + static_cast<std::ptrdiff_t>(first),
                   scene_.primitives().end());
    for (uint32_t n = i; n < end; ++n) {
      p.layouts.push_back(f.nodes[n].layout);
      p.shown.push_back(f.nodes[n].painted);
      p.places.push_back(f.nodes[n].bounds);
    }
    p.bounds = f.nodes[i].bounds;
    p.clip = f.nodes[i].clip;
    p.color = text_color;
    p.underline = underline;
    p.scale = scale;
    p.render_epoch = f.newest_render(i, end);
    if (input_focus_ != focus_before) {
      p.has_input = true;
      p.input = input_;
      p.input_bounds = input_bounds_;
      p.input_focus = input_focus_;
    }
    cv.painted = std::move(p);
    return true;
  };
  paint = [&](uint32_t i, Rgba text_color, std::optional<bool> underline) {
    auto& fn = f.nodes[i];
    if (!fn.painted) return;
    if (fn.view_root && fn.view != root_.get() && paint_view(i, text_color, underline)) return;
    Node* el = fn.el;
    const Style* st = &el->style;
    Style refined;
    if (el->extras) {
      const auto& ex = *el->extras;
      bool any = (fn.hovered && ex.hover) || (fn.drag_over && ex.drag_over);
      for (const auto& [g, fnc] : ex.group_hover) {
        any |= std::find(f.hovered_groups.begin(), f.hovered_groups.end(), g) != f.hovered_groups.end();
      }
      if (any) {
        refined = *st;
        if (fn.hovered && ex.hover) ex.hover(refined);
        for (const auto& [g, fnc] : ex.group_hover) {
          if (fnc &&
              std::find(f.hovered_groups.begin(), f.hovered_groups.end(), g) != f.hovered_groups.end()) {
            fnc(refined);
          }
        }
        if (fn.drag_over && ex.drag_over) ex.drag_over(refined);
        st = &refined;
      }
    }
    if (!st->paint.visible) {
      // Invisible: keeps its place, paints nothing and takes no input, nor does its subtree.
      std::function<void(uint32_t)> hide = [&](uint32_t n) {
        f.nodes[n].painted = false;
        for (uint32_t c = f.nodes[n].first_child; c != kNone; c = f.nodes[c].next_sibling) hide(c);
      };
      hide(i);
      return;
    }
    if (st->text.color) text_color = *st->text.color;
    if (st != &el->style && st->text.underline) underline = st->text.underline;
    const LayoutStyle& ls = el->style.layout;
    // Out of sight: nothing of its own to paint, and nothing inside unless children overflow into
    // the clip.
    if (fn.ink.intersect(fn.clip).empty()) return;
    const bool seen = !fn.bounds.intersect(fn.clip).empty();
    const bool faded = st->paint.opacity < 1;
    if (faded) scene_.push(OpacityPush{std::max(0.f, st->paint.opacity)});
    Corners radii = st->paint.corner_radii.clamped(fn.bounds.size);
    const bool bordered =
        ls.border.top > 0 || ls.border.right > 0 || ls.border.bottom > 0 || ls.border.left > 0;
    if (seen &&
        (!st->paint.background.transparent() || (bordered && !st->paint.border_color.transparent()))) {
      scene_.push(QuadPrim{fn.bounds, st->paint.background, ls.border, st->paint.border_color, radii});
    }
    const float parent_w = fn.parent == kNone ? size_.width : f.nodes[fn.parent].bounds.size.width;
    switch (seen ? el->kind : Kind::Div) {
      case Kind::Text: {
        Bounds cb = content_box(fn.bounds, ls, parent_w);
        const TextStyle& ts0 = f.text_styles[fn.text_style];
        if (underline && *underline != ts0.underline) {
          TextStyle ts = ts0;
          ts.underline = *underline;
          fn.layout = app_.text().layout(el->text, ts, el->highlights, cb.size.width);
        } else {
          fn.layout = app_.text().layout(el->text, ts0, el->highlights, cb.size.width);
        }
        scene_.push(TextPrim{fn.layout, cb.origin, text_color});
        break;
      }
      case Kind::Image:
      case Kind::Svg: {
        // Decoded at the size drawn; icons take the text colour here, not in their pixels.
        Bounds cb = content_box(fn.bounds, ls, parent_w);
        const bool icon = el->kind == Kind::Svg;
        PlacedImage placed = app_.images().place(icon ? ImageSource::file(el->sp().svg_path) : el->sp().image,
                                                 cb, icon ? ObjectFit::Fill : el->sp().fit, scale);
        if (placed.image) {
          scene_.push(ImagePrim{std::move(placed.image), placed.dest, cb.intersect(fn.clip), radii,
                                icon ? std::optional<Rgba>(text_color) : std::nullopt});
        }
        break;
      }
      case Kind::Canvas: {
        if (el->special && el->special->paint) {
          Painter painter(scene_, *this, app_);
          painter.clips_.push_back(fn.clip);
          el->special->paint(fn.bounds, painter);
          while (painter.clips_.size() > 1) painter.pop_clip();
        }
        break;
      }
      default:
        break;
    }
    const bool clips = ls.overflow_x != Overflow::Visible || ls.overflow_y != Overflow::Visible;
    if (clips && fn.first_child != kNone) {
      Bounds pb = padding_box(fn.bounds, ls);
      scene_.push(ClipPush{pb, radii});
    }
    for (uint32_t c = fn.first_child; c != kNone; c = f.nodes[c].next_sibling)
      paint(c, text_color, underline);
    if (clips && fn.first_child != kNone) scene_.push(ClipPop{});
    if (faded) scene_.push(OpacityPop{});
  };
  paint(0, Rgba(0x000000), std::nullopt);

  // ---- cursor ----
  Cursor cursor = Cursor::Default;
  for (uint32_t n : f.hover_chain) {
    const Node* el = f.nodes[n].el;
    Cursor c = el->style.paint.cursor;
    if (f.nodes[n].hovered && el->extras && el->extras->hover) {
      Style s = el->style;
      el->extras->hover(s);
      c = s.paint.cursor;
    }
    if (el->kind == Kind::Text && el->extras && !el->extras->ranges.empty() && mouse_ && f.nodes[n].layout) {
      Bounds cb = content_box(f.nodes[n].bounds, el->style.layout, f.nodes[n].bounds.size.width);
      if (auto idx = f.nodes[n].layout->index_at(*mouse_ - cb.origin)) {
        for (auto [a, b] : el->extras->ranges) {
          if (*idx >= a && *idx < b) c = Cursor::Pointer;
        }
      }
    }
    if (c != Cursor::Inherit) {
      cursor = c;
      break;
    }
  }
  if (cursor != cursor_) {
    cursor_ = cursor;
    if (platform_) platform_->set_cursor(cursor);
  }
  app_.images().end_frame();
  app_.collect_garbage();
  // Offsets of scrolling elements that are gone are forgotten.
  if (scroll_offsets_.size() > 64) {
    std::unordered_map<uint64_t, Point> kept;
    for (const auto& fn : f.nodes) {
      if (auto it = scroll_offsets_.find(fn.key); it != scroll_offsets_.end()) kept.insert(*it);
    }
    scroll_offsets_.swap(kept);
  }
  if (platform_ && (input_.lock().get() != previous_input || input_focus_ != previous_focus)) {
    platform_->input_handler_changed();
  }
}

void Window::update_hover(bool repaint_if_changed) {
  Frame& f = *frame_;
  std::vector<uint32_t> chain = mouse_ ? f.chain_at(*mouse_) : std::vector<uint32_t>{};
  bool changed = chain != f.hover_chain;
  if (!changed) {
    // The pointer may have moved between the clickable ranges of a text.
    for (uint32_t n : chain) {
      const Node* el = f.nodes[n].el;
      if (el->kind == Kind::Text && el->extras && !el->extras->ranges.empty()) changed = true;
    }
  }
  if (changed && repaint_if_changed) {
    needs_paint_ = true;
    request_frame();
  }
}

// ---------------------------------------------------------------------------------------------
// Focus and text input

std::optional<FocusHandle> Window::focused() const {
  auto id = focused_.lock();
  if (!id) return std::nullopt;
  return FocusHandle(std::move(id));
}

void Window::focus(const FocusHandle& handle) {
  if (is_focused(handle)) return;
  focused_ = handle.id_;
  refresh();
}

void Window::blur() {
  if (focused_.expired()) return;
  focused_.reset();
  refresh();
}

bool Window::is_focused(const FocusHandle& handle) const {
  auto id = focused_.lock();
  return id && handle.id_ && id == handle.id_;
}

void Window::handle_input(const FocusHandle& focus, std::weak_ptr<InputHandler> handler,
                          Bounds element_bounds) {
  if (!is_focused(focus)) return;
  // A field behind a modal layer gets no typed text.
  if (const uint32_t layer = frame_->modal_layer(); layer != kNone) {
    const uint32_t n = frame_->focus_node(focus.id());
    if (n == kNone || !frame_->within(n, layer)) return;
  }
  input_ = std::move(handler);
  input_bounds_ = element_bounds;
  input_focus_ = focus.id();
}

std::shared_ptr<InputHandler> Window::input_handler() const {
  auto focused_id = focused_.lock();
  if (!focused_id || focused_id->value != input_focus_) return nullptr;
  return input_.lock();
}

bool Window::with_input_handler(const std::function<void(InputHandler&, Context&)>& f) {
  auto h = input_handler();
  if (!h) return false;
  Context cx(app_, this, dynamic_cast<View*>(h.get()));
  f(*h, cx);
  app_.flush_effects();
  return true;
}

std::optional<Bounds> Window::input_cursor_bounds() {
  std::optional<Bounds> out;
  with_input_handler([&](InputHandler& h, Context& cx) {
    auto sel = h.selected_text_range(cx);
    Utf16Range r = sel ? sel->range : Utf16Range{};
    out = h.bounds_for_range(r, input_bounds_, cx);
  });
  return out;
}

void Window::ime_commit(std::string_view text) {
  with_input_handler([&](InputHandler& h, Context& cx) { h.replace_text_in_range(std::nullopt, text, cx); });
  if (platform_) platform_->input_handler_changed();
}

void Window::ime_preedit(std::string_view text, size_t cursor) {
  with_input_handler([&](InputHandler& h, Context& cx) {
    h.replace_and_mark_text_in_range(std::nullopt, text, Utf16Range{cursor, cursor}, cx);
  });
  if (platform_) platform_->input_handler_changed();
}

// ---------------------------------------------------------------------------------------------
// Window operations

void Window::set_title(std::string_view title) {
  title_.assign(title);
  if (platform_) platform_->set_title(title_);
}
void Window::activate() {
  if (platform_) platform_->activate();
}
void Window::zoom() {
  if (platform_) platform_->zoom();
}
void Window::minimize() {
  if (platform_) platform_->minimize();
}
void Window::titlebar_double_click() {
  if (platform_) platform_->titlebar_double_click();
}
void Window::prompt_for_paths(const PathPromptOptions& options, PathPromptCallback done) {
  if (platform_) {
    platform_->prompt_for_paths(options, std::move(done));
  } else if (done) {
    done(std::nullopt);
  }
}

void Window::request_close() {
  if (closed_) return;
  if (on_close_request_ && !on_close_request_(*this)) return;
  closed_ = true;
  if (platform_) platform_->close();
  app_.remove_window(*this);
}

// ---------------------------------------------------------------------------------------------
// Input dispatch

template <typename F>
bool Window::bubble(const std::vector<uint32_t>& chain, F&& call) {
  DispatchState state;
  for (uint32_t n : chain) {
    if (n >= frame_->nodes.size()) continue;
    auto& fn = frame_->nodes[n];
    Context cx(app_, this, fn.view, &state);
    call(fn, cx);
    if (state.stopped) break;
  }
  app_.flush_effects();
  return state.stopped;
}

struct Window::Press {
  std::vector<uint64_t> keys;  // keys of the chain under the press
  uint64_t text_key = 0;       // text element with clickable ranges under the press
  std::optional<size_t> range;
  MouseDownEvent event;
};

bool Window::mouse_down(const MouseDownEvent& e) {
  mouse_ = e.position;
  pressed_button_ = e.button;
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  Press press;
  press.event = e;
  for (uint32_t n : chain) press.keys.push_back(f.nodes[n].key);
  for (uint32_t n : chain) {
    const Node* el = f.nodes[n].el;
    if (el->kind == Kind::Text && el->extras && !el->extras->ranges.empty() && f.nodes[n].layout) {
      Bounds cb = content_box(f.nodes[n].bounds, el->style.layout, f.nodes[n].bounds.size.width);
      if (auto idx = f.nodes[n].layout->index_at(e.position - cb.origin)) {
        for (size_t r = 0; r < el->extras->ranges.size(); ++r) {
          auto [a, b] = el->extras->ranges[r];
          if (*idx >= a && *idx < b) {
            press.text_key = f.nodes[n].key;
            press.range = r;
          }
        }
      }
      break;
    }
  }
  press_ = std::make_unique<Press>(std::move(press));
  return bubble(chain, [&](Frame::FNode& fn, Context& cx) {
    if (!fn.el->extras) return;
    for (auto& [button, h] : fn.el->extras->mouse_down) {
      if (button == e.button && h && !cx.propagation_stopped()) h(e, cx);
    }
  });
}

bool Window::mouse_up(const MouseUpEvent& e) {
  mouse_ = e.position;
  pressed_button_.reset();
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  Press press;
  if (press_) press = std::move(*press_);
  press_.reset();
  // Elements pressed but no longer under the pointer hear the release too.
  std::vector<uint32_t> targets = chain;
  for (uint64_t k : press.keys) {
    uint32_t n = f.find_key(k);
    if (n != kNone && std::find(targets.begin(), targets.end(), n) == targets.end()) targets.push_back(n);
  }
  bool stopped = bubble(targets, [&](Frame::FNode& fn, Context& cx) {
    if (!fn.el->extras) return;
    for (auto& [button, h] : fn.el->extras->mouse_up) {
      if (button == e.button && h && !cx.propagation_stopped()) h(e, cx);
    }
  });
  if (e.button != press.event.button) return stopped;
  // A range of an interactive text: press and release inside the same range.
  if (press.range) {
    for (uint32_t n : chain) {
      if (f.nodes[n].key != press.text_key) continue;
      const Node* el = f.nodes[n].el;
      if (!el->extras || !f.nodes[n].layout) break;
      Bounds cb = content_box(f.nodes[n].bounds, el->style.layout, f.nodes[n].bounds.size.width);
      auto idx = f.nodes[n].layout->index_at(e.position - cb.origin);
      if (idx && *press.range < el->extras->ranges.size()) {
        auto [a, b] = el->extras->ranges[*press.range];
        if (*idx >= a && *idx < b && el->extras->range_click) {
          ClickEvent click{press.event, e};
          size_t r = *press.range;
          bubble({n}, [&](Frame::FNode& node, Context& cx) { node.el->extras->range_click(r, click, cx); });
          stopped = true;
        }
      }
      break;
    }
  }
  if (e.button == MouseButton::Left) {
    ClickEvent click{press.event, e};
    std::vector<uint32_t> clickable;
    for (uint32_t n : chain) {
      const Node* el = f.nodes[n].el;
      if (el->extras && el->extras->click &&
          std::find(press.keys.begin(), press.keys.end(), f.nodes[n].key) != press.keys.end()) {
        clickable.push_back(n);
      }
    }
    if (!clickable.empty()) {
      stopped |= bubble(clickable, [&](Frame::FNode& fn, Context& cx) { fn.el->extras->click(click, cx); });
    }
  }
  update_hover(true);
  return stopped;
}

bool Window::mouse_move(const MouseMoveEvent& e) {
  mouse_ = e.position;
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  std::vector<uint32_t> targets = chain;
  if (e.pressed_button) {
    if (press_) {
      for (uint64_t k : press_->keys) {
        uint32_t n = f.find_key(k);
        if (n != kNone && std::find(targets.begin(), targets.end(), n) == targets.end()) targets.push_back(n);
      }
    }
  }
  bool stopped = bubble(targets, [&](Frame::FNode& fn, Context& cx) {
    if (fn.el->extras && fn.el->extras->mouse_move) fn.el->extras->mouse_move(e, cx);
  });
  update_hover(true);
  return stopped;
}

void Window::mouse_leave() {
  mouse_.reset();
  update_hover(true);
}

bool Window::scroll_wheel(const ScrollWheelEvent& e) {
  mouse_ = e.position;
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  bool stopped = bubble(chain, [&](Frame::FNode& fn, Context& cx) {
    if (fn.el->extras && fn.el->extras->scroll_wheel) fn.el->extras->scroll_wheel(e, cx);
  });
  if (stopped) return true;
  Point d = e.delta.pixel_delta(kScrollLinePx);
  for (uint32_t n : chain) {
    auto& fn = f.nodes[n];
    if (!fn.scrollable) continue;
    if (fn.el->kind == Kind::List && fn.el->special && fn.el->special->list) {
      // Positive deltas show what is above. Only the lists are built again.
      if (!fn.el->special->list->scroll_by(-d.y)) continue;
      needs_lists_ = true;
      request_frame();
      return true;
    }
    const LayoutStyle& ls = fn.el->style.layout;
    Point off = scroll_offset(n);
    Point before = off;
    // Positive deltas show what is above or to the left.
    if (ls.overflow_y == Overflow::Scroll) off.y -= d.y;
    if (ls.overflow_x == Overflow::Scroll) off.x -= d.x;
    Point max = max_scroll(n);
    off.x = std::clamp(off.x, 0.f, max.x);
    off.y = std::clamp(off.y, 0.f, max.y);
    if (off == before) continue;  // at its end: the next scrollable ancestor takes it
    set_scroll_offset(n, off);
    return true;
  }
  return false;
}

std::vector<uint32_t> Window::key_chain() const {
  const Frame& f = *frame_;
  if (f.nodes.empty()) return {};
  uint32_t target = kNone;
  if (auto id = focused_.lock()) target = f.focus_node(id->value);
  const uint32_t layer = f.modal_layer();
  if (layer != kNone) {
    // The layer takes the keys; a focused element inside it gets them first.
    if (target == kNone || !f.within(target, layer)) target = layer;
    std::vector<uint32_t> chain;
    for (uint32_t n = target; n != kNone; n = f.nodes[n].parent) {
      chain.push_back(n);
      if (n == layer) break;
    }
    return chain;
  }
  if (target == kNone) return {0};
  return f.chain_from(target);
}

std::vector<std::string> Window::key_contexts() const {
  std::vector<std::string> out;
  if (has_modal()) return out;
  for (uint32_t n : key_chain()) {
    const Node* el = frame_->nodes[n].el;
    if (el->extras && !el->extras->key_context.empty()) out.push_back(el->extras->key_context);
  }
  return out;
}

bool Window::has_modal() const {
  return frame_->modal_layer() != kNone;
}

Subscription Window::bind_key(KeyBinding binding) {
  uint64_t id = keymap_->add(std::move(binding));
  return Subscription([weak = std::weak_ptr<Keymap>(keymap_), id] {
    if (auto km = weak.lock()) km->remove(id);
  });
}

Subscription Window::bind_key(std::string_view keystroke, std::string_view when, KeyBindingAction action) {
  auto predicate = KeyContextPredicate::parse(when);
  if (!predicate) throw std::invalid_argument(predicate.error().full());
  return bind_key(KeyBinding{Keystroke::parse(keystroke), std::move(*predicate), std::move(action)});
}

bool Window::key_down(const KeyDownEvent& e) {
  // Capture: window bindings before any element, unless a modal layer holds the keys.
  if (!has_modal() && keymap_->size() > 0) {
    std::vector<std::string> contexts = key_contexts();
    if (const KeyBinding* b = keymap_->match(e.keystroke, contexts)) {
      // Copied: the action may remove its own binding.
      KeyBindingAction action = b->action;
      DispatchState state;
      Context cx(app_, this, root_.get(), &state);
      if (action) action(e, cx);
      app_.flush_effects();
      return true;
    }
  }
  return bubble(key_chain(), [&](Frame::FNode& fn, Context& cx) {
    if (fn.el->extras && fn.el->extras->key_down) fn.el->extras->key_down(e, cx);
  });
}

void Window::file_drag(std::optional<Point> position) {
  if (position == drag_point_) return;
  drag_point_ = position;
  needs_paint_ = true;
  request_frame();
}

bool Window::file_drop(const FileDropEvent& e) {
  drag_point_.reset();
  needs_paint_ = true;
  request_frame();
  Frame& f = *frame_;
  for (uint32_t n : f.chain_at(e.position)) {
    if (f.nodes[n].el->extras && f.nodes[n].el->extras->drop) {
      return bubble({n}, [&](Frame::FNode& fn, Context& cx) {
        fn.el->extras->drop(e, cx);
        cx.stop_propagation();
      });
    }
  }
  return false;
}

// Defined after `Press`: destroying the unique_ptr members needs the complete type.
Window::Window(App& app, std::shared_ptr<View> root, const WindowOptions& options)
    : app_(app),
      root_(std::move(root)),
      frame_(std::make_unique<Frame>()),
      size_(options.size),
      title_(options.title),
      on_close_request_(options.on_close_request) {
  frame_->app = &app_;
  frame_->window = this;
}

Window::~Window() = default;

// ---------------------------------------------------------------------------------------------
// Inspection

std::optional<ElementInfo> Window::find(std::string_view path) const {
  auto found = frame_->nodes_at_path(path);
  if (found.empty()) return std::nullopt;
  return frame_->info(found.front());
}

std::vector<ElementInfo> Window::find_matches(std::string_view path) const {
  std::vector<ElementInfo> out;
  for (uint32_t n : frame_->nodes_at_path(path)) out.push_back(frame_->info(n));
  return out;
}

std::vector<ElementInfo> Window::find_all(std::string_view prefix) const {
  std::vector<ElementInfo> out;
  const Frame& f = *frame_;
  std::function<void(uint32_t)> walk = [&](uint32_t i) {
    const auto& fn = f.nodes[i];
    if (!fn.el->id.empty() && fn.el->id.starts_with(prefix)) out.push_back(f.info(i));
    for (uint32_t c = fn.first_child; c != kNone; c = f.nodes[c].next_sibling) walk(c);
  };
  if (!f.nodes.empty()) walk(0);
  return out;
}

std::vector<std::string> Window::ids_at(Point p) const {
  std::vector<std::string> out;
  for (uint32_t n : frame_->chain_at(p)) {
    if (!frame_->nodes[n].el->id.empty()) out.push_back(frame_->nodes[n].el->id);
  }
  return out;
}

std::vector<uint64_t> Window::element_keys_at(Point p) const {
  std::vector<uint64_t> out;
  for (uint32_t n : frame_->chain_at(p)) out.push_back(frame_->nodes[n].key);
  return out;
}

std::vector<std::string> Window::duplicate_ids() const {
  const Frame& f = *frame_;
  std::set<std::pair<uint64_t, std::string_view>> seen;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < f.nodes.size(); ++i) {
    const auto& fn = f.nodes[i];
    if (fn.el->id.empty() || !f.in_tree(i)) continue;
    const uint64_t scope = fn.parent == kNone ? 0 : f.nodes[fn.parent].scope;
    if (!seen.emplace(scope, fn.el->id).second) out.push_back(f.path_of(i));
  }
  return out;
}

std::optional<ElementInfo> Window::focused_element() const {
  auto id = focused_.lock();
  if (!id) return std::nullopt;
  uint32_t n = frame_->focus_node(id->value);
  if (n == kNone) return std::nullopt;
  return frame_->info(n);
}

Point Window::scroll_offset(uint32_t node) const {
  const auto& fn = frame_->nodes[node];
  if (fn.el->extras && fn.el->extras->scroll) return fn.el->extras->scroll->offset();
  auto it = scroll_offsets_.find(fn.key);
  return it == scroll_offsets_.end() ? Point{} : it->second;
}

Point Window::max_scroll(uint32_t node) const {
  const auto& fn = frame_->nodes[node];
  const LayoutStyle& ls = fn.el->style.layout;
  Bounds pb = padding_box(fn.bounds, ls);
  Size content = fn.content_override ? *fn.content_override : frame_->tree.layout(node).content_size;
  return {ls.overflow_x == Overflow::Scroll ? std::max(0.f, content.width - pb.size.width) : 0.f,
          ls.overflow_y == Overflow::Scroll ? std::max(0.f, content.height - pb.size.height) : 0.f};
}

void Window::set_scroll_offset(uint32_t node, Point offset) {
  auto& fn = frame_->nodes[node];
  if (fn.el->extras && fn.el->extras->scroll) {
    fn.el->extras->scroll->set_offset(offset);
  } else {
    scroll_offsets_[fn.key] = offset;
  }
  if (fn.el->kind == Kind::List) {
    needs_lists_ = true;  // other rows come into view; only the lists are built again
    request_frame();
  } else {
    needs_paint_ = true;
    request_frame();
  }
}

bool Window::scroll_into_view(std::string_view path) {
  Frame& f = *frame_;
  auto found = f.nodes_at_path(path);
  if (found.empty()) return false;
  const uint32_t n = found.front();
  Bounds target = f.nodes[n].bounds;
  // How far to move a view [lo, hi) so that [a, b) shows, its start first.
  auto shift = [](float a, float b, float lo, float hi) {
    if (a < lo) return a - lo;
    if (b > hi) return std::min(b - hi, a - lo);
    return 0.f;
  };
  for (uint32_t a = f.nodes[n].parent; a != kNone; a = f.nodes[a].parent) {
    const auto& an = f.nodes[a];
    if (!an.scrollable) continue;
    const LayoutStyle& ls = an.el->style.layout;
    Bounds view = padding_box(an.bounds, ls);
    Point before = scroll_offset(a);
    Point max = max_scroll(a);
    Point off = before;
    if (ls.overflow_y == Overflow::Scroll)
      off.y += shift(target.top(), target.bottom(), view.top(), view.bottom());
    if (ls.overflow_x == Overflow::Scroll)
      off.x += shift(target.left(), target.right(), view.left(), view.right());
    off.x = std::clamp(off.x, 0.f, max.x);
    off.y = std::clamp(off.y, 0.f, max.y);
    if (off == before) continue;
    set_scroll_offset(a, off);
    // What this container moved, the element moved with it.
    target.origin.x -= off.x - before.x;
    target.origin.y -= off.y - before.y;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Painter

Painter::Painter(Scene& scene, Window& window, App& app) : scene_(scene), window_(window), app_(app) {}

void Painter::fill(Bounds b, Rgba color, Corners radii) {
  if (color.transparent() || b.empty()) return;
  scene_.push(QuadPrim{b, color, {}, {}, radii.clamped(b.size)});
}

void Painter::quad(const QuadPrim& q) {
  scene_.push(q);
}

ShapedText Painter::shape(std::string_view text, const TextStyle& style) {
  return app_.text().shape_line(text, style);
}

void Painter::text(const ShapedText& t, Point origin, Rgba color) {
  if (t) scene_.push(TextPrim{t, origin, color});
}

void Painter::text_in_line(const ShapedText& t, float x, float top, float line_height, Rgba color) {
  if (!t) return;
  text(t, {x, top + (line_height - t->size().height) / 2}, color);
}

void Painter::image(std::shared_ptr<const ImageData> image, Bounds dest, Corners radii,
                    std::optional<Rgba> tint) {
  if (image) scene_.push(ImagePrim{std::move(image), dest, dest.intersect(clip()), radii, tint});
}

void Painter::push_clip(Bounds b, Corners radii) {
  clips_.push_back(clip().intersect(b));
  scene_.push(ClipPush{b, radii});
}

void Painter::pop_clip() {
  if (clips_.size() <= 1) return;
  clips_.pop_back();
  scene_.push(ClipPop{});
}

void Painter::handle_input(const FocusHandle& focus, std::weak_ptr<InputHandler> handler,
                           Bounds element_bounds) {
  window_.handle_input(focus, std::move(handler), element_bounds);
}

}  // namespace vn_ui
