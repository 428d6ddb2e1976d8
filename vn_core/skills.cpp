/*
 * Builds the list of slash commands by scanning folders on disk and narrows it to what matches a
 * typed text. `list` drives the work: it passes one vector through `skills_in` and `commands_in`
 * for the project, the user and the enabled plugins, then sorts it, removes duplicates and puts
 * the built-ins in front. Both scanners take descriptions from `front_matter`, and `plugin_dir`
 * picks which cached copy of a plugin is scanned. Nothing is kept between calls, so each `list`
 * reads the disk again. The order of the scans matters, because it decides which of two equal
 * names survives.
 */
#include "vn_core/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/text.hpp"

namespace vn_core::skills {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = vn::read_file(path);
  // A failed read and text that is not UTF-8 look the same to callers: both give nothing.
  if (!text || !vn::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The folder's entries; a folder that cannot be listed gives none, an entry that cannot be read
// is skipped.
std::vector<fs::directory_entry> entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

// Removes whole runs of `c`, not one matched pair, so `""a"` gives `a`.
std::string strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// Double quotes go before single ones: `"'x'"` becomes `x`, but `'"x"'` keeps its double quotes.
std::string front_matter_value(std::string_view rest) {
  return strip_all(strip_all(vn::trim(rest), '"'), '\'');
}

}  // namespace

std::vector<SlashCommand> builtins() {
  return {
      {"mcp", "List MCP servers and their status (claude mcp list)", "built-in"},
      {"mcp add",
       "Add an MCP server for this project: /mcp add <name> <url> [--header \"K: V\"]  ·  /mcp add <name> "
       "[-e "
       "K=V] -- <command> [args]  ·  --global for all projects",
       "built-in"},
      {"accounts", "Claude Code / Codex accounts and their quota; each run uses the one with most left",
       "built-in"},
      {"accounts add", "Connect another account: /accounts add claude|codex (opens Settings → Accounts)",
       "built-in"},
      {"accounts refresh", "Check every account's login and quota now", "built-in"},
      {"mcp remove", "Remove an MCP server: /mcp remove <name>", "built-in"},
  };
}

FrontMatter front_matter(std::string_view text) {
  FrontMatter fm;
  bool first = true;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Without a further line feed the rest becomes empty, which ends the loop after this line.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      // Text that does not open with the marker has no front matter, so a later "name:" in its
      // body is not picked up.
      if (vn::trim(line) != "---") return fm;
      first = false;
      continue;
    }
    if (vn::trim(line) == "---") break;
    // Keys count only at the very start of a line, so indented ones are passed over; a repeated
    // key overwrites the earlier value.
    if (line.starts_with("name:"))
      fm.name = front_matter_value(line.substr(5));
    else if (line.starts_with("description:"))
      fm.description = front_matter_value(line.substr(12));
  }
  return fm;
}

void skills_in(const fs::path& dir, std::string_view prefix, std::string_view label,
               std::vector<SlashCommand>& out) {
  for (const auto& entry : entries(dir)) {
    // An entry without a readable SKILL.md is not a skill and is left out.
    auto text = read_utf8(entry.path() / "SKILL.md");
    if (!text) continue;
    FrontMatter fm = front_matter(*text);
    std::string name = fm.name ? *fm.name : vn::lossy_utf8(entry.path().filename().native());
    out.push_back(
        {fmt::format("{}{}", prefix, name), fm.description.value_or(""), fmt::format("skill · {}", label)});
  }
}

void commands_in(const fs::path& dir, std::string_view prefix, std::string_view label,
                 std::vector<SlashCommand>& out) {
  for (const auto& entry : entries(dir)) {
    const fs::path file = entry.path().filename();
    // The comparison is case-sensitive, and a file named just ".md" has no extension, so it is
    // skipped too.
    if (file.extension() != ".md") continue;
    // Unlike a skill, a command whose text cannot be read is still listed, with an empty
    // description. Its name comes from the file, whatever the front matter says.
    FrontMatter fm = front_matter(read_utf8(entry.path()).value_or(""));
    out.push_back({fmt::format("{}{}", prefix, vn::lossy_utf8(file.stem().native())),
                   fm.description.value_or(""), fmt::format("command · {}", label)});
  }
}

