// The Git tab on real repositories: its sections and graph, staging, discarding and committing in
// the background, and the plain-folder form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/action_reply.hpp"
#include "support/git_repo.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/git_panel.hpp"
#include "vendrel/code/scm.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::code::gitpanel {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::put;
using view::AppView;

struct Panel {
  Panel() {
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    v = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    bot = *v->core.store.create_bot("Dev Bot", "dispatcher");
    v->switches.right_tab = view::RightTab::Git;
  }
  int64_t session(const fs::path& worktree, const std::string& branch, const std::string& base) {
    auto project = v->core.store.add_project(worktree, fmt::format("p{}", ++n), base);
    EXPECT_TRUE(project);
    auto id = v->core.store.create_session(*project, bot, fmt::format("s{}", n), "task", branch, base,
                                           worktree, "Claude Code");
    EXPECT_TRUE(id);
    return *id;
  }
  // Shows the session's Git tab once its status and summary are read.
  void show(int64_t s) {
    v->core.selected = s;
    win->window().refresh();
    win->draw();
    ASSERT_TRUE(
        app.run_until([&] { return v->panels.git_status.contains(s) && v->panels.git_summary.contains(s); }));
    win->draw();
  }
  // Runs until the session has no git write running or waiting.
  void settle_writes(int64_t s) {
    ASSERT_TRUE(app.run_until([&] {
      auto& q = panel_state(*v).writes[s];
      return !q.running && q.waiting.empty();
    }));
    win->draw();
  }

  vn_ui::TestApp app;
  std::shared_ptr<AppView> v;
  std::unique_ptr<vn_ui::TestWindow> win;
  int64_t bot = 0;
  int n = 0;
};

// Ids that hold a path with "/" cannot be named as id paths: they are found by their whole id.
std::optional<vn_ui::ElementInfo> by_id(vn_ui::TestWindow& win, std::string_view id) {
  for (auto& e : win.find_all(id)) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}
std::vector<std::string> texts_of(vn_ui::TestWindow& win, std::string_view id) {
  auto e = by_id(win, id);
  if (!e) throw std::runtime_error(fmt::format("no element {}", id));
  return e->texts;
}
void click_id(vn_ui::TestWindow& win, std::string_view id) {
  auto e = by_id(win, id);
  if (!e) throw std::runtime_error(fmt::format("no element {}", id));
  win.click_at(e->visible_bounds.center());
}

// A repository on branch "feat" with two commits of its own over "main".
fs::path feature_repo(const fs::path& dir) {
  test::init_repo(dir);
  git_in(dir, {"checkout", "-q", "-b", "feat"});
  put(dir / "a.txt", "a\n");
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "add a"});
  put(dir / "b.txt", "b\n");
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "add b"});
  return dir;
}

