// Flexbox layout over a flat tree of nodes.
//
// Covers what the application's pages use: block and flex containers (row or column, wrap),
// grow, shrink and basis (px, rems, fractions, 0), gaps, padding, margins, border widths,
// fixed/min/max sizes (border-box sizing), align-items/align-self, justify-content,
// align-content for wrapped lines, absolute positioning with insets, and the content size of
// each box for scrolling. A flex item's automatic minimum size is its min-content size unless its
// overflow is hidden or scrolls (as in CSS), so a text cut with "…" needs `min_w(0)` or overflow
// hidden to shrink. Not covered: auto margins, baseline alignment, reversed directions, order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vn_ui/geometry.hpp"
#include "vn_ui/style.hpp"

namespace vn_ui::layout {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;
// Boxes nested deeper than this below the root being laid out take no room and keep an empty
// layout: the layout recurses once per level and must not run out of stack on hostile trees.
inline constexpr uint32_t kMaxDepth = 512;
// A node is sized at most this many times in one layout. Constraints are few on ordinary pages
// (under two dozen a node even for hostile nesting), but each level of a tree can offer new
// ones; past the bound a node answers from the remembered sizing closest to what it is asked,
// so the layout stays linear in the number of nodes, at worst a little off.
inline constexpr uint16_t kMaxSizingsPerNode = 32;

// The space offered along one axis while sizing.
struct AvailableSpace {
  enum class Kind : uint8_t { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  float value = 0;

  static constexpr AvailableSpace definite(float v) { return {Kind::Definite, v}; }
  static constexpr AvailableSpace min_content() { return {Kind::MinContent, 0}; }
  static constexpr AvailableSpace max_content() { return {Kind::MaxContent, 0}; }
  constexpr bool is_definite() const { return kind == Kind::Definite; }
  friend constexpr bool operator==(const AvailableSpace&, const AvailableSpace&) = default;
};

// Sizes the content of leaves (text, images). Sizes exclude padding and borders.
class Measurer {
 public:
  virtual ~Measurer() = default;
  // `known_*` are set when the parent has fixed that dimension of the content box;
  // `avail_*` say how much room there is. MinContent asks for the narrowest the content can be
  // (the longest word of a wrapping text), MaxContent for its natural size.
  virtual Size measure(NodeId node, std::optional<float> known_width, std::optional<float> known_height,
                       AvailableSpace avail_width, AvailableSpace avail_height) = 0;
  // True when no answer depends on `avail_height` (content sized from its width): sizings of a
  // leaf that differ only there then share one remembered answer.
  virtual bool ignores_available_height() const { return false; }
};

struct NodeLayout {
  Point location;     // border-box origin, relative to the parent's border-box origin
  Size size;          // border box
  Size content_size;  // extent of the children's margin boxes plus padding, from the padding box origin
};

class Tree {
  // What a parent fixes and offers when it sizes or places a child.
  struct Constraints {
    std::optional<float> known_w, known_h;    // border box fixed by the parent
    AvailableSpace avail_w, avail_h;          // room for the border box
    std::optional<float> parent_w, parent_h;  // basis of fractions: the parent's content box
    bool content_only = false;  // size from the content: the node's own width and height styles are ignored
  };

 public:
  // Drops every node (keeps the storage for the next frame). Sizes measured while laying out are
  // remembered until then, so the measurer must answer the same within one frame. Each node is
  // sized once for each distinct set of constraints it is offered, however deep it sits.
  void clear();
  // Adds a node whose style is read from `style` during compute(); the style must outlive it.
  // A `measured` node is a leaf sized by the Measurer.
  NodeId add(const LayoutStyle* style, bool measured = false);
  // Drops the nodes from `size` on (laid out on their own, as list rows are) with what was
  // remembered of them; the sizes remembered of the nodes kept stay (`save` reads them).
  void truncate(size_t size);
  void add_child(NodeId parent, NodeId child);
  void set_rem(float rem) { rem_ = rem; }

  // Lays out the subtree of `root` in `size` (the window, or a list row): the root takes that size
  // in each axis where its own style leaves the size automatic.
  void compute(NodeId root, Size size, Measurer* measurer);

  // The height of the subtree of `root` when it is `width` wide (a list row).
  float measure_height(NodeId root, float width, Measurer* measurer);

  const NodeLayout& layout(NodeId n) const { return nodes_[n].layout; }
  // Moves a root laid out on its own (a list row) to its place in its parent.
  void set_location(NodeId n, Point p) { nodes_[n].layout.location = p; }
  void set_content_size(NodeId n, Size s) { nodes_[n].layout.content_size = s; }
  NodeId parent(NodeId n) const { return nodes_[n].parent; }
  NodeId first_child(NodeId n) const { return nodes_[n].first_child; }
  NodeId next_sibling(NodeId n) const { return nodes_[n].next_sibling; }
  size_t size() const { return nodes_.size(); }
  const LayoutStyle& style(NodeId n) const { return *nodes_[n].style; }
  // Sizings that had to be computed (not found among those remembered) since the last clear().
  uint64_t sizings() const { return sizings_; }

  // A subtree's layout kept from one frame for the next: the sizes its root was asked for and
  // where everything went. Put back on the same subtree (same styles, same content), it answers
  // the same constraints without laying anything out again.
  class Saved {
   public:
    size_t nodes() const { return layouts_.size(); }

