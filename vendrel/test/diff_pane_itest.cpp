// The diff kind of the editor pane on a real repository: each source and its label, files with
// and without changes, the action's usage, the edit button, and a diff asked for while an editor
// runs. The changed-files watch on the virtual clock.
#include <gtest/gtest.h>

#include <fstream>

#include "support/code_panels.hpp"
#include "support/git_repo.hpp"
#include "vendrel/code/diff_pane.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/code/file_tree.hpp"
#include "vendrel/view/watch.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

namespace vendrel::code::editor {
namespace {

namespace fs = std::filesystem;
using test::write_file;

TEST(DiffSources, WordsAndLabels) {
  const std::pair<std::string, std::string> cases[] = {
      {"staged", "staged"},
      {"work", "not staged"},
      {"0123456789abcdef0123456789abcdef01234567", "in 0123456"},
      {"HEAD", "in HEAD"},
      {"abc1234", "in abc1234"},
      {"\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7\xce\xb8",
       "in \xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7"},
  };
  for (const auto& [word, label] : cases) EXPECT_EQ(source_label(parse_diff_source(word)), label) << word;
  EXPECT_EQ(parse_diff_source("staged"), vn_git::DiffSource(vn_git::DiffSource::Staged{}));
  EXPECT_EQ(parse_diff_source("work"), vn_git::DiffSource(vn_git::DiffSource::Worktree{}));
  EXPECT_EQ(parse_diff_source("Work"), vn_git::DiffSource(vn_git::DiffSource::Commit{"Work"}));
}

class Diff : public test::PanelTest {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main"});
    write_file(worktree / "f.txt", "one\n");
    write_file(worktree / "clean.txt", "same\n");
    write_file(worktree / "spaces.txt", "a b\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
    first = std::string(vn::trim(*vn_git::git(worktree, {"rev-parse", "HEAD"})));
    write_file(worktree / "f.txt", "two\n");
    git({"add", "f.txt"});
    write_file(worktree / "f.txt", "three\n");
    write_file(worktree / "spaces.txt", "a  b\n");
    write_file(worktree / "new.txt", "brand\nnew\n");
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid"});
    auto out = vn_git::git(worktree, args);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  }
  // Asks for a diff through the action and waits for git's answer.
  void show(const std::string& args) {
    ASSERT_EQ(action("file_diff " + args), "ok");
    ASSERT_TRUE(draw_until([&] { return view->dialogs.open_diff && !view->dialogs.open_diff->loading; }));
    // The side-by-side list measures its rows on its first frame and shows them on the next.
    win->draw();
    win->draw();
  }
  std::string body() { return win->text("diff-pane"); }
  std::string first;
};

TEST_F(Diff, EachSourceWithItsLabelAndBody) {
  struct Case {
    std::string args, title, label;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      // Side by side: the old text on the left, the new on the right, without the diff's signs.
      {"staged f.txt", "f.txt", "staged", {"one", "two"}},
      {"work f.txt", "f.txt", "not staged", {"two", "three"}},
      {first + " f.txt", "f.txt", "in " + first.substr(0, 7), {"one"}},
      {"HEAD clean.txt", "clean.txt", "in HEAD", {"same"}},
      {"work new.txt", "new.txt", "not staged", {"brand", "new"}},  // untracked: whole, as added
      {"work spaces.txt", "spaces.txt", "not staged", {"a b", "a  b"}},
  };
  for (const auto& c : cases) {
    show(c.args);
    EXPECT_EQ(win->text("editor-title"), c.title) << c.args;
    EXPECT_EQ(win->text("diff-source"), c.label) << c.args;
    for (const auto& part : c.has)
      EXPECT_NE(body().find(part), std::string::npos) << c.args << ": " << body();
    EXPECT_FALSE(win->exists("diff-empty")) << c.args;
  }
  auto state = editor_state_json(*view);
  EXPECT_EQ(state["kind"], "diff");
  EXPECT_EQ(state["source"], "not staged");
  EXPECT_EQ(state["empty"], false);

  // Closing a diff reads nothing again: the tree's listings stay.
  view->panels.dir_listings["/sentinel"] = std::make_shared<code::files::DirListing>();
  EXPECT_EQ(action("close_editor"), "ok");
  win->draw();
  EXPECT_FALSE(view->dialogs.open_diff);
  EXPECT_FALSE(win->exists("editor-pane"));
  EXPECT_TRUE(view->panels.dir_listings.contains("/sentinel"));
}

TEST_F(Diff, NothingToShowReadsNoChanges) {
  const std::string cases[] = {"work clean.txt", "staged clean.txt", "work missing.txt", "nosuchrev f.txt"};
  for (const auto& args : cases) {
    show(args);
    EXPECT_EQ(body(), "No changes.") << args;
  }
  // A session whose row is gone gives an empty diff too.
  auto c = cx();
  open_file_diff(*view, session + 100, "f.txt", vn_git::DiffSource::Staged{}, c);
  win->draw();
  EXPECT_EQ(body(), "No changes.");
  EXPECT_EQ(win->text("diff-source"), "staged");
}

TEST_F(Diff, TheActionNeedsASessionAndAPath) {
  EXPECT_EQ(action("file_diff work"), "error usage: file_diff work|staged|<sha> <path>");
  EXPECT_EQ(action("file_diff"), "error usage: file_diff work|staged|<sha> <path>");
  view->core.selected.reset();
  EXPECT_EQ(action("file_diff work f.txt"), "error usage: file_diff work|staged|<sha> <path>");
  EXPECT_FALSE(view->dialogs.open_diff);
  EXPECT_EQ(action("close_editor"), "ok");
}

TEST_F(Diff, AnEditorRunningIsAskedToQuitBeforeTheDiffAndTheEditButtonOpensTheFile) {
  test::ScopedEnv env;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  env.set("VN_EDITOR", test::write_fake_editor(bin).string());
  auto c = cx();
  open_path_in_editor(*view, session, worktree / "clean.txt", c);
  ASSERT_TRUE(draw_until([&] { return view->dialogs.editor && view->dialogs.editor->terminal; }));
  const pid_t pid = view->dialogs.editor->terminal->process.child().pid();

  show("staged f.txt");
  EXPECT_FALSE(view->dialogs.editor);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(pid); }, std::chrono::seconds(5)));
  EXPECT_NE(body().find("two"), std::string::npos);

  win->click("diff-edit");
  ASSERT_TRUE(draw_until([&] { return view->dialogs.editor && view->dialogs.editor->terminal; }));
  EXPECT_FALSE(view->dialogs.open_diff);
  EXPECT_EQ(view->dialogs.editor->terminal->path, worktree / "f.txt");
}

