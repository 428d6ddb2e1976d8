// Printing: decoding text (UTF-8 or a designated character set), placing glyphs with autowrap,
// insert mode, combining marks and wide characters, REP and the screen alignment test. Runs of
// printable ASCII are written a row segment at a time.

#include <algorithm>
#include <bit>
#include <cstring>

#include "vn_term/terminal.hpp"
#include "vn_term/width.hpp"

namespace vn_term::terminal {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// The line-drawing set: 0x60 to 0x7e.
constexpr char32_t kLineDrawing[31] = {
    0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b, 0x2518,
    0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524,
    0x2534, 0x252c, 0x2502, 0x2a7d, 0x2a7e, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

char32_t map_char(char set, uint8_t c) {
  if (set == '0' && c >= 0x60) return kLineDrawing[c - 0x60];
  if (set == 'A' && c == 0x23) return 0x00a3;
  return c;
}

bool combining(char32_t cp) {
  return width::combining(cp, width::cell_width(cp));
}

// Where the run of ASCII bytes starting at `p` ends. Text runs hold no controls, so a byte below
// 0x80 is printable ASCII.
const char* ascii_end(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) break;
    p += 8;
  }
  while (p < end && static_cast<uint8_t>(*p) < 0x80) ++p;
  return p;
}

// Whether the run [p, end), inside output that goes on to `fed_end`, is all ASCII. Coloured
// output comes in runs of a few bytes: one of up to eight is looked at with a single load (of
// output bytes that may go past the run), without a loop whose end depends on its length.
[[gnu::always_inline]] inline bool all_ascii(const char* p, const char* end, const char* fed_end) {
  const auto n = static_cast<size_t>(end - p);
  if constexpr (std::endian::native == std::endian::little) {
    if (n <= 8 && fed_end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t in_run = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
      return (w & in_run & 0x8080808080808080ULL) == 0;
    }
  }
  return ascii_end(p, end) == end;
}

}  // namespace

// ---- decoding

// Decodes UTF-8 from `p` with the decoder state `st` into points_, stopping at the end, once `n`
// code points are out (a byte may give two), or (when `stop_at_ascii`) before an ASCII byte with
// no sequence under way. `n` becomes the number of code points.
// Malformed input becomes U+FFFD: a stray continuation byte, a sequence cut short (by ASCII or
// another lead byte), an overlong form, a surrogate, U+FFFE and U+FFFF, and each byte FE or FF
// (which leaves a sequence under way alone).
const char* Model::decode_utf8(Utf8State& st, const char* p, const char* end, size_t& n, bool stop_at_ascii) {
  const size_t max = n;
  n = 0;
  while (p < end && n < max) {
    const auto c = static_cast<uint8_t>(*p);
    if (st.need == 0 && c >= 0xc2 && c < 0xf0) {
      // A well-formed two- or three-byte sequence whole in the run, the bulk of non-ASCII text.
      const auto* u = reinterpret_cast<const uint8_t*>(p);
      if (c < 0xe0) {
        if (end - p >= 2 && (u[1] & 0xc0) == 0x80) {
          points_.push_back(static_cast<char32_t>((c & 0x1f) << 6 | (u[1] & 0x3f))), ++n;
          p += 2;
          continue;
        }
      } else if (end - p >= 3 && (u[1] & 0xc0) == 0x80 && (u[2] & 0xc0) == 0x80) {
        const char32_t cp = static_cast<char32_t>((c & 0x0f) << 12 | (u[1] & 0x3f) << 6 | (u[2] & 0x3f));
        if (cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff) && cp != 0xfffe && cp != 0xffff) {
          points_.push_back(cp), ++n;
          p += 3;
          continue;
        }
      }
    }
    if (c < 0x80) {
      if (stop_at_ascii && st.need == 0) break;
      if (st.need) points_.push_back(kReplacement), ++n;
      points_.push_back(c), ++n;
      st.need = 0;
    } else if (c < 0xc0) {
      if (!st.need) {
        points_.push_back(kReplacement), ++n;
      } else {
        st.cp = st.cp << 6 | (c & 0x3f);
        if (--st.need == 0) {
          static constexpr char32_t kMin[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
          char32_t cp = st.cp;
          // Past U+10FFFF there are no characters: the old five- and six-byte forms and four-byte
          // ones beyond the last plane show as U+FFFD, as anywhere else text is decoded.
          if (cp < kMin[st.total] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe ||
              cp == 0xffff) {
            cp = kReplacement;
          }
          points_.push_back(cp), ++n;
        }
      }
    } else if (c < 0xfe) {
      if (st.need) points_.push_back(kReplacement), ++n;
      const uint8_t total = c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf8 ? 4 : c < 0xfc ? 5 : 6;
      static constexpr uint8_t kMask[7] = {0, 0, 0x1f, 0x0f, 0x07, 0x03, 0x01};
      st.cp = c & kMask[total];
      st.total = total;
      st.need = static_cast<uint8_t>(total - 1);
    } else {
      points_.push_back(kReplacement), ++n;
    }
    ++p;
  }
  return p;
}

