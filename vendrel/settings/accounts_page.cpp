/*
 * Draws the accounts page of the settings and handles its clicks. Each draw reads the account list
 * from the store, takes the time once, works out which account of each kind runs next, and builds
 * the buttons, the notice, the sign-in box and one card per account from that. The click handlers
 * keep no state of their own: they start sign-ins, removals and checks, and a check's findings
 * come back through the stored list and the view's switches and notices, which the next draw
 * reads. Opening the settings also starts a check when a Claude Code account has not been asked
 * yet.
 */
#include "vendrel/settings/accounts_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::settings {

namespace {

using view::AppView;
using vn_core::accounts::Account;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// Shared by the quota track and its fill, whose width is a fraction of this value; changing it
// scales both.
constexpr float kTrackWidth = 160;
constexpr const char* kBadgeFont = "JetBrainsMono Nerd Font Mono";

Element button(std::string id, std::string label) {
  return div()
      .id(id)
      .flex()
      .flex_none()
      .items_center()
      .justify_center()
      .h(28)
      .px(12)
      .rounded(8)
      .border_1()
      .border_color(color::kButtonBorder)
      .bg(color::kButton)
      .text_color(color::kSecondary)
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.text_color(color::kText).border_color(color::kHoverBorder); })
      .child(text(std::move(label)));
}

// The connect buttons act only when no sign-in was running as the page was drawn.
void on_connect(AppView& v, const std::string& kind, bool busy, vn_ui::Context& cx) {
  // A busy connect button is only drawn at half opacity and still takes clicks, so the refusal has
  // to happen here.
  if (busy) return;
  add_account(v, kind, cx, notice_to_page);
}

void on_refresh(AppView& v, vn_ui::Context& cx) {
  // refresh_accounts raises this flag before it returns and the check's answer lowers it, so a
  // second click is refused even before the button is drawn again as "Refreshing…".
  if (v.switches.accounts_checking) return;
  // False means no summary is posted into a session, so the session id 0 is not used.
  settings::accounts::refresh_accounts(v, false, 0, cx);
  // refresh_accounts raises the flag without asking for a redraw; without this call the button's
  // new label would wait for some other change.
  cx.notify();
}

void on_sign_in(AppView& v, int64_t id, vn_ui::Context& cx) {
  sign_in_account(v, id, cx, notice_to_page);
}

void on_remove(AppView& v, int64_t id, vn_ui::Context& cx) {
  sign_out_account(v, id, cx);
}

void on_close_login(AppView& v, vn_ui::Context& cx) {
  cancel_account_login(v, cx);
}

// Reads v.dialogs.login without a test, so call it only while that is set, as the page does.
Element login_box(AppView& v, const std::vector<Account>& list, vn_ui::Context& cx) {
  const auto& term = *v.dialogs.login;
  // Stays empty when the account is not in the list, for instance after a failed store read; the
  // title then ends after the dot.
  std::string label;
  for (const auto& a : list) {
    if (a.id == term.account) {
      label = a.label;
      break;
    }
  }
  // The area keeps its height when there is no terminal view to put in it, so the box does not
  // change size when one appears.
  auto area = div().id("login-term").h(240).rounded(8).overflow_hidden().bg(color::kWindow);
  if (term.view) area.child(term.view);
  return div()
      .id("login-box")
      .flex_col()
      .gap(8)
      .p(12)
      .rounded(10)
      .border_1()
      .border_color(accounts_color::kCardBorder)
      .bg(color::kCard)
      .child(
          div()
              .flex_row()
              .items_center()
              .gap(10)
              .child(
                  text(fmt::format("Sign in · {}", label)).id("login-title").font_medium().flex_1().min_w(0))
              .child(button("login-close", term.exited ? "Close" : "Cancel")
                         .on_click(cx.handler(&v, &on_close_login))))
      .child(std::move(area));
}

// Whether the check of every account asks about this one (it asks `claude` about Claude Code
// accounts only).
bool asked_by_check(const Account& a) {
  return a.kind == "claude";
}