// Newest means the latest modification time, not the highest version name: "1.9" written after
// "1.10" wins.
std::optional<fs::path> plugin_dir(const fs::path& claude_home, std::string_view plugin,
                                   std::string_view marketplace) {
  struct Version {
    fs::path path;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Version> versions;
  for (const auto& entry : entries(claude_home / "plugins" / "cache" / marketplace / plugin)) {
    std::error_code ec;
    bool dir = fs::is_directory(entry.path(), ec);  // follows symbolic links
    if (ec || !dir) continue;
    auto t = fs::last_write_time(entry.path(), ec);
    versions.push_back({entry.path(), ec ? std::nullopt : std::optional(t)});
  }
  // Oldest first, unreadable times oldest of all; the last is the newest.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return a.time < b.time; });
  if (versions.empty()) return std::nullopt;
  return versions.back().path;
}

std::vector<SlashCommand> list(const fs::path& home, const std::optional<fs::path>& project) {
  const fs::path claude = home / ".claude";
  std::vector<SlashCommand> found;
  if (project) {
    // The project is scanned before the user, so its entries come first among equal names.
    skills_in(*project / ".claude" / "skills", "", "project", found);
    commands_in(*project / ".claude" / "commands", "", "project", found);
  }
  skills_in(claude / "skills", "", "user", found);
  commands_in(claude / "commands", "", "user", found);

  if (auto text = read_utf8(claude / "settings.json")) {
    auto doc = vn::parse_json(*text);
    const vn::Json* enabled =
        doc && doc->is_object() && doc->contains("enabledPlugins") ? &(*doc)["enabledPlugins"] : nullptr;
    if (enabled && enabled->is_object()) {
      for (const auto& [key, value] : enabled->items()) {
        // Only a literal `true` enables a plugin.
        if (!value.is_boolean() || !value.get<bool>()) continue;
        size_t at = key.find('@');
        if (at == std::string::npos) continue;
        std::string plugin = key.substr(0, at);
        // The key splits at its first "@": "fmt@tools" is plugin "fmt" from marketplace "tools".
        auto version = plugin_dir(claude, plugin, std::string_view(key).substr(at + 1));
        if (!version) continue;
        std::string prefix = plugin + ":";
        skills_in(*version / "skills", prefix, plugin, found);
        commands_in(*version / "commands", prefix, plugin, found);
      }
    }
  }

  // The sort must be stable: equal names stay in the order they were collected, and `unique` keeps
  // the first of each run.
  std::stable_sort(found.begin(), found.end(),
                   [](const SlashCommand& a, const SlashCommand& b) { return a.name < b.name; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const SlashCommand& a, const SlashCommand& b) { return a.name == b.name; }),
              found.end());

  // The built-ins join after the duplicates are removed, so a found command named "mcp" is listed
  // as well as the built-in one.
  std::vector<SlashCommand> catalogue = builtins();
  catalogue.insert(catalogue.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  return catalogue;
}

// The pointers hold only while `catalogue` lives and is not changed. An empty typed text is a
// prefix of every name and returns the whole catalogue; "add" puts "add-tests" ahead of "mcp add".
std::vector<const SlashCommand*> filter(const std::vector<SlashCommand>& catalogue, std::string_view typed) {
  const std::string needle = vn::to_lower(typed);
  std::vector<const SlashCommand*> starts, contains;
  for (const auto& entry : catalogue) {
    const std::string name = vn::to_lower(entry.name);
    if (name.starts_with(needle))
      starts.push_back(&entry);
    else if (name.find(needle) != std::string::npos)
      contains.push_back(&entry);
  }
  starts.insert(starts.end(), contains.begin(), contains.end());
  return starts;
}

}  // namespace vn_core::skills
