// The frame pipeline on big pages: nesting past the layout's depth bound, what is painted of a
// long page, lists of rows of any height, and views that draw again on their own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "vn_ui/harness.hpp"
#include "vn_ui/input_handler.hpp"
#include "vn_ui/layout.hpp"
#include "vn_ui/vn_ui.hpp"
#include "fn_view.hpp"

namespace vn_ui {
namespace {

// The depth bound itself is not checked, just that it lies beyond level 100 and short of the
// innermost text, and that a tree this deep gets through building, layout and drawing.
TEST(Frame, NestingPastTheDepthBoundIsLeftOutAndTheRestIsDrawn) {
  TestApp app;
  auto view = view_of([](Fn&, Context&) {
    Element inner = text("bottom").id("bottom");
    // Built from the inside out. Counting down makes d = 1 the last box wrapped and so the
    // outermost, which lets d stand for the nesting level.
    for (int d = 30000; d > 0; --d) {
      Element box = div().flex_col().p(1);
      if (d == 100) box.id("level-100");
      // Moving hands the tree built so far to its new parent instead of copying it in each of the
      // 30,000 rounds.
      inner = std::move(box).child(std::move(inner));
    }
    return div().size_full().child(div().id("top").h(20).child("top")).child(std::move(inner));
  });
  TestWindow win(app, view, {800, 600});
  EXPECT_EQ(win.text("top"), "top");
  ASSERT_TRUE(win.exists("level-100"));
  // Level 100 sits inside 99 boxes with 1 px of padding each, which gives x = 99. The 20 px box
  // above the nest is added to y.
  EXPECT_EQ(win.bounds("level-100").origin, (Point{99, 20 + 99}));
  EXPECT_FALSE(win.exists("bottom"));
}

struct PrimitiveCount {
  size_t quads = 0, texts = 0;
};
// Goes through the scene in reading order, shared blocks included. Primitives of other kinds are
// passed over.
PrimitiveCount count_primitives(const Scene& scene) {
  PrimitiveCount n;
  for (const Primitive& p : scene.primitives()) {
    n.quads += std::holds_alternative<QuadPrim>(p);
    n.texts += std::holds_alternative<TextPrim>(p);
  }
  return n;
}

// Shared blocks are read where they were pushed, between the scene's own primitives, and a mark
// gathers everything pushed after it (blocks included) in order.
TEST(Frame, ASceneReadsSharedBlocksInPlace) {
  // The x position serves as a serial number, so the order of reading can be compared as a plain
  // list of numbers.
  auto quad = [](float x) { return Primitive(QuadPrim{Bounds{{x, 0}, {1, 1}}, Rgba(0x000000), {}, {}, {}}); };
  auto xs = [](const auto& range) {
    std::vector<float> out;
    for (const Primitive& p : range) out.push_back(std::get<QuadPrim>(p).bounds.origin.x);
    return out;
  };
  auto block = [&](std::vector<float> at) {
    auto b = std::make_shared<std::vector<Primitive>>();
    for (float x : at) b->push_back(quad(x));
    return Scene::Block(b);
  };
  Scene scene;
  scene.push(block({1, 2}));  // before any own primitive
  scene.push(quad(3));
  // Taken after 1, 2 and 3, so what is gathered from it must start at 4, which lies in a block and
  // not among the scene's own primitives.
  const Scene::Mark m = scene.mark();
  scene.push(block({4}));
  scene.push(block({}));  // empty: nothing to read
  scene.push(block({5, 6}));  // two blocks in a row
  scene.push(quad(7));
  scene.push(quad(8));
  scene.push(block({9}));  // after the last own primitive
  // Counts the primitives inside blocks, not the blocks: 2 + 1 + 1 + 0 + 2 + 1 + 1 + 1 = 9.
  EXPECT_EQ(scene.size(), 9u);
  EXPECT_EQ(xs(scene.primitives()), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(xs(*scene.since(m)), (std::vector<float>{4, 5, 6, 7, 8, 9}));
  // Must drop the shared blocks along with the scene's own primitives, or the blocks would still
  // be read.
  scene.clear();
  EXPECT_EQ(scene.size(), 0u);
  EXPECT_TRUE(xs(scene.primitives()).empty());
}

TEST(Frame, ALongPagePaintsOnlyTheRowsInsideItsClip) {
  TestApp app;
  ScrollHandle scroll;
  auto view = view_of([&](Fn&, Context&) {
    // A box of no height whose child spills 20 px below it, then 2,000 rows of 20 px.
    Element page =
        div().id("page").flex_1().min_h(0).flex_col().overflow_y_scroll().track_scroll(scroll).child(
            div().h(0).flex_none().child(div().id("spill").h(20).bg(0xff0000)));
    // The rows must not shrink (flex_none), or the column would squeeze them to fit and nothing
    // would scroll. The box before them has no height, so row 0 starts at the top, in the same
    // place as the spilled child.
    for (int i = 0; i < 2000; ++i) {
      page.child(div().h(20).flex_none().bg(0x202020).child(text(fmt::format("row {}", i))));
    }
    return div().size_full().flex_col().bg(0x000000).child(std::move(page));
  });
  TestWindow win(app, view, {400, 300});
  struct Case {
    const char* what;
    float offset;
    size_t quads, texts;
  };
  // The view holds 300 / 20 = 15 rows, plus one quad for the window's background. Offset 20000
  // starts exactly at row 1000. Offset 20010 cuts rows 1000 and 1015 in half, so 16 are painted.
  for (Case c : {Case{"at the top, with the spilled child", 0, 1 + 1 + 15, 15},
                 Case{"in the middle", 20000, 1 + 15, 15}, Case{"between rows", 20010, 1 + 16, 16}}) {
    SCOPED_TRACE(c.what);
    scroll.set_offset({0, c.offset});
    win.window().refresh();
    PrimitiveCount n = count_primitives(win.scene());
    EXPECT_EQ(n.quads, c.quads);
    EXPECT_EQ(n.texts, c.texts);
  }
  // The one extra quad at the top is the spilled child's.
  scroll.set_offset({0, 0});
  win.window().refresh();
  // The totals alone could hide a missing spilled child behind one row too many, so its colour is
  // counted by itself. It is painted although its parent's own box has no height.
  size_t red = 0;
  for (const Primitive& p : win.scene().primitives()) {
    if (auto* q = std::get_if<QuadPrim>(&p)) red += q->background == Rgba(0xff0000);
  }
  EXPECT_EQ(red, 1u);
}

// A log of entries of different heights shown in a list 300 px high.
struct Log {
  // The label stays with the entry when splices shift its index, so tests can follow one row by
  // its id.
  struct Entry {
    int label;
    float height;
  };
  std::vector<Entry> entries;
  // Holds the item count and scroll position. Its count must match entries, as the row function
  // indexes entries with what the list asks for; insert and remove therefore change both before
  // they refresh.
  ListState state;
  // Goes up once for each row the list asks for, also when the same row is built again.
  int rows_built = 0;
  std::shared_ptr<Fn> view;

  // Heights repeat as 10, 20, 30, 40, 50, so five rows starting at a multiple of five take 150 px.
  // The view's function captures this object, which therefore has to stay in place while the view
  // can render.
  explicit Log(size_t n) : state(n) {
    for (size_t i = 0; i < n; ++i)
      entries.push_back({static_cast<int>(i), 10.f + static_cast<float>(i % 5) * 10});
    view = view_of([this](Fn&, Context&) {
      // The 50 px box on top puts the list's edge at y = 50, so a mix-up of window and list
      // coordinates would show. A window 350 px high leaves 300 for the list.
      return div()
          .size_full()
          .flex_col()
          .child(div().h(50).flex_none())
          .child(list(state,
                      [this](size_t i, Context&) {
                        ++rows_built;
                        const Entry& e = entries[i];
                        return div()
                            .id(fmt::format("row-{}", e.label))
                            .h(e.height)
                            .child(fmt::format("entry {}", e.label));
                      })
                     .id("log")
                     .flex_1()
                     .min_h(0));
    });
  }
  // The splice replaces the empty range [at, at) with the new items. An index equal to the size
  // appends.
  void insert(size_t at, std::vector<Entry> added, Window& w) {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    state.splice(at, at, added.size());
    w.refresh();
  }
  // Removes the half-open range [from, to), so 210, 211 takes out one row.
  void remove(size_t from, size_t to, Window& w) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(from),
                  entries.begin() + static_cast<std::ptrdiff_t>(to));
    state.splice(from, to, 0);
    w.refresh();
  }
};

// The label of the row at the top edge of the list, and how far above the edge it starts.
std::pair<std::string, float> top_row(TestWindow& win) {
  // Read from the list's own bounds, so the result does not depend on what lies above it.
  const float top = win.bounds("log").origin.y;
  for (const ElementInfo& e : win.find_all("row-")) {
    // A row that ends exactly on the edge does not count, while one that starts there does, with 0
    // px above. Rows built outside the view are skipped this way too.
    if (e.bounds.origin.y <= top && e.bounds.origin.y + e.bounds.size.height > top)
      return {e.id, top - e.bounds.origin.y};
  }
  // No row crosses the edge. The empty id makes a comparison with an expected row fail.
  return {"", 0};
}

TEST(List, BuildsOnlyTheRowsInViewAndKeepsTheTopItemThroughSplices) {
  TestApp app;
  Log log(1000);
  TestWindow win(app, log.view, {400, 350});
  // 300 px of rows averaging 30 px, and a margin: a few dozen rows, not a thousand.
  EXPECT_LT(log.rows_built, 40);
  EXPECT_EQ(win.bounds("row-0").origin.y, 50);
  EXPECT_EQ(win.bounds("row-1").origin.y, 60);
  EXPECT_FALSE(win.exists("row-200"));

  // Puts the edge 5 px into row 500, which is 10 px high, so half of it still shows.
  log.state.scroll_to_item(500, 5);
  win.window().refresh();
  EXPECT_EQ(top_row(win), (std::pair<std::string, float>{"row-500", 5}));
  EXPECT_FALSE(win.exists("row-0"));
  EXPECT_TRUE(log.state.measured(500));
  // The jump passed over this row, so it was not built and its height is not known. The position
  // is therefore kept as an item and an offset into it.
  EXPECT_FALSE(log.state.measured(250));

  struct Step {
    const char* what;
    std::function<void(Window&)> change;
    std::pair<std::string, float> top;
  };
  // The steps build on each other. Row 500 starts at index 500, moves to 510 with the insert above
  // and to 210 with the removal. The insert at 250 lies below it. Removing index 210 then takes
  // row 500 itself, and row 501 starts at the edge with no offset.
  for (const Step& step : std::vector<Step>{
           {"ten rows inserted above",
            [&](Window& w) {
              log.insert(100, std::vector<Log::Entry>(10, {-1, 40}), w);
            },
            {"row-500", 5}},
           {"rows removed above", [&](Window& w) { log.remove(0, 300, w); }, {"row-500", 5}},
           {"rows inserted below",
            [&](Window& w) {
              log.insert(250, std::vector<Log::Entry>(3, {-2, 40}), w);
            },
            {"row-500", 5}},
           {"the top row removed: the next one takes its place",
            [&](Window& w) { log.remove(210, 211, w); },
            {"row-501", 0}},
       }) {
    SCOPED_TRACE(step.what);
    step.change(win.window());
    EXPECT_EQ(top_row(win), step.top);
    // 1000 + 10 - 300 + 3 - 1 leaves 712 at the end; the list and the entries must agree after
    // each step.
    EXPECT_EQ(log.state.item_count(), log.entries.size());
  }
}

TEST(List, ScrollingBuildsTheListAgainButNotTheWindow) {
  TestApp app;
  Log log(1000);
  TestWindow win(app, log.view, {400, 350});
  // Finishes any frame still due, so the counts taken next change through the scrolling alone.
  win.draw();
  const int renders = log.view->renders;
  const uint64_t frames = win.window().frames_rendered();
  const int built = log.rows_built;
  // 20 px a line: 6 lines is 120 px, four rows of 10 + 20 + 30 + 40 and two px into the fifth.
  win.scroll("log", ScrollDelta::lines(0, -6));
  win.draw();
  // Negative lines scroll down. Of the 120 px, the first four rows take 100, which leaves 20 px of
  // row 4 above the edge.
  EXPECT_EQ(top_row(win), (std::pair<std::string, float>{"row-4", 20}));
  EXPECT_EQ(log.view->renders, renders);
  EXPECT_EQ(win.window().frames_rendered(), frames);
  // Rows still in view are kept: only the 120 px that came in below were built.
  EXPECT_GT(log.rows_built, built);
  // Five rows in a run of 10 to 50 px cover 150 px, so 120 px need about five new ones. Building
  // the whole view again would take at least ten.
  EXPECT_LE(log.rows_built - built, 6);
  // Back up past the start stops at the first row; the wheel at the top is left to the parent.
  win.scroll("log", ScrollDelta::lines(0, 100));
  // The scroll asks for 2,000 px upwards, far more than the 120 there are, and the rest is
  // dropped.
  EXPECT_EQ(top_row(win), (std::pair<std::string, float>{"row-0", 0}));
  // False means the list did not use the wheel event, since it already stands at its start.
  EXPECT_FALSE(win.window().scroll_wheel({win.bounds("log").center(), ScrollDelta::lines(0, 1), {}}));
}

TEST(List, ScrolledPastTheEndShowsTheEnd) {
  TestApp app;
  Log log(1000);
  TestWindow win(app, log.view, {400, 350});
  log.state.scroll_to_item(990);
  win.window().refresh();
  // Rows 990..999 are 300 px together: exactly the view.
  EXPECT_EQ(top_row(win), (std::pair<std::string, float>{"row-990", 0}));
  // Rows 995 to 999 are 150 px together and would leave half the view empty, so the list moves
  // back until its end meets the bottom, at row 990 again.
  log.state.scroll_to_item(995);
  win.window().refresh();
  EXPECT_EQ(top_row(win), (std::pair<std::string, float>{"row-990", 0}));
  EXPECT_EQ(win.bounds("row-999").origin.y + win.bounds("row-999").size.height, 350);
  // At the end a scroll further down is not used either, like one upwards at the start.
  EXPECT_FALSE(win.window().scroll_wheel({win.bounds("log").center(), ScrollDelta::lines(0, -1), {}}));
  // Takes away the whole part on screen along with the item the position refers to. The list must
  // fall back to its new end, with row 499 at the bottom.
  log.remove(500, 1000, win.window());
  EXPECT_EQ(win.bounds("row-499").origin.y + win.bounds("row-499").size.height, 350);
}

TEST(List, FollowingTheTailKeepsTheBottomInViewWhileRowsGrowAndArrive) {
  TestApp app;
  Log log(100);
  // Set before the window is made, so the list opens at its end and not at row 0.
  log.state.set_follow_tail(true);
  TestWindow win(app, log.view, {400, 350});
  auto bottom_of = [&](const std::string& id) {
    Bounds b = win.bounds(id);
    return b.origin.y + b.size.height;
  };
  EXPECT_EQ(bottom_of("row-99"), 350);
  // The last row grows (an answer streaming in), then new rows arrive.
  log.entries.back().height = 120;
  win.window().refresh();
  EXPECT_EQ(bottom_of("row-99"), 350);
  EXPECT_EQ(win.bounds("row-99").size.height, 120);
  log.insert(100, {{100, 15}, {101, 25}}, win.window());
  EXPECT_EQ(bottom_of("row-101"), 350);
  EXPECT_TRUE(log.state.following());

  // Scrolling up pauses following: what is shown stays while rows keep arriving.
  win.scroll("log", ScrollDelta::lines(0, 3));
  win.draw();
  EXPECT_FALSE(log.state.following());
  // The row and its offset are both kept, so a shift of even a few pixels would fail the
  // comparison.
  const auto shown = top_row(win);
  log.insert(102, {{102, 40}}, win.window());
  EXPECT_EQ(top_row(win), shown);
  // The new row may be built in the margin outside the view, so it is allowed to exist as long as
  // it is not visible.
  auto arrived = win.find("row-102");
  EXPECT_TRUE(!arrived || !arrived->visible);
  // Back down to the end resumes it.
  win.scroll("log", ScrollDelta::lines(0, -10));
  win.draw();
  EXPECT_TRUE(log.state.following());
  log.insert(103, {{103, 20}}, win.window());
  EXPECT_EQ(bottom_of("row-103"), 350);
}

TEST(List, AWidthChangeMeasuresOnlyTheRowsLaidOutAgain) {
  TestApp app;
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 300; ++i) {
    // The filler runs from 40 to 220 letters, so the paragraphs wrap into different numbers of
    // lines.
    paragraphs.push_back(
        fmt::format("paragraph {} {}", i, std::string(static_cast<size_t>(40 + i % 7 * 30), 'w')));
  }
  for (auto& p : paragraphs) {
    // A space at every ninth position gives the text places to break; an unbroken run of letters
    // would have none between words.
    for (size_t k = 8; k < p.size(); k += 9) p[k] = ' ';
  }
  ListState state(paragraphs.size());
  auto view = view_of([&](Fn&, Context&) {
    return div().size_full().flex_col().child(
        list(state,
             [&](size_t i, Context&) {
               return div().id(fmt::format("p{}", i)).pb(4).child(text(paragraphs[i]));
             })
            .id("list")
            .flex_1());
  });
  TestWindow win(app, view, {400, 300});
  // Taken after the first layout, so the difference below covers the resize alone.
  const uint64_t shaped = app.app().text().layouts_shaped();
  const float tall = win.bounds("p0").size.height;
  win.resize({300, 300});
  win.draw();
  EXPECT_GT(win.bounds("p0").size.height, tall);  // wrapped into more lines
  EXPECT_TRUE(state.measured(0));
  // Far below the view and not built at either width, so it has no measurement for the new one.
  EXPECT_FALSE(state.measured(200));
  // Only the rows built were shaped at the new width (two layouts each at most).
  EXPECT_LT(app.app().text().layouts_shaped() - shaped, 2 * 40u);
}

