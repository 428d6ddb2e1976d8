// An engine: a coding agent started as a child process and spoken to over ACP (JSON-RPC 2.0,
// one JSON object per line on its standard input and output).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/json.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/process.hpp"
#include "vn_engine/approver.hpp"
#include "vn_engine/events.hpp"

namespace vn_engine {

// How to start an engine.
struct EngineSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  // Model names known for the engine, its default model list.
  std::vector<std::string> models;
  // Variables set for the engine, applied in order of name.
  std::map<std::string, std::string> env;

  static EngineSpec claude_code();
  static EngineSpec codex();

  bool operator==(const EngineSpec&) const = default;
};

// The engine's standard input; every message goes through write_message under its lock.
struct EngineInput {
  std::mutex mu;
  vn::Fd fd;
};

// What a reply slot receives: the reply's "result", or its "error" member as the unexpected side.
using Reply = std::expected<vn::Json, vn::Json>;

// Requests of the workbench that wait for their reply, by id.
struct PendingRequests {
  std::mutex mu;
  std::unordered_map<int64_t, vn::ReplySender<Reply>> slots;
  // Set once the engine's output has ended: no reply can come any more, for the reason `why`.
  bool ended = false;
  std::string why;
};

// Requests of the engine answered at once, each on a thread of its own. A request past this
// gets an error reply at once (code -32000, "too many requests in progress"); it is not queued,
// since a well-behaved engine never has this many waiting and a broken one would only grow it.
inline constexpr size_t kMaxRequestHandlers = 64;

// How long an engine may take to answer `initialize`: an engine answers it at once (before any
// model is asked), so one that has not within this is taken for stuck.
inline constexpr std::chrono::seconds kInitializeTimeout{30};

// The commands an engine runs in process groups of their own. While one of its execute tool
// calls is open, the engine's descendants are looked at every kCommandScan; each group they made
// is put on the process's record of groups (orphans.hpp) and reported as a CommandGroup event.
// Stopping the engine stops these groups with it. A session that a command's process made for
// itself (a daemon a commit hook starts) is no command's: it is set apart (orphans.hpp) whenever
// it is seen, and left running.
inline constexpr std::chrono::milliseconds kCommandScan{250};
// How often the engine's descendants are looked at while no execute call is open.
inline constexpr std::chrono::milliseconds kIdleScan{1000};
struct CommandWatch {
  std::mutex mu;
  std::condition_variable cv;
  // Execute tool calls not yet completed or failed.
  std::set<std::string> open;
  std::vector<vn::process::GroupOf> groups;
  // Groups seen below the engine while no execute call was open: none of them is a command's (a
  // daemon the engine set apart before).
  std::set<pid_t> before;
  // Groups a look between calls found, taken for set apart when the next look finds them too
  // and no call opened meanwhile: a call whose line was not read yet at the first look may have
  // started its command already.
  std::set<pid_t> maybe_apart;
  pid_t engine = -1;
  // The engine's output ended or the engine was stopped: no more events, no more scans.
  bool ended = false;

  // Notes a tool call or its update (only execute calls are followed).
  void note(const AcpEvent& event);
  // Between execute calls: takes the groups below the engine for ones set apart (and sets them
  // apart, orphans.hpp), each when a second look finds it or, `at_once`, at this look (the
  // engine's reader looks so before it hands on a request: what the engine started before it
  // asked was reported before it asked). Does nothing while a call is open.
  void note_apart(bool at_once = false);
  // Looks for new groups below the engine's group; returns those not known before (and keeps
  // them).
  std::vector<vn::process::GroupOf> scan();
};

// The end of what the engine wrote on standard error, kept for the reason of its exit: an engine
// that dies (an npx that cannot fetch its package, an adapter that throws) says why there, often
// before a stack trace and the runtime's version line.
inline constexpr size_t kStderrTail = 16384;
struct EngineStderr {
  std::mutex mu;
  std::condition_variable cv;
  std::string tail;
  bool ended = false;

  // Reads `err` to its end, keeping its last kStderrTail bytes.
  static void read(vn::Fd err, std::shared_ptr<EngineStderr> into);
  // Its last line that reads as an error (`reads_as_error`), once standard error has ended or
  // `wait` has passed; empty when there is none. An adapter's log lines are not its reason.
  std::string last_error_line(std::chrono::milliseconds wait);
};

// Whether a line of an engine's standard error says something went wrong ("Error: …",
// "npm error 404 …", "panic: …", "… No such file or directory"); a stack frame ("at …") does not.
bool reads_as_error(std::string_view line);

// Why an engine's output ended: "engine exited", then how the engine ended when it has ("(exit
// status 1)", "(signal SIGSEGV, core dumped)"), then ": " and its last error line when it wrote one.
std::string exit_reason(const std::optional<vn::process::ExitStatus>& status, std::string_view error_line);

// What the engine's reader thread and its request threads share; it lives as long as the
// longest of them.
struct Host {
  // The workspace folder as the caller gave it; file requests are confined to it.
  std::filesystem::path root;
  vn::Sender<AcpEvent> events;
  std::shared_ptr<EngineInput> input;
  std::shared_ptr<Approver> approver;
  // Stops the engine's process (and its group); set when there is one.
  std::function<void()> stop;
  // The engine's commands in groups of their own; set when there is a process.
  std::shared_ptr<CommandWatch> commands;
  // The engine's standard error; set when there is a process.
  std::shared_ptr<EngineStderr> stderr_tail;
  // How the engine's process ended, waiting at most the time given; nothing while it runs or
  // when there is no process. Set when there is a process.
  std::function<std::optional<vn::process::ExitStatus>(std::chrono::milliseconds)> exit_status;
  // Requests of the engine being answered now.
  std::atomic<size_t> handlers{0};
};

