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
#include <utility>
#include <vector>

#include "vn_ui/element.hpp"
#include "vn_ui/events.hpp"
#include "vn_ui/executor.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/input_handler.hpp"
#include "vn_ui/keymap.hpp"
#include "vn_ui/scene.hpp"
#include "vn_ui/style.hpp"

namespace vn_ui {

class App;
class Context;

struct WindowOptions {
  std::string title = "Tarrowind";
  Size size{1440, 900};
  // The smallest size the window may be made (nothing when empty): the desktop is told, and a
  // window made smaller anyway is still laid out at this size.
  Size min_size{0, 0};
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
//
// Elements are addressed by id path: the ids of an element's ancestors that have one, outermost
// first, then its own, joined with "/" ("project-list/session-4"). A path given to `find` may
// leave out outer ids: "session-4" and "project-list/session-4" both name that element; when the
// short form names several elements, the longer one tells them apart.
struct ElementInfo {
  std::string id;
  std::string path;                // the full id path
  uint64_t key = 0;                // identity across frames (the same element keeps it)
  Bounds bounds;                   // border box, window coordinates
  Bounds visible_bounds;           // the part of it not clipped away
  std::vector<std::string> texts;  // the text elements inside it, in order
  std::string text;                // `texts` joined with "\n"
  bool visible = true;             // painted and not clipped away entirely
  bool hovered = false;
  bool clickable = false;  // it has a click handler or a left-button press handler
  // The texts inside it that do not show whole on one line: cut with "…", wrapped onto more
  // lines, or running past what is visible of them; each with the width that shows of it.
  struct CutText {
    std::string id;  // the text element's own id, if it has one
    std::string text;
    float shown_width = 0;
  };
  std::vector<CutText> cut_texts;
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
  // A new size lays the frame out again (views render again only when notified); a new scale
  // renders everything again.
  void resize(Size size, float scale_factor = 1);
  // Render everything again at the next frame (every view, as after a focus change).
  void refresh();
  // `view` changed (`Context::notify`): it renders again at the next frame. Embedded views that
  // were not notified keep what they rendered last, even when the view around them renders again.
  void notify_view(const View* view);
  // Paint again at the next frame; the views' elements and layout stay.
  void repaint();
  bool needs_frame() const { return needs_render_ || needs_lists_ || needs_paint_; }
  // Draws a frame if one is needed and returns the scene (the backend paints it).
  const Scene& draw();
  const Scene& scene() const { return scene_; }
  uint64_t frames_rendered() const { return renders_; }
  uint64_t frames_painted() const { return paints_; }
  // Frames the backend has put on screen (GTK: after the frame clock's paint).
  uint64_t frames_presented() const { return presented_; }
  // Called by the backend once what it was last given to paint is on screen; runs the callbacks
  // of `when_presented` whose frame that was.
  void mark_presented();
  // Runs `fn` once the next frame this window paints (the one being drawn, when called from a
  // render) has been put on screen. Dropped unrun if the window closes first.
  void when_presented(Task fn);
  // The `when_presented` callbacks not yet run.
  size_t presented_waits() const { return on_presented_.size(); }
  // Whether `view` was drawn in the last frame.
  bool drew(const View* view) const;

  // ---- focus ----
  std::optional<FocusHandle> focused() const;
  void focus(const FocusHandle& handle);
  void blur();
  bool is_focused(const FocusHandle& handle) const;

  // ---- key bindings (keymap.hpp) ----
  // Binds a chord for as long as the returned subscription is kept (or, after `detach()`, for
  // the life of the window). Bindings are tried newest first, before the focused element.
  Subscription bind_key(KeyBinding binding);
  // The same from texts: `keystroke` as `Keystroke::parse` reads it, `when` as
  // `KeyContextPredicate::parse` does. A malformed `when` is a programming error: it throws
  // std::invalid_argument with the parser's message.
  Subscription bind_key(std::string_view keystroke, std::string_view when, KeyBindingAction action);
  // The key contexts a key pressed now would see: those opened by the focused element and its
  // ancestors, innermost first (the root's alone when nothing is focused). Empty while a modal
  // layer holds the keys.
  std::vector<std::string> key_contexts() const;
  // Whether a modal layer holds the input in the last frame.
  bool has_modal() const;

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
  // A window binding that matches (see keymap.hpp) takes the key; otherwise the handlers of the
  // focused element, then its ancestors up to the root (or up to the modal layer holding the
  // keys). True when a binding ran or a handler stopped the event: the input method must not see
  // the key then.
  bool key_down(const KeyDownEvent& e);
  // A key as it arrives, before the backend dispatches it through key_down: offered to the
  // focused element's input handler (InputHandler::send_key_ahead) when nothing else could take
  // it: no modal layer, no window binding for the chord, no key handler on the focused element's
  // ancestors, and the focused element's own handler is the input handler's view. `ime_text`: what
  // the input method commits for the key if it reaches it, when the backend knows. True when the
  // handler sent it; the backend then dispatches the key with KeyDownEvent::sent_ahead, and
  // passes the input method's text for it to ime_commit_sent_ahead.
  bool send_key_ahead(const Keystroke& keystroke, std::optional<std::string_view> ime_text);
  // Files dragged over the window (nullopt: the drag left).
  void file_drag(std::optional<Point> position);
  bool file_drop(const FileDropEvent& e);
  // From the input method: committed text, the composition in progress (cursor in UTF-16 code
  // units), a cancelled composition.
  void ime_commit(std::string_view text);
  // Text the input method committed for a key whose text was sent ahead (send_key_ahead).
  void ime_commit_sent_ahead(std::string_view text);
  void ime_preedit(std::string_view text, size_t cursor);