// A view with a count it shows, rendering `renders` times.
class Tally : public View {
 public:
  explicit Tally(std::string id) : id_(std::move(id)) {}
  // Public so that a test can change it from outside. The text on screen then stays old until the
  // view is notified.
  int n = 0;
  int renders = 0;
  Element render(Context& cx) override {
    ++renders;
    return div()
        .id(id_)
        .h(30)
        .on_click(cx.listener(this,
                              [](Tally& self, const ClickEvent&, Context& cx) {
                                // Changes the state first and then asks for a render, which picks
                                // up the new count.
                                ++self.n;
                                cx.notify();
                              }))
        .child(fmt::format("{} {}", id_, n));
  }

 private:
  std::string id_;
};

TEST(Frame, AnEmbeddedViewRendersAgainOnlyWhenNotified) {
  TestApp app;
  auto field = std::make_shared<Tally>("field");
  auto pane = std::make_shared<Tally>("pane");
  int label = 0;
  // Reads label while rendering, so a new value shows once the root itself renders again. The
  // field and the pane are embedded as views and can be kept when it does.
  auto root = view_of([&](Fn&, Context&) {
    return div()
        .size_full()
        .flex_col()
        .child(div().id("label").child(fmt::format("label {}", label)))
        .child(field)
        .child(div().flex_row().child(pane));
  });
  TestWindow win(app, root, {400, 300});
  win.draw();
  auto renders = [&] { return std::vector<int>{root->renders, field->renders, pane->renders}; };
  // The first frame renders each view once; the counts in the steps go on from here.
  ASSERT_EQ(renders(), (std::vector<int>{1, 1, 1}));

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<int> renders;  // root, field, pane after the step
    std::string field_text, pane_text, label_text;
  };
  // The steps run in order on the same window, and the counts are running totals. A number that
  // stays the same from one step to the next means that view was not rendered.
  const std::vector<Step> steps{
      {"the field's state changes and it notifies",
       [&] {
         ++field->n;
         app.app().notify(field.get());
       },
       {1, 2, 1},
       "field 1",
       "pane 0",
       "label 0"},
      {"a click in the pane: its handler notifies it",
       [&] { win.click("pane"); },
       {1, 2, 2},
       "field 1",
       "pane 1",
       "label 0"},
      {"the root notifies: the views inside keep their elements",
       [&] {
         // Changes something the root alone reads. The texts of the two inner views must survive
         // although their render functions do not run.
         ++label;
         app.app().notify(root.get());
       },
       {2, 2, 2},
       "field 1",
       "pane 1",
       "label 1"},
      {"a reused view still takes clicks",
       [&] { win.click("field"); },
       {2, 3, 2},
       "field 2",
       "pane 1",
       "label 1"},
      {"the window changes size: the frame is laid out again, no view renders",
       [&] {
         win.resize({500, 300});
       },
       {2, 3, 2},
       "field 2",
       "pane 1",
       "label 1"},
      {"the field notifies at the new size", [&] { app.app().notify(field.get()); }, {2, 4, 2}, "field 2",
       "pane 1", "label 1"},
      {"nothing changed: no frame renders", [] {}, {2, 4, 2}, "field 2", "pane 1", "label 1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // A notification just marks what is out of date, so the frame is drawn before anything is
    // compared. With nothing marked, as in the last step, this must render nothing.
    win.draw();
    EXPECT_EQ(renders(), step.renders);
    EXPECT_EQ(win.text("field"), step.field_text);
    EXPECT_EQ(win.text("pane"), step.pane_text);
    EXPECT_EQ(win.text("label"), step.label_text);
  }
  // The elements kept are laid out at the window's new width.
  EXPECT_EQ(win.bounds("label").size.width, 500);
  EXPECT_EQ(win.bounds("field").size.width, 500);
}