// A 94-character set: bytes 0x20-0x7e (or the same with the high bit set, when the run begins
// so) through the set's table, stopping at anything else.
const char* Model::decode_table(char set, const char* p, const char* end, size_t& n) {
  const size_t max = n;
  n = 0;
  const uint8_t gr = static_cast<uint8_t>(*p) & 0x80;
  while (p < end && n < max) {
    const auto c = static_cast<uint8_t>(static_cast<uint8_t>(*p) ^ gr);
    if (c < 0x20 || c >= 0x7f) break;
    points_.push_back(map_char(set, c));
    ++n;
    ++p;
  }
  return p;
}

// Whether the run [p, end) is plain ASCII printed as it is: no C2 byte held, no single shift, no
// insert mode, UTF-8 with no sequence under way or ASCII in GL, and only bytes below 0x80.
[[gnu::always_inline]] inline bool Model::plain_ascii(const char* p, const char* end) const {
  return !c2_held_ && !single_shift_ && !insert_ && p < end && utf8_.need == 0 &&
         (charset_[gl_] == 'u' || charset_[gl_] == 'B') &&
         all_ascii(p, end, chunk_end_);
}

// A run of printable bytes from the parser. A C2 byte followed by 80-9F (a C1 control sent as
// UTF-8) is dropped with its follower, even when controls or sequences come between them; C2
// followed by anything but a continuation byte prints U+FFFD on its own.
//
// The text is read in calls, as a decoder reads what it is handed: a call ends before a C2 byte,
// at the end of the output fed, and before an OSC string or an escape sequence with intermediate
// bytes; there a call yields at most as many code points as it has bytes.
void Model::text(std::string_view bytes) {
  const char* const p = bytes.data();
  const char* const end = p + bytes.size();
  if (plain_ascii(p, end)) [[likely]] {
    // The common case: a run of plain ASCII, often a word between two colour changes, so that
    // what each call costs besides its bytes counts.
    const Pos old = pos_;
    print_ascii(p, bytes.size());
    moved(old, false);
    return;
  }
  text_rest(p, end);
}

