/*
 * Checks the slash command catalogue by building small home, project and plugin trees in temporary
 * folders and comparing the full list that comes back. Built-ins come first, then commands and
 * skills found in the project, the user's folder and the enabled plugins, with name clashes
 * resolved between them. The remaining tests cover the parts behind that list: picking a plugin's
 * version folder, reading front matter, and filtering by what was typed. File times decide which
 * plugin version is read, so the tests set them explicitly.
 */
#include "vn_core/skills.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vn_base/fs.hpp"

namespace vn_core::skills {
// GoogleTest finds this through argument-dependent lookup, so it has to live in SlashCommand's own
// namespace. Failed comparisons then show the three fields instead of raw bytes.
void PrintTo(const SlashCommand& c, std::ostream* os) {
  *os << "{" << c.name << " | " << c.description << " | " << c.source << "}";
}
}  // namespace vn_core::skills

namespace {

namespace fs = std::filesystem;
namespace skills = vn_core::skills;
using skills::SlashCommand;

// Creates the parent folders too, so a test can name a deep path in one call. ASSERT_TRUE returns
// only from this helper: a failed write marks the test as failed, but the test itself runs on.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(vn::write_file_atomic(path, text));
}

// Call this after a folder has been filled, because adding an entry to a folder renews its
// modification time and would undo the age set here.
void age(const fs::path& path, int hours_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

// Keeps the order of the picks, so a comparison checks ranking as well as content.
std::vector<std::string> names(const std::vector<const SlashCommand*>& picked) {
  std::vector<std::string> out;
  for (const auto* c : picked) out.push_back(c->name);
  return out;
}

TEST(Skills, NothingToReadGivesTheBuiltIns) {
  auto home = vn::TempDir::create();
  ASSERT_TRUE(home);
  // The order counts: the built-ins keep this sequence and are not sorted, with "mcp remove" after
  // the accounts entries.
  const std::vector<SlashCommand> expected = {
      {"mcp", "List MCP servers and their status (claude mcp list)", "built-in"},
      {"mcp add",
       "Add an MCP server for this project: /mcp add <name> <url> [--header \"K: V\"]  \u00b7  /mcp add "
       "<name> [-e "
       "K=V] -- <command> [args]  \u00b7  --global for all projects",
       "built-in"},
      {"accounts", "Claude Code / Codex accounts and their quota; each run uses the one with most left",
       "built-in"},
      {"accounts add", "Connect another account: /accounts add claude|codex (opens Settings \u2192 Accounts)",
       "built-in"},
      {"accounts refresh", "Check every account's login and quota now", "built-in"},
      {"mcp remove", "Remove an MCP server: /mcp remove <name>", "built-in"},
  };
  EXPECT_EQ(skills::builtins(), expected);
  EXPECT_EQ(skills::list(home->path(), std::nullopt), expected);
  EXPECT_EQ(skills::list(home->path(), home->path() / "no-such-project"), expected);
  // A settings file that is not JSON, or whose plugins are not an object, adds nothing.
  put(home->path() / ".claude/settings.json", "{ not json");
  EXPECT_EQ(skills::list(home->path(), std::nullopt), expected);
  put(home->path() / ".claude/settings.json", R"({"enabledPlugins": ["tools@market"]})");
  EXPECT_EQ(skills::list(home->path(), std::nullopt), expected);
}

TEST(Skills, CatalogueFromProjectUserAndPlugins) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path home = tmp->path() / "home";
  const fs::path project = tmp->path() / "worktree";
  const fs::path claude = home / ".claude";

  // Project commands.
  put(project / ".claude/commands/deploy.md", "Ship it.\n");
  // The user's folder and both plugins also have a review command. The project's hides the user's,
  // while the plugins' stay visible under their prefixes.
  put(project / ".claude/commands/review.md", "---\ndescription: Review the project's diff\n---\nbody\n");
  put(project / ".claude/commands/notes.txt", "not a command");
  // The extension has to be .md in lower case. A file named just ".md" counts as a name without an
  // extension, so it is skipped as well.
  put(project / ".claude/commands/README.MD", "not a command either");
  put(project / ".claude/commands/.md", "no extension");
  // Only the last extension is removed, which leaves a.b as the name.
  put(project / ".claude/commands/a.b.md", "---\r\ndescription: \"dotted\"\r\n---\r\n");
  // Front matter has to open on the first line. The blank line here makes it ordinary text, so the
  // command is listed without a description.
  put(project / ".claude/commands/late.md", "\n---\ndescription: never read\n---\n");
  // A lone E9 byte is not valid UTF-8. Inside a command file it costs the description but not the
  // entry, and in a file name it turns into U+FFFD.
  put(project / ".claude/commands/bytes.md", "---\ndescription: caf\xe9\n---\n");
  put(project / ".claude/commands/r\xe9sum\xe9.md", "");
  // Front matter that is never closed is still read up to the end of the file. Commands take their
  // name from the file, so this one is listed as "open".
  put(project / ".claude/commands/open.md", "---\nname: ignored for commands\ndescription: 'never closed'\n");
  // Project skills.
  put(project / ".claude/skills/fancy/SKILL.md", "---\nname: \"Fancy Name\"\ndescription: does x\n---\n");
  put(project / ".claude/skills/plain/SKILL.md", "---\ndescription: named by its folder\n---\n");
  // An indented key is not read, so this skill falls back to its folder's name. An empty "name:"
  // is different: it is a name that was given, and the skill below is listed under "".
  put(project / ".claude/skills/indented/SKILL.md", "---\n  name: not-a-name\ndescription: kept\n---\n");
  put(project / ".claude/skills/empty-name/SKILL.md",
      "---\nname:\ndescription: listed under an empty name\n---\n");
  // A skill is a folder with a SKILL.md in it, so neither this folder nor the loose file is
  // listed.
  put(project / ".claude/skills/no-skill-file/README.md", "x");
  put(project / ".claude/skills/loose.md", "a file, not a skill");
  put(project / ".claude/skills/latin1/SKILL.md", "---\nname: caf\xe9\n---\n");

  // User skills and commands.
  put(claude / "commands/review.md", "---\ndescription: the user's review\n---\n");
  // The user has both a command and a skill called lint; the skill is the one that gets listed.
  put(claude / "commands/lint.md", "---\ndescription: user lint command\n---\n");
  put(claude / "skills/lint/SKILL.md", "---\ndescription: user lint skill\n---\n");
  put(claude / "commands/Zed.md", "");

  // Plugins: tools has two versions, 1.1 newest; the rest contribute nothing.
  put(claude / "settings.json", R"({
    "enabledPlugins": {
      "tools@market": true,
      "off@market": false,
      "word@market": "true",
      "noat": true,
      "gone@market": true,
      "extra@other": true
    }
  })");
  // The key tools@market maps to the folder market/tools. Only a JSON true enables a plugin, so
  // false and the string "true" do not; a key without an @ is passed over, and "gone" has no
  // folder to read.
  const fs::path tools = claude / "plugins/cache/market/tools";
  put(tools / "1.0/commands/old.md", "");
  put(tools / "1.1/commands/review.md", "---\ndescription: plugin review\n---\n");
  put(tools / "1.1/skills/helper/SKILL.md", "---\ndescription: plugin helper\n---\n");
  put(tools / "notes.txt", "a file is not a version");
  // The file is made the newest entry, so it would be chosen if files counted as versions. Among
  // the folders 1.1, at 24 hours, beats 1.0 at 48, and that is why "old" is missing from the
  // expected list.
  age(tools / "1.0", 48);
  age(tools / "1.1", 24);
  age(tools / "notes.txt", 1);
  // These three have a command on disk, so it is their settings entry alone that keeps them out.
  for (const char* p : {"off", "word", "noat"})
    put(claude / "plugins/cache/market" / p / "1.0/commands/x.md", "");
  put(claude / "plugins/cache/other/extra/v1/commands/review.md", "---\ndescription: later plugin\n---\n");

  std::vector<SlashCommand> expected = skills::builtins();
  // Sorted byte for byte; the SKILL.md that is not UTF-8 is left out.
  const std::vector<SlashCommand> rest = {
      {"", "listed under an empty name", "skill · project"},
      {"Fancy Name", "does x", "skill · project"},
      {"Zed", "", "command · user"},
      {"a.b", "dotted", "command · project"},
      {"bytes", "", "command · project"},
      {"deploy", "", "command · project"},
      {"extra:review", "later plugin", "command · extra"},
      {"indented", "kept", "skill · project"},
      {"late", "", "command · project"},
      {"lint", "user lint skill", "skill · user"},
      {"open", "never closed", "command · project"},
      {"plain", "named by its folder", "skill · project"},
      {"review", "Review the project's diff", "command · project"},
      {"r\ufffdsum\ufffd", "", "command · project"},
      {"tools:helper", "plugin helper", "skill · tools"},
      {"tools:review", "plugin review", "command · tools"},
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(skills::list(home, project), expected);

  // Without a project folder only the user's and the plugins' entries follow the built-ins.
  auto user_only = skills::list(home, std::nullopt);
  std::vector<std::string> got;
  // Index 6 skips the six built-ins. With no project to hide it, the user's own review now
  // appears.
  for (size_t i = 6; i < user_only.size(); ++i)
    got.push_back(user_only[i].name + " | " + user_only[i].source);
  EXPECT_EQ(got,
            (std::vector<std::string>{"Zed | command · user", "extra:review | command · extra",
                                      "lint | skill · user", "review | command · user",
                                      "tools:helper | skill · tools", "tools:review | command · tools"}));
}

