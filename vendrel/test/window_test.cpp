// The window without a display: the root layout, the header, the status bar, the right panel
// and its tabs, the panel switches and their shortcuts, the shared helpers, the inbox and every
// page of the centre.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "vendrel/sessions/inbox.hpp"
#include "vendrel/app/layout.hpp"
#include "vendrel/app/main.hpp"
#include "vendrel/app/router.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/text.hpp"

namespace vendrel::view {
namespace {

using vn_core::store::SessionStatus;
using vn_core::store::Store;

std::shared_ptr<AppView> window_view() {
  auto store = Store::in_memory();
  EXPECT_TRUE(store.has_value());
  return std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
}

// get_kv gives a result that holds an optional. A failed read and an absent key both come out as
// nullopt here, so a comparison with "0" or "1" fails in either case.
std::optional<std::string> kv(const AppView& v, std::string_view key) {
  auto value = v.core.store.get_kv(key);
  return value ? *value : std::nullopt;
}

// A project "repo", a bot, and sessions by (name, status).
struct Seed {
  // The ids as the store gave them. sessions keeps the order of the list passed to seed, so
  // s.sessions[0] is the first pair's session.
  int64_t project = 0;
  int64_t bot = 0;
  std::vector<int64_t> sessions;
};

// Fills a store with the least that a view needs to show a session. The bot made here comes after
// the one a new store already holds, so it becomes the header's bot only once one of these
// sessions is selected. The default worktree path does not exist; a test that needs the files or
// git panel passes a real folder.
Seed seed(Store& store, std::vector<std::pair<std::string, SessionStatus>> sessions,
          const std::filesystem::path& worktree = "/nonexistent/wt") {
  Seed s;
  s.project = *store.add_project("/nonexistent/repo", "repo", "main");
  s.bot = *store.create_bot("Dev Bot", "dispatcher");
  for (const auto& [name, status] : sessions) {
    auto id =
        store.create_session(s.project, s.bot, name, "task", "vn/" + name, "main", worktree, "Claude Code");
    // ASSERT_TRUE cannot be used in a function that returns a value, since it returns without one,
    // so failures are recorded with EXPECT_TRUE.
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(store.set_session_status(*id, status));
    s.sessions.push_back(*id);
  }
  return s;
}

// Adds a message as the bot would and returns its id, which tests compare with what
// last_bot_message finds.
int64_t bot_text(Store& store, int64_t session, std::string text) {
  return *store.add_message(session, "bot", "text", vn::Json{{"text", std::move(text)}});
}

// ---- root layout and header ----

TEST(Window, HeaderShowsTheBreadcrumbBotChipAndInboxCount) {
  vn_ui::TestApp app;
  auto v = window_view();
  auto s = seed(v->core.store,
                {{std::string(120, 'x'), SessionStatus::NeedsApproval}, {"b", SessionStatus::Ready}});
  v->core.selected = s.sessions[0];
  vn_ui::TestWindow win(app, v, {1200, 800});
  EXPECT_EQ(win.text("header-title"), "repo");
  // The long session name is cut to the header's width, not wrapped.
  auto name = win.get("header-session");
  EXPECT_LT(name.bounds.size.width, 600);
  EXPECT_LT(name.bounds.size.height, 30);
  auto bot = v->header_bot();
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->id, s.bot);
  // The chip's first text is the bot's initials, "DB" for "Dev Bot", followed by its name and its
  // model.
  EXPECT_EQ(win.texts("bot-chip"), (std::vector<std::string>{"DB", "Dev Bot", bot->model}));
  // One session waits for an approval: the badge counts it.
  EXPECT_EQ(win.text("inbox-count"), "1");
  EXPECT_EQ(win.text("search-key"), "Ctrl K");
  // The search box's placeholder is drawn whole, beside the key cap and inside the box.
  vn_ui::TextStyle base;
  base.size = kBaseTextPx;
  // The placeholder is shaped on its own at the base size to learn its natural width. The box
  // drawn for it must be at least that wide, or the text would be cut.
  const float placeholder = app.app().text().shape_line("Search or run a command", base)->size().width;
  // Half a pixel is allowed for rounding between shaping and layout.
  EXPECT_GE(win.bounds("search-text").size.width + 0.5f, placeholder);
  EXPECT_LE(win.bounds("search-text").right(), win.bounds("search-key").left());
  EXPECT_LE(win.bounds("search-key").right(), win.bounds("search").right());
  EXPECT_GE(win.bounds("search").size.width, 240);
  EXPECT_EQ(win.text("status-bot"), "Dev Bot");
  // Without the view switch the status bar names no view: there is only the one.
  EXPECT_FALSE(win.exists("status-view"));
  EXPECT_EQ(win.bounds("header").size.height, 48);
  EXPECT_EQ(win.bounds("status-bar").size.height, 28);
  EXPECT_EQ(win.bounds("right-panel").size.width, 320);
  // This relies on VN_AGENT_BROWSER not being "1" in the test process; the status bar test below
  // sets it and clears it again for that reason.
  EXPECT_FALSE(win.exists("view-switch"));
}

TEST(Window, WithoutSessionTheHeaderSaysSoAndHasNoBadge) {
  vn_ui::TestApp app;
  auto v = window_view();
  vn_ui::TestWindow win(app, v);
  EXPECT_EQ(win.text("header-title"), "Tarrowind");
  EXPECT_EQ(win.text("header-session"), "no session");
  EXPECT_FALSE(win.exists("inbox-count"));
  EXPECT_EQ(win.text("no-session-title"), "No session selected");
  // Without a session the right panel shows the activity content under any tab.
  EXPECT_TRUE(v->core.fields.empty());
  // The click changes the stored tab even though the content stays on activity, so the choice
  // takes effect once a session is selected.
  win.click("rtab-git");
  EXPECT_EQ(v->switches.right_tab, RightTab::Git);
  EXPECT_TRUE(win.exists("activity-panel"));
  EXPECT_FALSE(win.exists("git-panel"));
  // The Git tab makes the commit message field once, even without a session to commit in.
  win.window().refresh();
  win.draw();
  // A second frame has been drawn by now. The count must still be 1, or each redraw would add
  // another field and lose what was typed.
  ASSERT_EQ(v->core.fields.size(), 1u);
  EXPECT_EQ(v->core.fields[0].id, "scm.message");
}

TEST(Window, TabsChooseTheRightPanelsContent) {
  vn_ui::TestApp app;
  auto v = window_view();
  // The worktree is there: a gone one shows neither files nor git state.
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  std::filesystem::create_directories(tmp->path() / "feature-x");
  auto s = seed(v->core.store, {{"a", SessionStatus::Ready}}, tmp->path() / "feature-x");
  v->core.selected = s.sessions[0];
  vn_ui::TestWindow win(app, v);
  // The root's label is the last part of the worktree path in capitals: ".../feature-x" becomes
  // "FEATURE-X".
  EXPECT_EQ(win.text("files-root"), "FEATURE-X");
  win.click("rtab-git");
  EXPECT_TRUE(win.exists("git-panel"));
  EXPECT_FALSE(win.exists("files-panel"));
  win.click("rtab-activity");
  EXPECT_TRUE(win.exists("activity-panel"));
  win.click("rtab-files");
  EXPECT_TRUE(win.exists("files-panel"));
  // The selected tab is drawn on the selected fill.
  EXPECT_EQ(win.color_of("rtab-files"), vn_ui::Rgba(color::kSelected));
}

TEST(Window, RightPanelOnlyWherePagesLeaveRoomForIt) {
  struct Case {
    Page page;
    bool show_browser;
    bool selected;
    bool panel;
  };
  // The workspace, a review and a shell have the panel; the inbox, the settings pages and a bot's
  // profile do not. On the workspace the browser takes the panel's place only when a session is
  // selected, which is why the second and third rows differ. A review keeps the panel even with
  // the browser switched on.
  const Case cases[] = {
      {page::Workspace{}, false, true, true},        {page::Workspace{}, true, true, false},
      {page::Workspace{}, true, false, true},        {page::Review{1, ""}, true, true, true},
      {page::Shell{1}, false, true, true},           {page::Inbox{}, false, true, false},
      {page::Settings{}, false, true, false},        {page::SettingsAdvisor{}, false, true, false},
      {page::SettingsMcp{}, false, true, false},     {page::SettingsSetup{}, false, true, false},
      {page::SettingsEngines{}, false, true, false}, {page::BotProfile{1}, false, true, false},
  };
  vn_ui::TestApp app;
  auto v = window_view();
  auto s = seed(v->core.store, {{"a", SessionStatus::Ready}});
  vn_ui::TestWindow win(app, v);
  for (const auto& c : cases) {
    v->core.page = c.page;
    v->switches.show_browser = c.show_browser;
    v->core.selected = c.selected ? std::optional<int64_t>(s.sessions[0]) : std::nullopt;
    // The state is written directly, not through a handler, so the window has to be told to render
    // again before it is asked what it shows.
    win.window().refresh();
    EXPECT_EQ(win.exists("right-panel"), c.panel) << page_name(c.page) << " browser " << c.show_browser;
  }
}

TEST(Window, TogglesFlipPersistAndFollowTheirShortcuts) {
  vn_ui::TestApp app;
  auto v = window_view();
  vn_ui::TestWindow win(app, v);
  ASSERT_TRUE(win.exists("sidebar"));
  // Button and shortcut are mixed on purpose: each step starts from the state the other left, so
  // both have to flip the same switch and store it under the same key, "0" for hidden and "1" for
  // shown.
  win.click("toggle-sidebar");
  EXPECT_FALSE(win.exists("sidebar"));
  EXPECT_EQ(kv(*v, "ui:sidebar"), "0");
  // The main row then starts with the centre.
  EXPECT_EQ(win.bounds("center").origin.x, 0);
  win.key("ctrl-b");
  EXPECT_TRUE(win.exists("sidebar"));
  EXPECT_EQ(kv(*v, "ui:sidebar"), "1");
  // Outside a terminal the form with Shift works as well as the one without.
  win.key("ctrl-shift-b");
  EXPECT_FALSE(v->switches.sidebar);

  win.key("ctrl-alt-b");
  EXPECT_FALSE(win.exists("right-panel"));
  EXPECT_EQ(kv(*v, "ui:right"), "0");
  EXPECT_FALSE(v->switches.sidebar) << "Ctrl+Alt+B leaves the sidebar alone";
  win.click("toggle-right");
  EXPECT_TRUE(win.exists("right-panel"));
  EXPECT_EQ(kv(*v, "ui:right"), "1");
  win.key("ctrl-shift-alt-b");
  EXPECT_FALSE(v->switches.right_panel);
  // B alone is no shortcut.
  win.key("b");
  EXPECT_FALSE(v->switches.sidebar);
  EXPECT_FALSE(v->switches.right_panel);
}

// A terminal pane owns Ctrl+letter: with the focus inside one, only the Shift forms switch.
TEST(Window, WithATerminalFocusedTheShortcutsTakeShift) {
  // Wraps the whole view in an element that has the key context "Terminal" and can take the focus.
  // This gives the shortcuts the context a focused terminal pane would, without starting a shell.
  struct TerminalAround : vn_ui::View {
    std::shared_ptr<AppView> inner;
    vn_ui::FocusHandle focus = vn_ui::FocusHandle::create();
    vn_ui::Element render(vn_ui::Context&) override {
      return vn_ui::div().id("term").size_full().key_context("Terminal").track_focus(focus).child(inner);
    }
  };
  vn_ui::TestApp app;
  auto around = std::make_shared<TerminalAround>();
  around->inner = window_view();
  AppView& v = *around->inner;
  vn_ui::TestWindow win(app, around);
  win.draw();
  win.window().focus(around->focus);
  win.draw();
  // Checks the setup before the keys are tried: without the Terminal context in force, the first
  // two steps below would test the ordinary shortcuts instead.
  ASSERT_EQ(win.window().key_contexts(), (std::vector<std::string>{"Terminal"}));
  // The steps share one view, so each row gives the state after all keys so far. The last row
  // still expects the sidebar hidden because the row before it hid it.
  const struct {
    const char* key;
    bool sidebar;
    bool right;
  } steps[] = {
      {"ctrl-b", true, true},              // the program's back-char
      {"ctrl-alt-b", true, true},          // the program's too
      {"ctrl-shift-b", false, true},       // the sidebar
      {"ctrl-shift-alt-b", false, false},  // the right panel
  };
  for (const auto& step : steps) {
    win.key(step.key);
    EXPECT_EQ(v.switches.sidebar, step.sidebar) << step.key;
    EXPECT_EQ(v.switches.right_panel, step.right) << step.key;
  }
}

TEST(Window, HeaderDoubleClickIsTheDesktopsTitleBarAction) {
  vn_ui::TestApp app;
  auto v = window_view();
  vn_ui::TestWindow win(app, v);
  auto b = win.bounds("header");
  // The header is 48 high, so 24 is its vertical middle. The horizontal middle has to be a spot
  // without a control, or the click would go to that control and not to the header itself.
  vn_ui::Point empty{b.origin.x + b.size.width / 2, b.origin.y + 24};
  win.click_at(empty);
  EXPECT_EQ(win.log().titlebar_double_clicks, 0);
  // The last argument is the click count, which makes this one double click rather than a second
  // single one.
  win.click_at(empty, {}, 2);
  EXPECT_EQ(win.log().titlebar_double_clicks, 1);
}

TEST(Window, SettingsButtonAndBotChipOpenTheHeaderBotsProfile) {
  vn_ui::TestApp app;
  auto v = window_view();
  auto s = seed(v->core.store, {{"a", SessionStatus::Ready}});
  // Selecting the session makes the seeded bot the header's bot. Without it the header would fall
  // back to the store's first bot and the id would not match.
  v->core.selected = s.sessions[0];
  vn_ui::TestWindow win(app, v);
  win.click("open-settings");
  EXPECT_EQ(page_name(v->core.page), fmt::format("bot_profile:{}", s.bot));
  // Going back to the workspace makes the second click prove itself; otherwise the page left by
  // the first would satisfy the check.
  v->core.page = page::Workspace{};
  win.window().refresh();
  win.click("bot-chip");
  EXPECT_EQ(page_name(v->core.page), fmt::format("bot_profile:{}", s.bot));
}

TEST(Window, RenderTraceOnlyOverFourMilliseconds) {
  // The limit itself is still quiet: exactly 4.0 gives no line, 4.1 does.
  EXPECT_FALSE(app::render_trace_line(4.0, 1, 1, 1));
  EXPECT_FALSE(app::render_trace_line(0, 0, 0, 0));
  // The arguments are the total, the centre, the sidebar and the right panel. 2.25 has an exact
  // binary form and lies halfway between two printed values, so it rounds to the even digit and
  // shows as 2.2.
  EXPECT_EQ(app::render_trace_line(4.1, 2.25, 0.5, 1),
            "render 4.1 ms (center 2.2, sidebar 0.5, right 1.0)\n");
}

// The fonts loaded while the window opens are every font the first frame on an empty data folder
// asks for: a font that frame adds (a size or weight new to its header, sidebar or panels) belongs
// in app::first_frame_fonts, else the frame loads it itself.
TEST(Window, TheFirstFramesFontsAreLoadedBeforeIt) {
  vn_ui::TestApp app;
  const auto fonts = app::first_frame_fonts();
  // Loading has to come before the window is made, since rendering asks for fonts too and would
  // blur which side asked first.
  app::load_fonts(app.app().text(), fonts);
  const size_t loaded = app.app().text().fonts_asked_for();
  // The counter takes a font asked for again only once, so it equals the size of the list only
  // when no entry repeats.
  EXPECT_EQ(loaded, fonts.size()) << "a font listed twice";
  auto v = window_view();
  vn_ui::TestWindow win(app, v);
  win.draw();
  ASSERT_TRUE(win.exists("header"));
  // An unchanged counter means that the frame used only fonts from the list.
  EXPECT_EQ(app.app().text().fonts_asked_for(), loaded) << "the first frame asked for fonts not loaded before it";
}

// Standard error that refuses every write (/dev/full) loses the lines and nothing else.
TEST(Window, AFrameDrawsWhenStandardErrorFails) {
  vn_ui::TestApp app;
  auto v = window_view();
  // A second descriptor for the real standard error, needed to put it back at the end.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ::dup2(full, STDERR_FILENO);
  ::close(full);
  // The outcome is kept in a flag and checked after standard error is back. An ASSERT inside the
  // redirected stretch would return early and leave later tests in this process writing to
  // /dev/full.
  bool drawn = false;
  // An exception must not skip the restore below either. It is swallowed here and shows up as
  // drawn staying false.
  try {
    vn_ui::TestWindow win(app, v);
    win.draw();
    app::print_stderr("render 9.9 ms\n");
    drawn = win.exists("header");
  } catch (...) {
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(drawn);
  // The first frame is still measured, so the failed write did not cut the frame's work short.
  EXPECT_TRUE(v->core.first_frame_ms);
}

TEST(Window, TickerRedrawsOnlyWhileAgentsWork) {
  vn_ui::TestApp app;
  auto v = window_view();
  vn_ui::TestWindow win(app, v);
  win.draw();
  ASSERT_TRUE(app.run_until_idle());
  win.draw();
  // The count is taken after the first frames and their follow-up work have settled, so that any
  // later frame must come from a timer.
  const auto idle = win.window().frames_rendered();
  app.advance(std::chrono::milliseconds(1000));
  win.draw();
  EXPECT_EQ(win.window().frames_rendered(), idle) << "an idle window draws nothing";
  EXPECT_FALSE(v->switches.ticker_running);

  // The set is changed directly, so a refresh is needed for a render to see the working bot and
  // start the ticker.
  v->bots.thinking.insert(1);
  win.window().refresh();
  win.draw();
  EXPECT_TRUE(v->switches.ticker_running);
  const auto busy = win.window().frames_rendered();
  // Each advance of 90 ms is long enough for one tick, and each tick brings one frame: two
  // advances make busy + 2.
  app.advance(std::chrono::milliseconds(90));
  win.draw();
  app.advance(std::chrono::milliseconds(90));
  win.draw();
  EXPECT_EQ(win.window().frames_rendered(), busy + 2);

  // No refresh this time: the next tick has to notice by itself that nobody works any more and
  // stop the ticker.
  v->bots.thinking.clear();
  app.advance(std::chrono::milliseconds(90));
  win.draw();
  EXPECT_FALSE(v->switches.ticker_running);
  // Ten more steps' worth of time must then pass without a frame, or an idle window would keep
  // using the processor.
  const auto stopped = win.window().frames_rendered();
  app.advance(std::chrono::milliseconds(900));
  win.draw();
  EXPECT_EQ(win.window().frames_rendered(), stopped);
}

// ---- shared helpers ----

TEST(Widgets, BadgeColourByBotId) {
  // The colours repeat after five ids: 6 looks like 1 and 7 looks like 2. Zero and negative ids
  // take the colour of id 1 instead of reaching outside the palette.
  const std::pair<int64_t, uint32_t> cases[] = {{-3, 0x9db8ff}, {0, 0x9db8ff}, {1, 0x9db8ff}, {2, 0xf0b04a},
                                                {5, 0xf2797b},  {6, 0x9db8ff}, {7, 0xf0b04a}};
  for (auto [id, want] : cases) EXPECT_EQ(bot_badge_color(id), want) << id;
}

TEST(Widgets, TimeLabelShowsTheDayFromTwentyHoursOn) {
  const int64_t t = 1700000000;
  std::time_t tt = t;
  // The expected text is built from the local time of the same instant, so the test holds in
  // whatever time zone it runs.
  std::tm local{};
  ASSERT_TRUE(localtime_r(&tt, &local));
  const std::string hm = fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
  // 71999 seconds is one second short of twenty hours (20 × 3600 = 72000), the last age that shows
  // the time alone.
  EXPECT_EQ(time_label(t, t + 71999), hm);
  EXPECT_EQ(time_label(t, t), hm);
  // The day comes before the month, and tm_mon counts from 0, hence the + 1.
  EXPECT_EQ(time_label(t, t + 72000), fmt::format("{:02}/{:02} {}", local.tm_mday, local.tm_mon + 1, hm));
}

TEST(Widgets, PushDedupMovesTheTextToTheEnd) {
  std::vector<std::string> list{"a", "b"};
  // "a" is already in the list, so it is moved and not added twice: {a, b} becomes {b, a}. A text
  // not yet in the list is simply appended.
  push_dedup(list, "a");
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a"}));
  push_dedup(list, "c");
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Widgets, EngineLabelLeavesNoDotWithoutAModel) {
  // The dot belongs to the model: with an empty model the engine stands alone, without a separator
  // left at its end.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Claude Code", "opus", "Claude Code \u00b7 opus"},
      {"Test agent", "", "Test agent"},
      {"", "", ""},
  };
  for (const auto& [engine, model, label] : cases) EXPECT_EQ(engine_label(engine, model), label) << engine;
}

TEST(Widgets, SectionLabelUpperCasesAllOfUnicode) {
  vn_ui::TestApp app;
  // A view that draws nothing but the label, so its text can be read back by the id "l".
  struct Label : vn_ui::View {
    vn_ui::Element render(vn_ui::Context&) override {
      return vn_ui::div().id("l").child(section_label("straße é"));
    }
  };
  vn_ui::TestWindow win(app, std::make_shared<Label>());
  // "ß" becomes two letters and "é" is not ASCII, so upper-casing byte by byte would fail here.
  EXPECT_EQ(win.text("l"), "STRASSE É");
}

TEST(Widgets, LastBotMessageIsTheNewerOfTextAndRun) {
  auto v = window_view();
  auto s = seed(v->core.store, {{"a", SessionStatus::Ready}});
  const int64_t id = s.sessions[0];
  // 0 stands for a session in which the bot has said nothing.
  EXPECT_EQ(last_bot_message(v->core.store, id), 0);
  int64_t text = bot_text(v->core.store, id, "hi");
  // A delegated run counts as the bot's message even when its content is an empty object.
  int64_t run = *v->core.store.add_message(id, "bot", "delegated", vn::Json::object());
  (void)v->core.store.add_message(id, "user", "text", vn::Json{{"text", "later"}});
  // The user's message was added last and must not be returned, so the result is the larger id of
  // the bot's two messages.
  EXPECT_EQ(last_bot_message(v->core.store, id), std::max(text, run));
}

// ---- inbox ----

TEST(Inbox, ClassifiesEverySessionAndOrdersByKindThenTime) {
  auto v = window_view();
  Store& store = v->core.store;
  auto s = seed(store, {{"ready", SessionStatus::Ready},
                        {"asking", SessionStatus::NeedsApproval},
                        {"running", SessionStatus::Running},
                        {"failed", SessionStatus::Failed},
                        {"blocked", SessionStatus::Ready},
                        {"starting", SessionStatus::Starting},
                        {"quiet", SessionStatus::Ready}});
  (void)v->build_inbox();  // the first build marks everything said so far as seen
  // The summary is the first line that holds text, without its Markdown marks and outer blanks:
  // "\n  **All** done\nmore" gives "All done".
  bot_text(store, s.sessions[0], "\n  **All** done\nmore");
  bot_text(store, s.sessions[2], "working on it");
  bot_text(store, s.sessions[3], "it broke");
  (void)store.add_message(s.sessions[4], "bot", "delegated",
                          vn::Json{{"autopilot_run", {{"status", "blocked"}, {"reason", 3}}}});
  // Dropping the cached inbox forces a real rebuild; otherwise the entries from before these
  // messages would come back.
  v->dialogs.inbox.reset();
  auto entries = v->build_inbox();
  ASSERT_EQ(entries.size(), 7u);
  // What one entry must look like. A session without a message since the first build is not new,
  // whatever its status. The blocked run's reason is the number 3 and not a string, so nothing
  // follows the colon in its text.
  struct Want {
    std::string name;
    sessions::inbox::InboxKind kind;
    std::string text;
    bool is_new;
  };
  // Needs-you first; within a kind the newest message first, equal times by session id.
  const Want want[] = {
      {"asking", sessions::inbox::InboxKind::NeedsYou, "An approval is waiting", false},
      {"blocked", sessions::inbox::InboxKind::NeedsYou, "Autopilot blocked: ", true},
      {"failed", sessions::inbox::InboxKind::Failed, "it broke", true},
      {"running", sessions::inbox::InboxKind::Running, "working on it", true},
      {"starting", sessions::inbox::InboxKind::Running, "", false},
      {"ready", sessions::inbox::InboxKind::Done, "All done", true},
      {"quiet", sessions::inbox::InboxKind::Done, "", false},
  };
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.session_name);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    SCOPED_TRACE(e.session_name);
    // Entries are looked up by name, so this loop says nothing about their order. The loop after
    // it checks that, by asking that no entry sorts ahead of the one before it.
    auto it = std::find_if(std::begin(want), std::end(want),
                           [&](const Want& w) { return w.name == e.session_name; });
    ASSERT_NE(it, std::end(want));
    EXPECT_EQ(e.kind, it->kind);
    EXPECT_EQ(e.text, it->text);
    EXPECT_EQ(e.is_new, it->is_new);
    EXPECT_EQ(e.project, "repo");
  }
  // Kinds in order; within Done and Running the one with a message is not older than the other.
  for (size_t i = 1; i < entries.size(); ++i)
    EXPECT_FALSE(sessions::inbox::inbox_order(entries[i], entries[i - 1])) << i;
}

