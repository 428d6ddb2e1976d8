// Views rendered into a headless window: frames, clicks, hover, keys, focus, scrolling, lists,
// drops and text input.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <functional>
#include <string>
#include <vector>

#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"
#include "fn_view.hpp"

namespace vn_ui {
namespace {

// Drives small views through a headless window and checks what a user would see. A test sets up an
// app, a root view and a window of fixed size, sends input through the harness, then reads back
// bounds, texts, colours or a log its handlers filled. Roots made by view_of are lambdas that
// capture the test's locals by reference, so those locals are declared before the window that
// renders from them. A test that flips such a local, or replaces the view's body, calls refresh()
// so that the next frame is built anew.
class Counter : public View {
 public:
  Element render(Context& cx) override {
    return div().size_full().flex_col().p(10).child(
        div()
            .id("count")
            .flex_row()
            .px(12)
            .h(30)
            .bg(0x121418)
            .border_1()
            .border_color(0x23262c)
            .hover([](Style& s) { s.bg(0x1a1d22); })
            .on_click(cx.listener(this,
                                  [](Counter& self, const ClickEvent& e, Context& cx) {
                                    // Adding the event's count instead of 1 tells one double click
                                    // from two single ones: a click with count 2 takes n from 1 to
                                    // 3.
                                    self.n += e.click_count();
                                    // Only render() reads n, so the view has to be told that it
                                    // changed or the old text could stay in the frame.
                                    cx.notify();
                                  }))
            .child(text(fmt::format("{} clicks", n)).text_color(0xe6e8eb)));
  }
  int n = 0;
};

TEST(Window, ClickChangesStateAndTheNextFrameShowsIt) {
  TestApp app;
  auto view = std::make_shared<Counter>();
  TestWindow win(app, view, {400, 300});
  EXPECT_EQ(win.text("count"), "0 clicks");
  // The padding of 10 sets the origin and takes 20 off the width of 400; the column stretches the
  // child across the remaining 380.
  EXPECT_EQ(win.bounds("count"), bounds(10, 10, 380, 30));
  win.click("count");
  EXPECT_EQ(win.text("count"), "1 clicks");
  win.click("count", {}, 2);
  EXPECT_EQ(win.text("count"), "3 clicks");
  // Pressing on the button and releasing elsewhere is no click.
  win.mouse_down(win.bounds("count").center());
  // The release is still inside the window but well below the button, which ends at y 40.
  win.mouse_up({200, 200});
  EXPECT_EQ(win.text("count"), "3 clicks");
}

TEST(Window, HoverRestylesOnlyTheTopmostElementsUnderThePointer) {
  TestApp app;
  bool overlay = false;
  auto v = view_of([&](Fn&, Context&) {
    return div()
        .size_full()
        .child(div().id("button").w(100).h(40).bg(0x121418).hover([](Style& s) { s.bg(0x8b919c); }))
        .when(overlay, [](Element e) {
          // The builder receives the element by value and has to hand it back, so it is moved
          // through child() rather than copied.
          return std::move(e).child(div().id("backdrop").absolute().inset(0).bg(rgba(0x000000, 0.5f)));
        });
  });
  TestWindow win(app, v, {300, 200});
  Point on_button = win.bounds("button").center();
  EXPECT_EQ(to_rgb_hex(win.color_at(on_button)), 0x121418u);
  win.move_to(on_button);
  EXPECT_EQ(to_rgb_hex(win.color_at(on_button)), 0x8b919cu);
  EXPECT_TRUE(win.get("button").hovered);
  win.move_to({250, 150});
  EXPECT_EQ(to_rgb_hex(win.color_at(on_button)), 0x121418u);

  // An overlay over the button takes the hover (and paints half black over it).
  overlay = true;
  // The view has no way to notice that a captured bool changed; without the refresh the pointer
  // would meet the old tree, which has no backdrop.
  win.window().refresh();
  win.move_to(on_button);
  EXPECT_FALSE(win.get("button").hovered);
  EXPECT_TRUE(win.get("backdrop").hovered);
  // Half of 0x12, 0x14 and 0x18 is 0x09, 0x0a and 0x0c. The base is the button's plain colour, so
  // the result also proves that its hover style is off.
  EXPECT_EQ(to_rgb_hex(win.color_at(on_button)), 0x090a0cu);  // half black over #121418
}

TEST(Window, HoverOfAContainerRestylesTheTextsInside) {
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().child(div()
                                       .id("mode-line")
                                       .text_color(0xa9aeb7)
                                       .hover([](Style& s) { s.underline().text_color(0xe6e8eb); })
                                       .child(text("▸▸ ask permissions").id("label")));
  });
  TestWindow win(app, v, {300, 100});
  // Draws a frame and returns a copy of its first text primitive. The view holds a single text, so
  // that one is the label; an empty TextPrim means that no text was painted.
  auto label = [&] {
    for (const Primitive& p : win.draw().primitives()) {
      if (auto* t = std::get_if<TextPrim>(&p)) return *t;
    }
    return TextPrim{};
  };
  // Looks for the underline in the Pango attributes of the painted layout, since the primitive's
  // colour says nothing about it.
  auto underlined = [&] {
    bool found = false;
    PangoAttrList* attrs = pango_layout_get_attributes(label().layout->pango());
    // Pango returns a new list holding copies of the attributes, so both the list and its elements
    // are freed below. A null list passes through the loop and the free without effect.
    GSList* list = attrs ? pango_attr_list_get_attributes(attrs) : nullptr;
    for (GSList* l = list; l; l = l->next) {
      auto* a = static_cast<PangoAttribute*>(l->data);
      // The type is checked before the cast because only some attributes are PangoAttrInt. An
      // underline attribute may also carry PANGO_UNDERLINE_NONE, which switches underlining off
      // and must not count.
      if (a->klass->type == PANGO_ATTR_UNDERLINE &&
          reinterpret_cast<PangoAttrInt*>(a)->value != PANGO_UNDERLINE_NONE) {
        found = true;
      }
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
    return found;
  };
  // An assertion, not an expectation: underlined() dereferences the layout, so the test has to end
  // here if there is none.
  ASSERT_TRUE(label().layout);
  EXPECT_EQ(to_rgb_hex(label().color), 0xa9aeb7u);
  EXPECT_FALSE(underlined());
  // The pointer goes to the label while the hover style sits on its parent: being over a
  // descendant counts as hovering the container, and the text takes its colour and underline from
  // there.
  win.hover("label");
  EXPECT_EQ(to_rgb_hex(label().color), 0xe6e8ebu);
  EXPECT_TRUE(underlined());
  win.move_to({290, 90});
  EXPECT_FALSE(underlined());
}

TEST(Window, GroupHoverShowsAnInvisibleChildThatOnlyThenTakesClicks) {
  TestApp app;
  int copies = 0;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().child(div()
                                       .id("card")
                                       .relative()
                                       .group("msg-group-1")
                                       .w(200)
                                       .h(100)
                                       .child(div()
                                                  .id("copy-1")
                                                  .absolute()
                                                  .top(-10)
                                                  .right(0)
                                                  .w(40)
                                                  .h(20)
                                                  .bg(0x111317)
                                                  .invisible()
                                                  .group_hover("msg-group-1", [](Style& s) { s.visible(); })
                                                  .on_click([&](const ClickEvent&, Context&) { ++copies; })));
  });
  TestWindow win(app, v, {300, 200});
  // The right edge meets the card's at 200, so x is 200 - 40 = 160. The top of -10 leaves y from 0
  // to 10 inside the card, which is where the click below lands.
  EXPECT_EQ(win.bounds("copy-1"), bounds(160, -10, 40, 20));
  EXPECT_FALSE(win.get("copy-1").visible);
  // The pointer over the part of the button inside the card hovers the group.
  win.click_at({180, 5});
  // The button was invisible in the frame before the click, so the group hover caused by the
  // pointer's arrival has to take effect before the press looks for its target.
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(win.get("copy-1").visible);
  win.move_to({280, 180});
  EXPECT_FALSE(win.get("copy-1").visible);
}

