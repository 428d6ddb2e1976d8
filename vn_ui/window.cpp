/*
 * Keeps a window's pending work as flags and asks the platform for a frame whenever a change sets
 * them. The platform's frame then leads to draw(), which renders or rebuilds list rows first,
 * paints second, and counts the paint. mark_presented() follows once that paint is on screen and
 * releases the callbacks waiting for it. Title, zoom, path prompts and closing are passed on to
 * the platform when one is attached.
 */
#include "vn_ui/window_frame.hpp"

namespace vn_ui {

void Window::attach(std::unique_ptr<PlatformWindow> platform) {
  platform_ = std::move(platform);
  // Requests made before a platform existed were dropped by request_frame(), while their flags
  // stayed set, so the first frame is asked for here.
  request_frame();
}

void Window::request_frame() {
  if (platform_ && !closed_) platform_->request_frame();
}

void Window::resize(Size size, float scale) {
  if (size == size_ && scale == scale_) return;
  const bool rescaled = scale != scale_;
  size_ = size;
  scale_ = scale;
  if (rescaled) {
    refresh();
    return;
  }
  // Views render the same elements at any size: the next frame lays them out again and paints,
  // and renders only views that were notified (a drag of the window's edge renders none).
  needs_render_ = true;
  needs_paint_ = true;
  request_frame();
}

void Window::refresh() {
  render_root_ = true;
  drop_view_cache_ = true;
  needs_render_ = true;
  needs_paint_ = true;
  request_frame();
}

void Window::repaint() {
  needs_paint_ = true;
  request_frame();
}

bool Window::drew(const View* view) const {
  if (!view) return false;
  if (view == root_.get()) return true;
  const auto& v = frame_->views;
  const auto& r = frame_->row_views;
  // Binary search needs both id lists sorted ascending; an unsorted list would make drawn views
  // look absent.
  return std::binary_search(v.begin(), v.end(), view->view_id()) ||
         std::binary_search(r.begin(), r.end(), view->view_id());
}

Context Window::context() {
  return Context(app_, this, root_.get());
}

const Scene& Window::draw() {
  if (needs_render_) {
    render_frame();
  } else if (needs_lists_) {
    build_lists();
  }
  if (needs_paint_) {
    paint_frame();
    ++paints_;
  }
  app_.flush_effects();
  return scene_;
}

void Window::mark_presented() {
  ++presented_;
  if (on_presented_.empty()) return;
  // A callback may ask for the next frame again: run those whose frame this is, keep the rest.
  std::vector<std::pair<uint64_t, Task>> waiting;
  // Swapping first leaves on_presented_ free for callbacks that call when_presented() while this
  // loop runs.
  waiting.swap(on_presented_);
  for (auto& [painted, fn] : waiting) {
    // With paints_ at 5, a callback is stored with 5; draw() raises the count to 6, and 5 < 6 lets
    // it run. One added after that paint holds 6 and waits for the next.
    if (painted < paints_) {
      fn();
    } else {
      on_presented_.emplace_back(painted, std::move(fn));
    }
  }
}

void Window::when_presented(Task fn) {
  on_presented_.emplace_back(paints_, std::move(fn));
}

void Window::notify_view(const View* view) {
  // A null view counts as the root. Other views are listed by id once, however often they notify
  // before the list is emptied.
  if (!view || view == root_.get()) {
    render_root_ = true;
  } else if (std::find(frame_->dirty_views.begin(), frame_->dirty_views.end(), view->view_id()) ==
             frame_->dirty_views.end()) {
    frame_->dirty_views.push_back(view->view_id());
  }
  needs_render_ = true;
  needs_paint_ = true;
  request_frame();
}

// ---------------------------------------------------------------------------------------------
// Window operations

void Window::set_title(std::string_view title) {
  title_.assign(title);
  if (platform_) platform_->set_title(title_);
}
void Window::activate() {
  if (platform_) platform_->activate();
}
void Window::zoom() {
  if (platform_) platform_->zoom();
}
void Window::minimize() {
  if (platform_) platform_->minimize();
}
void Window::titlebar_double_click() {
  if (platform_) platform_->titlebar_double_click();
}
void Window::prompt_for_paths(const PathPromptOptions& options, PathPromptCallback done) {
  if (platform_) {
    platform_->prompt_for_paths(options, std::move(done));
  } else if (done) {
    // With no platform the callback runs before this call returns, with no paths.
    done(std::nullopt);
  }
}

void Window::request_close() {
  if (closed_) return;
  if (on_close_request_ && !on_close_request_(*this)) return;
  // Set before the platform closes, so a nested request_close() returns at once and no more frames
  // are requested.
  closed_ = true;
  if (platform_) platform_->close();
  app_.remove_window(*this);
}

Window::Window(App& app, std::shared_ptr<View> root, const WindowOptions& options)
    : app_(app),
      root_(std::move(root)),
      frame_(std::make_unique<Frame>()),
      size_(options.size),
      title_(options.title),
      on_close_request_(options.on_close_request) {
  frame_->app = &app_;
  frame_->window = this;
}

Window::~Window() = default;

}  // namespace vn_ui
