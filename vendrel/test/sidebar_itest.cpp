// The sidebar drawn headless from an in-memory store: projects, their sessions in each status,
// the clicks that fold a project, select a session and add folders through the picker.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/text.hpp"

namespace vendrel::sessions {
namespace {

using view::AppView;
using vn_core::store::SessionStatus;

TEST(Spinner, StepsEveryNinetyMillisecondsAndStartsBeforeTheEpoch) {
  const std::pair<int64_t, std::string> cases[] = {
      {-5, "⠋"}, {0, "⠋"}, {89, "⠋"}, {90, "⠙"}, {1000, "⠙"}, {899, "⠏"}, {900, "⠋"},
  };
  for (const auto& [ms, glyph] : cases) EXPECT_EQ(view::spinner_frame(ms), glyph) << ms;
}

// Projects of the same name show as much of the end of their paths as tells each from the others.
TEST(ProjectPlaces, TwinsShowAsMuchOfTheirPathAsTellsThemApart) {
  const char* listed[] = {"/a/app", "/b/app", "/src/tool", "/x/a/app", "/home/u/old/site", "/home/u/new/site"};
  std::vector<vn_core::store::Project> projects;
  for (const char* path : listed) {
    vn_core::store::Project p;
    p.path = path;
    p.name = std::filesystem::path(path).filename().string();
    projects.push_back(std::move(p));
  }
  EXPECT_EQ(project_places(projects), (std::vector<std::string>{"/a/app", "/b/app", "", "\u2026/a/app",
                                                               "\u2026/old/site", "\u2026/new/site"}));
}

class Sidebar : public ::testing::Test {
 protected:
  Sidebar() {
    auto s = vn_core::store::Store::in_memory();
    EXPECT_TRUE(s);
    view = std::make_shared<AppView>(std::move(*s), std::chrono::steady_clock::now());
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->resize({1400, 900});
    win->draw();
  }
  vn_core::store::Store& store() { return view->core.store; }
  // Draws again after the store was written behind the view's back.
  void redraw() {
    vn_ui::Context(app.app(), &win->window(), view.get()).notify();
    win->draw();
  }

  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
};

TEST_F(Sidebar, NoProjectShowsTheHint) {
  EXPECT_EQ(win->text("project-empty"), "Add a folder or git repo to start.");
  EXPECT_TRUE(win->exists("add-project"));
}

// The engine chip and the status share one line of the row: neither wraps, the status is drawn
// whole, and nothing is drawn past the row's edge (a long engine name is cut instead).
TEST_F(Sidebar, EngineChipAndStatusStayOnOneLine) {
  int64_t project = *store().add_project("/src/app", "app", "main");
  int64_t bot = *store().create_bot("Dev Bot", "engineer");
  const std::pair<std::string, SessionStatus> rows[] = {
      {"Bot decides", SessionStatus::Ready},
      {"Claude Code \u00b7 claude-opus-4-1-20250805", SessionStatus::NeedsApproval},
      {"codex", SessionStatus::Running},
  };
  std::vector<int64_t> ids;
  for (const auto& [engine, status] : rows) {
    int64_t id = *store().create_session(project, bot, "s", "t", "feat/x", "main", "/src/app/.worktrees/x", engine);
    ASSERT_TRUE(store().set_session_status(id, status));
    ids.push_back(id);
  }
  redraw();
  // One line of the small text: the chip of a short engine name.
  const float line = win->bounds(fmt::format("session-{}/engine", ids[2])).size.height;
  ASSERT_GT(line, 0);
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    const auto row = win->bounds(fmt::format("session-{}", id));
    for (const char* part : {"engine", "status"}) {
      const auto b = win->bounds(fmt::format("session-{}/{}", id, part));
      EXPECT_LT(b.size.height, 1.5f * line) << part;
      EXPECT_LE(b.right(), row.right()) << part;
    }
    EXPECT_LE(win->bounds(fmt::format("session-{}/engine", id)).right(),
              win->bounds(fmt::format("session-{}/status", id)).left());
  }
  // "Ready to review" is as wide as the text it shows: not cut.
  vn_ui::TextStyle small;
  small.size = 12;
  const float whole = app.app().text().shape_line("Ready to review", small)->size().width;
  EXPECT_GE(win->bounds(fmt::format("session-{}/status", ids[0])).size.width + 0.5f, whole);
}

TEST_F(Sidebar, SessionsShowStatusBranchCountsAndOnlyOpenProjectsListThem) {
  // Folders that are there: one that is gone offers no new session (worktree_gone_itest).
  auto src = vn::TempDir::create("sidebar-src");
  ASSERT_TRUE(src);
  for (const char* name : {"app", "empty", "notes"}) std::filesystem::create_directories(src->path() / name);
  int64_t app_p = *store().add_project(src->path() / "app", "app", "main");
  int64_t empty_p = *store().add_project(src->path() / "empty", "empty", "main");
  int64_t folder_p = *store().add_project(src->path() / "notes", "notes", "");
  int64_t bot = *store().create_bot("Dev Bot", "engineer");
  struct Row {
    SessionStatus status;
    std::string label;
  };
  const Row rows[] = {
      {SessionStatus::Starting, "Starting"},
      {SessionStatus::Running, "Running"},
      {SessionStatus::NeedsApproval, "Needs approval"},
      {SessionStatus::Ready, "Ready to review"},
      {SessionStatus::Failed, "Failed"},
  };
  std::vector<int64_t> ids;
  for (const auto& r : rows) {
    int64_t id = *store().create_session(app_p, bot, "s " + r.label, "t", "feat/" + r.label, "main",
                                         "/src/app/.worktrees/x", "claude");
    ASSERT_TRUE(store().set_session_status(id, r.status));
    ids.push_back(id);
  }
  int64_t archived = *store().create_session(app_p, bot, "old", "t", "old", "main", "/w", "claude");
  ASSERT_TRUE(store().set_session_status(archived, SessionStatus::Archived));
  int64_t plain = *store().create_session(folder_p, bot, "plain", "t", "", "", src->path() / "notes", "codex");
  ASSERT_NE(plain, 0);
  view->panels.session_changes[ids[1]] = {{"M", "a", 3, 1}, {"?", "b", 4, 0}};
  view->bots.thinking.insert(ids[2]);
  redraw();

  EXPECT_EQ(win->texts(fmt::format("project-{}", app_p)).back(), "5");  // the archived one is not counted
  EXPECT_EQ(win->texts(fmt::format("project-{}", empty_p)).back(), "0");
  EXPECT_TRUE(win->exists(fmt::format("project-first-{}", empty_p)));
  EXPECT_FALSE(win->exists(fmt::format("session-{}", archived)));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto texts = win->texts(fmt::format("session-{}", ids[i]));
    EXPECT_EQ(texts.back(), rows[i].label);  // a busy session still shows its stored status
  }
  auto counted = win->texts(fmt::format("session-{}", ids[1]));
  EXPECT_NE(std::find(counted.begin(), counted.end(), "+7"), counted.end());
  EXPECT_NE(std::find(counted.begin(), counted.end(), "\u22121"), counted.end());
  auto busy = win->texts(fmt::format("session-{}", ids[2]));
  EXPECT_EQ(busy.front().size(), std::string("⠋").size());  // a spinner glyph before the name
  EXPECT_EQ(busy[1], "s Needs approval");
  // A plain folder's session shows "folder" where the branch would be.
  EXPECT_EQ(win->texts(fmt::format("session-{}", plain)),
            (std::vector<std::string>{"plain", "DB", "folder", "+0", "\u22120", "codex", "Starting"}));

