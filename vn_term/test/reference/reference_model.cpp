// The reference model: libvterm with the callbacks that fill the grid, and the grid and scrollback.

#include "vn_term/test/reference/reference_model.hpp"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"
#include "vn_term/width.hpp"

namespace vn_term::reference {

using namespace vn_term::terminal;

namespace {

PackedColor from_vterm(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return kDefaultFg;
  if (VTERM_COLOR_IS_DEFAULT_BG(&c)) return kDefaultBg;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    uint8_t idx = c.indexed.idx;
    if (idx < 16) return pack_color(static_cast<colors::NamedColor>(idx));
    return pack_color(colors::Indexed{idx});
  }
  return pack_color(colors::Rgb{c.rgb.red, c.rgb.green, c.rgb.blue});
}

}  // namespace

// libvterm allocates and frees a small buffer for every character it prints; blocks up to 512 bytes
// are kept for reuse instead of going back to malloc each time. libvterm wants them zeroed.
class SmallBlockPool {
 public:
  ~SmallBlockPool() {
    for (auto& list : free_) {
      for (void* p : list) std::free(static_cast<char*>(p) - kHeader);
    }
  }
  void* alloc(size_t size) {
    size_t cls = (size + kGrain - 1) / kGrain;
    if (cls < kClasses && !free_[cls].empty()) {
      void* p = free_[cls].back();
      free_[cls].pop_back();
      std::memset(p, 0, cls * kGrain);
      return p;
    }
    size_t bytes = cls < kClasses ? cls * kGrain : size;
    auto* base = static_cast<char*>(std::calloc(1, kHeader + std::max<size_t>(bytes, 1)));
    if (!base) return nullptr;
    *reinterpret_cast<size_t*>(base) = cls;
    return base + kHeader;
  }
  void release(void* p) {
    if (!p) return;
    auto* base = static_cast<char*>(p) - kHeader;
    size_t cls = *reinterpret_cast<size_t*>(base);
    if (cls < kClasses && free_[cls].size() < kKeep) {
      free_[cls].push_back(p);
      return;
    }
    std::free(base);
  }
  static void* vt_malloc(size_t size, void* pool) { return static_cast<SmallBlockPool*>(pool)->alloc(size); }
  static void vt_free(void* p, void* pool) { static_cast<SmallBlockPool*>(pool)->release(p); }

 private:
  static constexpr size_t kHeader = 16, kGrain = 16, kClasses = 33, kKeep = 64;
  std::array<std::vector<void*>, kClasses> free_;
};

// ---- libvterm callbacks