TEST(Inbox, TheBotsStatusLinesChooseKindAndSummary) {
  struct Case {
    SessionStatus status;
    std::string text;
    sessions::inbox::InboxKind kind;
    std::string summary;
  };
  // After "Needs you:" the status decides the kind, and the kind decides which line is the
  // summary. Work in progress shows "Left:" before "Done:". A failed session shows "Left:", but
  // with only a "Done:" line it falls back to its first line, so that the failure is not hidden. A
  // finished one shows "Done:" and passes over "Left:". Bold marks, a list dash, small letters and
  // a blank before the colon are all accepted in these labels.
  const Case cases[] = {
      // A "Needs you:" line wins over every status, a waiting approval included.
      {SessionStatus::Ready, "Built it.\n**Done:** the parser\n**Needs you:** pick a name",
       sessions::inbox::InboxKind::NeedsYou, "pick a name"},
      {SessionStatus::NeedsApproval, "- needs you : the token", sessions::inbox::InboxKind::NeedsYou,
       "the token"},
      {SessionStatus::Running, "Working\nDone: step one\nLeft: step two", sessions::inbox::InboxKind::Running,
       "step two"},
      {SessionStatus::Starting, "Working\nDone: step one", sessions::inbox::InboxKind::Running, "step one"},
      {SessionStatus::Failed, "It broke\nDone: step one\nLeft: the rest", sessions::inbox::InboxKind::Failed,
       "the rest"},
      {SessionStatus::Failed, "It broke\nDone: step one", sessions::inbox::InboxKind::Failed, "It broke"},
      {SessionStatus::Ready, "Summary first\nLeft: nothing\nDone: all of it",
       sessions::inbox::InboxKind::Done, "all of it"},
      {SessionStatus::Ready, "Summary first\nLeft: nothing", sessions::inbox::InboxKind::Done,
       "Summary first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh view for each case, so its session is the only entry and nothing comes from an
    // earlier cache.
    auto v = window_view();
    auto s = seed(v->core.store, {{"s", c.status}});
    bot_text(v->core.store, s.sessions[0], c.text);
    auto entries = v->build_inbox();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, c.kind);
    EXPECT_EQ(entries[0].text, c.summary);
  }
}

