#include "vn_term/width.hpp"

#include <cstring>
#include <iterator>

namespace vn_term::width::detail {

namespace {

constexpr Range kRanges[] = {
#include "vn_term/width_table.inc"
};

// Fills the blocks from the ranges, identical blocks shared.
bool build() {
  int8_t block[256];
  const Range* r = std::begin(kRanges);
  int blocks = 0;
  for (char32_t b = 0; b < 0x1100; ++b) {
    for (char32_t k = 0; k < 256; ++k) {
      const char32_t cp = b << 8 | k;
      while (r != std::end(kRanges) && r->last < cp) ++r;
      block[k] = r != std::end(kRanges) && r->first <= cp ? r->width : 1;
    }
    int found = 0;
    while (found < blocks && std::memcmp(kBlocks[found], block, 256) != 0) ++found;
    if (found == blocks) {
      if (blocks == kMaxBlocks) return false;
      std::memcpy(kBlocks[blocks++], block, 256);
    }
    kBlockOf[b] = static_cast<uint8_t>(found);
  }
  return true;
}

}  // namespace

bool wide_mark(char32_t cp) {
  for (const Range& r : kWideMarks) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

uint8_t kBlockOf[0x1100];
int8_t kBlocks[kMaxBlocks][256];

[[maybe_unused]] const bool kBuilt = build();

}  // namespace vn_term::width::detail
