/*
 * Checks the bytes a keystroke sends to the program in the terminal. Each table row pairs a
 * keystroke and the cursor-key mode with the wanted bytes, and a loop passes it to
 * keystroke_to_bytes. The first table covers keys known by name, the second covers characters,
 * where control, alt, typed text and the key name compete. No state passes from one row to the
 * next.
 */
#include "vn_term/input.hpp"

#include <gtest/gtest.h>

using vn_term::input::Keystroke;
using vn_term::input::keystroke_to_bytes;
using vn_term::input::Modifiers;
using vn_term::terminal::TermMode;

namespace {

// A want of nullopt means that the key sends nothing, which is different from sending an empty
// string.
struct Case {
  const char* what;
  Keystroke key;
  bool app_cursor;
  std::optional<std::string> want;
};

// Takes the modifiers before the text, unlike Keystroke's own order, because more rows set
// modifiers than text.
Keystroke key(std::string name, Modifiers m = {}, std::optional<std::string> text = std::nullopt) {
  return Keystroke{std::move(name), std::move(text), m};
}

constexpr Modifiers kCtrl{.control = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kCtrlAlt{.control = true, .alt = true};
constexpr Modifiers kAltShift{.alt = true, .shift = true};
constexpr Modifiers kCmd{.command = true};

TEST(KeyEncoding, NamedKeys) {
  // Application mode changes the arrows from ESC [ to ESC O but leaves home and end alone. The
  // numbers of the function keys have gaps: f5 is 15, f6 is 17, f10 is 21 and f11 is 23.
  // Control-space wants one NUL byte, built with a count because a "\0" literal would convert to
  // an empty string.
  const Case cases[] = {
      {"up", key("up"), false, "\x1b[A"},
      {"down", key("down"), false, "\x1b[B"},
      {"right", key("right"), false, "\x1b[C"},
      {"left", key("left"), false, "\x1b[D"},
      {"up app", key("up"), true, "\x1bOA"},
      {"left app", key("left"), true, "\x1bOD"},
      {"shift-up has no modifier parameter", key("up", kShift), false, "\x1b[A"},
      {"home app stays CSI", key("home"), true, "\x1b[H"},
      {"end app stays CSI", key("end"), true, "\x1b[F"},
      {"insert", key("insert"), false, "\x1b[2~"},
      {"delete", key("delete"), false, "\x1b[3~"},
      {"pageup", key("pageup"), false, "\x1b[5~"},
      {"pagedown", key("pagedown"), true, "\x1b[6~"},
      {"f1", key("f1"), false, "\x1bOP"},
      {"f4", key("f4"), true, "\x1bOS"},
      {"f5", key("f5"), false, "\x1b[15~"},
      {"f6", key("f6"), false, "\x1b[17~"},
      {"f8", key("f8"), false, "\x1b[19~"},
      {"f9", key("f9"), false, "\x1b[20~"},
      {"f10", key("f10"), false, "\x1b[21~"},
      {"f11", key("f11"), false, "\x1b[23~"},
      {"f12", key("f12"), false, "\x1b[24~"},
      {"tab", key("tab"), false, "\t"},
      {"shift-tab", key("tab", kShift), false, "\x1b[Z"},
      {"control-tab", key("tab", kCtrl), false, "\t"},
      {"alt-tab", key("tab", kAlt), false, "\t"},
      {"enter", key("enter", {}, "\r"), false, "\r"},
      {"escape", key("escape"), false, "\x1b"},
      {"backspace", key("backspace"), false, "\x7f"},
      {"alt-backspace", key("backspace", kAlt), false, "\x7f"},
      {"space", key("space", {}, " "), false, " "},
      {"control-space", key("space", kCtrl), false, std::string(1, '\0')},
      {"f13 without text", key("f13"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keystroke_to_bytes(c.key, TermMode{.app_cursor = c.app_cursor}), c.want);
  }
}

TEST(KeyEncoding, CharacterKeys) {
  // Control keeps the low five bits: "a" is 0x61 and gives 0x01, "[" is 0x5b and gives 0x1b; "?"
  // is the exception with 0x7f. A control mapping wins over alt, so control-alt-x has no ESC,
  // while control-alt-1 has no mapping and falls back to ESC and the key name. Some literals are
  // split because a hex escape would swallow a following digit or letter a to f.
  const Case cases[] = {
      {"control-a", key("a", kCtrl), false, "\x01"},
      {"control-A", key("A", kCtrl), false, "\x01"},
      {"control-c", key("c", kCtrl), false, "\x03"},
      {"control-z", key("z", kCtrl), false, "\x1a"},
      {"control-?", key("?", kCtrl), false, "\x7f"},
      {"control-[", key("[", kCtrl), false, "\x1b"},
      {"control-backslash", key("\\", kCtrl), false, "\x1c"},
      {"control-]", key("]", kCtrl), false, "\x1d"},
      {"control-^", key("^", kCtrl), false, "\x1e"},
      {"control-_", key("_", kCtrl), false, "\x1f"},
      {"control-1 sends nothing", key("1", kCtrl, "1"), false, std::nullopt},
      {"control-alt-1", key("1", kCtrlAlt), false,
       "\x1b"
       "1"},
      {"control-alt-x has no ESC", key("x", kCtrlAlt), false, "\x18"},
      {"alt-x", key("x", kAlt, "x"), false, "\x1bx"},
      {"alt-shift-a uses the key name", key("a", kAltShift, "A"), false,
       "\x1b"
       "a"},
      {"typed text wins over the name", key("a", {}, "\xc3\xa4"), false, "\xc3\xa4"},
      {"shift-a typed", key("a", kShift, "A"), false, "A"},
      {"shift-a without text", key("a", kShift), false, "A"},
      {"shift-1 without text", key("1", kShift), false, "1"},
      {"plain without text", key("q"), false, "q"},
      {"command plays no part", key("k", kCmd, "k"), false, "k"},
      {"non-ASCII name with text", key("\xc3\xa9", {}, "\xc3\xa9"), false, "\xc3\xa9"},
      {"non-ASCII name with control", key("\xc3\xa9", kCtrl, "\xc3\xa9"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keystroke_to_bytes(c.key, TermMode{.app_cursor = c.app_cursor}), c.want);
  }
}

}  // namespace
