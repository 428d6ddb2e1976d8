// AppView::render: the frame steps, the root layout, the header, the status bar, the right panel
// and the activity ticker; the window's shortcuts and the panel switches.
#include "vendrel/app/layout.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "vendrel/view/brand.hpp"
#include "vendrel/sessions/inbox.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/app/store_problem.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/code/file_tree.hpp"
#include "vendrel/code/git_panel.hpp"
#include "vendrel/code/scm.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vendrel/settings/profile.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::view {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

double ms_since(Clock::time_point start) {
  auto d = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return d < 0 ? 0 : d;
}

bool agent_browser_switch() {
  return vn::env_var("VN_AGENT_BROWSER", false) == std::optional<std::string>("1");
}

// The selected session and its project's name, when the store has them.
struct Breadcrumb {
  std::string title = "Tarrowind";
  std::string session = "no session";
};

Breadcrumb breadcrumb(const AppView& v) {
  Breadcrumb b;
  if (!v.core.selected) return b;
  auto session = v.core.store.session(*v.core.selected);
  if (!session) return b;
  b.session = session->name;
  if (auto p = v.core.store.project(session->project_id)) b.title = std::move(p->name);
  return b;
}

// In a narrow header the names give way first, down to a few glyphs each (name_least_width); the
// search box (drawn only, it does nothing yet) shrinks a thousand times slower, so in effect only
// once the names are down to that, and the bot chip a thousand times slower again, so in effect
// only once the search box is down to its key cap; inside the chip its model goes, as the bot's
// name (cut at kChipNameMaxWidth) does not shrink. The buttons never do.
constexpr float kGiveWaySecond = 0.001f;
constexpr float kGiveWayLast = 0.000001f;
// The least width of a header name drawn at `weight`: a few glyphs and the "…" (a narrower name
// keeps all of itself).
float name_least_width(vn_ui::Context& cx, std::string_view name, uint16_t weight) {
  return least_cut_width(cx, name, vn_ui::kSystemUiFont, kBaseTextPx, weight, kCutTextLeastWidth);
}
// The search box keeps its key cap, its placeholder cut.
constexpr float kSearchMinWidth = 84;
constexpr float kChipNameMaxWidth = 140;

// A header button's frame: 30 px high, rounded, on the button fill.
Element header_button(std::string_view id, uint32_t border) {
  return div()
      .id(id)
      .flex_row()
      .flex_none()
      .items_center()
      .h(30)
      .px(10)
      .gap(6)
      .rounded(8)
      .border_1()
      .border_color(border)
      .bg(color::kButton)
      .text_color(color::kLabel)
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.text_color(color::kText).border_color(color::kHoverBorder); });
}

}  // namespace

}  // namespace vendrel::view

namespace vendrel::app {

void print_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> render_trace_line(double total_ms, double center_ms, double sidebar_ms,
                                             double right_ms) {
  if (!(total_ms > 4.0)) return std::nullopt;
  return fmt::format("render {:.1f} ms (center {:.1f}, sidebar {:.1f}, right {:.1f})\n", total_ms, center_ms,
                     sidebar_ms, right_ms);
}

bool page_allows_right_panel(const view::AppView& v) {
  return std::visit(
      [&v](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, view::page::Workspace>) {
          return !(v.switches.show_browser && v.core.selected);
        } else {
          return std::is_same_v<P, view::page::Review> || std::is_same_v<P, view::page::Shell>;
        }
      },
      v.core.page);
}

MainRow main_row(const view::AppView& v, float width) {
  MainRow row;
  const bool workspace = std::holds_alternative<view::page::Workspace>(v.core.page);
  row.editor = workspace && code::editor::pane_shown(v);
  bool browser = workspace && v.switches.show_browser && v.core.selected;
  bool right = v.switches.right_panel && page_allows_right_panel(v);
  if (row.editor && (browser || right)) {
    row.crowded_below = (v.switches.sidebar ? view::kSidebarWidth : 0) + view::kConversationMinWidth +
                        view::kEditorPaneMinWidth +
                        (browser ? view::kBrowserPanelMinWidth : view::kRightPanelWidth);
    if (width < row.crowded_below) {
      row.displaced = browser ? "the browser" : "the right panel";
      browser = right = false;
    }
  }
  row.browser = browser;
  row.right_panel = right;
  row.center_min = view::kConversationMinWidth + (browser ? view::kBrowserPanelMinWidth : 0);
  return row;
}