TEST(GitPanel, SectionsCardAndGraphFollowTheRepository) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = feature_repo(tmp->path() / "repo");
  // a.txt staged and changed again, b.txt changed, 12 and 13 untracked files in two folders,
  // one untracked file at the top.
  put(repo / "a.txt", "a2\n");
  git_in(repo, {"add", "a.txt"});
  put(repo / "a.txt", "a3\n");
  put(repo / "b.txt", "b2\n");
  for (int i = 0; i < 12; ++i) put(repo / fmt::format("few/f{}", i), "x\n");
  for (int i = 0; i < 13; ++i) put(repo / fmt::format("many/m{}", i), "x\n");
  put(repo / "top.txt", "t\n");

  Panel p;
  const int64_t s = p.session(repo, "feat", "main");
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  p.show(s);
  auto& win = *p.win;
  EXPECT_EQ(win.text("scm-commit"), "✓ Commit");
  EXPECT_EQ(win.texts("scm-staged-header"), (std::vector<std::string>{"STAGED CHANGES", "1"}));
  EXPECT_EQ(win.texts("scm-changes-header"), (std::vector<std::string>{"CHANGES", "28", "+ all"}));
  // The file changed on both sides is in both sections, with their own buttons.
  EXPECT_TRUE(win.exists("scm-unstage-s-a.txt"));
  EXPECT_TRUE(win.exists("scm-discard-w-a.txt"));
  EXPECT_TRUE(win.exists("scm-stage-w-a.txt"));
  // 13 untracked files of one folder are one row without an edit button; 12 stay rows.
  EXPECT_EQ(texts_of(win, "scm-name-w-many/"), (std::vector<std::string>{"many/", "13 files"}));
  EXPECT_FALSE(by_id(win, "scm-edit-w-many/"));
  EXPECT_EQ(win.find_all("scm-row-w-few/").size(), 12u);
  EXPECT_EQ(texts_of(win, "scm-name-w-few/f3"), (std::vector<std::string>{"f3", "few"}));
  EXPECT_EQ(win.texts("scm-name-w-top.txt"), (std::vector<std::string>{"top.txt", ""}));
  EXPECT_EQ(win.texts("branch-counts"), (std::vector<std::string>{"vs main", "↑2", "↓0", "28 uncommitted"}));
  EXPECT_EQ(win.text("branch-name"), "feat");
  EXPECT_EQ(win.text("commits-heading"), "COMMITS · 2");
  EXPECT_EQ(win.text("base-label"), "main (base)");

  // A commit unfolds into its files on a click and folds on the next.
  const std::string head = git_in(repo, {"rev-parse", "HEAD"});
  win.scroll_into_view(fmt::format("commit-{}", head));
  win.click(fmt::format("commit-{}", head));
  win.draw();
  ASSERT_TRUE(p.app.run_until([&] { return panel_state(*p.v).commit_files.contains({s, head}); }));
  win.draw();
  EXPECT_EQ(win.texts(fmt::format("cfile-{}-0", head)), (std::vector<std::string>{"A", "b.txt"}));
  win.click(fmt::format("commit-{}", head));
  EXPECT_FALSE(win.exists(fmt::format("cfile-{}-0", head)));

  // "+ all" stages everything; the button then reads "✓ Commit" over a staged list alone.
  win.scroll_into_view("scm-stage-all");
  win.click("scm-stage-all");
  p.settle_writes(s);
  ASSERT_TRUE(p.app.run_until([&] { return p.v->panels.git_status.contains(s); }));
  win.draw();
  EXPECT_EQ(win.texts("scm-staged-header"), (std::vector<std::string>{"STAGED CHANGES", "28"}));
  EXPECT_EQ(win.text("scm-no-changes"), "No changes.");
}

// A pull request is offered only for a branch with a commit of its own ahead of the base: not in a
// repository with no commit yet (the branch card says so), not on a fresh branch that only has the
// base's commits (nor with its changes still uncommitted), and on the same branch once it has
// committed. The session takes its branch and base as the task dialog does.
TEST(GitPanel, APullRequestIsOfferedOnlyForCommitsAheadOfTheBase) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path fresh = tmp->path() / "fresh";
  fs::create_directories(fresh);
  git_in(fresh, {"init", "-q", "-b", "main"});
  put(fresh / "notes.txt", "n\n");
  const fs::path on_base = tmp->path() / "on-base";
  test::init_repo(on_base);
  const fs::path branched = tmp->path() / "branched";
  test::init_repo(branched);
  git_in(branched, {"checkout", "-q", "-b", "care/four"});
  put(branched / "work.txt", "w\n");
  const fs::path ahead = tmp->path() / "ahead";
  test::init_repo(ahead);
  git_in(ahead, {"checkout", "-q", "-b", "care/four"});
  put(ahead / "work.txt", "w\n");
  git_in(ahead, {"add", "-A"});
  git_in(ahead, {"commit", "-q", "-m", "work"});
  struct Case {
    fs::path repo;
    std::string branch;
    std::vector<std::string> counts;
    std::string heading;
    bool pull_request;
  };
  const Case cases[] = {
      {fresh, "main", {"no commit yet", "1 uncommitted"}, "COMMITS · none on this branch yet", false},
      {on_base, "main", {"vs main", "↑0", "↓0", "0 uncommitted"}, "COMMITS · none on this branch yet", false},
      {branched, "care/four", {"vs main", "↑0", "↓0", "1 uncommitted"}, "COMMITS · none on this branch yet", false},
      {ahead, "care/four", {"vs main", "↑1", "↓0", "0 uncommitted"}, "COMMITS · 1", true},
  };
  Panel p;
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo.filename().string());
    const int64_t s = p.session(c.repo, vn_git::current_branch(c.repo).value_or("HEAD"), "main");
    p.show(s);
    auto& win = *p.win;
    EXPECT_EQ(win.text("branch-name"), c.branch);
    EXPECT_EQ(win.texts("branch-counts"), c.counts);
    EXPECT_EQ(win.text("commits-heading"), c.heading);
    EXPECT_TRUE(win.exists("review-changes"));
    EXPECT_EQ(win.exists("create-pr"), c.pull_request);
  }
  // A base this clone cannot find (never fetched): its own commits are unknown, not none, and the
  // offer stands, as the request leaves such a base to the push and gh.
  {
    SCOPED_TRACE("base not fetched");
    const int64_t s = p.session(ahead, "care/four", "origin/main");
    p.show(s);
    EXPECT_TRUE(p.win->exists("create-pr"));
  }
}

