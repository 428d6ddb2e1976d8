/*
 * Runs an editable text field whose caret stays at the end of its text. Keystrokes, clipboard
 * reads and the text-input client's calls change two buffers: `text`, the committed UTF-8, and
 * `marked`, the composition still in progress, which render draws after it. Edits that matter to
 * the owner go out as events, and the subscription made in create turns these into calls of the
 * owner's handlers. Fields are listed in the root view by id, and find_field looks them up there.
 * While focused, the painted field registers itself as the window's input handler, which is how
 * composed and committed text reaches it.
 */
#include "vendrel/view/input.hpp"

#include <algorithm>
#include <utility>

#include "vendrel/view/view.hpp"
#include "vn_base/text.hpp"
#include "vn_base/visit.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::view::input {

namespace {

constexpr vn_ui::Rgba kPlaceholderColor = 0x8b919c;
constexpr vn_ui::Rgba kTextColor = 0xe6e8eb;
constexpr vn_ui::Rgba kFocusedBorder = 0x3a4a6b;
constexpr vn_ui::Rgba kBorder = 0x2a2e35;
constexpr vn_ui::Rgba kBackground = 0x111317;
constexpr const char* kCaret = "\u258f";

// Valid UTF-8 as UTF-16 code units.
std::u16string to_utf16(std::string_view text) {
  // Code points from 0x10000 up need two units. U+1F600 less 0x10000 is 0xF600: its upper bits
  // 0x3D give 0xD83D, its lower ten bits 0x200 give 0xDE00.
  std::u16string out;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = vn::next_char(text, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// UTF-16 code units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string from_utf16(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // The length check comes before the look at the next unit, so a high surrogate at the very end
    // falls to the branch below. The pair 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
    // and the extra step of `i` keeps its second half from being read again.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    vn::append_utf8(out, c);
  }
  return out;
}

}  // namespace

TextField::TextField(std::string id, std::string placeholder_text, bool is_multiline)
    : placeholder(std::make_shared<const std::string>(std::move(placeholder_text))),
      focus_handle(vn_ui::FocusHandle::create()),
      multiline(is_multiline),
      id_(std::move(id)) {}

// Makes the field, wires its events to `handlers` and lists it in the owner under `id`. A handler
// left empty drops its event, except for Submit, which has a fallback. The closure keeps its own
// copy of the id, since the view passed in may not outlive the call.
std::shared_ptr<TextField> TextField::create(view::AppView& owner, std::string_view id,
                                             std::string placeholder, bool multiline, vn_ui::Context& cx,
                                             FieldHandlers handlers) {
  std::shared_ptr<TextField> field(new TextField(std::string(id), std::move(placeholder), multiline));
  // The subscription lives as long as both the field and the root view: dropping the field
  // from the list (a newer field with its id) ends it.
  cx.subscribe(&owner, field,
               [id = std::string(id), h = std::move(handlers)](view::AppView& v, const TextFieldEvent& e,
                                                               vn_ui::Context& vcx) {
                 std::visit(vn::overloaded{
                                [&](const event::Submit& s) {
                                  if (h.on_submit) {
                                    h.on_submit(v, s.text, vcx);
                                  } else if (auto f = view::find_field(v, id)) {
                                    // Submitting has already emptied the field, so without a
                                    // submit handler the text is put back. The field is looked up
                                    // by id, so the closure needs no owning pointer to it.
                                    f->set_text(s.text, vcx);
                                  }
                                },
                                [&](const event::Changed&) {
                                  if (h.on_change) h.on_change(v, vcx);
                                },
                                [&](const event::PastedImage& p) {
                                  if (h.on_pasted_image) h.on_pasted_image(v, p, vcx);
                                },
                                [&](const event::Tab&) {
                                  if (h.on_tab) h.on_tab(v, vcx);
                                },
                                [&](const event::ShiftTab&) {
                                  if (h.on_shift_tab) h.on_shift_tab(v, vcx);
                                },
                            },
                            e);
               })
      .detach();
  auto& fields = owner.core.fields;
  // The older entry goes before the new one is added: find_field returns the first match and would
  // otherwise keep finding the old field.
  std::erase_if(fields, [&](const view::FieldEntry& entry) { return entry.id == id; });
  fields.push_back({std::string(id), field});
  return field;
}