TEST(Inbox, OrderIsStableForEqualKindAndTime) {
  std::vector<sessions::inbox::InboxEntry> entries;
  // Three entries equal in kind and time. The comparison must not put a later one ahead of an
  // earlier one, so 1, 2, 3 stay as they were inserted.
  for (int64_t id : {1, 2, 3})
    entries.push_back({.session = id, .time = 100, .kind = sessions::inbox::InboxKind::Done});
  entries.push_back({.session = 4, .time = 200, .kind = sessions::inbox::InboxKind::Done});
  entries.push_back({.session = 5, .time = 50, .kind = sessions::inbox::InboxKind::NeedsYou});
  std::stable_sort(entries.begin(), entries.end(), sessions::inbox::inbox_order);
  std::vector<int64_t> order;
  for (const auto& e : entries) order.push_back(e.session);
  // The kind goes before the time: 5 leads although it is the oldest, at 50. Among the finished
  // ones 4 leads because 200 is newer than 100.
  EXPECT_EQ(order, (std::vector<int64_t>{5, 4, 1, 2, 3}));
}

TEST(Inbox, SeenMarksCacheAndTheWorkspaceOnScreen) {
  auto v = window_view();
  Store& store = v->core.store;
  auto s = seed(store, {{"a", SessionStatus::Ready}, {"b", SessionStatus::Ready}});
  bot_text(store, s.sessions[0], "old");
  // A first start: what was said before counts as seen.
  auto first = v->build_inbox();
  EXPECT_FALSE(first[0].is_new || first[1].is_new);
  // The stored flag records that the first start is over, so that later messages are compared with
  // their seen marks.
  EXPECT_EQ(kv(*v, "inbox:init"), "1");

  bot_text(store, s.sessions[0], "new");
  bot_text(store, s.sessions[1], "new");
  // Served from the cache for three seconds.
  auto cached = v->build_inbox();
  // The two messages just written must not show yet: the build still answers from the cache.
  EXPECT_FALSE(cached[0].is_new || cached[1].is_new);
  // Moving the build time back by three seconds lets the cache run out without the test having to
  // wait.
  v->dialogs.inbox->built -= std::chrono::seconds(3);
  // Session a is on screen: it is marked seen while building; b is not.
  v->core.selected = s.sessions[0];
  auto fresh = v->build_inbox();
  // Both sessions have an unread message, and only the selected one on the workspace loses its
  // mark.
  for (const auto& e : fresh) EXPECT_EQ(e.is_new, e.session == s.sessions[1]) << e.session_name;

  // On the inbox page nothing is marked seen by building; a mark that is no number counts as 0.
  v->core.page = page::Inbox{};
  // This overwrites the mark that the build above stored for session a. Read as 0, it lies below
  // every message id, so the message counts as new again. Session b was never marked and stays
  // new.
  ASSERT_TRUE(store.set_kv(fmt::format("inbox:seen:{}", s.sessions[0]), "seen"));
  v->dialogs.inbox.reset();
  for (const auto& e : v->build_inbox()) EXPECT_TRUE(e.is_new) << e.session_name;
}

