// Projects and the selected session, on an in-memory store and real git repositories in
// temporary folders.
#include <gtest/gtest.h>

#include <fstream>

#include "support/action_reply.hpp"
#include "vendrel/sessions/inbox.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_base/fs.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::sessions {
namespace {

namespace fs = std::filesystem;
using view::AppView;

// Runs git with an identity given by `-c` ahead of the subcommand, so commits succeed on a machine
// with no git user configured. The assertion returns from this helper alone: a failing git command
// marks the test failed, but the caller carries on with its next line.
void ws_git_ok(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"});
  auto out = vn_git::git(dir, args);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
}

// Makes the parent folders first, because an `ofstream` does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before a later git
// command reads the folder.
void ws_write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A repository on "main" with one commit.
fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  ws_git_ok(dir, {"init", "-q", "-b", "main"});
  ws_write(dir / "README", "hello\n");
  ws_git_ok(dir, {"add", "-A"});
  ws_git_ok(dir, {"commit", "-q", "-m", "first"});
  // Symlinks in the temporary path are resolved, so tests can compare this path for equality with
  // the ones the project code stores or returns.
  return fs::canonical(dir);
}

// Gives each test its own store, view, window and temporary folder. The members are declared in
// order of dependence: the window is built from the app and the view, and destruction in reverse
// order takes it down before either.
class Workspace : public ::testing::Test {
 protected:
  Workspace() {
    auto store = vn_core::store::Store::in_memory();
    // `EXPECT` rather than `ASSERT`, since gtest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_TRUE(store);
    view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
    auto dir = vn::TempDir::create("workspace-test");
    EXPECT_TRUE(dir);
    tmp = std::move(*dir);
  }
  // Sends one action line and returns its reply, flushing the app's effects before the caller
  // checks the view. Work that finishes later, such as measuring a worktree, still has to be
  // awaited with `run_until`.
  std::string run(std::string_view text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = test::run_action(app, *view, text, cx);
    app.app().flush_effects();
    return reply;
  }
  vn_ui::Context cx() { return vn_ui::Context(app.app(), &win->window(), view.get()); }
  vn_core::store::Store& store() { return view->core.store; }
  fs::path root() { return fs::canonical(tmp.path()); }

  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  vn::TempDir tmp;
};

TEST_F(Workspace, AFolderBecomesItsRepositoryOrItself) {
  const fs::path repo = make_repo(root() / "app");
  fs::create_directories(repo / "src" / "deep");
  const fs::path plain = root() / "plain";
  fs::create_directories(plain / "sub");
  // A linked worktree is a repository of its own, with a `.git` file.
  ws_git_ok(repo, {"worktree", "add", "-q", "-b", "side", (root() / "linked").string()});

  // One path to resolve and what must come of it; `base` is empty for a folder outside any
  // repository.
  struct Case {
    std::string path;
    fs::path folder;
    std::string name;
    std::string base;
  };
  // The `..` row shows that the path is normalised before it is named: `plain/sub/..` gives the
  // folder `plain` and the name "plain", not "..".
  const Case cases[] = {
      {repo.string(), repo, "app", "main"},
      {(repo / "src" / "deep").string(), repo, "app", "main"},
      {(plain / "sub" / "..").string(), plain, "plain", ""},
      // Work started from a linked worktree starts from its own branch.
      {(root() / "linked").string(), root() / "linked", "linked", "side"},
  };
  for (const auto& c : cases) {
    auto got = resolve_project_folder(c.path);
    ASSERT_TRUE(got) << c.path << ": " << fmt::format("{:#}", got.error());
    EXPECT_EQ(got->folder, c.folder) << c.path;
    EXPECT_EQ(got->name, c.name) << c.path;
    EXPECT_EQ(got->base_branch, c.base) << c.path;
  }
}

