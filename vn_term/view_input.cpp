// The terminal view's input: keys, paste and copy, block badges, the mouse and the wheel, and the
// input method's text ranges.
#include <algorithm>

#include "vn_base/text.hpp"
#include "vn_term/input.hpp"
#include "vn_term/links.hpp"
#include "vn_term/view.hpp"
#include "vn_term/view_internal.hpp"

namespace vn_term {

namespace {

// Turns keys, pasted text, mouse events and the wheel into bytes for the terminal program or into
// changes of the view's own state. Keys reach the program through program_bytes, called from
// on_key_down or earlier from send_key_ahead, while typed text comes in through
// replace_text_in_range, or through text_sent_ahead when its bytes are already written. The input
// method's composition lives in core_.marked_text, and while it is set program_bytes yields
// nothing. Model, blocks and geometry are read under their locks, mostly in short scopes that end
// before a write or a notify. Several handlers compare state before and after, so that an event
// that changes nothing draws no frame.
bool same_range(const std::optional<terminal::SelectionRange>& a,
                const std::optional<terminal::SelectionRange>& b) {
  // Two absent ranges count as equal; an absent and a present one differ.
  if (!a || !b) return a.has_value() == b.has_value();
  return a->start == b->start && a->end == b->end && a->is_block == b->is_block;
}

// The input method counts in UTF-16 units, so text_for_range converts with this before it slices.
// The lead byte's high bits give the sequence length.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1f, len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0f, len = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07, len = 4;
    } else {
      // A byte that cannot lead a sequence, such as a stray continuation byte, becomes one U+FFFD,
      // and decoding resumes at the next byte.
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text gives one U+FFFD and ends the loop, which keeps
    // the s[i + k] reads below in bounds.
    if (i + len > s.size()) {
      out.push_back(0xfffd);
      break;
    }
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    if (cp >= 0x10000) {
      // Beyond the 16-bit range a character takes two units: U+1F600 leaves 0xf600, whose upper
      // ten bits give 0xd83d and lower ten 0xde00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      // The reverse of the split in to_utf16: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 =
      // 0x1f600. The extra ++i skips the low half just used.
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    vn::append_utf8(out, c);
  }
  return out;
}

// The result points into the caller's text, which must outlive it. Tabs are kept, and a text of
// only blanks and newlines becomes empty.
std::string_view trim_blanks_and_newlines(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace view {

namespace {

// Copy and paste are Ctrl+Shift+C and Ctrl+Shift+V: Ctrl+C and Ctrl+V belong to the program.
bool is_copy_or_paste(const vn_ui::Keystroke& k) {
  const vn_ui::Modifiers& mods = k.modifiers;
  return mods.control && mods.shift && !mods.alt && (k.key == "c" || k.key == "v");
}

// Plain typing: its text arrives as committed text from the input method.
bool is_typing(const vn_ui::Keystroke& k) {
  // The four named keys are excluded even when they carry a key_char, so that program_bytes
  // encodes them as keys. Shift alone still counts as typing.
  return k.key_char && !k.modifiers.control && !k.modifiers.alt && k.key != "tab" && k.key != "enter" &&
         k.key != "escape" && k.key != "backspace";
}

}  // namespace

// No value means the key is not sent by this route: it is copy or paste, typing, part of a
// composition, or has no encoding. on_key_down and send_key_ahead both ask here, so they agree on
// which keys have bytes.
std::optional<std::string> TerminalView::program_bytes(const vn_ui::Keystroke& k) {
  const vn_ui::Modifiers& mods = k.modifiers;
  if (is_copy_or_paste(k) || is_typing(k)) return std::nullopt;
  if (core_.marked_text)
    return std::nullopt;  // a composition is in progress: its keys are the input method's
  // The mode is copied and the lock released at the end of this statement. The encoding depends on
  // the mode, so it is read anew for each key.
  const terminal::TermMode mode = core_.model()->lock()->mode();
  input::Keystroke ks{k.key, k.key_char, {.control = mods.control, .alt = mods.alt, .shift = mods.shift}};
  return input::keystroke_to_bytes(ks, mode);
}

void TerminalView::on_key_down(const vn_ui::KeyDownEvent& e, vn_ui::Context& cx) {
  // An interceptor that returns true has taken the key: nothing below runs, not even
  // stop_propagation.
  if (key_interceptor_ && key_interceptor_(e, cx)) return;
  const vn_ui::Keystroke& k = e.keystroke;
  if (is_copy_or_paste(k)) {
    if (k.key == "v") {
      paste(cx);
    } else {
      copy_selection(cx);
    }
    cx.stop_propagation();
    return;
  }
  // A key without bytes leaves propagation running.
  if (auto bytes = program_bytes(k)) {
    // The pane is drawn again when the key changed what it shows; what the program answers
    // comes as output. A key that changes nothing draws no frame, which would hold the processor
    // the program needs to read the key. A key sent ahead has its bytes written already.
    const bool shown_changed = e.sent_ahead ? after_input(*core_.model()) : write(*bytes);
    cx.stop_propagation();
    if (shown_changed) cx.notify();
  }
}

// True means the bytes are already written. The event that follows must then arrive as sent_ahead
// in on_key_down, or as text_sent_ahead, or the program would get them twice. No view state
// changes here; those later calls do that part.
bool TerminalView::send_key_ahead(const vn_ui::Keystroke& keystroke,
                                  std::optional<std::string_view> ime_text) {
  // An interceptor may take any key.
  if (key_interceptor_) return false;
  if (auto bytes = program_bytes(keystroke)) {
    core_.writer()->write(*bytes);
    return true;
  }
  // Plain typing: what the input method commits for it is written (replace_text_in_range).
  if (!is_typing(keystroke) || core_.marked_text || !ime_text || ime_text->empty()) return false;
  core_.writer()->write(*ime_text);
  return true;
}

void TerminalView::text_sent_ahead(std::string_view, vn_ui::Context& cx) {
  // As replace_text_in_range, the text written already.
  bool shown_changed = core_.marked_text.has_value();
  core_.marked_text.reset();
  // after_input stands left of the || so that it runs even when a composition was just cleared;
  // swapped, it would be skipped in that case.
  shown_changed = after_input(*core_.model()) || shown_changed;
  if (shown_changed) cx.app().notify(this);
}

void TerminalView::paste(vn_ui::Context& cx) {
  // The callback holds only a weak pointer, so a pending clipboard read does not keep a closed
  // view alive.
  std::weak_ptr<TerminalView> weak = std::static_pointer_cast<TerminalView>(shared_from_this());
  vn_ui::App* app = &cx.app();
  cx.clipboard().read([weak, app](vn_ui::ClipboardContent content) {
    auto self = weak.lock();
    if (!self || !content.text) return;
    const std::string& text = *content.text;
    std::string bytes;
    // The mode is read when the clipboard answers, not when the paste was asked for, and the lock
    // is gone before write.
    if (self->core_.model()->lock()->mode().bracketed_paste) {
      // The program must see the whole paste as pasted: an end mark inside it is dropped.
      std::string body = text;
      constexpr std::string_view kEnd = "\x1b[201~";
      // The search starts over after each erase, so an end mark that forms when the text on both
      // sides of an erased one joins up is dropped too.
      for (size_t at; (at = body.find(kEnd)) != std::string::npos;) body.erase(at, kEnd.size());
      bytes = "\x1b[200~" + body + std::string(kEnd);
    } else {
      bytes.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        // Line ends become the carriage return that Enter sends, and a CR LF pair gives only one:
        // "a\r\nb\nc" is sent as "a\rb\rc".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          bytes += '\r';
          ++i;
        } else {
          bytes += text[i] == '\n' ? '\r' : text[i];
        }
      }
    }
    // Only an unbracketed paste can be empty here; a bracketed one holds at least its two marks.
    if (bytes.empty()) return;
    self->write(bytes);
    app->notify(self.get());
  });
}

void TerminalView::copy_selection(vn_ui::Context& cx) {
  std::optional<std::string> text = core_.model()->lock()->selection_text();
  // An empty selection leaves the clipboard as it was.
  if (text && !text->empty()) cx.clipboard().write_text(std::move(*text));
}

void TerminalView::badge_action(const BlockAction& action, vn_ui::Context& cx) {
  switch (action.kind) {
    case BlockAction::Kind::Toggle: {
      auto b = core_.blocks()->lock();
      if (auto* block = b->find(action.block_id)) block->collapsed = !block->collapsed;
      break;
    }
    case BlockAction::Kind::Copy: {
      int64_t prompt_line;
      std::optional<int64_t> end_line;
      {
        // The two lines are copied out because the block pointer is good only under this lock,
        // which is released before the model's is taken.
        auto b = core_.blocks()->lock();
        auto* block = b->find(action.block_id);
        if (!block) return;
        prompt_line = block->prompt_line;
        end_line = block->end_line;
      }
      std::string text;
      {
        auto m = core_.model()->lock();
        const int64_t base = base_of(*m);
        const int64_t last = end_line ? *end_line - 1 - base : m->cursor().line;
        text = m->text_between({prompt_line - base, 0}, {last, static_cast<uint16_t>(m->cols() - 1)});
      }
      cx.clipboard().write_text(std::string(trim_blanks_and_newlines(text)));
      break;
    }
    case BlockAction::Kind::Rerun: {
      std::optional<std::string> command;
      {
        auto b = core_.blocks()->lock();
        if (auto* block = b->find(action.block_id)) command = block->command;
      }
      // The command was copied, so the blocks lock is not held during the write. A block that is
      // gone or has no command sends nothing.
      if (command) write(*command + "\r");
      break;
    }
  }
}

void TerminalView::on_mouse_down(const vn_ui::MouseDownEvent& e, vn_ui::Context& cx) {
  cx.focus(focus_);
  std::optional<BlockAction> hit;
  {
    // The first badge under the pointer wins. Its action is copied so that it runs after the
    // geometry lock is released.
    auto g = core_.geometry()->lock();
    for (const auto& badge : g->badges) {
      if (badge.rect.contains(e.position.x, e.position.y)) {
        hit = badge.action;
        break;
      }
    }
  }
  if (hit) {
    badge_action(*hit, cx);
    cx.notify();
    return;
  }
  const CellAt at = point_at(*core_.model(), *core_.geometry(), e.position.x, e.position.y);
  if (e.modifiers.control || e.modifiers.platform) {
    std::string line;
    size_t index = 0;
    {
      auto m = core_.model()->lock();
      // link_at counts characters; the second half of a wide character is none.
      auto cells = m->line(at.line);
      for (size_t c = 0; c < at.col && c < cells.size(); ++c)
        index += !(cells[c].flags & terminal::kWideSpacer);
      // Columns past the stored cells count one each, so a click right of the text does not land
      // on its last character: 20 cells and column 25 add 5.
      if (at.col > cells.size()) index += at.col - cells.size();
      for (char32_t ch : m->line_chars(at.line)) vn::append_utf8(line, ch);
    }
    // Without a link under the pointer the click goes on to start a selection, as a plain one
    // does.
    if (auto link = links::link_at(line, index)) {
      cx.for_view(this).emit(TerminalEvent(terminal_event::OpenLink{std::move(*link)}));
      return;
    }
  }
  const auto kind = e.click_count == 2   ? terminal::SelectionKind::Semantic
                    : e.click_count >= 3 ? terminal::SelectionKind::Lines
                                         : terminal::SelectionKind::Simple;
  core_.model()->lock()->start_selection(kind, {at.line, at.col},
                                         at.right_half ? terminal::Side::Right : terminal::Side::Left);
  cx.notify();
}

void TerminalView::on_mouse_up(const vn_ui::MouseUpEvent&, vn_ui::Context& cx) {
  {
    auto m = core_.model()->lock();
    // Selections begun by a double or triple click are kept, since those select without a drag.
    auto kind = m->selection_kind();
    // A click without a drag leaves no selection.
    if (kind && (*kind == terminal::SelectionKind::Simple || *kind == terminal::SelectionKind::Block) &&
        !m->selection_range()) {
      m->clear_selection();
    }
  }
  cx.notify();
}

void TerminalView::on_mouse_move(const vn_ui::MouseMoveEvent& e, vn_ui::Context& cx) {
  if (e.pressed_button != vn_ui::MouseButton::Left) return;
  const CellAt at = point_at(*core_.model(), *core_.geometry(), e.position.x, e.position.y);
  bool changed = false;
  {
    auto m = core_.model()->lock();
    // A drag only extends a selection that on_mouse_down started or left in place; with none it
    // does nothing.
    if (m->selection_kind()) {
      const auto before = m->selection_range();
      m->update_selection({at.line, at.col}, at.right_half ? terminal::Side::Right : terminal::Side::Left);
      changed = !same_range(before, m->selection_range());
    }
  }
  // A drag within one cell changes nothing the pane shows.
  if (changed) cx.notify();
}

void TerminalView::on_scroll_wheel(const vn_ui::ScrollWheelEvent& e, vn_ui::Context& cx) {
  const float lh = core_.geometry()->lock()->line_height;
  // Written as a negation so that a NaN height is refused along with zero, before the division
  // below.
  if (!(lh > 0)) return;
  const float dy = e.delta.unit == vn_ui::ScrollDelta::Unit::Lines ? e.delta.value.y : e.delta.value.y / lh;
  // Fractions of a line are carried to the next event. At a line height of 20, two deltas of 15
  // pixels give 0.75, which is only stored, then 1.5, which scrolls one line and keeps 0.5.
  const float sum = dy + core_.scroll_remainder;
  // Returning before the remainder is stored keeps an infinity or NaN out of all later sums.
  if (!std::isfinite(sum)) return;
  const float whole = std::trunc(sum);
  if (whole == 0) {
    core_.scroll_remainder = sum;
    return;
  }
  core_.scroll_remainder = sum - whole;
  // The clamp comes before the cast, because converting a float outside the integer's range is
  // undefined.
  const auto n = static_cast<int64_t>(std::clamp(whole, -1e6f, 1e6f));
  terminal::TermMode mode;
  bool scrolled = false;
  {
    auto m = core_.model()->lock();
    mode = m->mode();
    if (!(mode.alt_screen && mode.alternate_scroll)) {
      const size_t before = m->display_offset();
      m->scroll_display(n);
      scrolled = m->display_offset() != before;
    }
  }
  if (mode.alt_screen && mode.alternate_scroll) {
    // A full-screen program that asked for it gets arrow keys; the display and selection stay.
    std::string_view arrow =
        n > 0 ? (mode.app_cursor ? "\x1bOA" : "\x1b[A") : (mode.app_cursor ? "\x1bOB" : "\x1b[B");
    std::string bytes;
    // One event sends at most 10000 arrows, which bounds the string built here.
    const int64_t count = std::min<int64_t>(n > 0 ? n : -n, 10000);
    bytes.reserve(static_cast<size_t>(count) * arrow.size());
    for (int64_t i = 0; i < count; ++i) bytes += arrow;
    core_.writer()->write(bytes);
  }
  // The program's answer to the arrows comes as output; a scroll past either end shows nothing new.
  if (scrolled) cx.notify();
}

// ---- the input method

std::optional<vn_ui::Utf16Selection> TerminalView::selected_text_range(vn_ui::Context&) {
  // The caret is an empty range at the end of the composition, or at 0 without one.
  const size_t n = core_.marked_text ? vn::utf16_len(*core_.marked_text) : 0;
  return vn_ui::Utf16Selection{{n, n}, false};
}

std::optional<vn_ui::Utf16Range> TerminalView::marked_text_range(vn_ui::Context&) {
  if (!core_.marked_text || core_.marked_text->empty()) return std::nullopt;
  return vn_ui::Utf16Range{0, vn::utf16_len(*core_.marked_text)};
}

std::optional<std::string> TerminalView::text_for_range(vn_ui::Utf16Range range, vn_ui::Utf16Range* adjusted,
                                                        vn_ui::Context&) {
  const std::u16string units = to_utf16(core_.marked_text.value_or(""));
  // Both ends are clamped so that start <= end <= size, which substr needs. Over 4 units, a range
  // of 5 to 2 becomes 4 to 4 and yields an empty text; the caller learns of the change through
  // adjusted.
  const size_t start = std::min(range.start, units.size());
  const size_t end = std::max(std::min(range.end, units.size()), start);
  if (adjusted) *adjusted = {start, end};
  return from_utf16(std::u16string_view(units).substr(start, end - start));
}

// The range is ignored: committed text goes to the program, and what was sent cannot be replaced.
void TerminalView::replace_text_in_range(std::optional<vn_ui::Utf16Range>, std::string_view text,
                                         vn_ui::Context& cx) {
  bool shown_changed = core_.marked_text.has_value();
  core_.marked_text.reset();
  // write comes first in the || so that the text is sent even when clearing the composition
  // already calls for a frame.
  if (!text.empty()) shown_changed = write(text) || shown_changed;
  // As with a key (see on_key_down): typed text that changes nothing on the pane draws no frame.
  if (shown_changed) cx.app().notify(this);
}

// The new text replaces the whole composition, whatever the ranges say, and nothing is written to
// the program. An empty text ends the composition.
void TerminalView::replace_and_mark_text_in_range(std::optional<vn_ui::Utf16Range>, std::string_view text,
                                                  std::optional<vn_ui::Utf16Range>, vn_ui::Context& cx) {
  if (text.empty()) {
    core_.marked_text.reset();
  } else {
    core_.marked_text = std::string(text);
  }
  cx.app().notify(this);
}

// The composition is dropped, not committed: its text is not sent to the program.
void TerminalView::unmark_text(vn_ui::Context& cx) {
  core_.marked_text.reset();
  cx.app().notify(this);
}

std::optional<vn_ui::Bounds> TerminalView::bounds_for_range(vn_ui::Utf16Range, vn_ui::Bounds,
                                                            vn_ui::Context&) {
  // The cursor is copied, so the model lock is released before the geometry lock is taken.
  const terminal::Cursor cur = core_.model()->lock()->cursor();
  auto g = core_.geometry()->lock();
  // The cursor's painted row: scrollback and collapsed blocks move it off its screen line.
  auto it = std::find(g->row_lines.begin(), g->row_lines.end(), cur.line);
  const size_t row = it == g->row_lines.end() ? 0 : static_cast<size_t>(it - g->row_lines.begin());
  return vn_ui::bounds(g->origin_x + static_cast<float>(cur.col) * g->cell_width,
                       g->origin_y + static_cast<float>(row) * g->line_height, g->cell_width, g->line_height);
}

std::optional<size_t> TerminalView::character_index_for_point(vn_ui::Point, vn_ui::Context&) {
  return std::nullopt;
}

}  // namespace view

}  // namespace vn_term