TEST(Inbox, ARebuildReadsAgainWhatChangedSinceTheLastOne) {
  auto v = window_view();
  Store& store = v->core.store;
  auto s =
      seed(store, {{"a", SessionStatus::Ready}, {"b", SessionStatus::Ready}, {"c", SessionStatus::Ready}});
  bot_text(store, s.sessions[0], "Done: first");
  // A run that is still going does not need the user, so b stays under Done until the same message
  // is rewritten as blocked.
  const int64_t run = *store.add_message(s.sessions[1], "bot", "delegated",
                                         vn::Json{{"autopilot_run", {{"status", "running"}}}});
  // Drops the cache and builds again on each call, then returns a copy of the named entry. A
  // missing name is recorded as a failure and gives an empty entry, so the remaining checks still
  // run.
  auto entry = [&](std::string_view name) {
    v->dialogs.inbox.reset();
    for (auto& e : v->build_inbox()) {
      if (e.session_name == name) return e;
    }
    ADD_FAILURE() << name << " is not listed";
    return sessions::inbox::InboxEntry{};
  };
  EXPECT_EQ(entry("a").text, "first");
  EXPECT_EQ(entry("b").kind, sessions::inbox::InboxKind::Done);

  // A new message, a card written over, a status, a new session, and a message another
  // connection wrote and this one was told of: each shows at the next build.
  bot_text(store, s.sessions[0], "Done: second");
  // The message keeps its id when it is written over, so a rebuild that looked only for ids above
  // the last one read would miss this change.
  ASSERT_TRUE(
      store.update_message(run, vn::Json{{"autopilot_run", {{"status", "blocked"}, {"reason", "r"}}}}));
  ASSERT_TRUE(store.set_session_status(s.sessions[2], SessionStatus::Failed));
  auto d =
      *store.create_session(s.project, s.bot, "d", "task", "vn/d", "main", "/nonexistent/wt", "Claude Code");
  EXPECT_EQ(entry("a").text, "second");
  EXPECT_EQ(entry("b").text, "Autopilot blocked: r");
  EXPECT_EQ(entry("c").kind, sessions::inbox::InboxKind::Failed);
  // The new session is listed although nobody has spoken in it, with an empty text.
  EXPECT_EQ(entry("d").text, "");

  // More writes than the store's log of written messages keeps: everything is read again.
  for (int i = 0; i < 5000; ++i) bot_text(store, d, fmt::format("Done: step {}", i));
  bot_text(store, s.sessions[0], "Done: third");
  // The loop counts from 0, so the last of its 5000 messages is step 4999. The message to session
  // a comes after them and must not be lost either.
  EXPECT_EQ(entry("d").text, "step 4999");
  EXPECT_EQ(entry("a").text, "third");
}

