#include "vn_term/test/reference/twin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ranges>

#include "vn_term/parser.hpp"
#include "vn_term/width.hpp"

namespace vn_term::reference {

using namespace vn_term::terminal;

namespace {

std::string describe(const Cell& c) {
  return fmt::format("{{ch U+{:04X} mark U+{:04X} fg {:08x} bg {:08x} flags {:#x}}}",
                     static_cast<uint32_t>(c.ch), static_cast<uint32_t>(c.mark), c.fg, c.bg, c.flags);
}

std::string describe(const TermMode& m) {
  return fmt::format("{{app_cursor {} bracketed_paste {} alt_screen {} alternate_scroll {}}}", m.app_cursor,
                     m.bracketed_paste, m.alt_screen, m.alternate_scroll);
}

std::string describe(const event::TermEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::term_event::Title>) return "title " + escaped(e.text);
        if constexpr (std::is_same_v<E, event::term_event::ClipboardStore>)
          return "clipboard " + escaped(e.text);
        if constexpr (std::is_same_v<E, event::term_event::ClipboardLoad>) return "clipboard load";
        if constexpr (std::is_same_v<E, event::term_event::Bell>) return "bell";
        return "other event";
      },
      ev);
}

std::vector<std::string> drain(vn::Receiver<event::TermEvent>& rx) {
  std::vector<std::string> out;
  while (auto ev = rx.try_recv()) out.push_back(describe(*ev));
  return out;
}

template <typename M>
std::vector<Cell> shown_line(const M& m, int64_t l, bool faint) {
  auto cells = m.line(l);
  std::vector<Cell> out(m.cols());
  for (size_t c = 0; c < out.size(); ++c) {
    Cell cell = c < cells.size() ? cells[c] : Cell{};
    // The reference keeps one mark a cell: the first ones are compared.
    if constexpr (requires { m.marks(cell); }) {
      const auto marks = m.marks(cell);
      cell.mark = marks.empty() ? 0 : marks[0];
    }
    // Faint text, while the reference knows it.
    if (!faint) cell.flags &= static_cast<uint16_t>(~kFaint);
    out[c] = shown(cell);
  }
  return out;
}

// The replies without their DCS strings (ESC P ... ESC \\).
std::string without_dcs(std::string_view replies) {
  std::string out;
  for (;;) {
    const size_t start = replies.find("\x1bP");
    if (start == std::string_view::npos) return out.append(replies);
    out.append(replies.substr(0, start));
    const size_t end = replies.find("\x1b\\", start + 2);
    if (end == std::string_view::npos) return out;
    replies.remove_prefix(end + 2);
  }
}

}  // namespace

std::string escaped(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == 0x1b) {
      out += "\\e";
    } else if (b >= 0x20 && b < 0x7f) {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out;
}

