// AppView::render_center_page: the workspace placeholder, the shell page frame, the inbox page
// and the advisor section; the pages other modules draw (the review page) get their frame here.
#include "vendrel/browser/browser.hpp"
#include "vendrel/app/router.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "vendrel/app/layout.hpp"
#include "vendrel/sessions/inbox.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/composer/composer_view.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vendrel/code/review.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vendrel/settings/accounts_page.hpp"
#include "vendrel/settings/engines_page.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/profile.hpp"
#include "vendrel/settings/settings_nav.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vn_git/changes.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::view {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

// Reads the session from the store anew at each call, so a page shows what is stored now. A read
// that yields nothing becomes nullopt without a message, and each caller draws something in its
// place: workspace_page its placeholder, shell_page an empty path.
std::optional<vn_core::store::Session> read_session(const AppView& v, int64_t id) {
  auto s = v.core.store.session(id);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// A failed read gives nullopt and no message. The settings below then fall back to their defaults:
// setting_on(nullopt) is true, and the advisor model becomes "fable".
std::optional<std::string> read_kv(const AppView& v, std::string_view key) {
  auto value = v.core.store.get_kv(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Changes the page only. core.selected stays as it was, so the workspace comes back with the
// session that was selected before, which need not be the one a shell page was showing.
void go_to_workspace(AppView& v, vn_ui::Context& cx) {
  v.core.page = page::Workspace{};
  cx.notify();
}

// Leads to the workspace from whichever page it stands on; there is no history of pages. It sets
// no size of its own: the shell page adds a height, the inbox page a width and a height. The id
// must differ between the pages' buttons, so the caller gives it.
Element back_button(AppView& v, std::string_view id, std::string_view label, vn_ui::Context& cx) {
  return div()
      .id(id)
      .flex()
      .flex_none()
      .items_center()
      .justify_center()
      .px(8)
      .rounded(8)
      .border_1()
      .border_color(color::kButtonBorder)
      .bg(color::kButton)
      .text_color(color::kLabel)
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.text_color(color::kText).border_color(color::kHoverBorder); })
      .on_click(cx.handler(&v, &go_to_workspace))
      .child(text(std::string(label)));
}

// ---- workspace ----

Element workspace_page(AppView& v, vn_ui::Context& cx) {
  // Stays empty both when no session is selected and when the selected id can't be read from the
  // store. Both cases fall through to the placeholder at the end, so the code in between may rely
  // on a session.
  std::optional<vn_core::store::Session> session;
  if (v.core.selected) session = read_session(v, *v.core.selected);
  if (session) {
    auto conversation = div().id("conversation").flex_col().min_h(0);
    // The notice is added above the conversation and does not replace it: the messages and the
    // composer are still drawn for a session whose worktree is missing.
    if (view::worktree_missing(*session))
      conversation.child(sessions::render_missing_worktree(v, *session, cx));
    conversation.child(conversation::render_conversation(v, *session, cx))
        .child(
            composer::render_composer(v, session->id, composer::ensure_chat_field(v, session->id, cx),
                                      conversation::running_runs(v, session->id), cx));
    // main_row decides from the window's width whether the browser panel is shown. Without it the
    // conversation takes the whole row through flex_1. With it the same element gets a fixed
    // starting width and may shrink but not grow, so spare width goes to the panel.
    if (!app::main_row(v, app::window_width(cx)).browser) return std::move(conversation).flex_1();
    // 440 px for the conversation, or down to its minimum when the browser panel needs the room.
    return div()
        .id("workspace")
        .flex_row()
        .flex_1()
        .min_h(0)
        .child(std::move(conversation).flex_grow(0).flex_shrink().w(440).min_w(kConversationMinWidth))
        .child(div()
                   .id("browser-panel")
                   .flex_1()
                   .min_w(kBrowserPanelMinWidth)
                   .flex_col()
                   .child(browser::render_browser_panel(v, session->id, cx)));
  }
  // The switch changes only the wording here: with no session there is no browser panel to draw,
  // so the placeholder says that the browser is stopped.
  const bool browser = v.switches.show_browser;
  return div()
      .id("no-session")
      .flex_col()
      .flex_1()
      .items_center()
      .justify_center()
      .gap(8)
      .child(text(browser ? "Browser stopped" : "No session selected")
                 .id("no-session-title")
                 .font_semibold()
                 .text_size(1.125f * kBaseTextPx))
      .child(text(browser ? "Nothing is running. It starts on the first browser step."
                          : "Pick a session in the sidebar, or give a bot a task.")
                 .id("no-session-line")
                 .text_color(color::kLabel));
}

// ---- shell ----

Element shell_page(AppView& v, const page::Shell& p, vn_ui::Context& cx) {
  // Needed only for the worktree path in the header. The pane and the error are looked up by
  // p.session, so the page still works when this read gives nothing.
  auto session = read_session(v, p.session);
  std::shared_ptr<terminal::ShellPane> pane;
  // Looked up with find, since operator[] would add an empty entry for a session without a shell
  // merely by drawing its page. The copied shared_ptr keeps the pane alive while this page is
  // built.
  if (auto it = v.panels.shells.find(p.session); it != v.panels.shells.end()) pane = it->second;
  // The shell that runs there, by its program's name (the user's shell need not be zsh).
  std::string shell_name = pane ? std::filesystem::path(pane->pty->program()).filename().string() : std::string();
  return div()
      .id("shell-page")
      .flex_col()
      .flex_1()
      .min_h(0)
      .child(div()
                 .flex_row()
                 .flex_none()
                 .items_center()
                 .h(40)
                 .px(16)
                 .gap(12)
                 .border_b()
                 .border_color(color::kSeparator)
                 .child(back_button(v, "shell-back", "‹ Chat", cx).h(28))
                 .child(text(std::move(shell_name)).id("shell-name").font_medium())
                 .child(text(session ? session->worktree.string() : std::string())
                            .id("shell-path")
                            .min_w(0)
                            .truncate()
                            .font_mono()
                            .text_size(0.75f * kBaseTextPx)
                            .text_color(color::kDim)))
      .child([&] {
        auto area = div().id("shell-pane").flex_1().min_h(0);
        // A shell that ended at once says so in place of its empty pane.
        auto failed = v.panels.shell_errors.find(p.session);
        // The pane is drawn while its shell runs, and also after the shell has exited if no error
        // is recorded for the session, so its last output stays readable. An exited shell with an
        // error shows the error, as does a session with an error and no pane. With neither pane
        // nor error the area stays empty.
        if (pane && !(pane->exited && failed != v.panels.shell_errors.end())) {
          area.child(pane->view);
        } else if (failed != v.panels.shell_errors.end()) {
          area.flex_col().items_center().justify_center().p(24).child(
              text(failed->second).id("shell-error").text_color(color::kError));
        }
        return area;
      }());
}

// ---- inbox ----

void open_inbox_entry(AppView& v, int64_t session, vn_ui::Context& cx) {
  // Setting the page alone would bring back whichever session was selected before, so the entry's
  // own session is selected as well.
  v.core.page = page::Workspace{};
  sessions::select_session(v, session, cx);
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. The return after it serves only a value outside the named kinds.
uint32_t kind_color(sessions::inbox::InboxKind kind) {
  switch (kind) {
    case sessions::inbox::InboxKind::NeedsYou:
      return color::kAmber;
    case sessions::inbox::InboxKind::Failed:
      return color::kError;
    case sessions::inbox::InboxKind::Running:
      return color::kBlue;
    case sessions::inbox::InboxKind::Done:
      return color::kGreen;
  }
  return color::kSeparator;
}

// Row `i` of the inbox page's list: a section's title with its count, or an entry.
Element inbox_row(AppView& v, const sessions::inbox::PageRow& row, size_t i, vn_ui::Context& cx) {
  // The space between rows is padding inside each row, so it is part of the height the list
  // measures for that row. The first row gets 0, a later section title 18, an entry 10.
  auto place = div().pt(i == 0 ? 0 : row.section ? 18 : 10);
  if (row.section) {
    return place.child(
        div()
            .id(fmt::format("inbox-section-{}", static_cast<int>(row.kind)))
            .flex_row()
            .items_center()
            .gap(8)
            .child(section_label(sessions::inbox::inbox_kind_title(row.kind)))
            .child(text(std::to_string(row.count)).text_size(kSmallTextPx).text_color(color::kDim)));
  }
  // A row holds an index into the entries, not the entry itself, and the two are kept in different
  // places (panels and dialogs). Should the entries be gone or fewer than when the rows were made,
  // the row is left blank: with 5 entries, index 5 is already outside.
  if (!v.dialogs.inbox || row.entry >= v.dialogs.inbox->entries.size()) return place;
  const sessions::inbox::InboxEntry& e = v.dialogs.inbox->entries[row.entry];
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The click carries the session's id and not the row's index, so it opens the session that was
  // drawn even if the order has changed since. Only a new entry has its kind's colour in the dot
  // and a bold name; one already seen gets the grey dot and normal weight.
  return place.child(div()
                         .id(fmt::format("inbox-{}", e.session))
                         .flex_row()
                         .items_center()
                         .gap(10)
                         .px(12)
                         .py(8)
                         .rounded(8)
                         .border_1()
                         .border_color(color::kSeparator)
                         .cursor_pointer()
                         .whitespace_nowrap()
                         .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
                         .on_click(cx.handler(&v, &open_inbox_entry, e.session))
                         .child(div().id("dot").flex_none().size(8).rounded_full().bg(
                             e.is_new ? kind_color(e.kind) : color::kSeparator))
                         // Long names are cut before the time is pushed out of the row.
                         .child(text(e.session_name).min_w(0).truncate().font_weight(e.is_new ? 600 : 400))
                         .child(text(e.project).min_w(0).truncate().text_color(color::kDim))
                         .child(text(e.text).id("summary").flex_1().min_w(0).truncate().text_color(
                             e.kind == sessions::inbox::InboxKind::NeedsYou ? color::kText : color::kLabel))
                         .child(text(time_label(e.time, now))
                                    .flex_none()
                                    .font_mono()
                                    .text_size(kSmallTextPx)
                                    .text_color(color::kDim)));
}

// The entries as a list of which only the rows in view are built: a store of hundreds of
// sessions costs a frame no more than a few.
Element inbox_page(AppView& v, vn_ui::Context& cx) {
  const auto& built = sessions::inbox::current_inbox(v);
  const auto& entries = built.entries;
  sessions::inbox::InboxState& st = *v.panels.inbox;
  // The serial tells whether the entries were rebuilt since the rows were made. While it is the
  // same, a draw skips the comparison below and the list keeps its state.
  if (st.rows_serial != built.serial) {
    st.rows_serial = built.serial;
    auto rows = sessions::inbox::page_rows(entries);
    // The rows before and after the change keep their measured heights; those between are new.
    const size_t old_n = st.rows.size(), new_n = rows.size();
    // The number of equal rows at the start, then, in tail, at the end. What lies between is the
    // only part the list must measure again.
    size_t head = 0;
    while (head < old_n && head < new_n && st.rows[head] == rows[head]) ++head;
    size_t tail = 0;
    // Both bounds leave out the head, so no row is counted twice. From A B to A B B, head is 2 and
    // old_n - head is 0, so tail stays 0 and one row is inserted at 2. Without the bound the last
    // B would count again and the replaced range would end before it starts.
    while (tail < old_n - head && tail < new_n - head && st.rows[old_n - 1 - tail] == rows[new_n - 1 - tail])
      ++tail;
    if (old_n == 0) {
      st.list.reset(new_n);  // from the top
    } else if (head != old_n || head != new_n) {
      // Replaces the old rows from head up to, not including, old_n - tail by the given number of
      // new ones. With 5 rows of which only row 2 changed, head and tail are both 2: splice(2, 3,
      // 1). When nothing differs, head equals both sizes and this is skipped.
      st.list.splice(head, old_n - tail, new_n - head - tail);
    }
    // Must come after the comparison, which reads the old rows. From here on st.rows and st.list
    // have the same number of rows again, which the row builder below relies on for its index.
    st.rows = std::move(rows);
  }

  auto page =
      div()
          .id("inbox-page")
          .flex_col()
          .flex_1()
          .min_h(0)
          .w_full()
          .max_w(980)
          .gap(10)
          .px(24)
          .pt(20)
          .child(div()
                     .flex_row()
                     .items_center()
                     .gap(12)
                     .child(back_button(v, "inbox-back", "‹", cx).w(30).h(30))
                     .child(text("Inbox").font_semibold().text_size(17)))
          .child(text("Every session of every project: what needs you first.").text_color(color::kLabel));
  if (entries.empty()) {
    page.child(text("Nothing yet: give a bot a task and it shows up here.")
                   .id("inbox-empty")
                   .text_color(color::kDim));
  }
  // The row builder is kept by the list element and runs after this function has returned. Weak
  // pointers let it notice that the state or the view is gone, and keep it from holding either
  // alive.
  std::weak_ptr<sessions::inbox::InboxState> weak_state = v.panels.inbox;
  // weak_from_this().lock() gives a null pointer where shared_from_this() would throw, when no
  // shared_ptr owns the view. The builder's lock then fails too and the rows come out empty.
  std::weak_ptr<AppView> weak_view = std::static_pointer_cast<AppView>(v.weak_from_this().lock());
  page.child(vn_ui::list(st.list,
                         [weak_state, weak_view](size_t i, vn_ui::Context& rcx) -> Element {
                           auto s = weak_state.lock();
                           auto vv = weak_view.lock();
                           if (!s || !vv || i >= s->rows.size()) return div();
                           Element row = inbox_row(*vv, s->rows[i], i, rcx);
                           // The space below the last row is part of that row, so it scrolls with
                           // the list and does not take height from the visible area.
                           return i + 1 == s->rows.size() ? std::move(row).pb(20) : std::move(row);
                         })
                 .id("inbox-scroll")
                 .flex_1()
                 .min_h(0));
  // The outer element fills the centre and centres the column, whose width is capped; without it a
  // wide window would leave the column at one side.
  return div().flex_col().flex_1().min_h(0).items_center().child(std::move(page));
}

// ---- settings ----

// Writes the opposite of what the switch showed when it was drawn (`on`), not of what the store
// holds by the time of the click: a click always does what the user saw it would.
void flip_setting(AppView& v, std::string key, bool on, vn_ui::Context& cx) {
  // The switch is read back from the store: a refused write leaves it as it was, and says why.
  if (auto st = v.core.store.set_kv(key, on ? "0" : "1"); !st)
    v.notices.settings_notice = fmt::format("Could not store the setting: {:#}", st.error());
  // Also after a refused write: the page must be drawn again for the notice to show.
  cx.notify();
}

// The key is one of advisor_section's choices. That function reads it back from the store at the
// next draw, so the mark moves only when the write went through.
void set_advisor_model(AppView& v, std::string key, vn_ui::Context& cx) {
  if (auto st = v.core.store.set_kv("advisor:model", key); !st)
    v.notices.settings_notice = fmt::format("Could not store the setting: {:#}", st.error());
  cx.notify();
}

Element switch_row(AppView& v, std::string_view id, std::string key, bool on, std::string_view label,
                   std::string_view line, vn_ui::Context& cx) {
  // Both key and `on` are bound when the row is drawn. A switch drawn as on writes "0", which
  // setting_on reads as off, and one drawn as off writes "1". The key must therefore belong to a
  // setting that is read through setting_on.
  return toggle_row(id, on, label, line).on_click(cx.handler(&v, &flip_setting, std::move(key), on));
}

Element advisor_section(AppView& v, vn_ui::Context& cx) {
  // A failed read, a key never stored and an empty text all end as the default, which must stay
  // one of the keys in kChoices or no row would be marked.
  std::string model = read_kv(v, "advisor:model").value_or("");
  if (model.empty()) model = "fable";
  const bool advisor_on = app::setting_on(read_kv(v, "advisor:on"));
  const bool notify_on = app::setting_on(read_kv(v, "notify:on"));
  struct Choice {
    const char* key;
    const char* label;
  };
  // The key is what is stored, compared and shown in the row; the label is only for reading.
  // Renaming a key leaves stores that hold the old one with no row marked until the user picks
  // again.
  static constexpr Choice kChoices[] = {{"fable", "Fable 5.2 · most capable (default)"},
                                        {"opus", "Opus 5.5"},
                                        {"sonnet", "Sonnet 5.5"},
                                        {"haiku", "Haiku 5.5 · fastest"}};
  auto section =
      div()
          .id("advisor-section")
          .flex_col()
          .w_full()
          .max_w(760)
          .gap(12)
          .child(text("Advisor").font_semibold().text_size(17))
          .child(text("Engines (Claude Code or Codex, any model) ask it before deciding when they have a "
                      "concern.")
                     .text_color(color::kLabel))
          .child(switch_row(
              v, "adv-on", "advisor:on", advisor_on, "Engines must ask the advisor when unsure",
              "Unclear or conflicting requirements, risky changes, a choice between approaches, a fix "
              "that keeps failing: they ask instead of deciding alone.",
              cx))
          .child(switch_row(v, "notify-on", "notify:on", notify_on, "Desktop notifications",
                            "When an engine finishes or fails, and when something waits for your approval.",
                            cx))
          .child(section_label("Advisor model").mt(8));
  for (const auto& c : kChoices) {
    const bool selected = model == c.key;
    section.child(div()
                      .id(fmt::format("adv-model-{}", c.key))
                      .flex_row()
                      .items_center()
                      .gap(10)
                      .px(14)
                      .py(6)
                      .rounded_full()
                      .border_1()
                      .border_color(selected ? color::kAccent : color::kSeparator)
                      .cursor_pointer()
                      .whitespace_nowrap()
                      .when(selected, [](vn_ui::Style& s) { s.bg(color::kSelected); })
                      .hover([](vn_ui::Style& s) { s.border_color(color::kHoverBorder); })
                      .on_click(cx.handler(&v, &set_advisor_model, std::string(c.key)))
                      .child(text(c.key).font_mono().text_color(selected ? color::kText : color::kSecondary))
                      .child(text(c.label).text_color(color::kLabel)));
  }
  section.child(text("It runs with read-only tools (Read, Glob, Grep) in the engine's worktree, on the Claude "
                     "account with most quota left. Each question and answer shows as an Advisor step in the "
                     "engine's card.")
                    .text_color(color::kLabel));
  return section;
}

}  // namespace

}  // namespace vendrel::view

