/*
 * Builds the interface pieces the pages share and works out the small values they draw with:
 * colours, labels, times, widths and messages. Nothing is kept between calls: each builder returns
 * a fresh element made from its arguments, and apart from the dialog layer's Escape key no input
 * handler is attached. A dialog draws on several helpers together: a card goes into the backdrop,
 * its field takes the focus when it opens, and the focus handle received then is handed back on
 * closing. The folder checks ask the disk anew on each call.
 */
#include "vendrel/view/widgets.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/text.hpp"

namespace vendrel::view {

// The colours repeat every five ids: 1 gives index 0, 2 gives 1, 6 gives 5 % 5 = 0 again and 7
// shares amber with 2.
uint32_t bot_badge_color(int64_t bot_id) {
  static constexpr uint32_t kColors[] = {color::kLightBlue, color::kAmber, color::kGreen, color::kPurple,
                                         color::kError};
  // Besides choosing the first colour, this keeps `bot_id - 1` from going negative, which the
  // unsigned cast below would turn into a huge number.
  if (bot_id < 2) return kColors[0];
  // The 5 is the length of kColors: a colour added or removed there has to change it too.
  return kColors[static_cast<uint64_t>(bot_id - 1) % 5];
}

// One tint serves twice, solid for the initials and at 14% behind them. Corners and text scale
// with the size, but the text stops shrinking at 9 px: a 30 px badge writes at 12, a 20 px one at
// 9 instead of 8.
vn_ui::Element bot_badge(const vn_core::store::Bot& bot, float size) {
  const vn_ui::Rgba tint(bot_badge_color(bot.id));
  return vn_ui::div()
      .flex()
      .flex_none()
      .w(size)
      .h(size)
      .items_center()
      .justify_center()
      .rounded(0.27f * size)
      .bg(tint.with_alpha(0.14f))
      .text_color(tint)
      .font_semibold()
      .text_size(std::max(0.4f * size, 9.f))
      .whitespace_nowrap()
      .child(vn_ui::text(bot.initials()));
}

vn_ui::Element section_label(std::string_view text) {
  // GLib upper-cases whole UTF-8 characters, so accented letters change too. The length is passed
  // in bytes because a string_view need not end in a null. The result belongs to the caller: it is
  // copied into `label` before g_free, which accepts null.
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string label = upper ? upper : std::string(text);
  g_free(upper);
  return vn_ui::text(std::move(label)).font_semibold().text_size(kSmallTextPx).text_color(color::kDim);
}

vn_ui::Element icon_button(std::string_view id, std::string_view glyph, bool primary) {
  auto b = vn_ui::div()
               .id(id)
               .size(32)
               .flex_none()
               .flex()
               .items_center()
               .justify_center()
               .rounded(8)
               .font_mono()
               .text_size(15)
               .cursor_pointer();
  // std::move is only a cast here. The chain's result is dropped and `b` is used again below, so
  // this relies on the setters changing `b` itself.
  if (primary) {
    std::move(b).bg(color::kAccent).text_color(color::kWindow).hover([](vn_ui::Style& s) { s.opacity(0.9f); });
  } else {
    std::move(b).text_color(color::kSecondary).hover([](vn_ui::Style& s) {
      s.bg(color::kHoverToggle).text_color(color::kText);
    });
  }
  return std::move(b).child(vn_ui::text(std::string(glyph)));
}

// The background is set only while active, whereas hovering sets both colours in either state.
vn_ui::Element toggle_button(std::string_view id, std::string_view glyph, bool active) {
  return vn_ui::div()
      .id(id)
      .flex()
      .flex_none()
      .items_center()
      .justify_center()
      .size(30)
      .rounded(8)
      .text_size(16)
      .text_color(active ? color::kSecondary : color::kDim)
      .when(active, [](vn_ui::Style& s) { s.bg(color::kButton); })
      .cursor_pointer()
      .hover([](vn_ui::Style& s) { s.text_color(color::kText).bg(color::kHoverToggle); })
      .child(vn_ui::text(std::string(glyph)));
}

// The box has a fixed size and holds an empty text when off, so switching does not shift the
// label. The text column's zero minimum width lets it shrink below its content instead of pushing
// the row wider.
vn_ui::Element toggle_row(std::string_view id, bool on, std::string_view label, std::string_view line) {
  return vn_ui::div()
      .id(id)
      .flex_row()
      .items_start()
      .gap(10)
      .p(12)
      .rounded(8)
      .border_1()
      .border_color(color::kSeparator)
      .cursor_pointer()
      .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
      .child(vn_ui::div()
                 .id("box")
                 .flex()
                 .flex_none()
                 .items_center()
                 .justify_center()
                 .size(16)
                 .mt(1)
                 .rounded(4)
                 .border_1()
                 .border_color(color::kAccent)
                 .text_size(11)
                 .when(on, [](vn_ui::Style& s) { s.bg(color::kAccent).text_color(color::kWindow); })
                 .child(vn_ui::text(on ? "✓" : "")))
      .child(vn_ui::div()
                 .flex_col()
                 .flex_1()
                 .min_w(0)
                 .gap(2)
                 .child(vn_ui::text(std::string(label)).font_medium())
                 .child(vn_ui::text(std::string(line)).text_color(color::kLabel)));
}

// The flex settings go onto `content` itself, with no wrapper around it, so they come after
// whatever flex or minimum width the caller gave it.
vn_ui::Element card_row(std::string_view glyph, uint32_t glyph_color, vn_ui::Element content) {
  return vn_ui::div()
      .flex_row()
      .gap(10)
      .child(vn_ui::text(std::string(glyph)).w(14).flex_none().pt(1).font_mono().text_color(glyph_color))
      .child(std::move(content).flex_1().min_w(0));
}

vn_ui::Element chip_row() {
  return vn_ui::div()
      .flex_row()
      .flex_wrap()
      .p(3)
      .gap(4)
      .rounded(9)
      .border_1()
      .border_color(color::kSeparator)
      .bg(color::kWindow);
}

// The state changes colours and opacity only. The pointer and hover are the same for all three, so
// whether a click on an unavailable chip does something is up to the caller.
vn_ui::Element chip(std::string_view id, std::string label, ChipState state) {
  auto c = vn_ui::div()
               .id(id)
               .flex()
               .items_center()
               .h(28)
               .px(10)
               .rounded(6)
               .text_xs()
               .cursor_pointer()
               .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
               .child(vn_ui::text(std::move(label)));
  switch (state) {
    case ChipState::Chosen:
      return std::move(c).text_color(color::kText).bg(color::kSelected);
    case ChipState::Available:
      return std::move(c).text_color(color::kLabel);
    case ChipState::Unavailable:
      break;
  }
  return std::move(c).text_color(color::kDim).opacity(0.5f);
}

// Both times are in seconds since the Unix epoch. A `time` later than `now` gives a negative
// difference and so takes the short form.
std::string time_label(int64_t time, int64_t now) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  // 72000 seconds are 20 hours. At 10:00, a message from 15:00 the day before is 19 hours old and
  // shows "15:00"; one from 14:00 is exactly 20 hours old and shows its date as well.
  if (now - time >= 72000) {
    return fmt::format("{:02}/{:02} {:02}:{:02}", local.tm_mday, local.tm_mon + 1, local.tm_hour,
                       local.tm_min);
  }
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string engine_label(std::string_view engine, std::string_view model) {
  if (model.empty()) return std::string(engine);
  return fmt::format("{} \u00b7 {}", engine, model);
}

// Erasing one match is enough as long as the list had no duplicates: a, b, c with "a" pushed
// becomes b, c, a. `text` must not view a string inside `list`, since the erase moves or destroys
// it before the copy is made.
void push_dedup(std::vector<std::string>& list, std::string_view text) {
  if (auto it = std::find(list.begin(), list.end(), text); it != list.end()) list.erase(it);
  list.emplace_back(text);
}

// Each lookup covers one kind, so the newest of each is fetched and the ids compared: 41 for
// "text" and 57 for "delegated" give 57.
int64_t last_bot_message(const vn_core::store::Store& store, int64_t session_id) {
  int64_t newest = 0;
  for (std::string_view kind : {"text", "delegated"}) {
    auto message = store.last_message(session_id, "bot", kind);
    // Two levels: the outer test is for a failed lookup, the inner one for a session without such
    // a message.
    if (message && *message) newest = std::max(newest, (*message)->id);
  }
  return newest;
}

// The whole code is compared, so a longer one such as "AM" comes out amber.
uint32_t status_code_color(std::string_view code) {
  if (code == "?" || code == "A") return color::kGreen;
  if (code == "D") return color::kError;
  return color::kAmber;
}

// `width` is a wish that the window can cut: at 1024 by 640 the card stops at about 942 by 588.
vn_ui::Element dialog_card(std::string_view id, float width) {
  // Never wider or taller than the window: a dialog whose body scrolls keeps its buttons on screen.
  return vn_ui::div()
      .id(id)
      .flex_col()
      .w(width)
      .max_w(vn_ui::frac(kDialogMaxWidth))
      .min_w(0)
      .max_h(vn_ui::frac(kDialogMaxHeight))
      .rounded(14)
      .bg(color::kCard)
      .border_1()
      .border_color(color::kCardBorder);
}

vn_ui::Element dialog_button(std::string_view id, std::string_view text, bool primary) {
  auto b = vn_ui::div().id(id).px(12).py(6).rounded(8).cursor_pointer().whitespace_nowrap();
  if (primary) return std::move(b).bg(color::kAccent).text_color(color::kWindow).font_medium().child(text);
  return std::move(b)
      .text_color(color::kText)
      .border_1()
      .border_color(color::kFieldBorder)
      .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
      .child(text);
}

// The layer fills the element it is placed in, so it covers the window only when that element
// does. `close` is kept in the handler and may be called more than once.
vn_ui::Element dialog_backdrop(std::string_view id, vn_ui::Element card, vn_ui::KeyDownHandler close,
                               float dim) {
  return vn_ui::div()
      .id(id)
      .absolute()
      .inset(0)
      .flex()
      .items_center()
      .justify_center()
      .bg(vn_ui::Rgba(0, 0, 0, dim))
      .modal()
      // The layer takes the keys its focused field (or terminal) leaves: Escape closes it.
      .on_key_down([close = std::move(close)](const vn_ui::KeyDownEvent& e, vn_ui::Context& cx) {
        // Escape with a modifier held passes on untouched. Propagation stops before `close` runs,
        // so that one key press does not also reach a handler further out.
        if (e.keystroke.key != "escape" || e.keystroke.modifiers.any()) return;
        cx.stop_propagation();
        close(e, cx);
      })
      .child(std::move(card));
}

// The zero minimum heights let both columns shrink to the frame, so each scrolls by itself instead
// of growing with its content. The width limit sits on an inner box, leaving the scrolling area
// the full remaining width.
vn_ui::Element settings_frame(vn_ui::Element nav, std::string_view id, vn_ui::Element content,
                              float max_width) {
  return vn_ui::div()
      .id("settings-page")
      .flex_row()
      .flex_1()
      .min_h(0)
      .child(vn_ui::div()
                 .id("settings-nav-column")
                 .flex_col()
                 .flex_none()
                 .w(240)
                 .min_h(0)
                 .overflow_y_scroll()
                 .px(10)
                 .py(14)
                 .border_r()
                 .border_color(color::kSeparator)
                 .child(std::move(nav)))
      .child(
          vn_ui::div().id(id).flex_col().flex_1().min_w(0).min_h(0).overflow_y_scroll().px(28).py(24).child(
              vn_ui::div().flex_col().w_full().max_w(max_width).child(std::move(content))));
}

// The current focus has to be read before `field` takes it, or the dialog would return the focus
// to its own field.
vn_ui::FocusHandle focus_dialog_field(const vn_ui::FocusHandle* replaced, const vn_ui::FocusHandle& field,
                                      vn_ui::Context& cx) {
  if (!cx.has_window()) return {};
  vn_ui::FocusHandle back;
  // With a dialog being replaced, what is focused now may belong to that dialog, so its return
  // target is taken over instead. An empty one is taken over as it is, and closing then moves no
  // focus.
  if (replaced) {
    back = *replaced;
  } else if (auto focused = cx.focused()) {
    back = *focused;
  }
  cx.focus(field);
  return back;
}

// An empty handle, as focus_dialog_field gives when nothing was focused, leaves the focus where it
// is.
void return_dialog_focus(const vn_ui::FocusHandle& back, vn_ui::Context& cx) {
  if (back && cx.has_window()) cx.focus(back);
}

// A full turn takes 900 ms: at 1000 ms, 1000 / 90 = 11 and 11 % 10 = 1, the second glyph. The
// glyph moves only if the caller draws again.
std::string_view spinner_frame(int64_t unix_ms) {
  static constexpr std::array<std::string_view, 10> kFrames = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                                               "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
  // A negative time could leave a negative remainder, which the cast would turn into an index far
  // outside the table.
  if (unix_ms < 0) return kFrames[0];
  return kFrames[static_cast<size_t>((unix_ms / 90) % 10)];
}

// The text is measured on one line and rounded up, so that a fraction of a pixel does not cut a
// text that fits: with `most` at 48, 31.2 gives 32 and 80.5 gives 48. The font passed in must be
// the one drawn with.
float least_cut_width(vn_ui::Context& cx, std::string_view text, std::string_view family, float size,
                      uint16_t weight, float most) {
  vn_ui::TextStyle style;
  style.family = vn_ui::FontFamily(family);
  style.size = size;
  style.weight = weight;
  style.wrap = false;
  return std::min(std::ceil(cx.text_system().layout(text, style)->size().width), most);
}

// Links are followed: a link to a folder counts as that folder, a dangling one as missing.
bool folder_missing(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const auto st = std::filesystem::status(folder, ec);
  // These two errors mean absence: a part of the path does not exist, or a parent is a plain file.
  // Others, such as a denied permission, say nothing about the folder. On absence the type below
  // is not a directory, so the answer is true.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return false;
  return st.type() != std::filesystem::file_type::directory;
}

bool worktree_missing(const vn_core::store::Session& session) {
  return folder_missing(session.worktree);
}

// A path is raw bytes that need not be valid UTF-8, hence the lossy conversion before it enters
// the message.
std::string project_folder_gone(std::string_view name, const std::filesystem::path& folder) {
  return fmt::format("The folder of project {} is gone: {}. Move it back there, or add its new place as a project.",
                     name, vn::lossy_utf8(folder.native()));
}

// A const at namespace scope is private to its source file by default; the header's extern
// declaration is what lets other files link to this one.
const std::string_view kProjectGoneSessionAdvice =
    "Move it back there to go on with this session. If it was moved on purpose, add its new place as a "
    "project, start a new session there and archive this one.";

// The advice comes from the shared constant, so this message and the banner keep the same wording.
std::string session_project_gone(std::string_view name, const std::filesystem::path& folder) {
  return fmt::format("The folder of project {} is gone: {}. {}", name, vn::lossy_utf8(folder.native()),
                     kProjectGoneSessionAdvice);
}

// Nothing is checked here: the caller asks worktree_missing first and shows this line when it says
// so.
vn_ui::Element missing_worktree_line(const vn_core::store::Session& session) {
  return vn_ui::div()
      .id("worktree-gone")
      .p(14)
      .text_color(color::kDim)
      .child(vn_ui::text(fmt::format("The worktree {} is gone.", vn::lossy_utf8(session.worktree.native()))));
}

}  // namespace vendrel::view