float window_width(vn_ui::Context& cx) {
  return cx.has_window() ? cx.window().viewport_size().width : std::numeric_limits<float>::infinity();
}

bool agents_working(const view::AppView& v) {
  return !v.bots.thinking.empty() || !v.runs.engine_clients.empty() || !v.runs.parallel_runs.empty();
}

}  // namespace vendrel::app

namespace vendrel::view {

void AppView::toggle_sidebar(vn_ui::Context& cx) {
  switches.sidebar = !switches.sidebar;
  // The switch holds for this window either way; a refused write only loses it at the next start.
  (void)core.store.set_kv("ui:sidebar", switches.sidebar ? "1" : "0");
  cx.notify();
}

void AppView::toggle_right_panel(vn_ui::Context& cx) {
  switches.right_panel = !switches.right_panel;
  // As for the sidebar: only the next start's layout depends on it.
  (void)core.store.set_kv("ui:right", switches.right_panel ? "1" : "0");
  cx.notify();
}

namespace {

// Opens the header bot's profile page, or the plain settings page without a bot.
void open_settings_or_profile(AppView& v, vn_ui::Context& cx) {
  if (auto bot = v.header_bot()) {
    settings::profile::open_bot_profile(v, bot->id, cx);
  } else {
    v.core.page = page::Settings{};
    cx.notify();
  }
}

void open_bot_profile(AppView& v, int64_t bot, vn_ui::Context& cx) {
  settings::profile::open_bot_profile(v, bot, cx);
}

void set_right_tab(AppView& v, RightTab tab, vn_ui::Context& cx) {
  v.switches.right_tab = tab;
  cx.notify();
}

void set_show_browser(AppView& v, bool on, vn_ui::Context& cx) {
  v.switches.show_browser = on;
  cx.notify();
}

// Keeps the window moving while agents work: a redraw every 90 ms, and none once they stop.
void start_activity_ticker(AppView& v, vn_ui::Context& cx) {
  v.switches.ticker_running = true;
  cx.every(&v, 90ms, [](AppView& self, vn_ui::Context& tcx) {
    if (app::agents_working(self)) {
      tcx.notify();
      return true;
    }
    self.switches.ticker_running = false;
    // What landed since the last tick without a frame of its own (a run's last stored text) is
    // drawn by this last one.
    tcx.notify();
    return false;
  });
}

// Ctrl+B the sidebar, Ctrl+Alt+B the right panel. A terminal pane owns Ctrl+letter, so with one
// focused the same switches take Shift as well; Shift is accepted everywhere.
void bind_shortcuts(AppView& v, vn_ui::Context& cx) {
  auto& w = cx.window();
  w.bind_key("ctrl-b", "!Terminal", cx.handler(&v, &AppView::toggle_sidebar)).detach();
  w.bind_key("ctrl-shift-b", "", cx.handler(&v, &AppView::toggle_sidebar)).detach();
  w.bind_key("ctrl-alt-b", "!Terminal", cx.handler(&v, &AppView::toggle_right_panel)).detach();
  w.bind_key("ctrl-shift-alt-b", "", cx.handler(&v, &AppView::toggle_right_panel)).detach();
}

Element render_status_bar(const AppView& v, const std::optional<vn_core::store::Bot>& bot) {
  auto bar = div()
      .id("status-bar")
      .flex_row()
      .flex_none()
      .items_center()
      .h(28)
      .px(14)
      .gap(16)
      .border_t()
      .border_color(color::kSeparator)
      .bg(color::kPanel)
      .font_mono()
      .text_size(kSmallTextPx)
      .text_color(color::kDim)
      .whitespace_nowrap()
      .child(text(bot ? bot->name : std::string()).id("status-bot"));
  if (v.notices.control_problem) {
    bar.child(text(fmt::format("No control socket: a second start cannot bring this window forward ({})",
                               *v.notices.control_problem))
                  .id("status-control-problem")
                  .text_color(color::kError)
                  .min_w(0)
                  .truncate());
  }
  if (v.notices.quit_notice) {
    bar.child(text(*v.notices.quit_notice).id("status-quit-notice").text_color(color::kError).min_w(0).truncate());
  }
  if (v.notices.kept_notice) {
    bar.child(text(*v.notices.kept_notice).id("status-kept-notice").text_color(color::kError).min_w(0).truncate());
  }
  bar.child(vn_ui::spacer());
  // Which of the two views the centre shows; without the view switch there is no choice to name.
  if (agent_browser_switch() || v.switches.show_browser) {
    bar.child(text(v.switches.show_browser ? "browser" : "terminal").id("status-view"));
  }
  return bar;
}

Element render_right_panel(AppView& v, vn_ui::Context& cx) {
  struct Tab {
    const char* id;
    const char* label;
    RightTab tab;
  };
  static constexpr Tab kTabs[] = {{"rtab-files", "Files", RightTab::Files},
                                  {"rtab-git", "Git", RightTab::Git},
                                  {"rtab-activity", "Activity", RightTab::Activity}};
  auto pill = div()
                  .id("rtab-pill")
                  .flex_row()
                  .flex_none()
                  .gap(2)
                  .p(3)
                  .mt(10)
                  .mx(12)
                  .rounded(8)
                  .border_1()
                  .border_color(color::kSeparator);
  for (const auto& t : kTabs) {
    const bool selected = v.switches.right_tab == t.tab;
    pill.child(div()
                   .id(t.id)
                   .flex()
                   .flex_1()
                   .justify_center()
                   .py(4)
                   .rounded(6)
                   .cursor_pointer()
                   .text_color(selected ? color::kText : color::kDim)
                   .when(selected, [](vn_ui::Style& s) { s.bg(color::kSelected); })
                   .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                   .on_click(cx.handler(&v, &set_right_tab, t.tab))
                   .child(text(t.label).whitespace_nowrap()));
  }

  std::optional<vn_core::store::Session> session;
  if (v.core.selected) {
    if (auto s = v.core.store.session(*v.core.selected)) session = std::move(*s);
  }
  Element content;
  const RightTab shown = session ? v.switches.right_tab : RightTab::Activity;
  // A folder that is gone has no files and no git state: the tabs say so instead of "No changes".
  const bool gone = session && shown != RightTab::Activity && view::worktree_missing(*session);
  if (gone) content = view::missing_worktree_line(*session);
  if (!gone) switch (shown) {
    case RightTab::Files: {
      std::string folder = session->worktree.filename().string();
      if (folder.empty()) folder = session->worktree.parent_path().filename().string();
      content = div()
                    .id("files-panel")
                    .flex_col()
                    .flex_1()
                    .min_h(0)
                    .child(div()
                               .flex_row()
                               .items_center()
                               .px(14)
                               .py(8)
                               .gap(8)
                               .child(section_label(folder).id("files-root").min_w(0).truncate())
                               .child(vn_ui::spacer())
                               .child(div()
                                          .id("files-refresh")
                                          .px(6)
                                          .rounded(4)
                                          .text_color(color::kDim)
                                          .cursor_pointer()
                                          .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                                          .on_click(cx.handler(&v, &code::files::on_refresh_click))
                                          .child(text("↻"))))
                    .child(code::files::render_file_tree(v, session->id, session->worktree, cx));
      break;
    }
    case RightTab::Git:
      content = div()
                    .id("git-panel")
                    .flex_col()
                    .flex_1()
                    .min_h(0)
                    .px(8)
                    .py(10)
                    .child(code::gitpanel::render_git_panel(v, session->id, cx));
      break;
    case RightTab::Activity:
      content =
          div()
              .id("activity-panel")
              .flex_col()
              .flex_1()
              .min_h(0)
              .child(conversation::render_activity_tab(v, cx));
      break;
  }
  return div()
      .id("right-panel")
      .flex_col()
      .flex_none()
      .w(kRightPanelWidth)
      .border_l()
      .border_color(color::kSeparator)
      .bg(color::kPanel)
      .child(std::move(pill))
      .child(std::move(content));
}

// What the main row shows depends on the window's width only across `line` (app::MainRow): a
// resize across it renders the frame anew, any other resize lays the same elements out again.
// The window's width is read, as the render reads it.
Element width_watch(float line, bool below) {
  return vn_ui::canvas([](vn_ui::Bounds, vn_ui::Painter&) {})
      .id("width-watch")
      .absolute()
      .top(0)
      .left(0)
      .w_full()
      .h(0)
      .on_prepaint([line, below](vn_ui::Bounds, vn_ui::Context& cx) {
        if ((app::window_width(cx) < line) != below) cx.notify();
      });
}

// A line across the window under the header, saying whose place the editor pane took: a switch
// turned on for the right panel or the browser then shows why nothing came.
Element displaced_note(const app::MainRow& row) {
  return text(fmt::format(
                  "The editor takes {}'s place in a window under {} px wide: widen the window, or close "
                  "the editor.",
                  row.displaced, row.crowded_below))
      .id("editor-displaced")
      .flex_none()
      .px(14)
      .py(4)
      .border_b()
      .border_color(color::kSeparator)
      .bg(color::kPanel)
      .text_size(kSmallTextPx)
      .text_color(color::kAmber);
}

}  // namespace

Element AppView::render_header(vn_ui::Context& cx) {
  const Breadcrumb crumb = breadcrumb(*this);
  const auto bot = header_bot();
  // No count before the store's first read for the inbox is in (a start on a large store draws
  // its first frame without waiting for it).
  const auto* inbox_list = sessions::inbox::inbox_if_read(*this);
  const size_t needs_you = inbox_list ? inbox_list->needs_you : 0;

  auto header =
      div()
          .id("header")
          .flex_row()
          .flex_none()
          .items_center()
          .h(48)
          .pl(14)
          .pr(14)
          .gap(14)
          .border_b()
          .border_color(color::kSeparator)
          .bg(color::kPanel)
          .on_mouse_down(vn_ui::MouseButton::Left,
                         cx.listener(this,
                                     [](AppView&, const vn_ui::MouseDownEvent& e, vn_ui::Context& hcx) {
                                       if (e.click_count == 2) hcx.window().titlebar_double_click();
                                     }))
          .child(vn_ui::img(view::brand::logo_image()).id("logo").flex_none().w(18).h(18))
          // The names give way, cut, before any button does: in a narrow window every button stays.
          .child(text(crumb.title)
                     .id("header-title")
                     .flex_shrink()
                     .min_w(name_least_width(cx, crumb.title, 600))
                     .max_w(240)
                     .font_semibold()
                     .truncate())
          .child(text("/").flex_none().text_color(color::kDim))
          .child(text(crumb.session)
                     .id("header-session")
                     .flex_shrink()
                     .min_w(name_least_width(cx, crumb.session, 400))
                     .max_w(420)
                     .text_color(color::kSecondary)
                     .truncate());
  if (bot) {
    header.child(div()
                     .id("bot-chip")
                     .flex_row()
                     .flex_shrink(kGiveWayLast)
                     .min_w(0)
                     .overflow_hidden()
                     .items_center()
                     .h(30)
                     .pl(4)
                     .pr(10)
                     .gap(8)
                     .rounded(8)
                     .border_1()
                     .border_color(color::kButtonBorder)
                     .bg(color::kButton)
                     .cursor_pointer()
                     .whitespace_nowrap()
                     .hover([](vn_ui::Style& s) { s.border_color(color::kHoverBorder); })
                     .on_click(cx.handler(this, &open_bot_profile, bot->id))
                     .child(bot_badge(*bot, 22).flex_none())
                     .child(text(bot->name).font_medium().flex_shrink_0().max_w(kChipNameMaxWidth).truncate())
                     .child(text(bot->model)
                                .id("bot-chip-model")
                                .font_mono()
                                .text_size(kSmallTextPx)
                                .text_color(color::kDim)
                                .flex_shrink()
                                .min_w(0)
                                .truncate()));
  }
  header.child(vn_ui::spacer().min_w(0))
      .child(toggle_button("toggle-sidebar", "◧", switches.sidebar)
                 .on_click(cx.handler(this, &AppView::toggle_sidebar)))
      .child(toggle_button("toggle-right", "◨", switches.right_panel)
                 .on_click(cx.handler(this, &AppView::toggle_right_panel)));

  auto inbox = header_button("open-inbox", needs_you ? color::kAmber : color::kButtonBorder)
                   .on_click(cx.handler(this, &AppView::open_inbox))
                   .child(text("Inbox"));
  if (needs_you > 0) {
    inbox.child(text(std::to_string(needs_you))
                    .id("inbox-count")
                    .px(6)
                    .rounded(8)
                    .text_size(kSmallTextPx)
                    .text_color(color::kAmber)
                    .bg(vn_ui::Rgba(color::kAmber).with_alpha(0.2f)));
  }
  header.child(std::move(inbox));
  if (switches.setup_offer && !std::holds_alternative<page::SettingsSetup>(core.page)) {
    // The first start found a tool missing: offered here rather than taking the page.
    header.child(header_button("setup-offer", color::kAmber)
                     .text_color(color::kAmber)
                     .on_click(cx.handler(this, &AppView::open_setup))
                     .child(text("\u2717").font_mono())
                     .child(text("Tools missing")));
  }
  header
      .child(header_button("open-settings", color::kButtonBorder)
                 .on_click(cx.handler(this, &open_settings_or_profile))
                 // The gear of the icon font (fonts-font-awesome), reached through fontconfig's fallback.
                 .child(text("\uf013").font_mono())
                 .child(text("Settings")))
      .child(div()
                 .id("search")
                 .flex_row()
                 .flex_grow(0)
                 .flex_shrink(kGiveWaySecond)
                 .min_w(kSearchMinWidth)
                 .items_center()
                 .h(30)
                 .px(10)
                 .gap(10)
                 .rounded(8)
                 .border_1()
                 .border_color(color::kButtonBorder)
                 .bg(color::kButton)
                 .text_color(color::kDim)
                 .whitespace_nowrap()
                 .child(text("Search or run a command").id("search-text").flex_grow().min_w(0).truncate())
                 .child(text("Ctrl K")
                            .id("search-key")
                            .flex_none()
                            .px(6)
                            .rounded(4)
                            .font_mono()
                            .text_size(kSmallTextPx)
                            .bg(color::kHoverToggle)));
  if (agent_browser_switch()) {
    auto segment = [&](const char* id, const char* label, bool selected, bool to) {
      return div()
          .id(id)
          .px(10)
          .py(3)
          .rounded(7)
          .cursor_pointer()
          .text_color(selected ? color::kText : color::kLabel)
          .when(selected, [](vn_ui::Style& s) { s.bg(color::kSelected); })
          .on_click(cx.handler(this, &set_show_browser, to))
          .child(text(label));
    };
    header.child(div()
                     .id("view-switch")
                     .flex_row()
                     .flex_none()
                     .p(3)
                     .gap(2)
                     .rounded(9)
                     .border_1()
                     .border_color(color::kSeparator)
                     .bg(color::kWindow)
                     .whitespace_nowrap()
                     .child(segment("view-term", "Terminal", !switches.show_browser, false))
                     .child(segment("view-browser", "Browser", switches.show_browser, true)));
  }
  return header;
}

namespace {

void first_frame_presented(AppView& v, vn_ui::Context& cx) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - v.core.launched).count();
  v.core.first_frame_ms = static_cast<uint64_t>(std::max<int64_t>(ms, 0));
  app::print_stderr(fmt::format("first frame after {} ms\n", *v.core.first_frame_ms));
  if (v.on_first_frame) {
    // On the next turn of the loop: what the hook starts stays out of the frame clock's cycle.
    auto hook = std::move(v.on_first_frame);
    v.on_first_frame = nullptr;
    auto run =
        cx.on_main(&v, [hook = std::move(hook)](AppView& self, vn_ui::Context& hcx) mutable { hook(self, hcx); });
    cx.spawn_main([run = std::move(run)]() mutable { run(); });
  }
}

}  // namespace

