// Stores the bodies of live runs off the main thread: one thread with its own connection to the
// store's database serialises and writes them in the order they were queued. A body queued for a
// message whose earlier body is still waiting replaces it, so a slow disk never builds a backlog.
// The thread and its connection exist only while there is work: once nothing has been queued for
// kIdleLimit they end, and the next body starts them again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vn_base/json.hpp"

namespace vendrel::agents {

class RunRecordWriter {
 public:
  // Called on the writer's thread after a body was written (or failed to be).
  using Written = std::function<void(int64_t message, bool ok)>;

  static constexpr std::chrono::milliseconds kIdleLimit{2000};

  // The thread starts, and opens its connection, with the first body.
  RunRecordWriter(std::filesystem::path database, Written written,
                  std::chrono::milliseconds idle_limit = kIdleLimit);
  // Writes what is queued, then stops.
  ~RunRecordWriter();
  RunRecordWriter(const RunRecordWriter&) = delete;
  RunRecordWriter& operator=(const RunRecordWriter&) = delete;

  void store(int64_t message, vn::Json body);
  // Returns once no body of the message is queued or being written.
  void wait(int64_t message);
  // How long the last write took on the writer's thread.
  std::chrono::milliseconds last_write() const;

 private:
  void run(const std::stop_token& stop);

  std::filesystem::path database_;
  Written written_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<int64_t, vn::Json>> queue_;
  std::optional<int64_t> writing_;
  std::chrono::milliseconds last_write_{0};
  std::chrono::milliseconds idle_limit_;
  bool running_ = false;  // the thread is in its loop (it clears this itself as it leaves)
  std::jthread thread_;   // last: stopped and joined before the rest goes
};

}  // namespace vendrel::agents
