// Text fields without a window system: the key table, the input method's UTF-16 ranges, secret
// fields, pastes, the field list, and what the fields' actions and control-socket typing do.
#include "vendrel/view/input.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/action_reply.hpp"
#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/json.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::view::input {
namespace {

using view::AppView;

// The root view with its fields laid out one under the other, as the pages will show them.
class Host : public AppView {
 public:
  Host() : AppView(std::move(*vn_core::store::Store::in_memory()), std::chrono::steady_clock::now()) {}
  vn_ui::Element render(vn_ui::Context&) override {
    auto root = vn_ui::div().id("root").size_full().flex_col().gap(4).p(8);
    // The list is read at each render, so a field made after the window appears at the next draw.
    // The wrapper's id gives the paths the tests look up, such as "host-task.base/task.base/text".
    for (const auto& entry : core.fields) root.child(vn_ui::div().id("host-" + entry.id).child(entry.field));
    return root;
  }
};

// Every event a field emits, in order.
class Recorder : public vn_ui::View {
 public:
  // Never put in a window: it is a view only so that it can be the subscriber of a field's events.
  vn_ui::Element render(vn_ui::Context&) override { return vn_ui::div(); }
  std::vector<TextFieldEvent> events;
};

// Turns an event into a line that can be compared. Changed carries no text here, so the tests
// check the field's text beside it.
std::string describe(const TextFieldEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using E = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<E, event::Submit>) return "Submit(" + v.text + ")";
        if constexpr (std::is_same_v<E, event::Changed>) return "Changed";
        if constexpr (std::is_same_v<E, event::PastedImage>)
          return "PastedImage(" + v.mime + "," + v.bytes + ")";
        if constexpr (std::is_same_v<E, event::Tab>) return "Tab";
        if constexpr (std::is_same_v<E, event::ShiftTab>) return "ShiftTab";
      },
      e);
}

class Fields : public ::testing::Test {
 protected:
  Fields()
      : host(std::make_shared<Host>()), recorder(std::make_shared<Recorder>()), win(app, host, {800, 600}) {}

  vn_ui::Context cx() { return vn_ui::Context(app.app(), &win.window(), host.get()); }

  // A field under `id`, focused, with every event recorded.
  std::shared_ptr<TextField> field(std::string_view id, bool multiline = false) {
    // The new field takes the focus from the one made before it, and the draw puts it in the
    // window before keys are sent. The subscription is kept in `subs`, since dropping it would end
    // the recording.
    auto c = cx();
    auto f = TextField::create(*host, id, "Type here", multiline, c);
    subs.push_back(c.subscribe(recorder.get(), f, [](Recorder& r, const TextFieldEvent& e, vn_ui::Context&) {
      r.events.push_back(e);
    }));
    c.focus(f->focus_handle);
    win.draw();
    return f;
  }

  // Hands over the events since the last call and forgets them. Called for its effect alone, it
  // clears what the set-up left, so that the next check sees only the step under test.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : recorder->events) out.push_back(describe(e));
    recorder->events.clear();
    return out;
  }

  // Runs a text action on the host and returns its reply. Effects are flushed and the window drawn
  // first, so a caller can check focus and text right away.
  std::string action(std::string_view text) {
    auto c = cx();
    auto reply = test::run_action(app, *host, text, c);
    app.app().flush_effects();
    win.draw();
    return reply;
  }

  // The order of these members matters: `win` is built from `app` and `host`, so both must come
  // before it. `subs` is last and so is destroyed first, while the recorder and the fields still
  // exist.
  vn_ui::TestApp app;
  std::shared_ptr<Host> host;
  std::shared_ptr<Recorder> recorder;
  vn_ui::TestWindow win;
  std::vector<vn_ui::Subscription> subs;
};