// Replaces the whole content and drops a composition in progress, which belonged to the old text.
// No Changed event is sent, so the owner's on_change does not run for text set this way.
void TextField::set_text(std::string new_text, vn_ui::Context& cx) {
  text = std::move(new_text);
  marked.reset();
  cx.app().notify(this);
}

void TextField::clear(vn_ui::Context& cx) {
  set_text({}, cx);
}

// Takes text as if typed, a line break acting as Enter: "ab\ncd" submits "ab" and then goes on
// collecting "cd". Going byte by byte is sound for UTF-8, as no byte of a multi-byte character
// equals a line break. One Changed follows the whole run, not one per character.
void TextField::type_text(std::string_view typed, vn_ui::Context& cx) {
  for (char c : typed) {
    if (c == '\n' || c == '\r') {
      submit(cx);
    } else {
      text.push_back(c);
    }
  }
  cx.emit(TextFieldEvent(event::Changed{}));
  cx.app().notify(this);
}

std::string TextField::shown_text() const {
  return view::field_state_text(text, secret);
}

void TextField::pop_char() {
  if (text.empty()) return;
  // Steps back to the start of the last character so that no partial UTF-8 is left: for "aé",
  // three bytes long, offset 2 lies inside the é and the cut falls at 1. The empty check above
  // keeps `size() - 1` from wrapping around.
  text.resize(vn::floor_char_boundary(text, text.size() - 1));
}

void TextField::push_newline() {
  text.push_back('\n');
}

void TextField::submit(vn_ui::Context& cx) {
  // The exchange leaves `text` empty before the event goes out, so whatever a handler puts into
  // the field afterwards is not wiped by the submission.
  std::string taken = std::exchange(text, {});
  cx.emit(TextFieldEvent(event::Submit{std::move(taken)}));
}

void TextField::paste(vn_ui::Context& cx) {
  // The clipboard answers later; the field may be gone by then.
  cx.clipboard().read(
      cx.on_main(this, [](TextField& self, vn_ui::ClipboardContent content, vn_ui::Context& pcx) {
        // An image wins over text when the clipboard offers both. It is only handed on as an
        // event, and the field's text stays as it was.
        if (content.image) {
          pcx.emit(TextFieldEvent(
              event::PastedImage{std::move(content.image->bytes), std::move(content.image->mime)}));
          return;
        }
        if (!content.text) return;
        self.text += vn::lossy_utf8(*content.text);
        pcx.emit(TextFieldEvent(event::Changed{}));
        pcx.notify();
      }));
}

void TextField::on_key_down(const vn_ui::KeyDownEvent& e, vn_ui::Context& cx) {
  // During a composition every key belongs to the input method.
  if (marked) return;
  const vn_ui::Keystroke& k = e.keystroke;
  const vn_ui::Modifiers& mods = k.modifiers;
  bool handled = true;
  // Shortcuts are sorted out first, so Tab with Control held is not taken as a move between fields
  // but left unhandled. Copying takes the whole text, there being no selection, and a secret field
  // leaves that key unhandled too.
  if (mods.platform || mods.control) {
    if (k.key == "v") {
      paste(cx);
    } else if (k.key == "c" && !secret) {
      cx.clipboard().write_text(text);
    } else if (k.key == "backspace") {
      // Deletes back to the start of the line; on an empty last line, the line break before it.
      size_t line_start = text.rfind('\n');
      // With "ab\ncd" the first press leaves "ab\n", the second removes the line break and leaves
      // "ab", and the third, finding no break, clears the field.
      if (line_start == std::string::npos) {
        text.clear();
      } else if (line_start + 1 == text.size()) {
        text.pop_back();
      } else {
        text.resize(line_start + 1);
      }
      cx.emit(TextFieldEvent(event::Changed{}));
    } else if (k.key == "enter") {
      push_newline();
    } else {
      handled = false;
    }
  } else if (k.key == "tab") {
    cx.emit(mods.shift ? TextFieldEvent(event::ShiftTab{}) : TextFieldEvent(event::Tab{}));
  } else if (k.key == "enter") {
    // Enter alone submits in a multiline field as well; a line break needs Shift or Alt here, or
    // Control or the platform key above.
    if (mods.shift || mods.alt) {
      push_newline();
    } else {
      submit(cx);
    }
  } else if (k.key == "backspace") {
    pop_char();
    cx.emit(TextFieldEvent(event::Changed{}));
  } else {
    // Ordinary characters end up here and are passed on: they are added when the input method
    // commits them through replace_text_in_range. Only handled keys stop propagating.
    handled = false;
  }
  if (handled) {
    cx.stop_propagation();
    cx.notify();
  }
}

