// Pull-request cards against real remotes: a real push into a bare repository whose path reads
// as a GitHub address, a fake `gh` first on PATH that records its arguments, a remote elsewhere,
// no remote at all, and the refusals before any card.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/action_reply.hpp"
#include "support/git_repo.hpp"
#include "support/test_env.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/code/pull_request.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vn_core/sqlite.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::code::changes {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using view::AppView;

class PullRequests : public ::testing::Test {
 protected:
  // The fake gh goes first on PATH before any thread of this test program starts.
  static void SetUpTestSuite() {
    auto dir = vn::TempDir::create();
    ASSERT_TRUE(dir);
    bin_ = new vn::TempDir(std::move(*dir));
    // Records its arguments one per line and its working folder, then prints a URL, or fails
    // when a file "fail" lies beside it.
    test::write_script(bin_->path() / "gh",
                       "here=$(dirname \"$0\")\n"
                       "printf '%s\\n' \"$@\" > \"$here/argv\"\n"
                       "pwd > \"$here/cwd\"\n"
                       "if [ -e \"$here/fail\" ]; then echo 'not logged in' >&2; exit 4; fi\n"
                       "echo '  https://github.com/o/r/pull/7  '\n");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin_->path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  static void TearDownTestSuite() { delete bin_; }

  void SetUp() override {
    auto tmp = vn::TempDir::create();
    ASSERT_TRUE(tmp);
    tmp_ = std::make_unique<vn::TempDir>(std::move(*tmp));
    fs::remove(bin_->path() / "argv");
    fs::remove(bin_->path() / "fail");
    auto store = vn_core::store::Store::open(tmp_->path() / "store.db");
    ASSERT_TRUE(store);
    v_ = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    bot_ = *v_->core.store.create_bot("Dev Bot", "dispatcher");
    win_ = std::make_unique<vn_ui::TestWindow>(app_, v_);
  }

  int64_t session(const fs::path& worktree, const std::string& branch, const std::string& base) {
    auto project = v_->core.store.add_project(worktree, fmt::format("p{}", ++n_), base);
    EXPECT_TRUE(project);
    auto id = v_->core.store.create_session(*project, bot_, fmt::format("s{}", n_), "task", branch, base,
                                            worktree, "Claude Code");
    EXPECT_TRUE(id);
    return *id;
  }
  // The session's newest pr_confirm card.
  vn::Json card(int64_t s) {
    auto messages = v_->core.store.messages(s);
    EXPECT_TRUE(messages);
    if (!messages) return nullptr;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (it->kind == "pr_confirm") return it->body;
    }
    return nullptr;
  }
  int64_t card_id(int64_t s) {
    auto messages = v_->core.store.messages(s);
    if (!messages) return 0;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (it->kind == "pr_confirm") return it->id;
    }
    return 0;
  }
  std::vector<std::string> events(int64_t s) {
    std::vector<std::string> out;
    auto stored = v_->core.store.events(s);
    EXPECT_TRUE(stored);
    if (!stored) return out;
    for (const auto& e : *stored) out.push_back(e.kind + " " + e.text);
    return out;
  }
  // Runs until the card leaves "running".
  void finish(int64_t s) {
    ASSERT_TRUE(app_.run_until([&] { return card(s)["status"] != "running"; }, std::chrono::seconds(60)));
  }
  std::string gh_argv() { return vn::read_file(bin_->path() / "argv").value_or("(gh not run)"); }
  std::string action(const std::string& line) {
    vn_ui::Context cx(app_.app(), &win_->window(), v_.get());
    std::string reply = test::run_action(app_, *v_, line, cx);
    app_.app().flush_effects();
    return reply;
  }

  static inline vn::TempDir* bin_ = nullptr;
  std::unique_ptr<vn::TempDir> tmp_;
  vn_ui::TestApp app_;
  std::shared_ptr<AppView> v_;
  std::unique_ptr<vn_ui::TestWindow> win_;
  int64_t bot_ = 0;
  int n_ = 0;
};

