// The setup checks: which of the outside programs the workbench needs are there, and how to
// install or set up those that are not. Also the small process and path helpers that the checks,
// the start-up's PATH import and the engine pages share: run a program within a time limit, find
// programs on PATH and in the well-known extra folders, and find the application's resources
// folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vn_base/error.hpp"

namespace vendrel::settings::setup {

// Runs `program` (a name looked up on PATH, or a path) with `args` in `dir` (the current folder
// when absent), with standard input and error on the null device, in a process group of its own.
// Gives its standard output when it exits by itself with status 0 within `limit`; a program that
// cannot start, fails, prints invalid UTF-8 or outlives the limit gives nothing (at the limit its
// whole group is killed; vn::process::probe gives the reason). Blocks: call it off the main
// thread. Its output travels through a pipe, never through a file.
std::optional<std::string> run_with_timeout(const std::optional<std::filesystem::path>& dir,
                                            std::string_view program, const std::vector<std::string>& args,
                                            std::chrono::seconds limit);

// The first line of `output`, without its line end and trimmed.
std::string first_line(std::string_view output);

// The first line of `program arg`'s output, without its line end and trimmed; an empty output
// gives the empty text. Limit 10 s.
std::optional<std::string> run_first_line(std::string_view program, std::string_view arg);

// ~/.local/bin, ~/.claude/local and /usr/local/bin, those that exist as folders, in this order.
// Without HOME the first two are looked for under "/".
std::vector<std::string> extra_path_dirs();

// The first folder of extra_path_dirs() holding `name` as a regular file (no execute bit needed).
std::optional<std::string> find_in_extra_dirs(std::string_view name);

// ---- the checks ----

namespace action {
// The command runs in the user's login shell, in the install terminal of the setup page.
struct Run {
  std::string command;
  bool operator==(const Run&) const = default;
};
// The address opens in the desktop's browser (xdg-open).
struct Open {
  std::string address;
  bool operator==(const Open&) const = default;
};
// The accounts page opens and the sign-in of the user's own Claude login starts.
struct SignIn {
  bool operator==(const SignIn&) const = default;
};
}  // namespace action
using SetupAction = std::variant<action::Run, action::Open, action::SignIn>;

// What an item's button says and does.
struct ItemAction {
  std::string label;
  SetupAction action;
  bool operator==(const ItemAction&) const = default;
};

// One line of the setup page.
struct SetupItem {
  // "git", "claude", "claude-login", "node", "adapter", "gh", "docker", "python" or "scaffex".
  std::string_view id;
  std::string_view title;
  std::string_view why;
  bool required = false;
  // What was found (a version, a path, a state); none: the tool is missing.
  std::optional<std::string> detail;
  // Found only in one of extra_path_dirs(): this running workbench cannot use it before a restart.
  bool off_path = false;
  std::optional<ItemAction> action;
  // What to do about a missing item that has no action of its own here.
  std::optional<std::string> hint;
  // Why a probe of this item gave no answer, when it failed in a way that is not simply "not
  // installed" (it hung and was killed, could not start, failed, printed text that is not UTF-8):
  // "claude --version: no answer within 10 s".
  std::optional<std::string> problem;
};

// One project of the store and its registration with the companion tool.
struct ProjectEntry {
  std::string name;
  int64_t id = 0;
  std::optional<std::string> key;  // none: not registered
  bool operator==(const ProjectEntry&) const = default;
};

// The result of one full check run.
struct SetupReport {
  std::vector<SetupItem> items;
  std::vector<ProjectEntry> projects;
};

// How long each probed program may take.
inline constexpr std::chrono::milliseconds kProbeLimit{10000};

// The first Python 3.11 or newer among "python3.20" down to "python3.11", then "python3", each
// looked for in `folders` in order (names first: a python3.20 in the last folder beats a
// python3.12 in the first): its path and its version text ("3.12.1"). `problem`, when given,
// receives why the last candidate that was asked gave no answer (it hung, failed, ...).
std::optional<std::pair<std::string, std::string>> find_python(const std::vector<std::string>& folders,
                                                               std::chrono::milliseconds limit = kProbeLimit,
                                                               std::optional<std::string>* problem = nullptr);

// The Python version text of a "--version" line ("Python 3.12.1" gives "3.12.1") when it is 3.11
// or newer.
std::optional<std::string> python_version(std::string_view line);

// Quotes a text for a POSIX shell: in single quotes, a single quote written as '\''.
std::string shell_quote(std::string_view text);

// The command that installs the companion tool from `kit` into `dest` with the interpreter
// `python` and writes its launcher ~/.local/bin/scaffex.
std::string scaffex_install_command(std::string_view dest, std::string_view kit, std::string_view python);

// The install commands offered where Debian's apt-get is on PATH, and Claude Code's (from the npm
// registry into the user's own prefix, so that no root is needed).
inline constexpr std::string_view kClaudeInstall =
    "npm install -g --prefix ~/.local @anthropic-ai/claude-code";
inline constexpr std::string_view kAdapterPrepare =
    "npm exec --yes --package=@agentclientprotocol/claude-agent-acp -- node -e 'console.log(\"adapter "
    "ready\")'";

// Probes every tool, one after another, and gives the nine items in their fixed order. Each
// probed program runs with `limit`; one that hangs is killed with its group and the others still
// report. Blocks (up to `limit` per hanging probe): call it off the main thread.
std::vector<SetupItem> run_setup_checks(std::chrono::milliseconds limit = kProbeLimit);

}  // namespace vendrel::settings::setup
