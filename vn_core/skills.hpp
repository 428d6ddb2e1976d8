// The slash-command catalogue of the composer: the workbench's own commands, then the skills and
// commands Claude Code offers for the project, the user and the user's enabled plugins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn_core::skills {

struct SlashCommand {
  // What the user types after "/"; plugin entries carry "plugin:" in front.
  std::string name;
  // One line, empty when the file gives none.
  std::string description;
  // "built-in", or "skill · " / "command · " followed by "project", "user" or the plugin's name.
  std::string source;

  bool operator==(const SlashCommand&) const = default;
};

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// The six commands of the workbench itself, in their fixed order.
std::vector<SlashCommand> builtins();

// The built-ins, then every entry found for the home folder (its ".claude") and the optional
// project folder, sorted by name byte for byte with duplicates removed (the first collected
// wins: project over user, skill over command, earlier plugin over later). Never fails: what
// cannot be read adds nothing.
std::vector<SlashCommand> list(const std::filesystem::path& home,
                               const std::optional<std::filesystem::path>& project);

// Entries whose name starts with the typed text (ignoring case), then those whose name holds it
// elsewhere, each group in catalogue order. The results point into `catalogue`.
std::vector<const SlashCommand*> filter(const std::vector<SlashCommand>& catalogue, std::string_view typed);

// The "name:" and "description:" lines of a leading block between "---" lines.
FrontMatter front_matter(std::string_view text);

// Appends the skills (folders holding SKILL.md) of `dir`.
void skills_in(const std::filesystem::path& dir, std::string_view prefix, std::string_view label,
               std::vector<SlashCommand>& out);
// Appends the commands (files named *.md) of `dir`.
void commands_in(const std::filesystem::path& dir, std::string_view prefix, std::string_view label,
                 std::vector<SlashCommand>& out);
// The newest version folder of a plugin in the plugin cache of `claude_home`, if any.
std::optional<std::filesystem::path> plugin_dir(const std::filesystem::path& claude_home,
                                                std::string_view plugin, std::string_view marketplace);

}  // namespace vn_core::skills
