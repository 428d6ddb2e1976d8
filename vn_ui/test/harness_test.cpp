// The harness's own precision: id paths and duplicate ids, gestures that check what they land
// on, scrolling an element into view, the focused element and the texts of an element.
#include "vn_ui/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vn_ui/vn_ui.hpp"
#include "fn_view.hpp"

namespace vn_ui {
namespace {

// Throws unless `f` throws std::runtime_error whose text contains `part`.
void expect_refusal(const std::function<void()>& f, const std::string& part) {
  try {
    f();
    ADD_FAILURE() << "no refusal; wanted one saying " << part;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

TEST(Harness, IdPathsTellApartTheSameIdInTwoScopesAndDuplicatesAreRefused) {
  TestApp app;
  bool duplicate = false;
  auto v = view_of([&](Fn&, Context&) {
    auto list = [](std::string id, std::string prefix) {
      // Rows under an id-less wrapper: the path skips it.
      return div().id(id).child(div().child(div().id("3").child(text(prefix + " three"))));
    };
    return div()
        .size_full()
        .child(list("list-a", "a"))
        .child(list("list-b", "b"))
        .when(duplicate, [](Element e) { return std::move(e).child(div().id("list-a")); });
  });
  TestWindow win(app, v, {200, 200});
  EXPECT_EQ(win.text("list-a/3"), "a three");
  EXPECT_EQ(win.text("list-b/3"), "b three");
  EXPECT_EQ(win.get("list-b/3").path, "list-b/3");
  EXPECT_FALSE(win.exists("list-c/3"));
  EXPECT_FALSE(win.exists("list-a/list-b/3"));
  // The short name fits both: the harness will not pick one.
  expect_refusal([&] { win.text("3"); }, "\"3\" names 2 elements: \"list-a/3\", \"list-b/3\"");
  // The same id twice in one scope would share hover and click state: the frame is refused.
  duplicate = true;
  win.window().refresh();
  expect_refusal([&] { win.draw(); }, "share an id in the same scope: \"list-a\"");
}

TEST(Harness, AListRowMeasuredAsideIsNotPartOfTheFrame) {
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().child(
        uniform_list("files", 100, [](size_t first, size_t end, Context&) {
          std::vector<Element> rows;
          for (size_t i = first; i < end; ++i) {
            rows.push_back(
                div().id(fmt::format("row-{}", i)).h(20).child(text(fmt::format("file {}", i)).id("name")));
          }
          return rows;
        }).h(100));
  });
  TestWindow win(app, v, {200, 200});
  // The list lays out a copy of its first row to learn the row height; only the row shown counts.
  EXPECT_EQ(win.find_all("name").size(), 5u);
  EXPECT_EQ(win.get("row-0/name").path, "files/row-0/name");
  win.click("row-0/name");
}

TEST(Harness, TextsOfAnElementStaySeparate) {
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().child(
        div().id("row").flex_row().child(text("main")).child(text("·")).child(div().child(text("3 files"))));
  });
  TestWindow win(app, v, {300, 100});
  EXPECT_EQ(win.texts("row"), (std::vector<std::string>{"main", "·", "3 files"}));
  EXPECT_EQ(win.text("row"), "main\n·\n3 files");
}

TEST(Harness, AClickChecksWhatIsUnderThePointItPresses) {
  TestApp app;
  bool overlay = false;
  int clicks = 0;
  auto v = view_of([&](Fn&, Context&) {
    return div()
        .size_full()
        .child(div().id("button").w(100).h(40).on_click([&](const ClickEvent&, Context&) { ++clicks; }))
        // Half scrolled out of its clipping parent: only the lower half shows.
        .child(div().id("clipper").absolute().left(150).top(100).w(100).h(40).overflow_hidden().child(
            div().id("half").absolute().left(0).top(-20).w(100).h(40).on_click(
                [&](const ClickEvent&, Context&) { clicks += 10; })))
        .child(div().id("gone").absolute().left(150).top(300).w(10).h(10))
        .when(overlay, [](Element e) {
          return std::move(e).child(div().id("toast").absolute().left(0).top(0).w(120).h(60));
        });
  });
  TestWindow win(app, v, {300, 200});
  win.click("button");
  EXPECT_EQ(clicks, 1);
  // The visible half is where the click goes, not the element's centre (clipped away).
  win.click("half");
  EXPECT_EQ(clicks, 11);
  expect_refusal([&] { win.click("gone"); }, "\"gone\" is not visible");
  overlay = true;
  win.window().refresh();
  expect_refusal([&] { win.click("button"); }, "would reach \"toast\"");
  EXPECT_EQ(clicks, 11);
}

