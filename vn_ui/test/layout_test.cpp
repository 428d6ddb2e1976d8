// Flexbox results checked against sizes worked out by hand.
#include "vn_ui/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vn_ui::layout {
namespace {

// A leaf of `words` words, each `word_w` wide and unbreakable, lines `line_h` high.
struct FakeText {
  int words = 1;
  float word_w = 10;
  float line_h = 10;
  // When false, the words stay on one line whatever the width, as in a label that may be
  // truncated.
  bool wrap = true;
};

// Description of one node, kept apart from Tree so that a case can be written as one nested
// expression. Laid::build turns it into real nodes.
struct T {
  std::string name;
  Style style;
  std::vector<T> kids;
  // Set for text leaves. It decides both the flag given to Tree::add and whether the measurer gets
  // an entry for the node.
  std::optional<FakeText> text;
};

T node(std::string name, Style s, std::vector<T> kids = {}) {
  return {std::move(name), s, std::move(kids), {}};
}
T text(std::string name, Style s, FakeText t) {
  return {std::move(name), s, {}, t};
}
Style st() {
  return Style();
}

class FakeMeasurer : public Measurer {
 public:
  std::map<NodeId, FakeText> texts;
  // A known width wins over the available space and is returned unchanged, with the height that
  // follows from it. Known height and available height are ignored, because the height of a text
  // depends here on its width alone.
  Size measure(NodeId id, std::optional<float> kw, std::optional<float>, AvailableSpace aw,
               AvailableSpace) override {
    // Throws for a node without an entry. The last test clears the map and relies on this to catch
    // a text that is measured again.
    const FakeText& t = texts.at(id);
    float full = t.words * t.word_w;
    if (!t.wrap) return {kw.value_or(full), t.line_h};
    auto lay = [&](float width) {
      // The small tolerance keeps a width that rounding left just under a whole number of words
      // from losing a word. The lower bound of 1 puts an unbreakable word on its own line when it
      // does not fit: 45 / 60 floors to 0 but still gives one word per line.
      int per_line = std::max(1, static_cast<int>(std::floor(width / t.word_w + 1e-4)));
      // Integer division rounded up: 20 words at width 70 go 7 to a line, and (20 + 6) / 7 gives 3
      // lines.
      int lines = (t.words + per_line - 1) / per_line;
      // The width is what the fullest line uses, not the width offered: 4 words of 10 in a space
      // of 100 report 40.
      return Size{std::min(t.words, per_line) * t.word_w, lines * t.line_h};
    };
    if (kw) return {*kw, lay(*kw).height};
    switch (aw.kind) {
      case AvailableSpace::Kind::MinContent:
        // Width 0 forces one word per line, so the result is one word wide and as many lines high
        // as there are words.
        return lay(0);
      case AvailableSpace::Kind::MaxContent:
        return {full, t.line_h};
      case AvailableSpace::Kind::Definite:
        return lay(aw.value);
    }
    return {};
  }
};

struct Laid {
  Tree tree;
  // The tree is given pointers to these elements. A deque leaves existing elements in place on
  // push_back, where a vector could move them and leave the pointers dangling.
  std::deque<LayoutStyle> styles;
  FakeMeasurer measurer;
  // Names must be unique within one Laid, since a repeated name replaces the earlier id.
  std::map<std::string, NodeId> ids;

