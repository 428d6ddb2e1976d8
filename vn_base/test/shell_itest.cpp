// Our reading of shell words held against bash's own: bash prints the arguments it passes for
// each text, and they must be the words we read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/shell.hpp"

namespace vn::shell {
namespace {

// The arguments bash passes for `text` standing after a command name, run in a folder holding
// the files "a" and "b".
std::vector<std::string> bash_words(const std::string& text) {
  static TempDir folder = [] {
    TempDir d = *TempDir::create();
    std::ofstream(d.path() / "a") << "a";
    std::ofstream(d.path() / "b") << "b";
    return d;
  }();
  process::Command cmd({"bash", "--norc", "--noprofile", "-c", "f() { printf '%s\\0' \"$@\"; }; f " + text});
  cmd.set_env("LC_ALL", "C").dir(folder.path());
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto out = process::run(std::move(cmd), opts);
  EXPECT_TRUE(out && out->status.success()) << text;
  std::vector<std::string> words;
  if (!out) return words;
  size_t pos = 0;
  while (pos < out->out.size()) {
    size_t nul = out->out.find('\0', pos);
    words.push_back(out->out.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return words;
}

TEST(ShellReadAgainstBash, WordsAreTheOnesBashPasses) {
  const std::vector<std::string> texts = {
      "git  push\torigin",
      "\"rm\" -rf build",
      "r\\m -rf build",
      "git 'push' \"--force\" \\+main '+main'",
      "a'b'\"c\"d 'it'\\''s'",
      "\"a \\\" \\$ \\\\ \\x \\` \\' b\"",
      "$'a\\tb\\x41\\101\\cA\\q\\'\\\\\\\"\\?\\e\\E\\x\\u\\U\\c' $'\\x4g\\0101\\u41\\U00000041'",
      "$\"hi there\"",
      "a\\\nb \"c\\\nd\" 'e\\\nf'",
      "a # ; rm -rf /",
      "a#b \\# c#",
      "'' \"\" ''\"\"",
      "$ a$ \"$\" \"a$\" $/ $.",
      "\\~ '~' x~ \"a\"~ a\\=~",
      "{} \\{a,b\\} '{a,b}' {a} a{b}c",
      "'*' \\? \"[a]\" [ ] [x",
      "if then fi { } ! time",
      "X=1 'Y'=2 --flag=a:b,c",
      "a\\",
      "\\\\ \\\" \\'",
      "$'\\'' \"'\" '\"'",
      "\x01\x7f\xc3\xa9\xff",
      "a\\\tb a\\ b",
      "\r\v\f",
      "$'\\x01' $'\\001' $'\\cA' $'\\x7f' $'\\177' $'\\c?' $'\\x01\\x01'",
      "$'\\x{41}' $'\\x{4142}b' $'\\x{41' $'\\x{0041}z'",
      // A backslash ending a line that began inside single quotes joins it to the end.
      "'a\n'\\",
      "'a\n' \\",
      "'a\nb' x\\",
      "$'a\n'b\\",
      "'\n' ''\\",
      // ... and only such a line: one that began outside them, or inside double quotes, keeps it.
      "'a'\\",
      "\"a\n\" 'b'\\",
  };
  for (const auto& text : texts) {
    Reading r = read(text);
    ASSERT_TRUE(r.sure()) << text;
    for (const auto& t : r.tokens) ASSERT_TRUE(t.is_word()) << text;
    EXPECT_EQ(r.words(), bash_words(text)) << text;
  }
}

// bash marks the bytes 0x01 and 0x7f with an escape byte of its own as it reads an ANSI-C string,
// and an escape sequence before such a byte takes the mark for its character: bash then passes
// bytes that the text does not show. Such strings are not read for sure.
TEST(ShellReadAgainstBash, BashsOwnEscapeBytesInAnsiCStrings) {
  struct Case {
    std::string text;
    std::vector<std::string> bash;
  };
  const std::vector<Case> cases = {
      {"$'\\\x01'", {"\\\x01\x01"}},
      {"$'\\c\x01'", {"\x01\x01"}},
      {"$'x\\\x01y'", {"x\\\x01\x01y"}},
      {"$'\\\x7f'", {"\\\x7f"}},
      {"$'\\c\x7f'", {"\x01\x7f"}},
      {"$'\x01\\x41'", {"\x01" "A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_words(c.text), c.bash) << c.text;
    EXPECT_FALSE(read(c.text).sure()) << c.text;
  }
}

// bash joins lines before it reads them: a "$" before a line continuation may begin an
// expansion, and a backslash ending a last line joined to the one before is kept or dropped
// depending on the lines before it. Neither is read for sure.
TEST(ShellReadAgainstBash, LineContinuationsThatBashJoinsFirst) {
  struct Case {
    std::string text;
    std::vector<std::string> bash;
  };
  const std::vector<Case> cases = {
      {"$\\\n'x'", {"x"}},    {"$\\\n{#}", {"0"}},  {"\"$\\\nunset_name\"", {""}}, {"a$\\\nb", {"a"}},
      {"a\\\n\\\n\\", {"a"}}, {"a\\\n\\", {"a\\"}}, {"a\\\nb\\", {"ab\\"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_words(c.text), c.bash) << c.text;
    EXPECT_FALSE(read(c.text).sure()) << c.text;
  }
}

// Words we cannot settle are ones bash expands from outside the text: files, the environment.
TEST(ShellReadAgainstBash, UncertainWordsDependOnTheirSurroundings) {
  const std::vector<std::string> texts = {"~/x",  "a=~/x", "*",          "{a,b}",    "x{1..2}",
                                          "[ab]", "$HOME", "$'\\u00e9'", "$'\\x{}z'"};
  for (const auto& text : texts) {
    Reading r = read(text);
    EXPECT_FALSE(r.sure()) << text;
    EXPECT_NE(bash_words(text), r.words()) << text;
  }
}

}  // namespace
}  // namespace vn::shell