TEST(Harness, ScrollIntoViewMovesEveryScrollingAncestorJustEnough) {
  TestApp app;
  ScrollHandle outer;
  auto v = view_of([&](Fn&, Context&) {
    std::vector<Element> rows;
    for (int i = 0; i < 40; ++i)
      rows.push_back(div().id(fmt::format("row-{}", i)).h(20).child(text(fmt::format("row {}", i))));
    return div()
        .id("outer")
        .size_full()
        .overflow_y_scroll()
        .track_scroll(outer)
        .flex_col()
        .child(div().h(300).flex_none())
        .child(div().id("inner").h(100).flex_none().overflow_y_scroll().flex_col().children(std::move(rows)));
  });
  TestWindow win(app, v, {200, 200});
  EXPECT_FALSE(win.get("row-30").visible);
  win.scroll_into_view("row-30");
  Bounds row = win.bounds("row-30");
  Bounds inner = win.bounds("inner");
  Bounds window{{0, 0}, {200, 200}};
  // Inside both views, at their lower edges (the least movement that shows it).
  EXPECT_EQ(row.bottom(), inner.bottom());
  EXPECT_EQ(inner.bottom(), window.bottom());
  EXPECT_EQ(outer.offset().y, 200);
  win.click("row-30");  // reachable now
  // Already in view: nothing moves.
  win.scroll_into_view("row-29");
  EXPECT_EQ(win.bounds("row-30"), row);
  // Above the view: its top comes to the top.
  win.scroll_into_view("row-2");
  EXPECT_EQ(win.bounds("row-2").top(), win.bounds("inner").top());
  expect_refusal([&] { win.scroll_into_view("row-99"); }, "no element with the id \"row-99\"");
}

TEST(Harness, FocusedIdNamesTheElementTrackingTheFocus) {
  TestApp app;
  FocusHandle field = FocusHandle::create();
  bool shown = true;
  auto v = view_of([&](Fn&, Context& cx) {
    return div().size_full().when(shown, [&](Element e) {
      return std::move(e).child(
          div().id("dialog").child(div().id("name").w(100).h(20).track_focus(field).on_mouse_down(
              MouseButton::Left, [&](const MouseDownEvent&, Context& c) { c.focus(field); })));
    });
    (void)cx;
  });
  TestWindow win(app, v, {200, 100});
  EXPECT_EQ(win.focused_id(), std::nullopt);
  win.click("name");
  EXPECT_EQ(win.focused_id(), "name");
  EXPECT_EQ(win.window().focused_element()->path, "dialog/name");
  // The handle keeps the focus, but nothing drawn tracks it.
  shown = false;
  win.window().refresh();
  EXPECT_EQ(win.focused_id(), std::nullopt);
}

TEST(Harness, ClickableElementsSayWhichOfTheirTextsDoNotShowWhole) {
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    auto button = [](const char* id) {
      return div().id(id).flex_none().on_click([](const ClickEvent&, Context&) {});
    };
    return div()
        .size_full()
        .flex_col()
        .items_start()
        .child(button("whole").child(text("Add server").whitespace_nowrap()))
        .child(button("ellipsized").w(60).child(text("Add server").truncate()))
        .child(button("clipped").w(40).overflow_hidden().child(text("Add server").whitespace_nowrap()))
        .child(button("wrapped").w(40).child(text("Start headless")))
        .child(div().id("pressed").w(20).h(20).on_mouse_down(MouseButton::Left,
                                                             [](const MouseDownEvent&, Context&) {}))
        .child(div()
                   .id("right-press")
                   .w(20)
                   .h(20)
                   .on_mouse_down(MouseButton::Right, [](const MouseDownEvent&, Context&) {}))
        .child(div().id("plain").child(text("not a control")));
  });
  TestWindow win(app, v, {300, 300});
  std::vector<std::string> ids;
  for (const auto& e : win.clickable_elements()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"whole", "ellipsized", "clipped", "wrapped", "pressed"}));
  EXPECT_FALSE(win.get("plain").clickable);
  EXPECT_TRUE(win.get("whole").cut_texts.empty());
  for (const char* id : {"ellipsized", "clipped", "wrapped"}) {
    SCOPED_TRACE(id);
    const auto cut = win.get(id).cut_texts;
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].text, std::string_view(id) == "wrapped" ? "Start headless" : "Add server");
    EXPECT_LE(cut[0].shown_width, 60.5f);
  }
  EXPECT_NEAR(win.get("clipped").cut_texts[0].shown_width, 40, 0.5f);
}

}  // namespace
}  // namespace vn_ui
