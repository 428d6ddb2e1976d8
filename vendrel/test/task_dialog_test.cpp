// The new-task dialog as drawn: its title, the order of its parts, the sentence of a plain
// folder, and fields that sit in the dialog's own column with only their own border.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "vendrel/view/view.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::sessions {
namespace {

namespace fs = std::filesystem;

class TaskDialogView : public ::testing::Test {
 protected:
  TaskDialogView() {
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
  }
  void open(int64_t project) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    open_task_dialog(*view, project, cx);
    app.app().flush_effects();
    ASSERT_TRUE(view->dialogs.task_dialog);
  }
  // Where each text first occurs among the dialog's texts; fails when one is missing.
  std::vector<size_t> positions(const std::vector<std::string>& wanted) {
    const auto texts = win->texts("task-dialog");
    std::vector<size_t> at;
    for (const auto& w : wanted) {
      auto it = std::find(texts.begin(), texts.end(), w);
      EXPECT_NE(it, texts.end()) << w;
      at.push_back(static_cast<size_t>(it - texts.begin()));
    }
    return at;
  }

  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
};

TEST_F(TaskDialogView, AGitProjectAsksForBranchesThenTheTask) {
  auto& store = view->core.store;
  int64_t project = *store.add_project("/nonexistent/app", "app", "main");
  (void)store.create_bot("Dev Bot", "dispatcher");
  open(project);
  auto at = positions({"Give Dev Bot a task", "Dev Bot picks the engine and model that fit this task.",
                       "Base branch", "New branch",
                       "Run in its own git worktree, so agents never touch each other's files", "Task",
                       "Copies .env files and runs the project's setup script", "Cancel", "Send to bot"});
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(win->text("task.base/text"), "main");

  // Each field is its own bordered box, laid straight in the dialog's body (20 px inside the
  // card's 1 px border), not inside a second bordered box.
  const float inner_left = win->bounds("task-dialog").origin.x + 21;
  EXPECT_FLOAT_EQ(win->bounds("task.base").origin.x, inner_left);
  EXPECT_FLOAT_EQ(win->bounds("task.text").origin.x, inner_left);
  EXPECT_FLOAT_EQ(win->bounds("task.text").size.width, win->bounds("task-dialog").size.width - 42);
  // Base and new branch side by side.
  EXPECT_FLOAT_EQ(win->bounds("task.branch").origin.y, win->bounds("task.base").origin.y);
  EXPECT_GT(win->bounds("task.branch").origin.x, win->bounds("task.base").origin.x);

  // Without its own worktree nothing is copied.
  win->click("task-worktree");
  EXPECT_FALSE(view->dialogs.task_dialog->own_worktree);
  positions({"Runs the project's setup script"});
}

TEST_F(TaskDialogView, APlainFolderNamesTheRepositoriesInsideInOneSentence) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  auto& store = view->core.store;
  const fs::path plain = tmp->path() / "notes";
  int64_t empty = *store.add_project(plain, "notes", "");
  fs::create_directories(plain);
  const fs::path with_repos = tmp->path() / "work";
  fs::create_directories(with_repos / "api" / ".git");
  fs::create_directories(with_repos / "web" / ".git");
  int64_t folder = *store.add_project(with_repos, "work", "");

  const std::string sentence = "This folder is not a git repo, so the bot works in it directly (no branch or worktree).";
  struct Case {
    int64_t project;
    std::string text;
  };
  for (const Case& c : {Case{empty, sentence}, Case{folder, sentence + " Repos inside: api, web."}}) {
    open(c.project);
    view->dialogs.task_dialog->bot = 999;  // no such bot
    win->window().refresh();
    EXPECT_EQ(win->text("task-folder"), c.text);
    // The bot is unknown here: the dialog says so in its own words.
    auto at = positions({"Give the bot a task", "The bot picks the engine and model that fit this task.", c.text,
                         "Task", "Runs the project's setup script"});
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_FALSE(win->exists("task.base"));
    EXPECT_FALSE(win->exists("task-worktree"));
  }
}

}  // namespace
}  // namespace vendrel::sessions