// The caller passes one `now` for the whole page, so every card judges quota and reset times
// against the same moment.
Element account_card(AppView& v, const Account& a, bool next, int64_t now, vn_ui::Context& cx) {
  const bool codex = a.kind == "codex";
  auto names = div().flex_col().flex_1().min_w(0).gap(2).child(
      text(a.label).id(fmt::format("acct-label-{}", a.id)).font_medium().truncate());
  // An account without a folder of its own is the user's normal login and is marked as such.
  names.child(text(fmt::format("{}{}", kind_word(a.kind), a.dir ? "" : " · your normal login"))
                  .id(fmt::format("acct-kind-{}", a.id))
                  .text_size(view::kSmallTextPx)
                  .text_color(color::kDim));

  // The first match wins. An account that needs a sign-in and is also out of quota for another
  // hour shows "Needs sign-in", the state that has a button to act on. An exhausted_until at or
  // before `now` no longer counts, though it may still be stored. A Codex account skips "Not
  // checked yet", because the check does not ask about it.
  std::string status;
  uint32_t status_color = accounts_color::kConnected;
  if (a.needs_login) {
    status = "Needs sign-in";
    status_color = accounts_color::kNeedsSignIn;
  } else if (a.exhausted_until && *a.exhausted_until > now) {
    status = fmt::format("Out of quota · back {}", agents::time_until_label(*a.exhausted_until, now));
    status_color = accounts_color::kOutOfQuota;
  } else if (asked_by_check(a) && !v.switches.accounts_checked.contains(a.id)) {
    // Stored as signed in, but nothing has asked `claude` since this workbench started: it may
    // not even be installed.
    status = "Not checked yet";
    status_color = color::kDim;
  } else {
    status = "Connected";
  }

  auto header = div()
                    .flex_row()
                    .items_center()
                    .gap(10)
                    .child(div()
                               .id(fmt::format("acct-badge-{}", a.id))
                               .flex()
                               .flex_none()
                               .items_center()
                               .justify_center()
                               .w(30)
                               .h(30)
                               .rounded(8)
                               .bg(color::kSelected)
                               .child(text(codex ? "CX" : "CC")
                                          .font_family(kBadgeFont)
                                          .font_semibold()
                                          .text_color(codex ? accounts_color::kConnected
                                                            : accounts_color::kNeedsSignIn)))
                    .child(std::move(names));
  if (next) {
    header.child(div()
                     .id(fmt::format("acct-next-{}", a.id))
                     .flex_none()
                     .px(8)
                     .py(2)
                     .rounded_full()
                     .border_1()
                     .border_color(accounts_color::kNext)
                     .text_size(view::kSmallTextPx)
                     .text_color(accounts_color::kNext)
                     .child(text("Used next")));
  }
  header.child(text(std::move(status))
                   .id(fmt::format("acct-status-{}", a.id))
                   .whitespace_nowrap()
                   .text_color(status_color));
  if (a.needs_login) {
    header.child(
        button(fmt::format("acct-login-{}", a.id), "Sign in").on_click(cx.handler(&v, &on_sign_in, a.id)));
  }
  // The normal login has no folder and so gets no Remove button; an added account that needs a
  // sign-in shows both buttons.
  if (a.dir) {
    header.child(
        button(fmt::format("acct-rm-{}", a.id), "Remove").on_click(cx.handler(&v, &on_remove, a.id)));
  }

  auto card = div()
                  .id(fmt::format("acct-{}", a.id))
                  .flex_col()
                  .gap(10)
                  .p(14)
                  .rounded(10)
                  .border_1()
                  .border_color(next ? accounts_color::kNext : accounts_color::kCardBorder)
                  .bg(color::kCard)
                  .child(std::move(header));
  // Codex reports no quota, so only Claude Code accounts get bars, and only while they count as
  // signed in. An account not checked yet shows its stored readings.
  if (a.kind == "claude" && !a.needs_login) {
    card.child(div()
                   .flex_col()
                   .gap(6)
                   .child(render_quota_bar(a, now, "5-hour", "five_hour"))
                   .child(render_quota_bar(a, now, "Weekly", "seven_day")));
  }
  return card;
}

// The account of `kind` that runs next, as a pointer into `list`.
const Account* next_of(const std::vector<Account>& list, std::string_view kind, int64_t now) {
  // Any outcome other than Use gives null, and then no card of that kind is marked. The pointer is
  // good only while `list` lives and is not changed.
  auto choice = vn_core::accounts::choose(list, kind, now);
  if (const auto* use = std::get_if<vn_core::accounts::Use>(&choice)) return use->account;
  return nullptr;
}

}  // namespace

// Takes a fraction, not a percentage, and each limit belongs to the higher step: 0.69 gives the
// first colour, 0.7 the second and 0.9 the third.
uint32_t quota_fill_color(double f) {
  if (f < 0.7) return accounts_color::kNext;
  if (f < 0.9) return accounts_color::kNeedsSignIn;
  return accounts_color::kOutOfQuota;
}

Element render_quota_bar(const Account& account, int64_t now, std::string_view label,
                         std::string_view window) {
  auto it = account.windows.find(std::string(window));
  const bool present = it != account.windows.end();
  // A window whose reset time has passed counts as unused, since its reading is from before the
  // reset. It shows "0%", while a window with no reading shows a dash.
  double used = 0;
  if (present && it->second.resets_at > now) used = it->second.utilization;
  // Only the bar's width and colour are clamped; the printed figure is not. A utilization of 0.45
  // fills 72 of the 160 and reads "45%"; 1.2 fills the whole track and reads "120%".
  const double fill = std::clamp(used, 0.0, 1.0);
  // Account id and window together keep the ids apart across cards and between the two bars of one
  // card, as in "quota-3-five_hour".
  const std::string id = fmt::format("quota-{}-{}", account.id, window);

  auto track = div()
                   .id(id + "-track")
                   .flex_none()
                   .w(kTrackWidth)
                   .h(6)
                   .rounded_full()
                   .overflow_hidden()
                   .bg(color::kSelected)
                   .child(div()
                              .id(id + "-fill")
                              .h(6)
                              .w(static_cast<float>(fill * kTrackWidth))
                              .rounded_full()
                              .bg(quota_fill_color(fill)));
  auto row =
      div()
          .id(id)
          .flex_row()
          .items_center()
          .gap(10)
          .child(div().flex_none().w(70).child(text(std::string(label)).text_color(color::kLabel)))
          .child(std::move(track))
          .child(div().flex_none().w(40).child(
              text(present ? fmt::format("{:.0f}%", used * 100.0) : std::string("—")).id(id + "-used")));
  // The same test as for the used share, so a reset time in the past is never printed.
  if (present && it->second.resets_at > now) {
    row.child(text(fmt::format("resets {}", agents::time_until_label(it->second.resets_at, now)))
                  .id(id + "-reset")
                  .text_size(view::kSmallTextPx)
                  .text_color(color::kDim));
  }
  return row;
}