TEST(Window, EventsBubbleFromTheDeepestElementUntilStopped) {
  TestApp app;
  std::vector<std::string> seen;
  bool stop_inner = false;
  auto v = view_of([&](Fn&, Context&) {
    // Makes a handler that records its name. The generic event parameter lets one helper serve
    // both clicks and mouse presses. The name and flag are copied because they are parameters of
    // this helper and end with its call; the log and the switch are references to the test's
    // locals.
    auto log = [&](std::string name, bool stop) {
      return [&seen, name, stop, &stop_inner](const auto&, Context& cx) {
        seen.push_back(name);
        // The name is recorded before stopping, so a handler that stops the event still shows in
        // the log. Both flags are needed: only "inner" is made with stop set, and stop_inner turns
        // it on halfway through the test.
        if (stop && stop_inner) cx.stop_propagation();
      };
    };
    return div()
        .id("root")
        .size_full()
        .on_click(log("root", false))
        .on_mouse_down(MouseButton::Left, log("root-down", false))
        .child(div()
                   .id("outer")
                   .p(10)
                   .on_click(log("outer", false))
                   .child(div()
                              .id("inner")
                              .w(20)
                              .h(20)
                              .on_click(log("inner", true))
                              .on_mouse_down(MouseButton::Right, log("inner-right", false))));
  });
  TestWindow win(app, v, {100, 100});
  win.click("inner");
  // The press is dispatched before the click that the release completes, hence "root-down" first;
  // the click then climbs from the innermost element outwards.
  EXPECT_EQ(seen, (std::vector<std::string>{"root-down", "inner", "outer", "root"}));
  seen.clear();
  // No refresh is needed: the handler reads this through its reference when it runs, not when the
  // view renders.
  stop_inner = true;
  win.click("inner");
  // The press still reaches the root, because only the click handler of "inner" stops its event.
  EXPECT_EQ(seen, (std::vector<std::string>{"root-down", "inner"}));
  seen.clear();
  // A right press passes by the root's handler, which is registered for the left button, and the
  // on_click handlers stay silent too.
  win.click_at(win.bounds("inner").center(), {}, 1, MouseButton::Right);
  EXPECT_EQ(seen, (std::vector<std::string>{"inner-right"}));
}

