// The reference model's byte scanner in front of libvterm: guards against sequences libvterm
// mishandles, and reads the CSI, SGR and OSC sequences the model acts on itself; resizing, which
// must cancel a sequence libvterm holds in part.

#include "vn_term/test/reference/reference_model.hpp"

#include <fmt/format.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"
#include "vn_term/terminal_internal.hpp"

namespace vn_term::reference {

using namespace vn_term::terminal;

namespace {

// Longest OSC string kept (a clipboard store may be large); longer ones are dropped whole.
constexpr size_t kMaxOsc = 1 << 20;
constexpr size_t kMaxCsi = 64;
// Argument separators libvterm takes in one control sequence (it keeps 16 arguments).
constexpr size_t kMaxCsiSeparators = 15;
constexpr size_t kUnknown = SIZE_MAX;

}  // namespace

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
          // repeats: the width REP would use stays as it was. The E's are plain (libvterm writes
          // them in the pen).
          const int width = last_glyph_width_;
          const Pen pen = pen_;
          pen_ = Pen{};
          feed(esc_held_.data(), esc_held_.size());
          feed(d + i, 1);
          pen_ = pen;
          // It also resets the margins and homes the cursor, which libvterm does not.
          feed("\x1b[r\x1b[s\x1b[H", 9);
          top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;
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
          csi_plain_ = true;
          scan_ = Scan::Csi;
        } else if (c == 'c' && bare) {
          feed(d + fed, i - fed);
          fed = i;
          // What a reset leaves saved is the state a program starts with.
          feed("\x1b" "7", 2);
          pen_.flags &= static_cast<uint16_t>(~kFaint);
          saved_hidden_ = false;
          top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;
          app_cursor_ = bracketed_paste_ = alternate_scroll_ = false;
          lr_margins_ = lr_mode_ = origin_ = false;
          autowrap_ = true;
          scan_ = Scan::Ground;
        } else if (c == '8' && bare) {
          restore_keeping_visibility(d + fed, i - fed);
          fed = i;
          scan_ = Scan::Ground;
        } else if ((c == 'D' || c == 'E' || c == 'M') && bare) {  // IND, NEL, RI
          // RI ends the wait to wrap as well, also where it scrolls and the cursor stays.
          feed(d + fed, i - fed);
          fed = i;
          after_line_feed();
          moved_since_glyph_ = true;
          scan_ = Scan::Ground;
        } else if (c == '7' && bare) {
          saved_hidden_ = pen_.flags & kHidden;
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
          if (d[k] < '0' || d[k] > ';') csi_plain_ = false;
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
          const AfterPlacing after_placing{*this, d, i, fed, c};
          if (c == 'b' && rep_loops()) break;
          if (xterm_csi(d, i, fed, c, kept)) break;
          if (!kept) break;
          if (c == 'h' || c == 'l' || c == 'J' || c == 'p') {
            const bool visible = cursor_visible_;
            if (c == 'h' && restores_with(seq_)) saved_hidden_ = pen_.flags & kHidden;
            feed(d + fed, i - fed);
            fed = i;
            csi_seen(static_cast<char>(c));
            if (c == 'l' && restores_with(seq_)) {
              keep_visibility(visible);
              restore_faint();
              restore_hidden();
            }
          } else if (c == 'm') {
            // libvterm does not know concealed text: SGR 8 and 28 are followed here. Only an SGR
            // that changes it stops the bulk feed (the text before it is printed as it was).
            // Faint text likewise (SGR 2, 22), where the parameters are read as the model reads them.
            const bool hidden = (pen_.flags & kHidden) != 0, faint = (pen_.flags & kFaint) != 0;
            const bool hidden_after = conceal_after_sgr(seq_, hidden);
            const bool faint_after = faint_after_sgr(seq_, faint, faint_known_);
            if (faint_after) faint_seen_ = true;
            if (hidden_after != hidden || faint_after != faint) {
              feed(d + fed, i - fed);
              fed = i;
              pen_.flags = static_cast<uint16_t>((pen_.flags & ~(kHidden | kFaint)) | (hidden_after ? kHidden : 0) |
                                                 (faint_after ? kFaint : 0));
            }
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
        const AfterPlacing after_placing{*this, d, i, fed, c};
        if ((c == 'b' && rep_loops()) || xterm_csi(d, i, fed, c, csi_kept_)) {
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
    if (s.ends_with('!') && s.find_first_of("<=>?") != 0) app_cursor_ = lr_margins_ = false;
    return;
  }
  if (!s.starts_with('?')) return;
  bool on = final == 'h';
  // The model sets a mode by the first argument only when no intermediate byte follows.
  const auto first = s.find_first_of(" !\"#$%&'()*+,-./") == std::string_view::npos
                         ? parse_uint(split(s.substr(1), ';')[0])
                         : std::nullopt;
  if (first == 69u) lr_mode_ = on;
  if (first == 6u) origin_ = on;
  if (first == 7u) autowrap_ = on;
  // Clearing the alternate screen on the way in ends the wait to wrap. So does the next glyph
  // while autowrap is off, which libvterm wraps all the same: the wait is ended when autowrap
  // goes off, and where it comes back on before that glyph the two part.
  if (first == 1049u && on) after_line_feed();
  if (first == 7u && !on && wrap_pending_) {
    after_line_feed();
    wait_dropped_ = true;
  }
  if (first == 7u && on && wait_dropped_) parted_ = true;
  for (auto part : split(s.substr(1), ';')) {
    auto v = parse_uint(part);
    if (!v) continue;
    if (*v == 1) app_cursor_ = on;
    if (*v == 69) lr_margins_ = on;
    if (*v == 2004) bracketed_paste_ = on;
    if (*v == 1007) alternate_scroll_ = on;
  }
}

// Whether text is concealed after an SGR with the parameters `s`, when it was `hidden` before:
// 8 conceals, 0 (or nothing) and 28 reveal; the parameters of an extended colour (38;5;N,
// 48;2;R;G;B) and parameters with sub-parameters are colours, not attributes.
bool Model::conceal_after_sgr(std::string_view s, bool hidden) {
  if (!s.empty() && (s[0] < '0' || s[0] > '9') && s[0] != ';' && s[0] != ':') return hidden;  // private
  int skip = 0;            // parameters still belonging to an extended colour
  bool extended = false;   // the parameter before began an extended colour: its kind comes next
  for (size_t from = 0;;) {
    const size_t semi = s.find(';', from);
    const std::string_view part = s.substr(from, semi == std::string_view::npos ? semi : semi - from);
    const bool kind = extended && (part == "5" || part == "2");
    extended = false;
    if (kind) {
      skip = part == "5" ? 1 : 3;
    } else if (skip > 0) {
      --skip;
    } else if (part.find(':') == std::string_view::npos) {
      const auto v = part.empty() ? std::optional<uint32_t>(0) : parse_uint(part);
      if (v == 0u || v == 28u) {
        hidden = false;
      } else if (v == 8u) {
        hidden = true;
      } else if (v == 38u || v == 48u || v == 58u) {
        extended = true;
      }
    }
    if (semi == std::string_view::npos) return hidden;
    from = semi + 1;
  }
}

// Whether text is faint after an SGR with the parameters `s`, when it was `faint` before: 2 makes
// it faint, 0 (or nothing) and 22 end it. Parameters the model may read otherwise than this
// (sub-parameters, an underline colour, an extended colour of another kind or cut short, more
// than the model keeps) make the result unknown: `known` becomes false.
bool Model::faint_after_sgr(std::string_view s, bool faint, bool& known) {
  if (!s.empty() && (s[0] < '0' || s[0] > '9') && s[0] != ';' && s[0] != ':') return faint;  // private
  const std::vector<std::string_view> parts = split(s, ';');
  if (s.find(':') != std::string_view::npos || parts.size() > 16 || s.size() > 64) {
    known = false;
    return faint;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    const auto v = parts[k].empty() ? std::optional<uint32_t>(0) : parse_uint(parts[k]);
    if (v == 0u || v == 22u) {
      faint = false;
    } else if (v == 2u) {
      faint = true;
    } else if (v == 58u) {
      known = false;
    } else if ((v == 38u || v == 48u) && k + 1 < parts.size()) {
      // The kind, then an index or red, green and blue.
      if (parts[k + 1] == "5") {
        k += 2;
      } else if (parts[k + 1] == "2" && k + 4 < parts.size()) {
        k += 4;
      } else {
        known = false;
        return faint;
      }
    }
  }
  return faint;
}

namespace {

// The numbers of a control sequence's parameters, separated by ';' or ':' as the model reads them,
// missing ones as -1.
std::vector<long> numbers_of(std::string_view s) {
  std::vector<long> out{-1};
  for (char ch : s) {
    if (ch == ';' || ch == ':') {
      out.push_back(-1);
    } else if (ch >= '0' && ch <= '9') {
      out.back() = std::min<long>((out.back() < 0 ? 0 : out.back()) * 10 + (ch - '0'), 1L << 20);
    }
  }
  return out;
}

}  // namespace

bool Model::xterm_csi(const char* d, size_t i, size_t& fed, uint8_t c, bool kept) {
  auto cancel = [&] {
    feed(d + fed, i - 1 - fed);
    feed("\x18", 1);
    fed = i;
  };
  // CSI s and CSI u (digits and separators only) save and restore the cursor while left and right
  // margins are off; libvterm takes CSI s for margins and does not know CSI u.
  if (csi_plain_ && ((c == 's' && !lr_mode_) || c == 'u')) {
    cancel();
    if (c == 's') {
      saved_hidden_ = pen_.flags & kHidden;
      feed("\x1b" "7", 2);
    } else {
      restore_keeping_visibility("\x1b" "8", 2);
    }
    return true;
  }
  // Insert and delete line put the cursor on the left margin.
  if (csi_plain_ && (c == 'L' || c == 'M')) {
    feed(d + fed, i - fed);
    fed = i;
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    const int left = lr_mode_ ? left_ : 0, right = lr_mode_ && right_ > -1 ? right_ : cols_;
    const int bottom = bottom_ > -1 ? bottom_ : rows_;
    if (pos.row >= top_ && pos.row < bottom && pos.col >= left && pos.col < right) {
      const std::string cha = fmt::format("\x1b[{}G", left + 1);
      feed(cha.data(), cha.size());
    }
    return true;
  }
  // The parameters without a leading '?' when they are digits and separators only.
  std::string_view params = seq_;
  const bool dec = params.starts_with('?');
  if (dec) params.remove_prefix(1);
  const bool plain = kept && params.find_first_not_of("0123456789;:") == std::string_view::npos;
  // Mode 1047 shows the alternate screen as it was left and clears it on the way out; libvterm
  // clears it on the way in, also when it shows already.
  if (plain && dec && (c == 'h' || c == 'l') && numbers_of(params)[0] == 1047) {
    if (c == 'h' && alt_active_) {
      cancel();
    } else if (c == 'h') {
      const Grid left = alt_;
      feed(d + fed, i - fed);
      fed = i;
      alt_ = left;
    } else {
      feed(d + fed, i - 1 - fed);
      fed = i - 1;
      const bool cleared = alt_active_;
      if (cleared) {
        for (size_t r = 0; r < alt_.size(); ++r) clear_row(alt_[r], pen_.bg);
      }
      feed(d + fed, 1);
      fed = i;
      if (cleared) after_line_feed();  // clearing the screen ends the wait to wrap
    }
    csi_seen(static_cast<char>(c));
    return true;
  }
  // Erasing characters, in the line or in the display: whole wide glyphs, and the wait to wrap
  // ends (as after inserting and deleting characters).
  if (plain && (c == 'X' || c == 'K' || c == 'J' || ((c == '@' || c == 'P') && !dec)) && (!dec || c != 'X')) {
    if (c == 'J' && !dec && numbers_of(params)[0] == 3) return false;  // the scrollback only
    cancel();
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    const std::string again = fmt::format("\x1b[{}{}", seq_, static_cast<char>(c));
    const int bottom = bottom_ > -1 ? bottom_ : rows_;
    // ICH and DCH act outside the scroll region's rows too (origin mode keeps the cursor inside).
    const bool outside = (c == '@' || c == 'P') && (pos.row < top_ || pos.row >= bottom);
    if (outside) {
      feed("\x1b[r", 3);
      move_to(pos.row, pos.col);
    }
    widen_erase_ = c != '@' && c != 'P';
    feed(again.data(), again.size());
    widen_erase_ = false;
    if (outside) {
      const std::string region = fmt::format("\x1b[{};{}r", top_ + 1, bottom);
      feed(region.data(), region.size());
    }
    // ED and EL of a kind they do not know do nothing at all.
    const long kind = std::max(numbers_of(params)[0], 0L);
    if (outside || (c != 'J' && c != 'K') || kind <= 2) move_to(pos.row, pos.col);
    return true;
  }
  // Cursor up and down, next and previous line stop at the scroll region's margin only when the
  // cursor starts on its side of it; libvterm stops at the margins only inside the region.
  if (plain && !dec && !origin_ && (c == 'A' || c == 'B' || c == 'E' || c == 'F')) {
    cancel();
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    const std::vector<long> n = numbers_of(params);
    const int count = static_cast<int>(std::clamp<long>(n[0] < 1 ? 1 : n[0], 1, 0xffff));
    const int bottom = bottom_ > -1 ? bottom_ : rows_;
    int row = pos.row;
    if (c == 'A' || c == 'F') {
      row = std::max(pos.row - count, pos.row >= top_ ? top_ : 0);
    } else {
      row = std::min(pos.row + count, pos.row < bottom ? bottom - 1 : rows_ - 1);
    }
    const int left = lr_mode_ ? left_ : 0;
    const int col = c == 'A' || c == 'B' ? pos.col : pos.col >= left ? left : 0;
    move_to(row, col);
    return true;
  }
  if (!kept || !csi_plain_) return false;
  const std::vector<long> v = numbers_of(seq_);
  auto at = [&](size_t k, long def) { return k < v.size() && v[k] >= 0 ? v[k] : def; };
  if (c == 'r') {
    // A region of fewer than two rows is ignored; libvterm takes it for the whole screen.
    const long top = std::max<long>(at(0, 1), 1);
    const long given = at(1, 0);
    const long bottom = given == 0 ? rows_ : std::min<long>(given, rows_);
    // A 0 for the bottom is the last row, which libvterm takes for no region: the rows are given.
    cancel();
    if (top >= bottom) return true;
    top_ = static_cast<int>(top - 1);
    bottom_ = top == 1 && bottom == rows_ ? -1 : static_cast<int>(bottom);
    const std::string again = fmt::format("\x1b[{};{}r", top, bottom);
    feed(again.data(), again.size());
    return true;
  } else if (c == 's') {
    if (const auto margins = horizontal_margins(at(0, 1) - 1, at(1, -1), cols_)) std::tie(left_, right_) = *margins;
  }
  return false;
}

Model::AfterPlacing::~AfterPlacing() {
  if (std::string_view("@ABCDEFGHJKLMPX`adef").find(static_cast<char>(final)) == std::string_view::npos) return;
  if (fed < i) m.feed(d + fed, i - fed), fed = i;
  m.moved_since_glyph_ = true;
}

void Model::move_to(int row, int col) {
  if (origin_) {
    row -= top_;
    col -= lr_mode_ ? left_ : 0;
  }
  const std::string cup = fmt::format("\x1b[{};{}H", row + 1, col + 1);
  feed(cup.data(), cup.size());
}

// Whether a private mode set with these parameters saves the cursor, or reset restores it (1048 or
// 1049 first).
bool Model::restores_with(std::string_view s) {
  if (!s.starts_with('?')) return false;
  const auto first = parse_uint(split(s.substr(1), ';')[0]);
  return first == 1048u || first == 1049u;
}

// libvterm restores whether the cursor shows along with the cursor; a restore leaves it as it is.
void Model::keep_visibility(bool visible) {
  if (visible != cursor_visible_) feed(visible ? "\x1b[?25h" : "\x1b[?25l", 6);
}

// The model restores faint text with the cursor, libvterm does not know it.
void Model::restore_faint() {
  if (faint_seen_) faint_known_ = false;
}

void Model::restore_keeping_visibility(const char* bytes, size_t n) {
  restore_faint();
  const bool visible = cursor_visible_;
  feed(bytes, n);
  keep_visibility(visible);
  restore_hidden();
}

// The model restores concealment with the cursor; the scanner follows it (libvterm does not).
void Model::restore_hidden() {
  pen_.flags = static_cast<uint16_t>((pen_.flags & ~kHidden) | (saved_hidden_ ? kHidden : 0));
}

void Model::osc_seen() {
  if (!osc_overflow_) apply_osc(seq_, overrides_, events_);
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
  top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;
  VTermPos cur;
  vterm_state_get_cursorpos(state_, &cur);
  s += lr_margins_ ? "\x1b[r\x1b[s" : "\x1b[r";
  s += fmt::format("\x1b[{};{}H", std::max(cur.row, 0) + 1, std::max(cur.col, 0) + 1);
  s += resume;
  feed(s.data(), s.size());
}

}  // namespace vn_term::reference
