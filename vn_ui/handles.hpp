// Focus handles and scroll handles: small shared objects that outlive frames.
#pragma once

#include <cstdint>
#include <memory>

#include "vn_ui/geometry.hpp"

namespace vn_ui {

class Window;

// Names something that can hold the keyboard focus. Create one per focusable view and keep it;
// an element that `track_focus(handle)`s receives key events while the handle is focused. Copies
// name the same focus target. Once every copy is gone the window forgets its focus.
class FocusHandle {
 public:
  // A new, distinct focus target.
  static FocusHandle create();
  // A null handle: never focused.
  FocusHandle() = default;

  bool is_focused(const Window& window) const;
  void focus(Window& window) const;
  explicit operator bool() const { return id_ != nullptr; }
  uint64_t id() const { return id_ ? id_->value : 0; }
  friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.id() == b.id(); }

 private:
  friend class Window;
  struct Id {
    uint64_t value;
  };
  explicit FocusHandle(std::shared_ptr<const Id> id) : id_(std::move(id)) {}
  std::shared_ptr<const Id> id_;
};

// Shared scroll state of one scrolling element: attach with `track_scroll(handle)`. Offsets are
// the distance scrolled from the top-left corner (0 at the top, `max_offset().y` at the bottom).
// Reads reflect the last laid-out frame; writes take effect at the next layout.
class ScrollHandle {
 public:
  ScrollHandle() : st_(std::make_shared<State>()) {}

  Point offset() const { return st_->offset; }
  Point max_offset() const { return st_->max_offset; }
  // The visible area of the scrolling element in window coordinates (last frame).
  Bounds bounds() const { return st_->viewport; }
  // Clamped to 0..max_offset at the next layout.
  void set_offset(Point p) { st_->offset = p; }
  // Scrolls to the bottom at the next layout, whatever the content has grown to by then.
  void scroll_to_bottom() { st_->to_bottom = true; }
  bool scroll_to_bottom_pending() const { return st_->to_bottom; }

  friend bool operator==(const ScrollHandle& a, const ScrollHandle& b) { return a.st_ == b.st_; }

 private:
  friend class Window;
  struct State {
    Point offset;
    Point max_offset;
    Bounds viewport;
    bool to_bottom = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace vn_ui
