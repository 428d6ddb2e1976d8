// The window at the smallest size it may be made: every page shows its content beside the side
// panels, the header keeps all its buttons, and every dialog keeps its title, its close button
// and its buttons on screen. A dialog is never wider or taller than the window.
#include <gtest/gtest.h>

#include "support/action_reply.hpp"
#include "support/bounds.hpp"
#include "support/git_repo.hpp"
#include "support/test_env.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/settings/setup.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::view {
namespace {

namespace fs = std::filesystem;

constexpr vn_ui::Size kMin{kMinWindowWidth, kMinWindowHeight};

using test::Inside;

// What shows of a text cut with "…", wrapped or clipped: about ten characters.
constexpr float kReadableWidth = 80;

class MinWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // No claude, no registry: what the pages start in the background ends at once.
    env_.set("PATH", "/usr/bin:/bin")
        .set("HOME", (tmp_.path() / "home").string())
        .set("VN_DATA_DIR", (tmp_.path() / "data").string())
        .set("VN_ACP_REGISTRY_URL", "https://127.0.0.1:1/r.json");
    fs::create_directories(tmp_.path() / "home");
    const fs::path repo = tmp_.path() / "a-project-folder-with-a-long-name";
    test::init_repo(repo);
    view_ = std::make_shared<AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
    auto& store = view_->core.store;
    project_ = *store.add_project(repo, "a-project-folder-with-a-long-name", "main");
    bot_ = *store.create_bot("Ada Lovelace the reviewer", "");
    auto b = *store.bot(bot_);
    b.model = "claude-sonnet-4-5-20250929";
    ASSERT_TRUE(store.save_bot(b));
    view_->core.selected = *store.create_session(
        project_, bot_, "a session whose name is much longer than the header has room for, to be cut", "t",
        "vn/s", "main", repo, "");
    // A required tool is missing: the header offers the setup page.
    view_->switches.setup_offer = true;
    win_.emplace(app_, view_, kMin);
    win_->draw();
  }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }
  std::string act(std::string_view line) {
    auto c = cx();
    std::string reply = test::run_action(app_, *view_, line, c);
    app_.app().flush_effects();
    win_->draw();
    return reply;
  }
  vn_ui::Bounds window() { return {{0, 0}, win_->window().viewport_size()}; }
  // Every control of the frame can be reached: scrolled to where the user would scroll it, it
  // lies inside the window, nothing of it clipped, and a text of it that does not show whole
  // still shows kReadableWidth of itself.
  void every_control_within_reach() {
    const auto controls = win_->clickable_elements();
    EXPECT_FALSE(controls.empty());
    for (const auto& c : controls) {
      // The title bar takes a double click anywhere; the names in it give way to its buttons, cut.
      if (c.id == "header") continue;
      SCOPED_TRACE(c.path);
      ASSERT_FALSE(c.id.empty()) << "a control without an id";
      win_->scroll_into_view(c.path);
      const auto e = win_->get(c.path);
      EXPECT_TRUE(e.visible);
      EXPECT_PRED_FORMAT2(Inside, e.bounds, window());
      EXPECT_PRED_FORMAT2(Inside, e.bounds, e.visible_bounds);
      for (const auto& cut : e.cut_texts) {
        // The bot chip lets its model go, to keep the bot's name.
        if (cut.id == "bot-chip-model") continue;
        EXPECT_GE(cut.shown_width, kReadableWidth) << '"' << cut.text << '"';
      }
    }
  }
  // Opens the project's notes.txt in the editor pane and waits for the editor to run.
  void open_notes_in_editor() {
    const fs::path notes = tmp_.path() / "a-project-folder-with-a-long-name" / "notes.txt";
    ASSERT_TRUE(vn::write_file_atomic(notes, "what the editor shows\n"));
    {
      auto c = cx();
      code::editor::open_editor(*view_, *view_->core.selected, notes, c);
    }
    ASSERT_TRUE(app_.run_until([&] { return view_->dialogs.editor && view_->dialogs.editor->terminal; },
                               std::chrono::seconds(20)));
    win_->draw();
  }
  // The element is drawn, not clipped away, and lies inside the window.
  void on_screen(std::string_view id) {
    SCOPED_TRACE(std::string(id));
    const auto e = win_->get(id);
    EXPECT_TRUE(e.visible);
    EXPECT_PRED_FORMAT2(Inside, e.bounds, window());
    EXPECT_EQ(e.visible_bounds, e.bounds);
  }

  vn::TempDir tmp_ = *vn::TempDir::create("vn-min-window");
  test::ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<AppView> view_;
  std::optional<vn_ui::TestWindow> win_;
  int64_t project_ = 0;
  int64_t bot_ = 0;
};

