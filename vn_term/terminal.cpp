#include "vn_term/terminal.hpp"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"

namespace vn_term::terminal {

namespace {

constexpr uint32_t kKindNamed = 0, kKindIndexed = 1, kKindRgb = 2;
// Longest OSC string kept (a clipboard store may be large); longer ones are dropped whole.
constexpr size_t kMaxOsc = 1 << 20;
constexpr size_t kMaxCsi = 64;
// Argument separators libvterm takes in one control sequence (it keeps 16 arguments).
constexpr size_t kMaxCsiSeparators = 15;
constexpr size_t kUnknown = SIZE_MAX;

std::optional<uint32_t> parse_uint(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t k = s.find(sep);
    parts.push_back(s.substr(0, k));
    if (k == std::string_view::npos) return parts;
    s.remove_prefix(k + 1);
  }
}

std::optional<uint32_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// X11 colour specifications: "rgb:R/G/B" (1 to 4 hex digits each) and "#RGB" to "#RRRRGGGGBBBB".
std::optional<colors::Rgb> parse_color_spec(std::string_view s) {
  uint32_t ch[3];
  if (s.starts_with("rgb:")) {
    auto parts = split(s.substr(4), '/');
    if (parts.size() != 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      auto v = parse_hex(parts[i]);
      if (!v) return std::nullopt;
      uint32_t max = (1u << (4 * parts[i].size())) - 1;
      ch[i] = (*v * 255 + max / 2) / max;
    }
  } else if (s.starts_with("#")) {
    s.remove_prefix(1);
    if (s.empty() || s.size() % 3 != 0 || s.size() > 12) return std::nullopt;
    size_t n = s.size() / 3;
    for (size_t i = 0; i < 3; ++i) {
      auto v = parse_hex(s.substr(i * n, n));
      if (!v) return std::nullopt;
      ch[i] = n == 1 ? *v * 17 : *v >> (4 * (n - 2));
    }
  } else {
    return std::nullopt;
  }
  return colors::Rgb{static_cast<uint8_t>(ch[0]), static_cast<uint8_t>(ch[1]), static_cast<uint8_t>(ch[2])};
}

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

bool is_blank(const Cell& c) {
  return (c.ch == 0 || c.ch == ' ') && c.mark == 0 && c.bg == kDefaultBg &&
         (c.flags & (kReverse | kUnderline | kStrike | kWide | kWideSpacer)) == 0;
}

void append_cell(std::string& out, const Cell& c) {
  if (c.flags & kWideSpacer) return;
  vn::append_utf8(out, c.ch == 0 ? U' ' : c.ch);
  if (c.mark) vn::append_utf8(out, c.mark);
}

void trim_blanks(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

}  // namespace

PackedColor pack_color(const colors::CellColor& c) {
  if (const auto* n = std::get_if<colors::NamedColor>(&c))
    return kKindNamed << 24 | static_cast<uint32_t>(*n);
  if (const auto* i = std::get_if<colors::Indexed>(&c)) return kKindIndexed << 24 | i->index;
  const auto& rgb = std::get<colors::Rgb>(c);
  return kKindRgb << 24 | uint32_t{rgb.r} << 16 | uint32_t{rgb.g} << 8 | rgb.b;
}

colors::CellColor unpack_color(PackedColor p) {
  switch (p >> 24) {
    case kKindNamed:
      return static_cast<colors::NamedColor>(p & 0xffff);
    case kKindIndexed:
      return colors::Indexed{static_cast<uint8_t>(p)};
    default:
      return colors::Rgb{static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                         static_cast<uint8_t>(p)};
  }
}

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
          m.selection_.reset();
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
        row.used = static_cast<uint16_t>(std::min<size_t>(row.cells.size(), static_cast<size_t>(cols)));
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
    m.selection_.reset();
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

// ---- model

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
}

Model::~Model() {
  if (vt_) vterm_free(vt_);
}

void Model::feed(const char* data, size_t n) {
  if (n) vterm_input_write(vt_, data, n);
}