namespace {

bool is_c0(uint8_t c) {
  return c < 0x20 && c != 0x1b && c != 0x18 && c != 0x1a;
}

// Where the byte that says what an escape sequence is lies: past the C0 controls (which run inside
// it), DEL and the intermediate bytes. Sets `intermediates` when there were some.
size_t escape_kind_at(std::string_view bytes, size_t esc, bool& intermediates) {
  size_t j = esc + 1;
  intermediates = false;
  for (; j < bytes.size(); ++j) {
    const auto c = static_cast<uint8_t>(bytes[j]);
    if (c >= 0x20 && c <= 0x2f) {
      intermediates = true;
    } else if (!is_c0(c) && c != 0x7f) {
      break;
    }
  }
  return j;
}

// Whether the DCS string whose introducer ends at `from` is broken off (by anything but ESC \\)
// or holds a C0 control (which the reference runs; a BEL it takes for the string's end, and on a
// status request then crashes), or is not ended at all (`ended` false).
bool dcs_broken(std::string_view bytes, size_t from, bool& ended) {
  const size_t end = bytes.find_first_of("\x1b\x18\x1a", from);
  ended = end != std::string_view::npos;
  const std::string_view body = bytes.substr(from, end == std::string_view::npos ? end : end - from);
  if (std::ranges::any_of(body, [](char ch) { return static_cast<uint8_t>(ch) < 0x20; })) return true;
  return ended && (bytes[end] != 0x1b || end + 1 >= bytes.size() || bytes[end + 1] != '\\');
}

// Whether the OSC string whose introducer ends at `from` ends with an ESC and a control before the
// backslash (the model takes that for the terminator, the reference does not).
bool osc_odd_end(std::string_view bytes, size_t from) {
  const size_t end = bytes.find_first_of("\a\x1b\x18\x1a", from);
  return end != std::string_view::npos && bytes[end] == 0x1b && end + 1 < bytes.size() &&
         is_c0(static_cast<uint8_t>(bytes[end + 1]));
}

bool csi_falls_short(std::string_view bytes, size_t from) {
  int digits = 0;
  bool parameters = false, intermediates = false;
  for (size_t j = from; j < bytes.size(); ++j) {
    const auto c = static_cast<uint8_t>(bytes[j]);
    // A line feed inside: the reference's fix for a line feed waiting to wrap needs it outside.
    if (c == 0x0a || c == 0x0b || c == 0x0c) return true;
    if (c >= 0x30 && c <= 0x3f) {
      if (intermediates) return true;               // a parameter after an intermediate
      if (c >= 0x3c && parameters) return true;     // a private marker after parameters
      if (c <= '9' && ++digits >= 10) return true;  // a ten-digit argument
      if (c > '9') digits = 0;
      parameters = true;
    } else if (c >= 0x20 && c <= 0x2f) {
      intermediates = true;
    } else if (c >= 0x80) {
      return true;  // an 8-bit byte inside
    } else if (c >= 0x40 && c <= 0x7e) {
      // Not SGR, but the reference conceals there.
      if (c == 'm' && intermediates) return true;
      // REP: the reference repeats after controls and sequences too, and stops at the edge.
      if (c == 'b') return true;
      const std::string_view params = bytes.substr(from, j - from);
      // A colour written with colons: the reference takes the colour space for red.
      if (c == 'm' && params.find(":2:") != std::string_view::npos) return true;
      // A scroll region in a sequence too long for the reference to check.
      if (c == 'r' && params.size() > 64) return true;
      // DECSTR: the reference also resets the tab stops, the mouse modes and bracketed paste,
      // and keeps the saved cursor.
      if (c == 'p' && params.find('!') != std::string_view::npos) return true;
      return false;
    } else if (c == 0x1b) {
      return true;  // broken off by an escape: the reference may take it up again after
    } else if (c == 0x18 || c == 0x1a) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  size_t k = 0;
  const size_t n = bytes.size();
  while (k < n) {
    const auto c = static_cast<uint8_t>(bytes[k]);
    if (c < 0x80) {
      ++k;
      continue;
    }
    size_t len;
    char32_t cp, min;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    for (size_t j = 1; j < len; ++j) {
      if (k + j >= n) return true;  // unfinished at the end: the next write may go on with it
      const auto b = static_cast<uint8_t>(bytes[k + j]);
      if ((b & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    k += len;
  }
  return true;
}

// The bytes without the C0 controls that run inside a sequence without ending it (all but ESC,
// CAN and SUB), NUL and DEL: the sequences as the parser reads them.
std::string without_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    if ((c < 0x20 && c != 0x1b && c != 0x18 && c != 0x1a) || c == 0x7f) continue;
    out += ch;
  }
  return out;
}

// Whether the bytes designate or shift character sets (SO, SI, ESC ( ) * + with a set, locking
// and single shifts).
bool changes_charsets(std::string_view raw) {
  if (raw.find_first_of("\x0e\x0f") != std::string_view::npos) return true;
  const std::string plain = without_controls(raw);
  const std::string_view bytes = plain;
  for (size_t k = bytes.find('\x1b'); k != std::string_view::npos && k + 1 < bytes.size();
       k = bytes.find('\x1b', k + 1)) {
    const char c = bytes[k + 1];
    if (c == '(' || c == ')' || c == '*' || c == '+' || c == 'n' || c == 'o' || c == 'N' || c == 'O') {
      return true;
    }
  }
  return false;
}

// Whether the bytes set or reset the private mode 3 (the column mode) in a sequence of modes.
bool sets_column_mode(std::string_view raw) {
  const std::string plain = without_controls(raw);
  const std::string_view bytes = plain;
  for (size_t k = bytes.find("\x1b[?"); k != std::string_view::npos; k = bytes.find("\x1b[?", k + 1)) {
    size_t e = k + 3;
    while (e < bytes.size() && ((bytes[e] >= '0' && bytes[e] <= '9') || bytes[e] == ';')) ++e;
    if (e >= bytes.size() || (bytes[e] != 'h' && bytes[e] != 'l')) continue;
    for (std::string_view arg : std::views::split(bytes.substr(k + 3, e - k - 3), ';') |
                                    std::views::transform([](auto r) { return std::string_view(r); })) {
      if (arg == "3" || arg == "03") return true;
    }
  }
  return false;
}

namespace {

// Whether the bytes hold a character two cells wide.
bool has_wide(std::string_view bytes) {
  std::u32string cps;
  parser::Utf8Decoder utf8;
  utf8.decode(bytes, cps);
  return std::ranges::any_of(cps, [](char32_t cp) { return width::cell_width(cp) == 2; });
}

// Whether the bytes hold a combining mark or another character without width.
bool has_mark(std::string_view bytes) {
  std::u32string cps;
  parser::Utf8Decoder utf8;
  utf8.decode(bytes, cps);
  return std::ranges::any_of(cps, [](char32_t cp) { return width::combining(cp, width::cell_width(cp)); });
}

// Whether the bytes hold ICH or DCH (CSI @, CSI P), or set insert mode (CSI 4 h).
bool edits_characters(std::string_view bytes) {
  for (size_t k = bytes.find("\x1b["); k != std::string_view::npos; k = bytes.find("\x1b[", k + 1)) {
    size_t e = k + 2;
    while (e < bytes.size() && static_cast<uint8_t>(bytes[e]) >= 0x20 && static_cast<uint8_t>(bytes[e]) <= 0x3f) ++e;
    if (e < bytes.size() && (bytes[e] == '@' || bytes[e] == 'P')) return true;
    if (e < bytes.size() && bytes[e] == 'h' && bytes.substr(k + 2, e - k - 2).starts_with('4')) return true;
  }
  return false;
}

// Whether the bytes turn left and right margins on (mode 69) and set them with arguments
// (DECSLRM, CSI Pl ; Pr s).
bool sets_horizontal_margins(std::string_view raw) {
  const std::string plain = without_controls(raw);
  const std::string_view bytes = plain;
  if (bytes.find("\x1b[?69h") == std::string_view::npos) return false;
  for (size_t k = bytes.find("\x1b["); k != std::string_view::npos; k = bytes.find("\x1b[", k + 1)) {
    size_t e = k + 2;
    while (e < bytes.size() && ((bytes[e] >= '0' && bytes[e] <= '9') || bytes[e] == ';')) ++e;
    if (e > k + 2 && e < bytes.size() && bytes[e] == 's') return true;
  }
  return false;
}

// Each control sequence of the bytes (without the controls that run inside), in order: its
// parameter bytes (private marker included) and its final byte; an escape sequence without
// intermediates gives no parameters and its own final byte, with `csi` false.
template <class F>
void each_sequence(std::string_view raw, F&& f) {
  const std::string plain = without_controls(raw);
  const std::string_view bytes = plain;
  for (size_t k = bytes.find('\x1b'); k != std::string_view::npos; k = bytes.find('\x1b', k + 1)) {
    bool intermediates = false;
    const size_t j = escape_kind_at(bytes, k, intermediates);
    if (j >= bytes.size()) return;
    if (bytes[j] != '[') {
      if (!intermediates) f(false, std::string_view(), bytes[j]);
      continue;
    }
    size_t e = j + 1;
    while (e < bytes.size() && static_cast<uint8_t>(bytes[e]) >= 0x20 && static_cast<uint8_t>(bytes[e]) <= 0x3f) ++e;
    if (e >= bytes.size()) return;
    f(true, bytes.substr(j + 1, e - j - 1), bytes[e]);
  }
}

// The first argument of a private mode sequence's parameters ("?N;..."), or -1.
long first_private_mode(std::string_view params) {
  if (!params.starts_with('?')) return -1;
  params.remove_prefix(1);
  const std::string_view first = params.substr(0, params.find(';'));
  if (first.empty() || first.size() > 9 || first.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stol(std::string(first));
}

// Whether the cursor is saved or restored on the alternate screen (DECSC, DECRC, CSI s, CSI u,
// mode 1048, mode 1049 set there): the model keeps a saved cursor for each screen, the reference
// one for both.
bool saves_on_alternate_screen(std::string_view raw) {
  bool alt = false, found = false;
  each_sequence(raw, [&](bool csi, std::string_view params, char final) {
    if (found) return;
    if (!csi) {
      found = alt && (final == '7' || final == '8');
      if (final == 'c') alt = false;
      return;
    }
    if ((final == 's' || final == 'u') && params.find_first_not_of("0123456789;:") == std::string_view::npos) {
      found = alt;
      return;
    }
    if (final != 'h' && final != 'l') return;
    const long mode = first_private_mode(params);
    if (mode == 1048 || (mode == 1049 && final == 'h')) found = alt;
    if (mode == 47 || mode == 1047 || mode == 1049) alt = final == 'h';
  });
  return found;
}

// Whether the bytes restore the cursor and set or reset origin mode: the reference does not save
// origin mode with the cursor.
bool restores_origin_mode(std::string_view raw) {
  bool origin = false, restore = false;
  each_sequence(raw, [&](bool csi, std::string_view params, char final) {
    if (!csi) {
      restore = restore || final == '8';
      return;
    }
    restore = restore || (final == 'u' && params.find_first_not_of("0123456789;:") == std::string_view::npos);
    if (final != 'h' && final != 'l') return;
    const long mode = first_private_mode(params);
    origin = origin || mode == 6;
    restore = restore || (final == 'l' && (mode == 1048 || mode == 1049));
  });
  return origin && restore;
}

}  // namespace

bool reference_falls_short(std::string_view bytes) {
  if (!utf8_valid(bytes)) return true;
  // The reference neither restores the character sets a save kept nor clears the screen on the
  // column mode; the fidelity tests hold the model to an independent emulator there.
  if (sets_column_mode(bytes) || (changes_charsets(bytes) && restores_cursor(bytes))) return true;
  // Origin mode with left and right margins: the reference's fix for a line feed waiting to wrap
  // moves the cursor into the margins.
  if (bytes.find("\x1b[?6h") != std::string_view::npos && bytes.find("\x1b[?69h") != std::string_view::npos) {
    return true;
  }
  // Mode 47: the model (as xterm) shows the alternate screen as it was left; the reference does
  // not know the mode.
  const std::string plain = without_controls(bytes);
  for (size_t k = plain.find("\x1b[?47"); k != std::string::npos; k = plain.find("\x1b[?47", k + 1)) {
    if (k + 5 == plain.size() || plain[k + 5] < '0' || plain[k + 5] > '9') return true;
  }
  // Inserting or deleting characters where wide glyphs may be: the reference leaves halves of
  // them alone, and makes room for one column of a wide glyph in insert mode.
  if ((has_wide(bytes) || has_mark(bytes)) && edits_characters(bytes)) return true;
  // Left and right margins: the reference wraps text at the edge of the screen and returns the
  // carriage to column 0.
  if (sets_horizontal_margins(bytes)) return true;
  // A saved cursor for each screen, and origin mode saved with the cursor: the reference keeps
  // one saved cursor, without origin mode.
  if (saves_on_alternate_screen(bytes) || restores_origin_mode(bytes)) return true;
  // Without autowrap, the reference wraps a wide glyph that does not fit before the edge.
  if (has_wide(bytes) && without_controls(bytes).find("\x1b[?7l") != std::string::npos) return true;
  for (size_t k = bytes.find('\x1b'); k != std::string_view::npos; k = bytes.find('\x1b', k + 1)) {
    bool intermediates = false;
    const size_t j = escape_kind_at(bytes, k, intermediates);
    if (j >= bytes.size()) break;
    const auto c = static_cast<uint8_t>(bytes[j]);
    if (c >= 0x80) return true;  // an 8-bit byte inside an escape sequence
    if (c == 0x1b) return true;  // an escape broken off by another
    bool ended = false;
    if (c == 'P' && dcs_broken(bytes, j + 1, ended)) return true;
    if (c == ']' && osc_odd_end(bytes, j + 1)) return true;
    // A single shift before a byte 0x80 and up (also with sequences between them): each reads
    // the bytes of the character its own way.
    if ((c == 'N' || c == 'O') && !intermediates &&
        std::ranges::any_of(bytes.substr(j + 1), [](char b) { return static_cast<uint8_t>(b) >= 0x80; })) {
      return true;
    }
    if (c == '[' && csi_falls_short(bytes, j + 1)) return true;
  }
  return false;
}

namespace {

// Whether the bytes hold the escape ESC `esc`, CSI s (`on`) or CSI u, or set (`on`) or reset a
// private mode 1048 or 1049.
bool has_cursor_sequence(std::string_view raw, char esc, bool on) {
  bool found = false;
  each_sequence(raw, [&](bool csi, std::string_view body, char final) {
    if (found) return;
    if (!csi) {
      found = final == esc;
      return;
    }
    // CSI s and CSI u (CSI s sets margins instead while they are on).
    found = (final == (on ? 's' : 'u') && body.find_first_not_of("0123456789;:") == std::string_view::npos) ||
            (body.starts_with('?') && final == (on ? 'h' : 'l') &&
             (body.find("1048") != std::string_view::npos || body.find("1049") != std::string_view::npos));
  });
  return found;
}

}  // namespace

bool saves_cursor(std::string_view bytes) {
  return has_cursor_sequence(bytes, '7', true);
}

bool restores_cursor(std::string_view bytes) {
  return has_cursor_sequence(bytes, '8', false);
}

bool ends_inside_dcs(std::string_view bytes) {
  bool inside = false;
  for (size_t k = bytes.find('\x1b'); k != std::string_view::npos; k = bytes.find('\x1b', k + 1)) {
    bool intermediates = false;
    const size_t j = escape_kind_at(bytes, k, intermediates);
    if (j >= bytes.size()) break;
    bool ended = false;
    if (bytes[j] == 'P') {
      dcs_broken(bytes, j + 1, ended);
      inside = !ended;
    }
  }
  return inside;
}

Cell shown(Cell c) {
  if ((c.ch == 0 || c.ch == U' ') && c.mark == 0) {
    c.ch = 0;
    if (!(c.flags & (kReverse | kUnderline | kStrike))) c.fg = kDefaultFg;
    c.flags &= kReverse | kUnderline | kStrike | kWide | kWideSpacer;
  }
  return c;
}

Twin::Twin(uint16_t cols, uint16_t rows)
    : model_events_(vn::channel<event::TermEvent>()),
      reference_events_(vn::channel<event::TermEvent>()),
      model_(cols, rows, model_events_.first),
      reference_(cols, rows, reference_events_.first) {}

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next write finishes.
size_t unfinished_utf8(std::string_view bytes) {
  for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
    const auto c = static_cast<uint8_t>(bytes[bytes.size() - back]);
    if (c < 0x80) return 0;
    if (c < 0xc0) continue;
    const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    return back < len ? back : 0;
  }
  return 0;
}

// The combining mark that a UTF-8 sequence starting at `bytes[k]` (a lead byte) encodes, or 0.
char32_t mark_at(std::string_view bytes, size_t k) {
  std::u32string cps;
  parser::Utf8Decoder utf8;
  utf8.decode(bytes.substr(k, 4), cps);
  return !cps.empty() && width::combining(cps[0], width::cell_width(cps[0])) ? cps[0] : 0;
}

}  // namespace

// UTF-8 is one stream: libvterm reads a character cut by the end of a write as two bad ones, so
// the reference gets the start of such a character with the next write.
//
// A combining mark read on its own (after a control, an escape sequence, a C1 control sent as
// UTF-8, a change of character set or the end of a write) joins the glyph in the last column in
// the model, as in xterm; libvterm drops it, or takes it for a glyph of its own on the next line.
// The model reads output the same wherever a write ends: it gets the write cut before every mark,
// and the two are parted when one comes while its cursor is in the last column.
void Twin::process(std::string_view bytes) {
  std::string all = held_ + std::string(bytes);
  size_t from = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    if (static_cast<uint8_t>(all[k]) < 0xc0 || !mark_at(all, k)) continue;
    const size_t at = std::max(k, held_.size()) - held_.size();
    model_.process(bytes.substr(from, at - from));
    from = at;
    if (model_.cursor().col == model_.cols() - 1) parted_ = true;
  }
  model_.process(bytes.substr(from));
  const size_t keep = unfinished_utf8(all);
  held_ = all.substr(all.size() - keep);
  all.resize(all.size() - keep);
  reference_.process(all);
}

void Twin::resize(uint16_t cols, uint16_t rows) {
  model_.resize(cols, rows);
  reference_.resize(cols, rows);
}

std::string Twin::first_difference(bool scrollback) {
  if (parted()) return {};
  const Model& r = reference_;
  const terminal::Model& m = model_;
  if (m.cols() != r.cols() || m.screen_lines() != r.screen_lines()) {
    return fmt::format("size {}x{}, reference {}x{}", m.cols(), m.screen_lines(), r.cols(), r.screen_lines());
  }
  const auto mc = m.cursor(), rc = r.cursor();
  if (mc.line != rc.line || mc.col != rc.col || mc.visible != rc.visible) {
    return fmt::format("cursor {},{} visible {}, reference {},{} visible {}", mc.line, mc.col, mc.visible,
                       rc.line, rc.col, rc.visible);
  }
  if (m.mode() != r.mode())
    return fmt::format("modes {}, reference {}", describe(m.mode()), describe(r.mode()));
  if (m.history_size() != r.history_size() || m.dropped_lines() != r.dropped_lines()) {
    return fmt::format("scrollback {} lines ({} dropped), reference {} ({} dropped)", m.history_size(),
                       m.dropped_lines(), r.history_size(), r.dropped_lines());
  }
  for (int64_t l = scrollback ? -static_cast<int64_t>(r.history_size()) : 0; l < r.screen_lines(); ++l) {
    const auto a = shown_line(m, l, r.faint_known()), b = shown_line(r, l, r.faint_known());
    for (size_t c = 0; c < a.size(); ++c) {
      // libvterm decodes a write into a buffer of as many code points as the write has bytes; a
      // sequence cut short at the start of the write and another after it make one code point
      // more, written past the buffer, and the reference shows whatever it reads back there (no
      // character at all, past U+10FFFF). The model shows the character that was sent.
      if (b[c].ch > 0x10ffff && a[c].ch <= 0x10ffff && a[c].fg == b[c].fg && a[c].bg == b[c].bg) continue;
      if (a[c] != b[c]) {
        return fmt::format("line {} column {}: {}, reference {}", l, c, describe(a[c]), describe(b[c]));
      }
    }
    if (m.line_wrapped(l) != r.line_wrapped(l)) {
      return fmt::format("line {} wrapped {}, reference {}", l, m.line_wrapped(l), r.line_wrapped(l));
    }
  }
  for (size_t k = 0; k < r.color_overrides().size(); ++k) {
    if (m.color_overrides()[k] != r.color_overrides()[k]) return fmt::format("colour override {}", k);
  }
  const std::string mr = model_.take_replies(), rr = reference_.take_replies();
  // The reference loses a DCS request (a DECRQSS) cut across writes: an answer only the model gave
  // is accepted while the reference gave no DCS answer at all.
  if (mr != rr && !(rr.find("\x1bP") == std::string::npos && without_dcs(mr) == rr)) {
    return fmt::format("replies \"{}\", reference \"{}\"", escaped(mr), escaped(rr));
  }
  const auto me = drain(model_events_.second), re = drain(reference_events_.second);
  if (me != re) {
    return fmt::format("events [{}], reference [{}]", fmt::join(me, ", "), fmt::join(re, ", "));
  }
  return {};
}

}  // namespace vn_term::reference
