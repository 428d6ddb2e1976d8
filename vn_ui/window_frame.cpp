#include "vn_ui/window_frame.hpp"

namespace vn_ui {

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
  st.viewport = inner_h;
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

namespace {

float snap_to(float v, float scale) {
  return std::round(v * scale) / scale;
}

bool clips_children(const LayoutStyle& ls) {
  return ls.overflow_x != Overflow::Visible || ls.overflow_y != Overflow::Visible;
}

}  // namespace

void Window::paint_frame() {
  needs_paint_ = false;
  Frame& f = *frame_;
  scene_.clear();
  app_.text().start_frame();
  if (f.nodes.empty()) return;
  const float scale = scale_ > 0 ? scale_ : 1;
  place_node(0, {0, 0}, Bounds{{0, 0}, size_}, true, scale);
  mark_pointer_state();

  InputHandler* previous_input = input_.lock().get();
  uint64_t previous_focus = input_focus_;
  input_.reset();
  input_focus_ = 0;
  paint_node(0, Rgba(0x000000), std::nullopt, scale);

  update_cursor();
  app_.images().end_frame();
  app_.collect_garbage();
  forget_gone_scroll_offsets();
  if (platform_ && (input_.lock().get() != previous_input || input_focus_ != previous_focus)) {
    platform_->input_handler_changed();
  }
}

void Window::place_node(uint32_t i, Point origin, Bounds clip, bool shown, float scale) {
  Frame& f = *frame_;
  auto snap = [scale](float v) { return snap_to(v, scale); };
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
  const bool clips = clips_children(ls);
  const Bounds child_clip = clips ? clip.intersect(padding_box(fn.bounds, ls)) : clip;
  if (fn.list_offset) {
    fn.scroll = {0, snap(*fn.list_offset)};
  } else if (fn.scrollable) {
    Point off = clamp_scroll(i);
    fn.scroll = {snap(off.x), snap(off.y)};
  }
  if (el->kind == Kind::Canvas && el->special && el->special->prepaint && fn.painted) {
    Context cx(app_, this, fn.view);
    el->special->prepaint(fn.bounds, cx);
  }
  Point child_origin{fn.bounds.origin.x - fn.scroll.x, fn.bounds.origin.y - fn.scroll.y};
  // The ink reaches as far as the children that are not clipped.
  Bounds ink = fn.bounds;
  for (uint32_t c = fn.first_child; c != kNone; c = f.nodes[c].next_sibling) {
    place_node(c, child_origin, child_clip, f.nodes[i].painted, scale);
    if (clips) continue;
    const Bounds& ci = f.nodes[c].ink;
    float l2 = std::min(ink.left(), ci.left()), t2 = std::min(ink.top(), ci.top());
    ink = {{l2, t2}, {std::max(ink.right(), ci.right()) - l2, std::max(ink.bottom(), ci.bottom()) - t2}};
  }
  f.nodes[i].ink = ink;
}

Point Window::clamp_scroll(uint32_t i) {
  auto& fn = frame_->nodes[i];
  const layout::NodeLayout& lay = frame_->tree.layout(i);
  const LayoutStyle& ls = fn.el->style.layout;
  Bounds pb = padding_box(fn.bounds, ls);
  Size content = fn.content_override ? *fn.content_override : lay.content_size;
  Point max{ls.overflow_x == Overflow::Scroll ? std::max(0.f, content.width - pb.size.width) : 0.f,
            ls.overflow_y == Overflow::Scroll ? std::max(0.f, content.height - pb.size.height) : 0.f};
  ScrollHandle* handle = fn.el->extras && fn.el->extras->scroll ? fn.el->extras->scroll.get() : nullptr;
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
  return off;
}

void Window::mark_pointer_state() {
  Frame& f = *frame_;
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
    // The drop target under the pointer and its ancestors show the drag.
    bool target_found = false;
    for (uint32_t n : f.chain_at(*drag_point_)) {
      const Node* el = f.nodes[n].el;
      if (el->extras && el->extras->drop) target_found = true;
      if (target_found) f.nodes[n].drag_over = true;
    }
  }
}

