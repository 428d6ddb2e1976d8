// A new user's first steps in the running workbench: add folders, describe a task, get a
// session with its own branch and worktree, selected, with its first message.
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_fixture.hpp"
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
 protected:
  static std::string ask(std::string_view line) {
    auto reply = app().send(line);
    return reply ? *reply : fmt::format("(no reply: {:#})", reply.error());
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

}  // namespace
}  // namespace vendrel::test