TEST(GitPanel, WorkStatusSortsIntoSections) {
  using vn_git::WorkFile;
  std::vector<WorkFile> status{{"s.txt", 'A', ' '}, {"both", 'M', 'M'}, {"gone", ' ', 'D'}};
  for (int i = 0; i < 13; ++i) status.push_back({fmt::format("top{}", i), ' ', '?'});
  for (int i = 0; i < 13; ++i) status.push_back({fmt::format("d/x{}", i), ' ', '?'});
  status.push_back({"d", ' ', '?'});  // a file named as the folder: the group no longer collapses
  for (int i = 0; i < 13; ++i) status.push_back({fmt::format("e/y{}", i), ' ', '?'});
  const ScmRows rows = sort_work_status(status);
  EXPECT_EQ(rows.staged,
            (std::vector<code::scm::ScmEntry>{{"s.txt", 1, 'A', false}, {"both", 1, 'M', false}}));
  ASSERT_EQ(rows.changes.size(), 2u + 14u + 1u + 13u);
  EXPECT_EQ(rows.changes[0], (code::scm::ScmEntry{"both", 1, 'M', false}));
  EXPECT_EQ(rows.changes[1], (code::scm::ScmEntry{"gone", 1, 'D', false}));
  EXPECT_EQ(rows.changes[2], (code::scm::ScmEntry{"d/x0", 1, 'U', true}));
  EXPECT_EQ(rows.changes[16], (code::scm::ScmEntry{"e/", 13, 'U', true}));
  EXPECT_EQ(rows.changes[17], (code::scm::ScmEntry{"top0", 1, 'U', true}));
  EXPECT_EQ(rows.changes_count, 2u + 14u + 13u + 13u);
}

TEST(GitPanel, CommitAges) {
  const std::pair<int64_t, const char*> cases[] = {{59, "59s"},    {60, "1m"},    {3599, "59m"}, {3600, "1h"},
                                                   {86399, "23h"}, {86400, "1d"}, {-5, "0s"}};
  for (auto [age, want] : cases) EXPECT_EQ(commit_age(1'000'000 - age, 1'000'000), want) << age;
}

TEST(GitPanel, ChangesDrawAtMostThreeHundredRowsButCountAll) {
  Panel p;
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const int64_t s = p.session(tmp->path(), "feat", "main");
  std::vector<vn_git::WorkFile> status;
  for (int i = 0; i < 350; ++i) status.push_back({fmt::format("f{:03}", i), ' ', 'M'});
  p.v->panels.git_status[s] = status;
  p.v->panels.git_summary[s] = std::make_shared<BranchSummary>(BranchSummary{"feat", "main", {}, {}, 0, 0});
  p.v->core.selected = s;
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  EXPECT_EQ(p.win->texts("scm-changes-header")[1], "350");
  EXPECT_EQ(p.win->text("scm-commit"), "✓ Commit all");
  // The tab is a virtual list: the commit block, the header, 300 rows, then the buttons, the
  // card, the heading and the history. At its end the last row drawn is the 300th.
  auto& list = panel_state(*p.v).list;
  ASSERT_EQ(list.item_count(), 1u + 1u + 300u + 4u);
  list.scroll_to_item(list.item_count() - 1);
  p.win->window().refresh();
  EXPECT_EQ(p.win->text("commits-heading"), "COMMITS · none on this branch yet");
  list.scroll_to_item(300);
  p.win->window().refresh();
  EXPECT_TRUE(p.win->exists("scm-row-w-f299"));
  EXPECT_FALSE(p.win->exists("scm-row-w-f300"));
  EXPECT_LT(p.win->find_all("scm-row-w-").size(), 300u);
}