bool Window::paint_cached_view(uint32_t i, Rgba text_color, std::optional<bool> underline, float scale) {
  Frame& f = *frame_;
  auto& fn = f.nodes[i];
  auto it = f.view_cache.find(fn.view->view_id());
  if (it == f.view_cache.end()) return false;
  Frame::CachedView& cv = it->second;
  // Its nodes are those after it up to its last descendant, unless it holds a list (whose
  // rows come at the end of the frame).
  uint32_t last = i;
  while (f.nodes[last].last_child != kNone) last = f.nodes[last].last_child;
  const uint32_t end = last + 1;
  // The pointer over it changes its paint only where a node under the pointer has a hover
  // style; a paint made with one applied is never kept.
  const bool hover_styled = std::any_of(f.hover_chain.begin(), f.hover_chain.end(), [&](uint32_t n) {
    const Node* e = f.nodes[n].el;
    return n >= i && n < end && e->extras && e->extras->hover;
  });
  bool cacheable = !hover_styled && !drag_point_;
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
        p.color == text_color && p.underline == underline && p.scale == scale && p.layouts.size() == end - i &&
        std::equal(p.places.begin(), p.places.end(), f.nodes.begin() + i, f.nodes.begin() + end,
                   [](const Bounds& b, const Frame::FNode& n) { return b == n.bounds; })) {
      scene_.push(p.prims);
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
  const Scene::Mark first = scene_.mark();
  const uint64_t focus_before = input_focus_;
  fn.view_root = false;  // paint it as any subtree this time
  paint_node(i, text_color, underline, scale);
  f.nodes[i].view_root = true;
  Frame::CachedView::Painted p;
  p.prims = scene_.since(first);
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
}

const Style* Window::refined_style(uint32_t i, Style& scratch) const {
  const Frame& f = *frame_;
  const auto& fn = f.nodes[i];
  const Node* el = fn.el;
  if (!el->extras) return &el->style;
  const auto& ex = *el->extras;
  auto group_hovered = [&](const std::string& g) {
    return std::find(f.hovered_groups.begin(), f.hovered_groups.end(), g) != f.hovered_groups.end();
  };
  bool any = (fn.hovered && ex.hover) || (fn.drag_over && ex.drag_over);
  for (const auto& [g, fnc] : ex.group_hover) any |= group_hovered(g);
  if (!any) return &el->style;
  scratch = el->style;
  if (fn.hovered && ex.hover) ex.hover(scratch);
  for (const auto& [g, fnc] : ex.group_hover) {
    if (fnc && group_hovered(g)) fnc(scratch);
  }
  if (fn.drag_over && ex.drag_over) ex.drag_over(scratch);
  return &scratch;
}

void Window::hide_subtree(uint32_t n) {
  Frame& f = *frame_;
  f.nodes[n].painted = false;
  for (uint32_t c = f.nodes[n].first_child; c != kNone; c = f.nodes[c].next_sibling) hide_subtree(c);
}

