// The text-input client interface: how the input method (typed characters, compositions of
// accented or CJK text) reaches the focused view.
//
// The view that has the focus registers itself during its paint step
// (`Painter::handle_input` / `Window::handle_input`) for the frame. The window then feeds it
// from GTK's input method: committed text goes to `replace_text_in_range`, a composition in
// progress to `replace_and_mark_text_in_range`, a cancelled one to `unmark_text`, and the input
// method's popup is placed at `bounds_for_range` of the selection. Ranges count UTF-16 code
// units, and refer to whatever text the view chooses to expose.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vn_ui/geometry.hpp"

namespace vn_ui {

class Context;
struct Keystroke;

struct Utf16Range {
  size_t start = 0;
  size_t end = 0;
  size_t length() const { return end > start ? end - start : 0; }
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

struct Utf16Selection {
  Utf16Range range;
  bool reversed = false;
  friend bool operator==(const Utf16Selection&, const Utf16Selection&) = default;
};

class InputHandler {
 public:
  virtual ~InputHandler() = default;

  virtual std::optional<Utf16Selection> selected_text_range(Context& cx) = 0;
  virtual std::optional<Utf16Range> marked_text_range(Context& cx) = 0;
  // The text of `range`; `adjusted` receives the range actually used (clamped to the text).
  virtual std::optional<std::string> text_for_range(Utf16Range range, Utf16Range* adjusted, Context& cx) = 0;
  // Commits text (typed or composed), replacing `range` (or the marked text, or the selection).
  virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text, Context& cx) = 0;
  // Sets the composition in progress; `new_selected` is the cursor inside it.
  virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                              std::optional<Utf16Range> new_selected, Context& cx) = 0;
  // Drops the composition.
  virtual void unmark_text(Context& cx) = 0;
  // Where `range` is drawn, in window coordinates; `element_bounds` is what the view registered.
  virtual std::optional<Bounds> bounds_for_range(Utf16Range range, Bounds element_bounds, Context& cx) = 0;
  virtual std::optional<size_t> character_index_for_point(Point point, Context& cx) = 0;
  // Whether holding a key may offer accented variants instead of repeating it.
  virtual bool accepts_press_and_hold() { return true; }

  // A key as it arrives, before the window dispatches it (Window::send_key_ahead): a handler
  // that is sure what the key will make it send sends that now and returns true. `ime_text` is
  // the text the input method commits for the key if the key reaches it, when that is known.
  // The key then comes the ordinary way all the same, marked (KeyDownEvent::sent_ahead), and the
  // text the input method commits for it comes to `text_sent_ahead`: the handler does all else
  // it does for them and sends nothing again. A handler that never returns true needs neither.
  virtual bool send_key_ahead(const Keystroke& keystroke, std::optional<std::string_view> ime_text) {
    (void)keystroke;
    (void)ime_text;
    return false;
  }
  virtual void text_sent_ahead(std::string_view text, Context& cx) {
    (void)text;
    (void)cx;
  }
};

}  // namespace vn_ui
