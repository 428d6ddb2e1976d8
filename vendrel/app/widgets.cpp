/*
 * Small helpers that turn stored ids, times and names into the colours, labels and elements the
 * window shows, plus two for text lists and message ids.
 */
#include "vendrel/app/widgets.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <ctime>

namespace vendrel::view {

// Ids below 2, zero and negatives included, take the first colour; later ids cycle, so 5 gives
// index 4 and 6 gives index 0 again.
uint32_t bot_badge_color(int64_t bot_id) {
  static constexpr uint32_t kColors[] = {0x9db8ff, 0xf0b04a, 0x5bd08f, 0xc79bff, 0xf2797b};
  if (bot_id < 2) return kColors[0];
  return kColors[static_cast<uint64_t>(bot_id - 1) % 5];
}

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
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string label = upper ? upper : std::string(text);
  // GLib allocated this string, so it is freed once copied; `g_free` accepts null.
  g_free(upper);
  return vn_ui::text(std::move(label)).font_semibold().text_size(kSmallTextPx).text_color(color::kDim);
}

std::string time_label(int64_t time, int64_t now) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  // From 20 hours (72000 seconds) on, day and month come first; at 71999 only the clock time
  // shows.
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

// Moves a repeated text to the end: adding "a" to [a, b] gives [b, a]. `text` must not point into
// the list, since the erase comes before the copy.
void push_dedup(std::vector<std::string>& list, std::string_view text) {
  if (auto it = std::find(list.begin(), list.end(), text); it != list.end()) list.erase(it);
  list.emplace_back(text);
}

int64_t last_bot_message(const vn_core::store::Store& store, int64_t session_id) {
  int64_t newest = 0;
  // `last_message` takes one kind at a time, so the larger id of two lookups wins; 0 means that
  // neither found a message.
  for (std::string_view kind : {"text", "delegated"}) {
    auto message = store.last_message(session_id, "bot", kind);
    if (message && *message) newest = std::max(newest, (*message)->id);
  }
  return newest;
}

}  // namespace vendrel::view
