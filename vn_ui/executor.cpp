/*
 * Runs work in two places: a queue that one thread drains, and a pool of worker threads. Tasks may
 * be posted from other threads, which wakes the draining thread through an eventfd and a condition
 * variable. Timers take no lock, so they belong to the thread that calls run().
 */
#include "vn_ui/executor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vn_ui {

MainQueue::MainQueue() {
  // Non-blocking, so the read in run() returns at once when nothing was written.
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MainQueue::~MainQueue() {
  if (fd_ >= 0) close(fd_);
}

void MainQueue::post(Task task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  cv_.notify_all();
  uint64_t one = 1;
  if (fd_ >= 0) [[maybe_unused]]
    auto n = write(fd_, &one, sizeof one);
}

bool MainQueue::has_posted() const {
  std::lock_guard lock(mu_);
  return !posted_.empty();
}

void MainQueue::wait_posted(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Only a wake() made after this point ends the wait; a task already posted ends it immediately.
  uint64_t seen = wakes_;
  cv_.wait_until(lock, deadline, [&] { return !posted_.empty() || wakes_ != seen; });
}

void MainQueue::wake() {
  {
    std::lock_guard lock(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

TimerId MainQueue::add_timer(Clock::time_point at, Task task) {
  TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(at, id), std::move(task));
  timer_times_.emplace(id, at);
  return id;
}

void MainQueue::cancel_timer(TimerId id) {
  auto it = timer_times_.find(id);
  if (it == timer_times_.end()) return;
  timers_.erase({it->second, id});
  timer_times_.erase(it);
}

std::optional<Clock::time_point> MainQueue::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

size_t MainQueue::run(Clock::time_point now, const std::function<void()>& after_each) {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mu_);
    // Tasks posted by this batch wait for the next run. The counter is read under the same lock,
    // so a later post writes after the read and its wake-up is not lost.
    batch.swap(posted_);
    uint64_t v;
    if (fd_ >= 0) [[maybe_unused]]
      auto n = read(fd_, &v, sizeof v);
  }
  size_t ran = 0;
  for (Task& t : batch) {
    t();
    ++ran;
    if (after_each) after_each();
  }
  // Timers due now; a timer set by one of them for `now` waits for the next run.
  std::vector<TimerId> due;
  for (auto& [key, task] : timers_) {
    if (key.first > now) break;
    due.push_back(key.second);
  }
  for (TimerId id : due) {
    auto it = timer_times_.find(id);
    if (it == timer_times_.end()) continue;  // cancelled by an earlier timer
    auto node = timers_.extract({it->second, id});
    timer_times_.erase(it);
    // Already out of both maps, so the task may cancel its own id or add timers.
    node.mapped()();
    ++ran;
    if (after_each) after_each();
  }
  return ran;
}

BackgroundPool::BackgroundPool(size_t min_threads, size_t max_threads)
    : min_threads_(min_threads), max_threads_(std::max(min_threads, max_threads)) {}

BackgroundPool::~BackgroundPool() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    // Joining must happen without the lock, which the workers need in order to finish. Queued jobs
    // are dropped, running ones complete.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.request_stop();
  cv_.notify_all();
  workers.clear();  // joins
}

void BackgroundPool::spawn(Task job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Threads that ended after idling are joined here (they have returned, so this is quick).
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // A worker sets `done` while holding the lock and takes it no more, so this join cannot
      // deadlock.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  jobs_.push_back(std::move(job));
  // With one idle thread and two queued jobs, another thread starts unless the maximum is reached.
  if (idle_ < jobs_.size() && live_ < max_threads_) {
    ++live_;
    Worker& w = workers_.emplace_back();
    w.thread = std::jthread([this, wp = &w](std::stop_token st) { worker(st, wp); });
  }
  cv_.notify_one();
}

size_t BackgroundPool::busy() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + running_;
}

void BackgroundPool::worker(std::stop_token stop, Worker* self) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (jobs_.empty()) {
      ++idle_;
      // Threads beyond the few kept leave after 30 s without work; the kept ones sleep until a job
      // comes, so an idle workbench has no timer waking them.
      auto has_job = [&] { return !jobs_.empty(); };
      bool got = live_ > min_threads_ ? cv_.wait_for(lock, stop, std::chrono::seconds(30), has_job)
                                      : cv_.wait(lock, stop, has_job);
      --idle_;
      if (!got) {
        if (stop.stop_requested()) break;
        // Checked again under the lock: with a minimum of 2 and 3 live, two threads timing out
        // together end with one leaving and one staying.
        if (live_ > min_threads_) break;  // idle too long: leave only the few
        continue;
      }
    }
    Task job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // captures are destroyed outside the lock
    lock.lock();
    --running_;
    if (on_job_done_) {
      lock.unlock();
      on_job_done_();
      lock.lock();
    }
  }
  --live_;
  self->done = true;
}

}  // namespace vn_ui