TEST(Window, ClickSeesModifiersAndCount) {
  TestApp app;
  std::vector<std::pair<Modifiers, int>> clicks;
  auto v = view_of([&](Fn&, Context&) {
    return div().id("b").size_full().on_click(
        [&](const ClickEvent& e, Context&) { clicks.emplace_back(e.modifiers(), e.click_count()); });
  });
  TestWindow win(app, v, {50, 50});
  Modifiers cmd;
  cmd.platform = cmd.control = true;
  win.click("b", cmd, 1);
  win.click("b", {}, 2);
  // Two entries, not three: a click with count 2 arrives as one event. The assertion also guards
  // the indexing below.
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_TRUE(clicks[0].first.platform);
  EXPECT_EQ(clicks[0].second, 1);
  EXPECT_FALSE(clicks[1].first.any());
  EXPECT_EQ(clicks[1].second, 2);
}

TEST(Window, DragsKeepReachingThePressedElementOutsideIt) {
  TestApp app;
  std::vector<std::string> seen;
  auto v = view_of([&](Fn&, Context&) { return div().size_full().flex_row().children({}); });
  // Replaces the placeholder body before the window exists, so the first frame is already built
  // from this one.
  v->body = [&](Fn&, Context&) {
    return div()
        .size_full()
        .flex_row()
        .child(div()
                   .id("pane")
                   .w(50)
                   .h_full()
                   .on_mouse_move([&](const MouseMoveEvent& e, Context&) {
                     // The second value tells whether a button was held during the move, which
                     // separates a drag from plain hovering.
                     seen.push_back(fmt::format("move {} {}", e.position.x, e.pressed_button.has_value()));
                   })
                   .on_mouse_up(MouseButton::Left,
                                [&](const MouseUpEvent& e, Context&) {
                                  seen.push_back(fmt::format("up {}", e.position.x));
                                }))
        .child(div().id("other").flex_1());
  };
  TestWindow win(app, v, {100, 100});
  win.mouse_down({10, 10});
  win.move_to({30, 10}, MouseButton::Left);
  // x 80 lies over "other", beyond the pane's width of 50; the pane hears of it only because the
  // press began there.
  win.move_to({80, 10}, MouseButton::Left);
  win.mouse_up({90, 10});
  win.move_to({70, 10});
  // The first entry comes from mouse_down, which brings the pointer to its point before pressing.
  // The last move, to 70, is absent: the release ended the pane's hold on the pointer, and the
  // pane is not under it.
  EXPECT_EQ(seen, (std::vector<std::string>{"move 10 false", "move 30 true", "move 80 true", "up 90"}));
}

// A text field in miniature: focusable, takes keys and committed text.
class Field : public View, public InputHandler {
 public:
  // Ties the parts together: render() tracks it, a press focuses it, and painting registers the
  // input handler under it.
  FocusHandle focus = FocusHandle::create();
  std::string text;
  // Text still being composed by the input method. It is drawn after the committed text but kept
  // apart from it, so a commit or a new composition can replace it whole.
  std::string marked;
  std::vector<std::string> keys;

