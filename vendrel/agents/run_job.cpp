// The run's two workers: the job speaking ACP with the engine, and the forwarder of its events.
#include <fmt/format.h>

#include <thread>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/agents/project_trust.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/encoding.hpp"
#include "vn_engine/client.hpp"
#include "vn_engine/session.hpp"

namespace vendrel::agents {

using Clock = std::chrono::steady_clock;

std::set<std::string> RunActivity::background() const {
  std::lock_guard lock(background_mu_);
  return background_;
}

void RunActivity::add_background(std::string id) {
  std::lock_guard lock(background_mu_);
  background_.insert(std::move(id));
}

std::optional<Clock::time_point> RunActivity::last_event() const {
  std::lock_guard lock(last_event_mu_);
  return last_event_;
}

void RunActivity::touch(Clock::time_point now) {
  std::lock_guard lock(last_event_mu_);
  last_event_ = now;
}

void RunActivity::count_sends(vn::Receiver<vn_engine::AcpEvent>& events,
                              const std::shared_ptr<RunActivity>& activity) {
  // The waker is also called once when the last sender goes away; one count too many then is
  // harmless, since the prompt has returned long before.
  events.set_waker([weak = std::weak_ptr<RunActivity>(activity)] {
    if (auto a = weak.lock()) ++a->received;
  });
}

void RunActivity::wait_forwarded(std::chrono::milliseconds limit) const {
  const uint64_t sent = received.load();
  std::unique_lock lock(forwarded_mu_);
  forwarded_cv_.wait_for(lock, limit, [&] { return forwarded.load() >= sent; });
}

void RunActivity::note_forwarded() {
  {
    // Counted under the lock, so that a waiter between its check and its sleep cannot miss it.
    std::lock_guard lock(forwarded_mu_);
    ++forwarded;
  }
  forwarded_cv_.notify_all();
}

void RunActivity::follow_mode(std::string acp_id) {
  std::lock_guard lock(mode_mu_);
  wanted_mode_ = std::move(acp_id);
}

std::function<void()> RunActivity::want_mode(std::string acp_id, std::string label) {
  std::lock_guard lock(mode_mu_);
  if (!wanted_mode_) return {};
  wanted_mode_ = std::move(acp_id);
  if (!in_turn_ || stopped_for_ || !cancel_turn_ ||
      !stops_turn_for_mode(turn_opened_, turn_mode_, engine_mode_id(*wanted_mode_, turn_opened_)))
    return {};
  stopped_for_ = std::move(label);
  return cancel_turn_;
}

std::string RunActivity::wanted_mode(std::string_view fallback) const {
  std::lock_guard lock(mode_mu_);
  return wanted_mode_ ? *wanted_mode_ : std::string(fallback);
}

void RunActivity::send_mode_in_turn(PermissionMode mode) {
  std::lock_guard lock(mode_mu_);
  if (!wanted_mode_ || !in_turn_ || !send_mode_ || is_preset_mode(turn_opened_, turn_mode_)) return;
  mode_lane_.post([send = send_mode_, mode] { send(mode); });
}

bool RunActivity::begin_turn(const vn::Json& opened, std::string engine_mode, std::function<void()> cancel,
                             std::function<void(PermissionMode)> send_mode) {
  std::lock_guard lock(mode_mu_);
  if (wanted_mode_ && engine_mode_id(*wanted_mode_, opened) != engine_mode) return false;
  in_turn_ = true;
  turn_opened_ = opened;
  turn_mode_ = std::move(engine_mode);
  cancel_turn_ = std::move(cancel);
  send_mode_ = std::move(send_mode);
  stopped_for_.reset();
  return true;
}

std::optional<std::string> RunActivity::end_turn() {
  std::lock_guard lock(mode_mu_);
  in_turn_ = false;
  cancel_turn_ = {};
  send_mode_ = {};
  return std::exchange(stopped_for_, std::nullopt);
}

bool background_wait_over(const RunWaits& w, bool stop, uint64_t count, uint64_t notified, int64_t idle,
                          int64_t elapsed) {
  if (stop) return true;
  if (notified >= count && idle > w.quiet_after_all) return true;
  if (notified < count && idle > w.quiet_after_some) return true;
  return elapsed >= w.longest;
}

std::string run_wait_text(const view::AppView& v, int64_t message, int64_t started, int64_t now) {
  // Only a run of this window is followed: of another (a record left by an earlier start) nothing
  // is known.
  auto it = v.runs.run_activity.find(message);
  if (it == v.runs.run_activity.end() || !it->second) return {};
  const auto last = it->second->last_event();
  return silence_text(last ? std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *last).count()
                           : now - started);
}

void forward_engine_events(vn::Receiver<vn_engine::AcpEvent> events, std::shared_ptr<RunActivity> activity,
                           AgentSender agents_tx, int64_t session, int64_t message) {
  while (auto e = events.recv()) {
    activity->touch(Clock::now());
    if (const auto* usage = e->get<vn_engine::AcpEvent::Usage>()) {
      if (usage->origin && *usage->origin == "task-notification") ++activity->notifications;
    } else if (const auto* update = e->get<vn_engine::AcpEvent::ToolCallUpdate>()) {
      if (update->run_in_background) activity->add_background(update->id);
    }
    (void)agents_tx.send(event::Engine{std::move(*e), session, message});
    activity->note_forwarded();
  }
}

