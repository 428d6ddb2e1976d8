// Screen rows and scrollback: clearing, pushing lines off the top, and reading lines back.

#include "vn_term/terminal.hpp"



#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"
#include "vn_term/terminal_internal.hpp"

namespace vn_term::terminal {

namespace {

bool is_blank(const Cell& c) {
  return (c.ch == 0 || c.ch == ' ') && c.mark == 0 && c.bg == kDefaultBg &&
         (c.flags & (kReverse | kUnderline | kStrike | kWide | kWideSpacer)) == 0;
}

void append_cell(std::string& out, const Cell& c, std::u32string_view marks) {
  if (c.flags & kWideSpacer) return;
  vn::append_utf8(out, c.ch == 0 ? U' ' : c.ch);
  for (const char32_t m : marks) vn::append_utf8(out, m);
}

// Copies `n` cells to `to`, whose buffer holds whole 16-byte units past them, with stores that
// bypass the cache: a scrollback line is written once and read, if at all, long after, so reading
// its old memory in first (as an ordinary store does) is wasted. The bytes after the last cell up
// to the next 16-byte boundary are overwritten with zeros. Returns whether such stores were used:
// they are ordered with other threads' reads only after a store fence (see finish_streaming).
bool stream_cells(Cell* to, const Cell* from, size_t n) {
  const size_t bytes = n * sizeof(Cell);
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
    auto* out = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const char*>(from);
    size_t off = 0;
    // A cache line's worth a step while there is one.
    for (; off + 64 <= bytes; off += 64) {
      const auto* src = reinterpret_cast<const __m128i*>(in + off);
      const __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1);
      const __m128i c = _mm_loadu_si128(src + 2), d = _mm_loadu_si128(src + 3);
      _mm_stream_si128(out, a);
      _mm_stream_si128(out + 1, b);
      _mm_stream_si128(out + 2, c);
      _mm_stream_si128(out + 3, d);
      out += 4;
    }
    for (; off + 16 <= bytes; off += 16) {
      _mm_stream_si128(out++, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off)));
    }
    if (off < bytes) {
      alignas(16) char tail[16] = {};
      std::memcpy(tail, in + off, bytes - off);
      _mm_stream_si128(out, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    }
    return true;
  }
#endif
  std::memcpy(static_cast<void*>(to), from, bytes);
  return false;
}

// Fills `n` cells with `value`, four cells (a cache line, 64 bytes) at a time
// from a block of them: a row cleared to a colour is written in a few wide stores, not field by
// field.
void fill_cells(Cell* out, size_t n, const Cell& value) {
  constexpr size_t kBlock = 4;
  Cell block[kBlock];
  std::fill_n(block, kBlock, value);
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) std::memcpy(static_cast<void*>(out + i), block, sizeof(block));
  for (; i < n; ++i) out[i] = value;
}

}  // namespace

void Model::finish_streaming() {
#if defined(__SSE2__)
  if (streamed_) _mm_sfence();
#endif
  streamed_ = false;
}

void Model::clear_row(Row& row, PackedColor bg) {
  row.wrapped = false;
  if (bg == kDefaultBg) {
    row.used = 0;
    return;
  }
  Cell blank;
  blank.bg = bg;
  if (row.cells.size() == cols_) {
    fill_cells(row.cells.data(), cols_, blank);
  } else {
    row.cells.assign(cols_, blank);
  }
  row.used = cols_;
}

Model::Row& Model::Scrollback::push() {
  if (count_ < slots_.size()) return (*this)[count_++];
  if (slots_.size() < kScrollbackLines) {
    ++count_;
    return slots_.emplace_back();
  }
  Row& oldest = slots_[head_];
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  return oldest;
}

void Model::Scrollback::clear() {
  slots_.clear();
  head_ = count_ = 0;
}