  // Folding the project hides its sessions; a second click brings them back.
  win->click(fmt::format("project-{}", app_p));
  win->draw();
  EXPECT_FALSE(win->exists(fmt::format("session-{}", ids[0])));
  EXPECT_FALSE(store().projects()->front().expanded);
  win->click(fmt::format("project-{}", app_p));
  win->draw();
  EXPECT_TRUE(win->exists(fmt::format("session-{}", ids[0])));

  // The first-session link opens the task dialog for its project; the dialog holds the input.
  win->click(fmt::format("project-first-{}", empty_p));
  win->draw();
  ASSERT_TRUE(view->dialogs.task_dialog);
  EXPECT_EQ(view->dialogs.task_dialog->project, empty_p);
  win->click("task-send");
  win->draw();
  EXPECT_EQ(win->text("task-error"), "Describe the task first.");
  win->click("task-cancel");
  win->draw();
  EXPECT_FALSE(view->dialogs.task_dialog);
  EXPECT_FALSE(win->exists("task-dialog"));
  for (const auto& f : view->core.fields) EXPECT_FALSE(f.id.starts_with("task.")) << f.id;
  win->click(fmt::format("project-new-{}", app_p));
  win->draw();
  ASSERT_TRUE(view->dialogs.task_dialog);
  EXPECT_EQ(view->dialogs.task_dialog->project, app_p);
  win->click("task-close");
  win->draw();