TEST_F(Fields, KeyTable) {
  // `handled` is what the key press returns, and `after` is the text once the root view has
  // reacted too. The two can differ in kind: "c" is not handled, yet "ab" becomes "abc".
  struct Case {
    std::string before;
    std::string key;
    bool handled;
    std::string after;
    std::vector<std::string> events;
  };
  // Backspace takes one code point, not one byte: "aé" loses two bytes and the thumbs-up four.
  // Ctrl-backspace takes the current line, or the line break when that line is empty, so
  // "one\ntwo" gives "one\n" and "one\n" gives "one".
  const Case cases[] = {
      {"ab", "backspace", true, "a", {"Changed"}},
      {"", "backspace", true, "", {"Changed"}},
      {"aé", "backspace", true, "a", {"Changed"}},
      {"a\xF0\x9F\x91\x8D", "backspace", true, "a", {"Changed"}},
      // Enter takes the text out; a plain form field gets it back from the root view.
      {"abc", "enter", true, "abc", {"Submit(abc)"}},
      {"", "enter", true, "", {"Submit()"}},
      {"ab", "shift-enter", true, "ab\n", {}},
      {"ab", "alt-enter", true, "ab\n", {}},
      {"ab", "ctrl-enter", true, "ab\n", {}},
      {"ab", "tab", true, "ab", {"Tab"}},
      {"ab", "shift-tab", true, "ab", {"ShiftTab"}},
      {"ab", "ctrl-backspace", true, "", {"Changed"}},
      {"one\ntwo", "ctrl-backspace", true, "one\n", {"Changed"}},
      {"one\n", "ctrl-backspace", true, "one", {"Changed"}},
      // Printable keys are not the listener's: the input method commits them.
      {"ab", "c", false, "abc", {"Changed"}},
      {"ab", "shift-c", false, "abC", {"Changed"}},
      {"ab", "ctrl-x", false, "ab", {}},
      {"ab", "ctrl-tab", false, "ab", {}},
      {"ab", "escape", false, "ab", {}},
      {"ab", "left", false, "ab", {}},
  };
  // Both kinds of field must answer the whole table alike, so shift-enter adds a line break in a
  // single-line field as well. Each pass makes a field under the same id, which replaces the last
  // one.
  for (bool multiline : {false, true}) {
    for (const auto& c : cases) {
      auto f = field("task.text", multiline);
      auto ctx = cx();
      f->set_text(c.before, ctx);
      events();
      EXPECT_EQ(win.key(c.key), c.handled) << c.key << " on '" << c.before << "'";
      EXPECT_EQ(f->text, c.after) << c.key << " on '" << c.before << "'";
      EXPECT_EQ(events(), c.events) << c.key << " on '" << c.before << "'";
    }
  }
}

TEST_F(Fields, ACompositionKeepsTheKeysAndOnlyACommitAppends) {
  auto f = field("task.text");
  auto c = cx();
  f->set_text("ab", c);
  win.preedit("\xE3\x81\x8B");  // か
  // The composition is held apart from `text`, which stays "ab" until a commit. Only the drawn
  // text joins the two, with the caret behind them.
  ASSERT_EQ(f->marked, "\xE3\x81\x8B");
  for (const char* key : {"enter", "tab", "backspace", "ctrl-backspace"}) {
    // While a composition is open these keys are left to the input method. Were Enter handled
    // here, it would submit "ab" in the middle of a word.
    EXPECT_FALSE(win.key(key)) << key;
  }
  EXPECT_EQ(f->text, "ab");
  EXPECT_EQ(win.text("host-task.text/task.text/text"), "ab\xE3\x81\x8B\u258f");
  EXPECT_EQ(events(), std::vector<std::string>{});

  win.type("\xE3\x81\x8B");
  EXPECT_FALSE(f->marked);
  EXPECT_EQ(f->text, "ab\xE3\x81\x8B");
  EXPECT_EQ(events(), std::vector<std::string>{"Changed"});

  // A committed line break alone is Enter's business: it drops the composition, nothing more.
  for (const char* lone : {"\n", "\r"}) {
    // Each pass needs a composition of its own, because the line break of the pass before dropped
    // it.
    win.preedit("x");
    win.type(lone);
    EXPECT_FALSE(f->marked);
    EXPECT_EQ(f->text, "ab\xE3\x81\x8B");
    EXPECT_EQ(events(), std::vector<std::string>{});
  }
  // An empty composition is no composition; set_text and clear drop one.
  win.preedit("x");
  win.preedit("");
  EXPECT_FALSE(f->marked);
  win.preedit("x");
  f->clear(c);
  EXPECT_FALSE(f->marked);
  EXPECT_EQ(f->text, "");
}

