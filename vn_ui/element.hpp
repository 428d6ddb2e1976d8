// Elements: the tree a view's `render` returns, built in the builder style.
//
//   div().id("rtab-git").flex_row().gap(2).px(12).bg(0x1f2228).rounded(8)
//       .hover([](Style& s) { s.text_color(0xe6e8eb); })
//       .on_click(cx.listener(this, [](AppView& self, const ClickEvent&, Context& cx) { ... }))
//       .child(text("Git"))
//
// An element owns its children. Builders return `Element&&` so chains stay temporaries; a named
// element is changed in place (`e.child(...)`) and passed on with `std::move(e)`.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vn_ui/events.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/image.hpp"
#include "vn_ui/list.hpp"
#include "vn_ui/style.hpp"
#include "vn_ui/text.hpp"
#include "vn_ui/view.hpp"

namespace vn_ui {

class Context;
class Painter;

namespace detail {
struct Node;
struct NodeDeleter {
  void operator()(Node* n) const;
};
}  // namespace detail

using ClickHandler = std::function<void(const ClickEvent&, Context&)>;
using MouseDownHandler = std::function<void(const MouseDownEvent&, Context&)>;
using MouseUpHandler = std::function<void(const MouseUpEvent&, Context&)>;
using MouseMoveHandler = std::function<void(const MouseMoveEvent&, Context&)>;
using ScrollWheelHandler = std::function<void(const ScrollWheelEvent&, Context&)>;
using KeyDownHandler = std::function<void(const KeyDownEvent&, Context&)>;
using FileDropHandler = std::function<void(const FileDropEvent&, Context&)>;
// A click on the clickable range with this index (see `Element::on_range_click`).
using RangeClickHandler = std::function<void(size_t range, const ClickEvent&, Context&)>;
using StyleRefinement = std::function<void(Style&)>;
// A canvas's steps: `prepaint` after layout, then `paint` with the canvas's bounds.
using PrepaintFn = std::function<void(Bounds, Context&)>;
using PaintFn = std::function<void(Bounds, Painter&)>;
// Builds the rows [first, end) of a uniform list.
using ListItemsFn = std::function<std::vector<class Element>(size_t first, size_t end, Context&)>;
// Builds row `i` of a list.
using ListRowFn = std::function<class Element(size_t i, Context&)>;

class Element : public StyleMethods<Element, Element&&> {
 public:
  // An empty block container (same as div()).
  Element();
  ~Element();
  Element(Element&&) noexcept;
  Element& operator=(Element&&) noexcept;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // ---- identity and children ----
  // Names the element. Ids keep hover, click and scroll state across frames and let tests find
  // the element; they are scoped by the ids of the ancestors, so two lists may reuse "3".
  Element&& id(std::string_view id);
  Element&& child(Element e);
  Element&& child(std::string_view text);
  Element&& child(const char* text) { return child(std::string_view(text)); }
  Element&& child(const std::string& text) { return child(std::string_view(text)); }
  // Embeds a view: it renders in place of this child, on every frame.
  template <typename V>
  requires std::derived_from<V, View> Element && child(const std::shared_ptr<V>& view) {
    return child_view(std::static_pointer_cast<View>(view));
  }
  Element&& children(std::vector<Element> elements);
  // One child per item of `range`: `make(item)`, or `make(index, item)`.
  //   div().children(sessions, [&](const Session& s) { return session_row(s, cx); })
  template <std::ranges::input_range R, typename F>
  Element&& children(R&& range, F&& make) {
    size_t index = 0;
    for (auto&& item : range) {
      if constexpr (std::is_invocable_v<F&, size_t, decltype(item)>) {
        child(make(index, item));
      } else {
        child(make(item));
      }
      ++index;
    }
    return std::move(*this);
  }
  // Applies `f` when `cond` holds: `f(Style&)` changes the style, `f(Element) -> Element`
  // rebuilds the element.
  template <typename F>
  Element&& when(bool cond, F&& f) {
    if (cond) {
      if constexpr (std::is_invocable_v<F, Style&>) {
        f(style_slot());
      } else {
        Element e = f(std::move(*this));
        *this = std::move(e);
      }
    }
    return std::move(*this);
  }

