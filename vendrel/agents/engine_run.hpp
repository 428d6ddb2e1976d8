// Engine runs: a bot's delegation (or a continuation decided when a run ends) starts an engine
// over ACP in the session worktree or in a lane of its own; a background job speaks ACP with it
// while a forwarding thread passes its events to the main thread; the run's end merges a lane,
// notifies, and reports back to the bot.
//
// Files: engine_run.cpp (the start), run_job.cpp (the job and the forwarder), run_end.cpp (the
// end, the lane merge, the report and the account fail-over), run_record.cpp (the run message).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vn_base/error.hpp"
#include "vn_core/mcp_servers.hpp"
#include "vn_git/changes.hpp"

namespace vendrel::agents {

// A run that is not the session's main run: in a lane of its own, or in the shared worktree.
struct ParallelRun {
  // The project folder the lane belongs to; empty for a run in the shared worktree.
  std::filesystem::path repo;
  // The lane's worktree; the session worktree for a shared run.
  std::filesystem::path folder;
  // The lane's branch; the session's branch for a shared run.
  std::string branch;
  int64_t session = 0;
  bool own = false;
  // The run's engine, so that stopping the session's runs reaches it; none while its lane is
  // being made.
  std::shared_ptr<vn_engine::AcpClient> client;
};

// What the run's job and its forwarder learn of the engine's activity; the run card's stop button
// reaches it through the view. Each mutex guards one value and is held for a moment only.
struct RunActivity {
  static std::shared_ptr<RunActivity> make() { return std::make_shared<RunActivity>(); }

  // Tool calls the engine reported as running in the background.
  std::set<std::string> background() const;
  void add_background(std::string id);
  // When the latest engine event arrived.
  std::optional<std::chrono::steady_clock::time_point> last_event() const;
  void touch(std::chrono::steady_clock::time_point now);

  std::atomic<uint64_t> notifications{0};
  std::atomic<bool> stop_waiting{false};
  // Events the engine host put on the run's channel, and those the forwarder has passed on.
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> forwarded{0};

  // Counts the sends on the run's channel (its waker); install before the forwarder starts.
  static void count_sends(vn::Receiver<vn_engine::AcpEvent>& events,
                          const std::shared_ptr<RunActivity>& activity);
  // Waits (at most `limit`) until the forwarder has passed on every event the host had sent
  // when this was called: the prompt's reply comes after the engine's earlier updates, but the
  // forwarder may still be working through them.
  void wait_forwarded(std::chrono::milliseconds limit) const;
  // Counts one event passed on and wakes wait_forwarded.
  void note_forwarded();

  // The permission mode of a run that follows the window's mode (every run but the autopilot's):
  // its ACP id ("default", "bypassPermissions", ...) as the window shows it now. Main thread:
  // set once at the start, before the job runs.
  void follow_mode(std::string acp_id);
  // The window shows a new mode. When the run's prompt is under way with its engine in a preset
  // that the engine changes only from its next turn and that lets it do more than `acp_id` allows
  // (an engine of approval presets in "full-access", the mode now stricter), the turn is marked
  // stopped for the mode labelled `label` and the function that cancels the prompt is returned:
  // call it off the window's thread. Otherwise nothing is returned.
  std::function<void()> want_mode(std::string acp_id, std::string label);
  // The mode the window shows now, as an ACP id; `fallback` for a run that does not follow it.
  std::string wanted_mode(std::string_view fallback) const;
  // A parallel run's part of a new mode the window shows (the session's main run is sent it through
  // the session's lane): while the run's prompt is under way with an engine whose modes apply at
  // once (not one of approval presets), `mode` is sent to the run's engine session, off the window's
  // thread, one send at a time and the latest change winning. Otherwise nothing is sent.
  void send_mode_in_turn(PermissionMode mode);
  // True while a mode is being sent to the run's engine, or waits to be.
  bool sending_mode() const { return mode_lane_.busy(); }
  // Opens the run's prompt with its engine in `engine_mode` (the engine's own id, as set on the
  // session `opened`), `cancel` ending it and `send_mode` telling its engine session a new mode
  // (blocking: called on the run's mode lane). False, opening nothing, when the window's mode asks
  // for another engine mode by now: set that one and try again.
  bool begin_turn(const vn::Json& opened, std::string engine_mode, std::function<void()> cancel,
                  std::function<void(PermissionMode)> send_mode);
  // Closes the prompt; the label of the mode it was stopped for, if it was.
  std::optional<std::string> end_turn();

