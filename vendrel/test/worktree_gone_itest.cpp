// A session's worktree removed behind the workbench's back, on a real repository: the banner with
// the path, the panels that say the folder is gone instead of "No changes", the shell that is not
// started in it, and the two ways out: the worktree made again from the branch, or the session
// archived.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/action_reply.hpp"
#include "support/git_repo.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vendrel/view/input.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::sessions {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::put;
using vn_core::store::SessionStatus;

class WorktreeGone : public ::testing::Test {
 protected:
  WorktreeGone() {
    repo = fs::canonical(tmp.path()) / "repo";
    test::init_repo(repo);
    worktree = repo / ".worktrees" / "feat-a";
    EXPECT_TRUE(vn_git::add_worktree(repo, worktree, "feat/a", "main"));
    put(worktree / "work.txt", "done\n");
    git_in(worktree, {"add", "-A"});
    git_in(worktree, {"commit", "-q", "-m", "work"});

    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto& s = view->core.store;
    project = *s.add_project(repo, "repo", "main");
    session = *s.create_session(project, s.bots()->front().id, "a", "task", "feat/a", "main", worktree, "claude");
    view->core.selected = session;
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
  }
  std::string action(const std::string& line) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = view->run_ui_action(line, cx);
    app.app().flush_effects();
    return reply;
  }
  // An action whose reply comes once its background work has ended.
  std::string awaited(std::string_view line) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = test::run_action(app, *view, line, cx);
    app.app().flush_effects();
    return reply;
  }
  void redraw() {
    win->window().refresh();
    win->draw();
  }

  vn::TempDir tmp = *vn::TempDir::create("worktree-gone");
  fs::path repo;
  fs::path worktree;
  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  int64_t project = 0;
  int64_t session = 0;
};

TEST_F(WorktreeGone, TheSessionSaysSoAndTheWorktreeComesBackFromItsBranch) {
  EXPECT_FALSE(win->exists("worktree-missing"));
  fs::remove_all(worktree);
  redraw();
  ASSERT_TRUE(win->exists("worktree-missing"));
  EXPECT_EQ(win->text("worktree-missing-path"), worktree.string());
  EXPECT_EQ(win->text("worktree-recreate"), "Recreate from feat/a");
  // Neither tab shows an empty folder or "No changes".
  for (auto tab : {view::RightTab::Files, view::RightTab::Git}) {
    view->switches.right_tab = tab;
    redraw();
    EXPECT_EQ(win->text("worktree-gone"), fmt::format("The worktree {} is gone.", worktree.string()));
    EXPECT_FALSE(win->exists("files-panel") || win->exists("git-panel"));
  }
  EXPECT_EQ(action("open_shell"), fmt::format("error The worktree {} is gone.", worktree.string()));
  EXPECT_FALSE(view->panels.shells.contains(session));

  win->click("worktree-recreate");
  ASSERT_TRUE(app.run_until([&] { return !view->panels.worktree_repairs.contains(session); }));
  redraw();
  EXPECT_FALSE(win->exists("worktree-missing"));
  EXPECT_FALSE(win->exists("worktree-gone"));
  EXPECT_EQ(vn_git::current_branch(worktree), "feat/a");
  EXPECT_TRUE(fs::exists(worktree / "work.txt"));  // the branch's commits are there
}

TEST_F(WorktreeGone, AFailedRecreationIsShownAndArchivingTakesTheSessionAway) {
  fs::remove_all(worktree);
  // The branch went too: nothing to check out.
  git_in(repo, {"worktree", "prune"});
  git_in(repo, {"branch", "-D", "feat/a"});
  redraw();
  win->click("worktree-recreate");
  ASSERT_TRUE(app.run_until([&] {
    auto it = view->panels.worktree_repairs.find(session);
    return it != view->panels.worktree_repairs.end() && it->second.has_value();
  }));
  redraw();
  EXPECT_EQ(win->text("worktree-error"),
            "Could not recreate the worktree: the branch feat/a no longer exists");
  EXPECT_FALSE(fs::exists(worktree));

  win->click("worktree-archive");
  EXPECT_EQ(view->core.store.session(session)->status, SessionStatus::Archived);
  EXPECT_FALSE(view->core.selected);
  redraw();
  EXPECT_FALSE(win->exists(fmt::format("session-{}", session)));
  EXPECT_FALSE(win->exists("worktree-missing"));
}