TEST_F(MinWindow, TheHeaderKeepsEveryButtonInOrder) {
  const char* const order[] = {"bot-chip",   "toggle-sidebar", "toggle-right", "open-inbox",
                               "setup-offer", "open-settings",  "search"};
  float right = win_->bounds("header-title").right();
  for (const char* id : order) {
    on_screen(id);
    // Side by side, none over another.
    EXPECT_GE(win_->bounds(id).left(), right - 0.5f) << id;
    right = win_->bounds(id).right();
  }
  // The session's name gives way, cut.
  EXPECT_LT(win_->bounds("header-session").right(), win_->bounds("bot-chip").left() + 0.5f);
}

TEST_F(MinWindow, EveryPageShowsItsContentBesideTheSidePanels) {
  ASSERT_TRUE(view_->switches.sidebar && view_->switches.right_panel);
  // The workspace: the sidebar, the conversation with its composer, the right panel.
  for (const char* id : {"sidebar", "composer", "right-panel"}) on_screen(id);
  EXPECT_GE(win_->bounds("center").size.width, 300.f);

  view_->dialogs.setup_items = std::make_shared<const std::vector<settings::setup::SetupItem>>(
      std::vector<settings::setup::SetupItem>{{.id = "git", .title = "git", .why = "Worktrees", .required = true}});
  struct Page {
    std::string action;
    const char* box;    // the page's scrolling box
    const char* title;  // an element at its top
  };
  const Page pages[] = {
      {"open_inbox", "center", "inbox-back"},
      {"open_settings", "accounts-page", "accounts-title"},
      {fmt::format("open_profile {}", bot_), "profile-page", "profile-name"},
      {"open_advisor", "advisor-page", "adv-on"},
      {"open_mcp", "mcp-page", "mcp-title"},
      {"open_engines", "engines-page", "engines-subtitle"},
      {"open_setup", "setup-page", "setup-title"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.action);
    ASSERT_EQ(act(p.action), "ok");
    on_screen(p.box);
    // Not squeezed to a sliver: room for a sentence a line.
    EXPECT_GE(win_->bounds(p.box).size.width, 400.f);
    on_screen(p.title);
    if (std::string_view(p.box) != "center") on_screen("settings-nav-column");
    // The header stays whole on every page.
    for (const char* id : {"open-inbox", "open-settings", "search"}) on_screen(id);
  }
}

TEST_F(MinWindow, EveryDialogKeepsItsTitleCloseAndButtonsOnScreen) {
  struct Dialog {
    std::function<void()> open;
    std::vector<const char*> ids;
    const char* card;
  };
  const Dialog dialogs[] = {
      {[&] {
         auto c = cx();
         sessions::open_task_dialog(*view_, project_, c);
       },
       {"task-title", "task-close", "task-cancel", "task-send"},
       "task-dialog"},
      {[&] {
         auto c = cx();
         settings::scaffex_link::open_project_link(*view_, project_, c);
       },
       {"link-title", "link-skip", "link-register"},
       "link-dialog"},
      {[&] {
         auto c = cx();
         settings::mcp_page::open_mcp_dialog(*view_, *view_->core.selected, c);
       },
       {"mcp-dlg-title", "mcp-dlg-close", "mcp-dlg-add", "mcp-dlg-done"},
       "mcp-dialog"},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.card);
    d.open();
    ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
    win_->draw();
    on_screen(d.card);
    for (const char* id : d.ids) on_screen(id);
    // Closed by its close button, whatever it is.
    win_->click(d.ids[1]);
    win_->draw();
    EXPECT_FALSE(win_->exists(d.card));
  }
}

