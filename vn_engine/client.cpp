#include "vn_engine/client.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>
#include <system_error>
#include <thread>

#include "vn_base/text.hpp"
#include "vn_engine/requests.hpp"

namespace vn_engine {

namespace {

using namespace std::chrono_literals;

// How long a stopped engine gets to exit on SIGTERM before its group gets SIGKILL.
constexpr auto kStopGrace = 2s;

// How long an engine's end waits for the rest of its standard error, then for its exit.
constexpr std::chrono::milliseconds kStderrWait{300};
constexpr std::chrono::milliseconds kExitWait{1000};

// Waits longer than this are capped: a deadline past it would overflow the clock.
constexpr std::chrono::seconds kLongestWait{100LL * 365 * 24 * 3600};

// Fails every waiting request with `why`.
void fail_pending(PendingRequests& pending, const std::string& why) {
  std::unordered_map<int64_t, vn::ReplySender<Reply>> slots;
  {
    std::lock_guard lock(pending.mu);
    slots.swap(pending.slots);
    pending.ended = true;
    pending.why = why;
  }
  for (auto& [id, slot] : slots) slot.send(std::unexpected(vn::Json{{"message", why}}));
}

void refuse_request(const vn::Json& id, int code, std::string message, Host& host) {
  vn::Json reply = {
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  (void)write_message(*host.input, reply);
}

void start_request_thread(std::string method, vn::Json id, vn::Json params, std::shared_ptr<Host> host) {
  if (host->handlers.fetch_add(1) >= kMaxRequestHandlers) {
    host->handlers.fetch_sub(1);
    refuse_request(id, -32000, fmt::format("too many requests in progress ({})", kMaxRequestHandlers), *host);
    return;
  }
  try {
    std::thread([method, id, params = std::move(params), host] {
      serve_engine_request(method, id, params, host);
    }).detach();
  } catch (const std::system_error& e) {
    host->handlers.fetch_sub(1);
    // No thread for it: answer with the failure rather than leave the engine waiting.
    refuse_request(id, -32603, fmt::format("start a request thread: {}", e.what()), *host);
  }
}

// Scans for the engine's command groups while an execute call is open, until the engine ends.
// Between calls it looks less often, and what it finds then runs apart from any command (a
// daemon the engine set apart) and is left alone. Events go out under the watch's lock and only
// before `ended`: the reader sets it before Exited.
void watch_commands(std::shared_ptr<CommandWatch> watch, vn::Sender<AcpEvent> events) {
  std::unique_lock lock(watch->mu);
  for (;;) {
    if (watch->open.empty()) {
      watch->cv.wait_for(lock, kIdleScan, [&] { return watch->ended || !watch->open.empty(); });
      if (watch->ended) return;
      if (watch->open.empty()) {
        lock.unlock();
        watch->note_apart();
        lock.lock();
        continue;
      }
    }
    lock.unlock();
    auto found = watch->scan();
    lock.lock();
    if (watch->ended) return;
    for (const auto& g : found) (void)events.send(AcpEvent::CommandGroup{g.group});
    watch->cv.wait_for(lock, kCommandScan, [&] { return watch->ended; });
  }
}

void end_watch(CommandWatch* watch) {
  if (!watch) return;
  {
    std::lock_guard lock(watch->mu);
    watch->ended = true;
  }
  watch->cv.notify_all();
}

}  // namespace

void EngineStderr::read(vn::Fd err, std::shared_ptr<EngineStderr> into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(into->mu);
    into->tail.append(buf, static_cast<size_t>(n));
    if (into->tail.size() > kStderrTail) into->tail.erase(0, into->tail.size() - kStderrTail);
  }
  {
    std::lock_guard lock(into->mu);
    into->ended = true;
  }
  into->cv.notify_all();
}

std::string EngineStderr::last_error_line(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, wait, [&] { return ended; });
  std::string_view rest(tail);
  while (!rest.empty()) {
    const size_t nl = rest.find_last_of('\n', rest.size() - 1);
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    line = vn::trim(line);
    if (reads_as_error(line)) return vn::lossy_utf8(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

bool reads_as_error(std::string_view line) {
  line = vn::trim(line);
  if (line.empty() || line.starts_with("at ")) return false;
  const std::string lower = vn::to_lower(line);
  static constexpr std::string_view kMarks[] = {
      "error",     "err!",
      "fatal",     "panic",
      "exception", "traceback",
      "failed",    "failure",
      "cannot",    "can't",
      "could not", "couldn't",
      "unable",    "not found",
      "no such",   "denied",
      "refused",   "unauthorized",
      "forbidden", "invalid",
      "abort",     "segmentation fault",
  };
  return std::ranges::any_of(kMarks, [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::string exit_reason(const std::optional<vn::process::ExitStatus>& status, std::string_view error_line) {
  std::string why = "engine exited";
  if (status) {
    if (status->signal == 0) {
      why += fmt::format(" (exit status {})", status->code);
    } else {
      const std::string name = vn::process::signal_name(status->signal);
      why += fmt::format(" (signal {}{})", name.empty() ? std::to_string(status->signal) : name,
                         status->core_dumped ? ", core dumped" : "");
    }
  }
  if (!error_line.empty()) why += fmt::format(": {}", error_line);
  return why;
}

void CommandWatch::note(const AcpEvent& event) {
  if (const auto* call = event.get<AcpEvent::ToolCall>()) {
    if (call->kind != "execute" || call->status == "completed" || call->status == "failed") return;
    // No look below the engine here: an engine may start the command as soon as it has reported
    // the call, before this line is read, and the command would then pass for one set apart.
    {
      std::lock_guard lock(mu);
      if (!open.insert(call->id).second) return;
      // What a look found before may be this call's command, started before this line was read.
      maybe_apart.clear();
    }
    cv.notify_all();
  } else if (const auto* update = event.get<AcpEvent::ToolCallUpdate>()) {
    if (!update->status || (*update->status != "completed" && *update->status != "failed")) return;
    std::lock_guard lock(mu);
    open.erase(update->id);
  }
}

void CommandWatch::note_apart(bool at_once) {
  if (engine <= 0) return;
  {
    std::lock_guard lock(mu);
    if (!open.empty()) return;
  }
  auto below = vn::process::groups_below(engine);
  // What a command's process detached into a session of its own is no command's.
  for (const auto& session : below.apart) vn::process::set_apart(session);
  std::lock_guard lock(mu);
  if (!open.empty()) return;  // a call opened meanwhile: what is new may be its command
  std::set<pid_t> seen;
  for (const auto& g : below.groups) {
    if (before.contains(g.group)) continue;
    if (std::ranges::any_of(groups, [&](const auto& known) { return known.group == g.group; })) continue;
    if (!at_once && !maybe_apart.contains(g.group)) {
      seen.insert(g.group);
      continue;
    }
    // Left alone by the end of the engine's work, as by the guardian.
    before.insert(g.group);
    vn::process::set_apart(g);
  }
  maybe_apart = std::move(seen);
}

std::vector<vn::process::GroupOf> CommandWatch::scan() {
  std::vector<vn::process::GroupOf> fresh;
  if (engine <= 0) return fresh;
  auto below = vn::process::groups_below(engine);
  for (const auto& session : below.apart) vn::process::set_apart(session);
  std::lock_guard lock(mu);
  for (const auto& g : below.groups) {
    if (before.contains(g.group)) continue;
    if (std::ranges::any_of(groups, [&](const auto& known) { return known.group == g.group; })) continue;
    // On the record at once: should this process die now, its guardian stops the command too.
    vn::process::register_group(g);
    groups.push_back(g);
    fresh.push_back(g);
  }
  return fresh;
}

EngineSpec EngineSpec::claude_code() {
  return EngineSpec{
      .name = "Claude Code",
      .command = "npx",
      .args = {"-y", "@agentclientprotocol/claude-agent-acp"},
      .models = {"sonnet", "opus", "haiku"},
  };
}

EngineSpec EngineSpec::codex() {
  return EngineSpec{
      .name = "Codex",
      .command = "npx",
      .args = {"-y", "@zed-industries/codex-acp"},
      .models = {"gpt-5-codex", "gpt-5"},
  };
}

vn::Status write_message(EngineInput& input, const vn::Json& message) {
  std::string line = vn::dump_json(message);
  line += '\n';
  std::lock_guard lock(input.mu);
  return vn::write_all(input.fd.get(), line);
}

void handle_message(const vn::Json& message, const std::shared_ptr<Host>& host, PendingRequests& pending) {
  if (!message.is_object()) return;
  auto id = message.find("id");
  auto method = message.find("method");
  bool has_method = method != message.end() && method->is_string();

  if (id == message.end()) {
    if (!has_method || method->get_ref<const std::string&>() != "session/update") return;
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    auto update = params->find("update");
    if (update == params->end()) return;
    if (auto event = event_of_update(*update)) {
      if (host->commands) host->commands->note(*event);
      (void)host->events.send(std::move(*event));
    }
    return;
  }

  if (!has_method) {
    // A reply to one of our requests; ids we never sent (or that gave up) find no slot.
    if (!id->is_number_integer()) return;
    if (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
    vn::ReplySender<Reply> slot;
    {
      std::lock_guard lock(pending.mu);
      auto it = pending.slots.find(id->get<int64_t>());
      if (it == pending.slots.end()) return;
      slot = std::move(it->second);
      pending.slots.erase(it);
    }
    if (auto error = message.find("error"); error != message.end()) {
      slot.send(std::unexpected(*error));
    } else {
      auto result = message.find("result");
      slot.send(result == message.end() ? vn::Json() : *result);
    }
    return;
  }

  // What the engine set apart before it asks anything is noted now, not at the next look: the
  // user may see the question and end the workbench right away.
  if (host->commands) host->commands->note_apart(true);
  auto params = message.find("params");
  start_request_thread(method->get<std::string>(), *id, params == message.end() ? vn::Json() : *params, host);
}

void read_engine_output(vn::Fd output, std::shared_ptr<Host> host, std::shared_ptr<PendingRequests> pending) {
  vn::LineReader lines(output.get());
  std::string error;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      error = fmt::format("the engine was stopped: reading its output: {}", line.error());
      break;
    }
    if (!*line) break;
    // A line that is not JSON (invalid UTF-8 and nesting past the limit included) is noise from
    // the engine: skip it and keep reading, since the engine still runs and may still answer.
    auto message = vn::parse_json(**line);
    if (!message) continue;
    handle_message(*message, host, *pending);
  }
  std::string why = error;
  if (why.empty()) {
    // Its standard error ends with its output, or a moment later, and the process ends with them;
    // what holds them longer (a grandchild, a process that closed its output and lives on) does
    // not hold up the reason.
    std::string said;
    if (host->stderr_tail) said = host->stderr_tail->last_error_line(kStderrWait);
    std::optional<vn::process::ExitStatus> status;
    if (host->exit_status) status = host->exit_status(kExitWait);
    why = exit_reason(status, said);
  }
  fail_pending(*pending, why);
  // An engine gone or given up on is stopped with all it started: what still runs of its group
  // and the commands it set apart in groups of their own.
  if (host->stop) host->stop();
  end_watch(host->commands.get());
  (void)host->events.send(AcpEvent::Exited{error});
}

AcpClient::AcpClient(Private, EngineSpec spec, std::shared_ptr<EngineInput> input,
                     std::shared_ptr<PendingRequests> pending, std::optional<vn::process::Child> child)
    : spec_(std::move(spec)),
      input_(std::move(input)),
      pending_(std::move(pending)),
      child_(std::move(child)) {
  if (child_) pid_ = child_->pid();
}

AcpClient::~AcpClient() {
  kill();
}

vn::Result<std::shared_ptr<AcpClient>> AcpClient::spawn(
    const EngineSpec& spec, const std::filesystem::path& root,
    const std::vector<std::pair<std::string, std::string>>& extra, vn::Sender<AcpEvent> events,
    std::shared_ptr<Approver> approver) {
  vn::process::Command cmd;
  cmd.argv.push_back(spec.command);
  cmd.argv.insert(cmd.argv.end(), spec.args.begin(), spec.args.end());
  for (const auto& [name, value] : spec.env) cmd.set_env(name, value);
  for (const auto& [name, value] : extra) cmd.set_env(name, value);
  // Every process the engine starts inherits the mark from its first instant: the end of the
  // engine's work, the guardian and the next start find them by it.
  const std::string mark = vn::process::new_mark();
  cmd.set_env(std::string(vn::process::kMarkVar), mark);
  cmd.dir(root);
  cmd.in = vn::process::Stdio::Pipe;
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Pipe;
  // Engines under npx run as grandchildren: a group of their own lets kill reach them.
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;

  auto child = vn::process::Child::spawn(cmd);
  if (!child) return vn::fail(std::move(child.error()).context("start {} ({})", spec.name, spec.command));
  vn::Fd input = child->take_stdin();
  if (!input) return vn::fail("no stdin");
  vn::Fd output = child->take_stdout();
  if (!output) return vn::fail("no stdout");
  vn::Fd err = child->take_stderr();
  return start(spec, root, std::move(input), std::move(output), std::move(events), std::move(approver),
               std::move(*child), std::move(err), mark);
}

vn::Result<std::shared_ptr<AcpClient>> AcpClient::connect(const EngineSpec& spec,
                                                          const std::filesystem::path& root, vn::Fd input,
                                                          vn::Fd output, vn::Sender<AcpEvent> events,
                                                          std::shared_ptr<Approver> approver) {
  return start(spec, root, std::move(input), std::move(output), std::move(events), std::move(approver),
               std::nullopt);
}

vn::Result<std::shared_ptr<AcpClient>> AcpClient::start(const EngineSpec& spec,
                                                        const std::filesystem::path& root, vn::Fd input,
                                                        vn::Fd output, vn::Sender<AcpEvent> events,
                                                        std::shared_ptr<Approver> approver,
                                                        std::optional<vn::process::Child> child, vn::Fd err,
                                                        std::string mark) {
  auto shared_input = std::make_shared<EngineInput>();
  shared_input->fd = std::move(input);
  auto pending = std::make_shared<PendingRequests>();
  auto host = std::make_shared<Host>();
  host->root = root;
  host->events = std::move(events);
  host->input = shared_input;
  host->approver = std::move(approver);
  auto client = std::make_shared<AcpClient>(Private{}, spec, shared_input, pending, std::move(child));
  client->mark_ = std::move(mark);
  if (client->child_) {
    // The reader stops an engine whose output ended or that it must give up on; the client may
    // be gone by then.
    host->stop = [weak = std::weak_ptr<AcpClient>(client)] {
      if (auto alive = weak.lock()) alive->kill();
    };
    host->exit_status = [weak = std::weak_ptr<AcpClient>(client)](std::chrono::milliseconds wait) {
      auto alive = weak.lock();
      return alive ? alive->exit_status(wait) : std::nullopt;
    };
    if (err) {
      host->stderr_tail = std::make_shared<EngineStderr>();
      try {
        std::thread(EngineStderr::read, std::move(err), host->stderr_tail).detach();
      } catch (const std::system_error& e) {
        return vn::fail("start the reader of {}'s errors: {}", spec.name, e.what());
      }
    }
    host->commands = std::make_shared<CommandWatch>();
    host->commands->engine = client->pid_;
    client->commands_ = host->commands;
    try {
      std::thread(watch_commands, host->commands, host->events).detach();
    } catch (const std::system_error& e) {
      return vn::fail("start the command watch of {}: {}", spec.name, e.what());
    }
  }
  try {
    std::thread(read_engine_output, std::move(output), std::move(host), std::move(pending)).detach();
  } catch (const std::system_error& e) {
    // Without its reader the client cannot work; the engine is stopped when `client` goes.
    return vn::fail("start the reader of {}: {}", spec.name, e.what());
  }
  return client;
}

void AcpClient::forget(int64_t id) {
  std::lock_guard lock(pending_->mu);
  pending_->slots.erase(id);
}

vn::Result<vn::Json> AcpClient::request(std::string_view method, vn::Json params,
                                        std::chrono::seconds timeout) {
  int64_t id = next_id_.fetch_add(1);
  auto [slot, reply] = vn::reply_channel<Reply>();
  {
    // In place before the request is written, so an immediate reply finds it.
    std::lock_guard lock(pending_->mu);
    // Nothing reads the engine's output any more: waiting could only end in a time-out, which
    // for a prompt is hours away.
    if (pending_->ended) return vn::fail("{}: {}", method, pending_->why);
    pending_->slots.insert_or_assign(id, std::move(slot));
  }
  vn::Json message = vn::Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (auto written = write_message(*input_, message); !written) {
    forget(id);
    // An engine whose output has ended is gone for the reason recorded then, whatever the pipe says.
    std::lock_guard lock(pending_->mu);
    if (pending_->ended) return vn::fail("{}: {}", method, pending_->why);
    return vn::fail(std::move(written.error()));
  }

  auto got = reply.recv_timeout(std::clamp(timeout, std::chrono::seconds(0), kLongestWait));
  if (!got) {
    forget(id);
    return std::unexpected(vn::Error(fmt::format("{}: timed out", method), vn::ErrorKind::Timeout));
  }
  if (got->has_value()) return std::move(**got);
  const vn::Json& error = got->error();
  return vn::fail("{}: {}", method, vn::json_string(error, "message", "error"));
}

std::optional<vn::process::ExitStatus> AcpClient::exit_status(std::chrono::milliseconds wait) {
  std::lock_guard lock(child_mu_);
  if (!child_) return std::nullopt;
  // Not reaped here: `kill` still finds the engine's group by its id and stops what is left of it.
  auto status = child_->exited_within(wait);
  return status ? *status : std::nullopt;
}

void AcpClient::kill() {
  std::lock_guard lock(child_mu_);
  std::vector<vn::process::GroupOf> commands;
  if (commands_) {
    // A last look while the engine's processes still hold what its open commands started.
    bool open = false;
    {
      std::lock_guard watch_lock(commands_->mu);
      open = !commands_->open.empty();
    }
    if (open && child_ && !child_->reaped()) (void)commands_->scan();
    end_watch(commands_.get());
    std::lock_guard watch_lock(commands_->mu);
    commands.swap(commands_->groups);
  }
  for (const auto& g : commands) (void)vn::process::signal_group_if_ours(g, SIGTERM);
  // And whatever else carries the engine's mark (what a command left running after it ended, a
  // command started since the last look), but for what detached itself into a session of its own.
  if (!mark_.empty()) (void)vn::process::signal_marked(mark_, SIGTERM);
  if (child_ && !child_->reaped()) {
    child_->kill(SIGTERM);
    auto status = child_->wait_timeout(kStopGrace);
    // Whatever of the group outlived the grace, the engine itself included, gets SIGKILL. The
    // group id stays taken while any member lives, so this reaches only the engine's own.
    if (child_->own_group() && pid_ > 0) ::kill(-pid_, SIGKILL);
    if (!status || !*status) {
      child_->kill(SIGKILL);
      (void)child_->wait();
    }
  }
  for (const auto& g : commands) {
    (void)vn::process::signal_group_if_ours(g, SIGKILL);
    vn::process::release_group(g.group);
  }
  if (!mark_.empty()) (void)vn::process::kill_marked(mark_);
}

}  // namespace vn_engine