TEST_F(WorktreeGone, AProjectFolderThatWentIsToldAsSuchWithWhatCanBeDone) {
  // Moved away whole, the worktrees with it: git in the old place cannot even start.
  const fs::path moved = repo.parent_path() / "repo-moved";
  fs::rename(repo, moved);
  redraw();
  ASSERT_TRUE(win->exists("worktree-missing"));
  EXPECT_EQ(win->text("project-gone-title"), "The folder of project repo is gone.");
  EXPECT_EQ(win->text("worktree-missing-path"), repo.string());
  EXPECT_FALSE(win->exists("worktree-recreate"));
  EXPECT_TRUE(win->exists("worktree-archive"));

  // A new task names the cause, whether it would get a worktree or run in the project folder.
  const std::string gone = fmt::format(
      "The folder of project repo is gone: {}. Move it back there, or add its new place as a project.", repo.string());
  for (const bool own : {true, false}) {
    ASSERT_EQ(action(fmt::format("new_task {}", project)), "ok");
    if (!own) {
      ASSERT_EQ(action("task_worktree"), "ok");
      ASSERT_FALSE(view->dialogs.task_dialog->own_worktree);
    }
    ASSERT_EQ(action("set_field task.text do the task"), "ok");
    ASSERT_EQ(action("set_field task.branch care/four"), "ok");
    EXPECT_EQ(awaited("task_send"), "error " + gone) << "own worktree: " << own;
    EXPECT_EQ(view->dialogs.task_dialog->error, gone);
    EXPECT_EQ(action("task_close"), "ok");
  }
  EXPECT_EQ(view->core.store.sessions()->size(), 1u);

  // Its new place goes in through the sidebar's path field, even with the sidebar hidden.
  view->switches.sidebar = false;
  redraw();
  win->click("project-gone-add");
  redraw();
  EXPECT_TRUE(view->switches.sidebar);
  EXPECT_TRUE(view->switches.adding_project);
  ASSERT_TRUE(view::find_field(*view, "sidebar.project"));

  // Moved back, the session goes on where it was.
  fs::rename(moved, repo);
  redraw();
  EXPECT_FALSE(win->exists("worktree-missing"));
}

// After the folder moved and its new place was added, the sidebar lists two projects of the same
// name: the one whose folder is gone says so and offers the banner's way out, not a first session
// that would be refused, and each shows as much of its path as tells it from the other.
TEST_F(WorktreeGone, TheSidebarTellsAProjectWhoseFolderIsGoneFromItsNewPlace) {
  {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    archive_session(*view, session, cx);
  }
  ASSERT_EQ(view->core.store.session(session)->status, SessionStatus::Archived);
  const fs::path moved = repo.parent_path() / "elsewhere" / "repo";
  fs::create_directories(moved.parent_path());
  fs::rename(repo, moved);
  redraw();
  const std::string old = std::to_string(project);
  ASSERT_TRUE(win->exists("project-" + old));
  EXPECT_FALSE(win->exists("project-first-" + old));
  EXPECT_FALSE(win->exists("project-new-" + old));
  EXPECT_EQ(win->texts("project-gone-" + old), (std::vector<std::string>{"Folder gone", "Add its new place\u2026"}));
  // Whole, inside the sidebar.
  const auto add = win->get("project-gone-add-" + old);
  EXPECT_EQ(add.visible_bounds, add.bounds);
  EXPECT_LE(add.bounds.right(), win->bounds("sidebar").right());
  // Its name alone tells it from no other yet.
  EXPECT_FALSE(win->exists("project-place-" + old));

  win->click("project-gone-add-" + old);
  EXPECT_TRUE(view->switches.adding_project);
  ASSERT_TRUE(view::find_field(*view, "sidebar.project"));
  EXPECT_EQ(awaited(fmt::format("add_project {}", moved.string())), "ok");
  auto projects = view->core.store.projects();
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 2u);
  const std::string added = std::to_string(projects->back().id);
  EXPECT_EQ(projects->back().name, "repo");
  redraw();
  EXPECT_EQ(win->text("project-place-" + old), fmt::format("\u2026/{}/repo", repo.parent_path().filename().string()));
  EXPECT_EQ(win->text("project-place-" + added), "\u2026/elsewhere/repo");
  EXPECT_TRUE(win->exists("project-gone-" + old));
  EXPECT_FALSE(win->exists("project-gone-" + added));
  EXPECT_EQ(win->text("project-first-" + added), "Start the first session");
  EXPECT_TRUE(win->exists("project-new-" + added));

  // Moved back, the old one is a project like any other again.
  fs::rename(moved, repo);
  redraw();
  EXPECT_FALSE(win->exists("project-gone-" + old));
  EXPECT_TRUE(win->exists("project-first-" + old));
  EXPECT_TRUE(win->exists("project-new-" + old));
}