// A canvas that takes typed text and counts its paints, as a terminal pane does.
class Pad : public View, public InputHandler {
 public:
  // Belongs to the view and not to a render, so the focus survives when the elements are built
  // again.
  FocusHandle focus = FocusHandle::create();
  std::string typed;
  int paints = 0;
  Element render(Context&) override {
    // The canvas callback is given a weak pointer made from this one. A strong one would let an
    // element that is kept between frames hold on to its own view.
    auto self = std::static_pointer_cast<Pad>(shared_from_this());
    return div().id("pad").size(100).track_focus(focus).child(
        canvas([this, weak = std::weak_ptr<Pad>(self)](Bounds b, Painter& p) {
          ++paints;
          p.fill(b, Rgba(0x3050a0));
          // Registers the pad for typed text as part of painting. When a later frame reuses the
          // display list, this callback does not run, so the registration has to be carried over
          // with it.
          if (auto pad = weak.lock()) p.handle_input(pad->focus, pad, b);
        }).size_full());
  }
  std::optional<Utf16Selection> selected_text_range(Context&) override { return Utf16Selection{}; }
  std::optional<Utf16Range> marked_text_range(Context&) override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range*, Context&) override { return ""; }
  // Ignores the range and appends, which is enough for a pad that reports an empty selection and
  // no marked text. The notification makes the next frame paint it again.
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view t, Context& cx) override {
    typed += t;
    cx.notify();
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view, std::optional<Utf16Range>,
                                      Context&) override {}
  void unmark_text(Context&) override {}
  std::optional<Bounds> bounds_for_range(Utf16Range, Bounds b, Context&) override { return b; }
  std::optional<size_t> character_index_for_point(Point, Context&) override { return std::nullopt; }
};