vn_ui::Element TextField::render(vn_ui::Context& cx) {
  const bool focused = cx.is_focused(focus_handle);
  const bool placeholder_shown = text.empty() && !marked;
  std::string content;
  vn_ui::Rgba color = kTextColor;
  if (placeholder_shown) {
    content = focused ? std::string(kCaret) + *placeholder : *placeholder;
    color = kPlaceholderColor;
  } else {
    // One copy of the text, into a string of its final size: a pasted text may be megabytes.
    const size_t extra = (marked ? marked->size() : 0) + std::string_view(kCaret).size();
    if (secret) {
      content = shown_text();
      content.reserve(content.size() + extra);
    } else {
      content.reserve(text.size() + extra);
      content.append(text);
    }
    if (marked) content += *marked;
    if (focused) content += kCaret;
  }
  // The caret is at the end: an edit shows the end of a text taller than the field, and a field
  // showing its end keeps showing it while the heights of a long text become known.
  const bool at_end = scroll_.offset().y + 1 >= scroll_.max_offset().y;
  if (content.size() != shown_bytes_ || at_end) scroll_.scroll_to_bottom();
  shown_bytes_ = content.size();

  // The canvas closure holds the field weakly, so an element still waiting to be painted does not
  // keep a dropped field alive. shared_from_this needs the field to be owned by a shared_ptr, as
  // create sees to.
  std::weak_ptr<TextField> weak = std::static_pointer_cast<TextField>(shared_from_this());
  auto field =
      vn_ui::div()
          .id(id_)
          .relative()
          .w_full()
          .flex_shrink_0()
          .min_h(multiline ? 96 : 36)
          .track_focus(focus_handle)
          .on_key_down(cx.listener(this, [](TextField& self, const vn_ui::KeyDownEvent& e,
                                            vn_ui::Context& kcx) { self.on_key_down(e, kcx); }))
          .on_mouse_down(vn_ui::MouseButton::Left,
                         cx.listener(this, [](TextField& self, const vn_ui::MouseDownEvent&,
                                              vn_ui::Context& mcx) { mcx.focus(self.focus_handle); }))
          .py(9);
  if (!bare) {
    field = std::move(field)
                .px(12)
                .border_1()
                .rounded(8)
                .border_color(focused ? kFocusedBorder : kBorder)
                .bg(kBackground);
  }
  // The text scrolls inside the padding; the placeholder is a hint of one line, cut with "…" where
  // the field is narrower.
  const float frame = 18 + (bare ? 0 : 2);
  return std::move(field)
      .child(vn_ui::div()
                 .max_h(kMaxFieldHeight - frame)
                 .overflow_y_scroll()
                 .track_scroll(scroll_)
                 .child(vn_ui::text(std::move(content))
                            .id("text")
                            .text_color(color)
                            .when(placeholder_shown, [](vn_ui::Style& s) { s.truncate(); })))
      .child(vn_ui::canvas([weak, focus = focus_handle](vn_ui::Bounds bounds, vn_ui::Painter& painter) {
               // While focused, the field is the window's text-input client. The canvas lies over
               // the whole field, outside the scrolled text, so it is painted however far that scrolled.
               if (!painter.window().is_focused(focus)) return;
               if (auto self = weak.lock()) {
                 std::shared_ptr<vn_ui::InputHandler> handler = self;
                 painter.handle_input(focus, handler, bounds);
               }
             })
                 .absolute()
                 .top(0)
                 .left(0)
                 .size_full());
}