// Text that begins after a held C2 byte, or that is not plain ASCII.
void Model::text_rest(const char* p, const char* const end) {
  static const char kLead[] = "\xc2";
  static const char kBad[] = "\xef\xbf\xbd";
  if (c2_held_) {
    c2_held_ = false;
    const auto b = static_cast<uint8_t>(*p);
    if (b >= 0x80 && b <= 0x9f) {
      ++p;
    } else if (b >= 0xa0 && b <= 0xbf) {
      text_call(kLead, kLead + 1, true);
    } else {
      text_call(kBad, kBad + 3, true);
    }
    // What follows the held byte may be plain ASCII (text() has looked at the rest only when no
    // byte was held).
    if (plain_ascii(p, end)) {
      const Pos old = pos_;
      print_ascii(p, static_cast<size_t>(end - p));
      moved(old, false);
      return;
    }
  }
  bool write_end = end >= chunk_end_;
  if (!write_end && *end == 0x1b) {
    if (end + 1 >= chunk_end_) {
      write_end = true;
    } else {
      const auto c = static_cast<uint8_t>(end[1]);
      write_end = c == ']' || (c < 0x20 && c != 0x1b && c != 0x18 && c != 0x1a) || (c >= 0x20 && c <= 0x2f) ||
                  c >= 0x7f;
    }
  }
  auto next_c2 = [end](const char* from) {
    const void* hit = std::memchr(from, 0xc2, static_cast<size_t>(end - from));
    return hit ? static_cast<const char*>(hit) : end;
  };
  while (p < end) {
    if (static_cast<uint8_t>(*p) != 0xc2) {
      const char* c2 = next_c2(p);
      text_call(p, c2, c2 < end || write_end);
      p = c2;
      continue;
    }
    // A C2 byte: what follows it decides.
    if (p + 1 == end) {
      c2_held_ = true;
      return;
    }
    const auto b = static_cast<uint8_t>(p[1]);
    if (b >= 0x80 && b <= 0x9f) {
      p += 2;
    } else if (b >= 0xa0 && b <= 0xbf) {
      // The lead byte on its own, then the rest.
      text_call(p, p + 1, true);
      const char* c2 = next_c2(p + 1);
      text_call(p + 1, c2, c2 < end || write_end);
      p = c2;
    } else {
      text_call(kBad, kBad + 3, true);
      ++p;
    }
  }
}

// Calls of the text handler on [p, end): each decodes with the decoder its first byte selects,
// prints, and reports the cursor moved at its end. A character-set table stops at the first byte
// it cannot read; a call at the end of what was fed stops once it has as many code points as
// bytes. The rest is another call.
void Model::text_call(const char* p, const char* end, bool write_end) {
  points_.reset(2 * static_cast<size_t>(end - p) + 2);
  while (p < end) {
    const Pos old = pos_;
    const auto first = static_cast<uint8_t>(*p);
    const size_t cap = write_end ? static_cast<size_t>(end - p) : SIZE_MAX;
    points_.clear();
    if (single_shift_) {
      const uint8_t set = single_shift_;
      size_t n = 1;
      const char* from = p;
      p = charset_[set] == 'u' ? decode_utf8(utf8_, p, end, n, false)
                               : decode_table(charset_[set], p, end, n);
      if (p == from) ++p;  // a byte the set cannot read is skipped
      if (n) single_shift_ = 0;
      print_points(points_.data(), points_.size(), true);
      moved(old, false);
      continue;
    }
    if (first < 0x80 && charset_[gl_] != 'u') {
      size_t n = SIZE_MAX;
      p = decode_table(charset_[gl_], p, end, n);
      if (charset_[gl_] == 'B' && !insert_) {
        print_ascii(p - n, n);
      } else {
        print_points(points_.data(), points_.size(), true);
      }
      moved(old, false);
      continue;
    }
    Utf8State& st = utf8_;
    bool call_start = true;
    size_t out = 0;  // code points of this call so far
    while (p < end && out < cap) {
      if (st.need == 0 && static_cast<uint8_t>(*p) < 0x80) {
        const char* q = ascii_end(p, end);
        if (static_cast<size_t>(q - p) > cap - out) q = p + (cap - out);
        // The last ASCII byte before other text may take combining marks: it goes with that text.
        const bool hold = q < end && static_cast<uint8_t>(*q) >= 0x80;
        const char* upto = hold ? q - 1 : q;
        if (upto > p) {
          if (insert_) {
            points_.clear();
            for (const char* q2 = p; q2 < upto; ++q2) points_.push_back(static_cast<uint8_t>(*q2));
            print_points(points_.data(), points_.size(), call_start);
          } else {
            print_ascii(p, static_cast<size_t>(upto - p));
          }
          call_start = false;
          out += static_cast<size_t>(upto - p);
          p = upto;
        }
        if (!hold) continue;
        points_.clear();
        points_.push_back(static_cast<uint8_t>(*p++));
        ++out;
        if (out < cap) {
          size_t n = cap - out;
          p = decode_utf8(st, p, end, n, true);
          out += n;
        }
        print_points(points_.data(), points_.size(), call_start);
        call_start = false;
        continue;
      }
      points_.clear();
      size_t n = cap - out;
      p = decode_utf8(st, p, end, n, true);
      print_points(points_.data(), points_.size(), call_start);
      if (n) call_start = false;
      out += n;
    }
    moved(old, false);
  }
}