namespace {

// Whole units from `from` to `to`; 0 when the clock went backwards.
int64_t units_between(Clock::time_point from, Clock::time_point to, std::chrono::milliseconds unit) {
  if (to < from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from) / unit;
}

std::expected<std::string, std::string> converse(EngineRunJob& job, AgentSender& agents_tx) {
  auto& client = *job.client;
  if (auto init = client.initialize(); !init) return std::unexpected(fmt::format("{:#}", init.error()));
  const auto& secrets = job.secrets ? *job.secrets : vn_core::mcp_servers::default_backend();
  for (const auto& server : job.project_servers) {
    vn_core::mcp_servers::Resolver resolve = [&](std::string_view key) {
      return vn_core::mcp_servers::resolve_secret(job.project, server, key, secrets);
    };
    job.servers.push_back(vn_core::mcp_servers::to_acp(server, resolve));
  }
  auto opened = client.new_session(job.workspace, job.servers,
                                   job.project_settings ? vn::Json() : user_settings_only_meta());
  if (!opened) return std::unexpected(fmt::format("{:#}", opened.error()));
  auto& [acp_session, result] = *opened;
  // The engine runs in the mode the window shows, whatever its own configuration chose: an engine
  // offering approval presets that refuses its preset does not run.
  const auto hold = [&](std::string_view acp_id) -> std::expected<std::string, std::string> {
    std::string mode = engine_mode_id(acp_id, result);
    if (!client.set_mode(acp_session, result, mode) && is_preset_mode(result, mode))
      return std::unexpected(fmt::format("the engine did not take the permission mode {}", mode));
    return mode;
  };
  auto mode = hold(job.mode);
  if (!mode) return std::unexpected(mode.error());
  (void)agents_tx.send(event::RunSessionOpened{acp_session, result, job.session, job.message});
  (void)agents_tx.send(event::Models{job.engine, vn_engine::model_options(result)});
  std::string taken = "engine default";
  if (auto set = client.set_model(acp_session, result, job.model); set && *set) taken = **set;
  (void)agents_tx.send(
      event::Engine{vn_engine::AcpEvent::Plan{{fmt::format("model:{}", taken)}}, job.session, job.message});

  std::vector<vn::Json> blocks;
  blocks.push_back(vn::Json{{"type", "text"}, {"text", job.prompt}});
  for (auto& [type, path] : job.images) {
    auto bytes = read_attached_image(path);
    if (!bytes) continue;
    blocks.push_back(
        vn::Json{{"type", "image"}, {"mimeType", std::move(type)}, {"data", vn::base64_encode(*bytes)}});
  }
  job.images.clear();
  // The window's mode may have changed since the start: the turn opens in the one it shows now.
  // During the turn, a stricter mode that the engine would take only from its next turn cancels it;
  // an engine that takes a mode at once is sent it.
  auto cancel = [client = job.client, id = acp_session] { (void)client->cancel(id); };
  auto send_mode = [target = ModeTarget{job.client, acp_session, result}](PermissionMode m) {
    send_mode_to_engine(target, m);
  };
  while (!job.activity->begin_turn(result, *mode, cancel, send_mode)) {
    mode = hold(job.activity->wanted_mode(job.mode));
    if (!mode) return std::unexpected(mode.error());
  }
  auto stop = client.prompt_blocks(acp_session, std::move(blocks));
  const auto stopped_for = job.activity->end_turn();
  if (!stop) return std::unexpected(fmt::format("{:#}", stop.error()));
  if (stopped_for && *stop == "cancelled") {
    return std::unexpected(fmt::format(
        "stopped when the permission mode changed to {}: {} takes a new mode only from its next turn, "
        "so this turn could not go on in the old one",
        *stopped_for, job.engine));
  }

  job.activity->wait_forwarded(std::chrono::seconds(2));
  const uint64_t count = job.activity->background().size();
  if (count == 0) return *stop;
  (void)agents_tx.send(event::BackgroundWait{job.session, job.message, count});
  const auto start = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(job.waits.unit);
    const auto now = Clock::now();
    const auto last = job.activity->last_event();
    const int64_t idle = last ? units_between(*last, now, job.waits.unit) : 0;
    // A clock that went backwards reads as no time passed: the wait goes on.
    const int64_t elapsed = units_between(start, now, job.waits.unit);
    if (background_wait_over(job.waits, job.activity->stop_waiting.load(), count,
                             job.activity->notifications.load(), idle, elapsed)) {
      break;
    }
  }
  return *stop;
}

}  // namespace

void engine_run_job(EngineRunJob job, AgentSender agents_tx) {
  auto outcome = converse(job, agents_tx);
  // The engine's last words reach the main thread before the end: events of a run that has
  // ended are dropped there.
  job.activity->wait_forwarded(std::chrono::seconds(2));
  job.client->kill();
  // The run's token dies with its engine, before anyone hears that the run is over.
  job.grant.revoke();
  (void)agents_tx.send(event::RunEnded{std::move(outcome), job.session, job.message});
  job.client.reset();
  job.activity.reset();
}

}  // namespace vendrel::agents