// A big status is sorted into rows once, when it lands: frames and resizes draw from those rows
// (the files as read are let go), and every staged row is reachable in the virtual list.
TEST(GitPanel, ABigStatusIsSortedOnceAndEveryStagedRowIsReachable) {
  Panel p;
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const int64_t s = p.session(tmp->path(), "feat", "main");
  std::vector<vn_git::WorkFile> status;
  for (int i = 0; i < 5000; ++i) status.push_back({fmt::format("s{:04}", i), 'M', ' '});
  for (int i = 0; i < 20; ++i) status.push_back({fmt::format("build/out/{:02}.o", i), ' ', '?'});
  p.v->panels.git_status[s] = status;
  p.v->panels.git_summary[s] = std::make_shared<BranchSummary>(BranchSummary{"feat", "main", {}, {}, 0, 0});
  p.v->core.selected = s;
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  p.win->draw();

  const auto& cached = p.v->panels.git_status[s];
  ASSERT_TRUE(cached.rows);
  EXPECT_TRUE(cached.files.empty());
  const ScmRows* sorted = cached.rows.get();
  EXPECT_EQ(p.win->texts("scm-staged-header")[1], "5000");
  EXPECT_FALSE(p.win->exists("scm-changes-header"));

  // The commit block, the staged header and rows, the changes header, one collapsed folder row,
  // the buttons, the card, the heading and the history.
  auto& list = panel_state(*p.v).list;
  ASSERT_EQ(list.item_count(), 1u + 1u + 5000u + 1u + 1u + 4u);
  list.scroll_to_item(5001);
  p.win->window().refresh();
  EXPECT_TRUE(p.win->exists("scm-row-s-s4999"));
  EXPECT_FALSE(p.win->find_all("scm-row-w-build").empty());  // "/" would split an id path
  EXPECT_EQ(p.win->texts("scm-changes-header")[1], "20");
  EXPECT_LT(p.win->find_all("scm-row-s-").size(), 100u);
  list.scroll_to_item(list.item_count() - 1);
  p.win->window().refresh();
  EXPECT_EQ(p.win->text("uncommitted"), "5020 uncommitted");
  list.scroll_to_item(5001);

  for (float width : {1200.f, 1201.f, 1440.f}) {
    p.win->resize({width, 900});
    p.win->draw();
  }
  EXPECT_EQ(p.v->panels.git_status[s].rows.get(), sorted);
  EXPECT_TRUE(p.win->exists("scm-row-s-s4999"));
}

TEST(GitPanel, ACommitWithASlowHookRunsWhileTheWindowDraws) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = feature_repo(tmp->path() / "repo");
  put(repo / ".git/hooks/pre-commit", "#!/bin/sh\nsleep 2\ntouch .git/hook-done\n");
  fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
  put(repo / "b.txt", "b2\n");

  Panel p;
  const int64_t s = p.session(repo, "feat", "main");
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  p.show(s);
  auto& win = *p.win;
  auto field = view::find_field(*p.v, "scm.message");
  ASSERT_TRUE(field);

  // An empty message is refused and nothing is committed.
  win.click("scm-commit");
  p.settle_writes(s);
  EXPECT_EQ(win.text("scm-notice"), "write a commit message first");
  EXPECT_EQ(win.text_color_of("scm-notice"), vn_ui::Rgba(view::color::kAmber));

  field->text = "  Change b  ";
  const vn_ui::Point at = win.point_on("scm-commit");
  win.window().mouse_move({at, std::nullopt, {}});
  win.window().mouse_down({vn_ui::MouseButton::Left, at, {}, 1});
  win.window().mouse_up({vn_ui::MouseButton::Left, at, {}, 1});
  // The hook sleeps; frames keep coming and show the commit running.
  ASSERT_TRUE(
      p.app.run_until([&] { return code::scm::scm_running(*p.v, s).has_value(); }, std::chrono::seconds(1)));
  const uint64_t frames = win.window().frames_rendered();
  for (int i = 0; i < 3; ++i) {
    win.window().refresh();
    win.window().draw();
  }
  EXPECT_EQ(win.window().frames_rendered(), frames + 3);
  auto running = win.window().find("scm-running");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->text, "Committing…");
  EXPECT_FALSE(fs::exists(repo / ".git/hook-done"));

  p.settle_writes(s);
  EXPECT_TRUE(fs::exists(repo / ".git/hook-done"));
  const std::string hash = git_in(repo, {"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(git_in(repo, {"log", "-1", "--format=%s"}), "Change b");
  EXPECT_EQ(win.text("scm-notice"), "Committed " + hash);
  // A success in the palette's success colour, not the warning's.
  EXPECT_TRUE(p.v->notices.git_notice && p.v->notices.git_notice->success);
  EXPECT_FALSE(win.exists("scm-running"));
  EXPECT_EQ(field->text, "");
  auto events = p.v->core.store.events(s);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->back().kind, "done");
  EXPECT_EQ(events->back().text, fmt::format("Committed {}: Change b", hash));
}

