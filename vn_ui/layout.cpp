/*
 * Lays out a tree of boxes by CSS-like flex and block rules. compute_node either sizes a node,
 * returning a size that is remembered under the constraints it depends on, or performs it, which
 * also writes layouts down the tree. Containers go through compute_container, whose steps call
 * compute_node again for the children. Nested containers share two scratch vectors used as stacks:
 * each call appends above its caller's entries and cuts back to its own start before it returns. A
 * reference into items_ may therefore dangle after a compute_node call, so items are looked up
 * again by index.
 */
#include "vn_ui/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vn_ui::layout {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Slack for float rounding when lengths are summed and compared, so that a line that is full to
// within a hundredth does not wrap.
constexpr float kEpsilon = 0.01f;

// The lower limit wins when the two conflict, as in CSS: clamp_size(5, 10, 3) gives 10. std::clamp
// would be undefined for such limits, and they do occur, for instance when padding is wider than a
// max width.
float clamp_size(float v, float lo, float hi) {
  return std::max(lo, std::min(v, hi));
}

// Takes padding, border or margins off the room offered. Only a definite amount has a number to
// reduce; min-content and max-content requests pass through unchanged.
AvailableSpace shrink(AvailableSpace a, float amount) {
  if (a.is_definite()) a.value = std::max(0.f, a.value - amount);
  return a;
}

