/*
 * Checks how text on a terminal line is recognised as a URL or a file path. classify judges a
 * piece of text by itself, link_at first finds the piece around a column, and is_delimiter tells
 * which characters can bound such a piece. The comparisons cover both the kind of link and its
 * cleaned text.
 */
#include "vn_term/links.hpp"

#include <gtest/gtest.h>

using namespace vn_term::links;

namespace {

struct LinkCase {
  const char* text;
  std::optional<Link> want;
};

TEST(Links, Classify) {
  // At most two trailing numbers are dropped as line and column, so "src/main.rs:12:5:9" keeps
  // ":12". A slash is enough to make a path, even for "12/34"; without one, the text needs a name
  // and an extension, where six letters pass and seven do not. Dotted numbers such as "1.2.3" are
  // no path, but "v1.2.3" is.
  const LinkCase cases[] = {
      {"https://example.com/a?b=1", Url{"https://example.com/a?b=1"}},
      {"http://x.org.", Url{"http://x.org"}},
      {"  https://x.org/path:  ", Url{"https://x.org/path"}},
      {"ftp://x.org/file.txt", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"src/main.rs:12:5", Path{"src/main.rs"}},
      {"src/main.rs:12", Path{"src/main.rs"}},
      {"src/main.rs:12:5:9", Path{"src/main.rs:12"}},
      {"a.txt:abc", std::nullopt},
      {"dir/a.txt:abc", Path{"dir/a.txt:abc"}},
      {"/etc/hosts", Path{"/etc/hosts"}},
      {"./run.sh", Path{"./run.sh"}},
      {"../up", Path{"../up"}},
      {"~/notes.md", Path{"~/notes.md"}},
      {"README.md", Path{"README.md"}},
      {"archive.tar.gz", Path{"archive.tar.gz"}},
      {"data.abcdef", Path{"data.abcdef"}},
      {"data.abcdefg", std::nullopt},
      {".bashrc", std::nullopt},
      {"file.", std::nullopt},
      {"hello", std::nullopt},
      {"1.2.3", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"3.14", std::nullopt},
      {"v1.2.3", Path{"v1.2.3"}},
      {"a/b", Path{"a/b"}},
      {"12/34", Path{"12/34"}},
      {":12", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify(c.text), c.want);
  }
}

TEST(Links, LinkAtColumn) {
  // Columns count characters from zero, a tab being one. In the "error at" line the path starts at
  // 9 and its comma is at 29, so 30 is the blank and finds nothing.
  struct At {
    const char* line;
    size_t column;
    std::optional<Link> want;
  } cases[] = {
      {"see (https://example.com/x).", 10, Url{"https://example.com/x"}},
      {"see (https://example.com/x).", 4, std::nullopt},   // the parenthesis
      {"see (https://example.com/x).", 3, std::nullopt},   // the blank
      {"see (https://example.com/x).", 40, std::nullopt},  // past the end
      {"error at src/lib/foo.cpp:12:5, here", 12, Path{"src/lib/foo.cpp"}},
      {"error at src/lib/foo.cpp:12:5, here", 30, std::nullopt},
      {"open 'notes.txt' now", 8, Path{"notes.txt"}},
      {"done!!! ok", 1, std::nullopt},
      {"run ./build.sh?", 6, Path{"./build.sh"}},
      {"\xc3\xa4\xc3\xb6 docs/\xc3\xbc.md end", 5, Path{"docs/\xc3\xbc.md"}},  // column counts characters
      {"a|b/c.txt|d", 4, Path{"b/c.txt"}},
      {"tab\there.txt", 5, Path{"here.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " @" + std::to_string(c.column));
    EXPECT_EQ(link_at(c.line, c.column), c.want);
  }
}

TEST(Links, Delimiters) {
  for (char32_t c : {U' ', U'\t', U'\n', U'"', U'\'', U'(', U')', U'<', U'>', U'[', U']', U'`', U'{', U'|',
                     U'}', U'\u00a0', U'\u2003', U'\u3000', U'\u0085'}) {
    EXPECT_TRUE(is_delimiter(c)) << static_cast<uint32_t>(c);
  }
  // Dots, colons and commas may stand inside a link, so they do not split it; link_at has to drop
  // them at its end instead. U+200B has no width and is not treated as a blank.
  for (char32_t c : {U'a', U'/', U'.', U':', U',', U';', U'~', U'\u00e9', U'\u200b'}) {
    EXPECT_FALSE(is_delimiter(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