// Long names are cut with "…" and short ones keep a few glyphs; no item of a header runs out of
// its column: the window's header with the browser switch and the setup offer, and the
// conversation's header of a session on a 75-character branch, beside the browser panel or not.
TEST_F(MinWindow, HeaderItemsStayInTheirColumnsAndNamesKeepAFewGlyphs) {
  test::ScopedEnv browser_switch;
  browser_switch.set("VN_AGENT_BROWSER", "1");
  const std::string branch = "vn/" + std::string(72, 'b');
  const fs::path repo = tmp_.path() / "a-project-folder-with-a-long-name";
  view_->core.selected =
      *view_->core.store.create_session(project_, bot_, "tidy the price list", "t", branch, "main", repo, "");
  // What shows of a name cut to make room: a few glyphs and the "…".
  constexpr float kFewGlyphs = 40;
  for (const vn_ui::Size size : {kMin, vn_ui::Size{1280, 800}}) {
    for (const bool browser : {false, true}) {
      SCOPED_TRACE(fmt::format("{}x{}{}", size.width, size.height, browser ? " with the browser" : ""));
      ASSERT_EQ(act(browser ? "view_browser" : "view_term"), "ok");
      win_->resize(size);
      win_->window().refresh();
      win_->draw();

      // Each item inside `column`, left to right from `right` on, none over the one before.
      auto in_order = [&](std::initializer_list<const char*> items, vn_ui::Bounds column, float right) {
        for (const char* id : items) {
          SCOPED_TRACE(id);
          const auto b = win_->bounds(id);
          EXPECT_PRED_FORMAT2(Inside, b, column);
          EXPECT_GE(b.left(), right - 0.5f);
          right = b.right();
        }
      };
      in_order({"header-title", "header-session", "bot-chip", "toggle-sidebar", "toggle-right", "open-inbox",
                "setup-offer", "open-settings", "search", "view-switch"},
               win_->bounds("header"), win_->bounds("logo").right());
      for (const char* id : {"header-title", "header-session"})
        EXPECT_GE(win_->bounds(id).size.width, kFewGlyphs) << id;

      const auto column = win_->bounds("conversation-header");
      if (browser) {
        EXPECT_LE(column.right(), win_->bounds("browser-toolbar").left() + 0.5f);
      }
      in_order({"conversation-name", "conversation-branch", "conversation-status", "conversation-engine"}, column,
               column.left());
      for (const char* id : {"conversation-name", "conversation-branch"})
        EXPECT_GE(win_->bounds(id).size.width, kFewGlyphs) << id;
    }
  }
}

// A dialog takes what is typed the moment it opens (its first field has the focus) and closes on
// Escape, whether opened by a click or otherwise, with a field focused or none; the composer that
// had the focus before gets it back.
TEST_F(MinWindow, EveryDialogTakesTypingAtOnceAndClosesOnEscape) {
  struct Dialog {
    const char* name;
    std::function<void()> open;
    const char* card;
    const char* field;  // the field that takes the typing, after what the dialog put in it
    bool focus_back;    // the composer has the focus again once the dialog is closed
  };
  const Dialog dialogs[] = {
      {"new session from the project's +", [&] { win_->click(fmt::format("project-new-{}", project_)); },
       "task-dialog", "task.text", true},
      {"new session from the action", [&] { ASSERT_EQ(act(fmt::format("new_task {}", project_)), "ok"); },
       "task-dialog", "task.text", true},
      {"project link",
       [&] {
         auto c = cx();
         settings::scaffex_link::open_project_link(*view_, project_, c);
       },
       "link-dialog", "link.key", true},
      {"mcp servers, adding one",
       [&] {
         auto c = cx();
         settings::mcp_page::open_mcp_dialog(*view_, *view_->core.selected, c);
         ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
         win_->click("mcp-dlg-add");
       },
       "mcp-dialog", "mcp.name", false},
      {"mcp servers",
       [&] {
         auto c = cx();
         settings::mcp_page::open_mcp_dialog(*view_, *view_->core.selected, c);
       },
       "mcp-dialog", nullptr, true},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(act("focus chat.input"), "ok");
    d.open();
    ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
    win_->draw();
    ASSERT_TRUE(win_->exists(d.card));
    if (d.field) {
      const auto field = find_field(*view_, d.field);
      ASSERT_TRUE(field);
      const std::string before = field->text;
      win_->type("typed at once");
      EXPECT_EQ(field->text, before + "typed at once");
    }
    win_->key("escape");
    win_->draw();
    EXPECT_FALSE(win_->exists(d.card));
    if (d.focus_back) {
      EXPECT_TRUE(win_->window().is_focused(find_field(*view_, "chat.input")->focus_handle));
    }
  }
  EXPECT_FALSE(view_->dialogs.task_dialog);
  EXPECT_FALSE(view_->dialogs.mcp_dialog);
}

