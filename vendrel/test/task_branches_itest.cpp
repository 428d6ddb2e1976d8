// The new-task dialog against repositories that make branch and worktree creation go wrong:
// branch names git would misread, names that give the same folder, a repository without a
// commit, and submodules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/action_reply.hpp"
#include "support/git_repo.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vn_base/fs.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::sessions {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::put;
using view::AppView;

// Submodules from local folders come over git's file transport, which a submodule clone may use
// only when allowed. Set before main, while the process has one thread.
struct AllowFileSubmodules {
  AllowFileSubmodules() {
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", "protocol.file.allow", 1);
    ::setenv("GIT_CONFIG_VALUE_0", "always", 1);
  }
} allow_file_submodules;

class TaskBranches : public ::testing::Test {
 protected:
  TaskBranches() {
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
    auto dir = vn::TempDir::create("task-branches");
    EXPECT_TRUE(dir);
    tmp = std::move(*dir);
    repo = fs::canonical(tmp.path()) / "app";
  }
  int64_t add_project(const fs::path& folder) {
    auto added =
        view->core.store.add_project(folder, folder.filename().string(), vn_git::base_branch(folder));
    EXPECT_TRUE(added);
    return added ? *added : 0;
  }
  std::string run(std::string_view text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = test::run_action(app, *view, text, cx);
    app.app().flush_effects();
    return reply;
  }
  std::string send(int64_t project, const std::string& branch, const std::string& base = "") {
    EXPECT_EQ(run(fmt::format("new_task {}", project)), "ok");
    EXPECT_EQ(run("set_field task.text do the task"), "ok");
    EXPECT_EQ(run("set_field task.branch " + branch), "ok");
    if (!base.empty()) {
      EXPECT_EQ(run("set_field task.base " + base), "ok");
    }
    return run("task_send");
  }
  // The dialog closed (nullopt) or its error once the background half is done.
  std::optional<std::string> settle() {
    EXPECT_TRUE(app.run_until([&] {
      return !view->dialogs.task_dialog ||
             (!view->dialogs.task_dialog->working && view->dialogs.task_dialog->error);
    }));
    if (view->dialogs.task_dialog) return view->dialogs.task_dialog->error;
    return std::nullopt;
  }
  std::vector<std::string> events_of(int64_t session) {
    std::vector<std::string> texts;
    if (auto events = view->core.store.events(session)) {
      for (const auto& e : *events) texts.push_back(e.text);
    }
    return texts;
  }
  std::vector<std::string> branches() {
    auto out = git_in(repo, {"branch", "--format=%(refname:short)"});
    std::vector<std::string> names;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      names.push_back(out.substr(at, end - at));
      at = end == std::string::npos ? out.size() : end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  vn::TempDir tmp;
  fs::path repo;
};

TEST_F(TaskBranches, ANameGitWouldMisreadIsRefusedInOurOwnWords) {
  test::init_repo(repo);
  git_in(repo, {"branch", "release"});
  git_in(repo, {"checkout", "-q", "-b", "previous"});
  git_in(repo, {"checkout", "-q", "main"});
  const int64_t project = add_project(repo);

  // Refused at once, before any git command takes the name: as an option, "-D" would delete the
  // base branch.
  for (const std::string name : {"-D", "-x", "--force"}) {
    EXPECT_EQ(send(project, name, "release"),
              fmt::format("error Branch {} is not a valid branch name. Pick another name.", name));
  }
  // Refused by git's own rules, checked in the background before anything is made.
  for (const std::string name : {"a..b", "x.lock", "feat/ a", "@{-1}"}) {
    const std::string refusal = fmt::format("Branch {} is not a valid branch name. Pick another name.", name);
    EXPECT_EQ(send(project, name, "release"), "error " + refusal) << name;
    EXPECT_EQ(settle(), refusal);
  }
  EXPECT_EQ(branches(), (std::vector<std::string>{"main", "previous", "release"}));
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
  EXPECT_TRUE(view->core.store.sessions()->empty());

  // The same dialog then makes the session from a good name.
  ASSERT_EQ(send(project, "feat/ok", "release"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  EXPECT_EQ(vn_git::current_branch(repo / ".worktrees/feat-ok"), "feat/ok");
}

TEST_F(TaskBranches, BranchesThatGiveTheSameFolderGetFoldersOfTheirOwn) {
  test::init_repo(repo);
  const int64_t project = add_project(repo);
  // A folder of that name that is not a worktree at all, with someone's files in it.
  put(repo / ".worktrees/fix/notes.txt", "mine\n");

  const std::pair<std::string, std::string> cases[] = {
      {"feat/a", "feat-a"}, {"feat-a", "feat-a-2"}, {"FEAT/A", "feat-a-3"}, {"fix", "fix-2"}};
  for (const auto& [branch, folder] : cases) {
    ASSERT_EQ(send(project, branch), "ok") << branch;
    ASSERT_EQ(settle(), std::nullopt) << branch;
    const auto s = view->core.store.sessions()->back();
    EXPECT_EQ(s.branch, branch);
    EXPECT_EQ(s.worktree, repo / ".worktrees" / folder);
    EXPECT_EQ(vn_git::current_branch(s.worktree), branch);
  }
  EXPECT_EQ(test::git_in(repo / ".worktrees/fix", {"rev-parse", "--show-toplevel"}), repo.string());
  EXPECT_EQ(branches(), (std::vector<std::string>{"FEAT/A", "feat-a", "feat/a", "fix", "main"}));

  // A folder removed behind git's back is still git's: the next one with that name goes beside it.
  fs::remove_all(repo / ".worktrees/feat-a");
  ASSERT_EQ(send(project, "feat.a"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  EXPECT_EQ(view->core.store.sessions()->back().worktree, repo / ".worktrees/feat-a-4");
}

TEST_F(TaskBranches, ARepositoryWithoutACommitOffersTheProjectFolder) {
  fs::create_directories(repo);
  git_in(repo, {"init", "-q", "-b", "trunk"});
  put(repo / "draft.txt", "first words\n");
  const int64_t project = add_project(repo);

  const std::string no_commit =
      "This repository has no commit yet, so a worktree has nothing to start from. Run the task in the "
      "project folder instead, without a worktree.";
  EXPECT_EQ(send(project, "feat/x"), "error " + no_commit);
  EXPECT_EQ(settle(), no_commit);
  EXPECT_EQ(git_in(repo, {"branch", "--list"}), "");
  win->draw();
  ASSERT_TRUE(win->exists("task-here"));
  win->click("task-here");
  app.app().flush_effects();
  ASSERT_EQ(settle(), std::nullopt);
  const auto s = view->core.store.sessions()->back();
  EXPECT_EQ(s.worktree, repo);
  EXPECT_EQ(s.branch, "trunk");
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
  // What the session made shows as its changes, though there is no commit to compare with.
  ASSERT_TRUE(app.run_until([&] {
    auto it = view->panels.session_changes.find(s.id);
    return it != view->panels.session_changes.end() && !it->second.empty();
  }));
  EXPECT_EQ(view->panels.session_changes[s.id],
            (std::vector<vn_git::Change>{vn_git::Change{"?", "draft.txt", 1, 0}}));
}

TEST_F(TaskBranches, ALinkedWorktreeProjectStartsFromItsOwnBranch) {
  const fs::path main_repo = fs::canonical(tmp.path()) / "main-repo";
  test::init_repo(main_repo);
  git_in(main_repo, {"worktree", "add", "-q", "-b", "side", repo.string()});
  put(repo / "side.txt", "on side\n");
  git_in(repo, {"add", "side.txt"});
  git_in(repo, {"commit", "-q", "-m", "side"});
  const int64_t project = add_project(repo);
  EXPECT_EQ(view->core.store.projects()->back().base_branch, "side");

  ASSERT_EQ(send(project, "feat/y"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  const auto s = view->core.store.sessions()->back();
  EXPECT_EQ(s.base, "side");
  EXPECT_TRUE(fs::exists(s.worktree / "side.txt"));
}

TEST_F(TaskBranches, SubmodulesAreInitialisedOrTheSessionSaysTheyAreNot) {
  const fs::path lib = fs::canonical(tmp.path()) / "lib";
  test::init_repo(lib);
  test::init_repo(repo);
  git_in(repo, {"submodule", "add", "-q", lib.string(), "lib"});
  git_in(repo, {"commit", "-q", "-m", "lib"});
  const int64_t project = add_project(repo);
  ASSERT_TRUE(view->core.store.set_project_setup(project, "cat lib/README"));

  auto made = [&](const std::string& branch) {
    EXPECT_EQ(send(project, branch), "ok");
    EXPECT_EQ(settle(), std::nullopt);
    const int64_t id = view->core.store.sessions()->back().id;
    // The setup script runs after the submodules, whatever came of them.
    EXPECT_TRUE(app.run_until([&] {
      auto texts = events_of(id);
      return !texts.empty() && texts.back().starts_with("Setup script");
    }));
    return id;
  };
  const int64_t good = made("with-lib");
  auto texts = events_of(good);
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 5, texts.end()),
            (std::vector<std::string>{"Initialising submodules…", "Submodules initialised",
                                      "Running setup: cat lib/README", "hi", "Setup script finished"}));

  // The submodule's source is gone and the repository keeps no clone of it to check out from.
  fs::remove_all(lib);
  fs::remove_all(repo / ".git/modules");
  const int64_t bad = made("without-lib");
  texts = events_of(bad);
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[texts.size() - 4], "Initialising submodules…");
  EXPECT_TRUE(texts[texts.size() - 3].starts_with("Submodules not initialised: ")) << texts[texts.size() - 3];
  EXPECT_EQ(texts[texts.size() - 3].find("git submodule"), std::string::npos) << texts[texts.size() - 3];
  EXPECT_TRUE(texts.back().starts_with("Setup script failed: ")) << texts.back();
}

}  // namespace
}  // namespace vendrel::sessions