  Element render(Context& cx) override {
    // Works only while a shared_ptr owns the field, as Form's member does. The canvas callback
    // gets a weak pointer, so an element tree does not keep the field alive.
    auto self = std::static_pointer_cast<Field>(shared_from_this());
    return div()
        .id("field")
        .relative()
        .w(200)
        .h(30)
        .track_focus(focus)
        .on_key_down(cx.listener(this,
                                 [](Field& f, const KeyDownEvent& e, Context& cx) {
                                   f.keys.push_back(e.keystroke.key);
                                   // During a composition, backspace belongs to the input method,
                                   // so it is neither applied nor stopped here.
                                   if (e.keystroke.key == "backspace" && f.marked.empty()) {
                                     if (!f.text.empty()) f.text.pop_back();
                                     // Stops the key even when there was no text to remove, so the
                                     // root does not see a backspace the field has claimed. Other
                                     // keys go on bubbling.
                                     cx.stop_propagation();
                                   }
                                 }))
        .on_mouse_down(MouseButton::Left, cx.listener(this, [](Field& f, const MouseDownEvent&,
                                                               Context& cx) { cx.focus(f.focus); }))
        .child(vn_ui::text(text + marked))
        .child(canvas([weak = std::weak_ptr<Field>(self)](Bounds b, Painter& p) {
                 // Registration happens while painting, so a field takes text only once a frame
                 // containing it has been drawn. The canvas covers the whole field, which makes b
                 // the field's own bounds.
                 if (auto f = weak.lock()) p.handle_input(f->focus, f, b);
               })
                   .absolute()
                   .inset(0));
  }

  // The queries give fixed answers: an empty selection, no marked range, no text. The edits below
  // likewise ignore the ranges passed to them and work at the end of the text.
  std::optional<Utf16Selection> selected_text_range(Context&) override { return Utf16Selection{}; }
  std::optional<Utf16Range> marked_text_range(Context&) override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range*, Context&) override { return ""; }
  // A commit replaces the composition and is appended: with text "h" and marked "ni", committing
  // "你" leaves "h你" and nothing marked.
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view t, Context& cx) override {
    marked.clear();
    text += t;
    cx.notify();
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view t,
                                      std::optional<Utf16Range>, Context& cx) override {
    // The new composition replaces the previous one entirely; committed text is untouched.
    marked = t;
    cx.notify();
  }
  void unmark_text(Context& cx) override {
    marked.clear();
    cx.notify();
  }
  std::optional<Bounds> bounds_for_range(Utf16Range, Bounds b, Context&) override { return b; }
  std::optional<size_t> character_index_for_point(Point, Context&) override { return std::nullopt; }
};

class Form : public View {
 public:
  // Made once with the form, not in render(), so text, focus and logs survive from frame to frame.
  std::shared_ptr<Field> field = std::make_shared<Field>();
  std::vector<std::string> root_keys;
  Element render(Context& cx) override {
    return div()
        .id("form")
        .size_full()
        .on_key_down(cx.listener(this,
                                 [](Form& self, const KeyDownEvent& e, Context& cx) {
                                   self.root_keys.push_back(e.keystroke.key);
                                   // Claims one shortcut at the root. Other keys are only
                                   // recorded, which leaves them unclaimed.
                                   if (e.keystroke.key == "b" && e.keystroke.modifiers.platform)
                                     cx.stop_propagation();
                                 }))
        .child(field);
  }
};

