/*
 * Decodes, cleans, trims, measures and cuts UTF-8 text held in string views. Almost all of it
 * rests on one strict decoder, valid_seq_len, which next_char wraps for the functions that walk
 * the text by code point. Functions that hand text to GLib or mark its controls first run it
 * through lossy_utf8, so later steps see only valid sequences. The trimming and cutting functions
 * return views into the caller's text, which must outlive them. There is no shared mutable state.
 */
#include "vn_base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <glib.h>

namespace vn {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops at U+200A because U+200B, the zero-width space, is not White_Space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the well-formed UTF-8 sequence at `p`, or 0 when it is not one.
size_t valid_seq_len(std::string_view s, size_t p, char32_t* out = nullptr) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative
  // numbers.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(p);
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  size_t len;
  char32_t cp;
  // These bounds apply to the second byte only; some lead bytes narrow them below.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // A smaller second byte would be an overlong form of a code point under U+0800.
    if (c == 0xE0) lo = 0xA0;
    // A larger second byte would encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    // The same two limits for four bytes: after F0 a smaller byte is overlong (under U+10000), and
    // after F4 a larger one passes U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards.
    return 0;
  }
  if (p + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = b(p + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9, "é".
    cp = cp << 6 | (cc & 0x3F);
  }
  // Written only on success, so callers must check the length before they read the code point.
  if (out) *out = cp;
  return len;
}

// Length of the maximal prefix of an ill-formed sequence at `p` (at least 1).
size_t invalid_prefix_len(std::string_view s, size_t p) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(p);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 1;
  // Counts the lead byte and the continuation bytes that could still have led to a valid sequence.
  // E4 B8 followed by "z" gives 2, so one replacement; ED A0 gives 1, because A0 is not allowed
  // after ED.
  size_t k = 1;
  for (; k < need && p + k < s.size(); ++k) {
    unsigned char cc = b(p + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  return k;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  size_t p = 0;
  while (p < text.size()) {
    char32_t c;
    size_t len = valid_seq_len(text, p, &c);
    // Malformed bytes stop the trim and stay in the result; the length is tested first because `c`
    // is not set when it is 0.
    if (len == 0 || !is_white_space(c)) break;
    p += len;
  }
  return text.substr(p);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Walks back from the last byte over continuation bytes to a possible lead byte, at most four
    // bytes in all.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    size_t len = valid_seq_len(text, start, &c);
    // The sequence must fill the whole span. A valid character followed by a stray continuation
    // byte has a shorter length than the span, so trimming stops there.
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

// GLib's case mappings stop at a NUL byte: map each piece between NULs on its own and keep the
// NULs, so that nothing after one is lost.
std::string map_case(std::string_view text, gchar* (*map)(const gchar*, gssize)) {
  // GLib's mappings expect valid UTF-8, so bad bytes are replaced before anything is mapped.
  std::string valid = lossy_utf8(text);
  std::string r;
  r.reserve(valid.size());
  for (size_t start = 0;;) {
    size_t nul = valid.find('\0', start);
    size_t end = nul == std::string::npos ? valid.size() : nul;
    // Skips the empty piece between adjacent NULs or at either end of the text.
    if (end > start) {
      gchar* out = map(valid.data() + start, static_cast<gssize>(end - start));
      r += out;
      // GLib allocates the mapped string and the caller owns it.
      g_free(out);
    }
    if (nul == std::string::npos) break;
    r += '\0';
    start = nul + 1;
  }
  return r;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, g_utf8_strdown); }

std::string to_upper(std::string_view text) { return map_case(text, g_utf8_strup); }

bool is_valid_utf8(std::string_view bytes) {
  for (size_t p = 0; p < bytes.size();) {
    size_t len = valid_seq_len(bytes, p);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t p = 0;
  while (p < bytes.size()) {
    // Fast path over ASCII.
    size_t q = p;
    while (q < bytes.size() && static_cast<unsigned char>(bytes[q]) < 0x80) ++q;
    out.append(bytes.substr(p, q - p));
    p = q;
    if (p >= bytes.size()) break;
    size_t len = valid_seq_len(bytes, p);
    if (len) {
      out.append(bytes.substr(p, len));
      p += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances by at least one byte, so the loop ends on any input.
      p += invalid_prefix_len(bytes, p);
    }
  }
  return out;
}

char32_t next_char(std::string_view text, size_t& pos) {
  char32_t c = 0xFFFD;
  size_t len = valid_seq_len(text, pos, &c);
  // On a malformed sequence it moves one byte and yields U+FFFD, so callers always progress. It
  // needs `pos` to be below the size. Unlike lossy_utf8, it reports E4 B8 at the end of the text
  // as two bad characters, not one.
  pos += len ? len : 1;
  return len ? c : 0xFFFD;
}

// Picks the length by the size of the code point and spreads its bits six at a time: U+1F600
// becomes F0 9F 98 80. It does not check for surrogates or values above U+10FFFF, so the caller
// must pass a real character.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// Indexed by the code point itself, so the order and the count of 32 must stay as they are.
constexpr std::array<std::string_view, 32> kC0Names{
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "TAB", "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
}  // namespace

std::string visible_controls(std::string_view text) {
  // Cleaning first means that a malformed run becomes one U+FFFD, which is then copied like any
  // other character.
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t pos = 0; pos < valid.size();) {
    const char32_t c = next_char(valid, pos);
    if (c < 0x20) {
      out += fmt::format("\u27e8{}\u27e9", kC0Names[c]);
    } else if (c == 0x7f) {
      out += "\u27e8DEL\u27e9";
    } else if ((c >= 0x80 && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
               (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff) {
      out += fmt::format("\u27e8U+{:04X}\u27e9", static_cast<uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  // Each character has exactly one byte that is not of the form 10xxxxxx, so counting those bytes
  // needs no decoding.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view take_chars(std::string_view text, size_t n) {
  size_t p = 0;
  while (p < text.size() && n > 0) {
    next_char(text, p);
    --n;
  }
  return text.substr(0, std::min(p, text.size()));
}

size_t floor_char_boundary(std::string_view text, size_t byte) {
  // Also keeps the index below within the text.
  if (byte >= text.size()) return text.size();
  while (byte > 0 && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80) --byte;
  return byte;
}

size_t utf16_len(std::string_view text) { return byte_to_utf16_offset(text, text.size()); }

size_t utf16_to_byte_offset(std::string_view text, size_t utf16_offset) {
  size_t p = 0, units = 0;
  // An offset between the two halves of a surrogate pair rounds up: in "aé😀b", offset 3 gives byte
  // 7, the end of the emoji.
  while (p < text.size() && units < utf16_offset) {
    char32_t c = next_char(text, p);
    units += c >= 0x10000 ? 2 : 1;
  }
  return std::min(p, text.size());
}

size_t byte_to_utf16_offset(std::string_view text, size_t byte_offset) {
  size_t p = 0, units = 0;
  byte_offset = std::min(byte_offset, text.size());
  // A byte offset inside a character counts that whole character: in "aé😀b", byte 5 gives 4 units.
  while (p < byte_offset) {
    char32_t c = next_char(text, p);
    units += c >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    // Remembered before next_char moves `pos`, because a word ends where the space begins, not
    // after it.
    size_t at = pos;
    bool space = is_white_space(next_char(text, pos));
    if (space && in_word) {
      out.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no space to close it.
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace vn
