// The terminal model of a pane: the program's output, read by vn_term::parser, moves the cursor,
// pen and modes and fills the cell grid; the scrollback, the display offset and the selection are
// kept here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_term/colors.hpp"
#include "vn_term/event.hpp"
#include "vn_term/mode.hpp"
#include "vn_term/parser.hpp"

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
  kFaint = 1 << 9,       // drawn in a fainter ink (SGR 2)
};

// A cell's `mark` with this bit set is the index of the cell's combining marks in the model's store
// of mark sequences (see Model::marks); without it, the one mark itself.
inline constexpr char32_t kMarkSequence = 0x80000000;
// The combining marks a cell keeps; more after them are dropped.
inline constexpr size_t kMaxMarks = 8;
// Distinct sequences of two marks or more a model keeps; past that a new sequence keeps its
// first mark only.
inline constexpr size_t kMaxMarkSequences = 65536;

// Sixteen bytes, a quarter of a cache line: a character (at most U+10FFFF, 21 bits) shares its
// word with the flags (CellFlag).
struct Cell {
  char32_t ch : 21 = 0;  // 0: nothing written (shown as a blank)
  uint32_t flags : 11 = 0;
  char32_t mark = 0;  // the combining marks on `ch`: 0 when none, see kMarkSequence
  PackedColor fg = kDefaultFg;
  PackedColor bg = kDefaultBg;
  bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 16);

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

class Model : private parser::Handler {
 public:
  Model(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events = {});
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
  // Every combining mark of a cell of this model, in order (empty when it has none). The view
  // lives as long as the cell and the model.
  std::u32string_view marks(const Cell& c) const {
    if (!(c.mark & kMarkSequence)) return c.mark ? std::u32string_view(&c.mark, 1) : std::u32string_view();
    return mark_sequences_[c.mark & ~kMarkSequence];
  }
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

  ~Model() override;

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
  // A cursor position; the column may lie past the edge for a moment while a sequence runs.
  struct Pos {
    int row = 0, col = 0;
    bool operator==(const Pos&) const = default;
  };
  // What SGR sets beyond the cell flags: the kind of underline and the font, which a status
  // request reports.
  struct PenExtra {
    uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly
    uint8_t font = 0;
  };
  // The UTF-8 decoder's state. The output is one stream: a sequence cut by the end of a read goes
  // on in the next one, whichever set the text is printed in.
  struct Utf8State {
    char32_t cp = 0;
    uint8_t need = 0, total = 0;
  };

  // parser::Handler
  void text(std::string_view bytes) override;
  void control(uint8_t c) override;
  void escape(std::string_view intermediates_and_final) override;
  void csi(const parser::Csi& seq) override;
  void osc(std::string_view body) override;
  void dcs(std::string_view body) override;