  // Adds a node before its children, and finishes one child's subtree before starting the next, so
  // nodes are added in depth-first order. The test of the kept subtree counts nodes by subtracting
  // ids and depends on this order.
  NodeId build(const T& t) {
    // The style is copied because the description is often a temporary that is gone before compute
    // runs.
    styles.push_back(t.style.layout);
    NodeId id = tree.add(&styles.back(), t.text.has_value());
    if (t.text) measurer.texts[id] = *t.text;
    ids[t.name] = id;
    for (const T& k : t.kids) tree.add_child(id, build(k));
    return id;
  }
  // Location relative to the parent, and size.
  Bounds rect(const std::string& name) const {
    const NodeLayout& l = tree.layout(ids.at(name));
    return {l.location, l.size};
  }
};

struct Case {
  const char* what;
  T root;
  Size viewport;
  // Nodes to check, by name, with positions relative to the parent and not to the viewport. Nodes
  // left out are not checked.
  std::vector<std::pair<std::string, Bounds>> expect;
};

[[maybe_unused]] void PrintTo(const Bounds& b, std::ostream* os) {
  *os << "(" << b.origin.x << ", " << b.origin.y << ", " << b.size.width << " x " << b.size.height << ")";
}

// Builds a fresh tree for each case, so names can be reused between cases. The checks are
// non-fatal: one wrong box does not hide the results for the others.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Laid laid;
    NodeId root = laid.build(c.root);
    // The viewport is the room given to the root. A root with no size of its own fills it, which
    // is why cases about automatic height wrap the tested box in an outer root.
    laid.tree.compute(root, c.viewport, &laid.measurer);
    for (const auto& [name, want] : c.expect) {
      Bounds got = laid.rect(name);
      // The tolerance absorbs float rounding when space is divided among items.
      EXPECT_NEAR(got.origin.x, want.origin.x, 0.01) << name << " x";
      EXPECT_NEAR(got.origin.y, want.origin.y, 0.01) << name << " y";
      EXPECT_NEAR(got.size.width, want.size.width, 0.01) << name << " width";
      EXPECT_NEAR(got.size.height, want.size.height, 0.01) << name << " height";
    }
  }
}

// With gaps, b gets 300 - 50 - 70 - 2 * 10 = 160. With a maximum, equal shares would be 200 each;
// a freezes at 50 and b takes the other 350. When shrinking, an excess of 100 is split 100:300, so
// the items lose 25 and 75. With a minimum, an even split would leave 100 each; b freezes at 120
// and a ends at 200 - 120 = 80. The fractional bases leave 90 unused because neither item grows.
TEST(Layout, GrowAndShrinkShareSpaceAndRespectMinAndMax) {
  run_cases({
      {"fixed items around a growing one, with gaps",
       node("row", st().flex_row().gap(10),
            {node("a", st().w(50)), node("b", st().flex_1()), node("c", st().w(70))}),
       {300, 50},
       {{"a", bounds(0, 0, 50, 50)}, {"b", bounds(60, 0, 160, 50)}, {"c", bounds(230, 0, 70, 50)}}},
      {"grow factors 1 and 3 from basis 0",
       node("row", st().flex_row(), {node("a", st().flex_1()), node("b", st().flex_1().flex_grow(3))}),
       {400, 10},
       {{"a", bounds(0, 0, 100, 10)}, {"b", bounds(100, 0, 300, 10)}}},
      {"a maximum freezes an item and the rest goes to the others",
       node("row", st().flex_row(), {node("a", st().flex_1().max_w(50)), node("b", st().flex_1())}),
       {400, 10},
       {{"a", bounds(0, 0, 50, 10)}, {"b", bounds(50, 0, 350, 10)}}},
      {"shrinking is weighted by the base size",
       node("row", st().flex_row(), {node("a", st().w(100)), node("b", st().w(300))}),
       {300, 10},
       {{"a", bounds(0, 0, 75, 10)}, {"b", bounds(75, 0, 225, 10)}}},
      {"a minimum stops shrinking and the other item gives up the rest",
       node("row", st().flex_row(), {node("a", st().w(150)), node("b", st().w(150).min_w(120))}),
       {200, 10},
       {{"a", bounds(0, 0, 80, 10)}, {"b", bounds(80, 0, 120, 10)}}},
      {"flex_shrink_0 keeps the size and the container overflows",
       node("row", st().flex_row(), {node("a", st().w(150).flex_shrink_0()), node("b", st().w(150))}),
       {200, 10},
       {{"a", bounds(0, 0, 150, 10)}, {"b", bounds(150, 0, 50, 10)}}},
      {"fractional bases of the container width",
       node("row", st().flex_row(),
            {node("a", st().flex_basis(frac(0.2f))), node("b", st().flex_basis(frac(0.5f)))}),
       {300, 10},
       {{"a", bounds(0, 0, 60, 10)}, {"b", bounds(60, 0, 150, 10)}}},
  });
}

