// The hand-over to the user: the container's VNC server and noVNC started on a thread, a window
// of this same program showing them, and the hand-back (the live view stopped, a screenshot, the
// hand-over cards marked and the bot told) with its slow parts on a thread too.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/browser/browser.hpp"
#include "vn_ui/app.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/executor.hpp"

namespace vendrel::browser {

namespace {

// Kills a live-view window that still runs and leaves its reaping to a thread.
void end_window(vn::process::Child window) {
  if (auto exited = window.try_wait(); !exited || !*exited) window.kill(SIGKILL);
  (void)window.take_stdin();
  window.detach_reaped();
}

LiveStarted live_start_job(std::shared_ptr<vn_browser::Browser> browser, int64_t session) {
  LiveStarted event;
  event.session = session;
  auto address = browser->live_start();
  if (address) {
    event.result = std::move(*address);
  } else {
    event.result = std::unexpected(fmt::format("{:#}", address.error()));
  }
  event.browser = std::move(browser);
  return event;
}

HandedBack hand_back_job(std::shared_ptr<vn_browser::Browser> browser, std::filesystem::path shot, bool by_user,
                        bool pending, int64_t session) {
  HandedBack event;
  event.session = session;
  event.by_user = by_user;
  event.pending = pending;
  if (browser) {
    (void)browser->live_stop();
    std::error_code ec;
    std::filesystem::create_directories(shot.parent_path(), ec);
    if (browser->screenshot(shot)) {
      event.shot = std::move(shot);
      event.url = browser->current_url();
    }
  }
  return event;
}

// The live view's starts and stops in the container take turns in the order they were asked for:
// the job waits for the one before it, and the next waits for this one.
template <typename Job>
auto in_turn(SessionBrowser& record, Job job) {
  std::promise<void> done;
  std::shared_future<void> before = std::exchange(record.live_turn, done.get_future().share());
  return [before = std::move(before), done = std::move(done), job = std::move(job)]() mutable {
    if (before.valid()) before.wait();
    auto result = job();
    done.set_value();
    return result;
  };
}

// Tells everyone waiting for the live view to open how it went.
void tell_waiters(SessionBrowser& record, const std::optional<std::string>& failure) {
  auto waiters = std::move(record.live_waiters);
  record.live_waiters.clear();
  for (auto& waiter : waiters) {
    if (waiter) waiter(failure);
  }
}

// Runs `job` on a short thread of its own (it waits on Docker and CDP, up to some seconds) and
// hands its result to `apply` on the window's thread while the view lives. The thread may outlive
// the window (closed while Docker answers): it holds the window's queue only weakly, and a result
// that finds no queue is dropped on the thread.
template <typename Job, typename Apply>
void on_thread(view::AppView& v, vn_ui::Context& cx, Job job, Apply apply) {
  auto done = cx.on_main(&v, std::move(apply));
  std::weak_ptr<vn_ui::MainQueue> queue = cx.app().queue();
  std::jthread([queue = std::move(queue), job = std::move(job), done = std::move(done)]() mutable {
    auto result = job();
    if (auto q = queue.lock()) {
      q->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    }
  }).detach();
}

}  // namespace

vn::Result<vn::process::Child> start_live_window(const std::string& address) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return vn::fail("find this program: {}", ec.message());
  // The address holds the VNC password: it goes through a pipe, where no other user's `ps` sees it.
  vn::process::Command cmd({exe.string(), "--live-view", "-"});
  cmd.in = vn::process::Stdio::Pipe;
  cmd.out = vn::process::Stdio::Inherit;
  cmd.err = vn::process::Stdio::Inherit;
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  // The web view's DMA-BUF renderer draws nothing where there is no GPU (a virtual display);
  // the shared-memory path draws everywhere.
  if (!std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) cmd.set_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  auto child = VN_TRY(vn::process::Child::spawn(cmd));
  vn::Fd in = child.take_stdin();
  std::string line = address + "\n";
  // A few hundred bytes into an empty pipe: the write never waits.
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(in.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return child;
}

void reap_live_window(SessionBrowser& record) {
  if (!record.live_window) return;
  if (auto exited = record.live_window->try_wait(); exited && *exited) record.live_window.reset();
}

std::optional<std::string> open_live_view(view::AppView& v, int64_t session, vn_ui::Context& cx,
                                          LiveOpened opened) {
  auto& record = session_browser(v, session);
  if (!record.browser) {
    std::string failure = "the browser is not running";
    if (opened) opened(failure);
    return failure;
  }
  if (record.state == BrowserState::Live) {
    if (opened) opened(std::nullopt);
    return std::nullopt;
  }
  if (opened) record.live_waiters.push_back(std::move(opened));
  if (record.live_opening) return std::nullopt;
  record.live_opening = true;
  on_thread(v, cx,
            in_turn(record, [browser = record.browser, session] { return live_start_job(browser, session); }),
            [](view::AppView& view, LiveStarted started, vn_ui::Context& c) {
              apply_live_started(view, std::move(started), c);
            });
  cx.notify();
  return std::nullopt;
}

void apply_live_started(view::AppView& v, LiveStarted started, vn_ui::Context& cx) {
  SessionBrowser* record = find_browser(v, started.session);
  // The browser was stopped or replaced meanwhile: its container is going away with it.
  if (!record || !record->live_opening || record->browser != started.browser ||
      record->state != BrowserState::Headless) {
    return;
  }
  record->live_opening = false;
  if (!started.result) {
    agents::save_event(v, started.session, "error", fmt::format("Live view could not start: {}", started.result.error()),
                       cx);
    tell_waiters(*record, started.result.error());
    cx.notify();
    return;
  }
  auto window = start_live_window(*started.result);
  if (record->live_window) end_window(std::move(*record->live_window));
  record->live_window.reset();
  if (window) record->live_window = std::move(*window);
  record->state = BrowserState::Live;
  record->live_since = Clock::now();
  record->live_url = std::move(*started.result);
  agents::save_event(v, started.session, "browser", "Live view opened (noVNC): you are driving", cx);
  tell_waiters(*record, std::nullopt);
  cx.notify();
}

void close_live_view(view::AppView& v, int64_t session, bool by_user, vn_ui::Context& cx) {
  SessionBrowser* record = find_browser(v, session);
  if (!record || record->state != BrowserState::Live) return;
  if (record->live_window) {
    end_window(std::move(*record->live_window));
    record->live_window.reset();
  }
  record->state = BrowserState::Headless;
  record->live_since.reset();
  record->live_url.reset();
  record->last_activity = Clock::now();
  const bool pending = record->waiting_human.has_value();
  record->waiting_human.reset();
  auto shot = vn_browser::shot_path(shots_dir(session), ++record->shot_count);
  // The rest waits on Docker and CDP: on a thread, back as an agent event.
  on_thread(v, cx,
            in_turn(*record, [browser = record->browser, shot = std::move(shot), by_user, pending,
                              session] { return hand_back_job(browser, shot, by_user, pending, session); }),
            [](view::AppView& view, HandedBack back, vn_ui::Context& c) {
              apply_handed_back(view, std::move(back), c);
            });
  cx.notify();
}

void apply_handed_back(view::AppView& v, HandedBack back, vn_ui::Context& cx) {
  auto& record = session_browser(v, back.session);
  if (back.shot) {
    record.last_shot = back.shot;
    record.last_shot_at = static_cast<uint64_t>(agents::now_secs());
    record.url = back.url;
  }
  const std::string limit = limit_words(live_limit_secs());
  agents::save_event(v, back.session, "browser",
                     back.by_user ? std::string("Live view closed: back to headless")
                                  : fmt::format("Live view closed after {} untouched", limit),
                     cx);
  if (auto messages = v.core.store.messages_of_kinds(back.session, {"needs_hands"})) {
    for (auto& m : *messages) {
      if (!m.body.is_object() || string_arg(m.body, "status") != "pending") continue;
      vn::Json body = m.body;
      body["status"] = back.by_user ? "done" : "timeout";
      agents::save_update(v, back.session, m.id, std::move(body), cx);
    }
  }
  agents::save_status(v, back.session,
                      v.runs.main_runs.contains(back.session) ? vn_core::store::SessionStatus::Running
                                                              : vn_core::store::SessionStatus::Ready,
                      cx);
  if (back.pending) {
    std::string prompt =
        back.by_user ? fmt::format("[vendrel] The user finished in the live view and handed the browser back. Current "
                                   "page: {}. Continue the task from here.",
                                   record.url)
                     : fmt::format("[vendrel] The live view closed after {} without the user acting. Tell the user "
                                   "what is still needed.",
                                   limit);
    agents::start_bot_turn(v, back.session, std::move(prompt), {}, false, cx);
  }
  cx.notify();
}

}  // namespace vendrel::browser