  // ---- inspection of the last frame ----
  // The first element (in painting order) that `path` names; see ElementInfo for paths.
  std::optional<ElementInfo> find(std::string_view path) const;
  // Every element that `path` names, in painting order.
  std::vector<ElementInfo> find_matches(std::string_view path) const;
  // Elements whose id starts with `prefix`, in painting order.
  std::vector<ElementInfo> find_all(std::string_view prefix) const;
  // Every element that takes clicks, in tree order.
  std::vector<ElementInfo> clickable_elements() const;
  // Ids of the elements the pointer would reach at `p`, innermost first.
  std::vector<std::string> ids_at(Point p) const;
  // Keys (ElementInfo::key) of the elements the pointer would reach at `p`, innermost first.
  std::vector<uint64_t> element_keys_at(Point p) const;
  // Paths of elements that share their id with an earlier element of the same scope (the same
  // id under the same ancestors' ids): they would share hover, click and scroll state.
  std::vector<std::string> duplicate_ids() const;
  // The element tracking the focused handle.
  std::optional<ElementInfo> focused_element() const;
  // Scrolls the scrolling ancestors of the element `path` names, innermost first, just enough to
  // show it (its top when it is taller than the view). False when no element has that path.
  // Rows of a list that are not built cannot be found: scroll the list to their row instead.
  bool scroll_into_view(std::string_view path);

 private:
  friend class Painter;
  struct Frame;
  struct Press;
  void render_frame();
  void build_lists();
  void build_list(uint32_t list, float inner_w, float inner_h);
  void paint_frame();
  // The steps of a paint: window coordinates, clips and scroll offsets of each node; the nodes
  // under the pointer; the scene; the pointer's cursor.
  void place_node(uint32_t i, Point origin, Bounds clip, bool shown, float scale);
  Point clamp_scroll(uint32_t i);
  void mark_pointer_state();
  void paint_node(uint32_t i, Rgba text_color, std::optional<bool> underline, float scale);
  // Paints an embedded view from what it painted last time when nothing it shows changed; false
  // when it must be painted as any subtree.
  bool paint_cached_view(uint32_t i, Rgba text_color, std::optional<bool> underline, float scale);
  // The node's style with its hover, group-hover and drag-over refinements applied (in `scratch`).
  const Style* refined_style(uint32_t i, Style& scratch) const;
  void hide_subtree(uint32_t n);
  void paint_content(uint32_t i, Rgba text_color, std::optional<bool> underline, Corners radii, float scale);
  void paint_text(uint32_t i, Rgba text_color, std::optional<bool> underline, float parent_w);
  void update_cursor();
  // Offsets of scrolling elements that are gone are forgotten.
  void forget_gone_scroll_offsets();
  void update_hover(bool repaint_if_changed);
  void request_frame();
  template <typename F>
  bool bubble(const std::vector<uint32_t>& chain, F&& call);
  // The elements a key goes to, innermost first.
  std::vector<uint32_t> key_chain() const;
  // The same under the modal layer `layer` (kNone: none).
  std::vector<uint32_t> key_chain(uint32_t layer) const;
  // The key contexts the elements of a key chain open, innermost first.
  std::vector<std::string> contexts_of(const std::vector<uint32_t>& chain) const;
  // Scroll offsets of a scrolling element and how far they may go.
  Point scroll_offset(uint32_t node) const;
  Point max_scroll(uint32_t node) const;
  void set_scroll_offset(uint32_t node, Point offset);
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
  bool render_root_ = true;
  bool drop_view_cache_ = false;
  uint64_t renders_ = 0;
  uint64_t paints_ = 0;
  uint64_t presented_ = 0;
  // `when_presented` callbacks, each with the count of frames painted when it was asked for.
  std::vector<std::pair<uint64_t, Task>> on_presented_;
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
  std::shared_ptr<Keymap> keymap_ = std::make_shared<Keymap>();
};

}  // namespace vn_ui