// Five words are 50 wide, so the automatic basis gives a 50 + 250 / 2 = 175. In the last case
// equal shares of 50 are narrower than a 60 wide word; a freezes at 60 and the others share 90.
// Its three words then take three lines, and that height of 30 stretches the siblings.
TEST(Layout, BasisZeroIgnoresContentButAutoBasisStartsFromIt) {
  run_cases({
      {"basis 0: equal shares whatever the text",
       node("row", st().flex_row(), {text("a", st().flex_1(), {5}), node("b", st().flex_1())}),
       {300, 10},
       {{"a", bounds(0, 0, 150, 10)}, {"b", bounds(150, 0, 150, 10)}}},
      {"basis auto: the text's width plus half the free space",
       node("row", st().flex_row(), {text("a", st().flex_auto(), {5}), node("b", st().flex_1())}),
       {300, 10},
       {{"a", bounds(0, 0, 175, 10)}, {"b", bounds(175, 0, 125, 10)}}},
      {"basis 0 never goes below the longest word (automatic minimum)",
       node("root", st(),
            {node("row", st().flex_row(),
                  {text("a", st().flex_1(), {3, 60}), node("b", st().flex_1()), node("c", st().flex_1())})}),
       {150, 100},
       {{"a", bounds(0, 0, 60, 30)}, {"b", bounds(60, 0, 45, 30)}, {"c", bounds(105, 0, 45, 30)}}},
  });
}

TEST(Layout, NoWrapTextShrinksOnlyWithMinWidthZeroOrHiddenOverflow) {
  FakeText long_line{20, 10, 10, false};
  run_cases({
      {"automatic minimum: the one-line text keeps its width",
       node("row", st().flex_row(), {text("a", st(), long_line), node("b", st().w(50))}),
       {100, 10},
       {{"a", bounds(0, 0, 200, 10)}, {"b", bounds(200, 0, 0, 10)}}},
      {"min_w(0): both shrink by their base",
       node("row", st().flex_row(), {text("a", st().min_w(0), long_line), node("b", st().w(50))}),
       {100, 10},
       {{"a", bounds(0, 0, 80, 10)}, {"b", bounds(80, 0, 20, 10)}}},
      {"truncate(): hidden overflow lifts the automatic minimum",
       node("row", st().flex_row(), {text("a", st().truncate(), long_line), node("b", st().w(50))}),
       {100, 10},
       {{"a", bounds(0, 0, 80, 10)}, {"b", bounds(80, 0, 20, 10)}}},
  });
}

// Width has to be settled before height. The label takes 30, leaving the body 70, where 20 words
// need 3 lines; the resulting row height of 30 then stretches the label too. In the block case 15
// words fill two lines at width 100, so c starts at 10 + 20 + 4 = 34.
TEST(Layout, WrappedTextTakesItsHeightFromTheWidthItGets) {
  run_cases({
      {"a label and a wrapping body in a row of auto height",
       node("root", st(),
            {node("row", st().flex_row(),
                  {text("label", st().flex_none(), {3}), text("body", st().flex_1().min_w(0), {20})})}),
       {100, 500},
       {{"row", bounds(0, 0, 100, 30)}, {"label", bounds(0, 0, 30, 30)}, {"body", bounds(30, 0, 70, 30)}}},
      {"block children stack and fill the width",
       node("root", st().w(100), {node("a", st().h(10)), text("b", st(), {15}), node("c", st().h(5).mt(4))}),
       {300, 300},
       {{"a", bounds(0, 0, 100, 10)}, {"b", bounds(0, 10, 100, 20)}, {"c", bounds(0, 34, 100, 5)}}},
      {"a column centres a text at its natural width",
       node("root", st().flex_col().items_center(), {text("t", st(), {4})}),
       {100, 100},
       {{"t", bounds(30, 0, 40, 10)}}},
  });
}

