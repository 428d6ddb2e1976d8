// The context handed to `render`, to handlers and to tasks: the App, the window, and the view
// the code runs for. Through it a view asks for redraws, emits events, binds handlers to itself
// with weak handles, runs work on the main thread or the background pool, and reads the focus.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "vn_base/channel.hpp"
#include "vn_ui/app.hpp"
#include "vn_ui/window.hpp"

namespace vn_ui {

// Per-event state shared by the handlers of one dispatch.
struct DispatchState {
  bool stopped = false;
};

class Context {
 public:
  Context(App& app, Window* window, View* view = nullptr, DispatchState* dispatch = nullptr)
      : app_(&app), window_(window), view_(view), dispatch_(dispatch) {}

  App& app() const { return *app_; }
  // The window the code runs for; a context without one uses the App's first window.
  Window& window() const;
  bool has_window() const { return window_ || !app_->windows().empty(); }
  View* view() const { return view_; }
  // The same context for another view (what `listener` does before calling a handler).
  Context for_view(View* view) const { return Context(*app_, window_, view, dispatch_); }

  // ---- redraws ----
  // The current view changed: it renders again in the windows showing it (all windows render
  // everything again without a view). Only this view: the views embedded in it, and the view it
  // is embedded in, keep what they rendered unless they are notified too.
  void notify() const {
    if (view_) {
      app_->notify(view_);
    } else {
      app_->refresh_windows();
    }
  }

  // ---- event propagation ----
  // No handler further up the tree sees this event.
  void stop_propagation() const {
    if (dispatch_) dispatch_->stopped = true;
  }
  bool propagation_stopped() const { return dispatch_ && dispatch_->stopped; }

  // ---- typed events ----
  // Sends `event` from the current view (which derives from EventEmitter<E>) to its subscribers,
  // after the running handler returns.
  template <typename E>
  void emit(E event) const {
    if (!view_) return;
    app_->emit_raw(*view_, std::type_index(typeid(E)), std::make_shared<const E>(std::move(event)));
  }

  // Subscribes `self` to the events of `emitter`: `f(Self&, const Emitter::Event&, Context&)`.
  // The subscription ends when the returned handle is dropped (or, after `detach()`, when
  // either view is gone).
  template <typename Self, typename Emitter, typename F>
  Subscription subscribe(Self* self, const std::shared_ptr<Emitter>& emitter, F f) const {
    using E = typename Emitter::Event;
    std::weak_ptr<Self> weak = std::static_pointer_cast<Self>(self->shared_from_this());
    App* app = app_;
    return app_->subscribe_raw(std::static_pointer_cast<View>(emitter), std::type_index(typeid(E)),
                               [app, weak, f = std::move(f)](const void* ev) {
                                 auto strong = weak.lock();
                                 if (!strong) return false;
                                 Context cx(*app, app->window_for(strong.get()), strong.get());
                                 f(*strong, *static_cast<const E*>(ev), cx);
                                 return true;
                               });
  }

  // ---- handlers bound to a view ----
  // An element handler that calls `f(Self&, event..., Context&)` while `self` lives, with a
  // context for `self`; once the view is gone it does nothing.
  template <typename Self, typename F>
  auto listener(Self* self, F f) const;

  // An element handler for any event (click, key, mouse, a window binding) that calls
  // `f(self, args..., cx)` while `self` lives, ignoring the event: a member function of the view
  // or an operation of a module that takes the view first. The arguments are copied in.
  //   .on_click(cx.handler(this, &AppView::select_session, session.id))
  //   .on_click(cx.handler(this, &agents::stop_run, run.id))
  template <typename Self, typename F, typename... Args>
  auto handler(Self* self, F f, Args... args) const;

