// The application object: windows, the main-thread queue and timers, the background pool, the
// text system, the image cache, the clipboard, and the delivery of events between views.
//
// Everything here runs on the main thread except `post` (and the pool's jobs). The GTK backend
// (gtk_app.hpp) runs it on the GLib main loop; the test harness (harness.hpp) without a display.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "vn_ui/clipboard.hpp"
#include "vn_ui/executor.hpp"
#include "vn_ui/image.hpp"
#include "vn_ui/text.hpp"
#include "vn_ui/view.hpp"

namespace vn_ui {

class Window;
class PlatformWindow;
struct WindowOptions;

// What a backend provides: windows, the clipboard, waking and stopping the main loop, the clock.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::unique_ptr<PlatformWindow> open_window(Window& window, const WindowOptions& options) = 0;
  virtual Clipboard& clipboard() = 0;
  virtual void quit() = 0;
  virtual Clock::time_point now() { return Clock::now(); }
  // Called once the App exists (the backend may hook the main queue into its loop).
  virtual void attach(class App& app) { (void)app; }
};

class App {
 public:
  explicit App(std::unique_ptr<Platform> platform);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- windows ----
  Window& open_window(std::shared_ptr<View> root, const WindowOptions& options);
  const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }
  // The window that drew `view` in its last frame, else the first window, else nullptr.
  Window* window_for(const View* view) const;
  // Removes a closed window (called by the window itself).
  void remove_window(Window& window);
  // Ends the main loop. When `quit_on_last_window` is set (the default), closing the last
  // window does the same.
  void quit();
  bool quit_on_last_window = true;

  // ---- main thread ----
  // Runs `task` on the main thread at the next turn of the loop. Safe from any thread.
  void post(Task task) { queue_->post(std::move(task)); }
  // A one-shot timer on the main thread.
  TimerId after(std::chrono::milliseconds delay, Task task);
  void cancel_timer(TimerId id) { queue_->cancel_timer(id); }
  Clock::time_point now() const { return platform_->now(); }
  // Runs the posted tasks and due timers (the loop calls this when woken).
  size_t run_pending();
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }

  // ---- background ----
  void spawn_background(Task job) { pool_.spawn(std::move(job)); }
  BackgroundPool& background() { return pool_; }

  // ---- services ----
  // The text system. Its first use after `prepare_text` waits for that job to end: the text
  // system serves one thread at a time.
  TextSystem& text() {
    if (preparing_text_.joinable()) preparing_text_.join();
    return text_;
  }
  // Runs `job` on the text system on a thread of its own (loading the fonts a window's first
  // frame draws with), while this thread goes on with what needs no text, such as GTK opening
  // the window and waiting for the X server. Once, before the text system is first used.
  void prepare_text(std::function<void(TextSystem&)> job);
  ImageCache& images() { return images_; }
  Clipboard& clipboard() { return platform_->clipboard(); }
  Platform& platform() { return *platform_; }

  // ---- redraws and effects ----
  // The view changed: windows that drew it in their last frame draw again.
  void notify(const View* view);
  // Every window draws again.
  void refresh_windows();
  // Every window paints again, without rendering its views (an image became ready).
  void repaint_windows();
  // Runs `effect` once the current handler (or task) has returned, before the next frame.
  void defer(Task effect);
  void flush_effects();

  // ---- typed events between views (typed wrappers in context.hpp) ----
  using Deliver = std::function<bool(const void* event)>;  // false once the subscriber is gone
  Subscription subscribe_raw(const std::shared_ptr<View>& emitter, std::type_index type, Deliver deliver);
  void emit_raw(const View& emitter, std::type_index type, std::shared_ptr<const void> event);

  // Long-lived main-thread tasks (channel drains) that must stop when the App goes.
  struct Stoppable {
    virtual ~Stoppable() = default;
    virtual void stop() = 0;
  };
  void track(std::weak_ptr<Stoppable> task);

  // Drops subscriptions whose emitter is gone or which were cancelled (after each frame).
  void collect_garbage();

 private:
  struct Sub {
    uint64_t id;
    std::type_index type;
    std::weak_ptr<View> emitter;
    Deliver deliver;
    bool active = true;
  };

  std::unique_ptr<Platform> platform_;
  std::shared_ptr<MainQueue> queue_;
  TextSystem text_;
  std::jthread preparing_text_;  // after text_: joined before the text system goes
  ImageCache images_{*this};
  std::vector<std::unique_ptr<Window>> windows_;
  std::deque<Task> effects_;
  bool flushing_ = false;
  std::unordered_map<uint64_t, std::vector<std::shared_ptr<Sub>>> subs_;
  uint64_t next_sub_ = 1;
  std::vector<std::weak_ptr<Stoppable>> stoppables_;
  // Last: joined first on destruction, while everything its jobs might post to still exists.
  BackgroundPool pool_;
};

}  // namespace vn_ui
