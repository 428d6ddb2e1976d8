// The agent side's door to the main thread: the events that background jobs (bot turns, engine
// runs, the MCP server's tool calls, permission requests) send on the agents channel, the loop
// that applies them to the root view one at a time, and the handlers of each kind.
//
// Files: events.cpp (the loop, the dispatcher and the small kinds), bot_output.cpp (bot output
// and the end of a turn), tool_calls.cpp (tool calls on the main thread), tools.cpp (the MCP tool
// handler and caller keys), catalogue.cpp (engines and quota for the bot).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vendrel/view/view.hpp"
#include "vn_base/channel.hpp"
#include "vn_base/json.hpp"
#include "vn_bot/prompt.hpp"
#include "vn_bot/turn.hpp"
#include "vn_core/mcp.hpp"
#include "vn_engine/approver.hpp"
#include "vn_engine/client.hpp"
#include "vn_engine/events.hpp"
#include "vn_engine/session.hpp"

namespace vn_browser {
class Browser;
}
namespace vendrel::browser {
struct BrowserStep;
struct BrowserCall;
}  // namespace vendrel::browser
namespace vn_ui {
class App;
class Context;
}  // namespace vn_ui

namespace vendrel::agents {

// What a tool call is answered with: the tool's JSON result, or an error text.
using ToolResult = std::expected<vn::Json, std::string>;
// The one-slot reply of a tool call; a reply to an asker that gave up is dropped.
using ToolReply = vn::ReplySender<ToolResult>;

// A tool call's text argument, trimmed; missing or not a JSON string reads as empty.
std::string text_arg(const vn::Json& args, std::string_view key);
// Answers a tool call with an error text.
void refuse(ToolReply& reply, std::string text);

// The ACP session of a session's main run and its session/new result.
struct RunSession {
  std::string acp_session;
  vn::Json opened;
};

namespace event {

struct Bot {
  int64_t session = 0;
  vn_bot::BotEvent event;
};
struct TurnEnded {
  int64_t session = 0;
  // Set when the turn's job could not prepare what claude needs (its MCP configuration file):
  // the system's error text, and claude never ran.
  std::optional<std::string> not_started;
};
struct Engine {
  vn_engine::AcpEvent event;
  int64_t session = 0;
  int64_t message = 0;
};
struct Models {
  std::string engine;
  std::vector<vn_engine::ModelOption> models;
};
struct RunEnded {
  // The stop reason, or an error text.
  std::expected<std::string, std::string> outcome;
  int64_t session = 0;
  int64_t message = 0;
};
struct Permission {
  vn_engine::PermissionRequest request;
  vn::ReplySender<vn_engine::Decision> reply;
  int64_t session = 0;
  // The run message of the asking engine run; 0 when unknown.
  int64_t message = 0;
};
struct AutopilotPermission {
  vn_engine::PermissionRequest request;
  vn::ReplySender<vn_engine::Decision> reply;
  int64_t session = 0;
  int64_t message = 0;
};
// An asker of the session stopped waiting for its answer (its time ran out).
struct PermissionAbandoned {
  int64_t session = 0;
};
struct ToolCall {
  // The caller key: "bot/<session>" or "engine/<session>/<engine>".
  std::string scope;
  std::string tool;
  vn::Json arguments;
  ToolReply reply;
};
struct BrowserStarted {
  std::expected<std::shared_ptr<vn_browser::Browser>, std::string> result;
  int64_t session = 0;
  // The start it answers (the record's start_attempt then).
  uint64_t attempt = 0;
};
struct AdvisorAnswered {
  std::expected<std::string, std::string> result;
  std::string step;
  ToolReply reply;
  int64_t message = 0;
};
struct BackgroundWait {
  int64_t session = 0;
  int64_t message = 0;
  uint64_t count = 0;
};
struct RunSessionOpened {
  std::string acp_session;
  vn::Json opened;
  int64_t session = 0;
  int64_t message = 0;
};
struct ToolList {
  std::string scope;
  vn::ReplySender<bool> reply;
};
// A direct command of the bot has finished.
struct CommandOutput {
  int32_t exit = 0;
  std::string output;
};
struct CommandDone {
  std::expected<CommandOutput, std::string> result;
  std::string command;
  ToolReply reply;
  int64_t session = 0;
};
struct BrowserStepDone {
  std::shared_ptr<browser::BrowserStep> step;
};
struct BrowserApproved {
  std::string tool;
  vn::Json arguments;
  std::shared_ptr<browser::BrowserCall> call;
  ToolReply reply;
  int64_t session = 0;
};

}  // namespace event

// One message on the agents channel; the kinds in their fixed order.
struct AgentEvent {
  using Value =
      std::variant<event::Bot, event::TurnEnded, event::Engine, event::Models, event::RunEnded,
                   event::Permission, event::AutopilotPermission, event::ToolCall, event::BrowserStarted,
                   event::AdvisorAnswered, event::BackgroundWait, event::RunSessionOpened, event::ToolList,
                   event::CommandDone, event::BrowserStepDone, event::BrowserApproved,
                   event::PermissionAbandoned>;
  Value value;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, AgentEvent> && std::is_constructible_v<Value, T&&>)
      AgentEvent(T&& v)  // NOLINT: implicit on purpose, so events are sent as their kind
      : value(std::forward<T>(v)) {}
};

