// A new user's first steps in the running workbench: add folders, describe a task, get a
// session with its own branch and worktree, selected, with its first message. The replies to
// these actions are their outcomes, and the window serves other clients while git works.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/app_fixture.hpp"
#include "support/gated_git.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

void git_ok(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"});
  auto out = vn_git::git(dir, args);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
}

fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git_ok(dir, {"init", "-q", "-b", "main"});
  std::ofstream(dir / "README") << "hi\n";
  git_ok(dir, {"add", "-A"});
  git_ok(dir, {"commit", "-q", "-m", "first"});
  return fs::canonical(dir);
}

class Projects : public AppTest<Projects> {
 public:
  static const fs::path& bin() {
    static vn::TempDir dir = std::move(*vn::TempDir::create());
    return dir.path();
  }
  // While this file exists, adding a project waits in git (gated_git.hpp).
  static fs::path gate() { return bin() / "gate"; }
  static AppOptions app_options() {
    write_gated_git(bin(), gate());
    const char* path = std::getenv("PATH");
    return {.env = {{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}}};
  }

 protected:
  static bool has_project(const vn::Json& state, const fs::path& folder) {
    for (const auto& p : state["projects"]) {
      if (p["path"] == folder.string()) return true;
    }
    return false;
  }
};

TEST_F(Projects, ATaskBecomesASelectedSessionWithItsWorktree) {
  const fs::path repo = make_repo(app().root() / "work" / "shop");
  const fs::path notes = app().root() / "work" / "notes";
  fs::create_directories(notes);
  EXPECT_EQ(ask("action add_project " + repo.string()), "ok");
  EXPECT_EQ(ask("action add_project " + fs::canonical(notes).string()), "ok");
  const std::string missing = (app().root() / "gone").string();
  EXPECT_EQ(ask("action add_project " + missing), "error " + missing + " is not a folder");

  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ((*state)["projects"].size(), 2u);
  const int64_t project = (*state)["projects"][0]["id"].get<int64_t>();

  EXPECT_EQ(ask(fmt::format("action new_task {}", project)), "ok");
  state = app().state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["task_dialog"], (vn::Json{{"worktree", true}, {"error", nullptr}}));
  EXPECT_EQ(ask("action task_send"), "error Describe the task first.");
  EXPECT_EQ(ask("action set_field task.text Add a price list"), "ok");
  EXPECT_EQ(ask("action set_field task.branch feat/prices"), "ok");
  EXPECT_EQ(ask("action task_send"), "ok");
  // The reply came once the worktree was made and the session stored.
  state = app().state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sessions"].size(), 1u);
  EXPECT_TRUE((*state)["task_dialog"].is_null());

  auto done = app().wait_until([](const vn::Json& s) {
    return s["task_dialog"].is_null() && s["selected"].is_number() && s["messages"].size() >= 2;
  });
  ASSERT_TRUE(done) << done.error();
  const vn::Json& s = *done;
  ASSERT_EQ(s["sessions"].size(), 1u);
  const vn::Json& session = s["sessions"][0];
  EXPECT_EQ(s["selected"], session["id"]);
  EXPECT_EQ(session["branch"], "feat/prices");
  EXPECT_EQ(session["base"], "main");
  const fs::path worktree = repo / ".worktrees" / "feat-prices";
  EXPECT_EQ(session["worktree"], worktree.string());
  EXPECT_EQ(vn_git::current_branch(worktree), std::optional<std::string>("feat/prices"));
  ASSERT_EQ(s["messages"].size(), 2u) << s["messages"].dump();
  EXPECT_EQ(s["messages"][0]["body"]["text"], "Add a price list");
  // The bot started on the task; with no claude on this PATH its turn fails and says why.
  EXPECT_EQ(s["messages"][1]["role"], "system");
  EXPECT_TRUE(s["messages"][1]["body"]["text"].get<std::string>().starts_with(
      "Bot error: Claude Code (claude) was not found"))
      << s["messages"].dump();
  EXPECT_EQ(s["breadcrumb"], "shop / Add a price list");
  // A bot that could not run leaves nothing ready to review.
  auto failed = app().wait_until([](const vn::Json& st) {
    return st["sessions"].size() == 1 && st["bots_thinking"].empty() && st["sessions"][0]["status"] != "starting";
  });
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ((*failed)["sessions"][0]["status"], "failed");
}