// Narrower than a dialog's own width (a window made smaller than its minimum by force): the
// dialog is held inside the window with a margin, its buttons and close button on screen.
TEST_F(MinWindow, ADialogIsNeverWiderThanTheWindow) {
  {
    auto c = cx();
    settings::mcp_page::open_mcp_dialog(*view_, *view_->core.selected, c);
  }
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  for (const vn_ui::Size size : {vn_ui::Size{800, 480}, vn_ui::Size{640, 480}}) {
    SCOPED_TRACE(size.width);
    win_->resize(size);
    win_->draw();
    const auto card = win_->bounds("mcp-dialog");
    EXPECT_PRED_FORMAT2(Inside, card, window());
    EXPECT_LE(card.size.width, size.width * kDialogMaxWidth + 0.5f);
    for (const char* id : {"mcp-dlg-title", "mcp-dlg-close", "mcp-dlg-add", "mcp-dlg-done"}) on_screen(id);
  }
  win_->click("mcp-dlg-close");
  EXPECT_FALSE(view_->dialogs.mcp_dialog);
}

// Each page and panel at the smallest size, with the sidebar shown and a session selected: the
// workspace with each tab of the right panel, with the file editor open, with the browser panel
// (and both), and every settings page, with and without a session.
TEST_F(MinWindow, EveryControlOfEveryPageAndPanelIsWithinReach) {
  test::ScopedEnv browser_switch;
  browser_switch.set("VN_AGENT_BROWSER", "1");
  const int64_t session = *view_->core.selected;
  auto open_editor = [&] { open_notes_in_editor(); };
  struct Scene {
    const char* name;
    std::function<void()> open;
    std::vector<const char*> controls;  // among those checked: what the scene is about
  };
  const Scene scenes[] = {
      {"files tab",
       [&] { ASSERT_EQ(act("right_tab files"), "ok"); },
       {"send-chat", "rtab-files", "files-refresh"}},
      {"git tab", [&] { ASSERT_EQ(act("right_tab git"), "ok"); }, {"send-chat", "rtab-git"}},
      {"activity tab", [&] { ASSERT_EQ(act("right_tab activity"), "ok"); }, {"send-chat", "rtab-activity"}},
      {"browser",
       [&] { ASSERT_EQ(act("view_browser"), "ok"); },
       {"send-chat", "browser-primary", "vp-desktop", "vp-mobile"}},
      {"browser and editor", open_editor, {"send-chat", "attach-files", "editor-close"}},
      // From here on the editor stays open: on the workspace beside the right panel, and waiting
      // behind the other pages.
      {"editor and right panel", [&] { ASSERT_EQ(act("view_term"), "ok"); }, {"send-chat", "editor-close"}},
      {"inbox", [&] { ASSERT_EQ(act("open_inbox"), "ok"); }, {"inbox-back"}},
      {"accounts", [&] { ASSERT_EQ(act("open_settings"), "ok"); }, {}},
      {"profile", [&] { ASSERT_EQ(act(fmt::format("open_profile {}", bot_)), "ok"); }, {}},
      {"advisor", [&] { ASSERT_EQ(act("open_advisor"), "ok"); }, {"adv-on"}},
      {"mcp",
       [&] { ASSERT_EQ(act("open_mcp"), "ok"); },
       {"mcp-scope-project", "mcp-scope-global", "mcp-add"}},
      {"mcp without a session",
       [&] {
         view_->core.selected.reset();
         win_->window().refresh();
       },
       {"mcp-scope-project", "mcp-scope-global", "mcp-add"}},
      {"engines", [&] { ASSERT_EQ(act("open_engines"), "ok"); }, {}},
      {"setup", [&] { ASSERT_EQ(act("open_setup"), "ok"); }, {}},
  };
  for (const auto& s : scenes) {
    SCOPED_TRACE(s.name);
    s.open();
    ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
    win_->draw();
    for (const char* id : s.controls) EXPECT_TRUE(win_->exists(id)) << id;
    every_control_within_reach();
  }

  // Wider, the editor pane sits between the conversation and the right panel as it always has;
  // back at the smallest size it takes the right panel's place again.
  view_->core.selected = session;
  view_->core.page = page::Workspace{};
  win_->window().refresh();
  win_->resize({1280, 800});
  for (const char* id : {"right-panel", "editor-pane", "send-chat"}) EXPECT_TRUE(win_->exists(id)) << id;
  EXPECT_NEAR(win_->bounds("center").size.width,
              1280 - kSidebarWidth - kEditorPaneMinWidth - kRightPanelWidth, 0.5f);
  win_->resize(kMin);
  EXPECT_FALSE(win_->exists("right-panel"));
  EXPECT_GE(win_->bounds("center").size.width, kConversationMinWidth);
  every_control_within_reach();
}

