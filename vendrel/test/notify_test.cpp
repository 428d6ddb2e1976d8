// The texts of a desktop notification: white space joined, cut to whole characters.
#include "vendrel/view/notify.hpp"

#include <gtest/gtest.h>

namespace vendrel::view::notify {
namespace {

TEST(ClipText, JoinsWhiteSpaceRunsTrimsAndCutsWholeCharacters) {
  struct Case {
    std::string text;
    // Counts characters, not bytes: three two-byte letters cut at 2 keep four bytes, and the
    // four-byte emoji takes one place of the 3. A space that ends up last after the cut stays, so
    // "one two" at 4 gives "one ".
    size_t count;
    std::string clipped;
  };
  const Case cases[] = {
      {"plain", 120, "plain"},
      {"  line\nbreaks\tand\r\n  tabs  ", 120, "line breaks and tabs"},
      {"\u00a0no-break\u2003spaces\u3000too", 120, "no-break spaces too"},
      {std::string(500, 'x'), 180, std::string(180, 'x')},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"a \xF0\x9F\x91\x8D b", 3, "a \xF0\x9F\x91\x8D"},
      {"one two", 4, "one "},
      {" \n\t ", 10, ""},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.count), c.clipped) << c.text;
}

}  // namespace
}  // namespace vendrel::view::notify
