#include "vendrel/agents/run_writer.hpp"

#include <algorithm>

#include "vn_core/store.hpp"

namespace vendrel::agents {

RunRecordWriter::RunRecordWriter(std::filesystem::path database, Written written,
                                 std::chrono::milliseconds idle_limit)
    : database_(std::move(database)), written_(std::move(written)), idle_limit_(idle_limit) {}

RunRecordWriter::~RunRecordWriter() {
  thread_.request_stop();
  cv_.notify_all();
}

void RunRecordWriter::store(int64_t message, vn::Json body) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == message; });
    if (it != queue_.end()) {
      it->second = std::move(body);
    } else {
      queue_.emplace_back(message, std::move(body));
    }
    if (!running_) {
      // The last thread has left its loop (and closed its connection); it only has to return.
      if (thread_.joinable()) thread_.join();
      running_ = true;
      thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
  }
  cv_.notify_all();
}

void RunRecordWriter::wait(int64_t message) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return writing_ != message &&
           std::none_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == message; });
  });
}

std::chrono::milliseconds RunRecordWriter::last_write() const {
  std::lock_guard lock(mu_);
  return last_write_;
}

void RunRecordWriter::run(const std::stop_token& stop) {
  std::optional<vn_core::store::Store> store;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait_for(lock, stop, idle_limit_, [&] { return !queue_.empty(); });
    if (queue_.empty()) {
      // Stopping, or idle for the limit, with nothing left to write: the connection goes first,
      // then the thread, unless a body came in meanwhile.
      lock.unlock();
      store.reset();
      lock.lock();
      if (!queue_.empty()) continue;
      running_ = false;
      return;
    }
    auto [message, body] = std::move(queue_.front());
    queue_.pop_front();
    writing_ = message;
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    if (!store) {
      if (auto opened = vn_core::store::Store::open(database_)) store.emplace(std::move(*opened));
    }
    const bool ok = store && store->update_message(message, body).has_value();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (written_) written_(message, ok);
    lock.lock();
    writing_.reset();
    last_write_ = took;
    cv_.notify_all();
  }
}

}  // namespace vendrel::agents