TEST_F(PullRequests, AnApprovedCardPushesTheBranchAndOpensThePullRequest) {
  const fs::path bare = tmp_->path() / "github.com" / "o" / "r.git";
  const fs::path clone = tmp_->path() / "clone";
  test::bare_and_clone(bare, clone, "feat");
  const int64_t s = session(clone, "feat", "origin/main");
  v_->core.page = view::page::Review{s, ""};

  EXPECT_EQ(action(fmt::format("create_pr {}", s)), "ok");
  // The card targets the branch without its remote's name, and the page goes to the conversation.
  EXPECT_EQ(card(s).dump(), R"({"branch":"feat","base":"main","status":"pending"})");
  EXPECT_EQ(view::page_name(v_->core.page), "workspace");
  EXPECT_EQ(events(s),
            (std::vector<std::string>{"approval Approval requested: push feat and open a pull request"}));

  const int64_t id = card_id(s);
  EXPECT_EQ(action(fmt::format("pr_decide {}  yes ", id)), "ok");
  EXPECT_EQ(card(s)["status"], "running");
  finish(s);
  EXPECT_EQ(card(s).dump(),
            R"({"branch":"feat","base":"main","status":"done","url":"https://github.com/o/r/pull/7"})");
  EXPECT_EQ(events(s).back(), "done Pull request: https://github.com/o/r/pull/7");
  EXPECT_EQ(gh_argv(), "pr\ncreate\n--base\nmain\n--head\nfeat\n--fill\n");
  EXPECT_EQ(vn::read_file(bin_->path() / "cwd").value_or(""), fs::canonical(clone).string() + "\n");
  // The push really happened.
  EXPECT_EQ(git_in(bare, {"rev-parse", "feat"}), git_in(clone, {"rev-parse", "HEAD"}));

  // A card is answered once.
  EXPECT_EQ(action(fmt::format("pr_decide {} yes", id)), "error no pending pull request confirmation");
}

TEST_F(PullRequests, FailuresEndTheCardFailedWithTheirText) {
  const fs::path elsewhere = tmp_->path() / "gitlab" / "r.git";
  const fs::path clone = tmp_->path() / "clone";
  test::bare_and_clone(elsewhere, clone, "feat");
  const fs::path lonely = tmp_->path() / "lonely";
  test::init_repo(lonely);
  git_in(lonely, {"checkout", "-q", "-b", "feat"});
  test::put(lonely / "work.txt", "w\n");
  git_in(lonely, {"add", "-A"});
  git_in(lonely, {"commit", "-q", "-m", "work"});
  const fs::path hub = tmp_->path() / "github.com" / "o" / "r.git";
  const fs::path hub_clone = tmp_->path() / "hub";
  test::bare_and_clone(hub, hub_clone, "feat");
  // A branch just made from the base, with nothing of its own: there is nothing to push.
  const fs::path idle_hub = tmp_->path() / "github.com" / "o" / "idle.git";
  const fs::path idle = tmp_->path() / "idle";
  test::bare_and_clone(idle_hub, idle, "feat");
  git_in(idle, {"checkout", "-q", "-b", "care/four", "main"});

  struct Case {
    fs::path worktree;
    bool gh_fails;
    std::string error;
    bool pushed;
    std::string branch = "feat";
  } cases[] = {
      {clone, false,
       fmt::format(
           "Branch feat pushed to {}, but that remote is not on GitHub, so no pull request was opened.",
           elsewhere.string()),
       true},
      {lonely, false,
       "No remote named origin. Add a GitHub remote (git remote add origin …) to open a pull request.",
       false},
      {hub_clone, true, "gh pr create failed: not logged in", true},
      {idle, false,
       "Branch care/four has no commit of its own ahead of main: commit the work first, then open the pull "
       "request.",
       false, "care/four"},
  };
  for (const auto& c : cases) {
    fs::remove(bin_->path() / "argv");
    if (c.gh_fails) test::write_file(bin_->path() / "fail", "");
    const int64_t s = session(c.worktree, c.branch, "main");
    ASSERT_EQ(action(fmt::format("create_pr {}", s)), "ok");
    const int64_t id = card_id(s);
    ASSERT_EQ(action(fmt::format("pr_decide {} yes", id)), "ok");
    finish(s);
    EXPECT_EQ(card(s)["status"], "failed") << c.worktree;
    EXPECT_EQ(card(s)["error"], c.error);
    EXPECT_EQ(events(s).back(), "error Pull request not created: " + c.error);
    if (c.pushed) {
      const fs::path remote = c.worktree == clone ? elsewhere : hub;
      EXPECT_EQ(git_in(remote, {"rev-parse", "feat"}), git_in(c.worktree, {"rev-parse", "HEAD"}));
    } else {
      EXPECT_EQ(gh_argv(), "(gh not run)");
    }
    // The card no longer asks for approval: it says the request failed, and why.
    v_->core.selected = s;
    win_->window().refresh();
    win_->draw();
    EXPECT_EQ(win_->text(fmt::format("pr-heading-{}", id)), "Pull request failed");
    EXPECT_EQ(win_->text(fmt::format("pr-outcome-{}", id)), c.error);
  }
  EXPECT_TRUE(vn_git::branch_exists(hub, "feat"));
  EXPECT_FALSE(vn_git::branch_exists(idle_hub, "care/four"));
}

TEST_F(PullRequests, RefusalsDenialsAndTheBypassMode) {
  const fs::path bare = tmp_->path() / "github.com" / "o" / "r.git";
  const fs::path clone = tmp_->path() / "clone";
  test::bare_and_clone(bare, clone, "feat");

  // No card where nothing could be pushed.
  struct Refusal {
    std::string branch, base, error;
  } refusals[] = {
      {"main", "origin/main", "Branch main is the base branch: a pull request needs a branch of its own."},
      {"HEAD", "main", "The session is not on a branch of its own (HEAD), so there is nothing to push."},
      {"", "", "This project is a plain folder: open pull requests from the repo inside it."},
  };
  for (const auto& r : refusals) {
    const int64_t s = session(clone, r.branch, r.base);
    EXPECT_EQ(action(fmt::format("create_pr {}", s)), "error " + r.error);
    EXPECT_TRUE(card(s).is_null());
  }
  EXPECT_EQ(action("create_pr 999"), "error session 999: Query returned no rows");
  // The Git tab's button says why under the commit button: a clone on its base branch, with a
  // commit of its own ahead of origin's.
  const fs::path on_base = tmp_->path() / "on-base";
  test::bare_and_clone(tmp_->path() / "github.com" / "o" / "base.git", on_base, "feat");
  git_in(on_base, {"checkout", "-q", "main"});
  test::put(on_base / "local.txt", "l\n");
  git_in(on_base, {"add", "-A"});
  git_in(on_base, {"commit", "-q", "-m", "local"});
  v_->core.selected = session(on_base, "main", "origin/main");
  v_->switches.right_tab = view::RightTab::Git;
  win_->window().refresh();
  win_->draw();
  // Offered once the branch's own commits are known.
  ASSERT_TRUE(app_.run_until([&] { return v_->panels.git_summary.contains(*v_->core.selected); }));
  win_->draw();
  win_->click("create-pr");
  EXPECT_EQ(win_->text("scm-notice"), refusals[0].error);

  // Only "yes" approves: a capitalised word denies.
  const int64_t denied = session(clone, "feat", "main");
  ASSERT_EQ(action(fmt::format("create_pr {}", denied)), "ok");
  EXPECT_EQ(action(fmt::format("pr_decide {} Yes", card_id(denied))), "ok");
  EXPECT_EQ(card(denied)["status"], "denied");
  EXPECT_EQ(events(denied).back(), "approval Denied: open pull request");
  EXPECT_EQ(gh_argv(), "(gh not run)");

  // In the bypass mode the request approves itself.
  const int64_t bypass = session(clone, "feat", "main");
  ASSERT_TRUE(v_->core.store.set_kv(fmt::format("mode:{}", bypass), "bypass"));
  ASSERT_EQ(action(fmt::format("create_pr {}", bypass)), "ok");
  EXPECT_EQ(card(bypass)["status"], "running");
  finish(bypass);
  EXPECT_EQ(card(bypass)["status"], "done");
}

// A branch renamed in the worktree (`git branch -m`) behind the workbench's back: the push and the
// pull request take the worktree's branch, the card names it, and the session's record follows, so
// that the header, the sidebar and the Git tab show it too.
TEST_F(PullRequests, ABranchRenamedInTheWorktreeIsTheOneShownAndPushed) {
  const fs::path hub = tmp_->path() / "github.com" / "o" / "r.git";
  const fs::path clone = tmp_->path() / "clone";
  test::bare_and_clone(hub, clone, "feat");
  const int64_t s = session(clone, "feat", "main");
  auto stored_branch = [&] { return v_->core.store.session(s)->branch; };

  // Renamed after the card was asked for.
  ASSERT_EQ(action(fmt::format("create_pr {}", s)), "ok");
  const int64_t id = card_id(s);
  EXPECT_EQ(card(s)["branch"], "feat");
  git_in(clone, {"branch", "-m", "feat", "care/four"});
  ASSERT_EQ(action(fmt::format("pr_decide {} yes", id)), "ok");
  finish(s);
  EXPECT_EQ(card(s).dump(),
            R"({"branch":"care/four","base":"main","status":"done","url":"https://github.com/o/r/pull/7"})");
  EXPECT_EQ(gh_argv(), "pr\ncreate\n--base\nmain\n--head\ncare/four\n--fill\n");
  EXPECT_EQ(git_in(hub, {"rev-parse", "care/four"}), git_in(clone, {"rev-parse", "HEAD"}));
  EXPECT_FALSE(vn_git::branch_exists(hub, "feat"));
  EXPECT_EQ(stored_branch(), "care/four");

  // Renamed at the session's shell prompt: the finished command has the record follow.
  git_in(clone, {"branch", "-m", "care/four", "care/five"});
  {
    vn_ui::Context cx(app_.app(), &win_->window(), v_.get());
    terminal::on_shell_event(*v_, s,
                             vn_term::view::terminal_event::CommandFinished{
                                 .exit = 0, .command = "git branch -m care/four care/five"},
                             cx);
  }
  ASSERT_TRUE(app_.run_until([&] { return stored_branch() == "care/five"; }));
  v_->core.selected = s;
  v_->switches.right_tab = view::RightTab::Git;
  win_->window().refresh();
  win_->draw();
  ASSERT_TRUE(app_.run_until([&] { return v_->panels.git_summary.contains(s); }));
  win_->draw();
  EXPECT_EQ(win_->text("conversation-branch"), "\ue725 care/five");
  EXPECT_EQ(win_->text("branch-name"), "care/five");
  const auto row = win_->texts(fmt::format("session-{}", s));
  EXPECT_NE(std::find(row.begin(), row.end(), "care/five"), row.end()) << fmt::format("{}", fmt::join(row, " | "));

  // Renamed again and only the Git tab reads it: the tab and the record follow.
  git_in(clone, {"branch", "-m", "care/five", "care/six"});
  v_->panels.git_summary.erase(s);
  win_->window().refresh();
  win_->draw();
  ASSERT_TRUE(app_.run_until([&] { return stored_branch() == "care/six"; }));
  win_->draw();
  EXPECT_EQ(win_->text("branch-name"), "care/six");
  EXPECT_EQ(win_->text("conversation-branch"), "\ue725 care/six");
}

// Another branch checked out in the worktree after the card was asked for: the branch the card
// named, which the user approved, is the one pushed, not the one checked out.
TEST_F(PullRequests, TheBranchTheCardNamedIsPushedWhateverIsCheckedOutSince) {
  const fs::path hub = tmp_->path() / "github.com" / "o" / "r.git";
  const fs::path clone = tmp_->path() / "clone";
  test::bare_and_clone(hub, clone, "feat");
  const int64_t s = session(clone, "feat", "main");
  const std::string feat = git_in(clone, {"rev-parse", "HEAD"});
  ASSERT_EQ(action(fmt::format("create_pr {}", s)), "ok");
  const int64_t id = card_id(s);
  git_in(clone, {"checkout", "-q", "-b", "other"});
  git_in(clone, {"commit", "-q", "--allow-empty", "-m", "not approved"});
  ASSERT_EQ(action(fmt::format("pr_decide {} yes", id)), "ok");
  finish(s);
  EXPECT_EQ(card(s).dump(),
            R"({"branch":"feat","base":"main","status":"done","url":"https://github.com/o/r/pull/7"})");
  EXPECT_EQ(gh_argv(), "pr\ncreate\n--base\nmain\n--head\nfeat\n--fill\n");
  EXPECT_EQ(git_in(hub, {"rev-parse", "feat"}), feat);
  EXPECT_FALSE(vn_git::branch_exists(hub, "other")) << "the branch checked out since was pushed";
}

TEST_F(PullRequests, AnUnreadableCardOrSessionIsNeverLeftRunningNorOverwritten) {
  const fs::path bare = tmp_->path() / "github.com" / "o" / "r.git";
  const fs::path clone = tmp_->path() / "clone";
  test::bare_and_clone(bare, clone, "feat");
  auto db = vn_core::sqlite::Connection::open((tmp_->path() / "store.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_batch("PRAGMA foreign_keys=OFF"));

  // The session goes after the request: the approval marks the card failed with the error.
  const int64_t gone = session(clone, "feat", "main");
  ASSERT_EQ(action(fmt::format("create_pr {}", gone)), "ok");
  const int64_t gone_card = card_id(gone);
  ASSERT_TRUE(db->execute("DELETE FROM sessions WHERE id = ?1", gone));
  const std::string reply = action(fmt::format("pr_decide {} yes", gone_card));
  EXPECT_TRUE(reply.starts_with("error ")) << reply;
  auto stored = v_->core.store.message(gone_card);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body["status"], "failed");
  EXPECT_EQ(stored->body["error"], reply.substr(6));

  // A card whose body cannot be read while the job runs is left as it is stored.
  const int64_t s = session(clone, "feat", "main");
  ASSERT_EQ(action(fmt::format("create_pr {}", s)), "ok");
  const int64_t id = card_id(s);
  ASSERT_EQ(action(fmt::format("pr_decide {} yes", id)), "ok");
  ASSERT_TRUE(db->execute("UPDATE messages SET body = 'not json' WHERE id = ?1", id));
  ASSERT_TRUE(
      app_.run_until([&] { return events(s).back().starts_with("done "); }, std::chrono::seconds(60)));
  auto read = db->prepare("SELECT body FROM messages WHERE id = ?1");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->bind_all(id));
  ASSERT_TRUE(read->step().value_or(false));
  const std::string body = read->row().text(0).value_or("");
  EXPECT_EQ(body, "not json");
}

TEST(PullRequestText, BaseWithoutTheRemoteAndBranchRefusals) {
  const std::pair<const char*, const char*> bases[] = {
      {"origin/main", "main"},        {"main", "main"},       {"refs/remotes/origin/dev", "dev"},
      {"release/1.0", "release/1.0"}, {"origin/", "origin/"}, {"upstream/main", "upstream/main"}};
  for (auto [base, want] : bases) EXPECT_EQ(pull_request_base(base), want) << base;
  EXPECT_TRUE(refuse_branch("main", "origin/main"));
  EXPECT_TRUE(refuse_branch("HEAD", "main"));
  EXPECT_TRUE(refuse_branch("", "main"));
  EXPECT_FALSE(refuse_branch("feat", "origin/main"));
}

}  // namespace
}  // namespace vendrel::code::changes