TEST_F(Workspace, APathGitCannotReadIsRefusedWithItsReason) {
  const fs::path missing = root() / "missing";
  auto not_folder = resolve_project_folder(missing.string());
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(fmt::format("{:#}", not_folder.error()), missing.string() + " is not a folder");

  // A `.git` file that points nowhere, and a folder below it.
  const fs::path broken = root() / "broken";
  ws_write(broken / ".git", "gitdir: /nowhere/at/all\n");
  fs::create_directories(broken / "inner");
  // For `inner` the message must name the folder that was asked for, not the parent holding the
  // `.git` file. Only the start is compared, which leaves git's own wording free.
  for (const fs::path& p : {broken, broken / "inner"}) {
    auto got = resolve_project_folder(p.string());
    ASSERT_FALSE(got) << p;
    const std::string text = fmt::format("{:#}", got.error());
    EXPECT_TRUE(text.starts_with(p.string() + " is a git repo, but git could not read it: git rev-parse"))
        << text;
  }
}

// The home folder is passed as an argument, so these cases need neither the fixture nor the
// environment. Surrounding blanks are dropped, as the first row shows, and without a home the text
// stays as it was.
TEST(HomeExpansion, OnlyATildeWithASlashIsExpanded) {
  const std::optional<std::string> home = "/home/u";
  const std::tuple<std::string_view, std::optional<std::string>, std::string> cases[] = {
      {"  ~/src/app ", home, "/home/u/src/app"},
      {"~", home, "~"},
      {"~other/x", home, "~other/x"},
      {"/abs/~/x", home, "/abs/~/x"},
      {"~/x", std::nullopt, "~/x"},
  };
  for (const auto& [text, h, want] : cases) EXPECT_EQ(expand_home(text, h), want) << text;
}

TEST_F(Workspace, AddProjectActionStoresOnceAndKeepsTheLastError) {
  const fs::path repo = make_repo(root() / "app");
  fs::create_directories(repo / "src");
  EXPECT_EQ(run("add_project " + repo.string()), "ok");
  EXPECT_EQ(run("add_project " + (repo / "src").string()), "ok");  // the same repository again
  auto projects = store().projects();
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ(projects->front().path, repo);
  EXPECT_EQ(projects->front().base_branch, "main");
  EXPECT_FALSE(view->switches.adding_project);

  const std::string missing = (root() / "gone").string();
  // The reply carries an "error " prefix, while the notice kept in the view holds the bare reason.
  EXPECT_EQ(run("add_project " + missing), "error " + missing + " is not a folder");
  EXPECT_EQ(view->notices.add_project_error, missing + " is not a folder");
  EXPECT_TRUE(view->switches.adding_project);  // the field stays open to correct the path
  EXPECT_EQ(store().projects()->size(), 1u);

  // `root()` holds the repository `app` below it but is not inside one itself, so it is stored
  // with an empty base branch. The success also clears the error left by the missing path.
  EXPECT_EQ(run("add_project " + root().string()), "ok");  // a plain folder
  EXPECT_FALSE(view->notices.add_project_error);
  EXPECT_EQ(store().projects()->back().base_branch, "");
}

TEST_F(Workspace, ThePickerAddsInOrderAndKeepsTheLastFailure) {
  const fs::path repo = make_repo(root() / "app");
  const std::string last = (root() / "second-missing").string() + " is not a folder";
  auto c = cx();
  add_project_from_picker(*view, {root() / "first-missing", repo, root() / "second-missing"}, c);
  // Git runs in the background: nothing is stored before the loop turns.
  EXPECT_TRUE(store().projects()->empty());
  // Waits for the text of the second failure, not for any error: `first-missing` fails before the
  // repository is handled, so a looser wait could end before the project is stored.
  ASSERT_TRUE(app.run_until([&] { return view->notices.add_project_error == last; }));
  ASSERT_EQ(store().projects()->size(), 1u);
  EXPECT_EQ(store().projects()->front().path, repo);
}

