// The end of the main road in the running workbench: a session's change reviewed, staged,
// committed, pushed into a real bare remote, and a pull request opened by a fake `gh`.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/app_state.hpp"
#include "support/git_repo.hpp"
#include "support/test_env.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// Fixture for a single test that walks one change through the app with text actions, then checks
// the result in three places: the app's state, the git repositories on disk and the arguments the
// fake gh wrote down.
class CodePanels : public AppTest<CodePanels> {
 public:
  // The fake gh, first on the app's PATH, records its arguments beside itself and prints a URL.
  static const fs::path& bin() {
    // The function-local static is built on the first call and lives until the process exits, so
    // app_options and the test body get the same directory.
    static vn::TempDir dir = std::move(*vn::TempDir::create());
    return dir.path();
  }
  static AppOptions app_options() {
    // Each argument goes on its own line, and the redirect truncates argv, so the file holds the
    // latest call only. The echoed URL is what later has to show up in the card.
    write_script(bin() / "gh",
                 "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n"
                 "echo https://github.com/o/r/pull/1\n");
    // The existing PATH is kept behind the fake's directory, so other tools such as git still
    // resolve while gh finds the script first.
    const char* path = std::getenv("PATH");
    return {.env = {{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}}};
  }
};

// Returns the first matching card, or null when there is none or messages is not an array. The
// pointer refers into s, so s must outlive it.
const vn::Json* pr_card(const vn::Json& s) {
  if (!s["messages"].is_array()) return nullptr;
  for (const auto& m : s["messages"]) {
    if (m["kind"] == "pr_confirm") return &m;
  }
  return nullptr;
}

TEST_F(CodePanels, ReviewStageCommitPushAndOpenAPullRequest) {
  // A clone of a bare remote whose path reads as a GitHub address, so that origin/HEAD exists.
  const fs::path bare = app().root() / "remotes" / "github.com" / "o" / "r.git";
  const fs::path scratch = app().root() / "scratch";
  init_repo(scratch);
  fs::create_directories(bare.parent_path());
  git_in(bare.parent_path(), {"clone", "-q", "--bare", scratch.string(), bare.string()});
  const fs::path repo = app().root() / "work" / "shop";
  fs::create_directories(repo.parent_path());
  git_in(repo.parent_path(), {"clone", "-q", bare.string(), repo.string()});
  // The identity is set in the clone's own config, which its linked worktrees share, so a commit
  // there needs no global git settings.
  git_in(repo, {"config", "user.name", "Test"});
  git_in(repo, {"config", "user.email", "test@example.invalid"});

  ASSERT_EQ(ask("action add_project " + repo.string()), "ok");
  auto state = app().state();
  ASSERT_TRUE(state);
  const int64_t project = (*state)["projects"][0]["id"].get<int64_t>();
  ASSERT_EQ(ask(fmt::format("action new_task {}", project)), "ok");
  ASSERT_EQ(ask("action set_field task.text Add a price list"), "ok");
  ASSERT_EQ(ask("action set_field task.branch prices"), "ok");
  ASSERT_EQ(ask("action task_send"), "ok");
  auto made = app().wait_until([](const vn::Json& s) { return s["selected"].is_number(); });
  ASSERT_TRUE(made) << made.error();
  const int64_t session = (*made)["selected"].get<int64_t>();
  EXPECT_EQ((*made)["sessions"][0]["base"], "origin/main");
  const fs::path worktree = (*made)["sessions"][0]["worktree"].get<std::string>();

  // The engine's edit, as it lands in the worktree.
  put(worktree / "prices.txt", "tea 2\n");
  ASSERT_EQ(ask(fmt::format("action review {}", session)), "ok");
  // The screen has to name the file as well as the session, for example review:1:prices.txt for
  // session 1.
  auto reviewing = app().wait_until(
      [&](const vn::Json& s) { return s["screen"] == fmt::format("review:{}:prices.txt", session); });
  ASSERT_TRUE(reviewing) << reviewing.error();

  ASSERT_EQ(ask("action right_tab git"), "ok");
  // The message field has to exist in the state before the text is set below.
  auto field = app().wait_until([](const vn::Json& s) { return s["fields"].contains("scm.message"); });
  ASSERT_TRUE(field) << field.error();
  ASSERT_EQ(ask("action scm_stage prices.txt"), "ok");
  ASSERT_EQ(ask("action set_field scm.message Add prices"), "ok");
  ASSERT_EQ(ask("action scm_commit"), "ok");
  auto committed = app().wait_until([](const vn::Json& s) { return has_event_with(s, ": Add prices"); }, 60s);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ((*committed)["fields"]["scm.message"], "");
  EXPECT_EQ(git_in(worktree, {"log", "-1", "--format=%s"}), "Add prices");

  ASSERT_EQ(ask(fmt::format("action create_pr {}", session)), "ok");
  auto pending = app().wait_until([](const vn::Json& s) { return pr_card(s) != nullptr; });
  ASSERT_TRUE(pending) << pending.error();
  const vn::Json card = *pr_card(*pending);
  // The comparison is on dumped text, so key order counts too. The session's base origin/main
  // appears here as main, without the remote's name.
  EXPECT_EQ(card["body"].dump(), R"({"branch":"prices","base":"main","status":"pending"})");
  ASSERT_EQ(ask(fmt::format("action pr_decide {} yes", card["id"].get<int64_t>())), "ok");
  auto done = app().wait_until(
      [](const vn::Json& s) {
        const vn::Json* c = pr_card(s);
        return c && (*c)["body"]["status"] != "running";
      },
      60s);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(pr_card(*done)->at("body").dump(),
            R"({"branch":"prices","base":"main","status":"done","url":"https://github.com/o/r/pull/1"})");
  EXPECT_TRUE(has_event_with(*done, "Pull request: https://github.com/o/r/pull/1"));
  // The fake gh pushes nothing, so finding the commit on prices in the bare repository shows that
  // the branch was really pushed.
  EXPECT_EQ(git_in(bare, {"log", "-1", "--format=%s", "prices"}), "Add prices");
  // If gh never ran, the missing file reads as an empty string and the comparison fails.
  EXPECT_EQ(vn::read_file(bin() / "argv").value_or(""), "pr\ncreate\n--base\nmain\n--head\nprices\n--fill\n");
}

}  // namespace
}  // namespace vendrel::test