TEST(Inbox, TheFirstReadRunsInTheBackgroundAndCatchesUpWithLaterWrites) {
  vn_ui::TestApp app;
  auto dir = vn::TempDir::create("vn-inbox");
  ASSERT_TRUE(dir);
  // The database is a file in this test because the second half opens it again as another view's
  // store.
  auto store = Store::open(dir->path() / "vendrel.db");
  ASSERT_TRUE(store);
  auto s = seed(*store, {{"a", SessionStatus::Ready}, {"b", SessionStatus::NeedsApproval}});
  bot_text(*store, s.sessions[0], "Done: old");
  auto v = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
  {
    // The context is needed only to start the read, and it has no window. It is gone at the end of
    // the block while the read goes on.
    vn_ui::Context cx(app.app(), nullptr, v.get());
    sessions::inbox::read_in_background(*v, cx);
  }
  // Until the read is in, the header draws no count and reads nothing on this thread.
  EXPECT_EQ(sessions::inbox::inbox_if_read(*v), nullptr);
  EXPECT_FALSE(v->dialogs.inbox);
  // Written while the read may or may not have seen it: the build after it shows it either way.
  bot_text(v->core.store, s.sessions[0], "Needs you: new");
  // Runs the app's work until the read has been delivered, so the test does not depend on how long
  // it takes.
  ASSERT_TRUE(app.run_until([&] { return sessions::inbox::inbox_if_read(*v) != nullptr; }));
  const auto* built = sessions::inbox::inbox_if_read(*v);
  // Session b counts through its waiting approval and session a through the "Needs you:" line
  // written after the read began.
  EXPECT_EQ(built->needs_you, 2u);
  ASSERT_EQ(built->entries.size(), 2u);
  EXPECT_EQ(built->entries[0].session_name, "a");
  EXPECT_EQ(built->entries[0].text, "new");

  // A build that comes first reads on this thread; the read that lands later changes nothing.
  auto w =
      std::make_shared<AppView>(*Store::open(dir->path() / "vendrel.db"), std::chrono::steady_clock::now());
  {
    vn_ui::Context cx(app.app(), nullptr, w.get());
    sessions::inbox::read_in_background(*w, cx);
  }
  bot_text(w->core.store, s.sessions[0], "Done: newest");
  // This build does not wait for the read started above, and it already fills the inbox.
  EXPECT_EQ(w->build_inbox().size(), 2u);
  // Lets the background read finish, so that the checks below would notice if its older result
  // replaced the newer one.
  ASSERT_TRUE(app.run_until_idle());
  const auto entries = w->build_inbox();
  ASSERT_EQ(entries.size(), 2u);
  // The last message turned a from needing the user into done, so it now stands behind b.
  EXPECT_EQ(entries[1].session_name, "a");
  EXPECT_EQ(entries[1].text, "newest");
}