struct Model::Callbacks {
  static Model& self(void* user) { return *static_cast<Model*>(user); }

  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Model& m = self(user);
    m.last_glyph_width_ = info->width;
    if (pos.row < 0 || pos.row >= m.rows_ || pos.col < 0 || pos.col >= m.cols_) return 1;
    auto& rows = m.grid();
    Row& row = rows[pos.row];
    auto& cells = row.cells;
    const int cols = m.cols_;
    const char32_t first = info->chars[0];
    if (first && width::combining(first, width::cell_width(first))) {
      // Marks that follow no glyph (libvterm makes them a glyph of their own): on the cell under
      // the cursor, blank or not, as xterm puts them (on a wide glyph's right half, on the glyph).
      if (pos.col >= row.used) extend(row, pos.col + 1, m.cols_);
      int col = pos.col;
      if ((cells[col].flags & kWideSpacer) && col > 0) --col;
      if (cells[col].mark == 0) cells[col].mark = first;
      return 1;
    }
    // libvterm joins marks to the glyph before them whenever the cursor stands after it, also
    // when it has moved away and back; xterm only when it has not moved since.
    if (m.moved_since_glyph_ && pos.row == m.glyph_pos_.row && pos.col == m.glyph_pos_.col &&
        info->chars[1] && first == m.glyph_ch_) {
      m.parted_ = true;
    }
    // libvterm writes the glyph again with the marks that join it, in the pen of the moment; xterm
    // leaves the glyph as it was written.
    // A scroll (which leaves the cursor where it was) may have taken the glyph: xterm puts the
    // marks on the blank left in its place.
    if (!m.moved_since_glyph_ && pos.row == m.glyph_pos_.row && pos.col == m.glyph_pos_.col && info->chars[1] &&
        first == m.glyph_ch_) {
      if (pos.col >= row.used) extend(row, pos.col + 1, m.cols_);
      if (cells[pos.col].ch == first || cells[pos.col].ch == 0) {
        cells[pos.col].mark = info->chars[1];
      } else {
        m.parted_ = true;
      }
      return 1;
    }
    m.moved_since_glyph_ = false;
    m.glyph_pos_ = {pos.row, pos.col};
    m.glyph_ch_ = first;
    m.glyph_after_ = {pos.row, std::min(pos.col + std::max(info->width, 1), cols - 1)};
    if (cells.size() < static_cast<size_t>(cols)) cells.resize(static_cast<size_t>(cols));
    const int col = pos.col;
    const int width = info->width == 2 && col + 1 < cols ? 2 : 1;
    auto blank_char = [](Cell& c) { c.ch = 0, c.mark = 0, c.flags = 0; };
    if (col < row.used) {
      // Writing over half of a wide character leaves the other half blank.
      uint16_t flags = cells[col].flags;
      if ((flags & kWideSpacer) && col > 0) blank_char(cells[col - 1]);
      if ((flags & kWide) && width == 1 && col + 1 < row.used) blank_char(cells[col + 1]);
      if (width == 2 && col + 1 < row.used && (cells[col + 1].flags & kWide) && col + 2 < row.used) {
        blank_char(cells[col + 2]);
      }
    } else {
      extend(row, col, cols);
    }
    const Pen& pen = m.pen_;
    Cell& c = cells[col];
    c.ch = info->chars[0];
    c.mark = info->chars[0] ? info->chars[1] : 0;
    c.fg = pen.fg;
    c.bg = pen.bg;
    c.flags = pen.flags;
    if (width == 2) {
      c.flags |= kWide;
      Cell& spacer = cells[col + 1];
      spacer.ch = 0;
      spacer.mark = 0;
      spacer.fg = pen.fg;
      spacer.bg = pen.bg;
      spacer.flags = static_cast<uint16_t>(pen.flags | kWideSpacer);
    }
    if (col + width > row.used) row.used = static_cast<uint16_t>(col + width);
    // A glyph at column 0 right after one that filled the line: the line wrapped.
    if (m.wrap_pending_ && col == 0 && pos.row > 0) rows[pos.row - 1].wrapped = true;
    m.wide_edge_ = width == 2 && col + 2 == cols;
    // Without autowrap the next glyph goes to a column of its own on each.
    if (m.wide_edge_ && !m.autowrap_) m.parted_ = true;
    m.wrap_pending_ = col + std::max(info->width, 1) >= cols;
    m.wrap_row_ = pos.row;
    m.wrap_col_ = col;
    return 1;
  }

  // Screen rows hold real cells only up to `used`; the rest is made blank before it is used. A row
  // gets its cells the first time it is written.
  static void extend(Row& row, int upto, int cols) {
    if (upto <= row.used) return;
    if (row.cells.size() < static_cast<size_t>(upto)) row.cells.resize(static_cast<size_t>(cols));
    std::fill(row.cells.begin() + row.used, row.cells.begin() + upto, Cell{});
    row.used = static_cast<uint16_t>(upto);
  }

  static int movecursor(VTermPos pos, VTermPos, int, void* user) {
    Model& m = self(user);
    if (pos.row != m.glyph_after_.row || pos.col != m.glyph_after_.col) m.moved_since_glyph_ = true;
    if (m.wrap_pending_ && (pos.row != m.wrap_row_ || pos.col != m.wrap_col_)) m.wrap_pending_ = false;
    return 1;
  }

  static int scrollrect(VTermRect r, int down, int right, void* user) {
    Model& m = self(user);
    // Anything else (a sideways scroll, a rectangle not inside the grid) comes back as moverect and
    // erase, which clamp it.
    if (right != 0 || down == 0 || r.start_col != 0 || r.end_col != m.cols_) return 0;
    if (r.start_row < 0 || r.end_row > m.rows_ || r.start_row >= r.end_row) return 0;
    auto& rows = m.grid();
    int height = r.end_row - r.start_row;
    int n = std::abs(down);
    if (n >= height) {
      for (int k = r.start_row; k < r.end_row; ++k) m.clear_row(rows[k], m.pen_.bg);
      return 1;
    }
    if (down > 0) {
      if (r.start_row == 0 && !m.alt_active_) {
        for (int k = 0; k < n; ++k) m.push_scrollback(rows[k]);
      }
      rows.rotate(r.start_row, r.start_row + n, r.end_row);
      for (int k = r.end_row - n; k < r.end_row; ++k) m.clear_row(rows[k], m.pen_.bg);
    } else {
      rows.rotate(r.start_row, r.end_row - n, r.end_row);
      for (int k = r.start_row; k < r.start_row + n; ++k) m.clear_row(rows[k], m.pen_.bg);
    }
    return 1;
  }

  static int moverect(VTermRect dest, VTermRect src, void* user) {
    Model& m = self(user);
    auto& rows = m.grid();
    // Only the part of the move whose source and destination both lie in the grid is done.
    const int dy = dest.start_row - src.start_row, dx = dest.start_col - src.start_col;
    const int rows_n = m.rows_, cols = m.cols_;
    src.start_row = std::max({src.start_row, 0, -dy});
    src.end_row = std::min({src.end_row, dest.end_row - dy, rows_n, rows_n - dy});
    src.start_col = std::max({src.start_col, 0, -dx});
    src.end_col = std::min({src.end_col, dest.end_col - dx, cols, cols - dx});
    dest = VTermRect{src.start_row + dy, src.end_row + dy, src.start_col + dx, src.end_col + dx};
    int h = src.end_row - src.start_row, w = src.end_col - src.start_col;
    if (h <= 0 || w <= 0) return 1;
    auto copy_row = [&](int k) {
      Row& from_row = rows[src.start_row + k];
      Row& to_row = rows[dest.start_row + k];
      extend(from_row, src.end_col, cols);
      extend(to_row, dest.end_col, cols);
      std::memmove(static_cast<void*>(to_row.cells.data() + dest.start_col),
                   from_row.cells.data() + src.start_col, static_cast<size_t>(w) * sizeof(Cell));
    };
    if (dest.start_row <= src.start_row) {
      for (int k = 0; k < h; ++k) copy_row(k);
    } else {
      for (int k = h - 1; k >= 0; --k) copy_row(k);
    }
    return 1;
  }

  static int erase(VTermRect r, int, void* user) {
    Model& m = self(user);
    auto& rows = m.grid();
    Cell blank;
    blank.bg = m.pen_.bg;
    for (int k = std::max(r.start_row, 0); k < std::min<int>(r.end_row, m.rows_); ++k) {
      Row& row = rows[k];
      int from = std::max(r.start_col, 0), to = std::min<int>(r.end_col, m.cols_);
      if (from >= to) continue;
      if (m.widen_erase_) {
        // ECH, EL and ED take the whole of a wide glyph they start or end on.
        if (from > 0 && from < row.used && (row.cells[from].flags & kWideSpacer)) --from;
        if (to < m.cols_ && to - 1 < row.used && (row.cells[to - 1].flags & kWide)) ++to;
      }
      if (to == m.cols_) row.wrapped = false;
      if (blank.bg == kDefaultBg) {
        if (from >= row.used) continue;
        if (to >= row.used) {
          row.used = static_cast<uint16_t>(from);  // blank from here on
          continue;
        }
      } else {
        extend(row, to, m.cols_);
      }
      std::fill(row.cells.begin() + from, row.cells.begin() + to, blank);
    }
    return 1;
  }

  static int initpen(void* user) {
    self(user).pen_ = Pen{};
    return 1;
  }

  static int setpenattr(VTermAttr attr, VTermValue* val, void* user) {
    Pen& pen = self(user).pen_;
    auto flag = [&](uint16_t f, bool on) { pen.flags = on ? (pen.flags | f) : (pen.flags & ~f); };
    switch (attr) {
      case VTERM_ATTR_BOLD:
        flag(kBold, val->boolean);
        break;
      case VTERM_ATTR_UNDERLINE:
        flag(kUnderline, val->number != 0);
        break;
      case VTERM_ATTR_ITALIC:
        flag(kItalic, val->boolean);
        break;
      case VTERM_ATTR_BLINK:
        flag(kBlink, val->boolean);
        break;
      case VTERM_ATTR_REVERSE:
        flag(kReverse, val->boolean);
        break;
      case VTERM_ATTR_STRIKE:
        flag(kStrike, val->boolean);
        break;
      case VTERM_ATTR_FOREGROUND:
        pen.fg = from_vterm(val->color);
        break;
      case VTERM_ATTR_BACKGROUND:
        pen.bg = from_vterm(val->color);
        break;
      default:
        break;
    }
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    Model& m = self(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        m.cursor_visible_ = val->boolean;
        break;
      case VTERM_PROP_ALTSCREEN:
        if (m.alt_active_ != static_cast<bool>(val->boolean)) {
          m.alt_active_ = val->boolean;
          m.display_offset_ = 0;
          m.wrap_pending_ = false;
        }
        break;
      case VTERM_PROP_TITLE:
        m.events_.send_event(event::term_event::Title{vn::lossy_utf8(val->string ? val->string : "")});
        break;
      default:
        break;
    }
    return 1;
  }

  static int bell(void* user) {
    self(user).events_.send_event(event::term_event::Bell{});
    return 1;
  }

  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    Model& m = self(user);
    const int old_rows = m.rows_;
    std::vector<Row> primary = m.primary_.take_rows(), alt = m.alt_.take_rows();
    auto resize_cols = [&](std::vector<Row>& grid) {
      for (auto& row : grid) {
        if (row.cells.size() > static_cast<size_t>(cols)) row.cells.resize(static_cast<size_t>(cols));
        row.used = static_cast<uint16_t>(std::min(static_cast<int>(row.used), cols));
      }
    };
    resize_cols(primary);
    resize_cols(alt);
    Row blank_row;
    VTermPos cur;
    vterm_state_get_cursorpos(m.state_, &cur);
    auto shrink = [&](std::vector<Row>& grid, bool keep) {
      int excess = old_rows - rows;
      // Rows below the cursor go first, then rows off the top (into the scrollback when kept).
      int below = std::max(0, old_rows - 1 - cur.row);
      int from_bottom = std::min(excess, below);
      grid.resize(static_cast<size_t>(old_rows - from_bottom));
      int from_top = excess - from_bottom;
      for (int k = 0; k < from_top; ++k) {
        if (keep) m.push_scrollback(grid[k]);
      }
      grid.erase(grid.begin(), grid.begin() + from_top);
      return from_top;
    };
    int moved = 0;
    if (rows < old_rows) {
      int p = shrink(primary, true);
      int a = shrink(alt, false);
      moved = -(m.alt_active_ ? a : p);
    } else if (rows > old_rows) {
      int extra = rows - old_rows;
      // The main screen takes lines back from the scrollback.
      int pull = std::min<int>(extra, static_cast<int>(m.scrollback_.size()));
      for (int k = 0; k < pull; ++k) {
        Row row = std::move(m.scrollback_.back());
        m.scrollback_.pop_back();
        row.used = static_cast<uint16_t>(std::min<size_t>({row.used, row.cells.size(), static_cast<size_t>(cols)}));
        row.cells.resize(static_cast<size_t>(cols));
        primary.insert(primary.begin(), std::move(row));
      }
      primary.resize(static_cast<size_t>(rows), blank_row);
      alt.resize(static_cast<size_t>(rows), blank_row);
      moved = m.alt_active_ ? 0 : pull;
    }
    m.primary_.set_rows(std::move(primary));
    m.alt_.set_rows(std::move(alt));
    delta->row = moved;
    m.rows_ = static_cast<uint16_t>(rows);
    m.cols_ = static_cast<uint16_t>(cols);
    m.display_offset_ = std::min(m.display_offset_, m.history_size());
    m.wrap_pending_ = false;
    return 1;
  }

  static void output(const char* s, size_t len, void* user) {
    self(user).store_reply(std::string_view(s, len));
  }

  // Requests libvterm passes on unhandled: the text-area size report.
  static int csi_fallback(const char* leader, const long args[], int argc, const char* intermed, char command,
                          void* user) {
    Model& m = self(user);
    bool plain = (!leader || !*leader) && (!intermed || !*intermed);
    if (plain && command == 't' && argc >= 1 && CSI_ARG(args[0]) == 18) {
      m.store_reply(fmt::format("\x1b[8;{};{}t", m.rows_, m.cols_));
      return 1;
    }
    return 0;
  }
};

