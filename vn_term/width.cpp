#include "vn_term/width.hpp"

#include <iterator>

namespace vn_term::width::detail {

namespace {

constexpr Range kRanges[] = {
#include "vn_term/width_table.inc"
};

// More distinct blocks than the table holds: a compile-time error where this is called.
void too_many_blocks() {}

// The blocks from the ranges, identical blocks shared. Made by the compiler: the table is read-only
// data of the program, with nothing to build when it starts.
constexpr Table build() {
  Table t{};
  int8_t block[256] = {};
  const Range* r = std::begin(kRanges);
  int blocks = 0;
  // Most blocks hold one width throughout (unassigned planes, CJK): those are found by that width.
  int uniform[4] = {-1, -1, -1, -1};  // the block of widths -1, 0, 1 and 2
  for (char32_t b = 0; b < 0x1100; ++b) {
    const char32_t first = b << 8, last = first | 0xff;
    while (r != std::end(kRanges) && r->last < first) ++r;
    bool same = true;
    if (r == std::end(kRanges) || r->first > last) {
      block[0] = 1;
    } else if (r->first <= first && r->last >= last) {
      block[0] = r->width;
    } else {
      for (int k = 0; k < 256; ++k) block[k] = 1;
      for (const Range* q = r; q != std::end(kRanges) && q->first <= last; ++q) {
        const char32_t from = q->first > first ? q->first : first, to = q->last < last ? q->last : last;
        for (char32_t cp = from; cp <= to; ++cp) block[cp - first] = q->width;
      }
      for (int k = 1; same && k < 256; ++k) same = block[k] == block[0];
    }
    // A uniform block costs no step per code point unless it is new: clang's evaluator counts every
    // step, and filling all 4352 blocks alone took it past its default limit.
    int found = same ? uniform[block[0] + 1] : -1;
    for (int i = 0; !same && found < 0 && i < blocks; ++i) {
      int k = 0;
      while (k < 256 && t.blocks[i][k] == block[k]) ++k;
      if (k == 256) found = i;
    }
    if (found < 0) {
      if (blocks == kMaxBlocks) too_many_blocks();
      found = blocks++;
      for (int k = 0; k < 256; ++k) t.blocks[found][k] = same ? block[0] : block[k];
      if (same) uniform[block[0] + 1] = found;
    }
    t.block_of[b] = static_cast<uint8_t>(found);
  }
  return t;
}

}  // namespace

bool wide_mark(char32_t cp) {
  for (const Range& r : kWideMarks) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

constinit const Table kWidths = build();

}  // namespace vn_term::width::detail