  // Text (terminal_text.cpp).
  bool plain_ascii(const char* p, const char* end) const;
  void text_rest(const char* p, const char* end);
  void text_call(const char* p, const char* end, bool write_end);
  const char* decode_utf8(Utf8State& st, const char* p, const char* end, size_t& n, bool stop_at_ascii);
  const char* decode_table(char set, const char* p, const char* end, size_t& n);
  void print_points(const char32_t* cps, size_t n, bool call_start);
  void print_ascii(const char* p, size_t n);
  void place_glyph(char32_t ch, char32_t mark, int width);
  void put_glyph(char32_t ch, char32_t mark, int width, Pos at);
  // Adds combining marks to the cell under the cursor (blank or not; on the right half of a wide
  // glyph, to the glyph).
  void mark_cursor_cell(const char32_t* cps, size_t n);
  // Gives the glyph `ch` at `at` the marks `mark` (see Cell::mark), leaving its pen as it is.
  void add_marks(Pos at, char32_t ch, char32_t mark);
  // The `mark` of a cell with these marks (at most kMaxMarks).
  char32_t intern_marks(const char32_t* marks, size_t n);
  void put_run(const char* p, int n, int row, int col);
  // Halves of wide glyphs on either side of the boundary before column `col` of `row` (a glyph
  // that it cuts in two, or a half left alone there) become blanks.
  void split_wide(int row, int col);
  void repeat_glyph(long count);
  void alignment_test();
  // Controls, escapes and control sequences (terminal_control.cpp).
  void linefeed();
  void tab(int count, int direction);
  void set_mode(long mode, bool on);
  void set_dec_mode(long mode, bool on);
  void request_dec_mode(long mode);
  void request_status(std::string_view what);
  void save_cursor();
  void restore_cursor();
  // Shows the alternate screen or the main one.
  void set_alt_screen(bool on);
  void reset(bool hard);
  void soft_reset();
  // The cursor has moved from `old` (or not): the glyph printed last no longer waits to be wrapped
  // once the cursor leaves it, and (when asked: a move by anything but text) the phantom column is
  // left and combining marks no longer join that glyph. Inline: the text handler calls it once a
  // run of text.
  void moved(Pos old, bool cancel_phantom) {
    if (pos_ == old) return;
    if (cancel_phantom) at_phantom_ = false, last_pos_ = {-1, -1};
    if (wrap_pending_ && pos_ != wrap_pos_) wrap_pending_ = false;
  }
  void model_modes(const parser::Csi& seq);
  void clamp_cursor();
  int region_bottom() const { return bottom_ > -1 ? bottom_ : rows_; }
  int region_left() const { return lr_mode_ ? left_ : 0; }
  int region_right() const { return lr_mode_ && right_ > -1 ? right_ : cols_; }
  bool cursor_in_region() const;
  // Whether the cursor's column lies inside the left and right margins.
  bool columns_in_margins() const;
  void carriage_return();
  void cursor_up(int n);
  void cursor_down(int n);
  std::pair<int, int> whole_glyphs(int row, int left, int right) const;
  // The column after the last that text fills before it wraps: the right margin while the cursor
  // is not right of it, else the screen's edge.
  int text_right() const {
    return lr_mode_ && right_ > -1 && pos_.col < right_ ? right_ : cols_;
  }
  void reply_ctrl(char c1, std::string_view body);
  // SGR (terminal_sgr.cpp).
  void sgr(std::span<const long> args, const long* arg_array, bool read_conceal);
  static bool conceal_after(std::span<const long> args, bool hidden);
  void reset_pen();
  std::string pen_report() const;
  // Rectangles of the grid (terminal_grid.cpp): scrolling, moving and erasing.
  struct Rect {
    int top, bottom, left, right;  // [top, bottom) x [left, right)
  };
  void scroll(Rect r, int down, int right);
  bool scroll_rows(Rect r, int down);
  void move_rect(Rect dest, Rect src);
  void erase(Rect r);
  void resize_grids(int rows, int cols, int cursor_row, int& moved);
  static void extend(Row& row, int upto, int cols);
  // Screen rows and scrollback (terminal_lines.cpp).
  void push_scrollback(Row& row);
  // Orders the scrollback's cache-bypassing stores before later stores (called at the end of
  // each public operation that may push lines).
  void finish_streaming();
  void clear_scrollback();
  void clear_row(Row& row, PackedColor bg);
  int64_t base() const;
  bool valid_line(int64_t l) const;
  Point word_start(Point p) const;
  Point word_end(Point p) const;
  bool is_separator_at(Point p) const;
  std::string cells_text(int64_t l, uint16_t from, uint16_t to) const;
  void store_reply(std::string_view bytes) { replies_.append(bytes); }

  parser::Parser parser_;
  uint16_t cols_, rows_;
  Grid primary_, alt_;
  Grid& grid() { return alt_active_ ? alt_ : primary_; }
  const Grid& grid() const { return alt_active_ ? alt_ : primary_; }
  bool alt_active_ = false;
  Scrollback scrollback_;
  bool streamed_ = false;  // scrollback lines written with cache-bypassing stores since the last fence
  uint64_t dropped_ = 0;
  size_t display_offset_ = 0;
  Pen pen_;
  PenExtra pen_extra_;
  std::optional<Selection> selection_;
  colors::ColorOverrides overrides_{};
  std::string replies_;
  event::TermEventProxy events_;