namespace {

const VTermStateCallbacks kStateCallbacks = {
    .putglyph = Model::Callbacks::putglyph,
    .movecursor = Model::Callbacks::movecursor,
    .scrollrect = Model::Callbacks::scrollrect,
    .moverect = Model::Callbacks::moverect,
    .erase = Model::Callbacks::erase,
    .initpen = Model::Callbacks::initpen,
    .setpenattr = Model::Callbacks::setpenattr,
    .settermprop = Model::Callbacks::settermprop,
    .bell = Model::Callbacks::bell,
    .resize = Model::Callbacks::resize,
    .setlineinfo = nullptr,
};

const VTermParserCallbacks kFallbacks = {
    .text = nullptr,
    .control = nullptr,
    .escape = nullptr,
    .csi = Model::Callbacks::csi_fallback,
    .osc = nullptr,
    .dcs = nullptr,
    .resize = nullptr,
};

}  // namespace

// ---- grid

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

// ---- construction

Model::Model(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events)
    : cols_(std::clamp<uint16_t>(cols, 1, kMaxCols)),
      rows_(std::clamp<uint16_t>(rows, 1, kMaxRows)),
      events_(std::move(events)) {
  primary_.assign(rows_, Row{});
  alt_.assign(rows_, Row{});
  pool_ = std::make_unique<SmallBlockPool>();
  // libvterm keeps the pointer to the functions.
  static VTermAllocatorFunctions alloc{SmallBlockPool::vt_malloc, SmallBlockPool::vt_free};
  vt_ = vterm_new_with_allocator(rows_, cols_, &alloc, pool_.get());
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, Callbacks::output, this);
  state_ = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(state_, &kStateCallbacks, this);
  vterm_state_set_unrecognised_fallbacks(state_, &kFallbacks, this);
  vterm_state_reset(state_, 1);
  // libvterm's saved cursor starts zeroed (black on black, hidden); a program starts from a saved
  // cursor at home with the default pen.
  feed("\x1b" "7", 2);
}