using AgentSender = vn::Sender<AgentEvent>;

// A session's running bot turn, from its start to its end.
struct BotTurnRecord {
  std::string text;
  // (media type, path of the stored copy)
  std::vector<std::pair<std::string, std::string>> images;
  int64_t started = 0;  // Unix seconds
  std::optional<int64_t> account;
  // Why the turn failed in a way its end can act on: "resume", "limit" or "login".
  std::optional<std::string> failure;
  // The turn is itself a restart on another account; it is not restarted again.
  bool failover = false;
  // The bot could not run or its turn ended in an error that no restart takes care of.
  bool failed = false;
  // Unix seconds of claude's last output in this turn (the start until it prints).
  int64_t last_output = 0;
  // While claude sends a refused request again: "API error 529, retrying (4 of 10)".
  std::optional<std::string> retrying;
  // The answer streaming now is kept in the store as it grows (streaming_answer_key), at most
  // every kStreamKeepDelay: whether a keep is due, and whether the setting holds anything.
  bool stream_keep_scheduled = false;
  bool stream_kept = false;
  // The workbench ended while an answer streamed: what was shown is stored, marked cut short, and
  // nothing more of this turn is.
  bool cut_short = false;

  // claude names each tool of the workbench's it calls in its output (a tool_use block) before it
  // makes the call, but the two come apart: the output through the turn's thread, the call through
  // the MCP endpoint's. A call taken before its block would put its card or question in the
  // conversation ahead of the words the bot wrote before it, so it waits here for its block, for
  // at most kEarlyToolCallWait.
  struct EarlyCall {
    event::ToolCall call;
    uint64_t id = 0;
  };
  std::vector<EarlyCall> early_calls;
  uint64_t early_calls_made = 0;
  // By tool name: blocks read that no call has answered yet, and calls that went without their
  // block (their time ran out), whose blocks, read late, are not counted for the next call.
  std::unordered_map<std::string, int> announced;
  std::unordered_map<std::string, int> unannounced;
};

// ---- the loop (events.cpp) ----

// Drains `events` on the main thread for as long as the view lives: every event is applied with
// handle_agent_event in the order it was sent. Ends when every sender is gone or the view is
// released (the event that finds it gone is dropped). Woken by the channel, never by a timer.
void agent_event_loop(std::weak_ptr<view::AppView> view, vn::Receiver<AgentEvent> events, vn_ui::App& app);

// Applies one event to the view, then redraws it.
void handle_agent_event(view::AppView& view, AgentEvent event, vn_ui::Context& cx);

// The JSON array stored under "models:{engine}": objects {"value", "name", "description"}.
vn::Json models_json(const std::vector<vn_engine::ModelOption>& models);