TEST(GitPanel, EnterInTheMessageFieldCommitsTheSelectedSession) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = feature_repo(tmp->path() / "repo");
  put(repo / "c.txt", "c\n");

  Panel p;
  const int64_t s = p.session(repo, "feat", "main");
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  auto run = [&](std::string_view line) {
    vn_ui::Context cx(p.app.app(), &p.win->window(), p.v.get());
    std::string reply = test::run_action(p.app, *p.v, line, cx);
    p.app.app().flush_effects();
    return reply;
  };
  // Without a selected session the git actions have nothing to act on.
  EXPECT_EQ(run("scm_stage c.txt"), "error no session");
  EXPECT_EQ(run("scm_commit"), "error no session");

  p.show(s);
  auto field = view::find_field(*p.v, "scm.message");
  ASSERT_TRUE(field);
  {
    vn_ui::Context cx(p.app.app(), &p.win->window(), field.get());
    field->type_text("Add c\n", cx);
  }
  p.settle_writes(s);
  EXPECT_EQ(git_in(repo, {"log", "-1", "--format=%s"}), "Add c");
  EXPECT_EQ(field->text, "");
  EXPECT_EQ(p.win->text("scm-notice"), "Committed " + git_in(repo, {"rev-parse", "--short", "HEAD"}));

  // Again with nothing left to commit: git's own reason, which it prints on standard output, and
  // the message stays for the next try.
  {
    vn_ui::Context cx(p.app.app(), &p.win->window(), field.get());
    field->type_text("Tidy up\n", cx);
  }
  p.settle_writes(s);
  EXPECT_EQ(git_in(repo, {"log", "-1", "--format=%s"}), "Add c");
  EXPECT_EQ(p.win->text("scm-notice"), "git commit -m Tidy up: nothing to commit, working tree clean");
  EXPECT_EQ(field->text, "Tidy up");
}

TEST(GitPanel, DiscardIsArmedPerSessionAndKeepsIgnoredFiles) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = feature_repo(tmp->path() / "repo");
  put(repo / ".gitignore", ".env\n");
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "-q", "-m", "ignore"});
  put(repo / "b.txt", "b2\n");
  for (int i = 0; i < 13; ++i) put(repo / fmt::format("gen/g{}", i), "x\n");
  put(repo / "gen/.env", "TOKEN=1\n");

  Panel p;
  const int64_t one = p.session(repo, "feat", "main");
  const int64_t two = p.session(repo, "feat", "main");
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  p.show(one);
  auto& win = *p.win;
  win.click("scm-discard-w-b.txt");
  EXPECT_EQ(win.text("scm-discard-w-b.txt"), "click again to discard");
  EXPECT_EQ(test::git_in(repo, {"status", "--porcelain", "b.txt"}), "M b.txt");

  // The same path in another session is not armed: its first click only arms it.
  p.show(two);
  EXPECT_EQ(win.text("scm-discard-w-b.txt"), "↺");
  win.click("scm-discard-w-b.txt");
  p.settle_writes(two);
  EXPECT_EQ(test::git_in(repo, {"status", "--porcelain", "b.txt"}), "M b.txt");
  EXPECT_EQ(win.text("scm-discard-w-b.txt"), "click again to discard");

  // Another row's first click moves the arm; the second discards the folder's untracked files
  // and leaves its ignored one.
  click_id(win, "scm-discard-w-gen/");
  EXPECT_EQ(win.text("scm-discard-w-b.txt"), "↺");
  click_id(win, "scm-discard-w-gen/");
  p.settle_writes(two);
  ASSERT_TRUE(p.app.run_until([&] { return p.v->panels.git_status.contains(two); }));
  win.draw();
  EXPECT_EQ(win.text("scm-notice"), "Discarded gen/");
  EXPECT_FALSE(fs::exists(repo / "gen/g0"));
  EXPECT_EQ(vn::read_file(repo / "gen/.env").value_or(""), "TOKEN=1\n");
  EXPECT_FALSE(by_id(win, "scm-row-w-gen/"));

  // Any write, here a stage, disarms the button.
  win.click("scm-discard-w-b.txt");
  EXPECT_TRUE(code::scm::discard_armed(*p.v, two, "b.txt"));
  win.click("scm-stage-w-b.txt");
  p.settle_writes(two);
  EXPECT_FALSE(p.v->notices.pending_discard.has_value());
  EXPECT_EQ(test::git_in(repo, {"status", "--porcelain", "b.txt"}), "M  b.txt");
}

