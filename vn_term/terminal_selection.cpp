// Mouse selection over the screen and scrollback, and its text.

#include "vn_term/terminal.hpp"



#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"
#include "vn_term/terminal_internal.hpp"

namespace vn_term::terminal {

void Model::start_selection(SelectionKind kind, Point at, Side side) {
  SelPoint p{base() + at.line, std::min<uint16_t>(at.col, static_cast<uint16_t>(cols_ - 1)), side};
  selection_ = Selection{kind, p, p};
}

// The anchor stays put, so the drag may cross to either side of it; selection_range() sorts the
// two ends.
void Model::update_selection(Point at, Side side) {
  if (!selection_) return;
  selection_->focus =
      SelPoint{base() + at.line, std::min<uint16_t>(at.col, static_cast<uint16_t>(cols_ - 1)), side};
}

std::optional<SelectionKind> Model::selection_kind() const {
  if (!selection_) return std::nullopt;
  return selection_->kind;
}

bool Model::is_separator_at(Point p) const {
  auto cells = line(p.line);
  // Cells past the used part of a row end a word.
  if (p.col >= cells.size()) return true;  // blank
  const Cell& c = cells[p.col];
  // The second half of a wide character belongs to the character before it, so a word runs on
  // through it.
  if (c.flags & kWideSpacer) return false;
  char32_t ch = c.ch == 0 ? U' ' : c.ch;
  return kWordSeparators.find(ch) != std::u32string_view::npos;
}

// Walks left while the next cell is no separator, and goes up a row where that row wrapped into
// this one. On a separator it returns the point itself, so the selection there starts and ends on
// that one cell.
Point Model::word_start(Point p) const {
  if (is_separator_at(p)) return p;
  for (;;) {
    Point prev = p;
    if (p.col > 0) {
      prev.col = static_cast<uint16_t>(p.col - 1);
    } else if (valid_line(p.line - 1) && line_wrapped(p.line - 1)) {
      prev = Point{p.line - 1, static_cast<uint16_t>(cols_ - 1)};
    } else {
      return p;
    }
    if (is_separator_at(prev)) return p;
    p = prev;
  }
}

Point Model::word_end(Point p) const {
  if (is_separator_at(p)) return p;
  for (;;) {
    Point next = p;
    if (p.col + 1 < cols_) {
      // The mirror of word_start(): going down a row depends on this row's wrapped flag, not the
      // next one's.
      next.col = static_cast<uint16_t>(p.col + 1);
    } else if (line_wrapped(p.line) && valid_line(p.line + 1)) {
      next = Point{p.line + 1, 0};
    } else {
      return p;
    }
    if (is_separator_at(next)) return p;
    p = next;
  }
}

std::optional<SelectionRange> Model::selection_range() const {
  if (!selection_) return std::nullopt;
  const int64_t b = base();
  SelPoint a = selection_->anchor, f = selection_->focus;
  // Within one cell the left half comes before the right, so a drag inside a single cell is put in
  // order too.
  auto before = [](const SelPoint& x, const SelPoint& y) {
    if (x.abs != y.abs) return x.abs < y.abs;
    if (x.col != y.col) return x.col < y.col;
    return x.side == Side::Left && y.side == Side::Right;
  };
  if (before(f, a)) std::swap(a, f);
  Point start{a.abs - b, a.col}, end{f.abs - b, f.col};
  const uint16_t last_col = static_cast<uint16_t>(cols_ - 1);
  bool block = false;
  switch (selection_->kind) {
    case SelectionKind::Simple:
      // A cell is taken in when the drag covers its middle: from the right half of column 2 to the
      // left half of column 5 gives columns 3 to 4. A plain click leaves the start past the end,
      // which the check below turns into no selection.
      if (a.side == Side::Right) {
        if (start.col < last_col) {
          ++start.col;
        } else {
          start = Point{start.line + 1, 0};
        }
      }
      if (f.side == Side::Left) {
        if (end.col > 0) {
          --end.col;
        } else {
          end = Point{end.line - 1, last_col};
        }
      }
      break;
    case SelectionKind::Block: {
      block = true;
      uint16_t left = std::min(a.col, f.col), right = std::max(a.col, f.col);
      // The columns are sorted apart from the lines, as a block may be dragged down and to the
      // left. Each edge then takes the side of the point that set it.
      const SelPoint& lp = a.col <= f.col ? a : f;
      const SelPoint& rp = a.col <= f.col ? f : a;
      if (lp.side == Side::Right) ++left;
      if (rp.side == Side::Left) {
        // The column is unsigned and would wrap round below zero.
        if (right == 0) return std::nullopt;
        --right;
      }
      if (left > right) return std::nullopt;
      start.col = left;
      end.col = right;
      break;
    }
    case SelectionKind::Semantic:
      // An end whose line has left the scrollback has no cells to find a word in.
      if (!valid_line(start.line) || !valid_line(end.line)) return std::nullopt;
      start = word_start(start);
      end = word_end(end);
      break;
    // Both ends grow over wrapped rows, so a long line that fills several rows is selected whole.
    case SelectionKind::Lines:
      while (valid_line(start.line - 1) && line_wrapped(start.line - 1)) --start.line;
      while (line_wrapped(end.line) && valid_line(end.line + 1)) ++end.line;
      start.col = 0;
      end.col = last_col;
      break;
  }
  if (start.line > end.line || (start.line == end.line && start.col > end.col)) return std::nullopt;
  // Keep the range inside the model.
  const int64_t top = -static_cast<int64_t>(history_size()), bottom = rows_ - 1;
  if (end.line < top || start.line > bottom) return std::nullopt;
  // When the first lines have gone, running text starts at the left edge of the top line left,
  // while a block keeps its columns, which hold for all its rows.
  if (start.line < top) start = Point{top, block ? start.col : uint16_t{0}};
  if (end.line > bottom) end = Point{bottom, block ? end.col : last_col};
  return SelectionRange{start, end, block};
}

std::optional<std::string> Model::selection_text() const {
  auto range = selection_range();
  if (!range) return std::nullopt;
  // text_between() joins wrapped rows; a block below puts a line break between its rows even where
  // they wrapped.
  if (!range->is_block) return text_between(range->start, range->end);
  std::string out;
  for (int64_t l = range->start.line; l <= range->end.line; ++l) {
    std::string piece = cells_text(l, range->start.col, range->end.col);
    trim_blanks(piece);
    out += piece;
    if (l != range->end.line) out += '\n';
  }
  return out;
}

}  // namespace vn_term::terminal