class Watch : public test::PanelTest {
 protected:
  // A tick empties the review diffs when it refreshes: a marker entry tells a refresh.
  void mark() { view->panels.diff_cache["marker"] = "x"; }
  bool refreshed() { return !view->panels.diff_cache.contains("marker"); }
  // Moves the virtual clock, lets the tick's background read land and draws, as the window would
  // (the file tree lists its folders again after a refresh).
  void advance(std::chrono::milliseconds by) {
    app.advance(by);
    ASSERT_TRUE(app.run_until_idle());
    win->draw();
  }
};

// The fixture's worktree is a plain folder: git cannot read it, so every tick refreshes.
TEST_F(Watch, TicksEveryTwoSecondsWhileTheRunLastsAndOnceAfter) {
  view->runs.main_runs[session] = 7;
  auto c = cx();
  view::watch_session_changes(*view, session, c);
  mark();
  advance(view::kWatchPeriod - std::chrono::milliseconds(1));
  EXPECT_FALSE(refreshed());  // the first refresh comes after two seconds, not at once
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(refreshed());
  mark();
  advance(view::kWatchPeriod);
  EXPECT_TRUE(refreshed());

  // The run ends between two ticks: the next tick still refreshes, then the watch stops.
  view->runs.main_runs.erase(session);
  mark();
  advance(view::kWatchPeriod);
  EXPECT_TRUE(refreshed());
  mark();
  advance(view::kWatchPeriod * 5);
  EXPECT_FALSE(refreshed());
}

