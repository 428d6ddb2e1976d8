// The process: its entry, the live-view window, the start-up of the workbench with the repair of
// what a previous run left half-done (repair.cpp), and the main-thread side of the control socket.
// The workbench's end is in quit.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vendrel/app/control_socket.hpp"
#include "vn_base/channel.hpp"
#include "vn_core/control.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/style.hpp"

namespace vn_ui {
class App;
class Context;
class TextSystem;
}  // namespace vn_ui

namespace vendrel::view {
class AppView;
struct StoreProblem;
}  // namespace vendrel::view
namespace vendrel::app::actions {
class ActionReply;
}

namespace vendrel::app {

// What the executable runs: the live view (`--live-view [URL]` as the first argument), or the
// workbench once it holds its data folder (instance.hpp; a second start on a folder brings the
// first one's window to the front and ends), with the PATH import first. Returns the process's
// exit status.
int main(int argc, char** argv);

// What the workbench prints when GTK cannot open a display: the displays it was given (the
// values of WAYLAND_DISPLAY and DISPLAY, none when unset or empty) and how to run it.
std::string no_display_text(std::optional<std::string_view> wayland, std::optional<std::string_view> x11);

// The live view's URL when the first argument after the program's name is exactly
// `--live-view`: the next argument, else "about:blank". Nothing otherwise (the workbench starts).
std::optional<std::string> live_view_url(const std::vector<std::string>& args);

// A window with a web view on `url` ("Tarrowind · live view", 1300 by 860); "-" reads the address
// from standard input (it may hold a password). Returns when the window is
// closed. Stops the program with "live view window" or "live view webview" when it cannot open.
int run_live_view(const std::string& url);

// The store at `path` opened on a thread of its own, started before GTK: a new store takes
// milliseconds to make (its tables, one sync of the disk), which then pass while GTK starts on
// the window's thread instead of before the window opens.
class StoreOpening {
 public:
  explicit StoreOpening(std::filesystem::path path);
  StoreOpening(const StoreOpening&) = delete;
  StoreOpening& operator=(const StoreOpening&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The opened store, or why it could not be opened; waits for the opening to end. Once only.
  vn::Result<vn_core::store::Store> take();

 private:
  std::filesystem::path path_;
  std::optional<vn::Result<vn_core::store::Store>> result_;
  std::jthread thread_;  // last: joined before the result it writes goes
};

// The fonts (family, size, weight) the window's first frame draws with on an empty data folder:
// its header, sidebar and empty panels. Loading a font (matching it, reading its file, its
// metrics) is most of what the first frame's text costs.
std::vector<vn_ui::TextStyle> first_frame_fonts();
// Loads each font of `styles` into `text`, as a text drawn in it would.
void load_fonts(vn_ui::TextSystem& text, std::span<const vn_ui::TextStyle> styles);

// Everything the workbench does once the UI application runs: the icon, the control socket, the
// store (`store`, opening since before GTK started) and the root view with its repairs, the
// window, the control loop. Runs once, on the main thread; `launched` is when the process
// started. The repairs of what an earlier run left half-done run only when `owns_data_folder`
// (this process holds the data folder's lock).
void start_application(std::chrono::steady_clock::time_point launched, bool owns_data_folder,
                       StoreOpening& store, vn_ui::App& app);

// The workbench when its store cannot be opened: a window over a closed store that shows only the
// problem (store_problem.hpp) and the control loop, which answers `state` and refuses every
// action. No MCP server, no repair, no bot or engine can start.
void start_without_store(view::StoreProblem problem, std::optional<vn::Receiver<ControlRequest>> control,
                         std::chrono::steady_clock::time_point launched, vn_ui::App& app);

// The text of the event added to a session that a restart found still working.
inline constexpr const char* kRestartedEvent = "Tarrowind restarted while the engine was running";
// The same for a session whose bot was answering, without an engine at work; when the answer had
// begun to show, agents::kRestartedAnswerEvent (agents.hpp).
inline constexpr const char* kRestartedBotEvent = "Tarrowind restarted while the bot was answering";

// The session the last run had selected (key-value `selected_session`), when it is a number and
// the store still has that session.
std::optional<int64_t> restored_selection(const vn_core::store::Store& store);

// Repairs what a run that ended without warning left in the store, in two steps. Store errors
// are skipped over: one bad session or message does not stop the others.
//
// First, before the window draws: the answers that were streaming are stored as shown, marked
// cut short, each with the "bot" event agents::kRestartedAnswerEvent. Every session that is not
// archived and still starting, running or waiting for an approval becomes failed with the "error"
// event kRestartedEvent when an engine was running (a run card left unfinished); without one,
// only the bot's turn was cut: it becomes ready, with the "bot" event kRestartedBotEvent unless an
// answer was stored. Returns the sessions that are not archived (id order).
// `answered`: sessions whose answer the start stored from the kept file (with that event already).
std::vector<vn_core::store::Session> repair_sessions_after_restart(vn_core::store::Store& store,
                                                                  const std::vector<int64_t>& answered = {});
// Then, per session: approval, pull-request and hand-over cards still pending or running
// expire; engine-run cards still starting, running or in the background fail.
void repair_cards_after_restart(vn_core::store::Store& store, int64_t session);

// One card to repair: its message and session, the status it was found with and the one it takes.
struct CardRepair {
  int64_t message = 0;
  int64_t session = 0;
  std::string from;
  std::string to;
  bool operator==(const CardRepair&) const = default;
};
// How many repairs the background search gathers before the main thread applies them.
inline constexpr size_t kCardRepairBatch = 256;
// The session's cards that need the repair, none with an id over `max_id`; reads only cards.
std::vector<CardRepair> cards_to_repair(const vn_core::store::Store& store, int64_t session,
                                        int64_t max_id = std::numeric_limits<int64_t>::max());
// Applies the repairs in one transaction; a card whose status is no longer the one it was found
// with (answered in the meantime) is left as it is.
void apply_card_repairs(vn_core::store::Store& store, const std::vector<CardRepair>& repairs);

// The rest of the start-up's repair, once the first frame is drawn. The cards of the sessions:
// found on the background pool through a connection of its own and applied in batches on the
// main thread, each batch in one transaction (an in-memory store: one session per turn of the
// main loop); only cards stored before this call are repaired. The changed files of each session
// in turn on the background pool (one git run at a time, never on the main thread), each result
// stored in the view as it arrives. A session whose worktree is gone is left without changes.
void finish_repair_in_turn(view::AppView& view, std::vector<vn_core::store::Session> sessions,
                           vn_ui::Context& cx);

// Takes each control request off the queue on the main thread, one at a time, and answers it
// with dispatch_control_command. A request whose deadline passed while it waited is dropped
// without running (its client has its "error timeout"). An action whose outcome comes from work
// in the background is answered when that work ends, or with kStillRunningReply at the request's
// deadline if it has not ended by then. Ends when every sender is gone.
void control_loop(vn::Receiver<ControlRequest> requests, std::weak_ptr<view::AppView> view, vn_ui::App& app);

// Gives `reply` kStillRunningReply at `deadline` unless a line was given by then. The timer holds
// the reply weakly: work given up before the deadline answers at once, with its own fallback.
void answer_by_deadline(const app::actions::ActionReply& reply,
                        std::chrono::steady_clock::time_point deadline, vn_ui::App& app);

// Runs one control command against the window and gives `reply` its line: "ok" for `activate`,
// the state document for `state`, the action's reply for `action` (later, on the main thread,
// for an action that waits for work in the background), and for `send` the result of typing
// into the focused text field. "error window closed" when the root view is gone.
void dispatch_control_command(const vn_core::control::ControlCommand& command,
                              const std::weak_ptr<view::AppView>& view, vn_ui::App& app,
                              app::actions::ActionReply reply);

}  // namespace vendrel::app