TEST(Layout, WrapBreaksLinesAndGapsSeparateThem) {
  // With gaps of 10, two items take 70 of 100 and a third would need 110, so it moves to the next
  // line. Three lines of 20 and two gaps make 80. In the centred case two lines use 40 of 100,
  // leaving 30 above the first.
  auto item = [](const char* n) { return node(n, st().w(30).h(20)); };
  run_cases({
      {"five items of 30 in 100 with gaps of 10: two per line",
       node("root", st(),
            {node("wrap", st().flex_row().flex_wrap().gap(10),
                  {item("i0"), item("i1"), item("i2"), item("i3"), item("i4")})}),
       {100, 300},
       {{"wrap", bounds(0, 0, 100, 80)},
        {"i0", bounds(0, 0, 30, 20)},
        {"i1", bounds(40, 0, 30, 20)},
        {"i2", bounds(0, 30, 30, 20)},
        {"i3", bounds(40, 30, 30, 20)},
        {"i4", bounds(0, 60, 30, 20)}}},
      {"align-content centre distributes the lines in a taller box",
       node("wrap", st().flex_row().flex_wrap().content(Justify::Center),
            {item("i0"), item("i1"), item("i2"), item("i3")}),
       {70, 100},
       {{"i0", bounds(0, 30, 30, 20)}, {"i2", bounds(0, 50, 30, 20)}}},
  });
}

TEST(Layout, JustifyAndAlignPlaceItems) {
  // Three items leave 80 of 200 free: "between" makes two gaps of 40, "evenly" four of 20. Two
  // items leave 120: "around" gives each item 30 on both sides, so b starts at 30 + 40 + 30 + 30 =
  // 130. An item with its own width, like b in the column, is not stretched.
  auto item = [](const char* n) { return node(n, st().w(40).h(20)); };
  run_cases({
      {"between, centred across",
       node("row", st().flex_row().justify_between().items_center(), {item("a"), item("b"), item("c")}),
       {200, 100},
       {{"a", bounds(0, 40, 40, 20)}, {"b", bounds(80, 40, 40, 20)}, {"c", bounds(160, 40, 40, 20)}}},
      {"centre",
       node("row", st().flex_row().justify_center(), {item("a"), item("b")}),
       {200, 100},
       {{"a", bounds(60, 0, 40, 20)}, {"b", bounds(100, 0, 40, 20)}}},
      {"evenly",
       node("row", st().flex_row().justify_evenly(), {item("a"), item("b"), item("c")}),
       {200, 100},
       {{"a", bounds(20, 0, 40, 20)}, {"b", bounds(80, 0, 40, 20)}, {"c", bounds(140, 0, 40, 20)}}},
      {"around",
       node("row", st().flex_row().justify_around(), {item("a"), item("b")}),
       {200, 100},
       {{"a", bounds(30, 0, 40, 20)}, {"b", bounds(130, 0, 40, 20)}}},
      {"end with an item aligned to its own end",
       node("row", st().flex_row().justify_end().items_start(),
            {item("a"), node("b", st().w(40).h(20).self_end())}),
       {200, 100},
       {{"a", bounds(120, 0, 40, 20)}, {"b", bounds(160, 80, 40, 20)}}},
      {"stretch fills the cross size of a column, margins included",
       node("col", st().flex_col(), {node("a", st().h(20).mx(10)), node("b", st().h(20).w(50))}),
       {200, 100},
       {{"a", bounds(10, 0, 180, 20)}, {"b", bounds(0, 20, 50, 20)}}},
  });
}

// The row loses 10 + 2 on each side, so its child is 100 - 24 = 76 wide and 40 - 24 = 16 high. In
// the margin case a occupies 5 + 20 + 5 = 30 and b's left margin takes 10 more, leaving 60.
TEST(Layout, PaddingBordersAndMarginsShapeTheBoxes) {
  run_cases({
      {"border-box sizes: padding and border come out of the width",
       node("row", st().flex_row().w(100).h(40).p(10).border(2), {node("a", st().flex_1())}),
       {500, 500},
       {{"row", bounds(0, 0, 100, 40)}, {"a", bounds(12, 12, 76, 16)}}},
      {"margins offset items and count in the free space",
       node("row", st().flex_row(), {node("a", st().w(20).h(20).m(5)), node("b", st().flex_1().ml(10))}),
       {100, 30},
       {{"a", bounds(5, 5, 20, 20)}, {"b", bounds(40, 0, 60, 30)}}},
      {"min and max height clamp an auto height",
       node("root", st(), {node("a", st().min_h(30)), node("b", st().max_h(5), {node("bb", st().h(20))})}),
       {100, 100},
       {{"a", bounds(0, 0, 100, 30)}, {"b", bounds(0, 30, 100, 5)}}},
      {"a hidden child takes no room",
       node("row", st().flex_row(), {node("a", st().w(20).hidden()), node("b", st().flex_1())}),
       {100, 10},
       {{"b", bounds(0, 0, 100, 10)}}},
  });
}

