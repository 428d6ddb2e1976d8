// What the trust card reads of a worktree beyond its settings files: the files the settings'
// commands name (after a `cd` too), where links lead, and the instruction files in any folder that
// lead out of it. Used by project_trust.cpp only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/agents/project_trust.hpp"
#include "vn_base/error.hpp"

namespace vendrel::agents::trust_files {

// The most of a file a command names that is read; past it the answer cannot be kept.
inline constexpr size_t kMaxFolderBytes = 32 << 20;

// A text as the card shows it: whole, its line breaks kept, tabs as spaces, every other character
// that steers or hides text shown as a visible mark (vn::visible_controls) instead of obeyed.
std::string line(std::string_view text);

// The file's bytes, at most `limit` + 1 of them; none when it is not there.
std::optional<vn::Result<std::string>> read_capped(const std::filesystem::path& path,
                                                   size_t limit = kMaxProjectSettingsBytes);

// Whether `path` lies in `root` (both absolute and normal), `root` itself excepted.
bool beneath(const std::filesystem::path& path, const std::filesystem::path& root);

// Where `path`, a path of the worktree whose real folder is `real_root`, leads when that is out
// of the worktree: a link that takes an engine's read to a file that is not the repository's.
std::optional<std::filesystem::path> leads_out(const std::filesystem::path& path,
                                               const std::filesystem::path& real_root);

// How the card names such a link.
std::string link_out_text(std::string_view shown, const std::filesystem::path& target);

// A command that settings of the worktree run, kept to find the worktree's files it names.
struct NamedCommand {
  // What runs it, as the card says it: "hook SessionStart", "MCP server repo", "statusLine".
  std::string what;
  // A shell command (hooks, the status line, helper commands), or else a program and its
  // arguments (MCP servers).
  std::string shell;
  std::vector<std::string> argv;
};
using NamedCommands = std::vector<NamedCommand>;

// The files of the worktree `root` (`real_root` its real folder) that the commands name: each
// word that is a path in it, with the worktree put in for $CLAUDE_PROJECT_DIR and a relative path
// taken from the worktree, where the commands run, and from each folder a literal `cd` before it
// leads to. A path that is no file counts with the files beside it whose names continue it by an
// extension (`node scripts/setup` runs scripts/setup.js). Each such file counts in the hash (a
// path that is not there yet as absent) and is named on the card, with where it leads when it is
// a link out of the worktree; a word whose file cannot be told is named too. False when a file
// cannot be read whole: the answer then cannot be kept.
bool read_named_files(const NamedCommands& commands, const std::filesystem::path& root,
                      const std::filesystem::path& real_root, std::string& framed, ProjectSettings& found);

// The instruction files in the worktree's folders that lead out of it (each named with where it
// leads and counted by that in the hash), those the top and the .claude and .codex folders hold
// excepted (they are read with those). A link to a folder out of the worktree counts by the
// instruction files that folder holds. False when the worktree's files could not be listed: the
// card says so and the answer cannot be kept.
bool read_instruction_links(const std::filesystem::path& root, const std::filesystem::path& real_root,
                            std::string& framed, ProjectSettings& found);

}  // namespace vendrel::agents::trust_files
