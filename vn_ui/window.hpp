// A window: renders its root view into frames (build, layout, paint) and routes input to the
// handlers of the last frame.
//
// Frames are drawn on demand: `notify`, `refresh`, input that changes hover, a resize. A frame
// whose views did not change re-renders nothing but the hover styles (paint only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vn_ui/element.hpp"
#include "vn_ui/events.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/input_handler.hpp"
#include "vn_ui/scene.hpp"
#include "vn_ui/style.hpp"

namespace vn_ui {

class App;
class Context;

struct WindowOptions {
  std::string title = "Tarrowind";
  Size size{1440, 900};
  // Asked when the user closes the window; false keeps it open.
  std::function<bool(Window&)> on_close_request;
};

// A request for paths from the system's file chooser.
struct PathPromptOptions {
  bool files = true;
  bool directories = false;
  bool multiple = false;
  std::string prompt;  // the chooser's title and accept button
};
using PathPromptCallback = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

// What a backend does for one window (GTK, or the headless harness).
class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  // Draw a frame soon (GTK: at the next frame clock tick).
  virtual void request_frame() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_cursor(Cursor cursor) = 0;
  virtual void activate() = 0;
  virtual void zoom() = 0;
  virtual void minimize() = 0;
  // What the desktop does on a double click of a title bar (maximise, minimise, nothing).
  virtual void titlebar_double_click() = 0;
  virtual void prompt_for_paths(const PathPromptOptions& options, PathPromptCallback done) = 0;
  // The focused input handler changed or moved: the input method's popup follows.
  virtual void input_handler_changed() = 0;
  virtual void close() = 0;
};

// An element as a test or a tool sees it after a frame.
struct ElementInfo {
  std::string id;
  Bounds bounds;        // border box, window coordinates
  std::string text;     // the texts inside it, joined in order
  bool visible = true;  // painted and not clipped away entirely
  bool hovered = false;
};

class Window {
 public:
  Window(App& app, std::shared_ptr<View> root, const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  App& app() { return app_; }
  const std::shared_ptr<View>& root_view() const { return root_; }
  void attach(std::unique_ptr<PlatformWindow> platform);
  PlatformWindow* platform() { return platform_.get(); }

  // ---- size and frames ----
  Size viewport_size() const { return size_; }
  float scale_factor() const { return scale_; }
  float rem_size() const { return kRemPx; }
  void resize(Size size, float scale_factor = 1);
  // Render everything again at the next frame.
  void refresh();
  bool needs_frame() const { return needs_render_ || needs_lists_ || needs_paint_; }
  // Draws a frame if one is needed and returns the scene (the backend paints it).
  const Scene& draw();
  const Scene& scene() const { return scene_; }
  uint64_t frames_rendered() const { return renders_; }
  // Frames the backend has put on screen (GTK: after the frame clock's paint).
  uint64_t frames_presented() const { return presented_; }
  void mark_presented() { ++presented_; }
  // Whether `view` was drawn in the last frame.
  bool drew(const View* view) const;

  // ---- focus ----
  std::optional<FocusHandle> focused() const;
  void focus(const FocusHandle& handle);
  void blur();
  bool is_focused(const FocusHandle& handle) const;

  // ---- text input ----
  // Registers the input handler of the focused element for this frame (from a paint step).
  // Ignored unless `focus` is the focused handle.
  void handle_input(const FocusHandle& focus, std::weak_ptr<InputHandler> handler, Bounds element_bounds);
  // The registered handler of the last frame, while its view lives.
  std::shared_ptr<InputHandler> input_handler() const;
  Bounds input_bounds() const { return input_bounds_; }
  // Calls `f` with the handler and a context, when there is one.
  bool with_input_handler(const std::function<void(InputHandler&, Context&)>& f);
  // Where the input method's popup goes: the bounds of the selected range.
  std::optional<Bounds> input_cursor_bounds();

  // ---- window operations ----
  void set_title(std::string_view title);
  const std::string& title() const { return title_; }
  void activate();
  void zoom();
  void minimize();
  void titlebar_double_click();
  void prompt_for_paths(const PathPromptOptions& options, PathPromptCallback done);
  // Asks the close handler, then closes.
  void request_close();
  Cursor cursor() const { return cursor_; }

  // ---- input, from the backend or the harness ----
  // Each returns true when a handler stopped the event (or, for keys, handled it).
  bool mouse_down(const MouseDownEvent& e);
  bool mouse_up(const MouseUpEvent& e);
  bool mouse_move(const MouseMoveEvent& e);
  void mouse_leave();
  bool scroll_wheel(const ScrollWheelEvent& e);
  // Handlers of the focused element, then its ancestors up to the root. True when one stopped
  // the event: the input method must not see the key then.
  bool key_down(const KeyDownEvent& e);
  // Files dragged over the window (nullopt: the drag left).
  void file_drag(std::optional<Point> position);
  bool file_drop(const FileDropEvent& e);
  // From the input method: committed text, the composition in progress (cursor in UTF-16 code
  // units), a cancelled composition.
  void ime_commit(std::string_view text);
  void ime_preedit(std::string_view text, size_t cursor);

  // ---- inspection of the last frame ----
  std::optional<ElementInfo> find(std::string_view id) const;
  // Elements whose id starts with `prefix`, in painting order.
  std::vector<ElementInfo> find_all(std::string_view prefix) const;
  // Ids of the elements under `p`, innermost first.
  std::vector<std::string> ids_at(Point p) const;

 private:
  friend class Painter;
  struct Frame;
  struct Press;
  void render_frame();
  void build_lists();
  void build_list(uint32_t list, float inner_w, float inner_h);
  void paint_frame();
  void update_hover(bool repaint_if_changed);
  void request_frame();
  template <typename F>
  bool bubble(const std::vector<uint32_t>& chain, F&& call);
  Context context();

  App& app_;
  std::shared_ptr<View> root_;
  std::unique_ptr<PlatformWindow> platform_;
  std::unique_ptr<Frame> frame_;
  std::unique_ptr<Press> press_;
  std::unordered_map<uint64_t, Point> scroll_offsets_;  // scrolling elements without a handle, by key
  Scene scene_;
  Size size_;
  float scale_ = 1;
  std::string title_;
  std::function<bool(Window&)> on_close_request_;
  bool needs_render_ = true;
  bool needs_paint_ = true;
  bool needs_lists_ = false;  // only the rows of lists (a list scrolled)
  uint64_t renders_ = 0;
  uint64_t presented_ = 0;
  std::weak_ptr<const FocusHandle::Id> focused_;
  std::optional<Point> mouse_;
  std::optional<MouseButton> pressed_button_;
  std::optional<Point> drag_point_;
  Cursor cursor_ = Cursor::Default;
  // Text input registered by the last paint.
  std::weak_ptr<InputHandler> input_;
  Bounds input_bounds_;
  uint64_t input_focus_ = 0;
  bool closed_ = false;
};

}  // namespace vn_ui
