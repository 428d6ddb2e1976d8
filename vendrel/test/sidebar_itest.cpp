// The sidebar drawn headless from an in-memory store: projects, their sessions in each status,
// the clicks that fold a project, select a session and add folders through the picker.
#include <gtest/gtest.h>

#include "vendrel/app/view.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::workspace {
namespace {

using view::AppView;
using vn_core::store::SessionStatus;

TEST(Spinner, StepsEveryNinetyMillisecondsAndStartsBeforeTheEpoch) {
  const std::pair<int64_t, std::string> cases[] = {
      {-5, "⠋"}, {0, "⠋"}, {89, "⠋"}, {90, "⠙"}, {1000, "⠙"}, {899, "⠏"}, {900, "⠋"},
  };
  for (const auto& [ms, glyph] : cases) EXPECT_EQ(spinner_frame(ms), glyph) << ms;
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

TEST_F(Sidebar, SessionsShowStatusBranchCountsAndOnlyOpenProjectsListThem) {
  int64_t app_p = *store().add_project("/src/app", "app", "main");
  int64_t empty_p = *store().add_project("/src/empty", "empty", "main");
  int64_t folder_p = *store().add_project("/src/notes", "notes", "");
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
  int64_t plain = *store().create_session(folder_p, bot, "plain", "t", "", "", "/src/notes", "codex");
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

}  // namespace
}  // namespace vendrel::workspace
