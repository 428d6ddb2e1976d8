// The settings navigation: the column beside every settings page, with the bots, the accounts,
// the tools (setup, engines, MCP servers) and the advisor, and what each entry opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::settings {

// The column, then `content` beside it in the settings pages' shared frame; `id` names the
// content's box ("accounts-page", "profile-page", ...).
vn_ui::Element render_settings_nav(view::AppView& v, std::string_view id, vn_ui::Element content,
                                   vn_ui::Context& cx);

// An empty entry row under `id`, lit while `active` and when hovered; the caller adds its
// contents and its click.
vn_ui::Element render_nav_item(std::string_view id, bool active);

// The Setup entry's mark once a check has answered: false ("✗") when a required item is missing,
// the Claude Code sign-in ("claude-login") too, as the page's own row shows it; true ("✓")
// otherwise, also for no items at all. Before any answer the entry says "checking" or "not
// checked" instead. `items` is any range of records with `required` and `detail` (none: missing).
template <typename Items>
bool setup_mark_ok(const Items& items) {
  for (const auto& item : items) {
    if (item.required && !item.detail) return false;
  }
  return true;
}

// The Advisor entry's state: "off" when "advisor:on" holds exactly "0", else the advisor model
// ("advisor:model" when set and not empty, else "fable"). Unreadable values count as absent.
std::string advisor_state(const std::optional<std::string>& on, const std::optional<std::string>& model);

}  // namespace vendrel::settings
