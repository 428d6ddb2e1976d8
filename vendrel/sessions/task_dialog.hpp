// The new-task dialog and what sending it does: a session with its own branch and worktree (or
// the project folder), its first message and events, the `.env` copies, and then the bot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/handles.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::sessions {

struct TaskDialog {
  int64_t project = 0;
  int64_t bot = 1;
  // Whether the session gets a worktree of its own; only a git project can.
  bool own_worktree = true;
  std::optional<std::string> error;
  // The repositories inside a plain folder project.
  std::vector<std::string> repositories;
  // The worktree is being made in the background; a second send waits for it.
  bool working = false;
  // The last send found a repository without a commit: the dialog offers to run the task in the
  // project folder.
  bool no_commit = false;
  // What held the keyboard focus before the dialog opened: it gets it back when the dialog closes.
  vn_ui::FocusHandle return_focus;
};

// The folder a branch's worktree gets inside `.worktrees`: ASCII letters lower-cased and digits
// kept, every other run of characters one "-", no "-" at either end. Empty for a branch of
// punctuation only.
std::string worktree_folder_name(std::string_view branch);

// The folder a new worktree of `name` gets inside `worktrees`: that name, or with "-2", "-3", ...
// after it while a folder of that name exists or git has a worktree registered there (branches
// that differ only in case or punctuation give the same name).
std::filesystem::path free_worktree_folder(const std::filesystem::path& worktrees, const std::string& name,
                                           const std::vector<std::filesystem::path>& registered);

// The first six words of the task's first line ("…" after them when there are more); "New
// session" when the line is blank.
std::string session_title(std::string_view task);

// Adds `entry` as a line of the repository's exclude file (in its common git folder, so linked
// worktrees and submodules work too) unless a line already holds it. Runs git; failures ignored.
void exclude_in_git(const std::filesystem::path& repo, std::string_view entry);

// How long a project's setup script may run before its process group is killed.
inline constexpr std::chrono::minutes kSetupTimeLimit{30};

// Runs `sh -c script` in the folder, in a process group of its own, standard input closed, its
// output captured; the group is killed after `limit`. Blocks: run it in the background.
vn::Result<vn::process::Output> run_shell_in(const std::string& script, const std::filesystem::path& folder,
                                             std::chrono::milliseconds limit = kSetupTimeLimit);

// The session events (kind "setup") that report a finished setup run.
std::vector<std::string> setup_events(const vn::Result<vn::process::Output>& run,
                                      std::chrono::milliseconds limit);

// Opens the dialog for the project (nothing when the project is unknown), with its fields.
void open_task_dialog(view::AppView& view, int64_t project_id, vn_ui::Context& cx);
// Drops the dialog and its "task." fields.
void close_task_dialog(view::AppView& view, vn_ui::Context& cx);

// What a send that passed the checks came to: the new session's id, or the refusal the dialog
// shows (a branch git refuses, a base not found, a worktree git could not make, the store's error).
using TaskSent = std::function<void(view::AppView&, const vn::Result<int64_t>&, vn_ui::Context&)>;

// Checks the fields and starts creating the session: the worktree is made in the background and
// the session stored when it is ready, then selected and the dialog closed. An error of the
// checks made at once is returned (and shown in the dialog), and `then` is not called; otherwise
// the outcome lands in the dialog and goes to `then` on the main thread (nothing runs when the
// view is gone by then).
vn::Status submit_task_dialog(view::AppView& view, vn_ui::Context& cx, TaskSent then = {});

// The open dialog over the whole window, holding the input while it shows.
vn_ui::Element render_task_dialog(view::AppView& view, vn_ui::Context& cx);

}  // namespace vendrel::sessions
