#include "vendrel/terminal/exit_watch.hpp"

#include <chrono>
#include <thread>

#include "vn_ui/app.hpp"
#include "vn_ui/executor.hpp"

namespace vendrel::terminal {

namespace {
// How often the watch lets go of the session (so that a dropped session ends the watch).
constexpr std::chrono::milliseconds kWatchSlice{250};
}  // namespace

void watch_exit(const std::shared_ptr<vn_term::pty::PtySession>& session, vn_ui::Context& cx,
                std::move_only_function<void(vn::process::ExitStatus)> done) {
  std::weak_ptr<vn_term::pty::PtySession> weak_session = session;
  std::weak_ptr<vn_ui::MainQueue> queue = cx.app().queue();
  std::thread([weak_session, queue, done = std::move(done)]() mutable {
    while (true) {
      auto held = weak_session.lock();
      if (!held) return;
      auto status = held->child().wait_timeout(kWatchSlice);
      held.reset();
      if (status) {
        if (auto q = queue.lock()) q->post([done = std::move(done), s = *status]() mutable { done(s); });
        return;
      }
    }
  }).detach();
}

}  // namespace vendrel::terminal