// ---- the text-input client

std::optional<vn_ui::Utf16Selection> TextField::selected_text_range(vn_ui::Context&) {
  // The input method is shown the composition alone, never the committed text, so offsets count
  // from the start of `marked`. The caret sits at its end: three UTF-16 units give {3, 3}, and no
  // composition gives {0, 0}.
  const size_t n = marked ? vn::utf16_len(*marked) : 0;
  return vn_ui::Utf16Selection{{n, n}, false};
}

std::optional<vn_ui::Utf16Range> TextField::marked_text_range(vn_ui::Context&) {
  if (!marked || marked->empty()) return std::nullopt;
  return vn_ui::Utf16Range{0, vn::utf16_len(*marked)};
}

std::optional<std::string> TextField::text_for_range(vn_ui::Utf16Range range, vn_ui::Utf16Range* adjusted,
                                                     vn_ui::Context&) {
  const std::u16string units = to_utf16(marked.value_or(""));
  // Both ends are clamped and the end never falls before the start, so substr cannot throw. For a
  // composition "abc", the range {1, 9} becomes {1, 3} and yields "bc", while {5, 9} becomes {3,
  // 3} and yields an empty string. `adjusted` reports the range really used.
  const size_t start = std::min(range.start, units.size());
  const size_t end = std::max(std::min(range.end, units.size()), start);
  if (adjusted) *adjusted = {start, end};
  return from_utf16(std::u16string_view(units).substr(start, end - start));
}

void TextField::replace_text_in_range(std::optional<vn_ui::Utf16Range>, std::string_view committed,
                                      vn_ui::Context& cx) {
  // The committed text takes the place of the composition, so that goes first, or it would be
  // drawn after its own result. The requested range is ignored: text is added at the end, where
  // the caret is.
  marked.reset();
  // Enter is the key listener's: a committed line break alone adds nothing.
  if (!(committed == "\n" || committed == "\r")) {
    text += vn::lossy_utf8(committed);
    cx.emit(TextFieldEvent(event::Changed{}));
  }
  cx.app().notify(this);
}

void TextField::replace_and_mark_text_in_range(std::optional<vn_ui::Utf16Range>, std::string_view composition,
                                               std::optional<vn_ui::Utf16Range>, vn_ui::Context& cx) {
  // Each call brings the whole composition, which replaces the previous one; an empty one ends it,
  // and on_key_down then takes keys again. No Changed is sent because `text` itself has not
  // altered.
  if (composition.empty()) {
    marked.reset();
  } else {
    marked = vn::lossy_utf8(composition);
  }
  cx.app().notify(this);
}

void TextField::unmark_text(vn_ui::Context& cx) {
  marked.reset();
  cx.app().notify(this);
}

std::optional<vn_ui::Bounds> TextField::bounds_for_range(vn_ui::Utf16Range, vn_ui::Bounds element_bounds,
                                                         vn_ui::Context&) {
  // The place of single characters is not worked out, so the whole field's bounds answer for every
  // range.
  return element_bounds;
}

std::optional<size_t> TextField::character_index_for_point(vn_ui::Point, vn_ui::Context&) {
  return std::nullopt;
}

}  // namespace vendrel::view::input

namespace vendrel::view {

// Returns null when no field has this id, so callers must check the result. Sharing ownership, it
// keeps the field alive for the caller even if the list drops it meanwhile.
std::shared_ptr<view::input::TextField> find_field(const AppView& view, std::string_view id) {
  for (const auto& entry : view.core.fields) {
    if (entry.id == id) return entry.field;
  }
  return nullptr;
}

}  // namespace vendrel::view