// Insets count from the inner edge of the border and ignore padding: right 0 puts the chip at 200
// - 1 - 30 = 169, and top -10 at 1 - 10 = -9. Without insets padding does count, giving 1 + 10 =
// 11. The bottom inset gives 100 - 5 - 10 = 85.
TEST(Layout, AbsoluteChildrenUseInsetsInsideThePaddingBox) {
  run_cases({
      {"inset 0 fills the padding box",
       node("box", st().w(200).h(100).p(10).border(1), {node("all", st().absolute().inset(0))}),
       {500, 500},
       {{"all", bounds(1, 1, 198, 98)}}},
      {"negative top and right inset",
       node("box", st().w(200).h(100).border(1),
            {node("chip", st().absolute().top(-10).right(0).w(30).h(20))}),
       {500, 500},
       {{"chip", bounds(169, -9, 30, 20)}}},
      {"no insets: the static position after border and padding",
       node("box", st().w(200).h(100).p(10).border(1), {node("s", st().absolute().w(5).h(5))}),
       {500, 500},
       {{"s", bounds(11, 11, 5, 5)}}},
      {"bottom and left with a content-sized width",
       node("box", st().w(200).h(100), {text("t", st().absolute().left(5).bottom(5), {4})}),
       {500, 500},
       {{"t", bounds(5, 85, 40, 10)}}},
      {"an overlay over the window centres its card and leaves the flow alone",
       node("root", st().flex_col(),
            {node("header", st().h(48)),
             node("overlay", st().absolute().inset(0).flex().items_center().justify_center(),
                  {node("card", st().w(100).h(50))})}),
       {400, 300},
       {{"header", bounds(0, 0, 400, 48)},
        {"overlay", bounds(0, 0, 400, 300)},
        {"card", bounds(150, 125, 100, 50)}}},
  });
}

// Checks content_size, which Case has no field for, so the tree is built and computed by hand.
TEST(Layout, ScrollContainersReportTheirContentSize) {
  Laid laid;
  // flex_none keeps the rows at 40; the list is shorter than its content and must scroll instead
  // of squeezing them.
  auto row = [](const char* n) { return node(n, st().h(40).flex_none()); };
  NodeId root =
      laid.build(node("root", st().flex_col(),
                      {node("header", st().h(20)),
                       node("list", st().flex_1().overflow_y_scroll().p(4).flex_col().gap(2),
                            {row("r0"), row("r1"), row("r2"),
                             node("inner", st().h(30).flex_none().overflow_y_scroll(), {row("deep")})})}));
  laid.tree.compute(root, {100, 120}, &laid.measurer);
  EXPECT_EQ(laid.rect("list"), bounds(0, 20, 100, 100));
  const NodeLayout& list = laid.tree.layout(laid.ids.at("list"));
  // 4 + 3 rows of 40 + the inner box of 30 + 3 gaps of 2 + 4
  EXPECT_NEAR(list.content_size.height, 4 + 120 + 30 + 6 + 4, 0.01);
  // The inner box starts after the padding, three rows and three gaps: 4 + 120 + 6. Its width is
  // 100 less 4 of padding on each side.
  EXPECT_EQ(laid.rect("inner"), bounds(4, 4 + 126, 92, 30));
  // The row of 40 overflows the inner box of 30. The excess belongs to this box's content size and
  // is not added to the list's, which counts the box as 30.
  EXPECT_NEAR(laid.tree.layout(laid.ids.at("inner")).content_size.height, 40, 0.01);
  EXPECT_EQ(laid.rect("r2"), bounds(4, 88, 92, 40));
}