TEST_F(Fields, InputMethodRangesCountUtf16UnitsOfTheComposition) {
  auto f = field("chat.input");
  // This context belongs to the field, not to the host as elsewhere, since the test calls the
  // field's input-method functions directly.
  auto c = vn_ui::Context(app.app(), &win.window(), f.get());
  f->set_text("committed text is never shown", c);
  // Committed text does not count towards the ranges: with 29 characters in the field the
  // selection is still 0..0, and there is no marked range.
  EXPECT_EQ(f->selected_text_range(c), (vn_ui::Utf16Selection{{0, 0}, false}));
  EXPECT_EQ(f->marked_text_range(c), std::nullopt);

  // e, a combining acute accent, and a thumbs-up outside the basic plane: 4 UTF-16 units.
  const std::string composition = "e\xCC\x81\xF0\x9F\x91\x8D";
  f->replace_and_mark_text_in_range(std::nullopt, composition, std::nullopt, c);
  // The caret stands at the end of the composition, at 1 + 1 + 2 = 4 units, although the string is
  // 7 bytes long.
  EXPECT_EQ(f->selected_text_range(c), (vn_ui::Utf16Selection{{4, 4}, false}));
  EXPECT_EQ(f->marked_text_range(c), (vn_ui::Utf16Range{0, 4}));

  struct Case {
    vn_ui::Utf16Range asked;
    vn_ui::Utf16Range adjusted;
    std::string text;
  };
  // Both ends are clamped to the 4 units, then an end before the start is raised to it. So 3..9
  // becomes 3..4, 5..2 becomes 4..4 and 2..1 becomes 2..2, the last two with empty text.
  const Case cases[] = {
      {{0, 4}, {0, 4}, composition},
      {{0, 2}, {0, 2}, "e\xCC\x81"},
      {{1, 2}, {1, 2}, "\xCC\x81"},
      {{2, 4}, {2, 4}, "\xF0\x9F\x91\x8D"},
      // Half a surrogate pair reads as U+FFFD.
      {{2, 3}, {2, 3}, "\xEF\xBF\xBD"},
      {{3, 9}, {3, 4}, "\xEF\xBF\xBD"},
      {{5, 2}, {4, 4}, ""},
      {{2, 1}, {2, 2}, ""},
  };
  for (const auto& k : cases) {
    // Starts at a range that no case expects, so a call that leaves it unset fails.
    vn_ui::Utf16Range adjusted{99, 99};
    EXPECT_EQ(f->text_for_range(k.asked, &adjusted, c), k.text) << k.asked.start << ".." << k.asked.end;
    EXPECT_EQ(adjusted, k.adjusted) << k.asked.start << ".." << k.asked.end;
  }

  // Three units, asked 5..2: the clamped range is 3..3 and the text empty.
  f->replace_and_mark_text_in_range(std::nullopt, "abc", std::nullopt, c);
  vn_ui::Utf16Range adjusted;
  EXPECT_EQ(f->text_for_range({5, 2}, &adjusted, c), "");
  EXPECT_EQ(adjusted, (vn_ui::Utf16Range{3, 3}));
  EXPECT_EQ(f->character_index_for_point({1, 1}, c), std::nullopt);
  const vn_ui::Bounds given = vn_ui::bounds(10, 20, 30, 40);
  // No position is worked out for a part of the text: the bounds passed in come back unchanged.
  EXPECT_EQ(f->bounds_for_range({0, 1}, given, c), given);
}