// ---- placing glyphs

// One glyph of `width` cells (0 taken as 1) at `at`. Writing over half of a wide character leaves
// its other half blank; a wide glyph in the last column takes one cell.
[[gnu::always_inline]] inline void Model::put_glyph(char32_t ch, char32_t mark, int glyph_width, Pos at) {
  if (at.row < 0 || at.row >= rows_ || at.col < 0 || at.col >= cols_) return;
  auto& rows = grid();
  Row& row = rows[static_cast<size_t>(at.row)];
  auto& cells = row.cells;
  const int cols = cols_;
  if (cells.size() < static_cast<size_t>(cols)) cells.resize(static_cast<size_t>(cols));
  const int col = at.col;
  const int width = glyph_width == 2 && col + 1 < cols ? 2 : 1;
  auto blank_char = [](Cell& c) { c.ch = 0, c.mark = 0, c.flags = 0; };
  if (col < row.used) {
    const uint16_t flags = cells[static_cast<size_t>(col)].flags;
    if ((flags & kWideSpacer) && col > 0) blank_char(cells[static_cast<size_t>(col - 1)]);
    if ((flags & kWide) && width == 1 && col + 1 < row.used) blank_char(cells[static_cast<size_t>(col + 1)]);
    if (width == 2 && col + 1 < row.used && (cells[static_cast<size_t>(col + 1)].flags & kWide) &&
        col + 2 < row.used) {
      blank_char(cells[static_cast<size_t>(col + 2)]);
    }
  } else if (col > row.used) {
    extend(row, col, cols);
  }
  Cell& c = cells[static_cast<size_t>(col)];
  c.ch = ch;
  c.mark = ch ? mark : 0;
  c.fg = pen_.fg;
  c.bg = pen_.bg;
  c.flags = pen_.flags;
  if (width == 2) {
    c.flags |= kWide;
    Cell& spacer = cells[static_cast<size_t>(col + 1)];
    spacer.ch = 0;
    spacer.mark = 0;
    spacer.fg = pen_.fg;
    spacer.bg = pen_.bg;
    spacer.flags = static_cast<uint16_t>(pen_.flags | kWideSpacer);
  }
  if (col + width > row.used) row.used = static_cast<uint16_t>(col + width);
  // A glyph at column 0 right after one that filled the line: the line wrapped.
  if (wrap_pending_ && col == 0 && at.row > 0) rows[static_cast<size_t>(at.row - 1)].wrapped = true;
  wrap_pending_ = col + std::max(glyph_width, 1) >= cols;
  // Where the cursor waits after the glyph: on its last cell when it fills the line.
  wrap_pos_ = {at.row, std::min(col + width, cols) - 1};
}

