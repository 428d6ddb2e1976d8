// Stores the bodies of live runs off the main thread: one thread with its own connection to the
// store's database serialises and writes them in the order they were queued. A body queued for a
// message whose earlier body is still waiting replaces it, so a slow disk never builds a backlog.
// A body the store refuses for a passing cause (a full disk) is kept and tried again every retry
// delay until the store takes it or a newer body of the message replaces it; each attempt is
// reported.
// The thread and its connection exist only while there is work: once nothing has been queued for
// the idle limit they end, and the next body starts them again. A body waiting for its retry is
// work: it keeps them.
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
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vendrel::agents {

class KeptWrites;

class RunRecordWriter {
 public:
  // Called on the writer's thread after each attempt to write a body: success, or the store's
  // error (the body is then kept for the next attempt).
  using Written = std::function<void(int64_t message, const vn::Status& result)>;

  static constexpr std::chrono::milliseconds kRetryDelay{2000};
  static constexpr std::chrono::milliseconds kIdleLimit{2000};

  // The thread starts, and opens its connection, with the first body (and the connection again
  // after a failed open, at the next attempt).
  RunRecordWriter(std::filesystem::path database, Written written, std::chrono::milliseconds retry = kRetryDelay,
                  std::chrono::milliseconds idle_limit = kIdleLimit);
  // Tries once more whatever is queued, failed bodies included, then stops; what still fails is
  // reported through `written` and dropped.
  ~RunRecordWriter();
  RunRecordWriter(const RunRecordWriter&) = delete;
  RunRecordWriter& operator=(const RunRecordWriter&) = delete;

  // The file that keeps what waits beyond the process's end. After each attempt the writer hands
  // it the body the store refused for a passing cause (it waits for the retry, or, at the stop,
  // is dropped), or says the message's kept bodies are settled (stored, or refused for good); a
  // stored body notes the keys of the kept ones in its own commit. Never waits on the file.
  void set_kept(std::shared_ptr<KeptWrites> kept);

  void store(int64_t message, vn::Json body);
  // Queues the body as store() does when the writer holds a body of the message (queued, waiting
  // for its retry, or being written), so that it lands after that one; false, queuing nothing,
  // when it holds none: the caller may then write the body itself. Never waits.
  bool store_if_held(int64_t message, const vn::Json& body);
  // The newest body of the message the writer holds (the queued one, else the one being
  // written); none when it holds none. Never waits.
  std::optional<vn::Json> newest(int64_t message) const;
  // Returns once no body of the message waits for its first attempt or is being written; a body
  // waiting for its retry does not hold it up. Blocks on the disk: never on the window's thread.
  void wait(int64_t message);
  // Whether a body of the message is queued (waiting for its first attempt or its retry) or being
  // written (its report may still be on its way).
  bool holds(int64_t message) const;
  // Every body the writer holds, one per message (the queued one, else the one being written), in
  // queue order: what would be lost if the process ended now. Never waits.
  std::vector<std::pair<int64_t, vn::Json>> waiting() const;
  // How long the last write took on the writer's thread.
  std::chrono::milliseconds last_write() const;

 private:
  struct Pending {
    int64_t message = 0;
    vn::Json body;
    bool failed = false;  // tried and refused: waits for the retry time
  };

  void run(const std::stop_token& stop);
  // The index of the next body to try now; none when all wait for their retry.
  std::optional<size_t> next_ready(bool retry_due) const;

  std::filesystem::path database_;
  Written written_;
  std::shared_ptr<KeptWrites> kept_;  // under mu_
  std::chrono::milliseconds retry_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Queues the body under the held lock and starts the thread when it has left.
  void enqueue(std::unique_lock<std::mutex>& lock, int64_t message, vn::Json body);

  std::deque<Pending> queue_;
  std::optional<int64_t> writing_;
  // The body being written (read by newest() while the writer's thread writes it: both only read).
  std::optional<vn::Json> writing_body_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds last_write_{0};
  std::chrono::milliseconds idle_limit_;
  bool running_ = false;  // the thread is in its loop (it clears this itself as it leaves)
  std::jthread thread_;   // last: stopped and joined before the rest goes
};

}  // namespace vendrel::agents