TEST(Window, KeysBubbleFromTheFocusedElementAndTypedTextReachesItsInputHandler) {
  TestApp app;
  auto form = std::make_shared<Form>();
  TestWindow win(app, form, {400, 300});
  // Nothing focused: only the root hears keys, and typed text goes nowhere.
  EXPECT_FALSE(win.key("a"));
  EXPECT_EQ(form->root_keys, std::vector<std::string>{"a"});
  EXPECT_EQ(form->field->text, "");

  // Focus comes from the field's own mouse-down handler, which calls cx.focus.
  win.click("field");
  EXPECT_TRUE(form->field->focus.is_focused(win.window()));
  win.key("h");
  win.key("i");
  // The letters arrive through replace_text_in_range; the key handler only logs them. As it does
  // not stop them, they also appear in root_keys.
  EXPECT_EQ(form->field->text, "hi");
  EXPECT_EQ(win.text("field"), "hi");
  EXPECT_EQ(form->field->keys, (std::vector<std::string>{"h", "i"}));
  EXPECT_EQ(form->root_keys, (std::vector<std::string>{"a", "h", "i"}));

  // A key the field stops never reaches the root; one it ignores does.
  EXPECT_TRUE(win.key("backspace"));
  EXPECT_EQ(form->field->text, "h");
  EXPECT_TRUE(win.key("cmd-b"));
  EXPECT_EQ(form->root_keys.back(), "b");

  // The input method's composition, then its commit.
  win.preedit("ni", 2);
  // The element shows text and marked together, "h" + "ni", while the committed text is still "h".
  EXPECT_EQ(win.text("field"), "hni");
  win.type("你");
  EXPECT_EQ(form->field->text, "h你");
  EXPECT_EQ(win.text("field"), "h你");

  // Focus elsewhere: the field no longer takes text.
  win.window().blur();
  win.type("x");
  EXPECT_EQ(form->field->text, "h你");
}

// A field that takes every key offered to it as the key arrives.
class EagerField : public Field {
 public:
  std::vector<std::string> ahead;
  // Returning true claims the key. The log lets the test tell a key that was not offered from one
  // that was refused.
  bool send_key_ahead(const Keystroke& k, std::optional<std::string_view>) override {
    ahead.push_back(k.key);
    return true;
  }
};

// A key is offered ahead (before the window dispatches it) to the focused input handler only
// when nothing else could take it: no window binding for it, no key handler above the focused
// element, no modal layer.
TEST(Window, KeysAreOfferedAheadOnlyWhenNothingElseCouldTakeThem) {
  // Each setup after kPlain changes one thing, so a false result shows that this one thing is
  // enough to prevent the offer.
  enum class Setup { kPlain, kParentHandlesKeys, kModalLayer, kBinding, kUnfocused };
  const std::pair<Setup, bool> cases[] = {
      {Setup::kPlain, true},    {Setup::kParentHandlesKeys, false}, {Setup::kModalLayer, false},
      {Setup::kBinding, false}, {Setup::kUnfocused, false},
  };
  for (const auto& [setup, offered] : cases) {
    // Names the case by its number when an expectation inside the loop fails.
    SCOPED_TRACE(static_cast<int>(setup));
    TestApp app;
    auto field = std::make_shared<EagerField>();
    // The explicit copy is there because a structured binding cannot be captured by a bare [&]
    // before C++20.
    auto root = view_of([&, setup = setup](Fn&, Context&) {
      Element parent = div().id("parent").child(field);
      // The handler does nothing: that it exists is enough to hold the key back.
      if (setup == Setup::kParentHandlesKeys) parent.on_key_down([](const KeyDownEvent&, Context&) {});
      // The layer holds the keys; the field inside it still gets them, the ordinary way.
      if (setup == Setup::kModalLayer)
        parent = div().id("layer").modal().w(300).h(100).child(std::move(parent));
      return div().size_full().child(std::move(parent));
    });
    TestWindow win(app, root, {400, 300});
    if (setup != Setup::kUnfocused) win.window().focus(field->focus);
    // Declared outside the condition so that the binding is held until the end of the iteration,
    // past the key being sent.
    Subscription binding;
    if (setup == Setup::kBinding)
      binding = win.window().bind_key("a", "", [](const KeyDownEvent&, Context&) {});
    // The field registers as input handler when painted, so a frame is drawn after focus and
    // binding are set and before the key is sent.
    win.draw();
    EXPECT_EQ(win.window().send_key_ahead(Keystroke::parse("a"), "a"), offered);
    EXPECT_EQ(field->ahead.size(), offered ? 1u : 0u);
  }
}