  // A callback for the main thread (a task's result, a channel's item): `f(Self&, Args..., Context&)`
  // while `self` lives. Calling it returns false once the view is gone.
  template <typename Self, typename F>
  auto on_main(Self* self, F f) const {
    std::weak_ptr<Self> weak = std::static_pointer_cast<Self>(self->shared_from_this());
    App* app = app_;
    return [app, weak, f = std::move(f)](auto&&... args) mutable -> bool {
      auto strong = weak.lock();
      if (!strong) return false;
      Context cx(*app, app->window_for(strong.get()), strong.get());
      f(*strong, std::forward<decltype(args)>(args)..., cx);
      return true;
    };
  }

  // ---- executors ----
  // Runs `f` on the main thread at the next turn of the loop.
  void spawn_main(Task f) const { app_->post(std::move(f)); }

  // Runs `job()` on the background pool and then `done(result)` (or `done()` for a void job)
  // on the main thread. Pair it with `on_main` so that a closed view drops the result.
  template <typename Job, typename Done>
  void spawn_background(Job job, Done done) const {
    App* app = app_;
    app_->spawn_background([app, job = std::move(job), done = std::move(done)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
        job();
        app->post([done = std::move(done)]() mutable { done(); });
      } else {
        auto result = job();
        app->post(
            [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
      }
    });
  }

  // Drains `rx` on the main thread: `on_item(T)` for every value as it arrives (batched, at most
  // a few hundred per turn of the loop so the window stays responsive), then `on_closed()` once
  // every sender is gone. It stops early, dropping the receiver, when `on_item` returns false
  // (an `on_main` callback whose view is gone).
  template <typename T, typename F>
  void drain(vn::Receiver<T> rx, F on_item, std::move_only_function<void()> on_closed = {}) const;

  // A one-shot timer on the main thread.
  TimerId after(std::chrono::milliseconds delay, Task f) const { return app_->after(delay, std::move(f)); }
  // Calls `f(Self&, Context&)` every `period` while `self` lives and `f` returns true.
  template <typename Self, typename F>
  void every(Self* self, std::chrono::milliseconds period, F f) const;
  void cancel_timer(TimerId id) const { app_->cancel_timer(id); }

  // ---- focus ----
  void focus(const FocusHandle& handle) const { window().focus(handle); }
  bool is_focused(const FocusHandle& handle) const { return has_window() && window().is_focused(handle); }
  std::optional<FocusHandle> focused() const { return has_window() ? window().focused() : std::nullopt; }

  // ---- services ----
  Clipboard& clipboard() const { return app_->clipboard(); }
  TextSystem& text_system() const { return app_->text(); }
  float rem_size() const { return kRemPx; }

 private:
  App* app_;
  Window* window_;
  View* view_;
  DispatchState* dispatch_;
};

namespace detail {

template <typename Self, typename F>
struct Listener {
  std::weak_ptr<Self> weak;
  F f;
  template <typename A>
  void operator()(const A& a, Context& cx) const {
    if (auto strong = weak.lock()) {
      Context vcx = cx.for_view(strong.get());
      f(*strong, a, vcx);
    }
  }
  template <typename A, typename B>
  void operator()(A a, const B& b, Context& cx) const {
    if (auto strong = weak.lock()) {
      Context vcx = cx.for_view(strong.get());
      f(*strong, a, b, vcx);
    }
  }
};

template <typename Self, typename F, typename... Args>
struct BoundHandler {
  std::weak_ptr<Self> weak;
  F f;
  std::tuple<Args...> args;
  void call(Context& cx) const {
    if (auto strong = weak.lock()) {
      Context vcx = cx.for_view(strong.get());
      std::apply([&](const Args&... a) { std::invoke(f, *strong, a..., vcx); }, args);
    }
  }
  template <typename A>
  void operator()(const A&, Context& cx) const {
    call(cx);
  }
  template <typename A, typename B>
  void operator()(const A&, const B&, Context& cx) const {
    call(cx);
  }
};

template <typename T, typename F>
struct Drain : App::Stoppable, std::enable_shared_from_this<Drain<T, F>> {
  // One turn of the loop takes at most this many items, and stops taking more once it has spent
  // kBudget on them: the rest waits for the next turn, after the window has drawn if a frame is
  // due (a pane's output stream must not hold up its redraw).
  static constexpr int kBatch = 256;
  static constexpr std::chrono::microseconds kBudget{4000};
  App* app;
  std::weak_ptr<MainQueue> queue;
  vn::Receiver<T> rx;
  F on_item;
  std::move_only_function<void()> on_closed;
  std::atomic<bool> scheduled{false};
  bool finished = false;
  std::shared_ptr<Drain> keep;  // alive while draining; dropped when done

