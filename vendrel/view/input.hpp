// Text fields: the one-line and short-paragraph inputs of the window (composer, dialogs, forms).
//
// A TextField is a view of its own, embedded in the page that shows it, so a key typed into it
// redraws the field alone. Its caret is always at the end: typing and pasting append, Backspace
// removes the last character, and there is no selection. A field grows with its text up to
// kMaxFieldHeight and then scrolls inside (the wheel moves it); a change of its text scrolls it to
// its end, where the caret is. Keys arrive through its key listener;
// typed characters and input-method compositions through the window's text-input client, for
// which the field registers itself while it holds the focus. What happens in a field is reported
// as TextFieldEvents, which go to the handlers the field was made with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vn_ui/element.hpp"
#include "vn_ui/handles.hpp"
#include "vn_ui/input_handler.hpp"
#include "vn_ui/view.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::view::input {

namespace event {
// Enter: the field's whole text, taken out of the field.
struct Submit {
  std::string text;
  bool operator==(const Submit&) const = default;
};
// The user changed the text.
struct Changed {
  bool operator==(const Changed&) const = default;
};
// An image pasted from the clipboard: its encoded bytes and their MIME type.
struct PastedImage {
  std::string bytes;
  std::string mime;
  bool operator==(const PastedImage&) const = default;
};
struct Tab {
  bool operator==(const Tab&) const = default;
};
struct ShiftTab {
  bool operator==(const ShiftTab&) const = default;
};
}  // namespace event

// The tallest a field grows, border and padding included; a longer text scrolls inside.
inline constexpr float kMaxFieldHeight = 240;

using TextFieldEvent =
    std::variant<event::Submit, event::Changed, event::PastedImage, event::Tab, event::ShiftTab>;

// What a field's events do, given when the field is made; an event without a handler does
// nothing, except Enter: a field without `on_submit` takes its submitted text back, so Enter in
// a plain form field changes nothing.
struct FieldHandlers {
  // Enter, with the text taken out of the field.
  std::function<void(view::AppView&, std::string text, vn_ui::Context&)> on_submit;
  std::function<void(view::AppView&, vn_ui::Context&)> on_change;
  std::function<void(view::AppView&, const event::PastedImage&, vn_ui::Context&)> on_pasted_image;
  std::function<void(view::AppView&, vn_ui::Context&)> on_tab;
  std::function<void(view::AppView&, vn_ui::Context&)> on_shift_tab;
};

class TextField : public vn_ui::View, public vn_ui::EventEmitter<TextFieldEvent>, public vn_ui::InputHandler {
 public:
  // A new empty field under `id` in the root view's field list: the root view is subscribed to
  // its events (each goes to its handler in `handlers`), any older field with the same id is
  // dropped, and the new one is appended. The caller may then set `bare` or `secret`.
  static std::shared_ptr<TextField> create(view::AppView& owner, std::string_view id, std::string placeholder,
                                           bool multiline, vn_ui::Context& cx, FieldHandlers handlers = {});

  // Replaces the text and drops any composition; no event.
  void set_text(std::string text, vn_ui::Context& cx);
  // Empties the text and drops any composition; no event.
  void clear(vn_ui::Context& cx);
  // Control-socket typing: each line feed or carriage return submits the text so far, any other
  // character is appended; then one Changed.
  void type_text(std::string_view text, vn_ui::Context& cx);

  // The text the field shows: the text itself, or one bullet per character when secret.
  std::string shown_text() const;
  const std::string& id() const { return id_; }

  vn_ui::Element render(vn_ui::Context& cx) override;
  void on_key_down(const vn_ui::KeyDownEvent& e, vn_ui::Context& cx);

  // The text-input client. Ranges count UTF-16 units of the composition only: the committed
  // text is never shown to the input method.
  std::optional<vn_ui::Utf16Selection> selected_text_range(vn_ui::Context& cx) override;
  std::optional<vn_ui::Utf16Range> marked_text_range(vn_ui::Context& cx) override;
  std::optional<std::string> text_for_range(vn_ui::Utf16Range range, vn_ui::Utf16Range* adjusted,
                                            vn_ui::Context& cx) override;
  void replace_text_in_range(std::optional<vn_ui::Utf16Range> range, std::string_view text,
                             vn_ui::Context& cx) override;
  void replace_and_mark_text_in_range(std::optional<vn_ui::Utf16Range> range, std::string_view text,
                                      std::optional<vn_ui::Utf16Range> new_selected,
                                      vn_ui::Context& cx) override;
  void unmark_text(vn_ui::Context& cx) override;
  std::optional<vn_ui::Bounds> bounds_for_range(vn_ui::Utf16Range range, vn_ui::Bounds element_bounds,
                                                vn_ui::Context& cx) override;
  std::optional<size_t> character_index_for_point(vn_ui::Point point, vn_ui::Context& cx) override;
  bool accepts_press_and_hold() override { return true; }

  std::shared_ptr<const std::string> placeholder;
  std::string text;
  // The input method's composition in progress; never empty when present.
  std::optional<std::string> marked;
  vn_ui::FocusHandle focus_handle;
  bool multiline = false;
  // Drawn without border, background and corner radius (the field sits in a frame of its own).
  bool bare = false;
  // Shown as bullets and never copied to the clipboard.
  bool secret = false;

 private:
  TextField(std::string id, std::string placeholder, bool multiline);
  void pop_char();
  void push_newline();
  void submit(vn_ui::Context& cx);
  void paste(vn_ui::Context& cx);

  std::string id_;
  vn_ui::ScrollHandle scroll_;
  // What the last frame showed: a text of another length (an edit) scrolls to the end.
  size_t shown_bytes_ = 0;
};

}  // namespace vendrel::view::input

namespace vendrel::view {

// The field under `id` in the root view's field list, if there is one.
std::shared_ptr<view::input::TextField> find_field(const AppView& view, std::string_view id);

}  // namespace vendrel::view