// With the editor open, the right panel shows only where the sidebar, the conversation, the
// editor and the panel all fit: the choice follows the window's width on every resize, across
// the line either way and by a single pixel too.
TEST_F(MinWindow, TheEditorOrTheRightPanelFollowsEveryResize) {
  open_notes_in_editor();
  const float line = kSidebarWidth + kConversationMinWidth + kEditorPaneMinWidth + kRightPanelWidth;
  ASSERT_EQ(line, 1260.f);
  struct Resize {
    float from, to;
  };
  const Resize resizes[] = {{1300, 1200}, {1300, 1250}, {1261, 1259},
                            {1259, 1260}, {1200, 1300}, {1024, 1440}};
  for (const auto& r : resizes) {
    SCOPED_TRACE(fmt::format("{} to {}", r.from, r.to));
    win_->resize({r.from, 800});
    EXPECT_EQ(win_->exists("right-panel"), r.from >= line);
    win_->resize({r.to, 800});
    const vn_ui::Bounds shown{{0, 0}, {r.to, 800}};
    EXPECT_EQ(win_->exists("right-panel"), r.to >= line);
    if (win_->exists("right-panel")) {
      EXPECT_PRED_FORMAT2(Inside, win_->bounds("right-panel"), shown);
    }
    for (const char* id : {"editor-pane", "center", "send-chat"}) {
      EXPECT_PRED_FORMAT2(Inside, win_->bounds(id), shown) << id;
    }
  }
}

// Where the editor pane takes the right panel's or the browser's place, a line says so:
// the switch the user turned on shows why nothing came, and the line goes with the switch.
TEST_F(MinWindow, TheEditorSaysWhosePlaceItTook) {
  test::ScopedEnv browser_switch;
  browser_switch.set("VN_AGENT_BROWSER", "1");
  open_notes_in_editor();
  struct Case {
    const char* name;
    std::vector<const char*> actions;
    vn_ui::Size size;
    const char* said;  // whose place the line names; nullptr: no line
  };
  const Case cases[] = {
      {"right panel on", {}, kMin, "the right panel's place"},
      {"right panel off", {"toggle_right"}, kMin, nullptr},
      {"right panel on again", {"toggle_right"}, kMin, "the right panel's place"},
      {"browser", {"view_browser"}, kMin, "the browser's place"},
      {"room for the right panel", {"view_term"}, {1280, 800}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* a : c.actions) ASSERT_EQ(act(a), "ok") << a;
    win_->resize(c.size);
    win_->draw();
    ASSERT_TRUE(win_->exists("editor-pane"));
    EXPECT_EQ(win_->exists("editor-displaced"), c.said != nullptr);
    if (!c.said) continue;
    EXPECT_NE(win_->text("editor-displaced").find(c.said), std::string::npos)
        << win_->text("editor-displaced");
    on_screen("editor-displaced");
    // Under the header whose switch was turned on, above the pane.
    const auto line = win_->bounds("editor-displaced");
    EXPECT_GE(line.top(), win_->bounds("header").bottom() - 0.5f);
    EXPECT_LE(line.bottom(), win_->bounds("editor-pane").top() + 0.5f);
  }
}

}  // namespace
}  // namespace vendrel::view
