// Keys before elements: window bindings chosen by the key contexts of the focused element, and
// modal layers that take the pointer and the keys from what is behind them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vn_ui {
namespace {

// A terminal pane in miniature: Ctrl+letter becomes the control byte for the program, and the
// pane stops the key, as a real pane does.
class Term : public View {
 public:
  // The handle is made once with the view and handed to track_focus on every render, so a test can
  // focus the pane through it at any time and later renders keep the same focus.
  FocusHandle focus = FocusHandle::create();
  std::string sent;
  Element render(Context& cx) override {
    return div()
        .id("term")
        .key_context("Terminal")
        .w(200)
        .h(100)
        .track_focus(focus)
        .on_key_down(cx.listener(this, [](Term& t, const KeyDownEvent& e, Context& cx) {
          const Keystroke& k = e.keystroke;
          // Shift is not looked at, so a ctrl-shift letter would be sent as its control byte too
          // if no binding took it first. Keys with longer names, such as escape, and letters
          // without Control pass through untouched and keep bubbling.
          if (k.modifiers.control && k.key.size() == 1 && k.key[0] >= 'a' && k.key[0] <= 'z') {
            // Alt is sent as an escape byte ahead of the control byte, so the order matters:
            // ctrl-alt-b gives "\x1b\x02".
            if (k.modifiers.alt) t.sent += '\x1b';
            // Letters map to 1 through 26: for "b", 'b' - 'a' + 1 is 2, and for "c" it is 3.
            t.sent += static_cast<char>(k.key[0] - 'a' + 1);
            // Stopping the key is what makes win.key() report it as handled; the focus table
            // checks this for ctrl-c, which no binding takes.
            cx.stop_propagation();
          }
        }));
  }
};

// A field that records the keys and text it gets.
class Input : public View, public InputHandler {
 public:
  explicit Input(std::string id) : id_(std::move(id)) {}
  FocusHandle focus = FocusHandle::create();
  std::vector<std::string> keys;
  std::string typed;
  Element render(Context& cx) override {
    // shared_from_this() works only on an object already owned by a shared_ptr, so an Input must
    // be made with make_shared, as the views here do.
    auto self = std::static_pointer_cast<Input>(shared_from_this());
    return div()
        .id(id_)
        .relative()
        .w(200)
        .h(30)
        .track_focus(focus)
        .on_key_down(cx.listener(
            this, [](Input& f, const KeyDownEvent& e, Context&) { f.keys.push_back(e.keystroke.key); }))
        .child(canvas([weak = std::weak_ptr<Input>(self)](Bounds b, Painter& p) {
                 // The field offers itself as the text handler while it is painted, so it has to
                 // be drawn before typed text can reach it. The canvas is stretched over the whole
                 // field, which makes b the field's own area. The weak pointer keeps the paint
                 // callback from holding the field alive.
                 if (auto f = weak.lock()) p.handle_input(f->focus, f, b);
               })
                   .absolute()
                   .inset(0));
  }
  // The handler keeps no selection and no text model: the queries answer with fixed values, and
  // only replace_text_in_range records anything.
  std::optional<Utf16Selection> selected_text_range(Context&) override { return Utf16Selection{}; }
  std::optional<Utf16Range> marked_text_range(Context&) override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range*, Context&) override { return ""; }
  // The range is ignored and the text is appended, so typed lists everything inserted in order:
  // "x" and then "w" give "xw".
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view t, Context&) override { typed += t; }
  // Text still being composed is dropped, so only committed text shows up in typed.
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view, std::optional<Utf16Range>,
                                      Context&) override {}
  void unmark_text(Context&) override {}
  std::optional<Bounds> bounds_for_range(Utf16Range, Bounds b, Context&) override { return b; }
  std::optional<size_t> character_index_for_point(Point, Context&) override { return std::nullopt; }

 private:
  std::string id_;
};

// A workspace: a terminal, an editor field, and the window's panel toggles bound as the
// workbench binds them.
class Workspace : public View {
 public:
  std::shared_ptr<Term> term = std::make_shared<Term>();
  std::shared_ptr<Input> editor = std::make_shared<Input>("editor");
  std::vector<std::string> actions;
  // A binding lasts only as long as its Subscription, so these are kept for the life of the
  // workspace; clearing the vector would unbind all the chords.
  std::vector<Subscription> bindings;