// ---- centre pages ----

TEST(Router, EveryPageDrawsItsFrame) {
  vn_ui::TestApp app;
  auto v = window_view();
  auto s = seed(v->core.store, {{"a", SessionStatus::Ready}});
  const int64_t id = s.sessions[0];
  const std::pair<Page, const char*> cases[] = {
      {page::Workspace{}, "conversation"},       {page::BotProfile{s.bot}, "profile-page"},
      {page::Review{id, ""}, "review-page"},     {page::Shell{id}, "shell-pane"},
      {page::Settings{}, "accounts-page"},       {page::SettingsAdvisor{}, "advisor-section"},
      {page::SettingsMcp{}, "mcp-page"},         {page::SettingsSetup{}, "setup-page"},
      {page::SettingsEngines{}, "engines-page"}, {page::Inbox{}, "inbox-page"},
  };
  // The workspace shows the conversation only with a session selected; without one it draws the
  // placeholder.
  v->core.selected = id;
  vn_ui::TestWindow win(app, v);
  for (const auto& [p, element] : cases) {
    v->core.page = p;
    win.window().refresh();
    EXPECT_TRUE(win.exists(element)) << page_name(p);
  }
  v->core.page = page::Shell{id};
  win.window().refresh();
  // The pane shows the session's worktree path even though that folder does not exist.
  EXPECT_EQ(win.text("shell-path"), "/nonexistent/wt");
  win.click("shell-back");
  EXPECT_EQ(page_name(v->core.page), "workspace");
}