TEST(Window, WheelScrollsTheInnermostContainerThatCanStillMove) {
  TestApp app;
  // Lives outside the view so that the test can read and steer the offset between renders.
  ScrollHandle outer;
  auto v = view_of([&](Fn&, Context&) {
    auto rows = [](std::string prefix, int n, float h) {
      std::vector<Element> out;
      // Without flex_none the rows could shrink to fit their container, and there would be nothing
      // to scroll.
      for (int i = 0; i < n; ++i) out.push_back(div().id(fmt::format("{}{}", prefix, i)).h(h).flex_none());
      return out;
    };
    return div().size_full().child(
        div()
            .id("outer")
            .h(100)
            .flex_col()
            .overflow_y_scroll()
            .track_scroll(outer)
            .child(
                div().id("inner").h(50).flex_none().flex_col().overflow_y_scroll().children(rows("i", 3, 25)))
            .children(rows("o", 4, 40)));
  });
  TestWindow win(app, v, {100, 200});
  win.draw();
  // The content is the inner list's 50 plus four rows of 40, seen through a height of 100, which
  // leaves 110 to scroll.
  EXPECT_EQ(outer.max_offset().y, 50 + 160 - 100);
  // The inner list scrolls first (25 px of its 75 of content beyond 50), then the outer one.
  win.scroll("inner", ScrollDelta::pixels(0, -20));
  EXPECT_EQ(win.bounds("i0").origin.y, -20);
  EXPECT_EQ(outer.offset().y, 0);
  win.scroll("inner", ScrollDelta::pixels(0, -20));
  // Only 5 of the 20 pixels were left to the inner list. The other 15 are dropped, not handed on:
  // the outer offset is 20 after the next event, not 35.
  EXPECT_EQ(win.bounds("i0").origin.y, -25);
  win.scroll("inner", ScrollDelta::pixels(0, -20));
  EXPECT_EQ(outer.offset().y, 20);
  EXPECT_EQ(win.bounds("o0").origin.y, 50 - 20);
  // Lines count 20 px; positive deltas go back up.
  win.scroll("outer", ScrollDelta::lines(0, 1));
  // One line up is 20 pixels, which exactly undoes the outer scroll.
  EXPECT_EQ(outer.offset().y, 0);
  // A request to scroll to the bottom lands at the next layout, however far that is.
  outer.scroll_to_bottom();
  win.window().refresh();
  win.draw();
  EXPECT_EQ(outer.offset().y, 110);
  // At offset 110 the inner list, 50 tall at the top of the content, is wholly above the view;
  // "o3" spans 170 to 210 and so shows at 60 to 100.
  EXPECT_FALSE(win.get("inner").visible);
  EXPECT_TRUE(win.get("o3").visible);
}

TEST(Window, UniformListBuildsOnlyTheRowsInView) {
  TestApp app;
  std::vector<std::pair<size_t, size_t>> built;
  auto v = view_of([&](Fn&, Context&) {
    return div().size_full().flex_col().child(
        uniform_list("files", 1000, [&](size_t first, size_t end, Context&) {
          // Records the half-open range of rows asked for, so built.back() is what the latest
          // frame needed.
          built.emplace_back(first, end);
          std::vector<Element> rows;
          for (size_t i = first; i < end; ++i)
            rows.push_back(div().id(fmt::format("row-{}", i)).h(24).child(fmt::format("file {}", i)));
          return rows;
        }).h(100));
  });
  TestWindow win(app, v, {200, 300});
  EXPECT_EQ(win.bounds("row-0"), bounds(0, 0, 200, 24));
  EXPECT_EQ(win.bounds("row-4"), bounds(0, 96, 200, 24));
  EXPECT_FALSE(win.exists("row-5"));
  // Rows 0 to 4 cover 120 pixels of the 100 in view; the fifth starts at 96 and shows 4 pixels,
  // and a sixth would start at 120.
  EXPECT_EQ(built.back(), std::make_pair(size_t{0}, size_t{5}));
  win.scroll("files", ScrollDelta::pixels(0, -24 * 500 - 12));
  EXPECT_FALSE(win.exists("row-499"));
  EXPECT_EQ(win.bounds("row-500"), bounds(0, -12, 200, 24));
  EXPECT_EQ(win.text("row-504"), "file 504");
  // The offset is 12012: row 499 ended at 12000, row 500 begins 12 above the top, and the view's
  // bottom at 12112 falls in row 504, which starts at 12096.
  EXPECT_EQ(built.back(), std::make_pair(size_t{500}, size_t{505}));
  // The far end stops at the last row.
  win.scroll("files", ScrollDelta::pixels(0, -1e6f));
  // The offset stops at 1000 * 24 - 100 = 23900, so the last row, at 23976, lands at 76 and ends
  // flush with the list.
  EXPECT_EQ(win.bounds("row-999"), bounds(0, 76, 200, 24));
}