  Element render(Context&) override {
    // The terminal adds its own "Terminal" context beneath this one. The editor adds none, so with
    // the editor focused the predicate "!Terminal" holds.
    return div().id("workspace").key_context("Workspace").size_full().flex_col().child(term).child(editor);
  }
  void toggle(const std::string& what, Context&) { actions.push_back(what); }
  void bind(Window& w) {
    // bind() is called outside render, where no Context is passed in, so it builds one for this
    // view in order to make handlers.
    Context cx(w.app(), &w, this);
    auto act = [&](std::string name) { return cx.handler(this, &Workspace::toggle, name); };
    // "!Terminal" also holds when nothing has the focus. With the terminal focused it fails, the
    // binding is passed over and ctrl-b goes on to the pane's key listener.
    bindings.push_back(w.bind_key("ctrl-b", "!Terminal", act("sidebar")));
    // This is the other half of the pair: it runs the same action under the opposite predicate, so
    // exactly one of the two chords is live for a given focus.
    bindings.push_back(w.bind_key("ctrl-shift-b", "Terminal", act("sidebar")));
    bindings.push_back(w.bind_key("ctrl-alt-b", "!Terminal", act("panel")));
    bindings.push_back(w.bind_key("ctrl-shift-alt-b", "Terminal", act("panel")));
  }
};

TEST(KeyBindings, WindowChordsDependOnWhetherATerminalHasTheFocus) {
  struct Case {
    const char* focus;  // "term", "editor" or "" for nothing
    const char* key;
    const char* action;        // the binding that ran, or ""
    const char* to_terminal;   // bytes the pane sent to its program
    const char* editor_heard;  // the key the editor field saw, or ""
  } cases[] = {
      // In a terminal Ctrl+letter is the program's; the window's chords take Shift.
      {"term", "ctrl-b", "", "\x02", ""},
      {"term", "ctrl-shift-b", "sidebar", "", ""},
      {"term", "ctrl-alt-b", "", "\x1b\x02", ""},
      {"term", "ctrl-shift-alt-b", "panel", "", ""},
      {"term", "ctrl-c", "", "\x03", ""},
      // Elsewhere the plain chords are the window's.
      {"editor", "ctrl-b", "sidebar", "", ""},
      {"editor", "ctrl-alt-b", "panel", "", ""},
      {"editor", "ctrl-shift-b", "", "", "b"},
      {"editor", "ctrl-x", "", "", "x"},
      {"", "ctrl-b", "sidebar", "", ""},
      {"", "ctrl-shift-b", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + " " + c.key);
    // Each case gets its own app, view and window, so the recorded actions, bytes and keys start
    // empty and no focus carries over.
    TestApp app;
    auto ws = std::make_shared<Workspace>();
    TestWindow win(app, ws, {400, 300});
    ws->bind(win.window());
    if (std::string_view(c.focus) == "term") win.window().focus(ws->term->focus);
    if (std::string_view(c.focus) == "editor") win.window().focus(ws->editor->focus);
    bool handled = win.key(c.key);
    EXPECT_EQ(ws->actions, c.action[0] ? std::vector<std::string>{c.action} : std::vector<std::string>{});
    // Comparing with a C string is sound here because the pane's bytes are 1 to 26 or the escape
    // byte, never zero, so nothing is cut short.
    EXPECT_EQ(ws->term->sent, c.to_terminal);
    EXPECT_EQ(ws->editor->keys,
              c.editor_heard[0] ? std::vector<std::string>{c.editor_heard} : std::vector<std::string>{});
    // A key a binding or the pane took is handled; one only heard by the field is not.
    EXPECT_EQ(handled, c.action[0] || c.to_terminal[0]);
  }
}

TEST(KeyBindings, ContextsComeFromTheFocusedElementAndItsAncestors) {
  TestApp app;
  auto ws = std::make_shared<Workspace>();
  TestWindow win(app, ws, {400, 300});
  win.draw();
  // With no element focused the root's context still counts, which is why the window's chords work
  // before anything is clicked.
  EXPECT_EQ(win.window().key_contexts(), std::vector<std::string>{"Workspace"});
  win.window().focus(ws->term->focus);
  win.draw();
  // The list runs from the focused element outwards, so the innermost context comes first.
  EXPECT_EQ(win.window().key_contexts(), (std::vector<std::string>{"Terminal", "Workspace"}));
  // A binding under both contexts needs both.
  std::vector<std::string> ran;
  // The returned Subscription has to stay in a named variable; if it were discarded, the binding
  // would be gone before the first key press.
  auto sub = win.window().bind_key("ctrl-k", "Workspace && Terminal",
                                   [&](const KeyDownEvent&, Context&) { ran.push_back("both"); });
  win.key("ctrl-k");
  win.window().focus(ws->editor->focus);
  // Only "Workspace" applies now, so the predicate fails and the key reaches the field, which
  // records "k" while ran keeps its single entry.
  win.key("ctrl-k");
  EXPECT_EQ(ran, std::vector<std::string>{"both"});
  EXPECT_EQ(ws->editor->keys, std::vector<std::string>{"k"});
}