// Writes one message as compact JSON and "\n", whole, under the input's lock.
vn::Status write_message(EngineInput& input, const vn::Json& message);

// Dispatches one message of the engine: a reply goes to its waiting request, a request of the
// engine gets a thread that answers it (at most kMaxRequestHandlers at once), a session/update
// becomes an event.
void handle_message(const vn::Json& message, const std::shared_ptr<Host>& host, PendingRequests& pending);

// Reads the engine's output to its end, handing each message to handle_message; then fails
// every waiting request with the `exit_reason` (how the engine ended and the last error line it
// wrote on standard error) and sends Exited. Lines that are not JSON (or not
// UTF-8, or nested deeper than vn::kJsonMaxDepth) are skipped. A line over vn::kMaxLineBytes, or
// output that cannot be read, stops the engine: waiting requests and Exited carry the reason.
void read_engine_output(vn::Fd output, std::shared_ptr<Host> host, std::shared_ptr<PendingRequests> pending);

// One started engine. Held shared; destroying it stops the engine.
class AcpClient {
  struct Private {};

 public:
  // Starts the engine in `root` (its own session and process group, the end of its standard
  // error kept for the reason of its exit)
  // and its reader thread. `extra` variables win over the engine's own.
  static vn::Result<std::shared_ptr<AcpClient>> spawn(
      const EngineSpec& spec, const std::filesystem::path& root,
      const std::vector<std::pair<std::string, std::string>>& extra, vn::Sender<AcpEvent> events,
      std::shared_ptr<Approver> approver);

  // A client over an engine that is already running elsewhere: `input` is the engine's standard
  // input, `output` its standard output. There is no process to stop.
  static vn::Result<std::shared_ptr<AcpClient>> connect(const EngineSpec& spec,
                                                        const std::filesystem::path& root, vn::Fd input,
                                                        vn::Fd output, vn::Sender<AcpEvent> events,
                                                        std::shared_ptr<Approver> approver);

  AcpClient(Private, EngineSpec spec, std::shared_ptr<EngineInput> input,
            std::shared_ptr<PendingRequests> pending, std::optional<vn::process::Child> child);
  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;
  ~AcpClient();

  const EngineSpec& spec() const { return spec_; }
  // The engine's process id (its process group's id too); -1 without a process.
  pid_t pid() const { return pid_; }

  // Sends one request and waits for its reply's result, at most `timeout`.
  vn::Result<vn::Json> request(std::string_view method, vn::Json params, std::chrono::seconds timeout);

  // Stops the engine and everything it started: SIGTERM to its process group, to the groups its
  // commands made (CommandWatch) and to every process that carries its mark, a short grace, then
  // SIGKILL to them all; the engine is reaped. What a command's process detached into a session
  // of its own (a daemon a commit hook starts) is left running, as a terminal leaves it. Calling
  // it again does nothing.
  void kill();

  // Session operations.
  // Without an answer within `limit` the error reads "initialize: the engine did not answer
  // within {} s".
  vn::Result<vn::Json> initialize(std::chrono::seconds limit = kInitializeTimeout);
  // The session id and the whole session/new result. Asks for the "default" mode when offered.
  // A `meta` object goes with the request as its "_meta" (what only some engines read).
  vn::Result<std::pair<std::string, vn::Json>> new_session(const std::filesystem::path& cwd,
                                                           const std::vector<vn::Json>& servers,
                                                           const vn::Json& meta = vn::Json());
  // True when the session offers the mode and the engine accepted it.
  bool set_mode(std::string_view session_id, const vn::Json& session, std::string_view mode_id);
  // The model id that was set, none when the session offers no matching model.
  vn::Result<std::optional<std::string>> set_model(std::string_view session_id, const vn::Json& session,
                                                   std::string_view wanted);
  // The stop reason.
  vn::Result<std::string> prompt_blocks(std::string_view session_id, std::vector<vn::Json> blocks);
  // Asks the engine to end the session's prompt under way (a session/cancel notification, which
  // has no reply): the prompt then returns with the stop reason "cancelled". Blocks only while the
  // engine's input pipe is full.
  vn::Status cancel(std::string_view session_id);

 private:
  // How the process ended (see Host::exit_status).
  std::optional<vn::process::ExitStatus> exit_status(std::chrono::milliseconds wait);
  static vn::Result<std::shared_ptr<AcpClient>> start(const EngineSpec& spec,
                                                      const std::filesystem::path& root, vn::Fd input,
                                                      vn::Fd output, vn::Sender<AcpEvent> events,
                                                      std::shared_ptr<Approver> approver,
                                                      std::optional<vn::process::Child> child,
                                                      vn::Fd err = {}, std::string mark = {});
  void forget(int64_t id);

  EngineSpec spec_;
  std::shared_ptr<EngineInput> input_;
  std::shared_ptr<PendingRequests> pending_;
  std::mutex child_mu_;
  std::optional<vn::process::Child> child_;
  std::shared_ptr<CommandWatch> commands_;
  // The mark in the environment of the engine and of everything it starts (orphans.hpp).
  std::string mark_;
  pid_t pid_ = -1;
  std::atomic<int64_t> next_id_{1};
};

}  // namespace vn_engine
