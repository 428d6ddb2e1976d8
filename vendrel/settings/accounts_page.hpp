// The accounts section of the settings page: every Claude Code and Codex account with its state,
// which one runs next, the five-hour and weekly quota of Claude Code accounts, the buttons to
// connect, sign in, remove and refresh, and the sign-in terminal. The page only draws; every change
// goes through accounts.hpp and sign_in.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "vn_core/accounts.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::settings {

// The colours that carry meaning on the page.
namespace accounts_color {
inline constexpr uint32_t kNeedsSignIn = 0xf0b04a;  // also the "CC" badge and the notice line
inline constexpr uint32_t kOutOfQuota = 0xf2797b;
inline constexpr uint32_t kConnected = 0x5bd08f;  // also the "CX" badge
inline constexpr uint32_t kNext = 0x7aa2ff;       // the "Used next" tag and its card's border
inline constexpr uint32_t kCardBorder = 0x1c1f24;
}  // namespace accounts_color

// The fill colour of a quota bar at fill `f`: blue below 0.7, amber below 0.9, red from 0.9.
uint32_t quota_fill_color(double f);

// The accounts section, read afresh from the store and the view.
vn_ui::Element render_accounts_page(view::AppView& v, vn_ui::Context& cx);

// One quota bar row: the label, a 160 by 6 track filled to the window's use, the used percentage
// ("—" without the window) and when it resets. A window past its reset shows empty.
vn_ui::Element render_quota_bar(const vn_core::accounts::Account& account, int64_t now,
                                std::string_view label, std::string_view window);

// Starts the check of every account (unless one runs) when an account it asks about has not
// been checked since the workbench started: the page then shows what is true now.
void check_unchecked_accounts(view::AppView& v, vn_ui::Context& cx);

// Switches to the accounts page, checks the accounts not checked yet, and redraws.
void open_settings(view::AppView& v, vn_ui::Context& cx);

}  // namespace vendrel::settings