TEST(Skills, NewestPluginVersionFolder) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path claude = tmp->path();
  const fs::path plugin = claude / "plugins/cache/m/p";
  EXPECT_EQ(skills::plugin_dir(claude, "p", "m"), std::nullopt);
  fs::create_directories(plugin / "1.0");
  fs::create_directories(plugin / "2.0");
  fs::create_directories(tmp->path() / "elsewhere");
  age(plugin / "1.0", 30);
  age(plugin / "2.0", 20);
  EXPECT_EQ(skills::plugin_dir(claude, "p", "m"), plugin / "2.0");
  // A link to a folder counts as a folder, with the folder's time; a file and a dangling link do not.
  fs::create_directory_symlink(tmp->path() / "elsewhere", plugin / "linked");
  age(tmp->path() / "elsewhere", 10);
  // Just written, the file is newer than any folder here, so it would win if it counted.
  put(plugin / "file", "x");
  fs::create_directory_symlink(tmp->path() / "missing", plugin / "dangling");
  EXPECT_EQ(skills::plugin_dir(claude, "p", "m"), plugin / "linked");
  // At one hour old, 1.0 is now the newest although its number is the lowest: the time decides,
  // not the version.
  age(plugin / "1.0", 1);
  EXPECT_EQ(skills::plugin_dir(claude, "p", "m"), plugin / "1.0");
}

