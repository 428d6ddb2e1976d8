// Channels between threads: an unbounded many-sender channel and a one-slot reply channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vn_base/error.hpp"

namespace vn {

inline constexpr const char* kChannelTimedOut = "timed out waiting on a channel";
inline constexpr const char* kChannelClosed = "channel is empty and closed";
inline constexpr const char* kChannelSendClosed = "sending on a closed channel";

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  // Called (outside the lock) after each successful send; lets an event loop wake up.
  std::shared_ptr<std::function<void()>> waker;
};

}  // namespace detail

template <typename T>
class Receiver;

// Copyable; the channel closes for the receiver once every copy is gone.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      st_ = o.st_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Fails with "sending on a closed channel" when the receiver is gone; callers that do not
  // care may ignore the result (the value is dropped).
  Status send(T value) const {
    if (!st_) return fail("{}", kChannelSendClosed);
    std::shared_ptr<std::function<void()>> waker;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return fail("{}", kChannelSendClosed);
      st_->queue.push_back(std::move(value));
      waker = st_->waker;
    }
    st_->cv.notify_one();
    if (waker && *waker) (*waker)();
    return {};
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    bool last;
    std::shared_ptr<std::function<void()>> waker;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
      // Read under the lock: the receiver may be replacing or dropping it right now.
      if (last) waker = st_->waker;
    }
    if (last) {
      st_->cv.notify_all();
      if (waker && *waker) (*waker)();
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// Move-only; dropping it makes later sends fail (and drop their values).
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; fails with "channel is empty and closed" once every sender
  // is gone and the queue is drained.
  Result<T> recv() {
    if (!st_) return closed();
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return take(lock);
  }

  template <typename Rep, typename Period>
  Result<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_deadline(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  Result<T> recv_deadline(std::chrono::steady_clock::time_point deadline) {
    if (!st_) return closed();
    std::unique_lock lock(st_->mu);
    if (!st_->cv.wait_until(lock, deadline, [&] { return !st_->queue.empty() || st_->senders == 0; })) {
      return std::unexpected(Error(kChannelTimedOut, ErrorKind::Timeout));
    }
    return take(lock);
  }

  // A value if one is queued now.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mu);
    if (st_->queue.empty()) return std::nullopt;
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    return v;
  }

  // True once every sender is gone and nothing is queued.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->queue.empty() && st_->senders == 0;
  }

  // Installs a function called on the sending thread after each send and when the last
  // sender goes away. It must be cheap and thread-safe (write an eventfd, post to a loop).
  void set_waker(std::function<void()> waker) {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->waker = std::make_shared<std::function<void()>>(std::move(waker));
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  static std::unexpected<Error> closed() { return std::unexpected(Error(kChannelClosed, ErrorKind::Closed)); }
  Result<T> take(std::unique_lock<std::mutex>&) {
    if (st_->queue.empty()) return closed();
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    return v;
  }
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      st_->waker.reset();
      dropped.swap(st_->queue);
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

// One-slot reply channel: one value, sent at most once.
template <typename T>
class ReplyReceiver;

template <typename T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { reset(); }

  // Sends the reply; dropped silently when the asker has gone (gave up or was destroyed).
  // Returns false when nobody was left to receive it.
  bool send(T value) {
    if (!inner_) return false;
    auto in = std::move(inner_);
    bool delivered;
    {
      std::lock_guard lock(in->mu);
      delivered = in->receiver_alive;
      if (delivered) in->value.emplace(std::move(value));
      in->sender_gone = true;
    }
    in->cv.notify_all();
    return delivered;
  }

  // True while the asker still waits for this reply.
  bool is_wanted() const {
    if (!inner_) return false;
    std::lock_guard lock(inner_->mu);
    return inner_->receiver_alive;
  }

  explicit operator bool() const { return inner_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  friend class ReplyReceiver<T>;

 public:
  struct Inner {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_alive = true;
  };

 private:
  explicit ReplySender(std::shared_ptr<Inner> in) : inner_(std::move(in)) {}
  void reset() {
    if (!inner_) return;
    {
      std::lock_guard lock(inner_->mu);
      inner_->sender_gone = true;
    }
    inner_->cv.notify_all();
    inner_.reset();
  }
  std::shared_ptr<Inner> inner_;
};

template <typename T>
class ReplyReceiver {
  using Inner = typename ReplySender<T>::Inner;

 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      inner_ = std::move(o.inner_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { reset(); }

  // Waits for the reply: "timed out waiting on a channel" (kind Timeout) when the time runs
  // out, "channel is empty and closed" (kind Closed) when the sender went away without one.
  template <typename Rep, typename Period>
  Result<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!inner_) return std::unexpected(Error(kChannelClosed, ErrorKind::Closed));
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    std::unique_lock lock(inner_->mu);
    if (!inner_->cv.wait_until(lock, deadline, [&] { return inner_->value.has_value() || inner_->sender_gone; })) {
      return std::unexpected(Error(kChannelTimedOut, ErrorKind::Timeout));
    }
    return take();
  }

  Result<T> recv() {
    if (!inner_) return std::unexpected(Error(kChannelClosed, ErrorKind::Closed));
    std::unique_lock lock(inner_->mu);
    inner_->cv.wait(lock, [&] { return inner_->value.has_value() || inner_->sender_gone; });
    return take();
  }

  std::optional<T> try_recv() {
    if (!inner_) return std::nullopt;
    std::lock_guard lock(inner_->mu);
    if (!inner_->value) return std::nullopt;
    auto v = std::move(inner_->value);
    inner_->value.reset();
    return v;
  }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplyReceiver(std::shared_ptr<Inner> in) : inner_(std::move(in)) {}
  Result<T> take() {
    if (!inner_->value) return std::unexpected(Error(kChannelClosed, ErrorKind::Closed));
    T v = std::move(*inner_->value);
    inner_->value.reset();
    return v;
  }
  void reset() {
    if (!inner_) return;
    {
      std::lock_guard lock(inner_->mu);
      inner_->receiver_alive = false;
      inner_->value.reset();
    }
    inner_.reset();
  }
  std::shared_ptr<Inner> inner_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto in = std::make_shared<typename ReplySender<T>::Inner>();
  return {ReplySender<T>(in), ReplyReceiver<T>(in)};
}

}  // namespace vn