  // The cursor and what decides where text goes.
  Pos pos_;
  bool at_phantom_ = false;  // the last column was written: the next glyph goes to the next line
  int top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;  // margins; -1: the edge of the screen
  bool autowrap_ = true, insert_ = false, newline_ = false, origin_ = false, lr_mode_ = false;
  // The modes as the first argument of a mode sequence set them, which requests report.
  bool cursor_keys_ = false, paste_mode_ = false, alt_mode_ = false;
  bool cursor_visible_ = true, cursor_blink_ = true, screen_reverse_ = false, protected_ = false;
  uint8_t cursor_shape_ = 1;  // 1 block, 2 underline, 3 bar
  bool report_focus_ = false, ctrl8bit_ = false;
  uint8_t mouse_flags_ = 0;     // 1 click, 2 drag, 4 move
  uint8_t mouse_protocol_ = 0;  // 0 X10, 1 UTF-8, 2 SGR, 3 rxvt
  std::vector<uint8_t> tabstops_;
  // Character sets: G0 to G3 designated as 'u' (UTF-8), '0' (line drawing), 'A' (UK), 'B' (ASCII).
  char charset_[4] = {'u', 'u', 'u', 'u'};
  uint8_t gl_ = 0, single_shift_ = 0;
  Utf8State utf8_;
  // A lead byte C2 held until the byte after it is known: C2 80 to C2 9F (a C1 control sent as
  // UTF-8) is dropped whole.
  bool c2_held_ = false;
  // Sequences of two combining marks or more, each once, as cells refer to them (kMarkSequence).
  std::vector<std::u32string> mark_sequences_;
  std::unordered_map<std::u32string, uint32_t> mark_index_;
  // The glyph printed last, which a combining mark that follows joins and REP repeats.
  char32_t last_ch_ = 0, last_mark_ = 0;
  int last_width_ = 0;
  Pos last_pos_;
  // Whether nothing but text came since that glyph: only then does REP repeat it.
  bool rep_ready_ = false;
  // The cursor DECSC, CSI s and modes 1048 and 1049 save, one for each screen (0 the main one, 1
  // the alternate one). Until a save (and after a reset) it holds the state a program starts
  // with: home, the default colours, no attributes, origin mode off.
  struct Saved {
    Pos pos;
    bool blink = true;
    uint8_t shape = 1;
    Pen pen;
    PenExtra extra;
    char charset[4] = {'u', 'u', 'u', 'u'};
    uint8_t gl = 0;
    bool origin = false;
  } saved_[2];
  Saved& saved() { return saved_[alt_active_ ? 1 : 0]; }
  // Whether the line a glyph was last written to ends with it at the edge, and where: the next
  // glyph written at column 0 of the next line marks it wrapped.
  bool wrap_pending_ = false;
  Pos wrap_pos_;
  // Modes the pane reads (set by every argument of a mode sequence).
  bool app_cursor_ = false, bracketed_paste_ = false, alternate_scroll_ = false;
  // Left and right margins turned on by any argument: a resize resets them too.
  bool lr_margins_ = false;
  // Scratch for decoded text. Room for a text call is made at its start (two code points a byte
  // at most), so that appending checks nothing.
  class Points {
   public:
    // Empties the buffer, with room for `n` code points.
    void reset(size_t n) {
      size_ = 0;
      if (n > cap_) {
        data_ = std::make_unique_for_overwrite<char32_t[]>(n);
        cap_ = n;
      }
    }
    void clear() { size_ = 0; }
    void push_back(char32_t c) { data_[size_++] = c; }
    const char32_t* data() const { return data_.get(); }
    size_t size() const { return size_; }

   private:
    std::unique_ptr<char32_t[]> data_;
    size_t size_ = 0, cap_ = 0;
  };
  Points points_;
  const char* chunk_end_ = nullptr;  // the end of the output being processed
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
  // For the model's readers (the window's thread: a frame, a key, a click). A reader waiting here
  // goes before the output's next `lock_for_output`.
  Locked lock() {
    readers_waiting_.fetch_add(1, std::memory_order_relaxed);
    Locked locked(mu_, model_);
    if (readers_waiting_.fetch_sub(1, std::memory_order_release) == 1) readers_waiting_.notify_all();
    return locked;
  }
  // For the output's writer, which takes the model read after read: it lets a reader that waits
  // go first. A mutex favours the thread that unlocked it, and the writer locks again within
  // microseconds of unlocking, so a waiting frame could otherwise wait through many reads.
  Locked lock_for_output() {
    for (int n = readers_waiting_.load(std::memory_order_acquire); n > 0;
         n = readers_waiting_.load(std::memory_order_acquire)) {
      readers_waiting_.wait(n, std::memory_order_acquire);
    }
    return Locked(mu_, model_);
  }

 private:
  std::mutex mu_;
  std::atomic<int> readers_waiting_ = 0;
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