// Code points of one call: each glyph with the combining marks after it, wrapped, inserted and
// written at the cursor. Marks at the start of a call join the glyph printed last when the cursor
// has not moved since (it stands after the glyph, or on it when the glyph filled the line); at the
// start of a later piece of the same call they join it always. Marks that follow no glyph (none
// was printed yet, or the cursor has moved or been placed since) go on the cell under the cursor,
// blank or not.
void Model::print_points(const char32_t* cps, size_t n, bool call_start) {
  size_t i = 0;
  if (n > 0 && combining(cps[0])) {
    const bool after = pos_.row == last_pos_.row && pos_.col == last_pos_.col + last_width_;
    const bool on = at_phantom_ && pos_.row == last_pos_.row &&
                    pos_.col == last_pos_.col + std::max(last_width_, 1) - 1;
    const bool joins = last_ch_ != 0 && (!call_start || after || on);
    if (!joins) {
      const size_t first = i;
      while (i < n && combining(cps[i])) ++i;
      mark_cursor_cell(cps + first, i - first);
      if (i == n) return;  // no glyph for REP to repeat
    } else {
      char32_t marks[kMaxMarks];
      size_t count = 0;
      if (last_mark_ & kMarkSequence) {
        count = mark_sequences_[last_mark_ & ~kMarkSequence].copy(marks, kMaxMarks);
      } else if (last_mark_) {
        marks[count++] = last_mark_;
      }
      for (; i < n && combining(cps[i]); ++i) {
        if (count < kMaxMarks) marks[count++] = cps[i];
      }
      last_mark_ = intern_marks(marks, count);
      // The glyph keeps the colours and attributes it was written in (an SGR since changes
      // only what comes next).
      add_marks(last_pos_, last_ch_, last_mark_);
    }
  }
  int next_width = i < n ? width::cell_width(cps[i]) : 1;
  while (i < n) {
    // A glyph: a code point and the combining marks after it. Its width adds up the widths of
    // the first six.
    const char32_t ch = cps[i++];
    int width = std::max(next_width, 0);
    char32_t marks[kMaxMarks];
    size_t mark_count = 0;
    int chars = 1;
    next_width = i < n ? width::cell_width(cps[i]) : 1;
    while (i < n && width::combining(cps[i], next_width)) {
      if (mark_count < kMaxMarks) marks[mark_count++] = cps[i];
      if (chars < 6) {
        width += std::max(next_width, 0);
        ++chars;
      }
      ++i;
      next_width = i < n ? width::cell_width(cps[i]) : 1;
    }
    const char32_t mark = mark_count == 0 ? 0 : mark_count == 1 ? marks[0] : intern_marks(marks, mark_count);
    place_glyph(ch, mark, width);
  }
  if (n > 0) rep_ready_ = true;
}

// A glyph at the cursor, wrapped and inserted as the modes ask; the cursor goes on after it. Text
// fills the line up to the right margin (see text_right()) and wraps to the left one. Without
// autowrap, a wide glyph that does not fit before the edge is dropped.
[[gnu::always_inline]] inline void Model::place_glyph(char32_t ch, char32_t mark, int width) {
  int right = text_right();
  // Autowrap turned off since the glyph that filled the line: the next one overwrites it.
  if (at_phantom_ && !autowrap_) at_phantom_ = false;
  if (at_phantom_ || pos_.col + width > right) {
    if (!at_phantom_ && !autowrap_) return;
    linefeed();
    carriage_return();
    at_phantom_ = false;
    right = text_right();
  }
  if (insert_) {
    // Room for the whole glyph; a wide glyph cut at either end of what moves loses both halves.
    const int room = std::max(width, 1);
    split_wide(pos_.row, pos_.col);
    split_wide(pos_.row, right);
    scroll({pos_.row, pos_.row + 1, pos_.col, right}, 0, -room);
    split_wide(pos_.row, right);
  }
  put_glyph(ch, mark, width, pos_);
  last_ch_ = ch, last_mark_ = mark, last_width_ = width, last_pos_ = pos_;
  if (pos_.col + width >= right) {
    // The cursor stays in the last column (on the right half of a wide glyph).
    pos_.col = right - 1;
    if (autowrap_) at_phantom_ = true;
  } else {
    pos_.col += width;
  }
}

