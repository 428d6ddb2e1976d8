// A headless App and window for tests: no display, a virtual clock, an in-memory clipboard.
//
//   vn_ui::TestApp app;
//   auto view = std::make_shared<Counter>();
//   vn_ui::TestWindow win(app, view, {800, 600});
//   win.click("count");
//   EXPECT_EQ(win.text("count"), "1 clicks");
//
// Every input method draws the current frame first (as a real window has), dispatches, and then
// runs what the handlers queued (effects, posted tasks). Reads draw first too.
//
// Precision: elements are named by id path (see ElementInfo): "session-4", or
// "project-list/session-4" where several lists have a "session-4". A frame in which two elements
// share an id in the same scope is refused (drawing throws), and so is a name that fits several
// elements. Gestures aimed at an element (click, hover, scroll, drops) land on the centre of its
// visible part, and fail when it is hidden or when something else (an overlay, a modal layer)
// would take the pointer there. Failures throw std::runtime_error, which fails the test with the
// reason.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_ui/app.hpp"
#include "vn_ui/clipboard.hpp"
#include "vn_ui/events.hpp"
#include "vn_ui/window.hpp"

namespace vn_ui {

// The clipboard of the harness. Reads answer on the next turn of the main queue, as GTK's do.
class MemoryClipboard : public Clipboard {
 public:
  explicit MemoryClipboard(App* app = nullptr) : app_(app) {}
  void set_app(App* app) { app_ = app; }
  void write_text(std::string text) override;
  void read(std::function<void(ClipboardContent)> done) override;

  void set(ClipboardContent content) { content_ = std::move(content); }
  const ClipboardContent& content() const { return content_; }
  std::optional<std::string> text() const { return content_.text; }
  int writes() const { return writes_; }

 private:
  App* app_;
  ClipboardContent content_;
  int writes_ = 0;
};

// What a headless window was asked to do.
struct HeadlessWindowLog {
  std::string title;
  Cursor cursor = Cursor::Default;
  int activations = 0;
  int zooms = 0;
  int minimizes = 0;
  int titlebar_double_clicks = 0;
  int input_changes = 0;
  bool closed = false;
  bool frame_requested = false;
  std::optional<PathPromptOptions> prompt;
  PathPromptCallback prompt_done;
};

class TestApp {
 public:
  TestApp();
  ~TestApp();
  App& app() { return *app_; }
  MemoryClipboard& clipboard();

  // Moves the virtual clock forward and runs what becomes due (timers, and what they post).
  void advance(std::chrono::milliseconds d);
  // Runs posted tasks and due timers until none is left, waiting (real time, at most
  // `limit`) for background jobs to finish and post their results. False on timeout.
  bool run_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs the loop until `done()` holds; false when `limit` (real time) passes first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool quit_requested() const;

 private:
  std::unique_ptr<App> app_;
};

class TestWindow {
 public:
  TestWindow(TestApp& app, std::shared_ptr<View> root, Size size = {1440, 900});
  Window& window() { return *window_; }
  HeadlessWindowLog& log() { return *log_; }
  const Scene& scene() { return draw(); }

  // Runs pending work and draws frames until nothing more is needed (images decoded, results
  // of background work shown).
  const Scene& draw();
  void resize(Size size, float scale_factor = 1);

  // ---- reading the frame ----
  // The element `path` names; throws when it names several.
  std::optional<ElementInfo> find(std::string_view path);
  bool exists(std::string_view path) { return find(path).has_value(); }
  // The element's info; a missing element throws.
  ElementInfo get(std::string_view path);
  // The texts inside the element: each text element's own, in order, or joined with "\n".
  std::vector<std::string> texts(std::string_view path) { return get(path).texts; }
  std::string text(std::string_view path) { return get(path).text; }
  Bounds bounds(std::string_view path) { return get(path).bounds; }
  std::vector<ElementInfo> find_all(std::string_view prefix);
  // Every element that takes clicks (Window::clickable_elements).
  std::vector<ElementInfo> clickable_elements();
  // The id of the element holding the focus ("" when it has none), nullopt when nothing drawn
  // has it.
  std::optional<std::string> focused_id();
  // Scrolls the element into view (Window::scroll_into_view) and draws; throws when it is missing.
  void scroll_into_view(std::string_view path);
  // The point a gesture aimed at the element uses: the centre of its visible part. Throws when
  // it is hidden or something else would take the pointer there.
  Point point_on(std::string_view path);
  // The painted colour at the centre of the element (or at a point).
  Rgba color_at(Point p);
  Rgba color_of(std::string_view id) { return color_at(bounds(id).center()); }
  // The colour of the topmost text drawn at the centre of the element; nullopt where none is.
  std::optional<Rgba> text_color_of(std::string_view id);

  // ---- input ----
  // A click on the element (checked as `point_on` says).
  void click(std::string_view path, Modifiers mods = {}, int click_count = 1);
  void click_at(Point p, Modifiers mods = {}, int click_count = 1, MouseButton button = MouseButton::Left);
  void mouse_down(Point p, MouseButton button = MouseButton::Left, Modifiers mods = {}, int click_count = 1);
  void mouse_up(Point p, MouseButton button = MouseButton::Left, Modifiers mods = {}, int click_count = 1);
  void move_to(Point p, std::optional<MouseButton> pressed = std::nullopt);
  void hover(std::string_view path) { move_to(point_on(path)); }
  void scroll(std::string_view path, ScrollDelta delta);
  // Dispatches a key ("cmd-b", "shift-tab", "a"). A key no element handled that types text goes
  // to the focused input handler, as GTK's input method would commit it. Returns whether an
  // element handled (stopped) the key.
  bool key(std::string_view keystroke);
  // The input method commits `text` / shows a composition / drops it.
  void type(std::string_view text);
  void preedit(std::string_view text, size_t cursor = 0);
  // Files dragged from outside over the element / dropped on it.
  void drag_files_over(std::string_view path);
  void drag_leave();
  void drop_files(std::string_view path, std::vector<std::filesystem::path> paths);
  // Answers the pending path prompt (nullopt: cancelled).
  void answer_prompt(std::optional<std::vector<std::filesystem::path>> paths);

 private:
  void settle();
  TestApp& app_;
  Window* window_;
  std::shared_ptr<HeadlessWindowLog> log_;
};

}  // namespace vn_ui
