// A session's agent browser as the workbench keeps it: the per-session record, the start on a
// thread of its own, the stop, the viewport, the watchdog (session_browser.cpp); the browser
// tools of the bot and the engines (tool_calls.cpp); the hand-over to the user in a live view
// (live_view.cpp); the panel beside the conversation (panel.cpp) and the control socket's
// actions (actions.cpp).
//
// Everything here runs on the window's thread. Docker and CDP are only ever waited for on short
// threads of their own, whose results come back as agent events.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_browser/browser.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::browser {

using Clock = std::chrono::steady_clock;

enum class BrowserState : uint8_t { Starting = 0, Headless = 1, Live = 2, Stopped = 3 };

// "starting", "headless", "live", "stopped".
std::string_view state_name(BrowserState state);

// A tool call that waits for the browser's start.
struct QueuedCall {
  std::string tool;
  std::string actor;
  vn::Json arguments;
  agents::ToolReply reply;
};

// One session's agent browser. Created on first use, never removed; a stopped browser keeps its
// address and its last screenshot.
struct SessionBrowser {
  BrowserState state = BrowserState::Stopped;
  std::shared_ptr<vn_browser::Browser> browser;
  std::vector<QueuedCall> queued;
  std::string url;
  bool mobile = false;
  uint8_t devtools_tab = 0;
  Clock::time_point last_activity = Clock::now();
  std::optional<Clock::time_point> done_at;
  std::optional<std::string> waiting_human;
  std::optional<std::string> live_url;
  std::optional<Clock::time_point> live_since;
  std::optional<vn::process::Child> live_window;
  uint64_t shot_count = 0;
  std::optional<std::filesystem::path> last_shot;
  uint64_t last_shot_at = 0;

  // Each start counts one; a start result of an earlier attempt is not this browser's.
  uint64_t start_attempt = 0;
  // The live view is being started on its thread (the state stays Headless meanwhile), and who
  // waits to hear how that went.
  bool live_opening = false;
  std::vector<std::function<void(std::optional<std::string>)>> live_waiters;
  // Done when the live view's last start or stop in the container has ended: the next one waits
  // for it, so that a hand-back's stop never runs after a quick re-open's start.
  std::shared_future<void> live_turn;
  // Done when the viewport the record asks for is applied: tool calls wait for it before they
  // act, so that the mobile switch never runs on the window's thread and still comes first.
  std::shared_future<void> viewport_ready;
  // The container's processes as last read (every watchdog tick, off the window's thread).
  std::vector<std::string> processes;
};

// A finished tool call, carried back to the window's thread.
struct BrowserStep {
  std::string tool;
  std::string actor;
  std::string verb;
  std::string target;
  std::string url;
  std::optional<std::filesystem::path> shot;
  agents::ToolResult result;
  agents::ToolReply reply;
  int64_t session = 0;
};

// What an approved navigation carries besides its tool and arguments.
struct BrowserCall {
  std::string actor;
};

// The live view's VNC server and noVNC came up in the container (the address), or not.
struct LiveStarted {
  std::expected<std::string, std::string> result;
  std::shared_ptr<vn_browser::Browser> browser;
  int64_t session = 0;
};

// The live view was stopped in the container and the hand-back screenshot taken (`shot` when it
// was written), with the page's address then.
struct HandedBack {
  std::optional<std::filesystem::path> shot;
  std::string url;
  bool by_user = true;
  // A hand-over request was pending: the bot is told.
  bool pending = false;
  int64_t session = 0;
};

// ---- switches and limits ----