TEST(KeyBindings, NewestBindingWinsAndDroppingItUnbinds) {
  TestApp app;
  auto ws = std::make_shared<Workspace>();
  TestWindow win(app, ws, {400, 300});
  std::vector<std::string> ran;
  // An empty predicate matches in every context, so this binding remains a candidate whatever has
  // the focus.
  auto older =
      win.window().bind_key("ctrl-p", "", [&](const KeyDownEvent&, Context&) { ran.push_back("older"); });
  // It is written as cmd-p but competes with ctrl-p above, since the two compare as the same
  // chord. The optional lets the test drop the binding with reset() halfway through.
  std::optional<Subscription> newer = win.window().bind_key(
      "cmd-p", "Workspace", [&](const KeyDownEvent&, Context&) { ran.push_back("newer"); });
  win.key("ctrl-p");
  newer.reset();
  win.key("ctrl-p");
  older = Subscription();
  // With both bindings dropped and nothing focused, no one takes the key, so it is reported as not
  // handled.
  EXPECT_FALSE(win.key("ctrl-p"));
  EXPECT_EQ(ran, (std::vector<std::string>{"newer", "older"}));

  // An action may remove its own binding while it runs.
  Subscription once;
  // The action captures once by reference, so the variable is declared first and filled when
  // bind_key returns. By the time a key runs the action, it holds the live subscription.
  once = win.window().bind_key("ctrl-o", "", [&](const KeyDownEvent&, Context&) {
    ran.push_back("once");
    // This releases the binding whose action is still running, so the window must tolerate the
    // list of bindings changing during dispatch. Nothing captured is used after this statement.
    once = Subscription();
  });
  win.key("ctrl-o");
  win.key("ctrl-o");
  EXPECT_EQ(ran.back(), "once");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "once"), 1);
}

TEST(KeyBindings, ChordsCompareKeyAndModifiersOnly) {
  struct Case {
    const char* binding;
    const char* pressed;
    bool match;
  } cases[] = {
      {"ctrl-b", "ctrl-b", true},
      {"ctrl-b", "cmd-b", true},  // Ctrl is the command key here
      {"cmd-b", "ctrl-b", true},
      {"ctrl-b", "ctrl-shift-b", false},
      {"ctrl-shift-b", "ctrl-b", false},
      {"ctrl-b", "ctrl-alt-b", false},
      {"ctrl-b", "b", false},
      {"ctrl-b", "ctrl-n", false},
      {"shift-tab", "shift-tab", true},
      {"escape", "escape", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.binding) + " vs " + c.pressed);
    // Both sides go through the same parser, so the table tests the comparison on parsed
    // keystrokes and not on spelling. Shift and Alt must agree exactly: an extra one on either
    // side is a mismatch.
    EXPECT_EQ(chord_matches(Keystroke::parse(c.binding), Keystroke::parse(c.pressed)), c.match);
  }
}

