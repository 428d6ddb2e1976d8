/*
 * Finds a context's window: its own, else the App's choice, else throws.
 */
#include "vn_ui/context.hpp"

#include <stdexcept>

namespace vn_ui {

Window& Context::window() const {
  if (window_) return *window_;
  if (Window* w = app_->window_for(view_)) return *w;
  throw std::logic_error("vn_ui: no window is open");
}

}  // namespace vn_ui