// Without a control socket the window says so, and why: a second start cannot find it.
TEST(StatusBar, SaysWhenThereIsNoControlSocket) {
  vn_ui::TestApp app;
  auto v = window_view();
  vn_ui::TestWindow win(app, v);
  EXPECT_FALSE(win.exists("status-control-problem"));
  v->notices.control_problem = "no folder that only this user can write has room for it: XDG_RUNTIME_DIR is not set";
  vn_ui::Context cx(app.app(), &win.window(), v.get());
  // The notice was written straight into the view, so a redraw has to be asked for before the
  // status bar can show it.
  cx.notify();
  win.draw();
  EXPECT_EQ(win.text("status-control-problem"),
            "No control socket: a second start cannot bring this window forward (no folder that only this user "
            "can write has room for it: XDG_RUNTIME_DIR is not set)");
  // The same reason goes into the state document, without the sentence the status bar puts around
  // it.
  EXPECT_EQ(vn::parse_json(v->state_json())->at("control_problem"), *v->notices.control_problem);
}

TEST(Router, WorkspacePlaceholderFollowsTheViewSwitch) {
  vn_ui::TestApp app;
  auto v = window_view();
  v->switches.show_browser = true;
  vn_ui::TestWindow win(app, v);
  EXPECT_EQ(win.text("no-session-title"), "Browser stopped");
  EXPECT_EQ(win.text("no-session-line"), "Nothing is running. It starts on the first browser step.");
  // The browser is on screen here, so the status bar names it although this test sets no
  // VN_AGENT_BROWSER.
  EXPECT_EQ(win.text("status-view"), "browser");
}

