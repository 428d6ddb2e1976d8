#include "vendrel/agents/run_writer.hpp"

#include <algorithm>

#include "vendrel/agents/kept_writes.hpp"
#include "vn_core/store.hpp"

namespace vendrel::agents {

using Clock = std::chrono::steady_clock;

RunRecordWriter::RunRecordWriter(std::filesystem::path database, Written written, std::chrono::milliseconds retry,
                                 std::chrono::milliseconds idle_limit)
    : database_(std::move(database)), written_(std::move(written)), retry_(retry), idle_limit_(idle_limit) {}

RunRecordWriter::~RunRecordWriter() {
  thread_.request_stop();
  cv_.notify_all();
}

void RunRecordWriter::enqueue(std::unique_lock<std::mutex>& lock, int64_t message, vn::Json body) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.message == message; });
  if (it != queue_.end()) {
    // The newer body replaces the one waiting, and is tried in its turn as a body never tried.
    it->body = std::move(body);
    it->failed = false;
  } else {
    queue_.push_back(Pending{message, std::move(body)});
  }
  if (!running_) {
    // The last thread has left its loop (and closed its connection); it only has to return.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  lock.unlock();
  cv_.notify_all();
}

void RunRecordWriter::set_kept(std::shared_ptr<KeptWrites> kept) {
  std::lock_guard lock(mu_);
  kept_ = std::move(kept);
}

void RunRecordWriter::store(int64_t message, vn::Json body) {
  std::unique_lock lock(mu_);
  enqueue(lock, message, std::move(body));
}

bool RunRecordWriter::store_if_held(int64_t message, const vn::Json& body) {
  std::unique_lock lock(mu_);
  const bool held = writing_ == message || std::any_of(queue_.begin(), queue_.end(),
                                                       [&](const auto& q) { return q.message == message; });
  if (!held) return false;
  enqueue(lock, message, body);
  return true;
}

std::optional<vn::Json> RunRecordWriter::newest(int64_t message) const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.message == message; });
  if (it != queue_.end()) return it->body;
  if (writing_ == message && writing_body_) return *writing_body_;
  return std::nullopt;
}

void RunRecordWriter::wait(int64_t message) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return writing_ != message && std::none_of(queue_.begin(), queue_.end(), [&](const auto& q) {
             return q.message == message && !q.failed;
           });
  });
}

bool RunRecordWriter::holds(int64_t message) const {
  std::lock_guard lock(mu_);
  return writing_ == message ||
         std::any_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.message == message; });
}

std::vector<std::pair<int64_t, vn::Json>> RunRecordWriter::waiting() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int64_t, vn::Json>> out;
  // The one being written may fail yet; a newer queued body of its message supersedes it.
  if (writing_ && writing_body_ &&
      std::none_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.message == *writing_; }))
    out.emplace_back(*writing_, *writing_body_);
  for (const auto& q : queue_) out.emplace_back(q.message, q.body);
  return out;
}

std::chrono::milliseconds RunRecordWriter::last_write() const {
  std::lock_guard lock(mu_);
  return last_write_;
}

std::optional<size_t> RunRecordWriter::next_ready(bool retry_due) const {
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (!queue_[i].failed) return i;
  }
  if (retry_due && !queue_.empty()) return 0;
  return std::nullopt;
}

void RunRecordWriter::run(const std::stop_token& stop) {
  std::optional<vn_core::store::Store> store;
  std::unique_lock lock(mu_);
  // Bodies tried once more since the stop was asked for (each is then dropped, stored or not).
  bool stopping = false;
  while (true) {
    std::optional<size_t> next;
    if (stop.stop_requested()) stopping = true;
    if (stopping && !queue_.empty()) {
      next = 0;
    } else if (!stopping) {
      const bool any_failed = std::any_of(queue_.begin(), queue_.end(), [](const auto& q) { return q.failed; });
      auto ready = [&] { return next_ready(any_failed && Clock::now() >= retry_at_).has_value(); };
      if (any_failed) {
        cv_.wait_until(lock, stop, retry_at_, ready);
      } else {
        cv_.wait_for(lock, stop, idle_limit_, ready);
      }
      if (stop.stop_requested()) continue;
      if (!queue_.empty()) {
        next = next_ready(any_failed && Clock::now() >= retry_at_);
        if (!next) continue;
      }
    }
    if (!next) {
      // Stopping, or idle for the limit, with nothing left to write: the connection goes first,
      // then the thread, unless a body came in meanwhile.
      lock.unlock();
      store.reset();
      lock.lock();
      if (!queue_.empty()) continue;
      running_ = false;
      return;
    }
    Pending item = std::move(queue_[*next]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*next));
    writing_ = item.message;
    writing_body_ = std::move(item.body);
    const std::shared_ptr<KeptWrites> kept = kept_;
    lock.unlock();

    const auto start = Clock::now();
    vn::Status result;
    if (!store) {
      if (auto opened = vn_core::store::Store::open(database_)) {
        store.emplace(std::move(*opened));
      } else {
        result = std::unexpected(std::move(opened.error()));
      }
    }
    if (store) {
      // Tried again after a refusal: the log first gives back what its old versions hold, while
      // any room made meanwhile is still free (the attempt itself would fill the log up again).
      if (item.failed) (void)store->give_back_log_room();
      result = store_run_body(*store, kept.get(), item.message, *writing_body_);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (kept) {
      // Handed to the file before it is reported; the file's thread writes it, and the window
      // says whether it is kept from what the file holds (a slow disk holds up neither).
      if (!result && vn_core::sqlite::may_pass(result.error()))
        kept->add_record(item.message, *writing_body_);
      else
        kept->record_done(item.message);
    }
    if (written_) written_(item.message, result);

    lock.lock();
    writing_.reset();
    item.body = std::move(*writing_body_);
    writing_body_.reset();
    last_write_ = took;
    if (!result && !stopping && vn_core::sqlite::may_pass(result.error())) {
      // Kept for the retry, unless a newer body of the message was queued meanwhile.
      const bool replaced =
          std::any_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.message == item.message; });
      if (!replaced) {
        item.failed = true;
        queue_.push_back(std::move(item));
      }
      retry_at_ = Clock::now() + retry_;
    }
    cv_.notify_all();
  }
}

}  // namespace vendrel::agents