namespace vendrel::app {

bool setting_on(const std::optional<std::string>& stored) {
  // Only the exact text "0" means off. An absent value compares unequal to it, so a setting nobody
  // has touched is on, as is one that holds "1" or an empty text.
  return stored != std::optional<std::string>("0");
}

}  // namespace vendrel::app

namespace vendrel::view {

Element AppView::render_center_page(vn_ui::Context& cx) {
  // One overload for each kind of page, with no catch-all: a page type added to core.page without
  // an overload here fails to compile, so it can't end up as an empty centre. The struct holds
  // references and lives only for the visit.
  struct Router {
    AppView& v;
    vn_ui::Context& cx;
    Element operator()(const page::Workspace&) const { return workspace_page(v, cx); }
    Element operator()(const page::BotProfile&) const {
      return settings::render_settings_nav(v, "profile-page", settings::profile::render_profile_page(v, cx),
                                           cx);
    }
    // Review and Shell pass their page value on, because it says what to show: a shell page, for
    // one, names its own session. The others are drawn from the view's state alone.
    Element operator()(const page::Review& p) const { return code::changes::render_review_page(v, p, cx); }
    Element operator()(const page::Shell& p) const { return shell_page(v, p, cx); }
    // The plain settings page is the accounts page. Each settings page is wrapped in
    // render_settings_nav with an id of its own, while the workspace, review, shell and inbox
    // pages fill the centre without it.
    Element operator()(const page::Settings&) const {
      return settings::render_settings_nav(v, "accounts-page", settings::render_accounts_page(v, cx), cx);
    }
    Element operator()(const page::SettingsAdvisor&) const {
      return settings::render_settings_nav(v, "advisor-page", advisor_section(v, cx), cx);
    }
    Element operator()(const page::SettingsMcp&) const {
      return settings::render_settings_nav(v, "mcp-page", settings::mcp_page::render_mcp_page(v, cx), cx);
    }
    Element operator()(const page::SettingsSetup&) const {
      return settings::render_settings_nav(v, "setup-page", settings::setup::render_setup_page(v, cx), cx);
    }
    Element operator()(const page::SettingsEngines&) const {
      return settings::render_settings_nav(v, "engines-page",
                                           settings::engines_page::render_engines_page(v, cx), cx);
    }
    Element operator()(const page::Inbox&) const { return inbox_page(v, cx); }
  };
  // The visitor gets a reference into core.page itself, not a copy. Nothing called while a page is
  // being built may assign core.page, or that reference would be left dangling; the handlers above
  // do so only on a click.
  return std::visit(Router{*this, cx}, core.page);
}

}  // namespace vendrel::view