TEST_F(Workspace, ToggleFlipsOnlyAKnownProject) {
  int64_t project = *store().add_project("/src/app", "app", "main");
  ASSERT_TRUE(store().projects()->front().expanded);
  EXPECT_EQ(run("toggle_project " + std::to_string(project)), "ok");
  EXPECT_FALSE(store().projects()->front().expanded);
  // An id that no project has is answered "ok" and changes nothing, unlike text that is not a
  // number, which is refused below.
  EXPECT_EQ(run("toggle_project " + std::to_string(project + 7)), "ok");
  EXPECT_FALSE(store().projects()->front().expanded);
  EXPECT_EQ(run("toggle_project " + std::to_string(project)), "ok");
  EXPECT_TRUE(store().projects()->front().expanded);
  EXPECT_EQ(run("toggle_project x"), "error invalid id x");
}

TEST_F(Workspace, SelectingMarksSeenRemembersAndMeasuresTheWorktree) {
  const fs::path repo = make_repo(root() / "app");
  int64_t project = *store().add_project(repo, "app", "main");
  int64_t bot = *store().create_bot("Dev", "engineer");
  const fs::path wt = repo / ".worktrees" / "s";
  // Branch `s` starts at `main`, so the file written into the worktree further down is its only
  // difference.
  ws_git_ok(repo, {"worktree", "add", "-q", "-b", "s", wt.string(), "main"});
  // This session has no messages and its worktree folder is never made; selecting it must still
  // work, and its seen mark becomes "0".
  int64_t quiet = *store().create_session(project, bot, "quiet", "t", "q", "main", root() / "none", "claude");
  int64_t busy = *store().create_session(project, bot, "busy", "t", "s", "main", wt, "claude");
  store().add_message(busy, "bot", "text", {{"text", "a"}});
  // The seen mark is expected to stop at this message although the user's comes after it: with ids
  // 1, 2 and 3, the mark is 2, the last one from the bot.
  int64_t newest = *store().add_message(busy, "bot", "delegated", {{"text", "b"}});
  store().add_message(busy, "user", "text", {{"text", "c"}});
  ws_write(wt / "new.txt", "one\ntwo\n");
  // Starts on another page, so the check below proves that selecting a session leads back to the
  // workspace.
  view->core.page = view::page::Settings{};

  EXPECT_EQ(run("select_session " + std::to_string(quiet)), "ok");
  EXPECT_EQ(view->core.selected, quiet);
  EXPECT_EQ(*store().get_kv("inbox:seen:" + std::to_string(quiet)), std::optional<std::string>("0"));
  EXPECT_EQ(view->core.page, view::Page(view::page::Workspace{}));

  // Plants stale entries to show that selecting drops the session's git status and empties the
  // whole diff cache, even under a key unrelated to the session.
  view->panels.git_status[busy] = {};
  view->panels.diff_cache["k"] = "v";
  EXPECT_EQ(run("select_session " + std::to_string(busy)), "ok");
  EXPECT_EQ(*store().get_kv("selected_session"), std::optional<std::string>(std::to_string(busy)));
  EXPECT_EQ(*store().get_kv("inbox:seen:" + std::to_string(busy)),
            std::optional<std::string>(std::to_string(newest)));
  EXPECT_FALSE(view->panels.git_status.contains(busy));
  EXPECT_TRUE(view->panels.diff_cache.empty());
  ASSERT_TRUE(app.run_until([&] { return view->panels.session_changes.contains(busy); }));
  const auto& changes = view->panels.session_changes[busy];
  // `new.txt` was never added to git, so the list has to include untracked files.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.front().path, "new.txt");

  // A worktree that is gone keeps the last list.
  fs::remove_all(wt);
  EXPECT_EQ(run("select_session " + std::to_string(busy)), "ok");
  // Lets background work run out first; checking straight after the action could pass before a new
  // measurement had the chance to replace the list.
  ASSERT_TRUE(app.run_until_idle());
  EXPECT_EQ(view->panels.session_changes[busy].size(), 1u);
  // The id must be a number as a whole: "1a" is not read as 1, and the refusal leaves the
  // selection where it was.
  EXPECT_EQ(run("select_session 1a"), "error invalid id 1a");
  EXPECT_EQ(view->core.selected, busy);
}

}  // namespace
}  // namespace vendrel::sessions
