// Input events as elements and views receive them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_ui/geometry.hpp"

namespace vn_ui {

// Modifier keys held during an event. On Linux the platform (command) modifier is the Control
// key: `platform` and `control` are both set while Ctrl is down. `function` is never set here.
struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;
  bool function = false;

  bool any() const { return control || alt || shift || platform || function; }
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// A key press: the key's name and what it types.
//
// Names: lower-case letters and digits ("a", "7"), the punctuation character itself (";"), and
// "enter", "tab", "backspace", "delete", "escape", "space", "left", "right", "up", "down",
// "home", "end", "pageup", "pagedown", "insert", "f1".."f12". With Shift the name stays the
// unshifted key ("a") while `key_char` holds what it types ("A").
struct Keystroke {
  Modifiers modifiers;
  std::string key;
  // The text the key types, without Control or Alt; absent for keys that type nothing.
  std::optional<std::string> key_char;

  // Parses "ctrl-shift-b", "alt-enter", "cmd-v", "a", "shift-tab" (modifier words: ctrl,
  // control, alt, shift, cmd, platform, fn; "cmd" sets platform and control, as Ctrl does here).
  // A lone printable key gets its character as key_char (upper-case with shift).
  static Keystroke parse(std::string_view written);
  friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

enum class MouseButton { Left, Right, Middle, Back, Forward };

struct MouseDownEvent {
  MouseButton button = MouseButton::Left;
  Point position;  // window coordinates
  Modifiers modifiers;
  int click_count = 1;  // 2 for a double click, 3 for a triple click
};

struct MouseUpEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};

struct MouseMoveEvent {
  Point position;
  // The button held while moving (a drag), if any.
  std::optional<MouseButton> pressed_button;
  Modifiers modifiers;
};

// A press and release of the same button on the same element.
struct ClickEvent {
  MouseDownEvent down;
  MouseUpEvent up;
  const Modifiers& modifiers() const { return up.modifiers; }
  int click_count() const { return up.click_count; }
};

// Wheel or touchpad scrolling. Positive y shows what is above (scrolls toward the top),
// positive x what is to the left.
struct ScrollDelta {
  enum class Unit { Lines, Pixels };
  Unit unit = Unit::Lines;
  Point value;

  static ScrollDelta lines(float x, float y) { return {Unit::Lines, {x, y}}; }
  static ScrollDelta pixels(float x, float y) { return {Unit::Pixels, {x, y}}; }
  // The delta in pixels, lines counting `line_height` each.
  Point pixel_delta(float line_height) const {
    return unit == Unit::Pixels ? value : Point{value.x * line_height, value.y * line_height};
  }
};

struct ScrollWheelEvent {
  Point position;
  ScrollDelta delta;
  Modifiers modifiers;
};

struct KeyDownEvent {
  Keystroke keystroke;
  bool is_held = false;  // auto-repeat of a held key
  // The focused input handler already sent what the key stands for, as the key arrived
  // (Window::send_key_ahead): the key comes for all else it does, and nothing is sent again.
  bool sent_ahead = false;
};

// Files dragged in from outside and dropped.
struct FileDropEvent {
  std::vector<std::filesystem::path> paths;
  Point position;
};

}  // namespace vn_ui