// The two texts need 60 of 40, but their automatic minimum is their content height, so they
// overflow. In the window case the main row gets 300 - 48 - 28 = 224, and its child is stretched
// to that height.
TEST(Layout, ColumnItemsWithContentDoNotShrinkInAFixedHeight) {
  run_cases({
      {"texts overflow a short column instead of collapsing",
       node("col", st().flex_col(), {text("a", st(), {1, 10, 30}), text("b", st(), {1, 10, 30})}),
       {50, 40},
       {{"a", bounds(0, 0, 50, 30)}, {"b", bounds(0, 30, 50, 30)}}},
      {"main row of a window: basis 0 and min height 0 take the remaining height",
       node("root", st().flex_col(),
            {node("header", st().h(48)),
             node("main", st().flex_1().min_h(0).flex_row(), {node("side", st().w(10))}),
             node("status", st().h(28))}),
       {200, 300},
       {{"main", bounds(0, 48, 200, 224)},
        {"side", bounds(0, 0, 10, 224)},
        {"status", bounds(0, 272, 200, 28)}}},
  });
}

// Boxes nested in alternating rows and columns with 1 px of padding around a wrapping text that
// overflows them: every level offers its child several different constraints.
struct Nested {
  std::deque<LayoutStyle> styles;
  Tree tree;
  FakeMeasurer measurer;
  // Holds depth + 1 nodes, since the text comes after the boxes.
  std::vector<NodeId> chain;  // chain[d] is the box at depth d; the text is last

  // Built in a loop rather than by recursion like Laid::build, so that a chain of 30000 boxes does
  // not use up the stack before the layout is even tested.
  explicit Nested(int depth) {
    for (int d = 0; d < depth; ++d) {
      Style s;
      if (d % 2) {
        s.flex_col();
      } else {
        s.flex_row();
      }
      // Each level takes 2 px from both dimensions. At depth 120 in 400 px the text is left with
      // 160, while at depth 301 the padding alone exceeds the height of 600.
      s.p(1);
      add(s, false);
    }
    add(Style(), true);
    measurer.texts[chain.back()] = FakeText{40, 10, 10, true};
  }
  // Appends to the deepest node so far, so the text must be added last. The parent is read from
  // the chain before the new node is pushed.
  void add(const Style& s, bool text) {
    styles.push_back(s.layout);
    NodeId n = tree.add(&styles.back(), text);
    if (!chain.empty()) tree.add_child(chain.back(), n);
    chain.push_back(n);
  }
};

// If each level sized its child twice for every time it was sized itself, the work would double
// per level and depth 38 would never finish. The limit is linear instead: 9 nodes may take 288
// sizings, 302 nodes 9664.
TEST(Layout, DeepNestingSizesEachNodeABoundedNumberOfTimes) {
  struct Deep {
    int depth;
    float width;
  };
  // The deepest text sits at depth 301 and must still have a height, so kMaxDepth has to stay
  // above 301 for this list to hold.
  for (Deep c : {Deep{8, 100}, Deep{38, 100}, Deep{120, 400}, Deep{301, 800}}) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " at " << c.width << " px");
    Nested nested(c.depth);
    nested.tree.compute(nested.chain[0], {c.width, 600}, &nested.measurer);
    // Sizings grow with the number of nodes, not with the number of paths through the levels.
    EXPECT_LE(nested.tree.sizings(), 32 * nested.chain.size());
    EXPECT_EQ(nested.tree.layout(nested.chain[0]).size, (Size{c.width, 600}));
    // The text still gets a box inside its parent's padding.
    const NodeLayout& leaf = nested.tree.layout(nested.chain.back());
    EXPECT_GT(leaf.size.height, 0);
    EXPECT_EQ(leaf.location, (Point{1, 1}));
  }
}

