#include "vn_base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(vn::trim("\u3000\u00a0 a b\t\u2029\n"), "a b");
  EXPECT_EQ(vn::trim_start("  x  "), "x  ");
  EXPECT_EQ(vn::trim_end("  x \u200a"), "  x");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(vn::trim("\u200bx"), "\u200bx");
  EXPECT_EQ(vn::trim("   "), "");
}

TEST(Text, FullCaseMapping) {
  EXPECT_EQ(vn::to_lower("ÀÉÎ RATE LIMIT"), "àéî rate limit");
  EXPECT_EQ(vn::to_upper("straße"), "STRASSE");
  EXPECT_EQ(vn::to_lower("İ"), "i\u0307");
  // A NUL byte is kept, and what follows it is mapped too.
  using namespace std::string_literals;
  EXPECT_EQ(vn::to_lower("AB\0CD\0\0É"s), "ab\0cd\0\0é"s);
  EXPECT_EQ(vn::to_upper("\0x"s), "\0X"s);
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, want;
  };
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

TEST(Text, CountsAndOffsetsByCharacterAndUtf16) {
  std::string s = "aé😀b";  // bytes 1+2+4+1, UTF-16 units 1+1+2+1
  EXPECT_EQ(vn::char_count(s), 4u);
  EXPECT_EQ(vn::take_chars(s, 2), "aé");
  EXPECT_EQ(vn::take_chars(s, 10), s);
  EXPECT_EQ(vn::utf16_len(s), 5u);
  EXPECT_EQ(vn::utf16_to_byte_offset(s, 2), 3u);
  EXPECT_EQ(vn::utf16_to_byte_offset(s, 4), 7u);
  EXPECT_EQ(vn::byte_to_utf16_offset(s, 7), 4u);
  EXPECT_EQ(vn::floor_char_boundary(s, 5), 3u);
  std::string out;
  vn::append_utf8(out, U'😀');
  size_t p = 0;
  EXPECT_EQ(vn::next_char(out, p), U'😀');
  EXPECT_EQ(p, 4u);
}

}  // namespace