// The bot of a session whose project folder went says what the banner says, and the advice works
// when followed: the project added at the new place takes a new session, and this one is archived.
TEST_F(WorktreeGone, TheBotGivesTheBannersAdviceAndFollowedItWorks) {
  const fs::path moved = repo.parent_path() / "moved" / "repo";
  fs::create_directories(moved.parent_path());
  fs::rename(repo, moved);
  redraw();
  const std::string advice = win->text("worktree-missing-advice");
  auto last_note = [&] {
    std::string last;
    const auto messages = view->core.store.messages(session);
    for (const auto& m : *messages) {
      if (m.role == "system") last = m.body.value("text", "");
    }
    return last;
  };
  const std::string said = fmt::format("The folder of project repo is gone: {}. {}", repo.string(), advice);
  ASSERT_EQ(action("chat hello"), "ok");
  EXPECT_EQ(last_note(), said);
  EXPECT_NE(advice.find("start a new session there"), std::string::npos) << advice;

  // Its new place added as a project: this session still cannot go on, and still says so.
  EXPECT_EQ(awaited(fmt::format("add_project {}", moved.string())), "ok");
  const int64_t added = view->core.store.projects()->back().id;
  ASSERT_NE(added, project);
  ASSERT_EQ(action("chat hello again"), "ok");
  EXPECT_EQ(last_note(), said);
  // A new session there starts, and this one is archived.
  ASSERT_EQ(action(fmt::format("new_task {}", added)), "ok");
  ASSERT_EQ(action("set_field task.text go on with the work"), "ok");
  ASSERT_EQ(action("set_field task.branch feat/again"), "ok");
  EXPECT_EQ(awaited("task_send"), "ok");
  auto sessions = *view->core.store.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions.back().project_id, added);
  EXPECT_TRUE(fs::is_directory(sessions.back().worktree)) << sessions.back().worktree;
  view->core.selected = session;
  redraw();
  win->click("worktree-archive");
  EXPECT_EQ(view->core.store.session(session)->status, SessionStatus::Archived);
}

TEST_F(WorktreeGone, ASessionInTheProjectFolderCanOnlyBeArchived) {
  const fs::path folder = fs::canonical(tmp.path()) / "notes";
  fs::create_directories(folder);
  auto& s = view->core.store;
  int64_t plain_project = *s.add_project(folder, "notes", "");
  int64_t plain = *s.create_session(plain_project, s.bots()->front().id, "n", "task", "", "", folder, "claude");
  view->core.selected = plain;
  fs::remove_all(folder);
  redraw();
  ASSERT_TRUE(win->exists("worktree-missing"));
  EXPECT_FALSE(win->exists("worktree-recreate"));
  EXPECT_TRUE(win->exists("worktree-archive"));
}

}  // namespace
}  // namespace vendrel::sessions
