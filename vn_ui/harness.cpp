/*
 * Runs an App and its windows without a desktop: the platform's windows only log what is asked of
 * them, its clock moves only by hand and its clipboard lives in memory. A test's input goes
 * straight to the Window, and the app's queue is then pumped until idle so that the effects are in
 * place when the call returns. Lookups by path draw first, so they see the current layout, and
 * throw when a path is ambiguous. Waiting limits count real time, while the app's timers follow
 * the virtual clock.
 */
#include "vn_ui/harness.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vn_ui {

void MemoryClipboard::write_text(std::string text) {
  ++writes_;
  content_ = ClipboardContent{std::nullopt, std::move(text)};
}

// The content is copied at the call, so a later write does not change what this read delivers.
// With an app attached the callback comes through its queue, and the caller must pump it; without
// one it runs before read returns.
void MemoryClipboard::read(std::function<void(ClipboardContent)> done) {
  ClipboardContent c = content_;
  if (app_) {
    app_->post([done = std::move(done), c = std::move(c)]() mutable { done(std::move(c)); });
  } else {
    done(std::move(c));
  }
}

namespace {

// Shares its log with the TestWindow, which reads there what the window code asked for.
class HeadlessWindow : public PlatformWindow {
 public:
  explicit HeadlessWindow(std::shared_ptr<HeadlessWindowLog> log) : log_(std::move(log)) {}
  void request_frame() override { log_->frame_requested = true; }
  void set_title(const std::string& title) override { log_->title = title; }
  void set_cursor(Cursor cursor) override { log_->cursor = cursor; }
  void activate() override { ++log_->activations; }
  void zoom() override { ++log_->zooms; }
  void minimize() override { ++log_->minimizes; }
  void titlebar_double_click() override { ++log_->titlebar_double_clicks; }
  void prompt_for_paths(const PathPromptOptions& options, PathPromptCallback done) override {
    // A second prompt while one is open is refused, as the desktop's chooser is modal.
    if (log_->prompt) {
      if (done) done(std::nullopt);
      return;
    }
    log_->prompt = options;
    log_->prompt_done = std::move(done);
  }
  void input_handler_changed() override { ++log_->input_changes; }
  void close() override { log_->closed = true; }

 private:
  std::shared_ptr<HeadlessWindowLog> log_;
};

class HeadlessPlatform : public Platform {
 public:
  // Each call replaces last_log, so whoever wants a window's log must take it before the next
  // window opens.
  std::unique_ptr<PlatformWindow> open_window(Window& window, const WindowOptions& options) override {
    (void)window;
    last_log = std::make_shared<HeadlessWindowLog>();
    last_log->title = options.title;
    return std::make_unique<HeadlessWindow>(last_log);
  }
  Clipboard& clipboard() override { return clipboard_; }
  void quit() override { quit_ = true; }
  Clock::time_point now() override { return now_; }
  void attach(App& app) override { clipboard_.set_app(&app); }

  MemoryClipboard clipboard_;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
  bool quit_ = false;
  std::shared_ptr<HeadlessWindowLog> last_log;
};

// The cast holds because TestApp builds its App on a HeadlessPlatform.
HeadlessPlatform& headless(App& app) {
  return static_cast<HeadlessPlatform&>(app.platform());
}

}  // namespace

TestApp::TestApp() : app_(std::make_unique<App>(std::make_unique<HeadlessPlatform>())) {
  // Tests own the lifetime of their windows; closing one must not end anything.
  app_->quit_on_last_window = false;
  app_->text().wait_for_fonts();
}

TestApp::~TestApp() = default;

MemoryClipboard& TestApp::clipboard() {
  return headless(*app_).clipboard_;
}

bool TestApp::quit_requested() const {
  return headless(*app_).quit_;
}

