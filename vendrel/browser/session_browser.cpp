// The session's browser record: start on a thread of its own, the start's result, the stop with
// the container's removal, the viewport switch, the watchdog and the state document's view.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vendrel/agents/unsaved.hpp"
#include "vendrel/browser/browser.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process_path.hpp"
#include "vn_browser/docker.hpp"
#include "vn_core/paths.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::browser {

namespace {

std::mutex& factory_mutex() {
  static std::mutex mu;
  return mu;
}
BrowserFactory& factory_slot() {
  static BrowserFactory factory;
  return factory;
}

vn::Result<std::shared_ptr<vn_browser::Browser>> make_browser(const std::string& id) {
  BrowserFactory factory;
  {
    std::lock_guard lock(factory_mutex());
    factory = factory_slot();
  }
  if (factory) return factory(id);
  return vn_browser::Browser::start(id);
}

// Every call that waited for the start is answered once.
void answer_queued(std::vector<QueuedCall> queued, const std::string& text) {
  for (auto& call : queued) agents::refuse(call.reply, text);
}

}  // namespace

std::string_view state_name(BrowserState state) {
  switch (state) {
    case BrowserState::Starting:
      return "starting";
    case BrowserState::Headless:
      return "headless";
    case BrowserState::Live:
      return "live";
    case BrowserState::Stopped:
      return "stopped";
  }
  return "stopped";
}

bool agent_browser_enabled() {
  return agents::agent_browser_enabled();
}

