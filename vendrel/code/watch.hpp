// Keeps the code panels current while an engine edits a session's worktree: every 2 seconds of
// the session's main run its changed files are read again (in the background) and the window
// redraws; the tick that finds the run over refreshes once more and ends the watch.
#pragma once

#include <chrono>
#include <cstdint>

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::changes {

inline constexpr std::chrono::milliseconds kWatchPeriod{2000};

// Starts the watch of the session's main run; returns at once. Call it right after the run is
// put into the view's `main_runs`. A second watch of the same session ticks on its own and ends
// by the same rule.
void watch_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

// One tick: refreshes the session's changed files, asks for a redraw, and says whether the
// session's main run still lasts (whether to tick again).
bool refresh_while_running(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

}  // namespace vendrel::changes
