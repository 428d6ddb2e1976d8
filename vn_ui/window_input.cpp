/*
 * Routes mouse, wheel, keyboard, text-input and file-drag events to the handlers of the nodes in
 * the window's current frame. A pointer event picks its nodes by position and a key event by
 * focus. Either way the result is a chain of node indexes, innermost first, which is walked until
 * a handler stops propagation, and queued effects are flushed afterwards. Typed text takes another
 * path: the focused element registers an input handler, and the IME calls reach it only while that
 * focus lasts. A press is remembered between button down and button up, so that clicks and drags
 * can be matched to the nodes where they began.
 */
#include "vn_ui/window_frame.hpp"

namespace vn_ui {

namespace {

// Pixels per line for wheel deltas given in lines.
constexpr float kScrollLinePx = 20;

// Starts at 1, so 0 is not handed out as an id.
std::atomic<uint64_t> next_focus_id{1};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handles

FocusHandle FocusHandle::create() {
  // Copies of a handle share this one Id. The window keeps only a weak reference to it, so focus
  // lapses by itself once the last owner is gone.
  return FocusHandle(std::make_shared<const Id>(Id{next_focus_id.fetch_add(1)}));
}
bool FocusHandle::is_focused(const Window& window) const {
  return window.is_focused(*this);
}
void FocusHandle::focus(Window& window) const {
  window.focus(*this);
}

// ---------------------------------------------------------------------------------------------
// Focus and text input

std::optional<FocusHandle> Window::focused() const {
  auto id = focused_.lock();
  if (!id) return std::nullopt;
  return FocusHandle(std::move(id));
}

// Focusing the handle that already has focus does nothing, so repeated calls cause no extra
// refresh.
void Window::focus(const FocusHandle& handle) {
  if (is_focused(handle)) return;
  focused_ = handle.id_;
  refresh();
}

void Window::blur() {
  if (focused_.expired()) return;
  focused_.reset();
  refresh();
}

// Compares the shared Id objects by pointer. The null checks keep an empty handle from matching a
// window where nothing is focused.
bool Window::is_focused(const FocusHandle& handle) const {
  auto id = focused_.lock();
  return id && handle.id_ && id == handle.id_;
}

// Registers the handler that receives typed text. Calls for an element without focus are ignored,
// so elements can offer their handlers without checking first. The focus id is stored beside the
// handler so that input_handler() can tell when the registration is out of date.
void Window::handle_input(const FocusHandle& focus, std::weak_ptr<InputHandler> handler,
                          Bounds element_bounds) {
  if (!is_focused(focus)) return;
  // A field behind a modal layer gets no typed text.
  if (const uint32_t layer = frame_->modal_layer(); layer != kNone) {
    const uint32_t n = frame_->focus_node(focus.id());
    if (n == kNone || !frame_->within(n, layer)) return;
  }
  input_ = std::move(handler);
  input_bounds_ = element_bounds;
  input_focus_ = focus.id();
}

// Moving focus does not clear input_. The id comparison hides the old handler instead, until the
// newly focused element registers its own. The result is also null once the handler itself has
// been destroyed.
std::shared_ptr<InputHandler> Window::input_handler() const {
  auto focused_id = focused_.lock();
  if (!focused_id || focused_id->value != input_focus_) return nullptr;
  return input_.lock();
}

// Returns whether a handler was there to call, not whether it did anything. The shared pointer h
// keeps the handler alive through the call and the flush, and the context's view is null when the
// handler is not a View.
bool Window::with_input_handler(const std::function<void(InputHandler&, Context&)>& f) {
  auto h = input_handler();
  if (!h) return false;
  Context cx(app_, this, dynamic_cast<View*>(h.get()));
  f(*h, cx);
  app_.flush_effects();
  return true;
}

// Without a handler the result is empty. With a handler but no selection, the bounds are asked for
// a default range.
std::optional<Bounds> Window::input_cursor_bounds() {
  std::optional<Bounds> out;
  with_input_handler([&](InputHandler& h, Context& cx) {
    auto sel = h.selected_text_range(cx);
    Utf16Range r = sel ? sel->range : Utf16Range{};
    out = h.bounds_for_range(r, input_bounds_, cx);
  });
  return out;
}

// Passing no range leaves it to the handler to decide which text is replaced. The platform is told
// even when no handler took the text.
void Window::ime_commit(std::string_view text) {
  with_input_handler([&](InputHandler& h, Context& cx) { h.replace_text_in_range(std::nullopt, text, cx); });
  if (platform_) platform_->input_handler_changed();
}

void Window::ime_commit_sent_ahead(std::string_view text) {
  with_input_handler([&](InputHandler& h, Context& cx) { h.text_sent_ahead(text, cx); });
  if (platform_) platform_->input_handler_changed();
}

void Window::ime_preedit(std::string_view text, size_t cursor) {
  with_input_handler([&](InputHandler& h, Context& cx) {
    // The cursor is passed as an empty range: a cursor of 2 becomes {2, 2}, a caret with nothing
    // selected.
    h.replace_and_mark_text_in_range(std::nullopt, text, Utf16Range{cursor, cursor}, cx);
  });
  if (platform_) platform_->input_handler_changed();
}

// ---------------------------------------------------------------------------------------------
// Input dispatch

template <typename F>
bool Window::bubble(const std::vector<uint32_t>& chain, F&& call) {
  // Shared by the contexts of all nodes in the walk, so a stop requested in one handler is seen
  // here and ends the loop. The return value is true only for such a stop, not merely because some
  // handler ran.
  DispatchState state;
  for (uint32_t n : chain) {
    if (n >= frame_->nodes.size()) continue;
    auto& fn = frame_->nodes[n];
    Context cx(app_, this, fn.view, &state);
    call(fn, cx);
    if (state.stopped) break;
  }
  // Runs once after the walk, so effects queued by one handler are not flushed here before the
  // next handler is called.
  app_.flush_effects();
  return state.stopped;
}


bool Window::mouse_down(const MouseDownEvent& e) {
  mouse_ = e.position;
  pressed_button_ = e.button;
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  Press press;
  press.event = e;
  // Keys are kept rather than indexes, because the release may arrive when another frame is
  // current; find_key() then looks the nodes up again.
  for (uint32_t n : chain) press.keys.push_back(f.nodes[n].key);
  for (uint32_t n : chain) {
    const Node* el = f.nodes[n].el;
    if (el->kind == Kind::Text && el->extras && !el->extras->ranges.empty() && f.nodes[n].layout) {
      Bounds cb = content_box(f.nodes[n].bounds, el->style.layout, f.nodes[n].bounds.size.width);
      if (auto idx = f.nodes[n].layout->index_at(e.position - cb.origin)) {
        for (size_t r = 0; r < el->extras->ranges.size(); ++r) {
          auto [a, b] = el->extras->ranges[r];
          // Ranges are half-open: {5, 9} takes indexes 5 to 8. If ranges overlap, the last match
          // wins, since the loop runs on.
          if (*idx >= a && *idx < b) {
            press.text_key = f.nodes[n].key;
            press.range = r;
          }
        }
      }
      // Only the innermost text with ranges and a layout is tested, even if the pointer hits none
      // of its ranges.
      break;
    }
  }
  press_ = std::make_unique<Press>(std::move(press));
  return bubble(chain, [&](Frame::FNode& fn, Context& cx) {
    if (!fn.el->extras) return;
    for (auto& [button, h] : fn.el->extras->mouse_down) {
      // One node may have several handlers for a button. bubble() checks for a stop only between
      // nodes, so it has to be checked here as well.
      if (button == e.button && h && !cx.propagation_stopped()) h(e, cx);
    }
  });
}

bool Window::mouse_up(const MouseUpEvent& e) {
  mouse_ = e.position;
  pressed_button_.reset();
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  Press press;
  // With no recorded press, the key list and range stay empty, so nothing below can count as a
  // click.
  if (press_) press = std::move(*press_);
  press_.reset();
  // Elements pressed but no longer under the pointer hear the release too.
  std::vector<uint32_t> targets = chain;
  for (uint64_t k : press.keys) {
    uint32_t n = f.find_key(k);
    // Skips nodes that no longer exist and those already under the pointer, which would otherwise
    // be called twice. The rest go last, so a stop under the pointer ends the walk before reaching
    // them.
    if (n != kNone && std::find(targets.begin(), targets.end(), n) == targets.end()) targets.push_back(n);
  }
  bool stopped = bubble(targets, [&](Frame::FNode& fn, Context& cx) {
    if (!fn.el->extras) return;
    for (auto& [button, h] : fn.el->extras->mouse_up) {
      if (button == e.button && h && !cx.propagation_stopped()) h(e, cx);
    }
  });
  if (e.button != press.event.button) return stopped;
  // A range of an interactive text: press and release inside the same range.
  if (press.range) {
    for (uint32_t n : chain) {
      if (f.nodes[n].key != press.text_key) continue;
      const Node* el = f.nodes[n].el;
      if (!el->extras || !f.nodes[n].layout) break;
      Bounds cb = content_box(f.nodes[n].bounds, el->style.layout, f.nodes[n].bounds.size.width);
      auto idx = f.nodes[n].layout->index_at(e.position - cb.origin);
      if (idx && *press.range < el->extras->ranges.size()) {
        auto [a, b] = el->extras->ranges[*press.range];
        // With a range {5, 9} pressed at 6, a release at 8 clicks it and a release at 9 does not.
        // Any button can do this, and a left release still goes on to the ordinary click handlers
        // below.
        if (*idx >= a && *idx < b && el->extras->range_click) {
          ClickEvent click{press.event, e};
          size_t r = *press.range;
          bubble({n}, [&](Frame::FNode& node, Context& cx) { node.el->extras->range_click(r, click, cx); });
          stopped = true;
        }
      }
      break;
    }
  }
  if (e.button == MouseButton::Left) {
    ClickEvent click{press.event, e};
    std::vector<uint32_t> clickable;
    // A click needs the node under the pointer at both press and release. Pressing one child and
    // releasing on its sibling therefore clicks only the ancestors they share.
    for (uint32_t n : chain) {
      const Node* el = f.nodes[n].el;
      if (el->extras && el->extras->click &&
          std::find(press.keys.begin(), press.keys.end(), f.nodes[n].key) != press.keys.end()) {
        clickable.push_back(n);
      }
    }
    if (!clickable.empty()) {
      stopped |= bubble(clickable, [&](Frame::FNode& fn, Context& cx) { fn.el->extras->click(click, cx); });
    }
  }
  update_hover(true);
  return stopped;
}

bool Window::mouse_move(const MouseMoveEvent& e) {
  mouse_ = e.position;
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  std::vector<uint32_t> targets = chain;
  // While a button is held, the nodes from the press keep getting moves after the pointer has left
  // them, so a drag can continue outside its element.
  if (e.pressed_button) {
    if (press_) {
      for (uint64_t k : press_->keys) {
        uint32_t n = f.find_key(k);
        if (n != kNone && std::find(targets.begin(), targets.end(), n) == targets.end()) targets.push_back(n);
      }
    }
  }
  bool stopped = bubble(targets, [&](Frame::FNode& fn, Context& cx) {
    if (fn.el->extras && fn.el->extras->mouse_move) fn.el->extras->mouse_move(e, cx);
  });
  update_hover(true);
  return stopped;
}

void Window::mouse_leave() {
  mouse_.reset();
  update_hover(true);
}

bool Window::scroll_wheel(const ScrollWheelEvent& e) {
  mouse_ = e.position;
  Frame& f = *frame_;
  auto chain = f.chain_at(e.position);
  bool stopped = bubble(chain, [&](Frame::FNode& fn, Context& cx) {
    if (fn.el->extras && fn.el->extras->scroll_wheel) fn.el->extras->scroll_wheel(e, cx);
  });
  // Handlers come first; stopping propagation also prevents the built-in scrolling below.
  if (stopped) return true;
  Point d = e.delta.pixel_delta(kScrollLinePx);
  for (uint32_t n : chain) {
    auto& fn = f.nodes[n];
    if (!fn.scrollable) continue;
    if (fn.el->kind == Kind::List && fn.el->special && fn.el->special->list) {
      // Positive deltas show what is above. Only the lists are built again.
      if (!fn.el->special->list->scroll_by(-d.y)) continue;
      needs_lists_ = true;
      request_frame();
      return true;
    }
    const LayoutStyle& ls = fn.el->style.layout;
    Point off = scroll_offset(n);
    Point before = off;
    // Positive deltas show what is above or to the left.
    if (ls.overflow_y == Overflow::Scroll) off.y -= d.y;
    if (ls.overflow_x == Overflow::Scroll) off.x -= d.x;
    Point max = max_scroll(n);
    off.x = std::clamp(off.x, 0.f, max.x);
    // An offset of 30 with a delta of 50 gives -20, clamped to 0. That is a change, so the event
    // is used up here; the next such event finds 0 unchanged and moves on to an ancestor.
    off.y = std::clamp(off.y, 0.f, max.y);
    if (off == before) continue;  // at its end: the next scrollable ancestor takes it
    set_scroll_offset(n, off);
    return true;
  }
  return false;
}

std::vector<uint32_t> Window::key_chain() const {
  return key_chain(frame_->modal_layer());
}

// Builds the path for key events, from the focused node up through its parents. With a modal layer
// the path ends at that layer, so nodes outside it hear no keys. An empty frame gives an empty
// chain.
std::vector<uint32_t> Window::key_chain(uint32_t layer) const {
  const Frame& f = *frame_;
  if (f.nodes.empty()) return {};
  uint32_t target = kNone;
  if (auto id = focused_.lock()) target = f.focus_node(id->value);
  if (layer != kNone) {
    // The layer takes the keys; a focused element inside it gets them first.
    if (target == kNone || !f.within(target, layer)) target = layer;
    std::vector<uint32_t> chain;
    for (uint32_t n = target; n != kNone; n = f.nodes[n].parent) {
      chain.push_back(n);
      if (n == layer) break;
    }
    return chain;
  }
  // With nothing focused in this frame, node 0 alone gets the keys.
  if (target == kNone) return {0};
  return f.chain_from(target);
}

std::vector<std::string> Window::key_contexts() const {
  // Matches key_down(), which consults no bindings while a modal layer is up.
  if (has_modal()) return {};
  return contexts_of(key_chain());
}

std::vector<std::string> Window::contexts_of(const std::vector<uint32_t>& chain) const {
  std::vector<std::string> out;
  for (uint32_t n : chain) {
    const Node* el = frame_->nodes[n].el;
    if (el->extras && !el->extras->key_context.empty()) out.push_back(el->extras->key_context);
  }
  return out;
}

bool Window::has_modal() const {
  return frame_->modal_layer() != kNone;
}

Subscription Window::bind_key(KeyBinding binding) {
  uint64_t id = keymap_->add(std::move(binding));
  // Holds the keymap weakly, so a subscription may outlive it; removal then does nothing.
  return Subscription([weak = std::weak_ptr<Keymap>(keymap_), id] {
    if (auto km = weak.lock()) km->remove(id);
  });
}

Subscription Window::bind_key(std::string_view keystroke, std::string_view when, KeyBindingAction action) {
  auto predicate = KeyContextPredicate::parse(when);
  // Thrown before anything is added, so a malformed condition leaves the keymap as it was.
  if (!predicate) throw std::invalid_argument(predicate.error().full());
  return bind_key(KeyBinding{Keystroke::parse(keystroke), std::move(*predicate), std::move(action)});
}

bool Window::key_down(const KeyDownEvent& e) {
  // Looked up once: finding the modal layer walks the whole frame.
  const uint32_t layer = frame_->modal_layer();
  const std::vector<uint32_t> chain = key_chain(layer);
  // Capture: window bindings before any element, unless a modal layer holds the keys. The
  // contexts are gathered only for a key some binding has (most typed keys have none).
  if (layer == kNone && keymap_->binds(e.keystroke)) {
    std::vector<std::string> contexts = contexts_of(chain);
    if (const KeyBinding* b = keymap_->match(e.keystroke, contexts)) {
      // Copied: the action may remove its own binding.
      KeyBindingAction action = b->action;
      DispatchState state;
      Context cx(app_, this, root_.get(), &state);
      if (action) action(e, cx);
      app_.flush_effects();
      // A matched binding uses up the key even if its action is empty or stops nothing, so element
      // handlers do not see it.
      return true;
    }
  }
  return bubble(chain, [&](Frame::FNode& fn, Context& cx) {
    if (fn.el->extras && fn.el->extras->key_down) fn.el->extras->key_down(e, cx);
  });
}

// Offers a key to the focused input handler before normal dispatch, and returns false whenever
// something else might claim it. A keystroke used by some binding is refused whatever that
// binding's context.
bool Window::send_key_ahead(const Keystroke& keystroke, std::optional<std::string_view> ime_text) {
  const Frame& f = *frame_;
  if (f.nodes.empty() || keymap_->binds(keystroke)) return false;
  const std::shared_ptr<InputHandler> handler = input_handler();
  const auto id = focused_.lock();
  if (!handler || !id) return false;
  const uint32_t target = f.focus_node(id->value);
  if (target == kNone || f.nodes[target].view == nullptr ||
      dynamic_cast<InputHandler*>(f.nodes[target].view) != handler.get()) {
    return false;
  }
  // Above the focused element, a key handler could take the key (typed text bubbles up).
  for (uint32_t n = f.nodes[target].parent; n != kNone; n = f.nodes[n].parent) {
    if (f.nodes[n].el->extras && f.nodes[n].el->extras->key_down) return false;
  }
  if (f.modal_layer() != kNone) return false;
  return handler->send_key_ahead(keystroke, ime_text);
}

void Window::file_drag(std::optional<Point> position) {
  // A repeated position asks for no new frame. An empty position means no drag is over the window.
  if (position == drag_point_) return;
  drag_point_ = position;
  needs_paint_ = true;
  request_frame();
}

bool Window::file_drop(const FileDropEvent& e) {
  drag_point_.reset();
  needs_paint_ = true;
  request_frame();
  Frame& f = *frame_;
  for (uint32_t n : f.chain_at(e.position)) {
    if (f.nodes[n].el->extras && f.nodes[n].el->extras->drop) {
      return bubble({n}, [&](Frame::FNode& fn, Context& cx) {
        fn.el->extras->drop(e, cx);
        // Makes bubble() return true, which reports the drop as taken. Only the innermost node
        // with a drop handler is called.
        cx.stop_propagation();
      });
    }
  }
  return false;
}

}  // namespace vn_ui