TEST(Window, ScopedIdsKeepTheirOwnStateInEachList) {
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    auto list = [](const char* id) {
      std::vector<Element> rows;
      // Both lists reuse the ids "0" to "5", so a row or a scroll offset can be told apart only by
      // the list's id above it.
      for (int i = 0; i < 6; ++i) rows.push_back(div().id(fmt::format("{}", i)).h(30).flex_none());
      return div().id(id).h(60).flex_col().overflow_y_scroll().children(std::move(rows));
    };
    return div().size_full().flex_row().child(list("left").w(50)).child(list("right").w(50));
  });
  TestWindow win(app, v, {100, 100});
  win.scroll("right", ScrollDelta::pixels(0, -30));
  win.window().refresh();  // state must survive a full render
  win.draw();
  EXPECT_EQ(win.window().ids_at({25, 5}), (std::vector<std::string>{"0", "left"}));
  // Scrolling by 30 moved the right list by exactly one row, while the left one still starts at
  // "0". ids_at lists the innermost id first.
  EXPECT_EQ(win.window().ids_at({75, 5}), (std::vector<std::string>{"1", "right"}));
}

TEST(Window, FilesDroppedGoToTheNearestDropTargetWhichShowsTheDragOver) {
  TestApp app;
  std::vector<std::filesystem::path> dropped;
  auto v = view_of([&](Fn&, Context&) {
    return div()
        .size_full()
        .flex_col()
        .child(div().id("top").h(50))
        .child(div()
                   .id("composer")
                   .h(50)
                   .bg(0x111317)
                   .drag_over([](Style& s) { s.bg(0x7aa2ff); })
                   .on_drop([&](const FileDropEvent& e, Context&) { dropped = e.paths; })
                   .child(div().id("inside").size(20)));
  });
  TestWindow win(app, v, {100, 100});
  EXPECT_EQ(to_rgb_hex(win.color_of("composer")), 0x111317u);
  // "inside" has no drop handler or drag style of its own; its parent is found by walking up from
  // it.
  win.drag_files_over("inside");
  EXPECT_EQ(to_rgb_hex(win.color_of("composer")), 0x7aa2ffu);
  win.drag_leave();
  EXPECT_EQ(to_rgb_hex(win.color_of("composer")), 0x111317u);
  win.drop_files("top", {"/tmp/a"});
  // Nothing above "top" takes drops either, so the files go nowhere rather than to the sibling
  // composer.
  EXPECT_TRUE(dropped.empty());
  win.drop_files("inside", {"/tmp/a.png", "/tmp/b.txt"});
  EXPECT_EQ(dropped, (std::vector<std::filesystem::path>{"/tmp/a.png", "/tmp/b.txt"}));
}

TEST(Window, LaterChildrenPaintOverEarlierOnesWithOpacityAndClips) {
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    return div()
        .size_full()
        .bg(0x0b0c0e)
        .child(
            div().id("clip").w(50).h(50).overflow_hidden().child(div().id("big").w(100).h(100).bg(0xff0000)))
        .child(div().id("faded").absolute().left(20).top(20).w(10).h(10).bg(0x00ff00).opacity(0.5f));
  });
  TestWindow win(app, v, {100, 100});
  EXPECT_EQ(to_rgb_hex(win.color_at({10, 10})), 0xff0000u);
  EXPECT_EQ(to_rgb_hex(win.color_at({70, 70})), 0x0b0c0eu);  // clipped away
  Rgba mixed = win.color_at({25, 25});
  // Green at half opacity over the red box gives half of each; the tolerance leaves room for
  // rounding to 8-bit channels.
  EXPECT_NEAR(mixed.r, 0.5, 0.01);
  EXPECT_NEAR(mixed.g, 0.5, 0.01);
  // Only the topmost element and its ancestors count: the red boxes beneath are siblings'
  // branches, and the root has no id.
  EXPECT_EQ(win.window().ids_at({25, 25}), (std::vector<std::string>{"faded"}));
  // The point is within the 100 by 100 box of "big" but outside its parent's clip, so clipping
  // hides it from the pointer as well as from view.
  EXPECT_EQ(win.window().ids_at({70, 70}), std::vector<std::string>{});
}

