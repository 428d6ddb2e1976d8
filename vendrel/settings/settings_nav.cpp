/*
 * Draws the column of entries beside a settings page and supplies the functions their clicks run.
 * render_settings_nav builds the column anew from the view's present state: bots, the account
 * count and the advisor keys come from the store, while the setup report, the engine count and the
 * current page are held by the view. A click handler does not alter the column; it changes the
 * page or calls another page's opener, and the next drawing lights the entry that matches. A store
 * read that fails is drawn as an empty list, a zero or a default, so the other entries still
 * appear.
 */
#include "vendrel/settings/settings_nav.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/accounts_page.hpp"
#include "vendrel/settings/engines_page.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/profile.hpp"
#include "vendrel/settings/setup.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::settings {

namespace {

using view::AppView;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;
namespace page = view::page;

constexpr const char* kIconFont = "JetBrainsMono Nerd Font Mono";
constexpr uint32_t kOrange = 0xf0883e;
// What a bot's entry shows of its model at most.
constexpr float kModelMaxWidth = 80;

// get_kv wraps an optional in a result, and this flattens the two: a store error becomes the same
// empty optional as a key that was not set. advisor_state relies on that to fall back to its
// defaults.
std::optional<std::string> read_kv(const AppView& v, std::string_view key) {
  auto value = v.core.store.get_kv(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// ---- what the entries open ----

void go_back(AppView& v, vn_ui::Context& cx) {
  // Both calls are made whatever page is open, because the back entry is shown beside every
  // settings page and a sign-in may still be running.
  cancel_account_login(v, cx);
  settings::profile::close_bot_profile(v, cx);
}

void open_bot(AppView& v, int64_t bot, vn_ui::Context& cx) {
  settings::profile::open_bot_profile(v, bot, cx);
}

// Leaves an open profile unsaved, with its fields, for `next`.
void switch_page(AppView& v, view::Page next, vn_ui::Context& cx) {
  // The draft and its fields go before the page changes, so the next page is not drawn with a
  // profile still half open. The notify comes last, once the state is complete.
  v.dialogs.bot_draft.reset();
  settings::profile::remove_profile_fields(v);
  v.core.page = std::move(next);
  cx.notify();
}

void open_accounts(AppView& v, vn_ui::Context& cx) {
  // The page is switched first, so the accounts page is already the current one when the checks
  // start.
  switch_page(v, page::Settings{}, cx);
  check_unchecked_accounts(v, cx);
}
void open_engines(AppView& v, vn_ui::Context& cx) {
  settings::engines_page::open_engines_page(v, cx);
}
void open_mcp(AppView& v, vn_ui::Context& cx) {
  settings::mcp_page::open_mcp_page(v, cx);
}
void open_advisor(AppView& v, vn_ui::Context& cx) {
  switch_page(v, page::SettingsAdvisor{}, cx);
}
// The setup page leaves the profile's fields registered; they are made afresh at the next opening.
void open_setup(AppView& v, vn_ui::Context& cx) {
  v.open_setup(cx);
}

// ---- drawing ----

Element muted(std::string s) {
  return text(std::move(s)).text_color(color::kDim);
}

// The fixed 18 wide box matches the marks drawn without this helper (back, Setup, Advisor), which
// keeps the labels of all entries in one line. A change of width has to be made there too.
Element icon(std::string_view glyph, uint32_t tint) {
  return text(std::string(glyph)).flex_none().w(18).font_family(kIconFont).text_color(tint);
}

// Takes the space left in the row. The zero minimum width lets a long text shrink below its
// natural size and be cut, instead of pushing the state or count at the right out of the row.
Element label(std::string s) {
  return text(std::move(s)).flex_1().min_w(0).truncate().text_color(color::kSecondary);
}

Element section(std::string_view name) {
  return view::section_label(name).px(10).mt(14).mb(4);
}

// The Setup entry's mark and, until a check has answered, what stands in for it: nothing is
// called ready before it has been looked at.
struct SetupMark {
  const char* glyph;
  uint32_t tint;
  const char* state;  // none once a report is in
};

// A report that is in decides the mark alone: while a new check runs over an old report, the old
// tick or cross stays and no "checking" is shown. Only without a report does setup_checking choose
// between the two texts.
SetupMark setup_mark(const AppView& v) {
  if (!v.dialogs.setup_items)
    return {"\u2026", color::kDim, v.switches.setup_checking ? "checking" : "not checked"};
  if (setup_mark_ok(*v.dialogs.setup_items)) return {"\u2713", color::kGreen, nullptr};
  return {"\u2717", color::kError, nullptr};
}

}  // namespace

// An absent "advisor:on" differs from "0" and so counts as on. For example "0" with model "m1"
// gives "off", absent with "m1" gives "m1", and "1" with an empty model gives "fable".
std::string advisor_state(const std::optional<std::string>& on, const std::optional<std::string>& model) {
  if (on == std::optional<std::string>("0")) return "off";
  if (model && !model->empty()) return *model;
  return "fable";
}

// The active and the hovered row share one background, so hovering the active entry changes
// nothing.
Element render_nav_item(std::string_view id, bool active) {
  return div()
      .id(id)
      .flex_row()
      .items_center()
      .gap(8)
      .h(32)
      .px(10)
      .rounded(8)
      .cursor_pointer()
      .whitespace_nowrap()
      .when(active, [](vn_ui::Style& s) { s.bg(color::kSelected); })
      .hover([](vn_ui::Style& s) { s.bg(color::kSelected); });
}

Element render_settings_nav(AppView& v, std::string_view id, Element content, vn_ui::Context& cx) {
  const view::Page& current = v.core.page;
  auto nav = div().id("settings-nav").flex_col().gap(2);

  nav.child(render_nav_item("settings-back", false)
                .mb(6)
                .on_click(cx.handler(&v, &go_back))
                .child(text("‹").flex_none().w(18).text_size(17).text_color(color::kLabel))
                .child(text("Settings").font_semibold().text_size(15)));

  nav.child(section("Bots"));
  std::vector<vn_core::store::Bot> bots;
  // A failed read leaves the list empty: the "Bots" heading is still drawn, with no entries below
  // it.
  if (auto stored = v.core.store.bots()) bots = std::move(*stored);
  // Null on every page but a bot's profile, hence the test before the id is compared below. With
  // the profile of bot 7 open, only "nav-bot-7" is lit.
  const auto* on_profile = std::get_if<page::BotProfile>(&current);
  for (const auto& bot : bots) {
    nav.child(render_nav_item(fmt::format("nav-bot-{}", bot.id), on_profile && on_profile->bot == bot.id)
                  .on_click(cx.handler(&v, &open_bot, bot.id))
                  .child(view::bot_badge(bot, 22))
                  .child(label(bot.name))
                  // A long model id is cut rather than the bot's name.
                  .child(muted(bot.model)
                             .flex_shrink_0()
                             .max_w(kModelMaxWidth)
                             .truncate()
                             .font_mono()
                             .text_size(view::kSmallTextPx)));
  }

  nav.child(section("Accounts"));
  size_t accounts = 0;
  if (auto stored = v.core.store.accounts()) accounts = stored->size();
  nav.child(render_nav_item("nav-accounts", std::holds_alternative<page::Settings>(current))
                .on_click(cx.handler(&v, &open_accounts))
                .child(icon("\uf2bd", color::kDim))
                .child(label("Claude Code & Codex"))
                .child(muted(std::to_string(accounts)).flex_none()));

  nav.child(section("Tools"));
  const SetupMark mark = setup_mark(v);
  // Kept in a variable rather than chained into nav.child, since the state text is added only
  // under a condition.
  auto setup = render_nav_item("nav-setup", std::holds_alternative<page::SettingsSetup>(current))
                   .on_click(cx.handler(&v, &open_setup))
                   .child(text(mark.glyph).id("setup-mark").flex_none().w(18).text_color(mark.tint))
                   .child(label("Setup"));
  // The state is a null pointer once a report is in; the mark then stands alone.
  if (mark.state) setup.child(muted(mark.state).id("setup-state").flex_none().text_size(view::kSmallTextPx));
  nav.child(std::move(setup));
  nav.child(render_nav_item("nav-engines", std::holds_alternative<page::SettingsEngines>(current))
                .on_click(cx.handler(&v, &open_engines))
                .child(icon("\uf120", kOrange))
                .child(label("Engines"))
                .child(muted(std::to_string(v.core.known_engines.size())).flex_none()));
  nav.child(render_nav_item("nav-mcp", std::holds_alternative<page::SettingsMcp>(current))
                .on_click(cx.handler(&v, &open_mcp))
                .child(icon("\uf1e6", color::kBlue))
                .child(label("MCP servers")));

  nav.child(section("Advisor"));
  nav.child(render_nav_item("nav-advisor", std::holds_alternative<page::SettingsAdvisor>(current))
                .on_click(cx.handler(&v, &open_advisor))
                .child(text("✦").flex_none().w(18).text_color(color::kPurple))
                .child(label("Advisor for engines"))
                .child(muted(advisor_state(read_kv(v, "advisor:on"), read_kv(v, "advisor:model")))
                           .id("advisor-state")
                           .flex_none()
                           .font_mono()
                           .text_size(view::kSmallTextPx)));

  return view::settings_frame(std::move(nav), id, std::move(content));
}

}  // namespace vendrel::settings
