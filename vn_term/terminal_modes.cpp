// Modes, saving the cursor, the alternate screen, resets, and the replies to requests (device
// attributes aside, which the control sequences answer where they are read).

#include <fmt/format.h>

#include <algorithm>

#include "vn_term/terminal.hpp"

namespace vn_term::terminal {

namespace {

using parser::kArgMask;
using parser::kArgMissing;
using parser::kArgMore;

}  // namespace

// What the pane reads of a mode sequence: every argument counts (a program may set several
// modes at once). Clearing the scrollback (ED 3) and a soft reset are followed here too. Only
// sequences of up to 64 parameter bytes and 16 arguments are read.
void Model::model_modes(const parser::Csi& seq) {
  if (seq.param_bytes > 64 || seq.args_dropped) return;
  const auto& a = seq.args;
  switch (seq.final) {
    case 'J':
      if (seq.leader.empty() && seq.intermediates.empty() && seq.param_bytes == 1 && a.size() == 1 &&
          (a[0] & kArgMask) == 3) {
        clear_scrollback();
      }
      return;
    case 'p':
      // A soft reset (whatever its arguments) turns the cursor keys' mode and the left and right
      // margins off; bracketed paste and the alternate scroll mode stay.
      if (seq.leader.empty() && seq.intermediates == "!") app_cursor_ = lr_margins_ = false;
      return;
    case 'h':
    case 'l': {
      if (seq.leader.empty() || seq.leader[0] != '?') return;
      const bool on = seq.final == 'h';
      for (size_t k = 0; k < a.size(); ++k) {
        // Arguments with sub-parameters, and the first or last when other bytes stick to it, are
        // no mode numbers.
        if ((a[k] & kArgMore) || (k > 0 && (a[k - 1] & kArgMore))) continue;
        if (k == 0 && seq.leader.size() > 1) continue;
        if (k + 1 == a.size() && !seq.intermediates.empty()) continue;
        const long v = a[k] & kArgMask;
        if (v == kArgMissing) continue;
        if (v == 1) app_cursor_ = on;
        if (v == 69) lr_margins_ = on;
        if (v == 2004) bracketed_paste_ = on;
        if (v == 1007) alternate_scroll_ = on;
      }
      return;
    }
    default:
      return;
  }
}

void Model::set_mode(long mode, bool on) {
  if (mode == 4) insert_ = on;
  if (mode == 20) newline_ = on;
}

void Model::set_dec_mode(long mode, bool on) {
  switch (mode) {
    case 1:
      cursor_keys_ = on;
      break;
    case 3: {
      // 80/132 columns: the width stays the pane's, but the screen is cleared, the margins reset
      // and the cursor goes home, as a program that asks for it expects.
      const Pos old = pos_;
      top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;
      erase({0, rows_, 0, cols_});
      pos_ = {0, 0};
      at_phantom_ = wrap_pending_ = false;
      moved(old, true);
      break;
    }
    case 5:
      screen_reverse_ = on;
      break;
    case 6: {
      const Pos old = pos_;
      origin_ = on;
      pos_ = origin_ ? Pos{top_, region_left()} : Pos{0, 0};
      moved(old, true);
      break;
    }
    case 7:
      autowrap_ = on;
      break;
    case 12:
      cursor_blink_ = on;
      break;
    case 25:
      cursor_visible_ = on;
      break;
    case 69:
      // Turned off, the margins are forgotten: turned on again, they start at the edges.
      lr_mode_ = on;
      if (!on) left_ = 0, right_ = -1;
      break;
    case 1000:
    case 1002:
    case 1003:
      mouse_flags_ = !on ? 0 : mode == 1000 ? 1 : mode == 1002 ? 3 : 5;
      break;
    case 1004:
      report_focus_ = on;
      break;
    case 1005:
      mouse_protocol_ = on ? 1 : 0;
      break;
    case 1006:
      mouse_protocol_ = on ? 2 : 0;
      break;
    case 1015:
      mouse_protocol_ = on ? 3 : 0;
      break;
    // The alternate screen shows as it was left, but that 1047 clears it on the way out and 1049
    // on the way in (even when it shows already).
    case 47:
      set_alt_screen(on);
      break;
    case 1047:
      if (!on && alt_active_) {
        erase({0, rows_, 0, cols_});
        at_phantom_ = false;  // clearing the screen ends the wait to wrap
      }
      set_alt_screen(on);
      break;
    case 1048:
      on ? save_cursor() : restore_cursor();
      break;
    case 1049:
      // The cursor is saved on the main screen before the switch and restored there after it.
      if (on) {
        save_cursor();
        set_alt_screen(true);
        erase({0, rows_, 0, cols_});
        at_phantom_ = false;
      } else {
        set_alt_screen(false);
        restore_cursor();
      }
      break;
    case 2004:
      paste_mode_ = on;
      break;
    default:
      break;
  }
}

void Model::request_dec_mode(long mode) {
  int reply = -1;
  switch (mode) {
    case 1: reply = cursor_keys_; break;
    case 5: reply = screen_reverse_; break;
    case 6: reply = origin_; break;
    case 7: reply = autowrap_; break;
    case 12: reply = cursor_blink_; break;
    case 25: reply = cursor_visible_; break;
    case 69: reply = lr_mode_; break;
    case 1000: reply = mouse_flags_ == 1; break;
    case 1002: reply = mouse_flags_ == 3; break;
    case 1003: reply = mouse_flags_ == 5; break;
    case 1004: reply = report_focus_; break;
    case 1005: reply = mouse_protocol_ == 1; break;
    case 1006: reply = mouse_protocol_ == 2; break;
    case 1015: reply = mouse_protocol_ == 3; break;
    case 47: case 1047: reply = alt_mode_; break;
    case 2004: reply = paste_mode_; break;
    default: break;
  }
  reply_ctrl('[', fmt::format("?{};{}$y", mode, reply < 0 ? 0 : reply ? 1 : 2));
}

// A reply introduced by CSI ('[') or DCS ('P'), in 7-bit form unless 8-bit controls were asked for.
void Model::reply_ctrl(char c1, std::string_view body) {
  if (ctrl8bit_) {
    replies_.push_back(static_cast<char>(c1 + 0x40));
  } else {
    replies_.push_back('\x1b');
    replies_.push_back(c1);
  }
  replies_.append(body);
}

// A DCS string. A C2 byte held from the text before it goes: the string has cut it short (a C1
// control sent as UTF-8 that the string begins with goes with it).
void Model::dcs(std::string_view body) {
  rep_ready_ = false;
  if (c2_held_ && !body.empty()) {
    c2_held_ = false;
    const auto b = static_cast<uint8_t>(body[0]);
    if (b >= 0x80 && b <= 0x9f) body.remove_prefix(1);
  }
  if (body.size() >= 2 && body.starts_with("$q")) request_status(body.substr(2));
}

// DECRQSS: the settings a program may ask for.
void Model::request_status(std::string_view what) {
  std::string reply = "0$r";
  if (what == "m") {
    reply = "1$r" + pen_report() + "m";
  } else if (what == "r") {
    reply = fmt::format("1$r{};{}r", top_ + 1, region_bottom());
  } else if (what == "s") {
    reply = fmt::format("1$r{};{}s", region_left() + 1, region_right());
  } else if (what == " q") {
    int shape = cursor_shape_ == 1 ? 2 : cursor_shape_ == 2 ? 4 : cursor_shape_ == 3 ? 6 : 0;
    if (cursor_blink_) --shape;
    reply = fmt::format("1$r{} q", shape);
  } else if (what == "\"q") {
    reply = fmt::format("1$r{}\"q", protected_ ? 1 : 2);
  }
  reply_ctrl('P', reply);
  if (ctrl8bit_) {
    replies_.push_back('\x9c');
  } else {
    replies_.append("\x1b\\");
  }
}

// ---- saving the cursor, the alternate screen, resets

void Model::save_cursor() {
  Saved& s = saved();
  s.pos = pos_;
  s.blink = cursor_blink_;
  s.shape = cursor_shape_;
  s.pen = pen_;
  s.extra = pen_extra_;
  std::copy_n(charset_, 4, s.charset);
  s.gl = gl_;
  s.origin = origin_;
}

// What the screen showing saved comes back: the position, the pen (concealment too), origin mode
// and the character sets (G0 to G3 and which one is in use), or the state a program starts with
// when nothing was saved there. Whether the cursor shows is not part of it. A position saved on a
// larger screen comes back inside this one, so that what follows is written where it shows.
void Model::restore_cursor() {
  const Pos old = pos_;
  const Saved& s = saved();
  pos_ = {std::min(s.pos.row, rows_ - 1), std::min(s.pos.col, cols_ - 1)};
  cursor_blink_ = s.blink;
  cursor_shape_ = s.shape;
  pen_ = s.pen;
  pen_extra_ = s.extra;
  std::copy_n(s.charset, 4, charset_);
  gl_ = s.gl;
  origin_ = s.origin;
  moved(old, true);
}

void Model::set_alt_screen(bool on) {
  if (alt_active_ != on) {
    alt_active_ = on;
    selection_.reset();
    display_offset_ = 0;
    wrap_pending_ = false;
  }
  alt_mode_ = on;
}

// DECSTR: the pen, the scroll region and the left and right margins (mode 69 too), origin mode,
// autowrap, insert mode, the character sets, the cursor keys' mode, the cursor's shape, whether
// it shows, protection and the saved cursor of the screen showing go back to how a program
// starts. The cursor stays where it is; the screens, tab stops and the other modes stay.
void Model::soft_reset() {
  top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;
  origin_ = lr_mode_ = insert_ = false;
  autowrap_ = true;
  cursor_keys_ = false;
  pen_ = Pen{};
  reset_pen();
  for (char& set : charset_) set = 'u';
  gl_ = 0;
  single_shift_ = 0;
  protected_ = false;
  cursor_visible_ = true;
  cursor_blink_ = true;
  cursor_shape_ = 1;
  saved() = Saved{};
}

// RIS (hard) and the state a program starts with: what DECSTR resets and the other modes, the tab
// stops and the decoder. The screen shown stays as it is.
void Model::reset(bool hard) {
  soft_reset();
  newline_ = alt_mode_ = paste_mode_ = report_focus_ = ctrl8bit_ = false;
  mouse_flags_ = 0;
  tabstops_.assign(cols_, 0);
  for (size_t c = 0; c < tabstops_.size(); c += 8) tabstops_[c] = 1;
  utf8_ = Utf8State{};
  if (hard) {
    saved_[0] = saved_[1] = Saved{};
    pos_ = {0, 0};
    at_phantom_ = false;
    erase({0, rows_, 0, cols_});
  }
}

}  // namespace vn_term::terminal
