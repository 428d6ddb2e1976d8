// Screen rows and scrollback: clearing, pushing lines off the top, and reading lines back.

#include "vn_term/terminal.hpp"



#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"
#include "vn_term/terminal_internal.hpp"

namespace vn_term::terminal {

namespace {

bool is_blank(const Cell& c) {
  return (c.ch == 0 || c.ch == ' ') && c.mark == 0 && c.bg == kDefaultBg &&
         (c.flags & (kReverse | kUnderline | kStrike | kWide | kWideSpacer)) == 0;
}

void append_cell(std::string& out, const Cell& c) {
  if (c.flags & kWideSpacer) return;
  vn::append_utf8(out, c.ch == 0 ? U' ' : c.ch);
  if (c.mark) vn::append_utf8(out, c.mark);
}

}  // namespace

void Model::clear_row(Row& row, PackedColor bg) {
  row.wrapped = false;
  if (bg == kDefaultBg) {
    row.used = 0;
    return;
  }
  Cell blank;
  blank.bg = bg;
  row.cells.assign(cols_, blank);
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
  if (used * 2 >= cols_ && (kept.cells.empty() || kept.cells.capacity() >= cols_)) {
    // A line that fills most of the width is moved: the screen row takes the slot's cells in
    // exchange, as wide as the screen (or none yet).
    std::swap(kept.cells, row.cells);
  } else {
    // Shorter lines are copied, so that a scrollback of short lines stays small. Capacities in
    // steps of 32 cells let the memory of old lines serve new ones without reallocating.
    const size_t capacity = (used + 31) / 32 * 32;
    if (kept.cells.capacity() < capacity) {
      kept.cells = std::vector<Cell>();
      kept.cells.reserve(capacity);
    }
    kept.cells.assign(row.cells.begin(), row.cells.begin() + static_cast<ptrdiff_t>(used));
  }
  kept.wrapped = row.wrapped;
  kept.used = static_cast<uint16_t>(used);
  if (scrollback_.size() >= kScrollbackLines) {
    // The oldest line is reused by the next push but has long left the cache: fetch its cells
    // ahead of time.
    const Row& next = scrollback_[0];
    const char* p = reinterpret_cast<const char*>(next.cells.data());
    const size_t bytes = std::min<size_t>(next.cells.capacity(), cols_) * sizeof(Cell);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 1);
  }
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
      append_cell(out, cells[c]);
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