TEST(GitPanel, AFailedCommitFileListIsShownAndReadAgain) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = feature_repo(tmp->path() / "repo");
  Panel p;
  const int64_t s = p.session(repo, "feat", "main");
  const std::string missing(40, 'e');
  p.v->panels.git_status[s] = {};
  p.v->panels.git_summary[s] =
      std::make_shared<BranchSummary>(BranchSummary{"feat", "main", {{missing, "lost", "T", 0}}, {}, 1, 0});
  p.v->core.selected = s;
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  auto& win = *p.win;
  win.click("commit-" + missing);
  win.draw();
  ASSERT_TRUE(p.app.run_until([&] { return panel_state(*p.v).commit_files_error.contains({s, missing}); }));
  win.draw();
  EXPECT_TRUE(win.exists("cfiles-error"));
  EXPECT_FALSE(panel_state(*p.v).commit_files.contains({s, missing}));

  // Folding and unfolding reads it again: here the commit now exists under that name.
  const std::string head = git_in(repo, {"rev-parse", "HEAD"});
  p.v->panels.git_summary[s] =
      std::make_shared<BranchSummary>(BranchSummary{"feat", "main", {{head, "add b", "T", 0}}, {}, 1, 0});
  panel_state(*p.v).expanded_commits.clear();
  win.window().refresh();
  win.click("commit-" + head);
  win.draw();
  ASSERT_TRUE(p.app.run_until([&] { return panel_state(*p.v).commit_files.contains({s, head}); }));
  win.draw();
  EXPECT_EQ(win.texts(fmt::format("cfile-{}-0", head)), (std::vector<std::string>{"A", "b.txt"}));
}

// A work status git cannot read is shown as git's error, never as "No changes.", and is read
// again at the next refresh.
TEST(GitPanel, AStatusThatCannotBeReadShowsTheErrorUntilTheNextRefresh) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = feature_repo(tmp->path() / "repo");
  put(repo / "b.txt", "b2\n");
  put(repo / ".git/index", "not an index\n");
  Panel p;
  const int64_t s = p.session(repo, "feat", "main");
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  p.show(s);
  auto& win = *p.win;
  ASSERT_TRUE(p.v->panels.git_status.at(s).error);
  EXPECT_FALSE(win.exists("scm-no-changes"));
  EXPECT_NE(win.text("scm-status-error").find("index file"), std::string::npos) << win.text("scm-status-error");

  git_in(repo, {"read-tree", "HEAD"});
  vn_ui::Context cx(p.app.app(), &win.window(), p.v.get());
  code::scm::invalidate_git_status(*p.v, s, cx);
  p.show(s);
  EXPECT_FALSE(win.exists("scm-status-error"));
  EXPECT_TRUE(win.exists("scm-row-w-b.txt"));
}

TEST(GitPanel, APlainFolderListsTheRepositoriesInside) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path folder = tmp->path() / "plain";
  fs::create_directories(folder / "b/.git");
  put(folder / "a/.git", "gitdir: elsewhere\n");
  fs::create_directories(folder / "c");
  const fs::path empty = tmp->path() / "empty";
  fs::create_directories(empty);

  Panel p;
  const int64_t with = p.session(folder, "", "");
  const int64_t without = p.session(empty, "", "");
  p.v->core.selected = with;
  p.win = std::make_unique<vn_ui::TestWindow>(p.app, p.v);
  auto& win = *p.win;
  win.draw();
  ASSERT_TRUE(p.app.run_until([&] { return panel_state(*p.v).repos.contains(folder); }));
  win.draw();
  EXPECT_EQ(
      win.texts("git-plain"),
      (std::vector<std::string>{"Not a git repository",
                                "This project is a plain folder, so there is no branch, commit graph or pull "
                                "request here. Agents work in the folder directly.",
                                "REPOS INSIDE", "a", "b"}));
  p.v->core.selected = without;
  win.window().refresh();
  win.draw();
  ASSERT_TRUE(p.app.run_until([&] { return panel_state(*p.v).repos.contains(empty); }));
  win.draw();
  EXPECT_EQ(win.texts("git-plain").size(), 2u);
  EXPECT_FALSE(win.exists("scm-commit"));
}

}  // namespace
}  // namespace vendrel::code::gitpanel
