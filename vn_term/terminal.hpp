// The terminal model of a pane: libvterm parses the program's output and keeps the cursor, pen
// and modes; the cell grid, the scrollback, the display offset and the selection are kept here.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_term/colors.hpp"
#include "vn_term/event.hpp"
#include "vn_term/mode.hpp"

struct VTerm;
struct VTermState;

namespace vn_term::terminal {

// Lines of scrollback kept on the main screen (the alternate screen keeps none).
inline constexpr size_t kScrollbackLines = 10000;

// The largest grid a pane keeps, more cells than any screen shows legibly; larger sizes are cut
// to it.
inline constexpr uint16_t kMaxCols = 1024;
inline constexpr uint16_t kMaxRows = 512;

// Characters that end a word for double-click selection.
inline constexpr std::u32string_view kWordSeparators = U",\u2502`|:\"' ()[]{}<>\t";

// A cell's colour packed in 32 bits: the kind in the top byte, then the value.
using PackedColor = uint32_t;
PackedColor pack_color(const colors::CellColor& c);
colors::CellColor unpack_color(PackedColor p);
inline const PackedColor kDefaultFg = pack_color(colors::NamedColor::Foreground);
inline const PackedColor kDefaultBg = pack_color(colors::NamedColor::Background);

enum CellFlag : uint16_t {
  kBold = 1 << 0,
  kItalic = 1 << 1,
  kUnderline = 1 << 2,
  kBlink = 1 << 3,
  kReverse = 1 << 4,
  kStrike = 1 << 5,
  kWide = 1 << 6,        // the first half of a double-width character
  kWideSpacer = 1 << 7,  // the second half: holds no character of its own
  kHidden = 1 << 8,      // concealed (SGR 8): takes its place but is not drawn
};

struct Cell {
  char32_t ch = 0;    // 0: nothing written (shown as a blank)
  char32_t mark = 0;  // a combining mark on `ch`, 0 when none
  PackedColor fg = kDefaultFg;
  PackedColor bg = kDefaultBg;
  uint16_t flags = 0;
  bool operator==(const Cell&) const = default;
};

enum class SelectionKind { Simple, Semantic, Lines, Block };
// Which half of a cell a point lies in.
enum class Side { Left, Right };

// A cell position. Model lines count from the top screen line (0); scrollback lines are negative.
struct Point {
  int64_t line = 0;
  uint16_t col = 0;
  bool operator==(const Point&) const = default;
};

// The cells a selection covers, from `start` through `end`; a block selection covers only the
// columns between the two on every line.
struct SelectionRange {
  Point start;
  Point end;
  bool is_block = false;
};

struct Cursor {
  int64_t line = 0;  // screen line
  uint16_t col = 0;
  bool visible = true;
};

class SmallBlockPool;

class Model {
 public:
  Model(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Feeds program output.
  void process(std::string_view bytes);
  // Answers the model prepared for the program (device attributes, cursor and size reports) since
  // the last call; they belong on the program's input.
  std::string take_replies();

  uint16_t cols() const { return cols_; }
  uint16_t screen_lines() const { return rows_; }
  // Lines held in the scrollback of the screen showing (0 on the alternate screen).
  size_t history_size() const;
  // Lines that have left the scrollback since the start (dropped off its top or erased): an
  // absolute line is dropped_lines() + history_size() + model line.
  uint64_t dropped_lines() const { return dropped_; }
  void resize(uint16_t cols, uint16_t rows);

  Cursor cursor() const;
  TermMode mode() const;

  size_t display_offset() const { return display_offset_; }
  // Positive shows older lines; kept between 0 and the scrollback size.
  void scroll_display(int64_t lines);
  void scroll_to_bottom() { display_offset_ = 0; }

  // The cells of a model line, possibly fewer than the width (the rest is blank).
  // Lines outside the model are empty.
  std::span<const Cell> line(int64_t l) const;
  // Whether the line continues on the next one (the program's text wrapped at the edge).
  bool line_wrapped(int64_t l) const;
  // The characters of a line, one per cell that holds a character of its own (the second half
  // of a wide character has none), without combining marks.
  std::u32string line_chars(int64_t l) const;
  // The text from `start` through `end` (both included); lines end with "\n" unless they wrapped,
  // trailing blanks of each line are dropped. Lines outside the model are skipped.
  std::string text_between(Point start, Point end) const;

  void start_selection(SelectionKind kind, Point at, Side side);
  void update_selection(Point at, Side side);
  void clear_selection() { selection_.reset(); }
  std::optional<SelectionKind> selection_kind() const;
  // Nullopt when there is no selection or it covers no cell.
  std::optional<SelectionRange> selection_range() const;
  std::optional<std::string> selection_text() const;

  // Colours that programs set (OSC 4, 10, 11, 12).
  const colors::ColorOverrides& color_overrides() const { return overrides_; }

  // libvterm's callbacks land here.
  struct Callbacks;
  friend struct Callbacks;

 private:
  struct Row {
    std::vector<Cell> cells;
    bool wrapped = false;
    // The row is blank from here on; later cells may hold stale data until they are written.
    uint16_t used = 0;
  };
  // Screen rows reached through an order of slots, so that scrolling moves indices, not rows.
  class Grid {
   public:
    void assign(size_t rows, const Row& blank);
    Row& operator[](size_t r) { return slots_[order_[r]]; }
    const Row& operator[](size_t r) const { return slots_[order_[r]]; }
    size_t size() const { return order_.size(); }
    // Moves rows [middle, last) up to `first`, the others after them.
    void rotate(size_t first, size_t middle, size_t last);
    std::vector<Row> take_rows();
    void set_rows(std::vector<Row> rows);

   private:
    std::vector<Row> slots_;
    std::vector<uint32_t> order_;
  };
  // The scrollback: a ring of rows, oldest first. Once it holds kScrollbackLines, a new line takes
  // the slot of the oldest, whose cells it may reuse.
  class Scrollback {
   public:
    size_t size() const { return count_; }
    Row& operator[](size_t k) { return slots_[slot(k)]; }
    const Row& operator[](size_t k) const { return slots_[slot(k)]; }
    Row& back() { return (*this)[count_ - 1]; }
    // The slot of a new newest line, holding what it held before (the oldest line when full).
    Row& push();
    void pop_back() { --count_; }
    void clear();

   private:
    size_t slot(size_t k) const {
      size_t s = head_ + k;
      return s >= slots_.size() ? s - slots_.size() : s;
    }
    std::vector<Row> slots_;
    size_t head_ = 0, count_ = 0;
  };
  struct Pen {
    PackedColor fg = kDefaultFg;
    PackedColor bg = kDefaultBg;
    uint16_t flags = 0;
  };
  struct SelPoint {
    int64_t abs = 0;
    uint16_t col = 0;
    Side side = Side::Left;
  };
  struct Selection {
    SelectionKind kind;
    SelPoint anchor, focus;
  };
  enum class Scan { Ground, Esc, Csi, CsiLong, CsiExcess, CsiSkip, Osc, OscEsc };

  void feed(const char* data, size_t n);
  void guard_text(const char* d, size_t from, size_t to, size_t& fed, size_t& next_c2);
  void reset_margins();
  void csi_seen(char final);
  static bool conceal_after_sgr(std::string_view sgr, bool hidden);
  void osc_seen();
  void push_scrollback(Row& row);
  void clear_scrollback();
  void clear_row(Row& row, PackedColor bg);
  int64_t base() const;
  bool valid_line(int64_t l) const;
  Point word_start(Point p) const;
  Point word_end(Point p) const;
  bool is_separator_at(Point p) const;
  std::string cells_text(int64_t l, uint16_t from, uint16_t to) const;
  void store_reply(std::string_view bytes) { replies_.append(bytes); }

  std::unique_ptr<SmallBlockPool> pool_;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  uint16_t cols_, rows_;
  Grid primary_, alt_;
  Grid& grid() { return alt_active_ ? alt_ : primary_; }
  const Grid& grid() const { return alt_active_ ? alt_ : primary_; }
  bool alt_active_ = false;
  Scrollback scrollback_;
  uint64_t dropped_ = 0;
  size_t display_offset_ = 0;
  Pen pen_;
  bool cursor_visible_ = true;
  bool app_cursor_ = false, bracketed_paste_ = false, alternate_scroll_ = false;
  bool wrap_pending_ = false;
  int wrap_row_ = 0, wrap_col_ = 0;
  std::optional<Selection> selection_;
  colors::ColorOverrides overrides_{};
  std::string replies_;
  event::TermEventProxy events_;
  // The escape sequences seen here before libvterm: modes it keeps to itself or lacks, and OSC
  // strings (libvterm loses one split across writes).
  Scan scan_ = Scan::Ground;
  std::string seq_;
  size_t csi_separators_ = 0;
  bool osc_overflow_ = false;
  // The escape sequence under way, when it is not in the chunk being processed: ESC and its
  // intermediate bytes, not yet given to libvterm.
  std::string esc_held_;
  // A UTF-8 lead byte C2 not yet given to libvterm (see guard_text).
  bool c2_held_ = false;
  // The width of the last glyph libvterm printed: the one REP repeats.
  int last_glyph_width_ = 0;
  // Whether seq_ holds all of the control sequence under way.
  bool csi_kept_ = false;
  // Left and right margins are on (DECLRMM): a resize resets them too.
  bool lr_margins_ = false;
};

// The model behind its lock, shared by the pane's output handling, painter and input handlers.
class SharedModel {
 public:
  SharedModel(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events)
      : model_(cols, rows, std::move(events)) {}

  class Locked {
   public:
    Locked(std::mutex& mu, Model& m) : lock_(mu), model_(&m) {}
    Model* operator->() const { return model_; }
    Model& operator*() const { return *model_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Model* model_;
  };
  Locked lock() { return Locked(mu_, model_); }

 private:
  std::mutex mu_;
  Model model_;
};

class TerminalState {
 public:
  TerminalState(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events);

  // Feeds all the bytes through the model under its lock.
  void process_bytes(std::string_view bytes);

  const std::shared_ptr<SharedModel>& model() const { return model_; }
  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }

 private:
  std::shared_ptr<SharedModel> model_;
  uint16_t cols_, rows_;
};

}  // namespace vn_term::terminal
