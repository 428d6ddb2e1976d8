// What a repository's own engine settings would run as the user (Claude Code's hooks, MCP servers,
// helper commands, rules that let tools run unasked, skills, commands, agents and output styles;
// Codex's .codex folders), the card that asks once whether engines may use them, and the answer
// kept per project with a hash of the files, so that a changed file asks again. Until the user
// answered, an engine run that would load them waits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/view/view.hpp"
#include "vn_base/json.hpp"
#include "vn_engine/client.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::agents {

// The files of a worktree that Claude Code reads as project and local settings.
inline constexpr std::array<std::string_view, 3> kProjectSettingsFiles = {
    ".claude/settings.json", ".claude/settings.local.json", ".mcp.json"};
// The instruction files that engines read (Claude Code's; Codex's), at the top of a worktree and
// in any of its folders: no settings, yet a link out of the worktree there takes another file to
// the model.
inline constexpr std::array<std::string_view, 4> kInstructionFiles = {"CLAUDE.md", "CLAUDE.local.md",
                                                                      "AGENTS.md", "AGENTS.override.md"};
// A settings file longer than this is not read: it is named on the card as too large.
inline constexpr size_t kMaxProjectSettingsBytes = 1 << 20;

// The card's texts.
inline constexpr std::string_view kTrustTitle = "This repository brings its own settings";
inline constexpr std::string_view kTrustQuestion =
    "Engines would run these as you. Trust them for this repository, or run engines without them?";
inline constexpr std::string_view kTrustButton = "Trust";
inline constexpr std::string_view kWithoutButton = "Run without them";

// What the project settings files of a worktree would run; empty lists when there are none.
struct ProjectSettings {
  // "Event: command" for each hook.
  std::vector<std::string> hooks;
  // "name: command and arguments" (or its address) for each MCP server; "(file)" follows those of
  // an .mcp.json above the folder.
  std::vector<std::string> servers;
  // Everything else that runs or lets run something: helper commands, plugins, environment
  // variables, tools allowed without asking, the skills, commands, agents, output styles and other
  // files of the .claude folder, what .codex folders bring (every setting of their config.toml),
  // the worktree's files that the commands of hooks, the status line, helpers and MCP servers
  // name (and the words whose file cannot be told), every link out of the worktree among the
  // files an engine reads (with where it leads), and files that could not be read.
  std::vector<std::string> others;
  // SHA-256 (hex) over the three files as found (absent ones included), the rest of the .claude
  // folder, the .codex folders, the files the commands name (absent ones included) and where the
  // links out of the worktree lead; empty when something could not be read whole (a link to a
  // folder, too many or too large files): the answer then cannot be kept and a run asks each time.
  std::string hash;

  bool any() const { return !hooks.empty() || !servers.empty() || !others.empty(); }
};

// Reads the project settings files of `folder`, its .claude folder, the .mcp.json files of the
// folders above it (whose servers Claude Code starts too), and the .codex folders of it and of
// the folders above (Codex reads them in a trusted project) except the user's own Codex homes:
// `own_homes`, CODEX_HOME and ~/.codex. Each text is kept whole. Blocks on the disk: background
// only.
ProjectSettings read_project_settings(const std::filesystem::path& folder,
                                      std::vector<std::filesystem::path> own_homes = {});

// The kept answer for `project` when it was given for these files (`hash`): true for "Trust",
// false for "Run without them"; none when it was never given or the files changed since.
std::optional<bool> kept_trust(const vn_core::store::Store& store, int64_t project, std::string_view hash);
vn::Status keep_trust(vn_core::store::Store& store, int64_t project, std::string_view hash, bool trusted);

// The session/new "_meta" that starts the Claude Code adapter with the user's settings only (no
// project or local settings: no hooks, no .mcp.json servers, none of their rules, no skills,
// commands or agents of the repository).
vn::Json user_settings_only_meta();

// Whether an engine is the Codex adapter (its command or an argument names codex-acp).
bool is_codex_engine(const vn_engine::EngineSpec& spec);

// The arguments that start the Codex adapter without the repository's .codex settings: each of
// `folders` (the worktree, the folders above it, the project's main folder) counts as an untrusted
// project for this run, whatever the user's own Codex configuration says, so Codex loads no
// project layer there; and it reads none of the project's instruction files (AGENTS.md), which
// Codex reads even in an untrusted project.
std::vector<std::string> codex_without_project_args(const std::vector<std::filesystem::path>& folders);

// An engine run that waits for the answer of a trust card.
struct TrustWait {
  int64_t session = 0;
  // The run's message.
  int64_t message = 0;
  // Whether it is the session's main run (not a parallel one).
  bool main_run = false;
  // Goes on with the start: true when the repository's settings are trusted, false to run without
  // them, none when the run was stopped before the answer.
  std::function<void(view::AppView&, std::optional<bool>, vn_ui::Context&)> resume;
};

// Puts a trust card for `found` into the session (or finds the one still waiting there for the
// same project and files) and holds `wait` until it is answered. The card's message id.
std::expected<int64_t, std::string> ask_project_trust(view::AppView& v, int64_t session, int64_t project,
                                                      const ProjectSettings& found, TrustWait wait,
                                                      vn_ui::Context& cx);

// The answer of the card `message`: keeps it for the project and lets the runs waiting on the
// card go on. Fails when the card is not a trust card still waiting.
std::expected<void, std::string> answer_project_trust(view::AppView& v, int64_t message, bool trusted,
                                                      vn_ui::Context& cx);

// Whether the session's main run waits for a trust card.
bool main_run_waits_for_trust(const view::AppView& v, int64_t session);

// Stops the session's runs that wait for a trust card (they never start).
void stop_trust_waits(view::AppView& v, int64_t session, vn_ui::Context& cx);

}  // namespace vendrel::agents