  Drain(App* a, vn::Receiver<T> r, F f, std::move_only_function<void()> c)
      : app(a), queue(a->queue()), rx(std::move(r)), on_item(std::move(f)), on_closed(std::move(c)) {}

  void schedule() {
    if (scheduled.exchange(true)) return;
    if (auto q = queue.lock()) {
      std::weak_ptr<Drain> w = this->weak_from_this();
      q->post([w] {
        if (auto self = w.lock()) self->pump();
      });
    }
  }
  void pump() {
    scheduled = false;
    if (finished) return;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto v = rx.try_recv();
      if (!v) break;
      if constexpr (std::is_same_v<std::invoke_result_t<F&, T&&>, bool>) {
        if (!on_item(std::move(*v))) {
          stop();
          return;
        }
      } else {
        on_item(std::move(*v));
      }
      if (finished) return;
      if (i == kBatch - 1 || std::chrono::steady_clock::now() - start >= kBudget) {
        schedule();  // more may be waiting: let the loop breathe first
        return;
      }
    }
    if (rx.is_closed()) {
      auto closed = std::move(on_closed);
      stop();
      if (closed) closed();
    }
  }
  void stop() override {
    if (finished) return;
    finished = true;
    rx.set_waker({});
    rx = vn::Receiver<T>();
    keep.reset();
  }
};

}  // namespace detail

template <typename Self, typename F>
auto Context::listener(Self* self, F f) const {
  std::weak_ptr<Self> weak = std::static_pointer_cast<Self>(self->shared_from_this());
  return detail::Listener<Self, F>{std::move(weak), std::move(f)};
}

template <typename Self, typename F, typename... Args>
auto Context::handler(Self* self, F f, Args... args) const {
  std::weak_ptr<Self> weak = std::static_pointer_cast<Self>(self->shared_from_this());
  return detail::BoundHandler<Self, F, Args...>{std::move(weak), std::move(f), {std::move(args)...}};
}

template <typename T, typename F>
void Context::drain(vn::Receiver<T> rx, F on_item, std::move_only_function<void()> on_closed) const {
  auto d =
      std::make_shared<detail::Drain<T, F>>(app_, std::move(rx), std::move(on_item), std::move(on_closed));
  d->keep = d;
  std::weak_ptr<detail::Drain<T, F>> w = d;
  d->rx.set_waker([w] {
    if (auto self = w.lock()) self->schedule();
  });
  app_->track(d);
  d->schedule();  // values sent before the waker was set
}

namespace detail {

template <typename Self, typename F>
struct Ticker : std::enable_shared_from_this<Ticker<Self, F>> {
  App* app;
  std::weak_ptr<Self> view;
  std::chrono::milliseconds period;
  F f;
  Ticker(App* a, std::weak_ptr<Self> v, std::chrono::milliseconds p, F fn)
      : app(a), view(std::move(v)), period(p), f(std::move(fn)) {}
  // Each pending timer owns the ticker; it is freed when it stops rescheduling itself.
  void arm() {
    app->after(period, [self = this->shared_from_this()] { self->fire(); });
  }
  void fire() {
    auto strong = view.lock();
    if (!strong) return;
    Context cx(*app, app->window_for(strong.get()), strong.get());
    if (f(*strong, cx)) arm();
  }
};

}  // namespace detail

template <typename Self, typename F>
void Context::every(Self* self, std::chrono::milliseconds period, F f) const {
  std::weak_ptr<Self> weak = std::static_pointer_cast<Self>(self->shared_from_this());
  std::make_shared<detail::Ticker<Self, F>>(app_, std::move(weak), period, std::move(f))->arm();
}

}  // namespace vn_ui