// VN_AGENT_BROWSER is exactly "1".
bool agent_browser_enabled();
// A whole number of seconds with an optional leading "+"; nullopt for anything else.
std::optional<uint64_t> parse_secs(std::string_view text);
// The longest limit a variable sets (about a hundred years): a larger value means the same.
inline constexpr uint64_t kMaxLimitSecs = 100ull * 366 * 24 * 3600;
// The variable read with parse_secs, else `fallback`; at most kMaxLimitSecs.
uint64_t env_secs(const char* name, uint64_t fallback);
// The limits in force, read again on every call.
uint64_t idle_limit_secs();   // VN_BROWSER_IDLE_SECS, 300
uint64_t done_limit_secs();   // VN_BROWSER_DONE_SECS, 60
uint64_t live_limit_secs();   // VN_LIVE_TIMEOUT_SECS, 600
// A limit as the texts say it: "5 minutes", "1 minute", "90 seconds", "1 second".
std::string limit_words(uint64_t secs);
// Whether more than `secs` whole seconds have passed from `since` to `now` (a clock behind
// `since` counts as none).
bool longer_than(Clock::time_point since, Clock::time_point now, uint64_t secs);

// How the workbench starts a browser; tests put a fake in its place. Called on the start thread.
using BrowserFactory = std::function<vn::Result<std::shared_ptr<vn_browser::Browser>>(const std::string& id)>;
void set_browser_factory(BrowserFactory factory);

// ---- lifecycle (session_browser.cpp) ----

// The key that the containers of this user's workbench on `data_folder` carry (their owner label
// and part of their names): this process's from now on. Called once the data folder is held.
std::string claim_containers(const std::filesystem::path& data_folder);
// Removes, in the background, the containers carrying this workbench's key that no browser of
// this process made: what an earlier run left when it was killed together with its guardian.
// Nothing is done where Docker is not installed.
void remove_stray_containers(vn_ui::Context& cx);

// Why `session` can have no browser: "no session {id}" when the store holds no session of that
// id, the store's error when it cannot be read; nothing for a session of the store. Every way to
// a container asks this first.
std::optional<std::string> no_such_session(const view::AppView& view, int64_t session);
// The session's record, made Stopped when missing.
SessionBrowser& session_browser(view::AppView& view, int64_t session);
// The record when the session has one.
SessionBrowser* find_browser(view::AppView& view, int64_t session);
const SessionBrowser* find_browser(const view::AppView& view, int64_t session);

void start_browser(view::AppView& view, int64_t session, vn_ui::Context& cx);
void stop_browser(view::AppView& view, int64_t session, std::string_view reason, vn_ui::Context& cx);
void set_browser_mobile(view::AppView& view, int64_t session, bool mobile, vn_ui::Context& cx);
// The agents' event channel, when their loop runs.
std::optional<agents::AgentSender> agents_sender(const view::AppView& view);
// "{data folder}/shots/{session}".
std::filesystem::path shots_dir(int64_t session);
// The start thread's result, on the window's thread.
void apply_browser_started(view::AppView& view, agents::event::BrowserStarted started, vn_ui::Context& cx);
// The bot's turn ended and no waiting message starts another: the task-done clock starts.
void mark_task_done(view::AppView& view, int64_t session);
// Hands the agents this module's tool calls, event handlers and task-done clock (see
// agents::BrowserHooks); called once at start-up.
void register_with_agents();
// One tick of a session's watchdog; false ends it.
bool watchdog_tick(view::AppView& view, int64_t session, uint64_t attempt, vn_ui::Context& cx);
// The selected session's browser in the state document.
vn::Json browser_state_json(const view::AppView& view, int64_t session);

// Thread bodies.
void start_browser_thread(int64_t session, uint64_t attempt, std::optional<agents::AgentSender> agents);
// Removes the browser's container without waiting for docker (the removal is counted, and a
// normal exit waits for it), then drops this reference.
void remove_browser_container(std::shared_ptr<vn_browser::Browser> browser);
void set_mobile_thread(std::shared_ptr<vn_browser::Browser> browser, bool mobile,
                       std::shared_future<void> before, std::promise<void> done);

// ---- tool calls (tool_calls.cpp) ----

void handle_browser_tool(view::AppView& view, int64_t session, std::string actor, std::string tool,
                         vn::Json arguments, agents::ToolReply reply, vn_ui::Context& cx);
