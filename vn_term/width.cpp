#include "vn_term/width.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace vn_term::width::detail {

namespace {

constexpr Range kRanges[] = {
#include "vn_term/width_table.inc"
};

constexpr int8_t table_width(char32_t cp) {
  for (const Range& r : kRanges) {
    if (cp < r.first) return 1;
    if (cp <= r.last) return r.width;
  }
  return 1;
}

constexpr std::array<int8_t, 0x300> latin() {
  std::array<int8_t, 0x300> t{};
  for (char32_t cp = 0; cp < 0x300; ++cp) t[cp] = table_width(cp);
  return t;
}

}  // namespace

constinit const std::array<int8_t, 0x300> kLatin = latin();

int8_t lookup(char32_t cp) {
  // The last range that starts at or before cp.
  const Range* r = std::upper_bound(std::begin(kRanges), std::end(kRanges), cp,
                                    [](char32_t c, const Range& range) { return c < range.first; });
  if (r == std::begin(kRanges)) return 1;
  --r;
  return cp <= r->last ? r->width : 1;
}

}  // namespace vn_term::width::detail