// The conversation text of a finished direct command.
std::string command_text(const std::expected<event::CommandOutput, std::string>& result,
                         std::string_view command);

// ---- bot output (bot_output.cpp) ----

// The streamed text of a turn keeps at most this many bytes (its newest part, cut at a UTF-8
// character boundary): the live bubble shows the end of the answer, and the whole answer arrives
// again as a finished text block.
inline constexpr size_t kStreamingTextLimit = 64 * 1024;

// The setting that holds a session's answer while it streams, {"text": what is shown}, so that an
// end the process cannot act on (kill -9) leaves it for the next start; "" once it is stored.
std::string streaming_answer_key(int64_t session);
inline constexpr std::chrono::milliseconds kStreamKeepDelay{250};
// Under an answer that was cut short.
inline constexpr std::string_view kCutShortNote = "Cut off: the workbench ended before this answer was finished.";
// The workbench's end, on the window's thread: each answer still streaming is stored as it is
// shown, its body marked "cut_short": true; the rest of its turn is not stored.
void keep_cut_short_answers(view::AppView& view, vn_ui::Context& cx);
// A start, before the window: each answer an earlier run was streaming when it ended without a
// say (kill -9, a crash) is stored from its setting, marked cut short, and the setting cleared (in
// the caller's transaction: one commit). The sessions whose answer was stored.
std::vector<int64_t> repair_cut_short_answers(vn_core::store::Store& store);
// The "bot" event of a session whose answer a start stored as it was shown, cut short.
inline constexpr const char* kRestartedAnswerEvent =
    "Tarrowind restarted while the bot was answering: its answer is kept as far as it was shown";
// The body of an answer stored as it was shown when it was cut short: {"text", "cut_short": true}.
vn::Json cut_short_answer(std::string text);
// Drawn after the streamed text while it grows; its Markdown is parsed with it.
inline constexpr std::string_view kLiveCursor = "\u258d";

// Appends a delta to a streamed text, keeping it within kStreamingTextLimit (trimmed only once
// it has grown to twice the limit, so that a long answer costs amortised constant time per
// delta).
void append_streaming_text(std::string& text, std::string_view delta);

void handle_bot_event(view::AppView& view, int64_t session, const vn_bot::BotEvent& event, vn_ui::Context& cx);

// A turn whose claude has printed nothing for this long says so while it waits; so does an
// engine run whose engine has sent nothing.
inline constexpr int64_t kBotSilentAfterSecs = 60;
// "no output for 2m 05s" (or "1h 02m") once `silent` seconds reach kBotSilentAfterSecs, else nothing.
std::string silence_text(int64_t silent);
// What a thinking turn is waiting on, for its live row: claude's retry ("API error 529, retrying
// (4 of 10)"), else past kBotSilentAfterSecs without output "no output for 2m 05s", else nothing.
std::string bot_wait_text(const BotTurnRecord& turn, int64_t now);
// Posts a note of the workbench into a session's conversation (role "system"); a note the store
// refuses is kept and stored later, the session saying so (unsaved.hpp).
void add_system_message(view::AppView& view, int64_t session, std::string text, vn_ui::Context& cx);
// Ends a session's turn: the oldest queued message starts the next one, else the session is ready,
// or failed when the turn failed.
void handle_turn_ended(view::AppView& view, int64_t session, vn_ui::Context& cx);
// The session's status once its bot is done, unless a run or an approval of the session still
// decides it: a failed turn makes a starting, running or ready session failed; a turn that went
// through makes a starting or running session ready, and so a session that only its bot's failure
// had made failed.
void settle_after_turn(view::AppView& view, int64_t session, bool failed, vn_ui::Context& cx);

// ---- tool calls on the main thread (tool_calls.cpp) ----

// A call of a running bot turn waits for its tool's block in claude's output (BotTurnRecord),
// at most this long.
inline constexpr std::chrono::milliseconds kEarlyToolCallWait{2000};