TEST_F(Watch, AShortRunGetsExactlyOneRefresh) {
  view->runs.main_runs[session] = 7;
  auto c = cx();
  view::watch_session_changes(*view, session, c);
  advance(std::chrono::milliseconds(500));
  view->runs.main_runs.erase(session);
  mark();
  advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(refreshed());
  mark();
  advance(view::kWatchPeriod * 3);
  EXPECT_FALSE(refreshed());
}

// A linked worktree of a real repository: a tick that finds nothing changed keeps what the panels
// hold (no re-reads, no frame), and each kind of change an engine makes refreshes at the next tick.
TEST_F(Watch, OnlyATickThatFindsAChangeRefreshes) {
  const fs::path repo = tmp.path() / "repo";
  const fs::path linked = tmp.path() / "linked";
  test::init_repo(repo);
  ASSERT_TRUE(vn_git::add_worktree(repo, linked, "feat", "main"));
  test::put(linked / ".gitignore", "*.log\n");
  test::git_in(linked, {"add", "-A"});
  test::git_in(linked, {"commit", "-q", "-m", "ignore logs"});
  auto& store = view->core.store;
  const int64_t project = *store.add_project(repo.string(), "repo", "main");
  const int64_t bot = *store.create_bot("Watch Bot", "engineer");
  const int64_t watched = *store.create_session(project, bot, "w", "t", "feat", "main", linked.string(), "claude");
  // The file tree has the worktree's top folder listed.
  view->panels.dir_listings[files::dir_key(linked)] = std::make_shared<files::DirListing>();

  view->runs.main_runs[watched] = 7;
  auto c = cx();
  view::watch_session_changes(*view, watched, c);
  mark();
  advance(view::kWatchPeriod);
  EXPECT_TRUE(refreshed()) << "the first tick has nothing to compare with";
  ASSERT_EQ(view->panels.session_changes[watched].size(), 1u);  // .gitignore

  // Written in place, as an editor may: the folder's entries stay as they were.
  auto overwrite = [](const fs::path& file, const char* text) { std::ofstream(file, std::ios::trunc) << text; };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool refreshes;
  };
  const Step steps[] = {
      {"nothing changed", [] {}, false},
      {"a tracked file edited", [&] { overwrite(linked / "README", "ho\n"); }, true},
      {"nothing changed again", [] {}, false},
      {"an edit that keeps the line counts and the size", [&] { overwrite(linked / "README", "hu\n"); }, true},
      {"staged", [&] { test::git_in(linked, {"add", "README"}); }, true},
      {"committed", [&] { test::git_in(linked, {"commit", "-q", "-m", "edit"}); }, true},
      {"a file git ignores, new in a listed folder", [&] { overwrite(linked / "out.log", "x\n"); }, true},
      {"the ignored file written again", [&] { overwrite(linked / "out.log", "y\n"); }, false},
  };
  for (const auto& step : steps) {
    step.change();
    mark();
    view->panels.dir_listings[files::dir_key(linked)] = std::make_shared<files::DirListing>();
    advance(view::kWatchPeriod);
    EXPECT_EQ(refreshed(), step.refreshes) << step.what;
  }
  // README against the base, whatever was staged or committed of it.
  EXPECT_EQ(view->panels.session_changes[watched].size(), 2u);

  // The run is over: the last tick refreshes whatever changed, and the watch ends.
  view->runs.main_runs.erase(watched);
  mark();
  advance(view::kWatchPeriod);
  EXPECT_TRUE(refreshed());
  mark();
  advance(view::kWatchPeriod * 3);
  EXPECT_FALSE(refreshed());
}

}  // namespace
}  // namespace vendrel::code::editor
