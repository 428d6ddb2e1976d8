#include "vn_ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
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
    ShapedText layout;  // text elements: the layout at the final width
    Bounds bounds;      // border box, window coordinates, after scrolling
    Bounds clip;        // the area it may paint in (and be hit in)
    Point scroll;       // scroll containers: offset applied to the children
    bool scrollable = false;
    bool hovered = false;
    bool drag_over = false;
    bool painted = false;
    std::optional<Size> content_override;  // uniform lists
  };

  App* app = nullptr;
  Window* window = nullptr;
  Element root{static_cast<Node*>(nullptr)};
  std::vector<FNode> nodes;
  std::vector<TextStyle> text_styles;
  std::vector<uint64_t> views;
  std::vector<Element> list_rows;
  std::vector<uint32_t> lists;
  layout::Tree tree;
  std::vector<uint32_t> hover_chain;  // innermost first
  std::vector<std::string_view> hovered_groups;

  void clear() {
    nodes.clear();
    text_styles.clear();
    views.clear();
    list_rows.clear();
    lists.clear();
    tree.clear();
    hover_chain.clear();
    hovered_groups.clear();
    root = Element(static_cast<Node*>(nullptr));
  }

  // Adds `el` (rendering embedded views in place) under `parent`; returns its index.
  uint32_t flatten(Node* el, uint32_t parent, uint32_t index_in_parent, const TextStyle& inherited,
                   View* view) {
    while (el->kind == Kind::View) {
      auto& sp = el->sp();
      View* v = sp.view.get();
      if (!v) {
        el->kind = Kind::Div;
        break;
      }
      views.push_back(v->view_id());
      Context cx(*app, window, v);
      sp.rendered = v->render(cx);
      view = v;
      if (!sp.rendered.node()) sp.rendered = div();
      el = sp.rendered.node();
    }
    const uint32_t idx = static_cast<uint32_t>(nodes.size());
    FNode fn;
    fn.el = el;
    fn.view = view;
    fn.parent = parent;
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
    if (parent != kNone) {
      link(parent, idx);
      tree.add_child(parent, idx);
    }
    if (el->kind == Kind::List) lists.push_back(idx);
    if (el->kind == Kind::Div) {
      uint32_t i = 0;
      for (Node* c = el->first_child; c; c = c->next_sibling) flatten(c, idx, i++, style, view);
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
  return std::binary_search(v.begin(), v.end(), view->view_id());
}

Context Window::context() {
  return Context(app_, this, root_.get());
}

const Scene& Window::draw() {
  if (needs_render_) render_frame();
  if (needs_paint_) {
    paint_frame();
    ++paints_;
  }
  app_.flush_effects();
  return scene_;
}

void Window::render_frame() {
  needs_render_ = false;
  needs_paint_ = true;
  ++renders_;
  Frame& f = *frame_;
  f.clear();
  f.tree.set_rem(kRemPx);
  f.views.push_back(root_->view_id());
  {
    Context cx(app_, this, root_.get());
    f.root = root_->render(cx);
    if (!f.root.node()) f.root = div();
  }
  TextStyle base;
  base.family = FontFamily(kSystemUiFont);
  base.size = kRemPx;
  f.flatten(f.root.node(), kNone, 0, base, root_.get());
  f.tree.compute(0, size_, &f);

  // Uniform lists: build the rows in view now that the list's box is known.
  for (size_t li = 0; li < f.lists.size(); ++li) {
    const uint32_t L = f.lists[li];
    Node* el = f.nodes[L].el;
    auto& sp = el->sp();
    const layout::NodeLayout lay = f.tree.layout(L);
    const LayoutStyle& ls = el->style.layout;
    Edges<float> pad = resolve_padding(ls, lay.size.width);
    float inner_w = std::max(0.f, lay.size.width - ls.border.left - ls.border.right - pad.left - pad.right);
    float inner_h = std::max(0.f, lay.size.height - ls.border.top - ls.border.bottom - pad.top - pad.bottom);
    if (sp.count == 0 || !sp.items) {
      f.nodes[L].content_override = Size{inner_w + pad.left + pad.right, pad.top + pad.bottom};
      continue;
    }
    Context cx(app_, this, f.nodes[L].view);
    // Row height: that of row 0.
    float row_h = 0;
    {
      std::vector<Element> first = sp.items(0, 1, cx);
      if (!first.empty() && first[0].node()) {
        TextStyle inherited = f.text_styles[f.nodes[L].text_style];
        uint32_t r = f.flatten(first[0].node(), kNone, 0, inherited, f.nodes[L].view);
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
      uint32_t r =
          f.flatten(rows[k].node(), L, static_cast<uint32_t>(first_row + k), inherited, f.nodes[L].view);
      f.tree.compute(r, {inner_w, row_h}, &f);
      f.tree.set_location(r, {ls.border.left + pad.left,
                              ls.border.top + pad.top + row_h * static_cast<float>(first_row + k)});
      f.list_rows.push_back(std::move(rows[k]));
    }
    f.nodes[L].content_override = Size{inner_w + pad.left + pad.right, content_h + pad.top + pad.bottom};
  }
  std::sort(f.views.begin(), f.views.end());
  f.views.erase(std::unique(f.views.begin(), f.views.end()), f.views.end());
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
    if (fn.scrollable) {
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
    for (uint32_t c = fn.first_child; c != kNone; c = f.nodes[c].next_sibling) {
      place(c, child_origin, child_clip, fn.painted);
    }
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
  std::function<void(uint32_t, Rgba, std::optional<bool>)> paint = [&](uint32_t i, Rgba text_color,
                                                                       std::optional<bool> underline) {
    auto& fn = f.nodes[i];
    if (!fn.painted) return;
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
    // Out of sight: nothing of its own to paint, and when it clips or is a leaf, nothing inside.
    const bool clips_children = ls.overflow_x != Overflow::Visible || ls.overflow_y != Overflow::Visible;
    const bool seen = !fn.bounds.intersect(fn.clip).empty();
    if (!seen && (clips_children || fn.first_child == kNone)) return;
    const bool faded = st->paint.opacity < 1;
    if (faded) scene_.push(OpacityPush{std::max(0.f, st->paint.opacity)});
    Corners radii = st->paint.corner_radii.clamped(fn.bounds.size);
    const bool bordered =
        ls.border.top > 0 || ls.border.right > 0 || ls.border.bottom > 0 || ls.border.left > 0;
    if ((!st->paint.background.transparent() || (bordered && !st->paint.border_color.transparent())) &&
        !fn.bounds.empty()) {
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
  app_.text().end_frame();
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
    refresh();  // other rows come into view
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
