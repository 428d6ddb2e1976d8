#pragma once

// Helpers shared by the files that implement the terminal model.

#include <string>

namespace vn_term::terminal {

inline void trim_blanks(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

}  // namespace vn_term::terminal