TEST_F(Fields, RenderingShowsPlaceholderTextCompositionAndCaret) {
  auto f = field("task.base");
  auto other = field("task.branch");  // takes the focus from task.base
  auto c = cx();
  struct Case {
    std::string text;
    std::optional<std::string> marked;
    bool focused;
    bool secret;
    std::string shown;
  };
  // The caret is drawn only with the focus, and it comes before the placeholder but after text and
  // composition. A composition alone is enough to hide the placeholder, as "de" shows.
  const Case cases[] = {
      {"", std::nullopt, false, false, "Type here"},
      {"", std::nullopt, true, false, "\u258fType here"},
      {"abc", std::nullopt, false, false, "abc"},
      {"abc", std::nullopt, true, false, "abc\u258f"},
      {"abc", "de", true, false, "abcde\u258f"},
      {"", "de", false, false, "de"},
      // Three characters, one of them two bytes long: three bullets.
      {"aé😀", std::nullopt, false, true, "\u2022\u2022\u2022"},
      {"pw", "x", true, true, "\u2022\u2022x\u258f"},
  };
  for (const auto& k : cases) {
    f->secret = k.secret;
    f->set_text(k.text, c);
    // Set after set_text, which would drop it, and written straight into the field, so that a
    // field without the focus can have a composition too.
    if (k.marked) f->marked = k.marked;
    c.focus(k.focused ? f->focus_handle : other->focus_handle);
    win.draw();
    EXPECT_EQ(win.text("host-task.base/task.base/text"), k.shown) << k.text << (k.focused ? " focused" : "");
  }
  // A single-line field is at least 36 px high, a multi-line one 96 px.
  auto tall = field("task.text", true);
  EXPECT_GE(win.bounds("host-task.base/task.base").size.height, 36);
  EXPECT_LT(win.bounds("host-task.base/task.base").size.height, 96);
  EXPECT_GE(win.bounds("host-task.text/task.text").size.height, 96);
  // A click focuses the field.
  win.click("host-task.base/task.base");
  // The focus was with task.text, the field made last, so the click must have moved it.
  EXPECT_TRUE(c.is_focused(f->focus_handle));
}