TEST(KeyBindings, PredicatesParseAndMatch) {
  using Ctx = std::vector<std::string>;
  struct Case {
    const char* text;
    Ctx contexts;
    bool match;
  } cases[] = {
      {"", {}, true},
      {"Terminal", {"Workspace", "Terminal"}, true},
      {"Terminal", {"Workspace"}, false},
      {"!Terminal", {"Workspace"}, true},
      {"!Terminal", {"Terminal"}, false},
      {"!!Terminal", {"Terminal"}, true},
      {"Editor && !Terminal", {"Editor"}, true},
      {"Editor && !Terminal", {"Editor", "Terminal"}, false},
      {"Editor&&Terminal", {"Terminal"}, false},
      // && binds tighter than ||.
      {"A || B && C", {"A"}, true},
      {"A || B && C", {"B"}, false},
      {"A || B && C", {"B", "C"}, true},
      {"sign-in_2", {"sign-in_2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = KeyContextPredicate::parse(c.text);
    // The assertion has to end the test on failure, because the next line dereferences the parsed
    // predicate. For precedence, "A || B && C" with only A present is true, whereas grouping the
    // || first would make it false.
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->matches(c.contexts), c.match);
  }
  // The grammar has no parentheses and no single |, two names need an operator between them, and
  // an operator needs its operands.
  for (const char* bad : {"&&", "Terminal &&", "!", "A B", "(A)", "A |", "A ||| B"}) {
    SCOPED_TRACE(bad);
    auto p = KeyContextPredicate::parse(bad);
    ASSERT_FALSE(p);
    // The error must quote the whole predicate, not just the token that failed, so that a bad
    // binding can be found by its text.
    EXPECT_NE(p.error().full().find(fmt::format("bad key context \"{}\"", bad)), std::string::npos)
        << p.error().full();
  }
  TestApp app;
  auto ws = std::make_shared<Workspace>();
  TestWindow win(app, ws, {100, 100});
  // parse() returns its error, but bind_key throws it as std::invalid_argument. The empty handler
  // does not matter because the call never gets as far as storing it.
  EXPECT_THROW(win.window().bind_key("ctrl-b", "Terminal &&", {}), std::invalid_argument);
}

// A page with a field behind a dialog that may be open.
class Page : public View {
 public:
  std::shared_ptr<Input> behind = std::make_shared<Input>("behind");
  std::shared_ptr<Input> name = std::make_shared<Input>("name");
  // Setting this from a test does not redraw anything, so the test must call refresh() afterwards;
  // the dialog's own listener calls notify() instead.
  bool open = false;
  std::vector<std::string> log;

  Element render(Context& cx) override {
    // The returned lambda takes its event as const auto&, so one recorder serves key, click and
    // wheel listeners. All of them append to the same log, which makes the order across event
    // kinds checkable.
    auto logger = [this](std::string what) {
      return [this, what](const auto&, Context&) { log.push_back(what); };
    };
    return div()
        .id("page")
        .size_full()
        .on_key_down(logger("page key"))
        .child(div()
                   .id("button")
                   .w(100)
                   .h(30)
                   .hover([](Style& s) { s.bg(0x333333); })
                   .on_click(logger("button click"))
                   .on_scroll_wheel(logger("button wheel")))
        .child(behind)
        .when(open, [&](Element e) {
          // The layer is a child of the page, yet keys that bubble up to it do not go on to the
          // page's own key listener: no "page key" is logged while the dialog is open.
          return std::move(e).child(
              div()
                  .id("backdrop")
                  .modal()
                  .absolute()
                  .inset(0)
                  .bg(rgba(0x000000, 0.5f))
                  .flex_col()
                  .items_center()
                  .justify_center()
                  .on_click(logger("backdrop click"))
                  .on_key_down(cx.listener(this,
                                           [](Page& p, const KeyDownEvent& e, Context& cx) {
                                             // Logging comes before the test for escape, so the
                                             // log shows every key that reached the layer, whether
                                             // or not it was taken.
                                             p.log.push_back("dialog " + e.keystroke.key);
                                             if (e.keystroke.key == "escape") {
                                               p.open = false;
                                               cx.notify();
                                               // Only escape is stopped and so counts as handled.
                                               // Other keys end at the layer unhandled, which is
                                               // why "y" returns false and why "z" can still become
                                               // text in the dialog's field.
                                               cx.stop_propagation();
                                             }
                                           }))
                  .child(div().id("dialog").w(240).h(100).bg(0x202020).child(name)));
        });
  }
};

TEST(Modal, TheLayerTakesKeysAndTextFromTheFieldBehindIt) {
  TestApp app;
  auto page = std::make_shared<Page>();
  TestWindow win(app, page, {400, 300});
  std::vector<std::string> toggled;
  auto sub = win.window().bind_key("ctrl-b", "",
                                   [&](const KeyDownEvent&, Context&) { toggled.push_back("sidebar"); });
  win.window().focus(page->behind->focus);
  win.key("x");
  // The key listeners of the field and the page both heard "x" but neither stopped it, so it was
  // also delivered as text.
  EXPECT_EQ(page->behind->typed, "x");

  page->open = true;
  win.window().refresh();
  win.draw();
  EXPECT_TRUE(win.window().has_modal());
  // The focus stayed behind: keys go to the layer, typed text nowhere, bindings do not run.
  EXPECT_FALSE(win.key("y"));
  win.type("typed");
  // The binding has an empty predicate and would match anywhere, so what holds it back is the
  // layer; the key is logged as "dialog b" instead.
  win.key("ctrl-b");
  EXPECT_EQ(page->behind->typed, "x");
  EXPECT_EQ(page->behind->keys, std::vector<std::string>{"x"});
  EXPECT_TRUE(toggled.empty());
  EXPECT_TRUE(win.window().key_contexts().empty());
  // A field inside the dialog hears keys first; they bubble to the layer and stop there.
  win.window().focus(page->name->focus);
  win.key("z");
  EXPECT_EQ(page->name->typed, "z");
  EXPECT_EQ(page->name->keys, std::vector<std::string>{"z"});
  // Escape from the field reaches the layer, which closes the dialog.
  EXPECT_TRUE(win.key("escape"));
  // The single "page key" is the "x" pressed before the dialog opened. The text sent with type()
  // leaves no entry, since it is not a key event.
  EXPECT_EQ(page->log,
            (std::vector<std::string>{"page key", "dialog y", "dialog b", "dialog z", "dialog escape"}));
  EXPECT_FALSE(win.exists("dialog"));
  EXPECT_FALSE(win.window().has_modal());
  // Closed: the page and the bindings have their keys back.
  win.window().focus(page->behind->focus);
  win.key("w");
  win.key("ctrl-b");
  EXPECT_EQ(page->behind->typed, "xw");
  EXPECT_EQ(toggled, std::vector<std::string>{"sidebar"});
}

TEST(Modal, ThePointerReachesNothingBehindTheLayer) {
  TestApp app;
  auto page = std::make_shared<Page>();
  TestWindow win(app, page, {400, 300});
  // The point is measured while the dialog is closed and reused in both halves, so the same
  // gestures are compared with and without the layer.
  Point on_button = win.bounds("button").center();
  page->open = true;
  win.window().refresh();
  win.click_at(on_button);
  win.move_to(on_button);
  win.window().scroll_wheel({on_button, ScrollDelta::lines(0, -3), {}});
  EXPECT_FALSE(win.get("button").hovered);
  // The click lands on the backdrop, which covers the page. The wheel leaves no entry at all: the
  // backdrop has no wheel listener, and the button's is not reached.
  EXPECT_EQ(page->log, std::vector<std::string>{"backdrop click"});

  // The same without the layer, to show the gestures do reach the button.
  page->open = false;
  // The log still holds the backdrop click, so it is cleared before the second half is compared.
  page->log.clear();
  win.window().refresh();
  win.click_at(on_button);
  win.move_to(on_button);
  win.window().scroll_wheel({on_button, ScrollDelta::lines(0, -3), {}});
  EXPECT_TRUE(win.get("button").hovered);
  EXPECT_EQ(page->log, (std::vector<std::string>{"button click", "button wheel"}));
}

// A dialog that is only a card, without a backdrop: what lies around it is still out of reach.
TEST(Modal, ALayerWithoutBackdropStillShieldsWhatIsAroundIt) {
  TestApp app;
  int behind = 0, inside = 0;
  struct Card : View {
    // The counters belong to the test and are reached through pointers, which must be set before
    // the first click because the click listeners dereference them.
    int* behind;
    int* inside;
    Element render(Context&) override {
      return div()
          .size_full()
          .child(div().id("under").w(100).h(100).on_click([this](const ClickEvent&, Context&) { ++*behind; }))
          .child(div().id("card").modal().absolute().left(150).top(0).w(100).h(100).on_click(
              [this](const ClickEvent&, Context&) { ++*inside; }));
    }
  };
  auto card = std::make_shared<Card>();
  card->behind = &behind;
  card->inside = &inside;
  TestWindow win(app, card, {300, 200});
  // This point is inside "under", which spans 0 to 100 both ways, and left of the card, which
  // starts at x = 150. Only the modal rule can keep the click from counting.
  win.click_at({50, 50});
  // x = 200 falls within the card's 150 to 250, which shows that clicks still work inside the
  // layer.
  win.click_at({200, 50});
  EXPECT_EQ(behind, 0);
  EXPECT_EQ(inside, 1);
}

}  // namespace
}  // namespace vn_ui
