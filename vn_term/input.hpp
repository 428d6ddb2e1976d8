// Key presses to the bytes a terminal program expects (xterm conventions).
#pragma once

#include <optional>
#include <string>

#include "vn_term/mode.hpp"

namespace vn_term::input {

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool command = false;  // the platform key; plays no part in the encoding
};

struct Keystroke {
  // Key names: "a", "1", "up", "f5", "pagedown", "enter", "space", ...
  std::string key;
  // The text the key produced with the current layout and shift state.
  std::optional<std::string> key_char;
  Modifiers modifiers;
};

// The bytes for the key, or nothing when the key has no meaning for the program.
std::optional<std::string> keystroke_to_bytes(const Keystroke& keystroke, const terminal::TermMode& mode);

}  // namespace vn_term::input