void run_browser_tool(view::AppView& view, int64_t session, std::string actor, std::string tool,
                      vn::Json arguments, agents::ToolReply reply, vn_ui::Context& cx);
// A finished call, on the window's thread: the record, the steps card, the event and the reply.
void apply_browser_step(view::AppView& view, BrowserStep step, vn_ui::Context& cx);
// An approved navigation, on the window's thread.
void apply_browser_approved(view::AppView& view, agents::event::BrowserApproved approved, vn_ui::Context& cx);
// The text under `key`, untrimmed; empty when missing or not text.
std::string string_arg(const vn::Json& arguments, std::string_view key);
// The console lines browser_check reports: all but "debug", "info" and "log".
std::vector<vn_browser::ConsoleLine> warning_lines(const std::vector<vn_browser::ConsoleLine>& lines);
// The verb and target of a step.
std::pair<std::string, std::string> step_words(std::string_view tool, const vn::Json& arguments);
// Sends an issue found in the browser to the bot, for it to delegate the fix.
std::optional<std::string> send_issue_to_engine(view::AppView& view, int64_t session, int64_t message,
                                                vn_ui::Context& cx);

// Thread bodies.
struct ToolJob {
  std::string tool;
  std::filesystem::path shot;
  std::string actor;
  std::string verb;
  std::string target;
  vn::Json arguments;
  std::shared_ptr<vn_browser::Browser> browser;
  std::shared_future<void> viewport_ready;
  agents::ToolReply reply;
  std::optional<agents::AgentSender> agents;
  int64_t session = 0;
};
void browser_tool_thread(ToolJob job);
// The call's result and the page address after it (the screenshot is taken when the tool asks
// for one); shared by the thread and the tests.
BrowserStep run_tool_job(ToolJob& job);
void await_navigation_approval(std::string address, std::string actor, std::string tool, vn::Json arguments,
                               vn::ReplyReceiver<vn_engine::Decision> decision, agents::ToolReply reply,
                               std::optional<agents::AgentSender> agents, int64_t session);

// ---- live view (live_view.cpp) ----

// Told once whether a live view opened: nothing when it did (or was open already), else why not.
using LiveOpened = std::function<void(std::optional<std::string> failure)>;
// Starts the live view; it opens when the container's VNC server answers (an agent event). The
// failure found at once is returned (and told to `opened`); else `opened` is told when the view
// has opened or failed to.
std::optional<std::string> open_live_view(view::AppView& view, int64_t session, vn_ui::Context& cx,
                                          LiveOpened opened = {});
void close_live_view(view::AppView& view, int64_t session, bool by_user, vn_ui::Context& cx);
void apply_live_started(view::AppView& view, LiveStarted started, vn_ui::Context& cx);
void apply_handed_back(view::AppView& view, HandedBack back, vn_ui::Context& cx);
// Starts the live-view window: this program with `--live-view -`, the address written to its
// standard input (a pipe), never on its command line.
vn::Result<vn::process::Child> start_live_window(const std::string& address);
// The live-view window's process exited (closed by hand): it is reaped.
void reap_live_window(SessionBrowser& record);

// ---- panel (panel.cpp) ----

vn_ui::Element render_browser_panel(view::AppView& view, int64_t session, vn_ui::Context& cx);
vn_ui::Element segment_button(std::string id, std::string label, bool active);
vn_ui::Element devtools_tab_button(std::string id, std::string label, bool active);
// "/{rest}" after the third "/" of the URL, else the whole URL.
std::string request_path(std::string_view url);

// ---- control socket (actions.cpp) ----

// The browser's UI actions ("browser_start", "browser_stop", "browser_live", "browser_done",
// "browser_mobile", "browser_tool", "issue_fix"): false for another name. `reply` gets the reply
// line once: at once, or for "browser_live" when the live view has started (or failed to).
bool run_browser_action(view::AppView& view, std::string_view name, std::string_view args, vn_ui::Context& cx,
                        std::function<void(std::string)> reply);

}  // namespace vendrel::browser