TEST(Skills, FrontMatterLines) {
  struct Case {
    std::string text;
    std::optional<std::string> name, description;
  };
  // Spaces around the opening dashes are allowed. Double quotes are stripped before single ones,
  // so "'both'" loses both kinds while '"q"' keeps its inner pair. Spaces inside the quotes stay.
  // A repeated key takes its last value, and nothing after the closing dashes is read. A key must
  // start the line in lower case and touch its colon; the value is all that follows, so
  // description:x:y gives x:y. A key with no value gives an empty string, not nullopt.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"no front matter\nname: x\n", std::nullopt, std::nullopt},
      {"  ---  \nname: x\n---\n", "x", std::nullopt},
      {"---\nname:   \"'both'\"  \ndescription: '\"q\"'\n---", "both", "\"q\""},
      {"---\nname: \"\"\"triple\"\"\"\n---\n", "triple", std::nullopt},
      {"---\nname: \" inner space \"\n---\n", " inner space ", std::nullopt},
      {"---\nname: first\nname: second\n---\nname: after\n", "second", std::nullopt},
      {"---\nName: upper\nname : spaced\n name: indented\ndescription:x:y\n", std::nullopt, "x:y"},
      {"---\r\nname: crlf\r\ndescription: line\r\n---\r\n", "crlf", "line"},
      {"---\nnames: plural\nname:\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fm = skills::front_matter(c.text);
    EXPECT_EQ(fm.name, c.name);
    EXPECT_EQ(fm.description, c.description);
  }
}

TEST(Skills, FilterPrefixesFirstThenContains) {
  auto catalogue = skills::builtins();
  catalogue.push_back({"addon", "", "command · user"});
  catalogue.push_back({"Éclair", "", "skill · user"});
  catalogue.push_back({"straße", "", "skill · user"});
  struct Case {
    std::string typed;
    std::vector<std::string> names;
  };
  // Letter case is ignored. Names that start with the typed text come first, then those that
  // contain it, each group in catalogue order: "add" gives addon, although it was appended after
  // the built-ins, then "mcp add" and "accounts add". Case matching covers É and ẞ, but ß is not
  // expanded, so STRASSE does not find straße.
  const std::vector<Case> cases = {
      {"ACC", {"accounts", "accounts add", "accounts refresh"}},
      {"add", {"addon", "mcp add", "accounts add"}},
      {"mcp r", {"mcp remove"}},
      {"éc", {"Éclair"}},
      {"STRASSE", {}},
      {"STRAẞE", {"straße"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(skills::filter(catalogue, c.typed)), c.names) << c.typed;
  // Empty text matches every entry. The result holds pointers into the catalogue, so the vector
  // must outlive it and must not grow while it is in use.
  auto all = skills::filter(catalogue, "");
  ASSERT_EQ(all.size(), catalogue.size());
  // References into the catalogue, not copies.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], &catalogue[i]);
}

}  // namespace