  win->click(fmt::format("session-{}", ids[3]));
  EXPECT_EQ(view->core.selected, ids[3]);
  EXPECT_EQ(*store().get_kv("selected_session"), std::optional<std::string>(std::to_string(ids[3])));
}

TEST_F(Sidebar, ThePickerAsksForSeveralFoldersAndAddsThem) {
  auto dir = vn::TempDir::create("sidebar-test");
  ASSERT_TRUE(dir);
  win->click("add-project");
  auto& prompt = win->log().prompt;
  ASSERT_TRUE(prompt);
  EXPECT_FALSE(prompt->files);
  EXPECT_TRUE(prompt->directories);
  EXPECT_TRUE(prompt->multiple);
  EXPECT_EQ(prompt->prompt, "Add project");
  win->answer_prompt(std::vector<std::filesystem::path>{dir->path(), dir->path() / "missing"});
  win->draw();
  ASSERT_EQ(store().projects()->size(), 1u);
  EXPECT_EQ(win->text("add-project-error"), (dir->path() / "missing").string() + " is not a folder");
}

// What the window's thread was asked to wait for while it drew (the guard of the test build).
std::vector<std::string> g_waits;
void note_wait(std::string_view what) { g_waits.emplace_back(what); }

// A project's folder is looked at in the background, never while the sidebar is drawn (a folder on
// a hung network mount would stall the window): the frame drawn right after the folder went still
// shows it, the look's answer then shows "Folder gone", and the folder back in its place is seen
// the same way.
TEST_F(Sidebar, AProjectsFolderIsLookedAtOffTheWindowThreadAndShownGoneWhenTheAnswerComes) {
  ASSERT_TRUE(vn::window_thread_guard_enabled());
  auto dir = vn::TempDir::create("sidebar-gone");
  ASSERT_TRUE(dir);
  const std::filesystem::path folder = dir->path() / "app";
  std::filesystem::create_directories(folder);
  const std::string id = std::to_string(*store().add_project(folder, "app", "main"));
  redraw();
  ASSERT_TRUE(win->exists("project-" + id));
  EXPECT_FALSE(win->exists("project-gone-" + id));
  EXPECT_TRUE(win->exists("project-new-" + id));

  const auto previous = vn::set_window_thread_guard_handler(note_wait);
  g_waits.clear();
  // One frame on the window's thread, with no background work let in before it.
  auto frame_on_window_thread = [&] {
    vn_ui::Context(app.app(), &win->window(), view.get()).notify();
    vn::WindowThreadScope window;
    win->window().draw();
  };
  std::filesystem::rename(folder, dir->path() / "moved");
  frame_on_window_thread();
  EXPECT_TRUE(win->window().find_matches("project-gone-" + id).empty()) << "the frame looked at the disk";
  EXPECT_FALSE(win->window().find_matches("project-new-" + id).empty());
  // The answer comes from the background and redraws the row.
  win->draw();
  EXPECT_EQ(win->texts("project-gone-" + id), (std::vector<std::string>{"Folder gone", "Add its new place\u2026"}));
  EXPECT_FALSE(win->exists("project-new-" + id));

  std::filesystem::rename(dir->path() / "moved", folder);
  frame_on_window_thread();
  EXPECT_FALSE(win->window().find_matches("project-gone-" + id).empty());
  win->draw();
  EXPECT_FALSE(win->exists("project-gone-" + id));
  EXPECT_TRUE(win->exists("project-new-" + id));
  vn::set_window_thread_guard_handler(previous);
  EXPECT_EQ(g_waits, std::vector<std::string>{});
}

