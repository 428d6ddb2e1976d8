// Rectangles of the grid: scrolling (whole rows by rotating their order, lines off the top into
// the scrollback), moving and erasing cells, and fitting both screens to a new size.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vn_term/terminal.hpp"

namespace vn_term::terminal {

void Model::Grid::assign(size_t rows, const Row& blank) {
  slots_.assign(rows, blank);
  order_.resize(rows);
  for (size_t k = 0; k < rows; ++k) order_[k] = static_cast<uint32_t>(k);
}

void Model::Grid::rotate(size_t first, size_t middle, size_t last) {
  std::rotate(order_.begin() + static_cast<ptrdiff_t>(first), order_.begin() + static_cast<ptrdiff_t>(middle),
              order_.begin() + static_cast<ptrdiff_t>(last));
}

std::vector<Model::Row> Model::Grid::take_rows() {
  std::vector<Row> rows;
  rows.reserve(order_.size());
  for (uint32_t k : order_) rows.push_back(std::move(slots_[k]));
  slots_.clear();
  order_.clear();
  return rows;
}

void Model::Grid::set_rows(std::vector<Row> rows) {
  slots_ = std::move(rows);
  order_.resize(slots_.size());
  for (size_t k = 0; k < slots_.size(); ++k) order_[k] = static_cast<uint32_t>(k);
}

// Screen rows hold real cells only up to `used`; the rest is made blank before it is used. A row
// gets its cells the first time it is written.
void Model::extend(Row& row, int upto, int cols) {
  if (upto <= row.used) return;
  if (row.cells.size() < static_cast<size_t>(upto)) row.cells.resize(static_cast<size_t>(cols));
  std::fill(row.cells.begin() + row.used, row.cells.begin() + upto, Cell{});
  row.used = static_cast<uint16_t>(upto);
}

// Scrolls the cells of `r` down (positive: up the screen) and right (positive: to the left) by
// the given amounts; what scrolls in is blank with the pen's background.
void Model::scroll(Rect r, int down, int right) {
  if (down == 0 && right == 0) return;
  const int height = r.bottom - r.top, width = r.right - r.left;
  down = std::clamp(down, -height, height);
  right = std::clamp(right, -width, width);
  if (right == 0 && scroll_rows(r, down)) return;
  if (std::abs(down) >= height || std::abs(right) >= width) {
    erase(r);
    return;
  }
  Rect dest{}, src{};
  if (right >= 0) {
    dest.left = r.left, dest.right = r.right - right;
    src.left = r.left + right, src.right = r.right;
  } else {
    dest.left = r.left - right, dest.right = r.right;
    src.left = r.left, src.right = r.right + right;
  }
  if (down >= 0) {
    dest.top = r.top, dest.bottom = r.bottom - down;
    src.top = r.top + down, src.bottom = r.bottom;
  } else {
    dest.top = r.top - down, dest.bottom = r.bottom;
    src.top = r.top, src.bottom = r.bottom + down;
  }
  move_rect(dest, src);
  if (down > 0) {
    r.top = r.bottom - down;
  } else if (down < 0) {
    r.bottom = r.top - down;
  }
  if (right > 0) {
    r.left = r.right - right;
  } else if (right < 0) {
    r.right = r.left - right;
  }
  erase(r);
}

// A scroll of whole rows: the order of rows rotates; lines leaving the top of the main screen go
// to the scrollback. False when `r` is not whole rows of the grid.
bool Model::scroll_rows(Rect r, int down) {
  if (down == 0 || r.left != 0 || r.right != cols_) return false;
  if (r.top < 0 || r.bottom > rows_ || r.top >= r.bottom) return false;
  auto& rows = grid();
  const int height = r.bottom - r.top;
  const int n = std::abs(down);
  if (n >= height) {
    for (int k = r.top; k < r.bottom; ++k) clear_row(rows[static_cast<size_t>(k)], pen_.bg);
    return true;
  }
  if (down > 0) {
    if (r.top == 0 && !alt_active_) {
      for (int k = 0; k < n; ++k) push_scrollback(rows[static_cast<size_t>(k)]);
    }
    rows.rotate(static_cast<size_t>(r.top), static_cast<size_t>(r.top + n), static_cast<size_t>(r.bottom));
    for (int k = r.bottom - n; k < r.bottom; ++k) clear_row(rows[static_cast<size_t>(k)], pen_.bg);
  } else {
    rows.rotate(static_cast<size_t>(r.top), static_cast<size_t>(r.bottom - n), static_cast<size_t>(r.bottom));
    for (int k = r.top; k < r.top + n; ++k) clear_row(rows[static_cast<size_t>(k)], pen_.bg);
  }
  return true;
}

// Copies the cells of `src` to `dest` (of the same size); only the part whose source and
// destination both lie in the grid moves.
void Model::move_rect(Rect dest, Rect src) {
  auto& rows = grid();
  const int dy = dest.top - src.top, dx = dest.left - src.left;
  const int rows_n = rows_, cols = cols_;
  src.top = std::max({src.top, 0, -dy});
  src.bottom = std::min({src.bottom, dest.bottom - dy, rows_n, rows_n - dy});
  src.left = std::max({src.left, 0, -dx});
  src.right = std::min({src.right, dest.right - dx, cols, cols - dx});
  dest = Rect{src.top + dy, src.bottom + dy, src.left + dx, src.right + dx};
  const int h = src.bottom - src.top, w = src.right - src.left;
  if (h <= 0 || w <= 0) return;
  auto copy_row = [&](int k) {
    Row& from_row = rows[static_cast<size_t>(src.top + k)];
    Row& to_row = rows[static_cast<size_t>(dest.top + k)];
    extend(from_row, src.right, cols);
    extend(to_row, dest.right, cols);
    std::memmove(static_cast<void*>(to_row.cells.data() + dest.left), from_row.cells.data() + src.left,
                 static_cast<size_t>(w) * sizeof(Cell));
  };
  if (dest.top <= src.top) {
    for (int k = 0; k < h; ++k) copy_row(k);
  } else {
    for (int k = h - 1; k >= 0; --k) copy_row(k);
  }
}

// Blanks the cells of `r` with the pen's background; a row erased to its end no longer wraps.
void Model::erase(Rect r) {
  auto& rows = grid();
  Cell blank;
  blank.bg = pen_.bg;
  for (int k = std::max(r.top, 0); k < std::min<int>(r.bottom, rows_); ++k) {
    Row& row = rows[static_cast<size_t>(k)];
    const int from = std::max(r.left, 0), to = std::min<int>(r.right, cols_);
    if (from >= to) continue;
    if (to == cols_) row.wrapped = false;
    if (blank.bg == kDefaultBg) {
      if (from >= row.used) continue;
      if (to >= row.used) {
        row.used = static_cast<uint16_t>(from);  // blank from here on
        continue;
      }
    } else {
      extend(row, to, cols_);
    }
    std::fill(row.cells.begin() + from, row.cells.begin() + to, blank);
  }
}

// Both screens to `rows` x `cols`. Fewer rows drop those below the cursor first, then rows off the
// top (into the scrollback from the main screen); more rows take lines back from the scrollback.
// `moved` is how far the main screen's lines moved down (negative: up).
void Model::resize_grids(int rows, int cols, int cursor_row, int& moved) {
  const int old_rows = rows_;
  std::vector<Row> primary = primary_.take_rows(), alt = alt_.take_rows();
  auto resize_cols = [&](std::vector<Row>& g) {
    for (auto& row : g) {
      if (row.cells.size() > static_cast<size_t>(cols)) row.cells.resize(static_cast<size_t>(cols));
      row.used = static_cast<uint16_t>(std::min(static_cast<int>(row.used), cols));
    }
  };
  resize_cols(primary);
  resize_cols(alt);
  Row blank_row;
  auto shrink = [&](std::vector<Row>& g, bool keep) {
    const int excess = old_rows - rows;
    const int below = std::max(0, old_rows - 1 - cursor_row);
    const int from_bottom = std::min(excess, below);
    g.resize(static_cast<size_t>(old_rows - from_bottom));
    const int from_top = excess - from_bottom;
    for (int k = 0; k < from_top; ++k) {
      if (keep) push_scrollback(g[static_cast<size_t>(k)]);
    }
    g.erase(g.begin(), g.begin() + from_top);
    return from_top;
  };
  moved = 0;
  if (rows < old_rows) {
    const int p = shrink(primary, true);
    const int a = shrink(alt, false);
    moved = -(alt_active_ ? a : p);
  } else if (rows > old_rows) {
    const int extra = rows - old_rows;
    const int pull = std::min<int>(extra, static_cast<int>(scrollback_.size()));
    for (int k = 0; k < pull; ++k) {
      Row row = std::move(scrollback_.back());
      scrollback_.pop_back();
      row.used = static_cast<uint16_t>(std::min<size_t>({row.used, row.cells.size(), static_cast<size_t>(cols)}));
      row.cells.resize(static_cast<size_t>(cols));
      primary.insert(primary.begin(), std::move(row));
    }
    primary.resize(static_cast<size_t>(rows), blank_row);
    alt.resize(static_cast<size_t>(rows), blank_row);
    moved = alt_active_ ? 0 : pull;
  }
  primary_.set_rows(std::move(primary));
  alt_.set_rows(std::move(alt));
  rows_ = static_cast<uint16_t>(rows);
  cols_ = static_cast<uint16_t>(cols);
  display_offset_ = std::min(display_offset_, history_size());
  selection_.reset();
  wrap_pending_ = false;
}

}  // namespace vn_term::terminal
