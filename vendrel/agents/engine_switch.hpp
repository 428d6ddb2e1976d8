// Moving a session to another engine while it works: the main run is stopped and its message
// marked, the choice is recorded for the next run the session starts, and the bot is asked to
// hand the task over to the chosen engine in the same worktree.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/view/view.hpp"
#include "vn_git/changes.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::agents {

inline constexpr std::string_view kSwitchBusy = "The bot is busy; switch the engine when it has answered.";

// The engine part of a session's engine text: what comes before the first " · ".
std::string_view current_engine(std::string_view engine_text);

// The text of a run stopped by a switch: its old text and the note naming the new engine.
std::string stopped_run_text(std::string_view old_text, std::string_view engine);

// The bot's prompt that starts the handoff: the two engines, the session's task and its changed
// files with their line counts.
std::string handoff_prompt(std::string_view from, std::string_view to, std::string_view task,
                           const std::vector<vn_git::Change>& changes);

// Stops the session's main run, if it has one: it leaves engine_clients, main_runs and
// run_sessions at once and its engine is stopped with its process group on the background pool
// (stopping waits a short grace for the engine). Returns the run's message id when it was
// tracked.
std::optional<int64_t> stop_main_run(view::AppView& view, int64_t session, vn_ui::Context& cx);

// Switches the session to `engine` (main thread). Fails, changing nothing, when the session
// cannot be read, the engine is unknown or not installed, or the session's bot is thinking.
// Switching to the current engine does nothing. Otherwise the main run is stopped, its message
// marked "failed" with the stopped note, the event and the user's message are written, the
// choice recorded in engine_switches, and once the session's changes have been measured off the
// main thread the bot's turn starts with the handoff prompt.
std::expected<void, std::string> switch_session_engine(view::AppView& view, int64_t session,
                                                       std::string_view engine, vn_ui::Context& cx);

}  // namespace vendrel::agents