// libvterm's UTF-8 decoder keeps a lead byte waiting across controls and escape sequences, and takes
// a C1 control sent as UTF-8 (C2 80 to C2 9F) for a glyph of width -1 that moves the cursor to
// negative columns. So a C2 byte is held back here until the next byte the decoder will see: a C1
// control is dropped with its lead byte, any other follower gets the lead byte (or, when it cannot
// continue it, the U+FFFD the decoder would print for it). C2 is the only lead byte that can start
// a C1 control: the decoder refuses overlong forms. `next_c2` caches where the next C2 of the chunk
// lies in the current run of text, so that every byte is searched once.
void Model::guard_text(const char* d, size_t from, size_t to, size_t& fed, size_t& next_c2) {
  size_t k = from;
  while (k < to) {
    if (c2_held_) {
      while (k < to && (static_cast<uint8_t>(d[k]) < 0x20 || d[k] == 0x7f)) ++k;
      if (k == to) return;
      const auto b = static_cast<uint8_t>(d[k]);
      feed(d + fed, k - fed);
      fed = k;
      c2_held_ = false;
      if (b >= 0x80 && b <= 0x9f) {
        fed = ++k;
        continue;
      }
      if (b >= 0xa0 && b <= 0xbf) {
        feed("\xc2", 1);
      } else {
        feed("\xef\xbf\xbd", 3);
      }
      continue;
    }
    if (next_c2 == kUnknown || next_c2 < k) {
      const void* hit = std::memchr(d + k, 0xc2, to - k);
      next_c2 = hit ? static_cast<size_t>(static_cast<const char*>(hit) - d) : to;
    }
    if (next_c2 >= to) return;
    feed(d + fed, next_c2 - fed);
    fed = k = next_c2 + 1;
    c2_held_ = true;
  }
}

