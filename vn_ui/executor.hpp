// The main-thread queue (posted tasks and timers) and the background thread pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vn_ui {

using Clock = std::chrono::steady_clock;
using Task = std::move_only_function<void()>;
using TimerId = uint64_t;

// Tasks posted from any thread and timers set on the main thread, run by the main loop. An
// eventfd becomes readable whenever a task is posted, so a poll-based loop (GLib's) wakes up.
class MainQueue {
 public:
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread.
  void post(Task task);
  // Readable while posted tasks wait; cleared by run().
  int fd() const { return fd_; }
  bool has_posted() const;
  // Blocks until a task is posted, wake() is called, or `deadline` passes (for loops that are
  // not GLib's).
  void wait_posted(Clock::time_point deadline) const;
  // Ends a wait_posted without posting (a background job finished).
  void wake();

  // Main thread.
  TimerId add_timer(Clock::time_point at, Task task);
  void cancel_timer(TimerId id);
  std::optional<Clock::time_point> next_deadline() const;
  // Runs the tasks posted so far (not those they post), then the timers due at `now`. Calls
  // `after_each` after every task. Returns how many ran.
  size_t run(Clock::time_point now, const std::function<void()>& after_each);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Task> posted_;
  uint64_t wakes_ = 0;
  int fd_ = -1;
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  std::unordered_map<TimerId, Clock::time_point> timer_times_;
  TimerId next_timer_ = 1;
};

// Threads for blocking work. It keeps a few threads and adds more (up to a limit) when all are
// busy, so a long job (a bot turn of minutes) never holds up the short ones; threads beyond the
// few end after a while without work.
class BackgroundPool {
 public:
  explicit BackgroundPool(size_t min_threads = 4, size_t max_threads = 64);
  // Waits for the running jobs; queued ones that did not start are dropped.
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  void spawn(Task job);
  // Jobs queued or running.
  size_t busy() const;
  // Called on the worker after each job (the App wakes its main queue with it).
  void set_on_job_done(std::function<void()> f) { on_job_done_ = std::move(f); }

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;
  };
  void worker(std::stop_token stop, Worker* self);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> jobs_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t running_ = 0;
  size_t live_ = 0;
  size_t min_threads_, max_threads_;
  bool stopping_ = false;
  std::function<void()> on_job_done_;
};

}  // namespace vn_ui
