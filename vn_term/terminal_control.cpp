// Controls, escape sequences and control sequences: cursor movement, tab stops, margins, erasing,
// inserting and deleting, device attributes and status reports (modes, the saved cursor, resets and
// the other requests are in terminal_modes.cpp).

#include <fmt/format.h>

#include <algorithm>

#include "vn_term/terminal.hpp"
#include "vn_term/terminal_internal.hpp"

namespace vn_term::terminal {

namespace {

using parser::kArgMask;
using parser::kArgMissing;
using parser::kArgMore;

long arg(long a) {
  return a & kArgMask;
}
bool missing(long a) {
  return arg(a) == kArgMissing;
}
// A count: missing or 0 is 1.
long count_of(long a) {
  return missing(a) || arg(a) == 0 ? 1 : arg(a);
}
long or_default(long a, long def) {
  return missing(a) ? def : arg(a);
}
// A count as a cursor step, kept far from overflowing an int.
int step(long a) {
  return static_cast<int>(std::min<long>(count_of(a), 0xffff));
}
constexpr uint32_t key(char leader, char inter, char final) {
  return static_cast<uint32_t>(static_cast<uint8_t>(inter)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(leader)) << 8 | static_cast<uint8_t>(final);
}

}  // namespace

void Model::clamp_cursor() {
  if (origin_) {
    pos_.row = std::clamp(pos_.row, top_, std::max(top_, region_bottom() - 1));
    pos_.col = std::max(pos_.col, region_left());
    pos_.col = std::min(pos_.col, region_right() - 1);
  } else {
    pos_.row = std::clamp(pos_.row, 0, rows_ - 1);
    pos_.col = std::clamp(pos_.col, 0, cols_ - 1);
  }
}

// To the left margin, or to column 0 from left of it.
void Model::carriage_return() {
  pos_.col = origin_ || pos_.col >= region_left() ? region_left() : 0;
}

// Up and down stop at the scroll region's margin on their way when the cursor starts on that
// side of it (inside the region, or beyond the other margin), else at the screen's edge.
void Model::cursor_up(int n) {
  const int stop = pos_.row >= top_ ? top_ : 0;
  pos_.row = std::max(pos_.row - n, stop);
}

void Model::cursor_down(int n) {
  const int stop = pos_.row < region_bottom() ? region_bottom() - 1 : rows_ - 1;
  pos_.row = std::min(pos_.row + n, stop);
}

// The columns [left, right) of `row` widened to whole wide glyphs: an erase that starts on a
// glyph's right half, or ends on its left half, takes the whole glyph.
std::pair<int, int> Model::whole_glyphs(int row_index, int left, int right) const {
  if (row_index < 0 || row_index >= rows_) return {left, right};
  const Row& row = grid()[static_cast<size_t>(row_index)];
  auto flags = [&](int c) -> uint16_t {
    return c >= 0 && c < row.used ? row.cells[static_cast<size_t>(c)].flags : 0;
  };
  if (left > 0 && (flags(left) & kWideSpacer)) --left;
  if (right < cols_ && right > 0 && (flags(right - 1) & kWide)) ++right;
  return {left, right};
}

bool Model::columns_in_margins() const {
  return pos_.col >= region_left() && pos_.col < region_right();
}

bool Model::cursor_in_region() const {
  return pos_.row >= top_ && pos_.row < region_bottom() && pos_.col >= region_left() &&
         pos_.col < region_right();
}

// A line feed also ends the wait to wrap (see the control handler): the next glyph goes in the
// column the cursor stands in. On the bottom margin it scrolls the region only from inside the
// left and right margins; outside them the cursor stays.
void Model::linefeed() {
  if (pos_.row == region_bottom() - 1) {
    if (columns_in_margins()) scroll({top_, region_bottom(), region_left(), region_right()}, 1, 0);
  } else if (pos_.row < rows_ - 1) {
    ++pos_.row;
  }
}

// Forward tabs stop at the right margin while left and right margins are on, even from right of
// it.
void Model::tab(int count, int direction) {
  while (count > 0) {
    if (direction > 0) {
      if (pos_.col >= cols_ - 1) break;
      ++pos_.col;
    } else {
      if (pos_.col < 1) break;
      --pos_.col;
    }
    if (pos_.col >= 0 && static_cast<size_t>(pos_.col) < tabstops_.size() &&
        tabstops_[static_cast<size_t>(pos_.col)]) {
      --count;
    }
  }
  if (direction > 0 && lr_mode_) pos_.col = std::min(pos_.col, region_right() - 1);
}

void Model::control(uint8_t c) {
  rep_ready_ = false;
  const Pos old = pos_;
  switch (c) {
    case 0x07:
      events_.send_event(event::term_event::Bell{});
      break;
    case 0x08:  // stops at the left margin, or at column 0 from left of it
      if (pos_.col > 0 && pos_.col != region_left()) --pos_.col;
      break;
    case 0x09:
      tab(1, +1);
      break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
      linefeed();
      if (newline_) carriage_return();
      at_phantom_ = false;
      break;
    case 0x0d:
      carriage_return();
      break;
    case 0x0e:
      gl_ = 1;
      break;
    case 0x0f:
      gl_ = 0;
      break;
    case 0x84:  // IND
      linefeed();
      at_phantom_ = false;
      break;
    case 0x85:  // NEL
      linefeed();
      carriage_return();
      at_phantom_ = false;
      break;
    case 0x88:  // HTS
      if (pos_.col >= 0 && static_cast<size_t>(pos_.col) < tabstops_.size())
        tabstops_[static_cast<size_t>(pos_.col)] = 1;
      break;
    case 0x8d:  // RI: scrolls from inside the left and right margins only
      if (pos_.row == top_) {
        if (columns_in_margins()) scroll({top_, region_bottom(), region_left(), region_right()}, -1, 0);
      } else if (pos_.row > 0) {
        --pos_.row;
      }
      at_phantom_ = false;
      break;
    case 0x8e:  // SS2
      single_shift_ = 2;
      break;
    case 0x8f:  // SS3
      single_shift_ = 3;
      break;
    default:
      return;
  }
  moved(old, true);
  // After a line feed (also one that scrolls and leaves the cursor where it was), combining
  // marks go on the cell under the cursor.
  if (c == 0x0a || c == 0x0b || c == 0x0c || c == 0x84 || c == 0x85 || c == 0x8d) last_pos_ = {-1, -1};
}

void Model::escape(std::string_view s) {
  rep_ready_ = false;
  if (s.size() == 1) {
    switch (s[0]) {
      case '7':
        save_cursor();
        break;
      case '8':
        restore_cursor();
        break;
      case 'c': {  // RIS
        const Pos old = pos_;
        reset(true);
        if (wrap_pending_ && pos_ != wrap_pos_) wrap_pending_ = false;
        (void)old;
        app_cursor_ = bracketed_paste_ = alternate_scroll_ = lr_margins_ = false;
        break;
      }
      case 'n':
        gl_ = 2;
        break;
      case 'o':
        gl_ = 3;
        break;
      default:
        break;
    }
    return;
  }
  if (s.size() != 2) return;
  switch (s[0]) {
    case ' ':
      if (s[1] == 'F') ctrl8bit_ = false;
      if (s[1] == 'G') ctrl8bit_ = true;
      break;
    case '#':
      if (s[1] == '8') alignment_test();
      break;
    case '(':
    case ')':
    case '*':
    case '+':
      if (s[1] == '0' || s[1] == 'A' || s[1] == 'B') charset_[s[0] - '('] = s[1];
      break;
    default:
      break;
  }
}

// ---- control sequences

void Model::csi(const parser::Csi& seq) {
  // Any sequence but REP ends what REP repeats.
  rep_ready_ = rep_ready_ && seq.final == 'b';
  const auto& a = seq.args;
  const size_t argc = a.size();
  // CUP and HVP: to a row and column counted from 1 (inside the margins in origin mode).
  auto cursor_position = [&] {
    const long row = or_default(argc ? a[0] : kArgMissing, 1);
    const long col = argc < 2 || missing(a[1]) ? 1 : arg(a[1]);
    pos_.row = static_cast<int>(std::min<long>(row, 0xffff)) - 1;
    pos_.col = static_cast<int>(std::min<long>(col, 0xffff)) - 1;
    if (origin_) {
      pos_.row += top_;
      pos_.col += region_left();
    }
    at_phantom_ = false;
  };
  if (seq.final == 'H' && seq.leader.empty() && seq.intermediates.empty()) {
    // The other sequence full-screen programs send most, also straight to its work.
    const Pos old = pos_;
    cursor_position();
    clamp_cursor();
    moved(old, true);
    last_pos_ = {-1, -1};
    return;
  }
  if (seq.final == 'm' && seq.leader.empty() && seq.intermediates.empty()) {
    // SGR, the bulk of coloured output, straight to the pen: it sets no mode and moves nothing,
    // and the cursor is fitted to the screen as after any other sequence (which changes nothing
    // while it is on the screen and no origin mode holds it inside the margins).
    sgr(seq.args, seq.arg_array, seq.param_bytes <= 64 && !seq.args_dropped);
    if (origin_ || pos_.row < 0 || pos_.row >= rows_ || pos_.col < 0 || pos_.col >= cols_) {
      const Pos old = pos_;
      clamp_cursor();
      moved(old, true);
    }
    return;
  }
  // Only these finals set anything model_modes follows.
  if (seq.final == 'J' || seq.final == 'p' || seq.final == 'h' || seq.final == 'l') model_modes(seq);
  auto at = [&](size_t k) { return k < argc ? a[k] : kArgMissing; };
  char leader = 0, inter = 0;
  bool handled = true;
  if (seq.leader.size() > 1 || seq.intermediates.size() > 1) {
    handled = false;
  } else {
    if (!seq.leader.empty()) leader = seq.leader[0];
    if (!seq.intermediates.empty()) inter = seq.intermediates[0];
    if (leader && leader != '?' && leader != '>') handled = false;
    if (inter && inter != ' ' && inter != '"' && inter != '$' && inter != '\'' && inter != '!') handled = false;
  }
  if (!handled) {
    return;
  }
  const Pos old = pos_;
  bool cancel_phantom = true;
  const long a0 = at(0);
  switch (key(leader, inter, seq.final)) {
    case key(0, 0, '@'): {  // ICH
      at_phantom_ = false;
      if (!columns_in_margins()) break;
      const int right = lr_mode_ ? region_right() : cols_;
      split_wide(pos_.row, pos_.col);
      split_wide(pos_.row, right);
      scroll({pos_.row, pos_.row + 1, pos_.col, right}, 0, -step(a0));
      split_wide(pos_.row, right);  // a wide glyph pushed against the edge lost its right half
      break;
    }
    case key(0, 0, 'A'):  // CUU
      cursor_up(step(a0));
      at_phantom_ = false;
      break;
    case key(0, 0, 'B'):  // CUD
      cursor_down(step(a0));
      at_phantom_ = false;
      break;
    case key(0, 0, 'e'):  // VPR: to the screen's edge
      pos_.row += step(a0);
      at_phantom_ = false;
      break;
    case key(0, 0, 'C'):  // CUF
    case key(0, 0, 'a'):  // HPR
      pos_.col += step(a0);
      at_phantom_ = false;
      break;
    case key(0, 0, 'D'):  // CUB
    case key(0, 0, 'j'):  // HPB
      pos_.col -= step(a0);
      at_phantom_ = false;
      break;
    case key(0, 0, 'E'):  // CNL
      cursor_down(step(a0));
      carriage_return();
      at_phantom_ = false;
      break;
    case key(0, 0, 'F'):  // CPL
      cursor_up(step(a0));
      carriage_return();
      at_phantom_ = false;
      break;
    case key(0, 0, 'k'):  // VPB
      pos_.row -= step(a0);
      at_phantom_ = false;
      break;
    case key(0, 0, 'G'):  // CHA
    case key(0, 0, '`'):  // HPA
      pos_.col = static_cast<int>(std::min<long>(or_default(a0, 1), 0xffff)) - 1;
      at_phantom_ = false;
      break;
    case key(0, 0, 'H'):  // CUP
    case key(0, 0, 'f'):  // HVP
      cursor_position();
      break;
    case key(0, 0, 'd'):  // VPA
      pos_.row = static_cast<int>(std::min<long>(or_default(a0, 1), 0xffff)) - 1;
      if (origin_) pos_.row += top_;
      at_phantom_ = false;
      break;
    case key(0, 0, 'I'):  // CHT
      tab(step(a0), +1);
      break;
    case key(0, 0, 'Z'):  // CBT
      tab(step(a0), -1);
      break;
    case key(0, 0, 'J'):      // ED
    case key('?', 0, 'J'): {  // DECSED
      const long v = missing(a0) ? 0 : arg(a0);
      if (v == 0) {
        const int left = whole_glyphs(pos_.row, pos_.col, cols_).first;
        if (cols_ > left) erase({pos_.row, pos_.row + 1, left, cols_});
        if (rows_ > pos_.row + 1) erase({pos_.row + 1, rows_, 0, cols_});
      } else if (v == 1) {
        if (pos_.row > 0) erase({0, pos_.row, 0, cols_});
        erase({pos_.row, pos_.row + 1, 0, whole_glyphs(pos_.row, 0, pos_.col + 1).second});
      } else if (v == 2) {
        erase({0, rows_, 0, cols_});
      }
      if (v <= 2) at_phantom_ = false;
      break;
    }
    case key(0, 0, 'K'):      // EL
    case key('?', 0, 'K'): {  // DECSEL
      const long v = missing(a0) ? 0 : arg(a0);
      Rect r{pos_.row, pos_.row + 1, 0, 0};
      if (v == 0) {
        r.left = pos_.col, r.right = cols_;
      } else if (v == 1) {
        r.left = 0, r.right = pos_.col + 1;
      } else if (v == 2) {
        r.left = 0, r.right = cols_;
      } else {
        return;
      }
      std::tie(r.left, r.right) = whole_glyphs(pos_.row, r.left, r.right);
      if (r.right > r.left) erase(r);
      at_phantom_ = false;
      break;
    }
    case key(0, 0, 'L'):  // IL
    case key(0, 0, 'M'):  // DL
      if (!cursor_in_region()) break;
      scroll({pos_.row, region_bottom(), region_left(), region_right()},
             (seq.final == 'M' ? 1 : -1) * step(a0), 0);
      pos_.col = region_left();
      at_phantom_ = false;
      break;
    case key(0, 0, 'P'): {  // DCH
      at_phantom_ = false;
      if (!columns_in_margins()) break;
      const int right = lr_mode_ ? region_right() : cols_;
      split_wide(pos_.row, pos_.col);
      split_wide(pos_.row, std::min(pos_.col + step(a0), right));
      scroll({pos_.row, pos_.row + 1, pos_.col, right}, 0, step(a0));
      break;
    }
    case key(0, 0, 'S'):  // SU
    case key(0, 0, 'T'):  // SD
      scroll({top_, region_bottom(), region_left(), region_right()}, (seq.final == 'S' ? 1 : -1) * step(a0),
             0);
      break;
    case key(0, 0, 'X'): {  // ECH
      const long n = std::min<long>(count_of(a0), 0xffff);
      const auto [left, right] =
          whole_glyphs(pos_.row, pos_.col, static_cast<int>(std::min<long>(pos_.col + n, cols_)));
      erase({pos_.row, pos_.row + 1, left, right});
      at_phantom_ = false;
      break;
    }
    case key(0, 0, 'b'):  // REP
      // Repeating a glyph that takes no room would never end: such a REP is dropped whole.
      repeat_glyph(count_of(a0));
      return;
    case key(0, 0, 'c'):  // DA
      if (or_default(a0, 0) == 0) reply_ctrl('[', "?1;2c");
      break;
    case key('>', 0, 'c'):  // DA2
      reply_ctrl('[', ">0;100;0c");
      break;
    case key(0, 0, 'g'): {  // TBC
      const long v = or_default(a0, 0);
      if (v == 0) {
        if (pos_.col >= 0 && static_cast<size_t>(pos_.col) < tabstops_.size())
          tabstops_[static_cast<size_t>(pos_.col)] = 0;
      } else if (v == 3 || v == 5) {
        std::fill(tabstops_.begin(), tabstops_.end(), 0);
      } else if (v != 1 && v != 2 && v != 4) {
        return;
      }
      break;
    }
    case key(0, 0, 'h'):
    case key(0, 0, 'l'):
      if (!missing(a0)) set_mode(arg(a0), seq.final == 'h');
      break;
    case key('?', 0, 'h'):
    case key('?', 0, 'l'):
      if (!missing(a0)) set_dec_mode(arg(a0), seq.final == 'h');
      break;
    case key(0, 0, 'm'):
      sgr(a, seq.arg_array, seq.param_bytes <= 64 && !seq.args_dropped);
      break;
    case key(0, 0, 'n'):  // DSR
    case key('?', 0, 'n'): {
      const long v = or_default(a0, 0);
      const char* q = leader == '?' ? "?" : "";
      if (v == 5) reply_ctrl('[', fmt::format("{}0n", q));
      if (v == 6) reply_ctrl('[', fmt::format("{}{};{}R", q, pos_.row + 1, pos_.col + 1));
      break;
    }
    case key('?', '$', 'p'):  // DECRQM
      request_dec_mode(arg(a0));
      break;
    case key(0, ' ', 'q'): {  // DECSCUSR
      const long v = or_default(a0, 1);
      if (v >= 0 && v <= 6) {
        cursor_blink_ = v <= 1 || v % 2 == 1;
        cursor_shape_ = static_cast<uint8_t>(v <= 2 ? 1 : v <= 4 ? 2 : 3);
      }
      break;
    }
    case key(0, '"', 'q'): {  // DECSCA
      const long v = or_default(a0, 0);
      if (v == 0 || v == 2) protected_ = false;
      if (v == 1) protected_ = true;
      break;
    }
    case key(0, 0, 'r'): {  // DECSTBM
      // Rows counted from 1, 0 or missing for the edges; a region of fewer than two rows is
      // ignored, cursor and all.
      const long top = std::max<long>(or_default(a0, 1), 1);
      const long given = argc < 2 ? 0 : or_default(a[1], 0);
      const long bottom = given == 0 ? rows_ : std::min<long>(given, rows_);
      if (top >= bottom) break;
      top_ = static_cast<int>(top - 1);
      bottom_ = top == 1 && bottom == rows_ ? -1 : static_cast<int>(bottom);
      pos_ = origin_ ? Pos{top_, region_left()} : Pos{0, 0};
      break;
    }
    case key(0, 0, 's'): {  // DECSLRM while left and right margins are on, else save the cursor
      if (!lr_mode_) {
        save_cursor();
        return;
      }
      // Margins that leave no column are ignored, cursor and all.
      const auto margins =
          horizontal_margins(or_default(a0, 1) - 1, argc < 2 || missing(a[1]) ? -1 : arg(a[1]), cols_);
      if (!margins) break;
      std::tie(left_, right_) = *margins;
      pos_ = origin_ ? Pos{top_, region_left()} : Pos{0, 0};
      break;
    }
    case key(0, 0, 'u'):  // restore the cursor
      restore_cursor();
      return;
    case key(0, '!', 'p'):  // DECSTR
      soft_reset();
      break;
    case key(0, '\'', '}'):  // DECIC
    case key(0, '\'', '~'):  // DECDC
      if (!cursor_in_region()) break;
      scroll({top_, region_bottom(), pos_.col, region_right()}, 0, (seq.final == '~' ? 1 : -1) * step(a0));
      break;
    default:
      handled = false;
      break;
  }
  if (!handled) {
    // The text area's size in characters.
    if (!leader && !inter && seq.final == 't' && arg(a0) == 18) {
      store_reply(fmt::format("\x1b[8;{};{}t", rows_, cols_));
    }
    return;
  }
  clamp_cursor();
  moved(old, cancel_phantom);
  // A sequence that places the cursor or edits the line, even where the cursor stays: combining
  // marks after it go on the cell under the cursor, not on the glyph printed last.
  if (std::string_view("@ABCDEFGHJKLMPX`adef").find(seq.final) != std::string_view::npos) last_pos_ = {-1, -1};
}

}  // namespace vn_term::terminal
