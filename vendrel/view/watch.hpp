// A session's changed files, the state the code panels, the sidebar and a run's end all read, and
// their refresh. While an engine edits a session's worktree they are read again (in the
// background) every 2 seconds of the session's main run and the window redraws; the tick that
// finds the run over refreshes once more and ends the watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// Empties the folder listings and review diffs and drops the session's Git tab caches at once,
// then reads its changes in the background and lands them, then runs `then` (also after a failed
// read, and at once when the session cannot be read). No redraw until the result lands.
void refresh_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx,
                             std::function<void(view::AppView&, vn_ui::Context&)> then = {});

// Starts the watch of the session's main run; returns at once. Call it right after the run is
// put into the view's `main_runs`. A second watch of the same session ticks on its own and ends
// by the same rule.
void watch_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

// One tick: refreshes the session's changed files, asks for a redraw, and says whether the
// session's main run still lasts (whether to tick again).
bool refresh_while_running(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

}  // namespace vendrel::view
