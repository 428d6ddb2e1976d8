/*
 * Checks the text helpers on input where bytes, code points and UTF-16 units differ, and on
 * malformed UTF-8. Expected values are written out by hand, so a change in how the helpers decode
 * shows up here. The cases cover trimming, case mapping, replacement of bad bytes, visible marks
 * and offset conversion.
 */
#include "vn_base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(vn::trim("\u3000\u00a0 a b\t\u2029\n"), "a b");
  EXPECT_EQ(vn::trim_start("  x  "), "x  ");
  EXPECT_EQ(vn::trim_end("  x \u200a"), "  x");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(vn::trim("\u200bx"), "\u200bx");
  // Text that is all white space trims to an empty view.
  EXPECT_EQ(vn::trim("   "), "");
}

TEST(Text, FullCaseMapping) {
  EXPECT_EQ(vn::to_lower("ÀÉÎ RATE LIMIT"), "àéî rate limit");
  EXPECT_EQ(vn::to_upper("straße"), "STRASSE");
  // One code point becomes two here, so the result of a case mapping may be longer than its input.
  EXPECT_EQ(vn::to_lower("İ"), "i\u0307");
  // A NUL byte is kept, and what follows it is mapped too.
  using namespace std::string_literals;
  // The `s` suffix keeps the full length of the literal; as a plain C string it would end at the
  // first NUL.
  EXPECT_EQ(vn::to_lower("AB\0CD\0\0É"s), "ab\0cd\0\0é"s);
  EXPECT_EQ(vn::to_upper("\0x"s), "\0X"s);
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, want;
  };
  // The UTF-8 bytes of U+FFFD, kept as a string so that the rows can count replacements by joining
  // it.
  const std::string R = "\xEF\xBF\xBD";
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"é中😀", "é中😀"},
           {"a\xffz", "a" + R + "z"},
           {"\xe4\xb8", R},                      // truncated 3-byte sequence: one replacement
           {"\xe4\xb8z", R + "z"},
           {"\xc0\xaf", R + R},                  // overlong: each byte
           {"\xed\xa0\x80", R + R + R},          // surrogate: each byte
           {"\xf0\x9f\x98", R},                  // truncated emoji
           {"\x80\x80", R + R},
       }) {
    EXPECT_EQ(vn::lossy_utf8(c.in), c.want);
  }
  EXPECT_TRUE(vn::is_valid_utf8("é中😀"));
  EXPECT_FALSE(vn::is_valid_utf8("\xed\xa0\x80"));
}

TEST(Text, ControlCharactersBecomeVisibleMarks) {
  // The row with a NUL passes its length of 6, or the string would be empty. The last rows show
  // that ordinary non-ASCII text passes through and that a bad byte becomes U+FFFD, not a mark.
  const struct {
    std::string in, want;
  } cases[] = {
      {"git status", "git status"},
      {"a\rb\tc\nd", "a\u27e8CR\u27e9b\u27e8TAB\u27e9c\u27e8LF\u27e9d"},
      {std::string("\0\x1b[2J\x7f", 6), "\u27e8NUL\u27e9\u27e8ESC\u27e9[2J\u27e8DEL\u27e9"},
      {"x\u0085y\u009b", "x\u27e8U+0085\u27e9y\u27e8U+009B\u27e9"},
      {"rm -rf \u202e/ fi\u202c", "rm -rf \u27e8U+202E\u27e9/ fi\u27e8U+202C\u27e9"},
      {"\u2066a\u2069\u200f\u061c", "\u27e8U+2066\u27e9a\u27e8U+2069\u27e9\u27e8U+200F\u27e9\u27e8U+061C\u27e9"},
      {"a\u2028b\u200bc\ufeff", "a\u27e8U+2028\u27e9b\u27e8U+200B\u27e9c\u27e8U+FEFF\u27e9"},
      {"caf\u00e9 \u4e2d\U0001F600", "caf\u00e9 \u4e2d\U0001F600"},
      {"\xff", "\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(vn::visible_controls(c.in), c.want) << c.in;
}

TEST(Text, CountsAndOffsetsByCharacterAndUtf16) {
  std::string s = "aé😀b";  // bytes 1+2+4+1, UTF-16 units 1+1+2+1
  EXPECT_EQ(vn::char_count(s), 4u);
  EXPECT_EQ(vn::take_chars(s, 2), "aé");
  EXPECT_EQ(vn::take_chars(s, 10), s);
  EXPECT_EQ(vn::utf16_len(s), 5u);
  EXPECT_EQ(vn::utf16_to_byte_offset(s, 2), 3u);
  // Offset 4 lies after the emoji, which takes two units but four bytes: 1 + 2 + 4 = 7.
  EXPECT_EQ(vn::utf16_to_byte_offset(s, 4), 7u);
  EXPECT_EQ(vn::byte_to_utf16_offset(s, 7), 4u);
  // Byte 5 is inside the emoji, which starts at byte 3.
  EXPECT_EQ(vn::floor_char_boundary(s, 5), 3u);
  std::string out;
  vn::append_utf8(out, U'😀');
  size_t p = 0;
  EXPECT_EQ(vn::next_char(out, p), U'😀');
  EXPECT_EQ(p, 4u);
}

}  // namespace