void Model::add_marks(Pos at, char32_t ch, char32_t mark) {
  if (at.row < 0 || at.row >= rows_ || at.col < 0 || at.col >= cols_) return;
  Row& row = grid()[static_cast<size_t>(at.row)];
  if (at.col >= row.used) return;
  Cell& c = row.cells[static_cast<size_t>(at.col)];
  // The glyph, or the blank a scroll left where it was.
  if ((c.ch == ch || c.ch == 0) && !(c.flags & kWideSpacer)) c.mark = mark;
}

void Model::mark_cursor_cell(const char32_t* cps, size_t n) {
  if (pos_.row < 0 || pos_.row >= rows_ || pos_.col < 0 || pos_.col >= cols_) return;
  Row& row = grid()[static_cast<size_t>(pos_.row)];
  int col = pos_.col;
  if (col >= row.used) extend(row, col + 1, cols_);
  // On the right half of a wide glyph, the marks go on the glyph.
  if ((row.cells[static_cast<size_t>(col)].flags & kWideSpacer) && col > 0) --col;
  Cell& c = row.cells[static_cast<size_t>(col)];
  char32_t marks[kMaxMarks];
  const size_t had = this->marks(c).copy(marks, kMaxMarks);
  const size_t count = std::min(had + n, kMaxMarks);
  std::copy_n(cps, count - had, marks + had);
  c.mark = intern_marks(marks, count);
}

char32_t Model::intern_marks(const char32_t* marks, size_t n) {
  if (n <= 1) return n ? marks[0] : 0;
  std::u32string seq(marks, n);
  if (auto it = mark_index_.find(seq); it != mark_index_.end()) return kMarkSequence | it->second;
  if (mark_sequences_.size() >= kMaxMarkSequences) return marks[0];
  const auto index = static_cast<uint32_t>(mark_sequences_.size());
  mark_sequences_.push_back(seq);
  mark_index_.emplace(std::move(seq), index);
  return kMarkSequence | index;
}

// Printable ASCII, not in insert mode: each row segment written at once.
void Model::print_ascii(const char* p, size_t n) {
  if (n == 0) return;
  last_ch_ = static_cast<uint8_t>(p[n - 1]), last_mark_ = 0, last_width_ = 1;
  rep_ready_ = true;
  while (n > 0) {
    int width = text_right();
    if (at_phantom_ || pos_.col + 1 > width) {
      // Autowrap turned off since the glyph that filled the line: the run overwrites it.
      if (autowrap_ || !at_phantom_) {
        linefeed();
        carriage_return();
      }
      at_phantom_ = false;
      width = text_right();
    }
    const size_t k = std::min<size_t>(n, static_cast<size_t>(width - pos_.col));
    put_run(p, static_cast<int>(k), pos_.row, pos_.col);
    p += k;
    n -= k;
    last_pos_ = {pos_.row, pos_.col + static_cast<int>(k) - 1};
    if (pos_.col + static_cast<int>(k) >= width) {
      pos_.col += static_cast<int>(k) - 1;
      if (autowrap_) {
        at_phantom_ = true;
      } else if (n > 0) {
        // Without autowrap the rest of the run overwrites the last column; the last byte stays.
        put_run(p + n - 1, 1, pos_.row, pos_.col);
        last_pos_ = pos_;
        p += n;
        n = 0;
      }
    } else {
      pos_.col += static_cast<int>(k);
    }
  }
}