TEST(Layout, NestingPastTheDepthBoundTakesNoRoomAndDoesNotExhaustTheStack) {
  Nested nested(30000);
  nested.tree.compute(nested.chain[0], {800, 600}, &nested.measurer);
  EXPECT_EQ(nested.tree.layout(nested.chain[0]).size, (Size{800, 600}));
  // The last level inside the bound is laid out; from the bound on, boxes are empty.
  EXPECT_GT(nested.tree.layout(nested.chain[kMaxDepth - 1]).size.height, 0);
  // Checks the first level past the bound and the next, one far below, and the text itself, which
  // must be empty even though it has words.
  for (size_t d : {size_t{kMaxDepth}, size_t{kMaxDepth + 1}, size_t{20000}, nested.chain.size() - 1}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(nested.tree.layout(nested.chain[d]).size, (Size{0, 0}));
  }
  // Measuring (no placement) is bounded the same way.
  EXPECT_GE(nested.tree.measure_height(nested.chain[0], 800, &nested.measurer), 0);
}

// A frame lays out its tree, then list rows on their own (dropped again with `truncate`), then
// keeps the layout of a subtree for the next frame: that subtree must come back without being
// sized again when the tree around it is laid out anew with the same room.
TEST(Layout, ASubtreeKeptAfterTheRowsWereDroppedIsNotSizedAgain) {
  const T page = node("root", st().flex_col(),
                      {node("kept", st().flex_col().p(4),
                            {text("a", st(), FakeText{12, 10, 10, true}), node("b", st().h(20))}),
                       node("below", st().h(10))});
  // Declared outside the block because it has to outlive the tree it is taken from.
  std::optional<Tree::Saved> saved;
  size_t kept_nodes = 0;
  std::vector<Bounds> first;
  {
    // This tree, its styles and its measurer are destroyed at the end of the block, so the saved
    // subtree is later used with none of them alive.
    Laid laid;
    NodeId root = laid.build(page);
    laid.tree.compute(root, {100, 300}, &laid.measurer);
    // Taken before the row is added, so that truncate drops the row and keeps the page.
    const size_t rows_start = laid.tree.size();
    // The row is a root of its own and is never attached to the page.
    NodeId row = laid.build(text("row", st(), FakeText{3, 10, 10, true}));
    laid.tree.compute(row, {100, 10}, &laid.measurer);
    laid.tree.truncate(rows_start);
    // "below" is the first node added after the subtree of "kept", so the difference of ids counts
    // kept, a and b: 3.
    kept_nodes = static_cast<size_t>(laid.ids.at("below") - laid.ids.at("kept"));
    saved = laid.tree.save(laid.ids.at("kept"), kept_nodes);
    // Inside the padding a is 92 wide, 9 words to a line, so its 12 words take two lines. "kept"
    // is then 4 + 20 + 20 + 4 = 48 high and "below" starts at 48.
    for (const char* n : {"kept", "a", "b", "below"}) first.push_back(laid.rect(n));
  }
  // Fatal, because the lines after it dereference the optional.
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->nodes(), kept_nodes);

  Laid next;
  NodeId root = next.build(page);
  // Must come after build, which creates the node to restore into, and before compute, which is to
  // find the kept layout.
  next.tree.restore(next.ids.at("kept"), &*saved);
  next.measurer.texts.clear();  // a text measured again would throw
  // The room is the same as in the first pass. Another width could change the line breaks, and the
  // kept sizes would no longer answer for it.
  next.tree.compute(root, {100, 300}, &next.measurer);
  // Only the root and the box below were sized, as often as without the kept subtree: that one
  // answered from what it kept.
  Laid without;
  // The same page without "kept" gives the number of sizings to expect, so the test does not
  // hard-code how often a node is sized.
  without.tree.compute(without.build(node("root", st().flex_col(), {node("below", st().h(10))})), {100, 300},
                       &without.measurer);
  EXPECT_EQ(next.tree.sizings(), without.tree.sizings());
  std::vector<Bounds> again;
  for (const char* n : {"kept", "a", "b", "below"}) again.push_back(next.rect(n));
  // Compared exactly, without the tolerance of run_cases: kept boxes must come back unchanged, and
  // "below" must land where it did before.
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace vn_ui::layout