void Model::process(std::string_view bytes) {
  const char* d = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0, fed = 0;
  size_t next_c2 = kUnknown;
  // Where the ESC that started the current sequence lies in this chunk; kHeld when it came at the
  // end of the previous chunk (or before a control run ahead of it) and has not been fed yet.
  static constexpr size_t kHeld = std::string_view::npos;
  size_t esc_at = kHeld;
  // REP of a glyph without width (none yet, or a zero-width one) loops for ever in libvterm. What
  // came before the final byte `b` at i - 1 is fed first, so that the last glyph is known; then a
  // REP that would loop is cancelled (libvterm drops a sequence ended by CAN).
  auto rep_loops = [&] {
    feed(d + fed, i - 1 - fed);
    fed = i - 1;
    if (last_glyph_width_ > 0) return false;
    feed("\x18", 1);
    fed = i;
    return true;
  };
  while (i < n) {
    switch (scan_) {
      case Scan::Ground: {
        const void* hit = std::memchr(d + i, 0x1b, n - i);
        const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - d) : n;
        guard_text(d, i, end, fed, next_c2);
        i = end;
        if (!hit) break;
        esc_at = end;
        i = end + 1;
        scan_ = Scan::Esc;
        break;
      }
      case Scan::Esc: {
        // libvterm reads an escape sequence as ESC, intermediate bytes (0x20-0x2F), then a final
        // byte; "[" and "]" begin a control sequence or an OSC string even after intermediates.
        // Inside it, it runs C0 controls and ignores DEL and 8-bit bytes. Whatever is more than a
        // bare ESC is kept in esc_held_ until its final byte, and a control inside is run ahead
        // of the ESC, so that both sides read what follows the same way.
        const auto c = static_cast<uint8_t>(d[i]);
        auto hold = [&] {
          if (esc_at == kHeld) return;
          feed(d + fed, esc_at - fed);
          esc_held_ = "\x1b";
          esc_at = kHeld;
        };
        if (c == ']') {
          // OSC strings are taken out of the stream and handled here.
          if (esc_at != kHeld) feed(d + fed, esc_at - fed);
          seq_.clear();
          osc_overflow_ = false;
          scan_ = Scan::Osc;
          fed = ++i;
          break;
        }
        if ((c < 0x20 && c != 0x1b && c != 0x18 && c != 0x1a) || c >= 0x7f) {
          hold();
          if (c < 0x20) feed(d + i, 1);
          fed = ++i;
          break;
        }
        if (c >= 0x20 && c <= 0x2f) {
          hold();
          esc_held_.push_back(static_cast<char>(c));
          fed = ++i;
          break;
        }
        if (c == 0x1b || c == 0x18 || c == 0x1a) {
          // Cancelled: a held sequence never reaches libvterm; one in the chunk is cancelled there.
          scan_ = c == 0x1b ? Scan::Esc : Scan::Ground;
          esc_at = i++;
          if (c != 0x1b) esc_at = kHeld;
          break;
        }
        const bool bare = esc_at != kHeld || esc_held_ == "\x1b";
        if (c == '8' && esc_at == kHeld && esc_held_ == "\x1b#") {
          // The screen alignment test prints E everywhere without being the glyph that REP
          // repeats: the width REP would use stays as it was.
          const int width = last_glyph_width_;
          feed(esc_held_.data(), esc_held_.size());
          feed(d + i, 1);
          last_glyph_width_ = width;
          fed = ++i;
          scan_ = Scan::Ground;
          break;
        }
        if (esc_at == kHeld) feed(esc_held_.data(), esc_held_.size());
        ++i;
        if (c == '[') {
          seq_.clear();
          csi_separators_ = 0;
          csi_kept_ = true;
          scan_ = Scan::Csi;
        } else if (c == 'c' && bare) {
          feed(d + fed, i - fed);
          fed = i;
          app_cursor_ = bracketed_paste_ = alternate_scroll_ = false;
          lr_margins_ = false;
          scan_ = Scan::Ground;
        } else {
          scan_ = Scan::Ground;
        }
        break;
      }
      case Scan::Csi:
      case Scan::CsiLong: {
        // Parameter and intermediate bytes are taken as one run. A sequence longer than kMaxCsi is
        // not interpreted here. libvterm keeps 16 arguments and writes past its array on more, so
        // the separators are counted up to that limit.
        size_t k = i;
        while (k < n && d[k] >= 0x20 && d[k] <= 0x3f) {
          if (d[k] == ';' || d[k] == ':') {
            if (csi_separators_ == kMaxCsiSeparators) break;
            ++csi_separators_;
          }
          ++k;
        }
        if (scan_ == Scan::Csi && k > i) {
          const size_t room = kMaxCsi - seq_.size();
          if (k - i > room) {
            scan_ = Scan::CsiLong;
            csi_kept_ = false;
          } else {
            seq_.append(d + i, k - i);
          }
        }
        i = k;
        if (i == n) break;
        const auto c = static_cast<uint8_t>(d[i]);
        if (c == ';' || c == ':') {
          // One argument too many: libvterm gets the sequence without the arguments past its limit.
          feed(d + fed, i - fed);
          fed = i;
          scan_ = Scan::CsiExcess;
          break;
        }
        ++i;
        if (c >= 0x40 && c <= 0x7e) {
          const bool kept = scan_ == Scan::Csi;
          scan_ = Scan::Ground;
          if (c == 'b' && rep_loops()) break;
          if (!kept) break;
          if (c == 'h' || c == 'l' || c == 'J' || c == 'p') {
            feed(d + fed, i - fed);
            fed = i;
            csi_seen(static_cast<char>(c));
          } else if (c == 'm' && ((pen_.flags & kHidden) || std::ranges::find(seq_, '8') != seq_.end())) {
            // libvterm does not know concealed text: SGR 8 and 28 are followed here. Only an SGR
            // that may set or clear it stops the bulk feed.
            feed(d + fed, i - fed);
            fed = i;
            sgr_seen();
          }
        } else if (c == 0x1b) {
          esc_at = i - 1;
          scan_ = Scan::Esc;
        } else if (c == 0x18 || c == 0x1a || c >= 0x80) {
          // Cancelled; libvterm drops an 8-bit byte that ends a sequence this way.
          scan_ = Scan::Ground;
        }
        break;
      }
      case Scan::CsiExcess: {
        // The parameter bytes past the limit are dropped; intermediate and final bytes are kept.
        size_t k = i;
        while (k < n && d[k] >= 0x30 && d[k] <= 0x3f) ++k;
        if (k > i) {
          feed(d + fed, i - fed);
          fed = i = k;
          if (i == n) break;
        }
        const auto c = static_cast<uint8_t>(d[i++]);
        if (c == 'b' && rep_loops()) {
          scan_ = Scan::Ground;
        } else if ((c >= 0x40 && c <= 0x7e) || c == 0x18 || c == 0x1a || c >= 0x80) {
          scan_ = Scan::Ground;
        } else if (c == 0x1b) {
          esc_at = i - 1;
          scan_ = Scan::Esc;
        }
        break;
      }
      case Scan::CsiSkip: {
        // The rest of a sequence cancelled by a resize: nothing of it reaches libvterm.
        size_t k = i;
        while (k < n) {
          const auto c = static_cast<uint8_t>(d[k]);
          if (c == 0x1b || c == 0x18 || c == 0x1a || (c >= 0x40 && c <= 0x7e) || c >= 0x80) break;
          ++k;
        }
        fed = i = k;
        if (i == n) break;
        if (d[i] == 0x1b) {
          esc_at = i++;
          scan_ = Scan::Esc;
        } else {
          fed = ++i;
          scan_ = Scan::Ground;
        }
        break;
      }
      case Scan::Osc: {
        size_t k = i;
        while (k < n && d[k] != '\a' && d[k] != 0x1b && d[k] != 0x18 && d[k] != 0x1a) ++k;
        if (!osc_overflow_) {
          if (seq_.size() + (k - i) > kMaxOsc) {
            osc_overflow_ = true;
            seq_.clear();
            seq_.shrink_to_fit();
          } else {
            seq_.append(d + i, k - i);
          }
        }
        i = k;
        if (k == n) break;
        char c = d[i++];
        if (c == '\a') {
          osc_seen();
          scan_ = Scan::Ground;
        } else if (c == 0x1b) {
          scan_ = Scan::OscEsc;
        } else {
          scan_ = Scan::Ground;
        }
        fed = i;
        break;
      }
      case Scan::OscEsc: {
        if (d[i] == '\\') {
          osc_seen();
          scan_ = Scan::Ground;
          fed = ++i;
        } else {
          // An ESC that is not a string terminator cancels the string and starts a sequence.
          scan_ = Scan::Esc;
          esc_at = kHeld;
          esc_held_ = "\x1b";
          fed = i;
        }
        break;
      }
    }
  }
  if (scan_ == Scan::Osc || scan_ == Scan::OscEsc) return;
  if (scan_ == Scan::Esc && esc_at != kHeld) {
    // Whether this ESC starts an OSC string is known only with the next byte.
    feed(d + fed, esc_at - fed);
    esc_held_ = "\x1b";
    return;
  }
  feed(d + fed, n - fed);
}