// The caller clears `row` (or drops it) afterwards: its cells may have gone to the scrollback.
void Model::push_scrollback(Row& row) {
  size_t used = std::min<size_t>(row.used, row.cells.size());
  while (used > 0 && is_blank(row.cells[used - 1])) --used;
  if (scrollback_.size() >= kScrollbackLines) {
    ++dropped_;
  } else if (display_offset_ > 0) {
    ++display_offset_;  // the view stays on the same lines while output arrives
  }
  Row& kept = scrollback_.push();
  // Room in the slot's own cells: whole 16-byte units past the line (see stream_cells).
  const size_t room = (used * sizeof(Cell) + 15) / 16 * 16;
  if (kept.cells.size() * sizeof(Cell) >= room) {
    // The slot's memory (an old line's) is big enough: the line is copied into it, and the screen
    // row keeps its cells, still in the cache for the next line. Cells past `used` are stale.
    if (stream_cells(kept.cells.data(), row.cells.data(), used)) streamed_ = true;
  } else if (used * 2 >= cols_ && kept.cells.empty()) {
    // A line that fills most of the width, into a slot with no cells yet, is moved: the screen row
    // takes the slot's (none) in exchange.
    std::swap(kept.cells, row.cells);
  } else {
    // Shorter lines get memory of their own, so that a scrollback of short lines stays small.
    // Sizes in steps of 32 cells let the memory of old lines serve new ones.
    const size_t size = (used + 31) / 32 * 32;
    kept.cells = std::vector<Cell>(size);
    std::copy_n(row.cells.begin(), used, kept.cells.begin());
  }
  kept.wrapped = row.wrapped;
  kept.used = static_cast<uint16_t>(used);
}

void Model::clear_scrollback() {
  dropped_ += scrollback_.size();
  scrollback_.clear();
  display_offset_ = 0;
  if (!alt_active_) selection_.reset();
}

size_t Model::history_size() const {
  return alt_active_ ? 0 : scrollback_.size();
}

int64_t Model::base() const {
  return static_cast<int64_t>(dropped_ + history_size());
}

bool Model::valid_line(int64_t l) const {
  return l >= -static_cast<int64_t>(history_size()) && l < static_cast<int64_t>(rows_);
}

void Model::scroll_display(int64_t lines) {
  int64_t v = static_cast<int64_t>(display_offset_) + lines;
  display_offset_ = static_cast<size_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(history_size())));
}

std::span<const Cell> Model::line(int64_t l) const {
  if (!valid_line(l)) return {};
  if (l >= 0) {
    const Row& row = grid()[static_cast<size_t>(l)];
    return std::span<const Cell>(row.cells.data(), std::min<size_t>(row.used, row.cells.size()));
  }
  // A line kept from a wider screen shows as much as fits.
  const Row& row = scrollback_[static_cast<size_t>(static_cast<int64_t>(scrollback_.size()) + l)];
  return std::span<const Cell>(row.cells.data(), std::min<size_t>({row.used, row.cells.size(), cols_}));
}

bool Model::line_wrapped(int64_t l) const {
  if (!valid_line(l)) return false;
  if (l >= 0) return grid()[static_cast<size_t>(l)].wrapped;
  return scrollback_[static_cast<size_t>(static_cast<int64_t>(scrollback_.size()) + l)].wrapped;
}

std::u32string Model::line_chars(int64_t l) const {
  std::u32string out;
  auto cells = line(l);
  for (uint16_t c = 0; c < cols_; ++c) {
    if (c >= cells.size()) {
      out.push_back(U' ');
      continue;
    }
    if (cells[c].flags & kWideSpacer) continue;
    out.push_back(cells[c].ch == 0 ? U' ' : cells[c].ch);
  }
  return out;
}

std::string Model::cells_text(int64_t l, uint16_t from, uint16_t to) const {
  std::string out;
  auto cells = line(l);
  for (size_t c = from; c <= to && c < cols_; ++c) {
    if (c < cells.size()) {
      append_cell(out, cells[c], marks(cells[c]));
    } else {
      out.push_back(' ');
    }
  }
  return out;
}

std::string Model::text_between(Point start, Point end) const {
  std::string out;
  int64_t first = std::max(start.line, -static_cast<int64_t>(history_size()));
  int64_t last = std::min<int64_t>(end.line, rows_ - 1);
  for (int64_t l = first; l <= last; ++l) {
    uint16_t from = l == start.line ? start.col : 0;
    uint16_t to = l == end.line ? end.col : static_cast<uint16_t>(cols_ - 1);
    if (from > to) continue;
    std::string piece = cells_text(l, from, to);
    if (l != last && line_wrapped(l) && to == cols_ - 1) {
      out += piece;
      continue;
    }
    trim_blanks(piece);
    out += piece;
    if (l != last) out += '\n';
  }
  return out;
}

}  // namespace vn_term::terminal