void handle_tool_call(view::AppView& view, event::ToolCall call, vn_ui::Context& cx);
// A tool block read from a turn's output (BotEvent::ToolUse, claude's name for the tool): the
// first call of that tool waiting for its block goes on, or the next call that comes need not wait.
void tool_block_read(view::AppView& view, int64_t session, std::string_view name, vn_ui::Context& cx);
// The turn is over: the calls still waiting for their blocks go on, in the order they came.
void release_early_calls(view::AppView& view, int64_t session, vn_ui::Context& cx);

// The reply of a delegation that started a run: {"started": true, "engine", "model",
// "autopilot"}, autopilot true only when the started run's message `run_message` says so.
vn::Json delegation_reply(const view::AppView& view, std::string_view engine, std::string_view model,
                          int64_t run_message);

// ---- tools served over MCP (tools.cpp) ----

// How long a caller on an MCP connection waits for the main thread.
struct ToolWaits {
  std::chrono::milliseconds call{std::chrono::seconds(120)};
  std::chrono::milliseconds advisor{std::chrono::seconds(900)};
  std::chrono::milliseconds list{std::chrono::seconds(5)};
};

// The workbench's MCP tool handler: it lists the tools each caller may see and carries every
// call to the main thread through the agents channel, waiting for its reply.
class AppToolHandler : public vn_core::mcp::ToolHandler {
 public:
  explicit AppToolHandler(AgentSender agents_tx, ToolWaits waits = {});
  vn::Json tools(std::string_view scope) override;
  vn::Result<vn::Json> call(std::string_view scope, std::string_view name, vn::Json arguments) override;

 private:
  AgentSender agents_tx_;
  ToolWaits waits_;
};

// The engine-side tool asking the advisor.
vn::Json ask_advisor_tool();

// Whether the agent browser is on: VN_AGENT_BROWSER is exactly "1".
bool agent_browser_enabled();

// What the agents hand to the session browser. The browser module sits beside the agents and
// includes them, so it registers these (browser::register_with_agents) rather than the agents
// including it. Unregistered, a browser tool call is refused and the browser's events are dropped.
struct BrowserHooks {
  std::function<void(view::AppView&, int64_t session, std::string actor, std::string tool, vn::Json arguments,
                     ToolReply reply, vn_ui::Context&)>
      tool_call;
  std::function<void(view::AppView&, event::BrowserStarted, vn_ui::Context&)> started;
  std::function<void(view::AppView&, std::shared_ptr<browser::BrowserStep>, vn_ui::Context&)> step_done;
  std::function<void(view::AppView&, event::BrowserApproved, vn_ui::Context&)> approved;
  // A session's bot turn ended with no turn after it.
  std::function<void(view::AppView&, int64_t session)> task_done;
};
void set_browser_hooks(BrowserHooks hooks);
const BrowserHooks& browser_hooks();

// The session and the name a caller key stands for: the session's bot name (or "bot") for
// "bot/<id>", the engine's name (with "%20" read as a space; "engine" when absent) for
// "engine/<id>/<name>"; nothing for another kind, an id that is no number, or a bot scope
// whose session cannot be read.
std::optional<std::pair<int64_t, std::string>> parse_tool_scope(const view::AppView& view,
                                                                std::string_view scope);

// ---- engine catalogue (catalogue.cpp) ----

// The engine as the bot is told about it: its models, quota label and why it cannot run now.
vn_bot::EngineEntry engine_catalogue(const view::AppView& view, const KnownEngine& engine);
vn_bot::EngineEntry engine_catalogue(const view::AppView& view, const KnownEngine& engine,
                                     int64_t now);

// "codex" when the command line (command and arguments) mentions codex in any case, else
// "claude".
std::string account_kind_of(const vn_engine::EngineSpec& spec);

// How long until `t` (Unix seconds): "now", "in 5m", "in 2h 05m", "in 1d 3h".
std::string time_until_label(int64_t t);
std::string time_until_label(int64_t t, int64_t now);

// ---- clocks ----

// Unix time in whole seconds / milliseconds; 0 when the clock is before 1970.
int64_t now_secs();
int64_t now_millis();

}  // namespace vendrel::agents