 private:
  mutable std::mutex mode_mu_;
  std::optional<std::string> wanted_mode_;
  bool in_turn_ = false;
  vn::Json turn_opened_;
  std::string turn_mode_;
  std::function<void()> cancel_turn_;
  std::function<void(PermissionMode)> send_mode_;
  ModeLane mode_lane_;
  std::optional<std::string> stopped_for_;
  mutable std::mutex forwarded_mu_;
  mutable std::condition_variable forwarded_cv_;
  mutable std::mutex background_mu_;
  std::set<std::string> background_;
  mutable std::mutex last_event_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_event_;
};

// ---- the start (engine_run.cpp) ----

// What a start ends with: the run message of the started run, or the error text for the bot.
using StartResult = std::expected<int64_t, std::string>;
using StartDone = std::function<void(view::AppView&, StartResult, vn_ui::Context&)>;

// What a start asks for beyond the engine and the prompt.
struct RunOptions {
  // "own": a lane of its own; "shared": the session's worktree; anything else: the default (a
  // lane of its own only beside a running main run).
  std::string worktree;
  bool autopilot = false;
  // The autopilot run this one continues: its id and its start (Unix seconds).
  std::optional<std::pair<std::string, double>> continuation;
};

// How far a start got on the main thread.
namespace start {
struct Started {
  int64_t message = 0;  // the run message
};
struct Refused {
  std::string why;
};
// The rest goes on in the background (a lane's worktree being made, an autopilot registration
// being read), which reports the outcome itself.
struct InBackground {};
}  // namespace start
using StartOutcome = std::variant<start::Started, start::Refused, start::InBackground>;

// Starts an engine run for a session on the main thread, and calls `done` with the outcome: at
// once, or once the background work it waits for is over (the lane's worktree of a run in a lane
// of its own; the workspace's companion-tool registration for an autopilot run). The worktree wish
// counts once the engine checks pass. On success the run message exists, the engine runs and its
// job and forwarder are started. A failure after the run message was written marks the message
// failed, restores the session's status, removes a lane made for it and forgets its account. A
// view that is gone before that work is over calls nothing.
void start_engine_run(view::AppView& view, int64_t session, std::string_view engine, std::string_view model,
                      std::string_view prompt, std::string_view reason, RunOptions options, vn_ui::Context& cx,
                      StartDone done);

// Stops the engines of every run of the session, each with its whole process group (in the
// background: the host waits a short grace before its SIGKILL). Each run then ends as failed
// through its job's RunEnded, like any run whose engine went away.
void stop_engine_runs(view::AppView& view, int64_t session, vn_ui::Context& cx);

// The caller key of an engine's run in a session: "engine/{session}/{engine}", every space of
// the engine's name written "%20".
std::string engine_mcp_key(int64_t session, std::string_view engine);

// The workbench's own MCP server as an ACP HTTP server entry for an engine; `token` is the run's
// own, issued for engine_mcp_key(session, engine).
vn::Json app_mcp_server_entry(uint16_t port, std::string_view token, int64_t session,
                              std::string_view engine);

// The lane branch "{branch}-p{n}-{stamp}" and its folder under "{project}/.worktrees" (the branch
// with every "/" made "-").
std::pair<std::string, std::filesystem::path> lane_of(const std::filesystem::path& project,
                                                      std::string_view branch, size_t n, int64_t stamp);

// The text refusing a further parallel run of a session that already has `running` of them.
std::string parallel_cap_text(size_t running, bool has_main_run);

// At most this many parallel runs per session.
inline constexpr size_t kMaxParallelRuns = 4;

// ---- the job and the forwarder (run_job.cpp) ----

// The waits of the background phase, in units of `unit` (one second in the workbench; tests
// shrink it): a tick each unit, done after 7 quiet units when every background call reported,
// after 599 when some did not, and at 1800 from the start of the wait whatever happens.
struct RunWaits {
  std::chrono::milliseconds unit{1000};
  int64_t quiet_after_all = 7;
  int64_t quiet_after_some = 599;
  int64_t longest = 1800;
};

// Everything the job owns.
struct EngineRunJob {
  std::filesystem::path workspace;
  std::vector<vn::Json> servers;
  // The project's MCP servers, added to `servers` by the job once their secrets are read from
  // `secrets` (the keyring may wait for its unlock prompt: never on the window's thread).
  int64_t project = 0;
  std::vector<vn_core::mcp_servers::McpServer> project_servers;
  std::shared_ptr<const vn_core::mcp_servers::SecretBackend> secrets;
  std::string engine;
  std::string model;
  std::string prompt;
  // Image attachments as (media type, path), read and encoded by the job into ACP image blocks.
  std::vector<std::pair<std::string, std::string>> images;
  std::shared_ptr<vn_engine::AcpClient> client;
  std::shared_ptr<RunActivity> activity;
  int64_t session = 0;
  int64_t message = 0;
  std::string mode = "default";
  RunWaits waits;
  // The run's MCP token (when it was given the workbench's server), revoked when the run ends.
  vn_core::mcp::Grant grant;
  // False when the user chose to run without the repository's own settings (project_trust.hpp):
  // the engine is asked to load the user's settings only.
  bool project_settings = true;
};

// Speaks ACP with the engine from initialize to the end of the prompt, waits for background work,
// kills the engine with its process group and sends RunEnded. Blocks; runs on the background pool.
void engine_run_job(EngineRunJob job, AgentSender agents_tx);

// Passes every event of the run on as Engine {event, session, message} until the run's channel is
// closed, keeping the activity record. The body of a thread of its own.
void forward_engine_events(vn::Receiver<vn_engine::AcpEvent> events, std::shared_ptr<RunActivity> activity,
                           AgentSender agents_tx, int64_t session, int64_t message);

// Whether the background wait is over after `elapsed` units since its start, `idle` units since
// the last engine event, with `notified` of `count` background calls reported.
bool background_wait_over(const RunWaits& waits, bool stop, uint64_t count, uint64_t notified, int64_t idle,
                          int64_t elapsed);

// What a working engine run of this window is waiting on, for its live line and its card: past
// kBotSilentAfterSecs without an event of its engine (counted from `started`, the run's start in
// Unix seconds, while it has sent none) "no output for 2m 05s", else nothing. `now` is the Unix
// clock of the drawing.
std::string run_wait_text(const view::AppView& view, int64_t message, int64_t started, int64_t now);

// ---- the end (run_end.cpp) ----

// Closes a run on the main thread: forgets it, merges its own lane (in the background), notifies,
// sets the session's status and the message's end, and then continues it once (account or time
// limit) or reports to the bot. An event of a run no longer tracked changes nothing.
void finish_engine_run(view::AppView& view, int64_t session, int64_t message,
                       std::expected<std::string, std::string> outcome, vn_ui::Context& cx);

// A bot turn that failed for its account starts again on another one (or resumes afresh).
void fail_over_bot_account(view::AppView& view, int64_t session, vn_ui::Context& cx);

// What merging a lane did: the lane note for the report, and whether it was merged.
struct LaneMerge {
  bool merged = false;
  std::string error;
};

// Merges a lane into the session worktree: its commits, then its uncommitted work as a binary
// patch; the lane's worktree and branch are removed on success. When a three-way apply fails,
// the session worktree is left without conflict state. Runs git: not on the main thread.
LaneMerge merge_lane(const std::filesystem::path& session_worktree, const ParallelRun& lane);

// The eleven values of the report to the bot.
struct RunReport {
  std::string engine;
  std::string model;
  std::expected<std::string, std::string> outcome;
  std::string lane_note;
  std::string autopilot_note;
  std::vector<vn_git::Change> changes;
  std::string final_text;
  std::string account_note;
};

std::string report_text(const RunReport& report);

// The last `count` characters of a text (whole UTF-8 characters).
std::string last_chars(std::string_view text, size_t count);

// The final "autopilot_run" object of a run from the companion tool's record and the earlier one.
vn::Json final_autopilot_object(const vn::Json& record, const vn::Json& earlier);
// "autopilot done (3/4 slices)" and its kin, from the final object.
std::string autopilot_line(const vn::Json& final_object);

}  // namespace vendrel::agents