void Model::csi_seen(char final) {
  std::string_view s = seq_;
  if (final == 'J') {
    if (s == "3") clear_scrollback();
    return;
  }
  if (final == 'p') {
    if (s == "!") {
      app_cursor_ = bracketed_paste_ = alternate_scroll_ = false;
      pen_.flags &= static_cast<uint16_t>(~kHidden);
    }
    return;
  }
  if (!s.starts_with('?')) return;
  bool on = final == 'h';
  for (auto part : split(s.substr(1), ';')) {
    auto v = parse_uint(part);
    if (!v) continue;
    if (*v == 1) app_cursor_ = on;
    if (*v == 69) lr_margins_ = on;
    if (*v == 2004) bracketed_paste_ = on;
    if (*v == 1007) alternate_scroll_ = on;
  }
}

void Model::sgr_seen() {
  std::string_view s = seq_;
  if (!s.empty() && (s[0] < '0' || s[0] > '9') && s[0] != ';' && s[0] != ':') return;  // private
  // The parameters are split in place: the sequence holds at most kMaxCsi bytes.
  std::array<std::string_view, kMaxCsi + 1> parts;
  size_t count = 0;
  for (std::string_view rest = s; count < parts.size();) {
    size_t k = rest.find(';');
    parts[count++] = rest.substr(0, k);
    if (k == std::string_view::npos) break;
    rest.remove_prefix(k + 1);
  }
  for (size_t k = 0; k < count; ++k) {
    std::string_view part = parts[k];
    if (part.find(':') != std::string_view::npos) continue;  // a colour with sub-parameters
    auto v = part.empty() ? std::optional<uint32_t>(0) : parse_uint(part);
    if (!v) continue;
    if (*v == 0 || *v == 28) {
      pen_.flags &= static_cast<uint16_t>(~kHidden);
    } else if (*v == 8) {
      pen_.flags |= kHidden;
    } else if (*v == 38 || *v == 48 || *v == 58) {
      // An extended colour: its own parameters follow (5;N or 2;R;G;B).
      if (k + 1 < count && parts[k + 1] == "5") {
        k += 2;
      } else if (k + 1 < count && parts[k + 1] == "2") {
        k += 4;
      }
    }
  }
}

