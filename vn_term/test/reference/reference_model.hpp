// The terminal model as it was built on libvterm's state layer, kept as the reference the tests
// compare the model with: both are fed the same output and must show the same screens,
// scrollback, cursor, modes, replies and events. Only what those comparisons read is kept here.
// Where libvterm reads output otherwise than xterm, which the model follows, its scanner gives
// libvterm what makes it show the same (a saved cursor at the start, CSI s and CSI u, insert and
// delete line, scroll regions, DECALN, a line feed that ends the wait to wrap), or the
// comparison ends (parted(), and reference_falls_short() in twin.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_term/colors.hpp"
#include "vn_term/event.hpp"
#include "vn_term/mode.hpp"
#include "vn_term/terminal.hpp"

struct VTerm;
struct VTermState;

namespace vn_term::reference {

using terminal::Cell;
using terminal::Cursor;
using terminal::PackedColor;
using terminal::TermMode;

class SmallBlockPool;

class Model {
 public:
  Model(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  void process(std::string_view bytes);
  std::string take_replies();

  uint16_t cols() const { return cols_; }
  uint16_t screen_lines() const { return rows_; }
  size_t history_size() const;
  uint64_t dropped_lines() const { return dropped_; }
  void resize(uint16_t cols, uint16_t rows);

  Cursor cursor() const;
  TermMode mode() const;
  size_t display_offset() const { return display_offset_; }
  void scroll_display(int64_t lines);

  std::span<const Cell> line(int64_t l) const;
  bool line_wrapped(int64_t l) const;
  const colors::ColorOverrides& color_overrides() const { return overrides_; }
  // Whether the output has taken the two models apart where libvterm is known to fall short: a
  // control or escape sequence while a wide glyph waits in the last two columns (libvterm's
  // cursor stays on the glyph's first half, xterm's in the last column), or a combining mark
  // after the cursor has moved away from the glyph before it and back (libvterm joins them, xterm
  // does not). Comparisons stop there.
  bool parted() const { return parted_; }
  // Whether the faint text it shows is the model's: libvterm does not know faint, the scanner
  // follows it while it reads the SGR as the model does and no cursor restore has brought back a
  // pen whose faintness it does not know.
  bool faint_known() const { return faint_known_; }

  struct Callbacks;
  friend struct Callbacks;

 private:
  struct Row {
    std::vector<Cell> cells;
    bool wrapped = false;
    uint16_t used = 0;
  };
  class Grid {
   public:
    void assign(size_t rows, const Row& blank);
    Row& operator[](size_t r) { return slots_[order_[r]]; }
    const Row& operator[](size_t r) const { return slots_[order_[r]]; }
    size_t size() const { return order_.size(); }
    void rotate(size_t first, size_t middle, size_t last);
    std::vector<Row> take_rows();
    void set_rows(std::vector<Row> rows);

   private:
    std::vector<Row> slots_;
    std::vector<uint32_t> order_;
  };
  struct Pen {
    PackedColor fg = terminal::kDefaultFg;
    PackedColor bg = terminal::kDefaultBg;
    uint16_t flags = 0;
  };
  enum class Scan { Ground, Esc, Csi, CsiLong, CsiExcess, CsiSkip, Osc, OscEsc };

  void feed(const char* data, size_t n);
  void guard_text(const char* d, size_t from, size_t to, size_t& fed, size_t& next_c2);
  void reset_margins();
  void csi_seen(char final);
  static bool conceal_after_sgr(std::string_view sgr, bool hidden);
  static bool faint_after_sgr(std::string_view sgr, bool faint, bool& known);
  void restore_faint();
  void osc_seen();
  static bool restores_with(std::string_view params);
  void keep_visibility(bool visible);
  void restore_keeping_visibility(const char* bytes, size_t n);
  void restore_hidden();
  void after_line_feed();
  // Once it goes, when the control sequence whose final byte `final` is at d[i - 1] places the
  // cursor or edits the line (also where the cursor stays), libvterm is given the bytes up to
  // there: a combining mark after it goes on the cell under the cursor in xterm, while libvterm
  // joins it to the glyph before whenever the cursor stands after that glyph, and such a join
  // parts the two (see putglyph).
  struct AfterPlacing {
    Model& m;
    const char* d;
    size_t i;
    size_t& fed;
    uint8_t final;
    ~AfterPlacing();
  };
  // Moves libvterm's cursor to a screen row and column (counted from 0), ending a wait to wrap.
  void move_to(int row, int col);
  // Acts on a control sequence that libvterm reads otherwise than xterm, whose final byte `c` is at
  // d[i - 1] (`fed` bytes of d given to libvterm so far); true when it has given all up to i.
  bool xterm_csi(const char* d, size_t i, size_t& fed, uint8_t c, bool kept);
  void push_scrollback(Row& row);
  void clear_scrollback();
  void clear_row(Row& row, PackedColor bg);
  bool valid_line(int64_t l) const;
  void store_reply(std::string_view bytes) { replies_.append(bytes); }

  std::unique_ptr<SmallBlockPool> pool_;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  uint16_t cols_, rows_;
  Grid primary_, alt_;
  Grid& grid() { return alt_active_ ? alt_ : primary_; }
  const Grid& grid() const { return alt_active_ ? alt_ : primary_; }
  bool alt_active_ = false;
  std::deque<Row> scrollback_;  // oldest first
  uint64_t dropped_ = 0;
  size_t display_offset_ = 0;
  Pen pen_;
  bool cursor_visible_ = true;
  bool app_cursor_ = false, bracketed_paste_ = false, alternate_scroll_ = false;
  bool wrap_pending_ = false;
  int wrap_row_ = 0, wrap_col_ = 0;
  colors::ColorOverrides overrides_{};
  std::string replies_;
  event::TermEventProxy events_;
  Scan scan_ = Scan::Ground;
  std::string seq_;
  size_t csi_separators_ = 0;
  bool osc_overflow_ = false;
  std::string esc_held_;
  bool c2_held_ = false;
  int last_glyph_width_ = 0;
  bool csi_kept_ = false;
  bool lr_margins_ = false;
  // Left and right margins on (the first argument of a mode sequence, as the model reads it).
  bool lr_mode_ = false;
  // Whether the control sequence under way holds only digits, ';' and ':'.
  bool csi_plain_ = true;
  bool wide_edge_ = false, parted_ = false;
  bool autowrap_ = true;  // as the first argument of a mode sequence sets it
  // The glyph put last, where the cursor stands right after it, and whether the cursor has
  // been anywhere else since.
  struct At {
    int row = -1, col = -1;
  } glyph_pos_, glyph_after_;
  char32_t glyph_ch_ = 0;
  bool moved_since_glyph_ = true;
  // Set while an erase that xterm widens to whole wide glyphs (ECH, EL, ED) is fed.
  bool widen_erase_ = false;
  bool origin_ = false;  // as the first argument of a mode sequence sets it
  bool faint_known_ = true, faint_seen_ = false;
  // Whether the pen the cursor was saved with (by DECSC, CSI s or modes 1048 and 1049) conceals.
  bool saved_hidden_ = false;
  // Whether turning autowrap off has ended a wait to wrap (see csi_seen()).
  bool wait_dropped_ = false;
  // The margins as the model keeps them (-1: the edge of the screen).
  int top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;
};

}  // namespace vn_term::reference
