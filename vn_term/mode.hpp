// The terminal modes that decide how keys, pastes and the wheel reach a program.
#pragma once

namespace vn_term::terminal {

struct TermMode {
  bool app_cursor = false;        // DECCKM: cursor keys send SS3 sequences
  bool bracketed_paste = false;   // mode 2004
  bool alt_screen = false;        // the alternate screen is showing
  bool alternate_scroll = false;  // mode 1007: the wheel sends arrow keys on the alternate screen
  bool operator==(const TermMode&) const = default;
};

}  // namespace vn_term::terminal