   private:
    friend class Tree;
    std::vector<std::pair<Constraints, Size>> sizings_;
    Constraints perform_;
    std::vector<NodeLayout> layouts_;
  };
  // The layout of the subtree of `root`, whose nodes are `root` .. `root + count - 1`; nullopt
  // when the root was not placed by the last compute.
  std::optional<Saved> save(NodeId root, size_t count) const;
  // Lets the next compute reuse `saved` for the subtree of `root` (the same `count` nodes as when
  // saved) where it offers the same constraints. `saved` must outlive the compute.
  void restore(NodeId root, const Saved* saved) { nodes_[root].saved = saved; }

 private:
  // A remembered sizing. A node's sizings are chained newest first through `next`; a node is
  // offered few distinct constraints (at most about kMaxSizingsPerNode), so walking its chain
  // in this compact array beats a hash table keyed by node and constraints.
  struct Sizing {
    NodeId node = kNoNode;
    uint32_t next = UINT32_MAX;
    Constraints c;
    Size result;
  };
  struct Node {
    const LayoutStyle* style = nullptr;
    bool measured = false;
    NodeId parent = kNoNode;
    NodeId first_child = kNoNode;
    NodeId last_child = kNoNode;
    NodeId next_sibling = kNoNode;
    uint32_t first_sizing = UINT32_MAX;  // its newest remembered sizing
    uint16_t sized = 0;                // sizings computed for it in this layout
    bool performed = false;            // placed by the last compute, with `perform`
    Constraints perform;
    const Saved* saved = nullptr;
    NodeLayout layout;
  };
  // A flex item while its container is laid out.
  struct Item {
    NodeId id = kNoNode;
    float margin_main_start = 0, margin_main_end = 0, margin_cross_start = 0, margin_cross_end = 0;
    std::optional<float> style_cross;
    std::optional<float> measure_cross;  // cross size given to the item while sizing its content
    float min_main = 0, max_main = 0, min_cross = 0, max_cross = 0;
    bool min_main_auto = false;  // automatic minimum, not yet computed
    bool base_from_content = false;
    float base = 0, hyp = 0, target = 0;
    float grow = 0, shrink = 0;
    bool frozen = false;
    int8_t violation = 0;
    float cross = 0;
    float main_pos = 0, cross_pos = 0;
    Align align = Align::Stretch;
    uint32_t line = 0;
  };
  // A container's own box, resolved.
  struct Box {
    Edges<float> pad;
    float pb_w = 0, pb_h = 0;
    std::optional<float> width, height;
    float min_w = 0, max_w = 0, min_h = 0, max_h = 0;
  };

  // One flex (or block) container while it is laid out: its axes, its room, and where its items
  // and lines sit in the scratch vectors.
  struct Flex {
    NodeId node = kNoNode;
    const LayoutStyle* style = nullptr;
    bool block = false, row = false, wrap = false;
    std::optional<float> inner_w, inner_h, inner_main, inner_cross;
    AvailableSpace avail_main, avail_cross;
    float gap_main = 0, gap_cross = 0;
    size_t first = 0, count = 0;  // its items: items_[first, first + count)
    uint32_t lines = 0;
    size_t line_base = 0;  // its lines' cross sizes: line_scratch_[line_base, line_base + lines)
    float main_space = 0, cross_space = 0, total_cross = 0;
    float& line_cross(std::vector<float>& scratch, uint32_t l) const { return scratch[line_base + l]; }
  };

  Size compute_node(NodeId n, const Constraints& c, bool perform);
  Size compute_container(NodeId n, const Constraints& c, const Box& box, bool perform);
  Flex begin_flex(NodeId n, const Constraints& c, const Box& box);
  // Pushes an item for each in-flow child, with its hypothetical main size.
  void collect_items(const Flex& f, bool perform);
  Item make_item(const Flex& f, NodeId child);
  void break_into_lines(Flex& f);
  float main_space(const Flex& f, const Box& box) const;
  // Grows or shrinks the items of one line to fill the main space.
  void resolve_flexible_lengths(const Flex& f, size_t start, size_t end);
  void size_cross(Flex& f, const Box& box);
  void stretch_items(const Flex& f);
  // Positions every item along both axes, then lays out each item's subtree at its final size.
  void place_items(Flex& f, const Box& box, Size result);
  void place_absolute(NodeId n, NodeId child, Size box);
  float auto_min_main(size_t item, bool row, std::optional<float> inner_w, std::optional<float> inner_h);
  static bool same(const Constraints& a, const Constraints& b);
  // `c` with what node `n` does not read when sized put in a fixed form, so that offers that
  // differ only there share one remembered sizing.
  Constraints relevant(NodeId n, Constraints c) const;
  const Size* remembered(NodeId n, const Constraints& c) const;
  const Size* nearest(NodeId n, const Constraints& c) const;
  void remember(NodeId n, const Constraints& c, Size result);
  void clear_subtree(NodeId n);

  std::vector<Node> nodes_;
  std::vector<Item> items_;  // scratch, shared by nested containers as a stack
  std::vector<float> line_scratch_;
  std::vector<Sizing> memo_;
  uint64_t sizings_ = 0;
  uint32_t depth_ = 0;
  Measurer* measurer_ = nullptr;
  float rem_ = kRemPx;
};

}  // namespace vn_ui::layout
