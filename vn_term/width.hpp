// The number of cells a code point takes on the terminal grid: 1 for most, 2 for wide (East Asian
// wide and fullwidth, most emoji), 0 for combining marks and other zero-width code points, -1 for
// C0 and C1 controls.
#pragma once

#include <cstdint>
#include <iterator>

namespace vn_term::width {

namespace detail {
struct Range {
  char32_t first, last;
  int8_t width;
};
// The widths in blocks of 256 code points: block_of[cp >> 8] is the block holding cp's width.
inline constexpr int kMaxBlocks = 256;
struct Table {
  uint8_t block_of[0x1100];
  int8_t blocks[kMaxBlocks][256];
};
extern const Table kWidths;
// Combining marks two cells wide.
inline constexpr Range kWideMarks[] = {
#include "vn_term/width_wide_marks.inc"
};
inline constexpr char32_t kWideMarkFirst = kWideMarks[0].first;
inline constexpr char32_t kWideMarkLast = kWideMarks[std::size(kWideMarks) - 1].last;
bool wide_mark(char32_t cp);
}  // namespace detail

inline int cell_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return 1;
  if (cp > 0x10ffff) return 1;
  return detail::kWidths.blocks[detail::kWidths.block_of[cp >> 8]][cp & 0xff];
}

// Whether `cp`, whose cell width is `width`, is a combining mark: it joins the glyph before it.
// Nearly all have width 0; a few take two cells all the same.
inline bool combining(char32_t cp, int width) {
  if (width == 0) return cp != 0;
  return width == 2 && cp >= detail::kWideMarkFirst && cp <= detail::kWideMarkLast && detail::wide_mark(cp);
}

}  // namespace vn_term::width