void Model::osc_seen() {
  if (osc_overflow_) return;
  std::string_view s = seq_;
  size_t semi = s.find(';');
  auto code = parse_uint(s.substr(0, semi));
  if (!code) return;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  switch (*code) {
    case 0:
    case 2:
      events_.send_event(event::term_event::Title{vn::lossy_utf8(rest)});
      break;
    case 4: {
      auto parts = split(rest, ';');
      for (size_t k = 0; k + 1 < parts.size(); k += 2) {
        auto idx = parse_uint(parts[k]);
        auto rgb = parse_color_spec(parts[k + 1]);
        if (idx && *idx < 256 && rgb) overrides_[*idx] = *rgb;
      }
      break;
    }
    case 10:
    case 11:
    case 12: {
      size_t slot = colors::slot(colors::NamedColor::Foreground) + (*code - 10);
      for (auto spec : split(rest, ';')) {
        if (slot > colors::slot(colors::NamedColor::Cursor)) break;
        if (auto rgb = parse_color_spec(spec)) overrides_[slot] = *rgb;
        ++slot;
      }
      break;
    }
    case 52: {
      size_t sel = rest.find(';');
      if (sel == std::string_view::npos) break;
      std::string_view data = rest.substr(sel + 1);
      if (data == "?") {
        events_.send_event(event::term_event::ClipboardLoad{});
      } else if (auto text = vn::base64_decode(data)) {
        events_.send_event(event::term_event::ClipboardStore{vn::lossy_utf8(*text)});
      }
      break;
    }
    case 104:
      if (rest.empty()) {
        for (size_t k = 0; k < 256; ++k) overrides_[k].reset();
      } else {
        for (auto part : split(rest, ';')) {
          if (auto idx = parse_uint(part); idx && *idx < 256) overrides_[*idx].reset();
        }
      }
      break;
    case 110:
    case 111:
    case 112:
      overrides_[colors::slot(colors::NamedColor::Foreground) + (*code - 110)].reset();
      break;
    default:
      break;
  }
}

std::string Model::take_replies() {
  return std::exchange(replies_, {});
}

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