TEST_F(Fields, SecretFieldsAreNeverCopiedNorShown) {
  auto f = field("mcp.secret0");
  auto c = cx();
  f->set_text("hunter2", c);
  app.clipboard().write_text("before");
  // The number of writes is compared as well as the text, since writing the same text again would
  // not show in the text.
  const int writes = app.clipboard().writes();

  f->secret = true;
  EXPECT_FALSE(win.key("ctrl-c"));
  EXPECT_EQ(app.clipboard().writes(), writes);
  EXPECT_EQ(app.clipboard().text(), "before");
  auto state = vn::parse_json(host->state_json());
  ASSERT_TRUE(state);
  // One bullet for each of the seven characters, as in the window.
  EXPECT_EQ((*state)["fields"]["mcp.secret0"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  // The whole state is searched, so the text may not turn up under another key either.
  EXPECT_EQ(host->state_json().find("hunter2"), std::string::npos);

  f->secret = false;
  EXPECT_TRUE(win.key("ctrl-c"));
  EXPECT_EQ(app.clipboard().text(), "hunter2");
  // An empty field copies its empty text too.
  f->clear(c);
  EXPECT_TRUE(win.key("ctrl-c"));
  EXPECT_EQ(app.clipboard().text(), "");
}

TEST_F(Fields, PasteTakesAnImageFirstElseAppendsText) {
  auto f = field("chat.input");
  auto c = cx();
  f->set_text("see ", c);
  events();

  // With both on the clipboard only the image is taken: it goes out as an event, and the text
  // stays "see " without a Changed.
  app.clipboard().set({vn_ui::ClipboardImage{"PNGBYTES", "image/png"}, std::string("also text")});
  EXPECT_TRUE(win.key("ctrl-v"));
  EXPECT_EQ(events(), std::vector<std::string>{"PastedImage(image/png,PNGBYTES)"});
  EXPECT_EQ(f->text, "see ");

  app.clipboard().set({std::nullopt, std::string("this")});
  EXPECT_TRUE(win.key("ctrl-v"));
  EXPECT_EQ(events(), std::vector<std::string>{"Changed"});
  EXPECT_EQ(f->text, "see this");

  app.clipboard().set({});
  // An empty clipboard still counts as handled, but changes nothing and emits nothing.
  EXPECT_TRUE(win.key("ctrl-v"));
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(f->text, "see this");
}

TEST_F(Fields, ANewFieldReplacesTheOneWithItsIdAtTheEnd) {
  auto first = field("task.text");
  auto c = cx();
  first->set_text("old", c);
  field("task.base");
  std::weak_ptr<TextField> old = first;
  // The test lets go of its own pointer, so that it does not keep the old field alive for the
  // check below.
  first.reset();
  auto again = field("task.text");
  ASSERT_EQ(host->core.fields.size(), 2u);
  // The old task.text stood first. It is removed and the new one appended, so task.base moves up
  // to index 0.
  EXPECT_EQ(host->core.fields[0].id, "task.base");
  EXPECT_EQ(host->core.fields[1].id, "task.text");
  EXPECT_EQ(host->core.fields[1].field, again);
  EXPECT_EQ(again->text, "");
  // The subscriptions go before the check, so that what it tests is whether the host's list still
  // holds the replaced field.
  subs.clear();
  EXPECT_TRUE(old.expired());
  auto state = vn::parse_json(host->state_json());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["fields"].dump(), R"({"task.base":"","task.text":""})");
}

TEST_F(Fields, FieldActions) {
  auto composer = field("chat.input");
  auto other = field("task.text");
  struct Case {
    std::string action;
    std::string reply;
  };
  // The first action runs while task.text has the focus, so set_field must go by the id. Both
  // spaces in "hello  world" must survive the splitting. The focus action comes last because its
  // effect is checked after the loop.
  const Case cases[] = {
      {"set_field chat.input hello  world", "ok"},
      {"set_field nosuch.id hi", "error no field nosuch.id"},
      {"clear_field nosuch.id", "error no field nosuch.id"},
      {"focus nosuch.id", "error no field nosuch.id"},
      {"focus chat.input", "ok"},
  };
  for (const auto& k : cases) EXPECT_EQ(action(k.action), k.reply) << k.action;
  EXPECT_EQ(composer->text, "hello  world");
  EXPECT_TRUE(cx().is_focused(composer->focus_handle));
  EXPECT_EQ(win.focused_id(), "chat.input");

  // An id with nothing after it is no error: it sets the empty text.
  EXPECT_EQ(action("set_field chat.input"), "ok");
  EXPECT_EQ(composer->text, "");
  auto c = cx();
  other->set_text("x", c);
  EXPECT_EQ(action("clear_field task.text"), "ok");
  EXPECT_EQ(other->text, "");
}

TEST_F(Fields, ControlSocketTypingGoesToTheFocusedField) {
  using Cmd = vn_core::control::ControlCommand;
  // Sends text as the control socket would, with no id, so the focus alone decides where it goes.
  // The draw afterwards brings the window up to date before the checks.
  auto send = [&](std::string text) {
    std::weak_ptr<AppView> weak = host;
    auto reply = test::dispatch(app, Cmd{Cmd::Send{std::move(text)}}, weak);
    win.draw();
    return reply;
  };
  auto f = field("engines.search");
  auto c = cx();
  // field() has just focused the new field, so the focus is taken away to reach the error.
  c.focus({});
  EXPECT_EQ(send("x"), "error no focused field");
  EXPECT_EQ(f->text, "");

  c.focus(f->focus_handle);
  EXPECT_EQ(send("gem\xC3\xA9"), "ok");
  EXPECT_EQ(f->text, "gem\xC3\xA9");
  EXPECT_EQ(events(), std::vector<std::string>{"Changed"});
  // Invalid UTF-8 arrives as U+FFFD.
  EXPECT_EQ(send("\xFF"), "ok");
  // The single bad byte becomes one replacement character of three bytes, and the text before it
  // is kept.
  EXPECT_EQ(f->text, "gem\xC3\xA9\xEF\xBF\xBD");
  events();
  // A line break submits what came before it; the plain field gets its text back.
  f->clear(c);
  EXPECT_EQ(send("ab\n"), "ok");
  // One send gives both events, in this order, and the line break is in neither the submitted text
  // nor the field.
  EXPECT_EQ(events(), (std::vector<std::string>{"Submit(ab)", "Changed"}));
  EXPECT_EQ(f->text, "ab");
}

}  // namespace
}  // namespace vendrel::view::input