bool same_opt(std::optional<float> a, std::optional<float> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

void Tree::clear() {
  nodes_.clear();
  items_.clear();
  memo_.clear();
  sizings_ = 0;
}

// Drops the nodes from `size` on and keeps the sizings of the others. The indices into memo_
// change when entries move, so the heads of all chains are reset first and the chains are linked
// again while the entries are compacted.
void Tree::truncate(size_t size) {
  if (size >= nodes_.size()) return;
  nodes_.resize(size);
  for (Node& n : nodes_) {
    n.first_sizing = UINT32_MAX;
    if (n.first_child >= size) n.first_child = n.last_child = kNoNode;
    if (n.next_sibling >= size) n.next_sibling = kNoNode;
  }
  // Keep what is remembered of the nodes kept, in the same order (so each chain stays newest
  // first), and drop the rest.
  size_t kept = 0;
  for (size_t i = 0; i < memo_.size(); ++i) {
    // `kept` never runs ahead of `i`, so entries move down in place without overwriting one still
    // to be read. The link is rewritten before the copy, so the moved entry carries its new
    // `next`.
    Sizing& m = memo_[i];
    if (m.node >= size) continue;
    m.next = nodes_[m.node].first_sizing;
    nodes_[m.node].first_sizing = static_cast<uint32_t>(kept);
    if (kept != i) memo_[kept] = m;
    ++kept;
  }
  memo_.resize(kept);
}

// The pointer leads into memo_ and lasts only until remember appends or the memo is cut, so the
// caller copies the size at once.
const Size* Tree::remembered(NodeId n, const Constraints& c) const {
  for (uint32_t i = nodes_[n].first_sizing; i != UINT32_MAX; i = memo_[i].next) {
    if (same(memo_[i].c, c)) return &memo_[i].result;
  }
  return nullptr;
}

// Keeps one entry per distinct set of constraints: an equal one is overwritten in place, and a new
// one becomes the head of the node's chain.
void Tree::remember(NodeId n, const Constraints& c, Size result) {
  for (uint32_t i = nodes_[n].first_sizing; i != UINT32_MAX; i = memo_[i].next) {
    if (same(memo_[i].c, c)) {
      memo_[i].result = result;
      return;
    }
  }
  memo_.push_back({n, nodes_[n].first_sizing, c, result});
  nodes_[n].first_sizing = static_cast<uint32_t>(memo_.size() - 1);
}

// Captures what a later pass needs to skip this subtree: the sizings asked of its root, the
// constraints it was performed with and the layouts of `count` nodes. The nodes are taken by index
// from `root` on, so the subtree must lie in one unbroken run that starts there. Nothing is
// returned for a root that has not been performed, an empty count or a run past the last node.
std::optional<Tree::Saved> Tree::save(NodeId root, size_t count) const {
  const Node& node = nodes_[root];
  if (!node.performed || count == 0 || root + count > nodes_.size()) return std::nullopt;
  Saved saved;
  for (uint32_t i = node.first_sizing; i != UINT32_MAX; i = memo_[i].next) {
    saved.sizings_.emplace_back(memo_[i].c, memo_[i].result);
  }
  saved.perform_ = node.perform;
  saved.layouts_.assign(count, {});
  for (size_t k = 0; k < count; ++k) saved.layouts_[k] = nodes_[root + k].layout;
  return saved;
}

const Size* Tree::nearest(NodeId n, const Constraints& c) const {
  // Fixed sizes matter most, then the kind of room offered, then how much.
  auto distance = [&](const Constraints& o) {
    float d = 0;
    auto opt = [&](std::optional<float> a, std::optional<float> b) {
      if (a.has_value() != b.has_value()) return 1e6f;
      return a ? std::abs(*a - *b) : 0.f;
    };
    auto avail = [&](AvailableSpace a, AvailableSpace b) {
      if (a.kind != b.kind) return 1e4f;
      return a.is_definite() ? std::abs(a.value - b.value) : 0.f;
    };
    d += opt(c.known_w, o.known_w) + opt(c.known_h, o.known_h);
    d += avail(c.avail_w, o.avail_w) + avail(c.avail_h, o.avail_h);
    d += c.content_only != o.content_only ? 1e5f : 0.f;
    return d;
  };
  const Size* best = nullptr;
  float best_d = 0;
  for (uint32_t i = nodes_[n].first_sizing; i != UINT32_MAX; i = memo_[i].next) {
    const Sizing& m = memo_[i];
    float d = distance(m.c);
    if (!best || d < best_d) {
      best = &m.result;
      best_d = d;
    }
  }
  return best;
}

// Zeroes the layouts of `root` and all its descendants in depth-first order, climbing by parent
// links when a node has no further sibling. The climb stops at `root`, so the siblings of `root`
// are not touched.
void Tree::clear_subtree(NodeId root) {
  // Iterative: the subtree may be as deep as the input is long.
  nodes_[root].layout = {};
  for (NodeId n = nodes_[root].first_child; n != kNoNode && n != root;) {
    nodes_[n].layout = {};
    if (nodes_[n].first_child != kNoNode) {
      n = nodes_[n].first_child;
      continue;
    }
    while (n != root && nodes_[n].next_sibling == kNoNode) n = nodes_[n].parent;
    if (n != root) n = nodes_[n].next_sibling;
  }
}

// Stores the pointer to the style, not a copy, so the style has to outlive each pass that reads
// the node. The id returned is an index, which stays valid when the vector grows and moves the
// nodes.
NodeId Tree::add(const LayoutStyle* style, bool measured) {
  Node n;
  n.style = style;
  n.measured = measured;
  nodes_.push_back(n);
  return static_cast<NodeId>(nodes_.size() - 1);
}

// Children form a linked list in the order they are added, and last_child makes appending constant
// in time. A node has a single next_sibling, so it can be in only one list and should be added
// once.
void Tree::add_child(NodeId parent, NodeId child) {
  Node& p = nodes_[parent];
  nodes_[child].parent = parent;
  if (p.last_child == kNoNode) {
    p.first_child = child;
  } else {
    nodes_[p.last_child].next_sibling = child;
  }
  p.last_child = child;
}

bool Tree::same(const Constraints& a, const Constraints& b) {
  return same_opt(a.known_w, b.known_w) && same_opt(a.known_h, b.known_h) && a.avail_w == b.avail_w &&
         a.avail_h == b.avail_h && same_opt(a.parent_w, b.parent_w) && same_opt(a.parent_h, b.parent_h) &&
         a.content_only == b.content_only;
}

// Reduces the constraints to what can change the answer, so that more requests meet in one memo
// entry. A node 100 pixels wide with plain padding gets the same key under a parent of 300 and one
// of 500, but a node half its parent's width does not. Margins and flex basis need no check here
// because the parent resolves them in make_item. An input that compute_node starts to read has to
// be kept here too, or a remembered size would be returned for the wrong case.
Tree::Constraints Tree::relevant(NodeId n, Constraints c) const {
  const LayoutStyle& s = *nodes_[n].style;
  // The room offered along an axis is read only where the node's own size there is not fixed,
  // and a leaf's height is not read by a measurer that sizes content from its width.
  if (c.known_w) c.avail_w = AvailableSpace::definite(*c.known_w);
  if (c.known_h) {
    c.avail_h = AvailableSpace::definite(*c.known_h);
  } else if (nodes_[n].measured && measurer_ && measurer_->ignores_available_height()) {
    c.avail_h = AvailableSpace::max_content();
  }
  // The parent's content box is read only to resolve the node's own fractions: its padding and
  // sizes (its children's fractions resolve against its own box).
  auto fraction = [](const Length& l) { return l.unit == Length::Unit::Fraction; };
  if (!fraction(s.width) && !fraction(s.min_width) && !fraction(s.max_width) && !fraction(s.padding.top) &&
      !fraction(s.padding.right) && !fraction(s.padding.bottom) && !fraction(s.padding.left)) {
    c.parent_w.reset();
  }
  if (!fraction(s.height) && !fraction(s.min_height) && !fraction(s.max_height)) c.parent_h.reset();
  return c;
}

// The known sizes are dropped where the style has a size of its own, because a known size
// overrides the style in compute_node. The measurer is held only for the length of the call.
void Tree::compute(NodeId root, Size size, Measurer* measurer) {
  measurer_ = measurer;
  // The root fills the box unless its style gives it a size of its own.
  const LayoutStyle& rs = *nodes_[root].style;
  std::optional<float> kw = size.width, kh = size.height;
  if (!rs.width.is_auto()) kw.reset();
  if (!rs.height.is_auto()) kh.reset();
  Constraints c{
      kw,         kh,         AvailableSpace::definite(size.width), AvailableSpace::definite(size.height),
      size.width, size.height};
  compute_node(root, c, true);
  nodes_[root].layout.location = {0, 0};
  measurer_ = nullptr;
}

// Sizes the tree at a fixed width with the height left open. No layout is written, but the sizings
// are remembered, so a later compute can reuse those made under the same constraints.
float Tree::measure_height(NodeId root, float width, Measurer* measurer) {
  measurer_ = measurer;
  Constraints c{width, std::nullopt, AvailableSpace::definite(width), AvailableSpace::max_content(),
                width, std::nullopt};
  Size s = compute_node(root, c, false);
  measurer_ = nullptr;
  return s.height;
}

// Tries the cheap answers first: a hidden node, a remembered sizing, a result saved from an
// earlier frame, then the limits on depth and on sizings per node. Only after those is the box
// worked out. A sizing leaves the layout alone, while a perform writes it and records the
// constraints that save needs.
Size Tree::compute_node(NodeId n, const Constraints& c, bool perform) {
  Node& node = nodes_[n];
  const LayoutStyle& s = *node.style;
  if (s.display == Display::None) {
    if (perform) node.layout = {};
    return {0, 0};
  }
  // What the answer depends on: the node's sizing is remembered under this key.
  const Constraints key = perform ? c : relevant(n, c);
  if (!perform) {
    if (const Size* r = remembered(n, key)) return *r;
  }
  if (const Saved* saved = node.saved) {
    // Laid out in an earlier frame: the same constraints get the same answer.
    if (!perform) {
      for (const auto& [sc, size] : saved->sizings_) {
        if (same(sc, key)) {
          remember(n, key, size);
          return size;
        }
      }
    } else if (same(saved->perform_, c) && n + saved->layouts_.size() <= nodes_.size()) {
      // The copied layouts include the old location of the node itself. That does no harm because
      // the callers that perform a node set its location after this returns; the locations below
      // are relative to their parents and stay right.
      for (size_t k = 0; k < saved->layouts_.size(); ++k) nodes_[n + k].layout = saved->layouts_[k];
      node.performed = true;
      node.perform = c;
      return saved->layouts_[0].size;
    }
  }
  // Bounds the recursion, and so the use of the call stack. A node too deep gets no size, and on a
  // perform its subtree is zeroed so that no layout from an earlier pass remains in it.
  if (depth_ >= kMaxDepth) {
    if (perform) clear_subtree(n);
    return {0, 0};
  }
  // A container may size a child several times: for its base, its automatic minimum and its cross
  // size. Three sizings a level would make 3^10 = 59049 at ten levels if none were remembered.
  // Past the bound the nearest remembered size is used, with the known sides put in exactly; with
  // nothing remembered the node is still computed.
  if (!perform && node.sized >= kMaxSizingsPerNode) {
    // Not remembered: the node's chain stays at the bound, so a lookup stays a short walk.
    if (const Size* near = nearest(n, key)) {
      Size r = *near;
      if (c.known_w) r.width = *c.known_w;
      if (c.known_h) r.height = *c.known_h;
      return r;
    }
  }
  if (!perform) ++node.sized;
  ++sizings_;
  // Undoes the increment on whichever return is taken below, so that sibling subtrees start from
  // the same depth.
  struct Deeper {
    uint32_t& depth;
    explicit Deeper(uint32_t& d) : depth(d) { ++depth; }
    ~Deeper() { --depth; }
  } deeper(depth_);

  Box box;
  // Percentages of padding resolve against the parent's width in both axes, as in CSS.
  auto pad = [&](const Length& l) { return std::max(0.f, l.resolve(rem_, c.parent_w).value_or(0)); };
  box.pad = {pad(s.padding.top), pad(s.padding.right), pad(s.padding.bottom), pad(s.padding.left)};
  box.pb_w = box.pad.left + box.pad.right + s.border.left + s.border.right;
  box.pb_h = box.pad.top + box.pad.bottom + s.border.top + s.border.bottom;
  // Sizes include padding and border, so the minimum is never less than both together. A width of
  // 10 with 8 of padding on each side and no border comes out as 16.
  box.min_w = std::max(box.pb_w, s.min_width.resolve(rem_, c.parent_w).value_or(0));
  box.max_w = s.max_width.resolve(rem_, c.parent_w).value_or(kInf);
  box.min_h = std::max(box.pb_h, s.min_height.resolve(rem_, c.parent_h).value_or(0));
  box.max_h = s.max_height.resolve(rem_, c.parent_h).value_or(kInf);
  box.width = c.known_w;
  // A size known from the caller is taken as it is, without the limits, since the caller has
  // already settled it. With content_only the style's own width and height are skipped, but its
  // minimum and maximum still apply to the result; auto_min_main uses this to learn how small the
  // content can be.
  if (!box.width && !c.content_only) {
    if (auto w = s.width.resolve(rem_, c.parent_w)) box.width = clamp_size(*w, box.min_w, box.max_w);
  }
  box.height = c.known_h;
  if (!box.height && !c.content_only) {
    if (auto h = s.height.resolve(rem_, c.parent_h)) box.height = clamp_size(*h, box.min_h, box.max_h);
  }

  Size result;
  // The measurer deals in content sizes, so padding and border come off before the call and go
  // back on after it. With 100 offered and 20 of padding and border it is told 80; an answer of 50
  // makes the node 70 wide. When both sides are settled it is not called, which is the case when
  // place_items performs a leaf.
  if (node.measured) {
    if (box.width && box.height) {
      result = {*box.width, *box.height};
    } else {
      std::optional<float> kw, kh;
      if (box.width) kw = std::max(0.f, *box.width - box.pb_w);
      if (box.height) kh = std::max(0.f, *box.height - box.pb_h);
      AvailableSpace aw = kw ? AvailableSpace::definite(*kw) : shrink(c.avail_w, box.pb_w);
      AvailableSpace ah = kh ? AvailableSpace::definite(*kh) : shrink(c.avail_h, box.pb_h);
      Size m = measurer_ ? measurer_->measure(n, kw, kh, aw, ah) : Size{};
      result.width = box.width ? *box.width : clamp_size(m.width + box.pb_w, box.min_w, box.max_w);
      result.height = box.height ? *box.height : clamp_size(m.height + box.pb_h, box.min_h, box.max_h);
    }
    if (perform) node.layout.content_size = result;
  } else if (node.first_child == kNoNode) {
    // A childless node that is not measured is only its padding and border, raised or cut to its
    // limits.
    result.width = box.width ? *box.width : clamp_size(box.pb_w, box.min_w, box.max_w);
    result.height = box.height ? *box.height : clamp_size(box.pb_h, box.min_h, box.max_h);
    if (perform) node.layout.content_size = {box.pad.left + box.pad.right, box.pad.top + box.pad.bottom};
  } else {
    result = compute_container(n, c, box, perform);
  }

  if (perform) {
    nodes_[n].layout.size = result;
    // Marks the layout as usable by save, together with the exact constraints it was made under.
    // The full constraints are kept rather than the reduced key, since layouts below may depend on
    // them.
    nodes_[n].performed = true;
    nodes_[n].perform = c;
  } else {
    remember(n, key, result);
  }
  return result;
}

// Works out the automatic minimum of a flex item along the main axis: its min-content size, capped
// by a specified size and by the maximum. An item with width 200 whose content needs 80 may shrink
// to 80; if the content needs 300, the minimum is 200. This costs a sizing, so it is done on
// demand, and clearing min_main_auto makes a second call return the stored value.
float Tree::auto_min_main(size_t idx, bool row, std::optional<float> inner_w, std::optional<float> inner_h) {
  Item& it0 = items_[idx];
  if (!it0.min_main_auto) return it0.min_main;
  // What is needed of the item is copied out before compute_node runs, because `it0` may dangle
  // after it.
  NodeId id = it0.id;
  std::optional<float> mc = it0.measure_cross;
  float cross_margins = it0.margin_cross_start + it0.margin_cross_end;
  std::optional<float> inner_cross = row ? inner_h : inner_w;
  AvailableSpace ac =
      mc ? AvailableSpace::definite(*mc)
         : (inner_cross ? AvailableSpace::definite(std::max(0.f, *inner_cross - cross_margins))
                        : AvailableSpace::max_content());
  Constraints cc;
  cc.parent_w = inner_w;
  cc.parent_h = inner_h;
  cc.content_only = true;
  if (row) {
    cc.known_h = mc;
    cc.avail_w = AvailableSpace::min_content();
    cc.avail_h = ac;
  } else {
    cc.known_w = mc;
    cc.avail_w = ac;
    cc.avail_h = AvailableSpace::min_content();
  }
  Size sz = compute_node(id, cc, false);
  Item& it = items_[idx];  // the scratch vector may have grown meanwhile
  float content_min = row ? sz.width : sz.height;
  // A definite specified size caps the content-based minimum.
  const LayoutStyle& s = *nodes_[id].style;
  if (auto specified = (row ? s.width : s.height).resolve(rem_, row ? inner_w : inner_h)) {
    content_min = std::min(content_min, *specified);
  }
  it.min_main = std::min(content_min, it.max_main);
  it.min_main_auto = false;
  return it.min_main;
}

namespace {

// Where the first of `n` boxes starts and what is added between them, when `free` space is spread
// along an axis as `how` says. Stretch spreads nothing here: the caller grows the boxes.
struct Spread {
  float offset = 0, extra_between = 0;
};

// With three boxes and 60 free, SpaceBetween puts 30 between them, SpaceAround 10 at each end and
// 20 between, SpaceEvenly 15 everywhere. When the boxes overflow, `free` is negative: End and
// Center then give a negative offset, so the boxes stick out at the start or at both ends, and the
// three spacing modes fall back to the start. The check on n keeps a single box from dividing by
// zero.
Spread spread(Justify how, float free, size_t n) {
  const float count = static_cast<float>(n);
  switch (how) {
    case Justify::Start:
    case Justify::Stretch:
      return {};
    case Justify::End:
      return {free, 0};
    case Justify::Center:
      return {free / 2, 0};
    case Justify::SpaceBetween:
      return {0, free > 0 && n > 1 ? free / (count - 1) : 0};
    case Justify::SpaceAround:
      return free > 0 ? Spread{free / count / 2, free / count} : Spread{};
    case Justify::SpaceEvenly:
      return free > 0 ? Spread{free / (count + 1), free / (count + 1)} : Spread{};
  }
  return {};
}

}  // namespace

// Runs the flex steps in an order they depend on: base sizes, lines, main space, final main sizes
// for each line, then cross sizes, which need the final main sizes. Placing comes last and only on
// a perform.
Size Tree::compute_container(NodeId n, const Constraints& c, const Box& box, bool perform) {
  Flex f = begin_flex(n, c, box);
  collect_items(f, perform);
  // Counting by the vector's size works because nested containers have cut their own items off
  // again by now, so the entries from f.first on are this container's, in child order.
  f.count = items_.size() - f.first;
  break_into_lines(f);
  f.main_space = main_space(f, box);
  // Items of one line are adjacent, so a line is a run of equal line numbers. place_items walks
  // the lines in the same way.
  for (size_t start = 0; start < f.count;) {
    size_t end = start;
    const uint32_t line = items_[f.first + start].line;
    while (end < f.count && items_[f.first + end].line == line) ++end;
    resolve_flexible_lengths(f, start, end);
    start = end;
  }
  size_cross(f, box);

  Size result;
  if (f.row) {
    result = {box.width ? *box.width : f.main_space + box.pb_w,
              box.height ? *box.height : f.cross_space + box.pb_h};
  } else {
    result = {box.width ? *box.width : f.cross_space + box.pb_w,
              box.height ? *box.height : f.main_space + box.pb_h};
  }
  if (perform) place_items(f, box, result);
  // Both scratch stacks go back to the height they had in begin_flex. Without this the caller
  // would count these items as its own.
  items_.resize(f.first);
  line_scratch_.resize(f.line_base);
  return result;
}

// Translates the box into main and cross terms, so the later steps can serve rows and columns
// alike. A block is treated as a column that does not wrap. The inner sizes stay empty where the
// box has no settled size, and the later steps take that as a size to be found from the content.
Tree::Flex Tree::begin_flex(NodeId n, const Constraints& c, const Box& box) {
  Flex f;
  f.node = n;
  f.style = nodes_[n].style;
  const LayoutStyle& s = *f.style;
  f.block = s.display == Display::Block;
  f.row = !f.block && s.direction == FlexDirection::Row;
  f.wrap = !f.block && s.wrap == FlexWrap::Wrap;
  if (box.width) f.inner_w = std::max(0.f, *box.width - box.pb_w);
  if (box.height) f.inner_h = std::max(0.f, *box.height - box.pb_h);
  f.inner_main = f.row ? f.inner_w : f.inner_h;
  f.inner_cross = f.row ? f.inner_h : f.inner_w;
  f.avail_main = f.inner_main ? AvailableSpace::definite(*f.inner_main)
                              : shrink(f.row ? c.avail_w : c.avail_h, f.row ? box.pb_w : box.pb_h);
  f.avail_cross = f.inner_cross ? AvailableSpace::definite(*f.inner_cross)
                                : shrink(f.row ? c.avail_h : c.avail_w, f.row ? box.pb_h : box.pb_w);
  f.gap_main = std::max(0.f, (f.row ? s.gap_x : s.gap_y).resolve(rem_, f.inner_main).value_or(0));
  f.gap_cross = std::max(0.f, (f.row ? s.gap_y : s.gap_x).resolve(rem_, f.inner_cross).value_or(0));
  f.first = items_.size();
  f.line_base = line_scratch_.size();
  return f;
}

// Builds the item list from the children in flow. Absolute children are left out, so they affect
// neither the lines nor the container's size; place_items handles them at the end.
void Tree::collect_items(const Flex& f, bool perform) {
  for (NodeId ch = nodes_[f.node].first_child; ch != kNoNode; ch = nodes_[ch].next_sibling) {
    const LayoutStyle& cs = *nodes_[ch].style;
    if (cs.display == Display::None) {
      if (perform) nodes_[ch].layout = {};
      continue;
    }
    if (cs.position == Position::Absolute) continue;
    items_.push_back(make_item(f, ch));
    const size_t idx = items_.size() - 1;
    float lo = items_[idx].min_main;
    // The automatic minimum matters here only if the base came from the style, since such a base
    // may be smaller than the content. A base taken from the content keeps padding and border as
    // its floor until resolve_flexible_lengths tries to shrink it.
    if (items_[idx].min_main_auto && !items_[idx].base_from_content) {
      lo = auto_min_main(idx, f.row, f.inner_w, f.inner_h);
    }
    Item& it = items_[idx];  // the scratch vector may have grown meanwhile
    it.hyp = clamp_size(it.base, lo, it.max_main);
    it.target = it.hyp;
  }
}

Tree::Item Tree::make_item(const Flex& f, NodeId ch) {
  const LayoutStyle& s = *f.style;
  const LayoutStyle& cs = *nodes_[ch].style;
  const bool row = f.row, block = f.block;
  Item it;
  it.id = ch;
  // Margins resolve against the container's width on all four sides, top and bottom included, and
  // so does the padding below.
  auto margin = [&](const Length& l) { return l.resolve(rem_, f.inner_w).value_or(0); };
  float ml = margin(cs.margin.left), mr = margin(cs.margin.right);
  float mt = margin(cs.margin.top), mb = margin(cs.margin.bottom);
  it.margin_main_start = row ? ml : mt;
  it.margin_main_end = row ? mr : mb;
  it.margin_cross_start = row ? mt : ml;
  it.margin_cross_end = row ? mb : mr;
  const float margins_cross = it.margin_cross_start + it.margin_cross_end;

  const Length& main_len = row ? cs.width : cs.height;
  const Length& cross_len = row ? cs.height : cs.width;
  const std::optional<float> main_basis = f.inner_main;
  const std::optional<float> cross_basis = f.inner_cross;
  float pb_main = row ? cs.border.left + cs.border.right : cs.border.top + cs.border.bottom;
  float pb_cross = row ? cs.border.top + cs.border.bottom : cs.border.left + cs.border.right;
  {
    auto p = [&](const Length& l) { return std::max(0.f, l.resolve(rem_, f.inner_w).value_or(0)); };
    pb_main += row ? p(cs.padding.left) + p(cs.padding.right) : p(cs.padding.top) + p(cs.padding.bottom);
    pb_cross += row ? p(cs.padding.top) + p(cs.padding.bottom) : p(cs.padding.left) + p(cs.padding.right);
  }
  it.max_main = (row ? cs.max_width : cs.max_height).resolve(rem_, main_basis).value_or(kInf);
  it.max_cross = (row ? cs.max_height : cs.max_width).resolve(rem_, cross_basis).value_or(kInf);
  it.min_cross = std::max(pb_cross, (row ? cs.min_height : cs.min_width).resolve(rem_, cross_basis).value_or(0));
  const Length& min_main_len = row ? cs.min_width : cs.min_height;
  const Overflow main_overflow = row ? cs.overflow_x : cs.overflow_y;
  // Only a flex item with visible overflow gets the automatic minimum. Items that clip or scroll
  // along the main axis, and children of a block, have just their padding and border as the floor,
  // so a scrolling pane can become smaller than its content.
  if (!min_main_len.is_auto()) {
    it.min_main = std::max(pb_main, min_main_len.resolve(rem_, main_basis).value_or(0));
  } else if (!block && main_overflow == Overflow::Visible) {
    it.min_main_auto = true;
    it.min_main = pb_main;
  } else {
    it.min_main = pb_main;
  }
  std::optional<float> style_main = main_len.resolve(rem_, main_basis);
  it.style_cross = cross_len.resolve(rem_, cross_basis);
  if (it.style_cross) it.style_cross = clamp_size(*it.style_cross, it.min_cross, it.max_cross);

  it.align = block ? Align::Stretch : (cs.align_self == Align::Auto ? s.align_items : cs.align_self);
  it.grow = block ? 0 : cs.grow;
  it.shrink = block ? 0 : cs.shrink;

  // The cross size is fixed before the base is measured when it can already be told: from the
  // style, or by stretching into a container of definite size. In a column this lets text be
  // measured at the width it will really have, which decides its height.
  if (it.style_cross) {
    it.measure_cross = it.style_cross;
  } else if (it.align == Align::Stretch && f.inner_cross) {
    it.measure_cross = clamp_size(*f.inner_cross - margins_cross, it.min_cross, it.max_cross);
  }

  const Length basis = block ? Length{} : cs.basis;
  // The flex basis comes before the width or height, and the content is measured only if neither
  // gives a number. Children of a block do not use their basis.
  if (auto b = basis.resolve(rem_, main_basis)) {
    it.base = std::max(0.f, *b);
  } else if (style_main) {
    it.base = *style_main;
  } else {
    // The base size comes from the content, sized with what the container offers.
    it.base_from_content = true;
    // A row that is asked for its min-content width passes that request on to its items; otherwise
    // the items report their max-content width and are shrunk later if need be. In a column the
    // height asked for is the max-content one.
    AvailableSpace am = f.avail_main.kind == AvailableSpace::Kind::MinContent ? AvailableSpace::min_content()
                                                                              : AvailableSpace::max_content();
    if (!row) am = AvailableSpace::max_content();
    AvailableSpace ac =
        it.measure_cross ? AvailableSpace::definite(*it.measure_cross) : shrink(f.avail_cross, margins_cross);
    Constraints cc;
    cc.parent_w = f.inner_w;
    cc.parent_h = f.inner_h;
    if (row) {
      cc.known_h = it.measure_cross;
      cc.avail_w = am;
      cc.avail_h = ac;
    } else {
      cc.known_w = it.measure_cross;
      cc.avail_w = ac;
      cc.avail_h = am;
    }
    Size sz = compute_node(ch, cc, false);
    it.base = row ? sz.width : sz.height;
  }
  return it;
}

void Tree::break_into_lines(Flex& f) {
  float line_limit = kInf;
  if (f.avail_main.is_definite()) {
    line_limit = f.avail_main.value;
  } else if (f.avail_main.kind == AvailableSpace::Kind::MinContent) {
    line_limit = 0;
  }
  f.lines = f.count ? 1 : 0;
  float used = 0;
  size_t in_line = 0;
  for (size_t i = 0; i < f.count; ++i) {
    Item& it = items_[f.first + i];
    float outer = it.hyp + it.margin_main_start + it.margin_main_end;
    // Asking for an item already in the line keeps one that is wider than the limit from leaving
    // an empty line before it.
    if (f.wrap && in_line > 0 && used + f.gap_main + outer > line_limit + kEpsilon) {
      ++f.lines;
      used = 0;
      in_line = 0;
    }
    used += (in_line ? f.gap_main : 0) + outer;
    ++in_line;
    it.line = f.lines - 1;
  }
  // The entries start at 0 because size_cross builds each line's thickness with a running maximum.
  line_scratch_.resize(f.line_base + f.lines, 0.f);
}

// Gives the content size along the main axis: the inner size if it is settled, else the longest
// line. Lines of 90 and 40 give 90. A row is then held to the available width, while a column may
// grow past the available height.
float Tree::main_space(const Flex& f, const Box& box) const {
  if (f.inner_main) return *f.inner_main;
  // The longest line's hypothetical sizes.
  float content_main = 0;
  float used = 0;
  uint32_t line = 0;
  size_t in_line = 0;
  for (size_t i = 0; i < f.count; ++i) {
    const Item& it = items_[f.first + i];
    if (it.line != line) {
      content_main = std::max(content_main, used);
      used = 0;
      in_line = 0;
      line = it.line;
    }
    used += (in_line ? f.gap_main : 0) + it.hyp + it.margin_main_start + it.margin_main_end;
    ++in_line;
  }
  float space = std::max(content_main, used);
  // An auto width fits the content but no more than the room there is.
  if (f.row && f.avail_main.is_definite()) space = std::min(space, f.avail_main.value);
  // The limits of the box include padding and border, and the space does not, so both are taken
  // off before clamping.
  float lo = f.row ? box.min_w - box.pb_w : box.min_h - box.pb_h;
  float hi = f.row ? box.max_w - box.pb_w : box.max_h - box.pb_h;
  return clamp_size(space, std::max(0.f, lo), std::max(0.f, hi));
}

void Tree::resolve_flexible_lengths(const Flex& f, size_t start, size_t end) {
  const size_t first = f.first;
  const float gaps = f.gap_main * static_cast<float>(end - start - 1);
  float sum_outer_hyp = gaps;
  for (size_t i = start; i < end; ++i) {
    Item& it = items_[first + i];
    sum_outer_hyp += it.hyp + it.margin_main_start + it.margin_main_end;
  }
  // The direction is settled once from the clamped sizes and holds for all rounds, even though the
  // rounds themselves start from the bases.
  const bool growing = sum_outer_hyp < f.main_space;
  for (size_t i = start; i < end; ++i) {
    Item& it = items_[first + i];
    it.target = it.hyp;
    float factor = growing ? it.grow : it.shrink;
    // Items that cannot take part are fixed from the start: those with a zero factor and those
    // whose limit already pushed them against the direction, such as an item cut by its maximum
    // while the line grows.
    it.frozen = factor == 0 || (growing && it.base > it.hyp) || (!growing && it.base < it.hyp);
  }
  // Each round shares the free space among the unfrozen items and freezes those that hit a limit.
  for (int round = 0; round < 64; ++round) {
    float used = gaps;
    float sum_grow = 0, sum_shrink = 0, sum_scaled = 0;
    bool any = false;
    for (size_t i = start; i < end; ++i) {
      Item& it = items_[first + i];
      used += it.margin_main_start + it.margin_main_end + (it.frozen ? it.target : it.base);
      if (!it.frozen) {
        any = true;
        sum_grow += it.grow;
        sum_shrink += it.shrink;
        sum_scaled += it.shrink * it.base;
      }
    }
    if (!any) break;
    float free = f.main_space - used;
    // Factors summing below 1 take only that share of the free space.
    float sum_factors = growing ? sum_grow : sum_shrink;
    // A single item with grow 0.5 and 100 free gets 50, and the other 50 stay empty for `justify`
    // to spread.
    if (sum_factors < 1) free *= sum_factors;
    float total_violation = 0;
    for (size_t i = start; i < end; ++i) {
      if (items_[first + i].frozen) continue;
      float target;
      {
        Item& it = items_[first + i];
        if (growing) {
          target = sum_grow > 0 ? it.base + free * (it.grow / sum_grow) : it.base;
        } else {
          target = sum_scaled > 0 ? it.base + free * (it.shrink * it.base / sum_scaled) : it.base;
        }
      }
      float lo = items_[first + i].min_main;
      // The costly minimum is looked up only when the item would end below its base. The call may
      // size a nested container, which is why no item reference is held across it.
      if (items_[first + i].min_main_auto && target < items_[first + i].base) {
        lo = auto_min_main(first + i, f.row, f.inner_w, f.inner_h);
      }
      Item& it = items_[first + i];  // the scratch vector may have grown meanwhile
      float clamped = clamp_size(target, lo, it.max_main);
      it.target = clamped;
      it.violation = clamped > target + kEpsilon ? 1 : (clamped < target - kEpsilon ? -1 : 0);
      total_violation += clamped - target;
    }
    // The sum tells which limits dominate. If it is positive, minimums added more than maximums
    // removed, so only the items raised to a minimum are fixed and the others try again; a
    // negative sum fixes those cut by a maximum. Three items of base 0 and grow 1 in a space of
    // 300 want 100 each; if one has a maximum of 40 it is fixed there, and the next round gives
    // the others 130 each.
    bool all = std::abs(total_violation) < kEpsilon;
    for (size_t i = start; i < end; ++i) {
      Item& it = items_[first + i];
      if (it.frozen) continue;
      if (all || (total_violation > 0 && it.violation > 0) || (total_violation < 0 && it.violation < 0)) {
        it.frozen = true;
      }
    }
    if (all) break;
  }
}

// Finds the thickness of each item, then of each line, then of the container. It runs after the
// main sizes are final because a row item's height can depend on its width, as with wrapped text.
void Tree::size_cross(Flex& f, const Box& box) {
  const bool single_line = !f.wrap;
  for (size_t i = 0; i < f.count; ++i) {
    Item& it0 = items_[f.first + i];
    const float margins_cross = it0.margin_cross_start + it0.margin_cross_end;
    if (it0.style_cross) {
      it0.cross = *it0.style_cross;
    } else if (it0.align == Align::Stretch && single_line && f.inner_cross) {
      // A stretched item in a single line of definite size needs no measuring, since its thickness
      // follows from the container.
      it0.cross = clamp_size(*f.inner_cross - margins_cross, it0.min_cross, it0.max_cross);
    } else {
      Constraints cc;
      cc.parent_w = f.inner_w;
      cc.parent_h = f.inner_h;
      const float target = it0.target;
      const NodeId id = it0.id;
      AvailableSpace ac = shrink(f.avail_cross, margins_cross);
      // The main size is passed as known, so the child answers for exactly the width or height it
      // will get.
      if (f.row) {
        cc.known_w = target;
        cc.avail_w = AvailableSpace::definite(target);
        cc.avail_h = ac;
      } else {
        cc.known_h = target;
        cc.avail_w = ac;
        cc.avail_h = AvailableSpace::definite(target);
      }
      Size sz = compute_node(id, cc, false);
      Item& it = items_[f.first + i];  // the scratch vector may have grown meanwhile
      it.cross = clamp_size(f.row ? sz.height : sz.width, it.min_cross, it.max_cross);
    }
  }
  // Each line is as thick as its thickest item; a single line fills a definite cross size.
  for (size_t i = 0; i < f.count; ++i) {
    Item& it = items_[f.first + i];
    float& lc = f.line_cross(line_scratch_, it.line);
    lc = std::max(lc, it.cross + it.margin_cross_start + it.margin_cross_end);
  }
  if (single_line && f.inner_cross && f.lines == 1) f.line_cross(line_scratch_, 0) = *f.inner_cross;
  // Stretched items can be fitted only now, once the thickest item has set the line. An item
  // measured at 20 in a line of 50 without margins becomes 50.
  stretch_items(f);
  f.total_cross = 0;
  // Gaps count only between lines: lines of 20 and 30 with a gap of 10 total 60. place_items
  // compares this total with cross_space to find what align_content may spread.
  for (uint32_t l = 0; l < f.lines; ++l) f.total_cross += f.line_cross(line_scratch_, l) + (l ? f.gap_cross : 0);
  if (f.inner_cross) {
    f.cross_space = *f.inner_cross;
  } else {
    float lo = f.row ? box.min_h - box.pb_h : box.min_w - box.pb_w;
    float hi = f.row ? box.max_h - box.pb_h : box.max_w - box.pb_w;
    f.cross_space = clamp_size(f.total_cross, std::max(0.f, lo), std::max(0.f, hi));
  }
}

// Called once the lines have their thickness, and again by place_items if align_content makes them
// thicker. A cross size from the style is kept, and the item's own limits still hold, so an item
// may stay thinner than its line.
void Tree::stretch_items(const Flex& f) {
  for (size_t i = 0; i < f.count; ++i) {
    Item& it = items_[f.first + i];
    if (it.align == Align::Stretch && !it.style_cross) {
      it.cross = clamp_size(f.line_cross(line_scratch_, it.line) - it.margin_cross_start - it.margin_cross_end,
                            it.min_cross, it.max_cross);
    }
  }
}

void Tree::place_items(Flex& f, const Box& box, Size result) {
  const LayoutStyle& s = *f.style;
  const bool row = f.row;
  // Positions are measured from the outer corner of the container, so they start after its border
  // and padding.
  const float main_origin = row ? s.border.left + box.pad.left : s.border.top + box.pad.top;
  const float cross_origin = row ? s.border.top + box.pad.top : s.border.left + box.pad.left;
  // The lines along the cross axis.
  float line_pos = cross_origin, line_between = f.gap_cross;
  if (f.wrap && f.lines > 0) {
    const float cross_free = f.cross_space - f.total_cross;
    if (s.align_content == Justify::Stretch) {
      if (cross_free > 0) {
        const float extra = cross_free / static_cast<float>(f.lines);
        for (uint32_t l = 0; l < f.lines; ++l) f.line_cross(line_scratch_, l) += extra;
        stretch_items(f);
      }
    } else {
      const Spread sp = spread(s.align_content, cross_free, f.lines);
      line_pos += sp.offset;
      line_between += sp.extra_between;
    }
  }
  // The items of each line along the main axis, and each within its line's cross size.
  for (size_t start = 0; start < f.count;) {
    size_t end = start;
    const uint32_t line = items_[f.first + start].line;
    while (end < f.count && items_[f.first + end].line == line) ++end;
    float used = f.gap_main * static_cast<float>(end - start - 1);
    for (size_t i = start; i < end; ++i) {
      const Item& it = items_[f.first + i];
      used += it.target + it.margin_main_start + it.margin_main_end;
    }
    // Whatever the flexible items left over goes to `justify`. If they filled the line, the
    // remainder is about zero and the items simply follow one another with the gap between them.
    const Spread sp = spread(s.justify, f.main_space - used, end - start);
    float pos = main_origin + sp.offset;
    const float between = f.gap_main + sp.extra_between;
    const float lc = f.line_cross(line_scratch_, line);
    for (size_t i = start; i < end; ++i) {
      Item& it = items_[f.first + i];
      it.main_pos = pos + it.margin_main_start;
      pos = it.main_pos + it.target + it.margin_main_end + between;
      const float outer_cross = it.cross + it.margin_cross_start + it.margin_cross_end;
      float offset = 0;
      // An item of outer size 20 in a line of 40 is moved by 20 for End and by 10 for Center. The
      // other alignments leave it at the start of the line.
      if (it.align == Align::End) offset = lc - outer_cross;
      if (it.align == Align::Center) offset = (lc - outer_cross) / 2;
      it.cross_pos = line_pos + offset + it.margin_cross_start;
    }
    line_pos += lc + line_between;
    start = end;
  }

  // Lay out each item's subtree at its final size and record the content extent.
  float extent_x = 0, extent_y = 0;
  // A side that was open while sizing has a size now, so the children's fractions along it get
  // that size as their basis on the perform.
  std::optional<float> child_w = box.width ? f.inner_w : std::optional<float>(row ? f.main_space : f.cross_space);
  std::optional<float> child_h = box.height ? f.inner_h : std::optional<float>(row ? f.cross_space : f.main_space);
  for (size_t i = 0; i < f.count; ++i) {
    const Item it = items_[f.first + i];  // a copy: the scratch vector grows below
    float w = row ? it.target : it.cross;
    float h = row ? it.cross : it.target;
    Constraints cc{w, h, AvailableSpace::definite(w), AvailableSpace::definite(h), child_w, child_h};
    compute_node(it.id, cc, true);
    Point loc = row ? Point{it.main_pos, it.cross_pos} : Point{it.cross_pos, it.main_pos};
    // Set after compute_node, because performing the child may zero its layout or restore a saved
    // one, location included.
    nodes_[it.id].layout.location = loc;
    float end_main = it.main_pos + it.target + it.margin_main_end;
    float end_cross = it.cross_pos + it.cross + it.margin_cross_end;
    extent_x = std::max(extent_x, row ? end_main : end_cross);
    extent_y = std::max(extent_y, row ? end_cross : end_main);
  }
  // Absolute children come after the flow because they need the container's final size. They
  // extend the content extent, so scrolling can reach them, but do not change the size already
  // returned.
  for (NodeId ch = nodes_[f.node].first_child; ch != kNoNode; ch = nodes_[ch].next_sibling) {
    const LayoutStyle& cs = *nodes_[ch].style;
    if (cs.display == Display::None || cs.position != Position::Absolute) continue;
    place_absolute(f.node, ch, result);
    const NodeLayout& cl = nodes_[ch].layout;
    extent_x = std::max(extent_x, cl.location.x + cl.size.width);
    extent_y = std::max(extent_y, cl.location.y + cl.size.height);
  }
  // The extents count from the outer corner, so the leading border comes off and the trailing
  // padding is added. An item 100 wide inside a border of 1 and padding of 8 ends at 109, which
  // gives 109 - 1 + 8 = 116, the item with its padding on both sides.
  nodes_[f.node].layout.content_size = {std::max(0.f, extent_x - s.border.left + box.pad.right),
                                        std::max(0.f, extent_y - s.border.top + box.pad.bottom)};
}

// Places a child against the parent's padding box, the area inside its borders. Insets on both
// sides fix a size the style leaves open: in a box 200 wide, left 10 and right 30 without margins
// give 160. Otherwise the content is measured in the room between the insets.
void Tree::place_absolute(NodeId n, NodeId child, Size box) {
  const LayoutStyle& ps = *nodes_[n].style;
  const LayoutStyle& cs = *nodes_[child].style;
  const float cb_x = ps.border.left, cb_y = ps.border.top;
  const float cb_w = std::max(0.f, box.width - ps.border.left - ps.border.right);
  const float cb_h = std::max(0.f, box.height - ps.border.top - ps.border.bottom);
  auto rx = [&](const Length& l) { return l.resolve(rem_, cb_w); };
  auto ry = [&](const Length& l) { return l.resolve(rem_, cb_h); };
  std::optional<float> l = rx(cs.inset.left), r = rx(cs.inset.right);
  std::optional<float> t = ry(cs.inset.top), b = ry(cs.inset.bottom);
  float ml = rx(cs.margin.left).value_or(0), mr = rx(cs.margin.right).value_or(0);
  float mt = rx(cs.margin.top).value_or(0), mb = rx(cs.margin.bottom).value_or(0);
  std::optional<float> w = rx(cs.width), h = ry(cs.height);
  if (!w && l && r) w = std::max(0.f, cb_w - *l - *r - ml - mr);
  if (!h && t && b) h = std::max(0.f, cb_h - *t - *b - mt - mb);
  // Padding of the parent sets the static position of an edge without an inset.
  auto p = [&](const Length& len) { return std::max(0.f, len.resolve(rem_, cb_w).value_or(0)); };
  // A side that is already settled goes in as known, so the other is measured to suit it, such as
  // the height of text at a fixed width.
  if (!w || !h) {
    Constraints cc{w,
                   h,
                   AvailableSpace::definite(std::max(0.f, cb_w - l.value_or(0) - r.value_or(0) - ml - mr)),
                   AvailableSpace::definite(std::max(0.f, cb_h - t.value_or(0) - b.value_or(0) - mt - mb)),
                   cb_w,
                   cb_h};
    Size sz = compute_node(child, cc, false);
    if (!w) w = sz.width;
    if (!h) h = sz.height;
  }
  // The left inset wins over the right, and the top over the bottom. In a box 200 wide without
  // borders or margins, a child 50 wide with only right 10 lands at x = 140. With neither inset it
  // sits at the start of the parent's padding, whatever the children in flow occupy.
  float x = l ? cb_x + *l + ml : (r ? cb_x + cb_w - *r - mr - *w : cb_x + p(ps.padding.left) + ml);
  float y = t ? cb_y + *t + mt : (b ? cb_y + cb_h - *b - mb - *h : cb_y + p(ps.padding.top) + mt);
  Constraints cc{*w, *h, AvailableSpace::definite(*w), AvailableSpace::definite(*h), cb_w, cb_h};
  compute_node(child, cc, true);
  nodes_[child].layout.location = {x, y};
}

}  // namespace vn_ui::layout
