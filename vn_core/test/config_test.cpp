/*
 * Checks how TOML text becomes a `Config`, which carries its failures in an optional problem text
 * beside the list of engines. There are two kinds of failure: a file that can't be used gives no
 * engines and a problem starting "config.toml ignored: ", while an engine with a blank name or
 * command is dropped alone and the others stay. The parsing tests pass text straight to
 * `Config::parse`. The last two set environment variables and check which path is chosen and what
 * `Config::load` makes of the file there.
 */
#include "vn_core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/passwd_home.hpp"
#include "support/scoped_env.hpp"
#include "vn_base/fs.hpp"

namespace {

using vn_core::config::Config;
using vn_core::config::EngineConfig;

// When `broken_because` has entries, `problem` isn't looked at, so those cases leave it empty.
struct Case {
  std::string label;
  std::string toml;
  std::vector<EngineConfig> engines;
  // The whole problem text, or (for a broken file) the fragments it must hold after the prefix.
  std::optional<std::string> problem;
  // Empty means that `problem` is compared exactly, including the case where no problem is
  // expected.
  std::vector<std::string> broken_because;
};

// Covers the accepted spellings of an engine, the engines dropped one by one, and the mistakes of
// type or syntax that cost the whole file.
TEST(Config, ParseTable) {
  const std::string broken = "config.toml ignored: ";
  const std::vector<Case> cases = {
      {"empty file", "", {}, std::nullopt, {}},
      {"only other keys", "title = \"x\"\n[ui]\ntheme = 1\n", {}, std::nullopt, {}},
      {"empty engines array", "engines = []\n", {}, std::nullopt, {}},
      {"table without args and models",
       "[[engines]]\nname = \"a\"\ncommand = \"run-a\"\n",
       {{"a", "run-a", {}, {}}},
       std::nullopt,
       {}},
      {"full tables in file order, unknown keys ignored",
       "top = 1\n[[engines]]\nname = \"b\"\ncommand = \"/opt/b\"\nargs = [\"--acp\", \"-v\"]\nmodels = "
       "[\"m1\", "
       "\"m2\"]\ncolour = \"red\"\n[[engines]]\nname = \"a\"\ncommand = \"a\"\n",
       {{"b", "/opt/b", {"--acp", "-v"}, {"m1", "m2"}}, {"a", "a", {}, {}}},
       std::nullopt,
       {}},
      {"inline tables and positional arrays",
       "engines = [{ name = \"t\", command = \"tc\", models = [\"x\"] }, [\"p\", \"pc\"], [\"q\", \"qc\", "
       "[\"--y\"], [\"m\"]]]\n",
       {{"t", "tc", {}, {"x"}}, {"p", "pc", {}, {}}, {"q", "qc", {"--y"}, {"m"}}},
       std::nullopt,
       {}},
      {"spaces around a name are kept",
       "[[engines]]\nname = \"  spaced  \"\ncommand = \" c \"\n",
       {{"  spaced  ", " c ", {}, {}}},
       std::nullopt,
       {}},
      {"blank command costs only that engine",
       "[[engines]]\nname = \"a\"\ncommand = \"a\"\n[[engines]]\nname = \"x\"\ncommand = \"   \"\n"
       "[[engines]]\nname = \"c\"\ncommand = \"c\"\n",
       {{"a", "a", {}, {}}, {"c", "c", {}, {}}},
       "engine \"x\" needs a name and a command",
       {}},
      {"blank names and commands give one message each, in order, escaped",
       "engines = [[\"\", \"c\"], [\"  \", \"c\"], [\"say \\\"hi\\\"\\\\\\n\\t\", \"\"], [\"ok\", \"ok\"], "
       "[\"x\", \"\\u3000\"]]\n",
       {{"ok", "ok", {}, {}}},
       "engine \"\" needs a name and a command; engine \"  \" needs a name and a command; "
       "engine \"say \\\"hi\\\"\\\\\\n\\t\" needs a name and a command; engine \"x\" needs a name and a "
       "command",
       {}},
      {"missing command",
       "[[engines]]\nname = \"a\"\n\n[[engines]]\nname = \"b\"\ncommand = \"b\"\n",
       {},
       std::nullopt,
       {"engines[0]", "\"command\"", "line 1"}},
      {"missing name", "engines = [{ command = \"c\" }]\n", {}, std::nullopt, {"\"name\""}},
      {"args as a string",
       "[[engines]]\nname = \"a\"\ncommand = \"a\"\nargs = \"--acp\"\n",
       {},
       std::nullopt,
       {"engines[0].args", "line 4"}},
      {"a model that is not a string",
       "[[engines]]\nname = \"a\"\ncommand = \"a\"\nmodels = [\"m\", 3]\n",
       {},
       std::nullopt,
       {"engines[0].models[1]"}},
      {"a name that is not a string",
       "[[engines]]\nname = 7\ncommand = \"a\"\n",
       {},
       std::nullopt,
       {"engines[0].name"}},
      {"a key twice",
       "[[engines]]\nname = \"a\"\nname = \"b\"\ncommand = \"a\"\n",
       {},
       std::nullopt,
       {"line 3"}},
      {"engines as a table", "[engines]\nname = \"a\"\ncommand = \"a\"\n", {}, std::nullopt, {"engines"}},
      {"an entry that is a number", "engines = [1]\n", {}, std::nullopt, {"engines[0]"}},
      {"a positional entry with one value",
       "engines = [[\"only-name\"]]\n",
       {},
       std::nullopt,
       {"engines[0]"}},
      {"a positional entry with five values",
       "engines = [[\"a\", \"b\", [], [], \"extra\"]]\n",
       {},
       std::nullopt,
       {"engines[0]"}},
      {"not TOML", "[[engines]\nname = \"a\"\n", {}, std::nullopt, {"line 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config got = Config::parse(c.toml);
    // Checked for broken files too, where the expected list is empty: engines read before the
    // mistake must not leak out.
    EXPECT_EQ(got.engines, c.engines);
    if (c.broken_because.empty()) {
      EXPECT_EQ(got.problem, c.problem);
    } else {
      // The text is dereferenced below, so the test can't go on without it.
      ASSERT_TRUE(got.problem);
      EXPECT_TRUE(got.problem->starts_with(broken)) << *got.problem;
      // Demands a reason after the prefix, not just the prefix.
      EXPECT_GT(got.problem->size(), broken.size());
      for (const auto& fragment : c.broken_because)
        EXPECT_NE(got.problem->find(fragment), std::string::npos) << *got.problem << " lacks " << fragment;
    }
  }
}

TEST(Config, CharactersOutsideAsciiOnlyInStringsAndComments) {
  // Outside strings and comments such a character would reach undefined behaviour in the TOML
  // reader (the first case is what fuzzing found); it is refused by line and column instead.
  const std::string engine = "[[engines]]\nname = \"a\"\ncommand = \"b\"\n";
  struct Case {
    std::string toml;
    std::optional<std::string> problem;  // none: the engine is read
  } cases[] = {
      {"en\xce\xbd[\"j",
       "'\xce\xbd' may appear only in a string or a comment: quote the key that holds it (line 1, column 3)"},
      {engine + "caf\xc3\xa9 = 1\n",
       "'\xc3\xa9' may appear only in a string or a comment: quote the key that holds it (line 4, column 4)"},
      {engine + "x = \xe2\x9c\x93\n",
       "'\xe2\x9c\x93' may appear only in a string or a comment: quote the key that holds it (line 4, column "
       "5)"},
      // Strings of every kind, escapes, closing runs of quotes and comments may hold anything;
      // the position after them is still counted in characters.
      {"# \xc3\xa9t\xc3\xa9\n\"\xc3\xa9\" = 1\n'\xc3\xa8' = '\xc3\xa9'\nq = \"\\\"\xc3\xa9\\\\\"\n"
       "m = \"\"\"\xc3\xa9\n\\\"\"\"\n\"\"\xc3\xa9\"\"\"\"\"\nl = '''\xc3\xa9\n'''''\n" +
           engine,
       std::nullopt},
      {"s = \"\xc3\xa9\" \xc3\xa9\n",
       "'\xc3\xa9' may appear only in a string or a comment: quote the key that holds it (line 1, column 9)"},
      {"m = \"\"\"\n\xc3\xa9\"\"\"\xc3\xa9",
       "'\xc3\xa9' may appear only in a string or a comment: quote the key that holds it (line 2, column 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Config got = Config::parse(c.toml);
    if (c.problem) {
      EXPECT_EQ(got.problem, "config.toml ignored: " + *c.problem);
      // Two of these texts begin with a complete engine, so this shows that one misplaced
      // character discards the whole file.
      EXPECT_TRUE(got.engines.empty());
    } else {
      EXPECT_EQ(got.problem, std::nullopt);
      // The engine comes last in the accepted text. It is found only if each string and comment
      // before it was seen to end in the right place; one left open would swallow it.
      EXPECT_EQ(got.engines, (std::vector<EngineConfig>{{.name = "a", .command = "b"}}));
    }
  }
}

TEST(Config, StringsOutsideAsciiKeepTheirValues) {
  // The reader is given such characters as escapes; the values read are the file's own, in
  // basic and literal strings of both kinds, after a line-ending backslash too.
  Config got = Config::parse(
      "[[engines]] # \xce\xbd\n"
      "name = 'C:\\d\xc3\xa9\"x'\n"
      "command = '''\xc3\xa9\n''ab\\'''''\n"
      "args = [\"\"\"a\\\n   \xc3\xa9\"\"\", 'plain\\', \"\\u00e9\\\"\xe2\x9c\x93\", "
      "\"\xf0\x9f\x98\x80\"]\n");
  EXPECT_EQ(got.problem, std::nullopt);
  // In the multi-line literal the text ends in five quotes: three close it and two belong to the
  // value. The backslash before them is an ordinary character there. In the first argument the
  // line-ending backslash removes the line break and the indentation after it, which leaves "aé".
  EXPECT_EQ(got.engines,
            (std::vector<EngineConfig>{
                {.name = "C:\\d\xc3\xa9\"x",
                 .command = "\xc3\xa9\n''ab\\''",
                 .args = {"a\xc3\xa9", "plain\\", "\xc3\xa9\"\xe2\x9c\x93", "\xf0\x9f\x98\x80"}}}));
}

// In `x = "é" y` the stray y is the 9th character, so column 9 is expected even though é takes two
// bytes. For bytes that aren't UTF-8 the column is that of the first bad byte: `b = "` fills five
// columns, so the cut-off sequence after it is at column 6, and the CR LF before it counts as one
// line end.
TEST(Config, ErrorsNameColumnsOfTheFileAsWritten) {
  struct Case {
    std::string toml;
    // A fragment of the message. The unterminated string gives only the line, which leaves the
    // column open.
    std::string position;
  } cases[] = {
      // Each escape given to the reader is longer than its character; the column is not.
      {"x = \"\xc3\xa9\" y", "(line 1, column 9)"},
      {"x = '\xc3\xa9\"' y", "(line 1, column 10)"},
      {"a = 1\nx = \"\xf0\x9f\x98\x80\xc3\xa9\" y", "(line 2, column 10)"},
      // An unterminated literal string stays unterminated.
      {"a = '\xc3\xa9\nb = 1\n", "(line 1, "},
      // A byte that is not UTF-8 is named like a syntax error, by the characters before it.
      {"[[engines]]\nname = \"caf\xe9\"\ncommand = \"c\"\n",
       "the text is not valid UTF-8 (line 2, column 12)"},
      {"# \xc3\xa9 \xff\n", "the text is not valid UTF-8 (line 1, column 5)"},
      {"a = 1\r\nb = \"\xf0\x9f\x98\"", "the text is not valid UTF-8 (line 2, column 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Config got = Config::parse(c.toml);
    // A syntax error in any place leaves no engines, even when the text contains an engine table.
    EXPECT_TRUE(got.engines.empty());
    ASSERT_TRUE(got.problem);
    EXPECT_NE(got.problem->find(c.position), std::string::npos) << *got.problem;
  }
}

TEST(Config, PathFollowsTheEnvironment) {
  using Opt = std::optional<std::string>;
  struct PathCase {
    // No value means that the variable is unset, which differs from an empty one; for HOME both
    // lead to the same fallback.
    Opt vn_config, home;
    std::string expected;
  };
  const std::vector<PathCase> cases = {
      {"/etc/my.toml", "/home/u", "/etc/my.toml"},
      {"rel.toml", std::nullopt, "rel.toml"},
      {std::nullopt, "/home/u", "/home/u/.config/vendrel/config.toml"},
      // Without HOME, the password database's home folder, never a path relative to the current one.
      {std::nullopt, std::nullopt, passwd_home() + "/.config/vendrel/config.toml"},
      {std::nullopt, "", passwd_home() + "/.config/vendrel/config.toml"},
  };
  for (const auto& c : cases) {
    // XDG_CONFIG_HOME is set in each case and appears in no expected path, which proves that it
    // has no influence.
    ScopedEnv a("VN_CONFIG", c.vn_config), h("HOME", c.home), x("XDG_CONFIG_HOME", "/elsewhere");
    EXPECT_EQ(Config::path().string(), c.expected);
  }
}

// A missing file and a folder at the path both count as having no configuration, without a
// problem. Only a file that was read and couldn't be used reports one.
TEST(Config, LoadReadsTheFileOrNothing) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  const auto d = dir->path();
  ASSERT_TRUE(vn::write_file_atomic(d / "good.toml", "[[engines]]\nname = \"g\"\ncommand = \"gc\"\n"));
  // The lone byte E9 is é in Latin-1 but isn't valid UTF-8, so the file is refused though its TOML
  // is otherwise well formed.
  ASSERT_TRUE(vn::write_file_atomic(d / "latin1.toml", "[[engines]]\nname = \"caf\xe9\"\ncommand = \"c\"\n"));
  ASSERT_TRUE(vn::write_file_atomic(d / "broken.toml", "engines = 3\n"));
  std::filesystem::create_directory(d / "folder.toml");
  // A home whose default file exists: used only when VN_CONFIG is unset.
  std::filesystem::create_directories(d / "home/.config/vendrel");
  ASSERT_TRUE(vn::write_file_atomic(d / "home/.config/vendrel/config.toml", "engines = [[\"h\", \"hc\"]]\n"));

  struct LoadCase {
    std::optional<std::string> vn_config;
    std::vector<EngineConfig> engines;
    // Only whether there is a problem; the parsing tests cover its wording.
    bool problem;
  };
  const std::vector<LoadCase> cases = {
      {(d / "good.toml").string(), {{"g", "gc", {}, {}}}, false},
      {(d / "missing.toml").string(), {}, false},
      {(d / "latin1.toml").string(), {}, true},
      {(d / "folder.toml").string(), {}, false},
      {(d / "broken.toml").string(), {}, true},
      {std::nullopt, {{"h", "hc", {}, {}}}, false},
  };
  // This home holds a valid default file with engine "h". If a path from VN_CONFIG that can't be
  // read fell back to the default, "h" would turn up where the missing.toml case expects no
  // engines.
  ScopedEnv home("HOME", (d / "home").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vn_config.value_or("(unset)"));
    ScopedEnv v("VN_CONFIG", c.vn_config);
    Config got = Config::load();
    EXPECT_EQ(got.engines, c.engines);
    EXPECT_EQ(got.problem.has_value(), c.problem);
  }

  // The default file in a folder that other users can write could be theirs: its engines are
  // commands that would run. It is ignored, and the problem says why.
  const auto folder = d / "home/.config/vendrel";
  // Set with chmod because the umask can't narrow it, unlike a mode given when a folder is
  // created.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  Config widened = Config::load();
  EXPECT_TRUE(widened.engines.empty());
  EXPECT_EQ(widened.problem, "config.toml ignored: " + folder.string() + " is open to other users (mode 777)");
  // Giving a folder to another user needs root, so this part is left out for ordinary users.
  if (::geteuid() == 0) {
    // Closes the folder to other users' writes again, so that its owner is the only ground left
    // for refusing it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // Root can still read a folder it no longer owns, so the empty result comes from the ownership
    // check and not from a failed read.
    Config theirs = Config::load();
    EXPECT_TRUE(theirs.engines.empty());
    EXPECT_EQ(theirs.problem, "config.toml ignored: " + folder.string() + " belongs to another user (uid 65534)");
  }
}

}  // namespace