TEST(Frame, AnEmbeddedViewThatDidNotChangeReusesItsDisplayList) {
  TestApp app;
  auto pad = std::make_shared<Pad>();
  auto field = std::make_shared<Tally>("field");
  auto root = view_of([&](Fn&, Context&) { return div().size_full().flex_col().child(field).child(pad); });
  TestWindow win(app, root, {400, 300});
  win.draw();
  ASSERT_EQ(pad->paints, 1);
  // Computed once: the field above is 30 px high and the pad 100 px square, so the point is (50,
  // 80) and stays there when the window grows.
  const Point inside = win.bounds("pad").center();

  struct Step {
    const char* what;
    std::function<void()> change;
    int paints;
  };
  // The paint counts are running totals: 1 at the start, then one more each for the focus, the
  // typed text and the resize. The other steps must reuse what was painted.
  const std::vector<Step> steps{
      {"a sibling notifies", [&] { app.app().notify(field.get()); }, 1},
      {"the root notifies", [&] { app.app().notify(root.get()); }, 1},
      {"focus moves to the pad: everything renders", [&] { win.window().focus(pad->focus); }, 2},
      {"a sibling notifies while the pad has the focus", [&] { app.app().notify(field.get()); }, 2},
      {"typed text reaches the pad, which notifies", [&] { win.type("x"); }, 3},
      // Nothing in the pad changes under the pointer: what it painted stays.
      {"the pointer moves over the pad", [&] { win.move_to(inside); }, 3},
      {"a sibling notifies while the pointer rests on the pad", [&] { app.app().notify(field.get()); }, 3},
      {"the pointer leaves it",
       [&] {
         win.move_to({390, 290});
       },
       3},
      {"a sibling notifies again", [&] { app.app().notify(field.get()); }, 3},
      {"the window changes size",
       [&] {
         win.resize({500, 300});
       },
       4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    win.draw();
    EXPECT_EQ(pad->paints, step.paints);
    // The count alone would also hold if the pad vanished, so the colour shows that the reused
    // display list still reaches the screen.
    EXPECT_EQ(win.color_at(inside), Rgba(0x3050a0));
  }
  EXPECT_EQ(pad->typed, "x");
  // After frames that reused the pad's painting, typing must still arrive.
  win.type("y");
  EXPECT_EQ(pad->typed, "xy");
}

// A box with a hover style around a canvas that counts its paints.
class HoverBox : public View {
 public:
  int paints = 0;
  Element render(Context&) override {
    // The canvas covers the upper 50 px of the box. The lower 50 px stay bare and show the
    // background, which the hover style changes.
    return div()
        .id("box")
        .size(100)
        .flex_col()
        .bg(Rgba(0x202020))
        .hover([](Style& s) { s.bg(Rgba(0xa03050)); })
        .child(canvas([this](Bounds b, Painter& p) {
                 ++paints;
                 p.fill(b, Rgba(0x3050a0));
               })
                   .w_full()
                   .h(50));
  }
};

TEST(Frame, AViewWithAHoverStylePaintsAgainWhenThePointerComesAndGoes) {
  TestApp app;
  auto box = std::make_shared<HoverBox>();
  auto field = std::make_shared<Tally>("field");
  auto root = view_of([&](Fn&, Context&) { return div().size_full().flex_col().child(field).child(box); });
  TestWindow win(app, root, {400, 300});
  win.draw();
  ASSERT_EQ(box->paints, 1);
  const Bounds b = win.bounds("box");
  // The middle of the canvas, 25 px below the top of the box. The bare point is 10 px above its
  // bottom edge, clear of the canvas.
  const Point canvas_part{b.center().x, b.top() + 25};
  const Point bare_part{b.center().x, b.bottom() - 10};

  struct Step {
    const char* what;
    std::function<void()> change;
    int paints;
    Rgba bare;
  };
  // Pointer moves cost a paint here, unlike for the pad, which has no hover style. While the box
  // is hovered, a sibling's notification paints it again too (3); once the pointer has left, the
  // display list is reused and the count stays at 4.
  const std::vector<Step> steps{
      {"a sibling notifies", [&] { app.app().notify(field.get()); }, 1, Rgba(0x202020)},
      {"the pointer moves over the box", [&] { win.move_to(bare_part); }, 2, Rgba(0xa03050)},
      {"a sibling notifies while it is hovered", [&] { app.app().notify(field.get()); }, 3, Rgba(0xa03050)},
      {"the pointer leaves it", [&] { win.move_to({390, 290}); }, 4, Rgba(0x202020)},
      {"a sibling notifies again", [&] { app.app().notify(field.get()); }, 4, Rgba(0x202020)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    win.draw();
    EXPECT_EQ(box->paints, step.paints);
    EXPECT_EQ(win.color_at(bare_part), step.bare);
    // The canvas lies over the background, so its colour must hold whether or not the box is
    // hovered.
    EXPECT_EQ(win.color_at(canvas_part), Rgba(0x3050a0));
  }
}

// A view that shows `lines` lines of text in a column.
class Lines : public View {
 public:
  explicit Lines(std::string id) : id_(std::move(id)) {}
  int lines = 1;
  float line_h = 20;
  Rgba bg = Rgba(0x203040);
  int renders = 0;
  // Optional view shown below the lines. It renders on its own, so this view's height can change
  // without its render being called.
  std::shared_ptr<View> inner;
  Element render(Context&) override {
    ++renders;
    Element e = div().id(id_).flex_col().bg(bg);
    // The height per line is set explicitly, so the positions in the test do not depend on the
    // font.
    for (int i = 0; i < lines; ++i) e.child(div().h(line_h).child(fmt::format("{} line {}", id_, i)));
    if (inner) e.child(inner);
    return e;
  }

 private:
  std::string id_;
};

TEST(Frame, WhatAViewKeepsFollowsChangesInsideAndAroundIt) {
  TestApp app;
  auto inner = std::make_shared<Lines>("inner");
  auto outer = std::make_shared<Lines>("outer");
  outer->inner = inner;
  // Read by the root's render through a reference, so a change takes effect when the root is
  // notified.
  float side = 100;
  auto root = view_of([&](Fn&, Context&) {
    return div()
        .size_full()
        .flex_row()
        .child(div().id("side").w(side).flex_none())
        .child(div().flex_1().flex_col().child(outer).child(div().id("below").h(10).bg(0xff0000)));
  });
  TestWindow win(app, root, {400, 300});
  win.draw();
  // One 20 px line in outer plus one in inner put the red strip at y = 40.
  EXPECT_EQ(win.bounds("below").origin.y, 40);

  struct Step {
    const char* what;
    std::function<void()> change;
    float below_y, outer_x, outer_w;
  };
  // The strip's y is outer's 20 px line plus inner's lines: 20 + 3 * 20 = 80, then 20 + 3 * 30 =
  // 110, and 20 with no lines left. The width is what the side box leaves of 400 px: 300 at first,
  // 250 once it takes 150.
  const std::vector<Step> steps{
      {"the view inside grows: the one around it, kept, grows too",
       [&] {
         inner->lines = 3;
         app.app().notify(inner.get());
       },
       80, 100, 300},
      {"its lines grow taller (as many boxes as before)",
       [&] {
         inner->line_h = 30;
         app.app().notify(inner.get());
       },
       110, 100, 300},
      {"its colour changes (the same boxes in the same places)",
       [&] {
         // No position or size differs after this, so a check for changed layout would miss it;
         // the colour comparison below is what catches a stale painting.
         inner->bg = Rgba(0x00ff00);
         app.app().notify(inner.get());
       },
       110, 100, 300},
      {"the root narrows the room around the kept views",
       [&] {
         side = 150;
         app.app().notify(root.get());
       },
       110, 150, 250},
      {"the view inside shrinks",
       [&] {
         // With no lines the view has no height but stays in the tree, so it is still found once.
         inner->lines = 0;
         app.app().notify(inner.get());
       },
       20, 150, 250},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    win.draw();
    EXPECT_EQ(win.bounds("below").origin.y, step.below_y);
    EXPECT_EQ(win.bounds("outer").origin.x, step.outer_x);
    EXPECT_EQ(win.bounds("outer").size.width, step.outer_w);
    EXPECT_EQ(win.bounds("inner").size.width, step.outer_w);
    // Samples 5 px into the 10 px strip, which shows that it was painted at its new place and not
    // just laid out there.
    EXPECT_EQ(win.color_at({step.outer_x + 5, step.below_y + 5}), Rgba(0xff0000));
    // Guards against the kept copy and the newly rendered one both ending up in the tree.
    EXPECT_EQ(win.find_all("inner").size(), static_cast<size_t>(1));
    // Without lines the box has no area, so there is no colour to read.
    if (inner->lines > 0) {
      EXPECT_EQ(win.color_of("inner"), inner->bg);
    }
  }
  // Its size, place and inner view all changed, yet its render function ran for the first frame
  // alone.
  EXPECT_EQ(outer->renders, 1);  // kept throughout
}

}  // namespace
}  // namespace vn_ui
