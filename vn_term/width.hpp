// The number of cells a code point takes on the terminal grid: 1 for most, 2 for wide (East Asian
// wide and fullwidth, most emoji), 0 for combining marks and other zero-width code points, -1 for
// C0 and C1 controls.
#pragma once

#include <array>
#include <cstdint>

namespace vn_term::width {

namespace detail {
struct Range {
  char32_t first, last;
  int8_t width;
};
int8_t lookup(char32_t cp);
// Widths below U+0300, the code points most text is made of.
extern const std::array<int8_t, 0x300> kLatin;
}  // namespace detail

inline int cell_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return 1;
  if (cp < 0x300) return detail::kLatin[cp];
  return detail::lookup(cp);
}

}  // namespace vn_term::width
