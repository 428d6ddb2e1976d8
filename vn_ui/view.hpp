// Views: objects that render an element tree from their state, and typed events between them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vn_ui {

class Context;
class Element;

// A view draws itself: `render` returns its element tree for the current frame. Views are owned
// through `std::shared_ptr` (see `Entity`); handlers and tasks keep `std::weak_ptr`s so that they
// do nothing once the view is gone. A view lives on the main thread only.
//
// A view that emits typed events also derives from `EventEmitter<E>`; `Context::emit` sends them
// and `Context::subscribe` receives them, after the emitting handler returns, in order.
class View : public std::enable_shared_from_this<View> {
 public:
  View();
  virtual ~View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  virtual Element render(Context& cx) = 0;

  // Unique for the life of the process.
  uint64_t view_id() const { return id_; }

 private:
  uint64_t id_;
};

template <typename T>
using Entity = std::shared_ptr<T>;
template <typename T>
using WeakEntity = std::weak_ptr<T>;

// Marks a view as emitting events of type E.
template <typename E>
class EventEmitter {
 public:
  using Event = E;
};

// Keeps a subscription alive; dropping it unsubscribes. `detach()` lets the subscription live as
// long as both the emitter and the subscriber do.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::move(o.cancel_);
      o.cancel_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void detach() { cancel_ = nullptr; }
  void reset() {
    if (cancel_) {
      auto c = std::move(cancel_);
      cancel_ = nullptr;
      c();
    }
  }

 private:
  std::function<void()> cancel_;
};

}  // namespace vn_ui