TEST(Window, ARedrawOfUnchangedViewsShapesNoTextAgain) {
  TestApp app;
  auto v = view_of([&](Fn&, Context&) {
    std::vector<Element> rows;
    for (int i = 0; i < 50; ++i)
      rows.push_back(div().child(text(fmt::format("row {} of the list", i)).truncate()));
    return div().size_full().flex_col().children(std::move(rows));
  });
  TestWindow win(app, v, {300, 2000});
  win.draw();
  // Taken after a first draw, so the initial shaping is not counted. From here on TextSystem::get
  // should find the same texts and styles in its cache.
  uint64_t shaped = app.app().text().layouts_shaped();
  uint64_t renders = win.window().frames_rendered();
  for (int i = 0; i < 3; ++i) {
    win.window().refresh();
    win.draw();
  }
  EXPECT_EQ(win.window().frames_rendered(), renders + 3);
  EXPECT_EQ(app.app().text().layouts_shaped(), shaped);
  // Texts that left the window stay cached (within the cache's budget): coming back to them
  // shapes nothing either.
  auto rows = std::move(v->body);
  // A body without text, drawn for several frames, so that the rows can come back only from the
  // cache and not from the frame before.
  v->body = [](Fn&, Context&) { return div(); };
  for (int i = 0; i < 3; ++i) {
    win.window().refresh();
    win.draw();
  }
  v->body = std::move(rows);
  win.window().refresh();
  win.draw();
  EXPECT_EQ(app.app().text().layouts_shaped(), shaped);
}

TEST(Window, PathPromptAnswersOnTheMainThread) {
  TestApp app;
  std::optional<std::vector<std::filesystem::path>> got;
  int answers = 0;
  auto v = view_of([&](Fn&, Context& cx) {
    return div().id("attach").size_full().on_click([&](const ClickEvent&, Context& cx2) {
      // Uses the context given to the handler, since the click comes after render() has returned.
      // The answer's lambda refers only to the test's locals, which outlive the prompt.
      cx2.window().prompt_for_paths(
          {.files = true, .directories = false, .multiple = true, .prompt = "Attach"}, [&](auto paths) {
            got = std::move(paths);
            ++answers;
          });
    });
    (void)cx;
  });
  TestWindow win(app, v, {50, 50});
  win.click("attach");
  // The harness only logs the request; no answer comes until answer_prompt. The assertion guards
  // the dereferences that follow.
  ASSERT_TRUE(win.log().prompt.has_value());
  EXPECT_EQ(win.log().prompt->prompt, "Attach");
  EXPECT_TRUE(win.log().prompt->multiple);
  win.answer_prompt(std::vector<std::filesystem::path>{"/tmp/x"});
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(got, (std::vector<std::filesystem::path>{"/tmp/x"}));
  win.click("attach");
  win.answer_prompt(std::nullopt);
  EXPECT_EQ(answers, 2);
  // A cancelled prompt still calls back, with an empty optional that replaces the earlier paths;
  // the count of 2 shows that it was not merely dropped.
  EXPECT_FALSE(got.has_value());
}

TEST(Window, WhenPresentedWaitsForTheFrameItWasAskedInToBeOnScreen) {
  TestApp app;
  std::vector<std::string> ran;
  auto v = view_of([&](Fn& self, Context& cx) {
    // Asks in the first render only; otherwise later frames would add entries of their own to the
    // log.
    if (self.renders == 1) cx.window().when_presented([&] { ran.push_back("first frame"); });
    return div().id("root").size_full();
  });
  TestWindow win(app, v, {50, 50});
  Window& w = win.window();
  // Rendered and painted, not yet on screen.
  w.draw();
  EXPECT_TRUE(ran.empty());
  w.mark_presented();
  EXPECT_EQ(ran, (std::vector<std::string>{"first frame"}));

  // Asked between frames: a present with nothing newly painted does not run it, the next painted
  // frame's does; asked again from inside, it waits for the frame after that.
  w.when_presented([&] {
    // Asking again from within the callback must not run in the same present, or a callback that
    // keeps asking would loop.
    ran.push_back("next frame");
    w.when_presented([&] { ran.push_back("asked while presenting"); });
  });
  w.mark_presented();
  EXPECT_EQ(ran.size(), 1u);
  w.refresh();
  w.draw();
  w.mark_presented();
  EXPECT_EQ(ran, (std::vector<std::string>{"first frame", "next frame"}));
  w.mark_presented();
  // Presenting again without a new paint runs nothing, just as before the first refresh.
  EXPECT_EQ(ran.size(), 2u);
  w.repaint();
  w.draw();
  w.mark_presented();
  EXPECT_EQ(ran, (std::vector<std::string>{"first frame", "next frame", "asked while presenting"}));
  // The first draw and the refresh rendered; repaint() gave a painted frame, enough to release the
  // last callback, without rendering the view again.
  EXPECT_EQ(v->renders, 2);
}

}  // namespace
}  // namespace vn_ui
