#pragma once

// Helpers shared by the files that implement the terminal model.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vn_term/colors.hpp"
#include "vn_term/event.hpp"

namespace vn_term::terminal {

// The kinds of a PackedColor, in its top byte.
inline constexpr uint32_t kKindShift = 24;
inline constexpr uint32_t kKindNamed = 0, kKindIndexed = 1, kKindRgb = 2;

// Left and right margins (DECSLRM) from the left column counted from 0 and the right one counted
// from 1 (-1 when missing), on a screen `cols` wide: {left, right}, right -1 for the edge (a right
// margin past it is taken as the edge); nothing when they leave fewer than two columns, which
// leaves the margins as they were.
inline std::optional<std::pair<int, int>> horizontal_margins(long left, long right, int cols) {
  left = std::clamp<long>(left, 0, cols);
  right = std::max<long>(right, -1);
  right = left == 0 && right >= cols ? -1 : std::min<long>(right, cols);
  if ((right > -1 ? right : cols) <= left + 1) return std::nullopt;
  return std::pair{static_cast<int>(left), static_cast<int>(right)};
}

inline void trim_blanks(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

// Pieces of OSC strings: a decimal number of up to nine digits, the parts between separators,
// and an X11 colour ("rgb:R/G/B" with 1 to 4 hex digits each, "#RGB" to
// "#RRRRGGGGBBBB").
std::optional<uint32_t> parse_uint(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
std::optional<colors::Rgb> parse_x11_color(std::string_view s);

// Acts on a whole OSC string (without its introducer and terminator): the title, the colours a
// program sets or resets, the clipboard. Unknown ones are ignored.
void apply_osc(std::string_view s, colors::ColorOverrides& overrides, const event::TermEventProxy& events);

}  // namespace vn_term::terminal
