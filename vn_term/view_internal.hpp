// What the terminal view's source files share and nothing else uses.
#pragma once

#include <cstdint>

#include "vn_term/terminal.hpp"

namespace vn_term::view {

// The absolute line of model line 0: every line scrolled out of the history plus the history.
inline int64_t base_of(const terminal::Model& m) {
  return static_cast<int64_t>(m.dropped_lines() + m.history_size());
}

}  // namespace vn_term::view