  // ---- state across frames ----
  // Key events go to the element tracking the focused handle, then bubble to the root.
  Element&& track_focus(const FocusHandle& handle);
  // Opens a key context (keymap.hpp): while the focus is on this element or inside it, window
  // bindings whose predicate names `name` apply.
  Element&& key_context(std::string_view name);
  // Makes this element a modal layer (a dialog, or the backdrop that holds one). While it is
  // painted, the pointer reaches only it and what is inside it: clicks, hover, the wheel and drops
  // elsewhere reach nothing. Keys go to the focused element when it is inside the layer, else to
  // the layer itself, and bubble no further than the layer; window bindings and the input method
  // of a field behind it get none. With several layers the last painted one holds the input.
  Element&& modal();
  // Shares this element's scroll offsets with `handle` (the element should scroll).
  Element&& track_scroll(const ScrollHandle& handle);
  // Changes the paint style while the pointer is over the element.
  Element&& hover(StyleRefinement f);
  // Names a hover group: descendants styled with `group_hover(name, ...)` follow its hover.
  Element&& group(std::string_view name);
  Element&& group_hover(std::string_view group_name, StyleRefinement f);
  // Changes the paint style while files dragged from outside are over the element.
  Element&& drag_over(StyleRefinement f);

  // ---- input (bubble phase: the deepest element first, up to the root) ----
  // A press and release of the left button on this element. Stop propagation with
  // `cx.stop_propagation()`.
  Element&& on_click(ClickHandler f);
  Element&& on_mouse_down(MouseButton button, MouseDownHandler f);
  Element&& on_mouse_up(MouseButton button, MouseUpHandler f);
  // Moves over the element, and moves anywhere while a button pressed on it is held.
  Element&& on_mouse_move(MouseMoveHandler f);
  Element&& on_scroll_wheel(ScrollWheelHandler f);
  Element&& on_key_down(KeyDownHandler f);
  // Files dropped on the element (the nearest element with a drop handler takes them).
  Element&& on_drop(FileDropHandler f);

  // ---- text elements ----
  // Per-range colour, background, weight, italics and underline.
  Element&& highlights(std::vector<TextHighlight> h);
  // Clickable byte ranges of the text: a press and release inside the same range calls `f`
  // with its index. The pointer becomes a hand over them.
  Element&& on_range_click(std::vector<std::pair<size_t, size_t>> ranges, RangeClickHandler f);

  // ---- images ----
  Element&& object_fit(ObjectFit fit);

  // ---- canvases ----
  Element&& on_prepaint(PrepaintFn f);

  // Plumbing for the layer itself.
  Style& style_slot();
  detail::Node* node() const { return node_.get(); }
  explicit Element(detail::Node* node);

 private:
  Element&& child_view(std::shared_ptr<View> view);
  std::unique_ptr<detail::Node, detail::NodeDeleter> node_;
};

// A container; a block (children stacked top to bottom) until made flex.
Element div();
// A text, inheriting the text style of its ancestors. It wraps at its width unless told
// `whitespace_nowrap()`; `truncate()` cuts it with "…" on one line.
Element text(std::string text);
// An image scaled into its box (set its size, or it takes the image's own).
Element img(ImageSource source);
// An SVG icon drawn in the inherited text colour (give it a size).
Element svg(std::filesystem::path path);
// A canvas painted by `paint` within its layout bounds (usually `size_full()`).
Element canvas(PaintFn paint);
// A list of `count` rows of equal height (that of row 0) of which only the visible rows are
// built; it scrolls vertically.
Element uniform_list(std::string_view id, size_t count, ListItemsFn items);
// A list of `state.item_count()` rows of any height of which only those in view (and a margin)
// are built by `row`, laid out and painted; it scrolls vertically. Give it a size (`flex_1()`).
Element list(const ListState& state, ListRowFn row);
// An element that takes the free space of a flex row or column.
Element spacer();

}  // namespace vn_ui