TEST(Window, StatusBarNamesTheViewOnlyWhenThereIsAChoice) {
  struct Case {
    const char* env;  // nullptr: unset
    bool show_browser;
    std::optional<std::string> word;
  };
  const Case cases[] = {
      {nullptr, false, std::nullopt},
      {"0", false, std::nullopt},
      {"1", false, "terminal"},
      {"1", true, "browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // The variable is set before the view and the window are made, so either of them sees this
    // case's value. It is cleared after the loop because the environment is shared by all tests in
    // the process.
    if (c.env) {
      ::setenv("VN_AGENT_BROWSER", c.env, 1);
    } else {
      ::unsetenv("VN_AGENT_BROWSER");
    }
    vn_ui::TestApp app;
    auto v = window_view();
    v->switches.show_browser = c.show_browser;
    vn_ui::TestWindow win(app, v);
    // Only the value "1" brings the switch: "0" counts the same as no variable.
    EXPECT_EQ(win.exists("view-switch"), c.env && std::string_view(c.env) == "1");
    if (c.word) {
      EXPECT_EQ(win.text("status-view"), *c.word);
    } else {
      EXPECT_FALSE(win.exists("status-view"));
    }
  }
  ::unsetenv("VN_AGENT_BROWSER");
}

TEST(Router, InboxPageGroupsEntriesUnderCountedSections) {
  vn_ui::TestApp app;
  auto v = window_view();
  auto s = seed(v->core.store, {{"x", SessionStatus::NeedsApproval},
                                {"y", SessionStatus::NeedsApproval},
                                {"z", SessionStatus::Ready}});
  v->core.page = page::Inbox{};
  vn_ui::TestWindow win(app, v);
  // The number in a section's id stands for its kind, not for its place on the page: Done is
  // section 3 even with nothing listed under the kinds in between. Kinds without entries draw no
  // heading.
  EXPECT_EQ(win.texts("inbox-section-0"), (std::vector<std::string>{"NEEDS YOU", "2"}));
  EXPECT_EQ(win.texts("inbox-section-3"), (std::vector<std::string>{"DONE", "1"}));
  EXPECT_FALSE(win.exists("inbox-section-1"));
  win.click(fmt::format("inbox-{}", s.sessions[2]));
  EXPECT_EQ(page_name(v->core.page), "workspace");
  EXPECT_EQ(v->core.selected, s.sessions[2]);
  // Selected as from the sidebar: the choice outlives a restart.
  EXPECT_EQ(v->core.store.get_kv("selected_session").value_or(std::nullopt),
            std::optional<std::string>(std::to_string(s.sessions[2])));

  // Hundreds of entries: only the rows in view are built, the others as they scroll in.
  auto many = window_view();
  std::vector<std::pair<std::string, SessionStatus>> names;
  for (int i = 0; i < 300; ++i) names.emplace_back(fmt::format("s{}", i), SessionStatus::Ready);
  auto m = seed(many->core.store, names);
  many->core.page = page::Inbox{};
  vn_ui::TestWindow win3(app, many);
  // The heading counts all 300 entries, not just the rows that are built.
  EXPECT_EQ(win3.texts("inbox-section-3"), (std::vector<std::string>{"DONE", "300"}));
  // The page's order comes from the same build, which tells the test which rows are first and
  // last.
  const auto listed = many->build_inbox();
  ASSERT_EQ(listed.size(), m.sessions.size());
  EXPECT_TRUE(win3.exists(fmt::format("inbox-{}", listed.front().session)));
  // A loose bound on purpose: it depends on no exact row height, yet fails if all 300 rows are
  // built.
  EXPECT_LT(win3.find_all("inbox-").size(), 100u);
  const std::string last = fmt::format("inbox-{}", listed.back().session);
  EXPECT_FALSE(win3.exists(last));
  // Scrolls until the last row is built. The limit of 100 steps makes a list that never gets there
  // fail at the check below instead of looping for good.
  for (int i = 0; i < 100 && !win3.exists(last); ++i)
    win3.scroll("inbox-scroll", vn_ui::ScrollDelta::pixels(0, -4000));
  ASSERT_TRUE(win3.exists(last));
  win3.click(last);
  EXPECT_EQ(many->core.selected, listed.back().session);

  auto empty = window_view();
  empty->core.page = page::Inbox{};
  vn_ui::TestWindow win2(app, empty);
  EXPECT_EQ(win2.text("inbox-empty"), "Nothing yet: give a bot a task and it shows up here.");
  win2.click("inbox-back");
  EXPECT_EQ(page_name(empty->core.page), "workspace");
}

TEST(Router, AdvisorSwitchesAndModelChoices) {
  vn_ui::TestApp app;
  auto v = window_view();
  ASSERT_TRUE(v->core.store.set_kv("advisor:on", "false"));
  ASSERT_TRUE(v->core.store.set_kv("advisor:model", "gpt"));
  v->core.page = page::SettingsAdvisor{};
  vn_ui::TestWindow win(app, v);
  // "false" is on: only "0" is off.
  EXPECT_EQ(win.text("adv-on/box"), "✓");
  // The switch starts as on, so one click must store "0". Had "false" been read as off, the click
  // would have turned it on.
  win.click("adv-on");
  EXPECT_EQ(kv(*v, "advisor:on"), "0");
  EXPECT_EQ(win.text("adv-on/box"), "");
  EXPECT_EQ(win.texts("notify-on")[1], "Desktop notifications");
  win.click("notify-on");
  EXPECT_EQ(kv(*v, "notify:on"), "0");
  // A stored model that is none of the four selects none.
  for (const char* key : {"fable", "opus", "sonnet", "haiku"}) {
    EXPECT_NE(win.color_of(fmt::format("adv-model-{}", key)), vn_ui::Rgba(color::kSelected)) << key;
  }
  win.click("adv-model-haiku");
  EXPECT_EQ(kv(*v, "advisor:model"), "haiku");
  EXPECT_EQ(win.texts("adv-model-haiku"), (std::vector<std::string>{"haiku", "Haiku 5.5 · fastest"}));
}

TEST(Router, StatusCodeColours) {
  // The whole code is compared, not its first letter: "A" is green but "AM" is amber, like the
  // other codes without a colour of their own.
  const std::pair<const char*, uint32_t> cases[] = {{"?", color::kGreen}, {"A", color::kGreen},
                                                    {"D", color::kError}, {"M", color::kAmber},
                                                    {"R", color::kAmber}, {"AM", color::kAmber}};
  for (auto [code, want] : cases) EXPECT_EQ(status_code_color(code), want) << code;
}

}  // namespace
}  // namespace vendrel::view