Element AppView::render(vn_ui::Context& cx) {
  const auto start = Clock::now();
  // The first frame counts once it is on screen: the window calls back after the frame that
  // holds this render has been presented, not when its render starts.
  if (!core.first_frame_ms && !core.first_frame_awaited) {
    core.first_frame_awaited = true;
    if (cx.has_window()) {
      cx.window().when_presented(cx.on_main(this, &first_frame_presented));
    } else {
      first_frame_presented(*this, cx);
    }
  }
  // Without its store the window says why and offers nothing else.
  if (core.store_problem) return app::store_problem::render_store_problem(*this, cx);
  // Account sign-ins and additions asked for by the composer (/login, /accounts add), each
  // acted on once.
  if (auto id = std::exchange(notices.pending_sign_in, std::nullopt)) {
    settings::sign_in_account(*this, *id, cx, settings::notice_to_page);
  }
  if (auto kind = std::exchange(notices.pending_add_account, std::nullopt)) {
    core.page = page::Settings{};
    cx.notify();
    settings::add_account(*this, *kind, cx, settings::notice_to_page,
                          std::exchange(notices.pending_add_account_name, std::string()));
  }
  if (!switches.shortcuts_bound && cx.has_window()) {
    switches.shortcuts_bound = true;
    bind_shortcuts(*this, cx);
  }
  // The Git tab's commit message field, made the first time the tab shows.
  if (switches.right_tab == RightTab::Git) code::scm::ensure_message_field(*this, cx);
  if (app::agents_working(*this) && !switches.ticker_running) start_activity_ticker(*this, cx);

  auto t = Clock::now();
  Element center = render_center_page(cx);
  const double center_ms = ms_since(t);
  const float width = app::window_width(cx);
  const app::MainRow row = app::main_row(*this, width);

  auto main_row = div().id("main-row").flex_row().flex_1().min_h(0);
  double sidebar_ms = 0;
  if (switches.sidebar) {
    t = Clock::now();
    main_row.child(sessions::render_project_list(*this, cx));
    sidebar_ms = ms_since(t);
  }
  main_row.child(
      div().id("center").flex_col().flex_1().min_w(row.center_min).min_h(0).child(std::move(center)));
  // The editor pane shares the centre with the workspace page; on other pages it waits, unchanged.
  if (row.editor) {
    if (auto pane = code::editor::render_editor_pane(*this, cx)) main_row.child(std::move(*pane));
  }
  double right_ms = 0;
  if (row.right_panel) {
    t = Clock::now();
    main_row.child(render_right_panel(*this, cx));
    right_ms = ms_since(t);
  }

  auto root = div()
                  .id("root")
                  .size_full()
                  .flex_col()
                  .bg(color::kWindow)
                  .text_color(color::kText)
                  .font_family(vn_ui::kSystemUiFont)
                  .text_size(kBaseTextPx)
                  .child(render_header(cx));
  if (row.editor && !row.displaced.empty()) root.child(displaced_note(row));
  root.child(std::move(main_row)).child(render_status_bar(*this, header_bot()));
  if (row.crowded_below > 0) root.child(width_watch(row.crowded_below, width < row.crowded_below));
  // One dialog at a time in the overlay slot: the new-task dialog before the project link.
  if (dialogs.task_dialog) {
    root.child(sessions::render_task_dialog(*this, cx));
  } else if (auto link = settings::scaffex_link::render_project_link(*this, cx)) {
    root.child(std::move(*link));
  }
  if (auto dialog = settings::mcp_page::render_mcp_dialog(*this, cx)) root.child(std::move(*dialog));

  if (vn::env_var("VN_TRACE_RENDER", false)) {
    if (auto line = app::render_trace_line(ms_since(start), center_ms, sidebar_ms, right_ms))
      app::print_stderr(*line);
  }
  return root;
}

}  // namespace vendrel::view
