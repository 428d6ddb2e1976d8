/*
 * Runs the main-thread side of the UI: windows, a queue of posted tasks and timers, and a separate
 * FIFO of deferred effects, both drained by run_pending. Emitting an event only defers its
 * delivery, so subscribers run from flush_effects and not inside the emit call. Subscriptions are
 * filed under the emitter's view id; cancelling one clears a flag, and collect_garbage removes it
 * later.
 */
#include "vn_ui/app.hpp"

#include <algorithm>
#include <atomic>

#include "vn_base/thread_guard.hpp"
#include "vn_ui/window.hpp"

namespace vn_ui {

namespace {
std::atomic<uint64_t> next_view_id{1};
}  // namespace

View::View() : id_(next_view_id.fetch_add(1)) {}

App::App(std::unique_ptr<Platform> platform)
    : platform_(std::move(platform)), queue_(std::make_shared<MainQueue>()) {
  pool_.set_on_job_done([q = std::weak_ptr<MainQueue>(queue_)] {
    if (auto queue = q.lock()) queue->wake();
  });
  platform_->attach(*this);
}

App::~App() {
  // Stop what could post again before anything is torn down.
  for (auto& w : stoppables_) {
    if (auto s = w.lock()) s->stop();
  }
  stoppables_.clear();
  windows_.clear();
  subs_.clear();
  effects_.clear();
}

void App::prepare_text(std::function<void(TextSystem&)> job) {
  // Without this join the new thread would start before the old one ends, and two jobs could use
  // text_ at once.
  if (preparing_text_.joinable()) preparing_text_.join();
  preparing_text_ = std::jthread([this, job = std::move(job)] { job(text_); });
}

Window& App::open_window(std::shared_ptr<View> root, const WindowOptions& options) {
  auto w = std::make_unique<Window>(*this, std::move(root), options);
  Window& ref = *w;
  windows_.push_back(std::move(w));
  // The window is already in windows_ here, so calls the platform makes back into the App can find
  // it. Growth of the vector moves only the pointer, so ref stays valid.
  ref.attach(platform_->open_window(ref, options));
  return ref;
}

Window* App::window_for(const View* view) const {
  if (view) {
    for (const auto& w : windows_) {
      if (w->drew(view)) return w.get();
    }
  }
  return windows_.empty() ? nullptr : windows_.front().get();
}

void App::remove_window(Window& window) {
  // The window may be running one of its own handlers: free it from the queue, not here.
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == &window; });
  if (it == windows_.end()) return;
  std::shared_ptr<Window> doomed(it->release());
  windows_.erase(it);
  // The task does nothing when run; its capture keeps the window alive past this call, until the
  // queue destroys the task.
  post([doomed] {});
  if (windows_.empty() && quit_on_last_window) quit();
}

void App::quit() {
  platform_->quit();
}

TimerId App::after(std::chrono::milliseconds delay, Task task) {
  return queue_->add_timer(now() + delay, std::move(task));
}

size_t App::run_pending() {
  // The posted tasks and timers run on the window's thread (under the test harness too).
  vn::WindowThreadScope window_thread;
  size_t ran = queue_->run(now(), [this] { flush_effects(); });
  flush_effects();
  return ran;
}

void App::notify(const View* view) {
  for (auto& w : windows_) {
    if (w->drew(view)) w->notify_view(view);
  }
}

void App::refresh_windows() {
  for (auto& w : windows_) w->refresh();
}

void App::repaint_windows() {
  for (auto& w : windows_) w->repaint();
}

void App::defer(Task effect) {
  effects_.push_back(std::move(effect));
}

void App::flush_effects() {
  // An effect that calls back in here returns at once; the outer loop runs whatever was added.
  if (flushing_) return;
  flushing_ = true;
  while (!effects_.empty()) {
    Task t = std::move(effects_.front());
    effects_.pop_front();
    t();
  }
  flushing_ = false;
}

Subscription App::subscribe_raw(const std::shared_ptr<View>& emitter, std::type_index type, Deliver deliver) {
  auto sub = std::make_shared<Sub>(Sub{next_sub_++, type, emitter, std::move(deliver), true});
  subs_[emitter->view_id()].push_back(sub);
  std::weak_ptr<Sub> weak = sub;
  return Subscription([weak] {
    // Only the flag changes, so a list being delivered stays intact; a cancel after the entry was
    // removed does nothing.
    if (auto s = weak.lock()) s->active = false;
  });
}

void App::emit_raw(const View& emitter, std::type_index type, std::shared_ptr<const void> event) {
  uint64_t id = emitter.view_id();
  // Captures the id, not the view, which may be gone when this runs.
  defer([this, id, type, event = std::move(event)] {
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    // Copy: a subscriber may subscribe or unsubscribe while it runs.
    std::vector<std::shared_ptr<Sub>> list = it->second;
    bool dead = false;
    for (auto& s : list) {
      // Checked per subscriber: one cancelled by an earlier delivery in this same list is skipped.
      if (!s->active || s->type != type) continue;
      if (!s->deliver(event.get())) {
        s->active = false;
        dead = true;
      }
    }
    if (dead) collect_garbage();
  });
}

void App::collect_garbage() {
  for (auto it = subs_.begin(); it != subs_.end();) {
    auto& v = it->second;
    std::erase_if(v, [](const std::shared_ptr<Sub>& s) { return !s->active || s->emitter.expired(); });
    if (v.empty()) {
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

void App::track(std::weak_ptr<Stoppable> task) {
  // Prunes expired entries on each call, so the list does not grow with every task ever tracked.
  std::erase_if(stoppables_, [](const auto& w) { return w.expired(); });
  stoppables_.push_back(std::move(task));
}

}  // namespace vn_ui