std::optional<uint64_t> parse_secs(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint64_t env_secs(const char* name, uint64_t fallback) {
  auto value = vn::env_var(name, false);
  if (!value) return fallback;
  return std::min(parse_secs(*value).value_or(fallback), kMaxLimitSecs);
}

uint64_t idle_limit_secs() {
  return env_secs("VN_BROWSER_IDLE_SECS", 300);
}
uint64_t done_limit_secs() {
  return env_secs("VN_BROWSER_DONE_SECS", 60);
}
uint64_t live_limit_secs() {
  return env_secs("VN_LIVE_TIMEOUT_SECS", 600);
}

std::string limit_words(uint64_t secs) {
  if (secs >= 60 && secs % 60 == 0) {
    uint64_t minutes = secs / 60;
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  return fmt::format("{} second{}", secs, secs == 1 ? "" : "s");
}

bool longer_than(Clock::time_point since, Clock::time_point now, uint64_t secs) {
  if (now <= since) return false;
  // Compared in whole seconds first: a limit in seconds is never made into the clock's units,
  // where a large one would not fit.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - since);
  const auto elapsed = static_cast<uint64_t>(whole.count());
  if (elapsed != secs) return elapsed > secs;
  return now - since > whole;
}

std::string claim_containers(const std::filesystem::path& data_folder) {
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(data_folder, ec);
  if (ec) folder = data_folder;
  std::string key = vn_browser::owner_key(::getuid(), folder);
  vn_browser::set_owner(key);
  return key;
}

void remove_stray_containers(vn_ui::Context& cx) {
  if (vn_browser::owner().empty()) return;
  cx.app().spawn_background([] {
    if (!vn::process::which("docker")) return;
    auto removed = vn_browser::remove_strays();
    if (!removed) {
      // Said only where the browser is in use: elsewhere an engine that is not running is no news.
      if (agent_browser_enabled())
        fmt::print(stderr, "could not look for browser containers an earlier run left: {:#}\n",
                   removed.error());
    } else if (*removed > 0) {
      fmt::print(stderr, "removed {} browser containers left by an earlier run\n", *removed);
    }
  });
}

void set_browser_factory(BrowserFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

SessionBrowser& session_browser(view::AppView& v, int64_t session) {
  auto& slot = v.panels.browsers[session];
  if (!slot) slot = std::make_shared<SessionBrowser>();
  return *slot;
}

SessionBrowser* find_browser(view::AppView& v, int64_t session) {
  auto it = v.panels.browsers.find(session);
  return it == v.panels.browsers.end() ? nullptr : it->second.get();
}

const SessionBrowser* find_browser(const view::AppView& v, int64_t session) {
  auto it = v.panels.browsers.find(session);
  return it == v.panels.browsers.end() ? nullptr : it->second.get();
}

std::optional<agents::AgentSender> agents_sender(const view::AppView& v) {
  if (!v.core.agents_tx) return std::nullopt;
  return *v.core.agents_tx;
}

std::filesystem::path shots_dir(int64_t session) {
  return vn_core::paths::data_dir() / "shots" / fmt::format("{}", session);
}

std::optional<std::string> no_such_session(const view::AppView& v, int64_t session) {
  auto found = v.core.store.session(session);
  if (found) return std::nullopt;
  if (found.error().is_not_found()) return fmt::format("no session {}", session);
  return fmt::format("{:#}", found.error());
}

void start_browser(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  // No container for a session that is not there; the calls that waited for one hear why.
  if (auto refused = no_such_session(v, session)) {
    if (SessionBrowser* record = find_browser(v, session)) {
      answer_queued(std::move(record->queued), *refused);
      record->queued.clear();
    }
    return;
  }
  auto& record = session_browser(v, session);
  if (record.state != BrowserState::Stopped) return;
  // Without the agents channel no start could report back: the waiting calls are told at once.
  if (!v.core.agents_tx) {
    answer_queued(std::move(record.queued), "browser could not start: the workbench is not taking results");
    record.queued.clear();
    return;
  }
  record.state = BrowserState::Starting;
  const uint64_t attempt = ++record.start_attempt;
  agents::save_event(v, session, "browser", "Browser starting (headless)", cx);
  std::jthread(start_browser_thread, session, attempt, agents_sender(v)).detach();
  cx.every(&v, std::chrono::seconds(5), [session, attempt](view::AppView& view, vn_ui::Context& tcx) {
    return watchdog_tick(view, session, attempt, tcx);
  });
  cx.notify();
}

void start_browser_thread(int64_t session, uint64_t attempt, std::optional<agents::AgentSender> agents) {
  auto started = make_browser(fmt::format("s{}", session));
  agents::event::BrowserStarted event;
  event.session = session;
  event.attempt = attempt;
  if (started) {
    event.result = std::move(*started);
  } else {
    event.result = std::unexpected(fmt::format("{:#}", started.error()));
  }
  // A closed channel drops the browser, whose release removes its container.
  if (agents) (void)agents->send(std::move(event));
}

void apply_browser_started(view::AppView& v, agents::event::BrowserStarted started, vn_ui::Context& cx) {
  auto& record = session_browser(v, started.session);
  // A result of a start that was stopped is not kept, nor one of an earlier attempt (stopped and
  // started again meanwhile): the browser is removed at once, so that no container runs that the
  // record does not know of. Its calls were answered by the stop.
  if (record.state != BrowserState::Starting || started.attempt != record.start_attempt) {
    if (started.result && *started.result) {
      remove_browser_container(std::move(*started.result));
    }
    return;
  }
  std::vector<QueuedCall> queued = std::move(record.queued);
  record.queued.clear();
  if (!started.result) {
    record.state = BrowserState::Stopped;
    agents::save_event(v, started.session, "error", fmt::format("Browser could not start: {}", started.result.error()),
                       cx);
    answer_queued(std::move(queued), fmt::format("browser could not start: {}", started.result.error()));
    cx.notify();
    return;
  }
  record.browser = std::move(*started.result);
  record.state = BrowserState::Headless;
  record.viewport_ready = {};
  if (record.mobile) {
    // The stored choice comes before any queued call: the calls wait for it on their threads.
    std::promise<void> done;
    record.viewport_ready = done.get_future().share();
    std::jthread(set_mobile_thread, record.browser, true, std::shared_future<void>(), std::move(done)).detach();
  }
  agents::save_event(v, started.session, "browser", "Browser running headless", cx);
  for (auto& call : queued) {
    run_browser_tool(v, started.session, std::move(call.actor), std::move(call.tool), std::move(call.arguments),
                     std::move(call.reply), cx);
  }
  cx.notify();
}

void stop_browser(view::AppView& v, int64_t session, std::string_view reason, vn_ui::Context& cx) {
  if (v.panels.browsers.empty()) return;
  SessionBrowser* record = find_browser(v, session);
  if (!record || record->state == BrowserState::Stopped) return;
  if (record->live_window) {
    auto window = std::move(*record->live_window);
    record->live_window.reset();
    if (auto exited = window.try_wait(); !exited || !*exited) window.kill(SIGKILL);
    (void)window.take_stdin();
    window.detach_reaped();
  }
  if (record->browser) remove_browser_container(std::move(record->browser));
  record->browser.reset();
  record->state = BrowserState::Stopped;
  record->live_since.reset();
  record->live_url.reset();
  record->live_opening = false;
  // Who waited for a live view hears that none opens; the next browser's live view does not wait
  // for this one's.
  auto waiters = std::move(record->live_waiters);
  record->live_waiters.clear();
  for (auto& waiter : waiters) {
    if (waiter) waiter(fmt::format("browser stopped: {}", reason));
  }
  record->live_turn = {};
  record->waiting_human.reset();
  record->done_at.reset();
  record->viewport_ready = {};
  record->processes.clear();
  // Calls that waited for a start that will not be kept get their answer now.
  answer_queued(std::move(record->queued), fmt::format("browser stopped: {}", reason));
  record->queued.clear();
  agents::save_event(v, session, "browser",
                     fmt::format("Browser stopped: {}. Container, display and profile removed.", reason), cx);
  cx.notify();
}

void remove_browser_container(std::shared_ptr<vn_browser::Browser> browser) {
  if (!browser) return;
  // Removed at once, even while a thread still holds the browser, and counted with the library's
  // other removals, which a normal exit waits for: a stop just before quitting leaves no container.
  browser->remove();
}

void set_browser_mobile(view::AppView& v, int64_t session, bool mobile, vn_ui::Context& cx) {
  auto& record = session_browser(v, session);
  record.mobile = mobile;
  if (record.browser) {
    // After any switch still under way, so that the last choice is the one applied.
    std::promise<void> done;
    auto before = record.viewport_ready;
    record.viewport_ready = done.get_future().share();
    std::jthread(set_mobile_thread, record.browser, mobile, std::move(before), std::move(done)).detach();
  }
  cx.notify();
}

void set_mobile_thread(std::shared_ptr<vn_browser::Browser> browser, bool mobile, std::shared_future<void> before,
                       std::promise<void> done) {
  if (before.valid()) before.wait();
  (void)browser->set_mobile(mobile);
  done.set_value();
}

void mark_task_done(view::AppView& v, int64_t session) {
  SessionBrowser* record = find_browser(v, session);
  if (!record || record->state != BrowserState::Headless || record->waiting_human) return;
  if (v.runs.main_runs.contains(session)) return;
  record->done_at = Clock::now();
}

bool watchdog_tick(view::AppView& v, int64_t session, uint64_t attempt, vn_ui::Context& cx) {
  SessionBrowser* record = find_browser(v, session);
  // A later start has a watchdog of its own.
  if (!record || record->start_attempt != attempt) return false;
  const auto now = Clock::now();
  switch (record->state) {
    case BrowserState::Starting:
      return true;
    case BrowserState::Stopped:
      return false;
    case BrowserState::Headless: {
      const uint64_t idle = idle_limit_secs();
      if (!record->waiting_human && longer_than(record->last_activity, now, idle)) {
        stop_browser(v, session, fmt::format("idle for {}", limit_words(idle)), cx);
        return false;
      }
      const uint64_t done = done_limit_secs();
      if (record->done_at && longer_than(*record->done_at, now, done) &&
          longer_than(record->last_activity, now, done)) {
        stop_browser(v, session, "task finished", cx);
        return false;
      }
      break;
    }
    case BrowserState::Live:
      reap_live_window(*record);
      if (record->live_since && longer_than(*record->live_since, now, live_limit_secs())) {
        close_live_view(v, session, false, cx);
      }
      break;
  }
  // What runs in the container, for the state document: read off the window's thread.
  if (record->browser) {
    std::weak_ptr<vn_browser::Browser> weak = record->browser;
    cx.spawn_background(
        [weak] {
          auto b = weak.lock();
          return b ? b->processes() : std::vector<std::string>();
        },
        cx.on_main(&v, [session, weak](view::AppView& view, std::vector<std::string> names, vn_ui::Context&) {
          SessionBrowser* r = find_browser(view, session);
          auto b = weak.lock();
          if (r && b && r->browser == b) r->processes = std::move(names);
        }));
  }
  return true;
}

vn::Json browser_state_json(const view::AppView& v, int64_t session) {
  const SessionBrowser* record = find_browser(v, session);
  vn::Json out = vn::Json::object();
  if (!record) {
    out["mode"] = "stopped";
    return out;
  }
  out["mode"] = std::string(state_name(record->state));
  out["url"] = record->url;
  out["mobile"] = record->mobile;
  out["container"] = record->browser ? vn::Json(record->browser->name()) : vn::Json();
  out["shot"] = record->last_shot ? vn::Json(record->last_shot->string()) : vn::Json();
  out["waiting_human"] = record->waiting_human ? vn::Json(*record->waiting_human) : vn::Json();
  // Whether a live view is open; its address holds the VNC password and is never shown.
  out["live_url"] = record->live_url.has_value();
  out["requests"] = record->browser ? vn::Json(record->browser->requests().size()) : vn::Json();
  if (record->browser) {
    out["processes"] = record->processes;
  } else {
    out["processes"] = nullptr;
  }
  out["live_window"] = record->live_window ? vn::Json(record->live_window->pid()) : vn::Json();
  return out;
}

void register_with_agents() {
  agents::set_browser_hooks(agents::BrowserHooks{
      .tool_call = handle_browser_tool,
      .started = apply_browser_started,
      .step_done =
          [](view::AppView& view, std::shared_ptr<BrowserStep> step, vn_ui::Context& cx) {
            apply_browser_step(view, std::move(*step), cx);
          },
      .approved = apply_browser_approved,
      .task_done = mark_task_done,
  });
}

}  // namespace vendrel::browser