// Five hundred sessions in twenty open projects: only the rows in view are drawn, a frame in
// which nothing changed draws none again, a change draws the rows it touches, and rows added
// above what is shown leave the view where it is.
TEST_F(Sidebar, ManySessionsAreAVirtualListOfKeptRows) {
  const int64_t bot = *store().create_bot("Dev Bot", "engineer");
  std::vector<int64_t> projects;
  std::vector<std::vector<int64_t>> sessions;
  for (int p = 0; p < 20; ++p) {
    projects.push_back(*store().add_project(fmt::format("/src/p{}", p), fmt::format("p{}", p), "main"));
    sessions.emplace_back();
    for (int i = 0; i < 25; ++i) {
      sessions.back().push_back(*store().create_session(projects.back(), bot, fmt::format("s{}-{}", p, i), "t",
                                                        fmt::format("b{}-{}", p, i), "main", "/w", "claude"));
    }
  }
  redraw();
  const SidebarCache& cache = *view->panels.sidebar;
  ASSERT_EQ(cache.list.item_count(), 20u * 26u);
  EXPECT_TRUE(win->exists(fmt::format("session-{}", sessions[0][0])));
  EXPECT_FALSE(win->exists(fmt::format("session-{}", sessions[19][24])));
  EXPECT_LT(win->find_all("session-").size(), 30u);
  const uint64_t built = cache.rows_built;
  EXPECT_LT(built, 40u);

  // Frames of the ticker draw no row again.
  for (int i = 0; i < 3; ++i) redraw();
  EXPECT_EQ(cache.rows_built, built);

  // Selecting a session draws it and nothing else again.
  win->click(fmt::format("session-{}", sessions[0][2]));
  win->draw();
  EXPECT_EQ(cache.rows_built, built + 1);

  // Scrolled to the end: the last project's last session is there.
  for (int i = 0; i < 400 && !win->exists(fmt::format("session-{}", sessions[19][24])); ++i) {
    win->scroll("project-list", vn_ui::ScrollDelta::pixels(0, -4000));
  }
  ASSERT_TRUE(win->exists(fmt::format("session-{}", sessions[19][24])));
  EXPECT_FALSE(win->exists(fmt::format("session-{}", sessions[0][0])));

  // A status written to the store shows at the next frame.
  ASSERT_TRUE(store().set_session_status(sessions[19][24], SessionStatus::Failed));
  redraw();
  EXPECT_EQ(win->texts(fmt::format("session-{}", sessions[19][24])).back(), "Failed");

  // A session added to the first project, far above, moves nothing that is shown.
  view->panels.sidebar->list.scroll_to_item(10 * 26 + 5);
  redraw();
  const int64_t top = sessions[10][4];
  ASSERT_TRUE(win->exists(fmt::format("session-{}", top)));
  const auto before = win->bounds(fmt::format("session-{}", top));
  const int64_t added = *store().create_session(projects[0], bot, "new", "t", "new", "main", "/w", "claude");
  redraw();
  EXPECT_EQ(view->panels.sidebar->list.item_count(), 20u * 26u + 1u);
  EXPECT_FALSE(win->exists(fmt::format("session-{}", added)));
  ASSERT_TRUE(win->exists(fmt::format("session-{}", top)));
  EXPECT_EQ(win->bounds(fmt::format("session-{}", top)).origin.y, before.origin.y);

  // Folding a project takes its rows out of the list.
  ASSERT_TRUE(store().set_project_expanded(projects[10], false));
  redraw();
  EXPECT_EQ(view->panels.sidebar->list.item_count(), 19u * 26u + 2u);
  EXPECT_FALSE(win->exists(fmt::format("session-{}", top)));
}

}  // namespace
}  // namespace vendrel::sessions