// `n` ASCII glyphs from column `col` of `row`, all inside the row: as n calls of put_glyph.
[[gnu::always_inline]] inline void Model::put_run(const char* p, int n, int row_index, int col) {
  if (static_cast<unsigned>(row_index) >= rows_ || col < 0 || n <= 0 || col + n > cols_) return;
  auto& rows = grid();
  Row& row = rows[static_cast<size_t>(row_index)];
  auto& cells = row.cells;
  const int cols = cols_;
  if (cells.size() < static_cast<size_t>(cols)) cells.resize(static_cast<size_t>(cols));
  const int overlap_end = std::min<int>(row.used, col + n);
  for (int k = col; k < overlap_end; ++k) {
    if (cells[static_cast<size_t>(k)].flags & (kWide | kWideSpacer)) {
      // Halves of wide characters under the run: glyph by glyph.
      for (int j = 0; j < n; ++j) put_glyph(static_cast<uint8_t>(p[j]), 0, 1, {row_index, col + j});
      return;
    }
  }
  if (col > row.used) extend(row, col, cols);
  Cell written;
  written.fg = pen_.fg;
  written.bg = pen_.bg;
  written.flags = pen_.flags;
  Cell* out = cells.data() + col;
#pragma GCC unroll 4
  for (int j = 0; j < n; ++j) {
    // The pen's cell with the character, in one store.
    Cell c = written;
    c.ch = static_cast<uint8_t>(p[j]);
    out[j] = c;
  }
  if (col + n > row.used) row.used = static_cast<uint16_t>(col + n);
  if (wrap_pending_ && col == 0 && row_index > 0) rows[static_cast<size_t>(row_index - 1)].wrapped = true;
  wrap_pending_ = col + n >= cols;
  wrap_pos_ = {row_index, col + n - 1};
}

void Model::split_wide(int row_index, int col) {
  if (row_index < 0 || row_index >= rows_ || col <= 0 || col > cols_) return;
  Row& row = grid()[static_cast<size_t>(row_index)];
  if (col - 1 >= row.used) return;
  auto blank = [](Cell& c) { c.ch = 0, c.mark = 0, c.flags = 0; };
  Cell& left = row.cells[static_cast<size_t>(col - 1)];
  if (left.flags & kWide) blank(left);
  if (col < row.used && (row.cells[static_cast<size_t>(col)].flags & kWideSpacer)) {
    blank(row.cells[static_cast<size_t>(col)]);
  }
}

// REP: the glyph printed last, `count` times more, printed as it was (wrapping, inserting), when
// nothing but text came since. A glyph without width is not repeated. Past a screenful the
// repeats only scroll the same lines by: those are left out, keeping the screen and the cursor
// (the scrollback gets fewer of those lines).
void Model::repeat_glyph(long count) {
  if (!rep_ready_ || last_width_ <= 0) return;
  const Pos old = pos_;
  long n = std::min<long>(count, 0xffff);
  // Lines after the first wrap inside the margins.
  const int line_width = region_right() - region_left();
  const long per_line = std::max(line_width / std::min(last_width_, line_width), 1);
  const long enough = per_line * (rows_ + 1);
  if (!autowrap_) {
    n = std::min<long>(n, cols_);
  } else if (n > enough) {
    n = enough + (n - enough) % per_line;
  }
  // A glyph with combining marks is repeated without them.
  if (last_width_ == 1 && last_ch_ < 0x80 && !insert_) {
    char run[256];
    std::memset(run, static_cast<int>(last_ch_), sizeof run);
    while (n > 0) {
      const size_t k = std::min<size_t>(static_cast<size_t>(n), sizeof run);
      print_ascii(run, k);
      n -= static_cast<long>(k);
    }
  } else {
    const char32_t ch = last_ch_;
    const int width = last_width_;
    for (; n > 0; --n) place_glyph(ch, 0, width);
  }
  // What it repeated is not repeated again.
  rep_ready_ = false;
  moved(old, false);
}

// DECALN: a plain E (the default colours, no attributes) in every cell, the margins reset and the
// cursor home.
void Model::alignment_test() {
  const Pos old = pos_;
  top_ = 0, bottom_ = -1, left_ = 0, right_ = -1;
  const Pen pen = pen_;
  pen_ = Pen{};
  for (int r = 0; r < rows_; ++r) {
    const int width = cols_;
    for (int c = 0; c < width; ++c) put_glyph(U'E', 0, 1, {r, c});
  }
  pen_ = pen;
  pos_ = {0, 0};
  at_phantom_ = false;
  moved(old, true);
}

}  // namespace vn_term::terminal