// Git's refusals run over several lines ("dubious ownership" with its hint); the reply is still one
// line, so the client's next reply is its own.
TEST_F(Projects, GitsManyLinedRefusalIsAOneLineReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository to another user";
  const fs::path repo = make_repo(app().root() / "work" / "theirs");
  for (const auto& entry : fs::recursive_directory_iterator(repo)) ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown(repo.c_str(), 65534, 65534), 0);
  const std::string reply = ask("action add_project " + repo.string());
  EXPECT_TRUE(reply.starts_with("error ")) << reply;
  EXPECT_NE(reply.find("dubious ownership"), std::string::npos) << reply;
  auto state = vn::parse_json(ask("state"));
  ASSERT_TRUE(state) << "the next reply is not the state document";
  EXPECT_FALSE(has_project(*state, repo));
}

TEST_F(Projects, ATaskGitRefusesAnswersWithTheRefusal) {
  const fs::path repo = make_repo(app().root() / "work" / "refused");
  ASSERT_EQ(ask("action add_project " + repo.string()), "ok");
  auto state = app().state();
  ASSERT_TRUE(state);
  int64_t project = 0;
  for (const auto& p : (*state)["projects"]) {
    if (p["path"] == repo.string()) project = p["id"].get<int64_t>();
  }
  ASSERT_NE(project, 0) << state->dump();
  const size_t sessions = (*state)["sessions"].size();

  ASSERT_EQ(ask(fmt::format("action new_task {}", project)), "ok");
  ASSERT_EQ(ask("action set_field task.text Fix the prices"), "ok");
  ASSERT_EQ(ask("action set_field task.branch fix/prices"), "ok");
  // The base is looked for by git off the window's thread; the reply waits for it.
  ASSERT_EQ(ask("action set_field task.base no-such-base"), "ok");
  EXPECT_EQ(ask("action task_send"), "error Base branch no-such-base not found.");
  // A name git's rules refuse, found the same way.
  ASSERT_EQ(ask("action set_field task.base main"), "ok");
  ASSERT_EQ(ask("action set_field task.branch fix..prices"), "ok");
  EXPECT_EQ(ask("action task_send"),
            "error Branch fix..prices is not a valid branch name. Pick another name.");

  state = app().state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sessions"].size(), sessions);
  EXPECT_EQ((*state)["task_dialog"]["error"],
            "Branch fix..prices is not a valid branch name. Pick another name.");
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
  EXPECT_EQ(ask("action task_close"), "ok");
}

TEST_F(Projects, AddingAProjectLeavesTheWindowServingAndAnswersWithTheOutcome) {
  const fs::path repo = make_repo(app().root() / "work" / "slow");
  fs::remove(gate().string() + ".waiting");
  write_file(gate(), "");
  auto pending = app().connect();
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(pending->write("action add_project " + repo.string() + "\n"));
  // Git has started and waits at the gate.
  ASSERT_TRUE(wait_for([] { return fs::exists(gate().string() + ".waiting"); }, std::chrono::seconds(10)));

  // Meanwhile the window's thread answers other clients: the project is not there yet.
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(has_project(*state, repo));
  EXPECT_EQ(ask("action toggle_sidebar"), "ok");
  EXPECT_EQ(ask("action toggle_sidebar"), "ok");
  // And the first client has had no reply yet.
  pollfd waiting{.fd = pending->fd(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);

  // Git goes on; the reply is the outcome, and the project is there when it comes.
  fs::remove(gate());
  auto reply = pending->read_line();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "ok");
  state = app().state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(has_project(*state, repo)) << state->dump();
  EXPECT_TRUE((*state)["error"].is_null());
}

}  // namespace
}  // namespace vendrel::test
