// A session's changed files, the state the code panels, the sidebar and a run's end all read, and
// their refresh. While an engine edits a session's worktree they are read again (in the
// background) every 2 seconds of the session's main run; the code panels' caches are emptied and
// the window redraws only when that read finds something changed since the tick before. The tick
// that finds the run over refreshes once more, whatever changed, and ends the watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vn_git/changes.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::view {

inline constexpr std::chrono::milliseconds kWatchPeriod{2000};

// The changed files of a session's worktree against its base, read with git: a background job.
// Nothing when the worktree is missing, the session has no base (a plain folder: git would read
// whatever repository holds the folder) or git fails.
std::optional<std::vector<vn_git::Change>> read_session_changes(const std::filesystem::path& worktree,
                                                                const std::string& base);
// Where a read lands, on the main thread: a list replaces the session's list; a failed read keeps
// the list known before (it is never taken for "no changes").
void land_session_changes(view::AppView& view, int64_t session_id,
                          std::optional<std::vector<vn_git::Change>> changes);

// The branch the session's worktree is on now, as a background read gives it: none for a session
// without a base (a plain folder), a worktree that is gone, a detached HEAD or a failing git.
std::optional<std::string> read_worktree_branch(const std::filesystem::path& worktree, const std::string& base);

// Where that read lands, on the main thread: a session whose stored branch differs from the one its
// worktree is on (renamed with `git branch -m`, or another checked out there) takes that name, so
// that the header, the sidebar and the Git tab show it (the tab's summary is read again). Nothing
// is known from no branch. A store that refuses the write is left as it is: what acts on the branch
// reads the worktree again. Says whether the record changed.
bool follow_worktree_branch(view::AppView& view, int64_t session_id, const std::optional<std::string>& branch,
                            vn_ui::Context& cx);

// Empties the folder listings and review diffs and drops the session's Git tab caches at once,
// then reads its changes (and its worktree's branch, which the record follows) in the background
// and lands them, then runs `then` (also after a failed read, and at once when the session cannot
// be read). No redraw until the result lands.
void refresh_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx,
                             std::function<void(view::AppView&, vn_ui::Context&)> then = {});

// What a watch tick reads of a worktree: its changed files against the base, and the modification
// time and size of each changed file, of the git folder's index, HEAD and HEAD log (staging,
// commits, checkouts) and of each folder the file tree has listed. Two equal stamps mean that
// nothing the code panels show of the worktree changed between them.
struct WorktreeStamp {
  std::vector<vn_git::Change> changes;
  std::vector<std::pair<int64_t, int64_t>> times;
  bool operator==(const WorktreeStamp&) const = default;
};
// A background job. Nothing when the changes cannot be read (as read_session_changes).
std::optional<WorktreeStamp> read_worktree_stamp(const std::filesystem::path& worktree, const std::string& base,
                                                 const std::vector<std::string>& listed_folders);

// Starts the watch of the session's main run; returns at once. Call it right after the run is
// put into the view's `main_runs`. A second watch of the same session ticks on its own and ends
// by the same rule.
void watch_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

// One tick: reads the session's stamp in the background and, when it differs from `last` (or
// cannot be read), empties the code panels' caches, lands the changes and redraws; once the run is
// over, refreshes as refresh_session_changes does. Says whether the session's main run still lasts
// (whether to tick again).
bool refresh_while_running(view::AppView& view, int64_t session_id,
                           const std::shared_ptr<std::optional<WorktreeStamp>>& last, vn_ui::Context& cx);

}  // namespace vendrel::view