Model::~Model() {
  if (vt_) vterm_free(vt_);
}

// A control or escape sequence while a wide glyph waits in the last columns parts the two models
// (see parted()); text after it wraps the same on both. Only a write with a byte 0x80 and up can
// hold a wide glyph: it is cut before the first control that follows one, and the rest, while a
// wide glyph waits, before each control. Other writes go whole (libvterm loses a DCS string cut
// across writes), but for a cut after each line feed (see after_line_feed()).
void Model::feed(const char* data, size_t n) {
  const char* const end = data + n;
  auto is_control = [](char c) { return static_cast<uint8_t>(c) < 0x20; };
  auto is_line_feed = [](char c) { return c == '\n' || c == '\v' || c == '\f'; };
  while (data < end) {
    const char* q = end;
    if (parted_) {
      q = end;
    } else if (!wide_edge_) {
      q = std::find_if(data, end, [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
      q = std::find_if(q, end, is_control);
      q = std::min(q, std::find_if(data, end, is_line_feed) + 1);
      q = std::min(q, end);
    } else if (is_control(*data)) {
      parted_ = true;
      continue;
    } else {
      q = std::find_if(data, end, is_control);
    }
    vterm_input_write(vt_, data, static_cast<size_t>(q - data));
    data = q;
    if (!parted_ && is_line_feed(q[-1])) {
      after_line_feed();
      moved_since_glyph_ = true;  // a mark after it goes on the cell under the cursor
    }
  }
}

// A line feed ends the wait to wrap of a glyph in the last column, which libvterm keeps when the
// line feed scrolls: a cursor forward there (which moves nothing) ends it.
void Model::after_line_feed() {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  if (pos.col == cols_ - 1) vterm_input_write(vt_, "\x1b[C", 3);
}

}  // namespace vn_term::reference

namespace vn_term::reference {

namespace {

bool is_blank(const Cell& c) {
  return (c.ch == 0 || c.ch == ' ') && c.mark == 0 && c.bg == kDefaultBg &&
         (c.flags & (kReverse | kUnderline | kStrike | kWide | kWideSpacer)) == 0;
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

// Lines keep their cells up to the last one that is not blank.
void Model::push_scrollback(Row& row) {
  size_t used = std::min<size_t>(row.used, row.cells.size());
  while (used > 0 && is_blank(row.cells[used - 1])) --used;
  if (scrollback_.size() >= kScrollbackLines) {
    scrollback_.pop_front();
    ++dropped_;
  } else if (display_offset_ > 0) {
    ++display_offset_;
  }
  Row kept;
  kept.cells.assign(row.cells.begin(), row.cells.begin() + static_cast<ptrdiff_t>(used));
  kept.wrapped = row.wrapped;
  kept.used = static_cast<uint16_t>(used);
  scrollback_.push_back(std::move(kept));
}

void Model::clear_scrollback() {
  dropped_ += scrollback_.size();
  scrollback_.clear();
  display_offset_ = 0;
}

size_t Model::history_size() const {
  return alt_active_ ? 0 : scrollback_.size();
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
  const Row& row = scrollback_[static_cast<size_t>(static_cast<int64_t>(scrollback_.size()) + l)];
  return std::span<const Cell>(row.cells.data(), std::min<size_t>({row.used, row.cells.size(), cols_}));
}

bool Model::line_wrapped(int64_t l) const {
  if (!valid_line(l)) return false;
  if (l >= 0) return grid()[static_cast<size_t>(l)].wrapped;
  return scrollback_[static_cast<size_t>(static_cast<int64_t>(scrollback_.size()) + l)].wrapped;
}

std::string Model::take_replies() {
  return std::exchange(replies_, {});
}

Cursor Model::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  Cursor c;
  c.line = std::clamp(pos.row, 0, rows_ - 1);
  c.col = static_cast<uint16_t>(std::clamp(pos.col, 0, cols_ - 1));
  // A wide glyph in the last columns leaves libvterm's cursor on its first half.
  if (wide_edge_) c.col = static_cast<uint16_t>(cols_ - 1);
  c.visible = cursor_visible_;
  return c;
}

TermMode Model::mode() const {
  return TermMode{.app_cursor = app_cursor_,
                  .bracketed_paste = bracketed_paste_,
                  .alt_screen = alt_active_,
                  .alternate_scroll = alternate_scroll_};
}

}  // namespace vn_term::reference