// The pending work runs and the condition is tested at least once, even with a limit of zero.
// Waits are cut into slices of at most 50 ms, so with 120 ms and no posts they last about 50, 50
// and 20, and a condition that changes without a post is still noticed.
bool TestApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    app_->run_pending();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    // Timers on the virtual clock never become due by waiting; only posts from other threads.
    app_->queue()->wait_posted(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

// A timer set for later does not count as work, or a window with a repeating timer would never be
// idle; only one due on the virtual clock does. The result is false when the limit ran out first.
bool TestApp::run_until_idle(std::chrono::milliseconds limit) {
  auto idle = [this] {
    const auto& q = *app_->queue();
    auto next = q.next_deadline();
    bool due = next && *next <= app_->now();
    return !q.has_posted() && !due && app_->background().busy() == 0 && !app_->images().loading();
  };
  return run_until(idle, limit);
}

// Steps from deadline to deadline, so that each timer runs at its own time and may set others
// within the span. Advancing by 100 ms with a timer at 30 that sets one 40 later stops at 30, at
// 70 and then at 100. Work already due runs before the clock moves.
void TestApp::advance(std::chrono::milliseconds d) {
  auto& p = headless(*app_);
  const Clock::time_point target = p.now_ + d;
  run_until_idle();
  while (true) {
    auto next = app_->queue()->next_deadline();
    if (!next || *next > target) break;
    // A deadline already past must not turn the clock back.
    p.now_ = std::max(p.now_, *next);
    run_until_idle();
  }
  p.now_ = target;
  run_until_idle();
}

// The log is taken right after opening, while it is still this window's. The app is held by
// reference and has to outlive this object.
TestWindow::TestWindow(TestApp& app, std::shared_ptr<View> root, Size size) : app_(app) {
  WindowOptions options;
  options.size = size;
  window_ = &app.app().open_window(std::move(root), options);
  log_ = headless(app.app()).last_log;
}

void TestWindow::settle() {
  app_.run_until_idle();
}

// Stops early once no image is loading and the window wants no further frame; after eight rounds
// it goes on with what it has, so a page that animates without end does not hang the test. Nearly
// every other method passes through here, so a duplicate id makes those throw too.
const Scene& TestWindow::draw() {
  // Drawing may start image loads or post work whose results need another frame; a few rounds
  // settle any page (an image needs two: its size, then its pixels).
  for (int round = 0; round < 8; ++round) {
    settle();
    window_->draw();
    // Headless, a frame is on screen once it is painted.
    window_->mark_presented();
    log_->frame_requested = false;
    if (!app_.app().images().loading() && !window_->needs_frame()) break;
  }
  if (auto dups = window_->duplicate_ids(); !dups.empty()) {
    std::string list;
    for (const auto& d : dups) list += (list.empty() ? "\"" : ", \"") + d + "\"";
    throw std::runtime_error("the frame has elements that share an id in the same scope: " + list);
  }
  return window_->scene();
}

void TestWindow::resize(Size size, float scale_factor) {
  window_->resize(size, scale_factor);
  draw();
}

// No match gives nullopt, while several throw, so a test never acts on an arbitrary one of them.
std::optional<ElementInfo> TestWindow::find(std::string_view path) {
  draw();
  auto found = window_->find_matches(path);
  if (found.size() > 1) {
    std::string list;
    for (const auto& e : found) list += (list.empty() ? "\"" : ", \"") + e.path + "\"";
    throw std::runtime_error("\"" + std::string(path) + "\" names " + std::to_string(found.size()) +
                             " elements: " + list + "; give more of the path");
  }
  if (found.empty()) return std::nullopt;
  return found.front();
}

ElementInfo TestWindow::get(std::string_view path) {
  auto e = find(path);
  if (!e) throw std::runtime_error("no element with the id \"" + std::string(path) + "\"");
  return *e;
}

std::vector<ElementInfo> TestWindow::find_all(std::string_view prefix) {
  draw();
  return window_->find_all(prefix);
}

std::vector<ElementInfo> TestWindow::clickable_elements() {
  draw();
  return window_->clickable_elements();
}

std::optional<std::string> TestWindow::focused_id() {
  draw();
  auto e = window_->focused_element();
  if (!e) return std::nullopt;
  return e->id;
}

// The given path may be partial; the full one from the lookup is passed on.
void TestWindow::scroll_into_view(std::string_view path) {
  ElementInfo e = get(path);
  window_->scroll_into_view(e.path);
  draw();
}

// Aims at the centre of the visible part: an element 100 wide of which only the left 40 show is
// hit at 20, not 50. The element must also be among those the pointer would reach there, so a
// click on something covered throws and names what is in the way.
Point TestWindow::point_on(std::string_view path) {
  ElementInfo e = get(path);
  auto where = [&](Point p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; };
  if (!e.visible) {
    throw std::runtime_error("\"" + e.path + "\" is not visible (hidden, clipped or scrolled away) at " +
                             where(e.bounds.center()));
  }
  Point p = e.visible_bounds.center();
  auto keys = window_->element_keys_at(p);
  if (std::find(keys.begin(), keys.end(), e.key) != keys.end()) return p;
  auto ids = window_->ids_at(p);
  std::string other = ids.empty() ? std::string("nothing") : "\"" + ids.front() + "\"";
  if (window_->has_modal()) other += " (a modal layer holds the pointer)";
  throw std::runtime_error("the pointer at " + where(p) + " on \"" + e.path + "\" would reach " + other);
}

Rgba TestWindow::color_at(Point p) {
  return draw().color_at(p);
}

// Samples the centre of the element's whole bounds, so text that does not reach that point gives
// nullopt. Of several texts there, the last one listed counts.
std::optional<Rgba> TestWindow::text_color_of(std::string_view id) {
  const Point at = bounds(id).center();
  const auto texts = draw().texts_at(at);
  if (texts.empty()) return std::nullopt;
  return texts.back()->color;
}

void TestWindow::click(std::string_view path, Modifiers mods, int click_count) {
  click_at(point_on(path), mods, click_count);
}

// The release draws again before it is sent, so it meets whatever the press changed on screen.
void TestWindow::click_at(Point p, Modifiers mods, int click_count, MouseButton button) {
  mouse_down(p, button, mods, click_count);
  mouse_up(p, button, mods, click_count);
}

void TestWindow::mouse_down(Point p, MouseButton button, Modifiers mods, int click_count) {
  draw();
  window_->mouse_move({p, std::nullopt, mods});
  draw();  // the pointer's arrival may have changed what is shown (hover)
  window_->mouse_down({button, p, mods, click_count});
  settle();
}

void TestWindow::mouse_up(Point p, MouseButton button, Modifiers mods, int click_count) {
  draw();
  window_->mouse_up({button, p, mods, click_count});
  settle();
}

void TestWindow::move_to(Point p, std::optional<MouseButton> pressed) {
  draw();
  window_->mouse_move({p, pressed, {}});
  settle();
  draw();  // hover and the cursor follow the pointer, as the next frame shows
}

void TestWindow::scroll(std::string_view path, ScrollDelta delta) {
  window_->scroll_wheel({point_on(path), delta, {}});
  settle();
}

// A key nobody handled is typed as text, as an input method would do it, unless Control, Alt or
// the platform key is held; Shift does not prevent it. The result tells only of the key handlers,
// so a plain "a" that lands in a text field this way still returns false.
bool TestWindow::key(std::string_view keystroke) {
  draw();
  Keystroke k = Keystroke::parse(keystroke);
  bool handled = window_->key_down({k, false});
  if (!handled && k.key_char && !k.modifiers.control && !k.modifiers.alt && !k.modifiers.platform) {
    window_->ime_commit(*k.key_char);
  }
  settle();
  return handled;
}

// Commits the whole text at once, without any key events, so key handlers do not see it.
void TestWindow::type(std::string_view text) {
  draw();
  window_->ime_commit(text);
  settle();
}

void TestWindow::preedit(std::string_view text, size_t cursor) {
  draw();
  window_->ime_preedit(text, cursor);
  settle();
}

void TestWindow::drag_files_over(std::string_view path) {
  window_->file_drag(point_on(path));
  settle();
}

void TestWindow::drag_leave() {
  window_->file_drag(std::nullopt);
  settle();
}

// The target is resolved before the window is told, so a hidden or covered one throws and no drop
// is sent.
void TestWindow::drop_files(std::string_view path, std::vector<std::filesystem::path> paths) {
  window_->file_drop({std::move(paths), point_on(path)});
  settle();
}

void TestWindow::answer_prompt(std::optional<std::vector<std::filesystem::path>> paths) {
  if (!log_->prompt) throw std::runtime_error("no path prompt is open");
  // The prompt is cleared before the callback runs: a callback that opens another prompt would
  // otherwise find this one still open and be refused.
  auto done = std::move(log_->prompt_done);
  log_->prompt.reset();
  if (done) done(std::move(paths));
  settle();
}

}  // namespace vn_ui