// `underline` carries an underline switched by a refinement (hover) down to the texts inside.
void Window::paint_node(uint32_t i, Rgba text_color, std::optional<bool> underline, float scale) {
  Frame& f = *frame_;
  auto& fn = f.nodes[i];
  if (!fn.painted) return;
  // An embedded view whose elements and place did not change paints what it painted last time.
  if (fn.view_root && fn.view != root_.get() && paint_cached_view(i, text_color, underline, scale)) return;
  Node* el = fn.el;
  Style refined;
  const Style* st = refined_style(i, refined);
  if (!st->paint.visible) {
    // Invisible: keeps its place, paints nothing and takes no input, nor does its subtree.
    hide_subtree(i);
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
  const bool bordered = ls.border.top > 0 || ls.border.right > 0 || ls.border.bottom > 0 || ls.border.left > 0;
  if (seen && (!st->paint.background.transparent() || (bordered && !st->paint.border_color.transparent()))) {
    scene_.push(QuadPrim{fn.bounds, st->paint.background, ls.border, st->paint.border_color, radii});
  }
  if (seen) paint_content(i, text_color, underline, radii, scale);
  const bool clips = clips_children(ls);
  if (clips && fn.first_child != kNone) scene_.push(ClipPush{padding_box(fn.bounds, ls), radii});
  for (uint32_t c = fn.first_child; c != kNone; c = f.nodes[c].next_sibling) {
    paint_node(c, text_color, underline, scale);
  }
  if (clips && fn.first_child != kNone) scene_.push(ClipPop{});
  if (faded) scene_.push(OpacityPop{});
}

void Window::paint_content(uint32_t i, Rgba text_color, std::optional<bool> underline, Corners radii,
                           float scale) {
  Frame& f = *frame_;
  auto& fn = f.nodes[i];
  Node* el = fn.el;
  const LayoutStyle& ls = el->style.layout;
  const float parent_w = fn.parent == kNone ? size_.width : f.nodes[fn.parent].bounds.size.width;
  switch (el->kind) {
    case Kind::Text:
      paint_text(i, text_color, underline, parent_w);
      break;
    case Kind::Image:
    case Kind::Svg: {
      // Decoded at the size drawn; icons take the text colour here, not in their pixels.
      Bounds cb = content_box(fn.bounds, ls, parent_w);
      const bool icon = el->kind == Kind::Svg;
      PlacedImage placed = app_.images().place(icon ? ImageSource::file(el->sp().svg_path) : el->sp().image, cb,
                                               icon ? ObjectFit::Fill : el->sp().fit, scale);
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
}

void Window::paint_text(uint32_t i, Rgba text_color, std::optional<bool> underline, float parent_w) {
  Frame& f = *frame_;
  auto& fn = f.nodes[i];
  Node* el = fn.el;
  const LayoutStyle& ls = el->style.layout;
  Bounds cb = content_box(fn.bounds, ls, parent_w);
  const TextStyle& ts0 = f.text_styles[fn.text_style];
  if (f.long_text(fn)) {
    // Only the blocks in the clip are shaped. One shaped for the first time may change the
    // text's height: its view lays out again in the next frame.
    TextStyle ts = ts0;
    if (underline) ts.underline = *underline;
    if (!fn.blocks) fn.blocks = f.long_texts.split_kept(fn.key, el->text);
    fn.layout = nullptr;
    const Bounds shown = cb.intersect(fn.clip);
    // The width it was laid out at, before snapping: the heights the layout used are kept
    // under it.
    const float width = content_box(Bounds{{}, f.tree.layout(i).size}, ls, parent_w).size.width;
    bool learned = false;
    for (PlacedLayout& placed : f.long_texts.layouts(app_.text(), el->text, *fn.blocks, ts, width,
                                                     shown.top() - cb.top(), shown.bottom() - cb.top(), &learned)) {
      scene_.push(TextPrim{std::move(placed.layout), {cb.origin.x, cb.origin.y + placed.top}, text_color});
    }
    if (learned) notify_view(fn.view);
    return;
  }
  // A wrapped text is laid out at the width the layout pass measured it at, before its box was
  // snapped to whole pixels: its lines are then those its box's height was made for, and it is not
  // shaped again at a width a fraction of a pixel off (a window being resized moves every box). Its
  // glyphs stand where they would at the snapped width, from its box's left edge; a text aligned
  // in its box keeps the box's own width.
  float width = cb.size.width;
  if (ts0.wrap && ts0.align == TextAlign::Left) {
    const float measured = content_box(Bounds{{}, f.tree.layout(i).size}, ls, parent_w).size.width;
    if (std::abs(measured - width) < 1) width = measured;
  }
  if (underline && *underline != ts0.underline) {
    TextStyle ts = ts0;
    ts.underline = *underline;
    fn.layout = app_.text().layout(el->text, ts, el->highlights, width);
  } else {
    fn.layout = app_.text().layout(el->text, ts0, el->highlights, width);
  }
  scene_.push(TextPrim{fn.layout, cb.origin, text_color});
}

void Window::update_cursor() {
  Frame& f = *frame_;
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
}

void Window::forget_gone_scroll_offsets() {
  if (scroll_offsets_.size() <= 64) return;
  std::unordered_map<uint64_t, Point> kept;
  for (const auto& fn : frame_->nodes) {
    if (auto it = scroll_offsets_.find(fn.key); it != scroll_offsets_.end()) kept.insert(*it);
  }
  scroll_offsets_.swap(kept);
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

}  // namespace vn_ui