void Model::push_scrollback(Row& row) {
  size_t used = std::min<size_t>(row.used, row.cells.size());
  while (used > 0 && is_blank(row.cells[used - 1])) --used;
  auto first = row.cells.begin(), last = row.cells.begin() + static_cast<ptrdiff_t>(used);
  // Capacities in steps of 32 cells let the memory of old lines serve new ones without reallocating.
  const size_t capacity = (used + 31) / 32 * 32;
  Row kept;
  if (scrollback_.size() >= kScrollbackLines) {
    kept = std::move(scrollback_.front());
    scrollback_.pop_front();
    ++dropped_;
  } else if (display_offset_ > 0) {
    ++display_offset_;  // the view stays on the same lines while output arrives
  }
  if (kept.cells.capacity() < capacity) {
    kept.cells = std::vector<Cell>();
    kept.cells.reserve(capacity);
  }
  kept.cells.assign(first, last);
  kept.wrapped = row.wrapped;
  kept.used = static_cast<uint16_t>(used);
  scrollback_.push_back(std::move(kept));
  if (scrollback_.size() >= kScrollbackLines) {
    // The oldest line is reused by the next push but has long left the cache: fetch its cells,
    // and the next one's bookkeeping, ahead of time.
    const Row& next = scrollback_.front();
    const char* p = reinterpret_cast<const char*>(next.cells.data());
    const size_t bytes = next.cells.capacity() * sizeof(Cell);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 1);
    __builtin_prefetch(&scrollback_[1]);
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

void Model::resize(uint16_t cols, uint16_t rows) {
  cols = std::clamp<uint16_t>(cols, 1, kMaxCols);
  rows = std::clamp<uint16_t>(rows, 1, kMaxRows);
  if (cols == cols_ && rows == rows_) return;
  reset_margins();
  vterm_set_size(vt_, rows, cols);
}

// libvterm keeps the scroll margins through a resize, even where they fall outside the new size
// (and then moves a negative number of lines). They are reset to the whole screen first, as a
// resize does in other terminals, and the cursor is put back where it was.
void Model::reset_margins() {
  // A sequence libvterm has been given only in part is cancelled first, and given again after
  // (or, when too long to have been kept, skipped to its end).
  std::string s, resume;
  switch (scan_) {
    case Scan::Csi:
      resume = "\x1b[" + seq_;
      break;
    case Scan::CsiExcess:
      if (csi_kept_) {
        resume = "\x1b[" + seq_;
      } else {
        scan_ = Scan::CsiSkip;
      }
      break;
    case Scan::CsiLong:
      scan_ = Scan::CsiSkip;
      break;
    default:
      break;
  }
  if (!resume.empty() || scan_ == Scan::CsiSkip) s = "\x18";
  VTermPos cur;
  vterm_state_get_cursorpos(state_, &cur);
  s += lr_margins_ ? "\x1b[r\x1b[s" : "\x1b[r";
  s += fmt::format("\x1b[{};{}H", std::max(cur.row, 0) + 1, std::max(cur.col, 0) + 1);
  s += resume;
  feed(s.data(), s.size());
}

Cursor Model::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  Cursor c;
  c.line = std::clamp(pos.row, 0, rows_ - 1);
  c.col = static_cast<uint16_t>(std::clamp(pos.col, 0, cols_ - 1));
  c.visible = cursor_visible_;
  return c;
}

TermMode Model::mode() const {
  return TermMode{.app_cursor = app_cursor_,
                  .bracketed_paste = bracketed_paste_,
                  .alt_screen = alt_active_,
                  .alternate_scroll = alternate_scroll_};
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
  const auto& cells = scrollback_[static_cast<size_t>(static_cast<int64_t>(scrollback_.size()) + l)].cells;
  return std::span<const Cell>(cells.data(), std::min<size_t>(cells.size(), cols_));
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

// ---- selection

void Model::start_selection(SelectionKind kind, Point at, Side side) {
  SelPoint p{base() + at.line, std::min<uint16_t>(at.col, static_cast<uint16_t>(cols_ - 1)), side};
  selection_ = Selection{kind, p, p};
}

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
  if (p.col >= cells.size()) return true;  // blank
  const Cell& c = cells[p.col];
  if (c.flags & kWideSpacer) return false;
  char32_t ch = c.ch == 0 ? U' ' : c.ch;
  return kWordSeparators.find(ch) != std::u32string_view::npos;
}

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
      const SelPoint& lp = a.col <= f.col ? a : f;
      const SelPoint& rp = a.col <= f.col ? f : a;
      if (lp.side == Side::Right) ++left;
      if (rp.side == Side::Left) {
        if (right == 0) return std::nullopt;
        --right;
      }
      if (left > right) return std::nullopt;
      start.col = left;
      end.col = right;
      break;
    }
    case SelectionKind::Semantic:
      if (!valid_line(start.line) || !valid_line(end.line)) return std::nullopt;
      start = word_start(start);
      end = word_end(end);
      break;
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
  if (start.line < top) start = Point{top, block ? start.col : uint16_t{0}};
  if (end.line > bottom) end = Point{bottom, block ? end.col : last_col};
  return SelectionRange{start, end, block};
}

std::optional<std::string> Model::selection_text() const {
  auto range = selection_range();
  if (!range) return std::nullopt;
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

// ---- state

TerminalState::TerminalState(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events)
    : model_(std::make_shared<SharedModel>(cols, rows, std::move(events))), cols_(cols), rows_(rows) {}

void TerminalState::process_bytes(std::string_view bytes) {
  model_->lock()->process(bytes);
}

}  // namespace vn_term::terminal