Element render_accounts_page(AppView& v, vn_ui::Context& cx) {
  const int64_t now = agents::now_secs();
  std::vector<Account> list;
  // When the store cannot be read the list stays empty: the page still draws its buttons and
  // texts, without cards.
  if (auto stored = v.core.store.accounts()) list = std::move(*stored);
  // Both results point into `list`, so it must not be changed or moved from until the cards are
  // built.
  const Account* claude_next = next_of(list, "claude", now);
  const Account* codex_next = next_of(list, "codex", now);
  // A sign-in that has ended but whose box is still open does not block connecting another
  // account.
  const bool busy = v.dialogs.login && !v.dialogs.login->exited;
  const bool refreshing = v.switches.accounts_checking;

  auto buttons = div()
                     .id("accounts-buttons")
                     .flex_row()
                     .flex_wrap()
                     .gap(8)
                     .child(button("connect-claude", "+ Connect Claude Code")
                                .when(busy, [](vn_ui::Style& s) { s.opacity(0.5f); })
                                .on_click(cx.handler(&v, &on_connect, std::string("claude"), busy)))
                     .child(button("connect-codex", "+ Connect Codex")
                                .when(busy, [](vn_ui::Style& s) { s.opacity(0.5f); })
                                .on_click(cx.handler(&v, &on_connect, std::string("codex"), busy)))
                     .child(button("accounts-refresh-all", refreshing ? "Refreshing…" : "Refresh quota")
                                .on_click(cx.handler(&v, &on_refresh)));

  auto body =
      div()
          .id("settings-body")
          .flex_col()
          .w_full()
          .max_w(760)
          .gap(12)
          .child(view::section_label("Accounts"))
          .child(text("Connect every Claude Code and Codex account you have. Each bot turn and engine run "
                      "uses the account with the most quota left; when one runs out, the work moves to "
                      "the next.")
                     .text_color(color::kLabel))
          .child(std::move(buttons));
  if (const auto& notice = v.notices.settings_notice) {
    body.child(text(notice->text)
                   .id("settings-notice")
                   .text_color(notice->success ? color::kGreen : accounts_color::kNeedsSignIn));
  }
  if (v.dialogs.login) body.child(login_box(v, list, cx));
  for (const auto& a : list) {
    // Cards are matched by address, which is why the loop takes each account by reference; a copy
    // would never equal `next`. At most one card of each kind is marked.
    const Account* next = a.kind == "codex" ? codex_next : claude_next;
    body.child(account_card(v, a, next == &a, now, cx));
  }
  body.child(
      text("Added accounts share your skills, plugins, settings and MCP servers; each keeps its own login "
           "and history. Quota comes from the accounts' own runs (Refresh asks each one with a tiny "
           "request). Codex quota is not reported yet: Codex accounts take turns and move on when one is "
           "out.")
          .id("accounts-note")
          .text_size(view::kSmallTextPx)
          .text_color(color::kDim));

  return div()
      .id("accounts-section")
      .flex_col()
      .w_full()
      .gap(16)
      .child(div()
                 .flex_col()
                 .gap(4)
                 .child(text("Accounts").id("accounts-title").font_semibold().text_size(17))
                 .child(text("Accounts the bot and engines run on.").text_color(color::kLabel)))
      .child(std::move(body));
}

void check_unchecked_accounts(AppView& v, vn_ui::Context& cx) {
  if (v.switches.accounts_checking) return;
  std::vector<Account> list;
  if (auto stored = v.core.store.accounts()) list = std::move(*stored);
  // One unasked account is enough, and the check then asks every Claude Code account again, not
  // just that one. With two accounts, one of them already checked, both are asked. A list with
  // only Codex accounts starts nothing.
  const bool unchecked = std::ranges::any_of(list, [&](const Account& a) {
    return asked_by_check(a) && !v.switches.accounts_checked.contains(a.id);
  });
  if (unchecked) settings::accounts::refresh_accounts(v, false, 0, cx);
}

void open_settings(AppView& v, vn_ui::Context& cx) {
  // The check's answer puts its notice on the page only if the settings are showing when it
  // arrives.
  v.core.page = view::page::Settings{};
  check_unchecked_accounts(v, cx);
  // Needed whether or not a check started: it brings up the page, and the "Refreshing…" label when
  // one did.
  cx.notify();
}

}  // namespace vendrel::settings
