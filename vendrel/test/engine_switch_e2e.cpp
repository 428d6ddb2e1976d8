// The engine switch through the control socket of the running workbench: an engine named in the
// configuration file, a session in a real git worktree with a change, and the bot's handoff turn
// read back from the state document.
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_fixture.hpp"
#include "support/test_env.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// Both paths lie inside tmp, so the temporary folder has to live as long as the application that
// works in them.
struct Folders {
  vn::TempDir tmp = *vn::TempDir::create();
  fs::path repo;
  fs::path bin;
};

// Built on the first call and then shared: app_options needs bin for PATH, and the seed needs repo
// for the project. A function-local static gives both the same folders and keeps them until the
// process ends.
Folders& folders() {
  static Folders f = [] {
    Folders made;
    made.repo = made.tmp.path() / "shop";
    made.bin = made.tmp.path() / "bin";
    fs::create_directories(made.repo);
    // The identity goes in front of each command through -c, so the commit works on a machine
    // where git has no user configured. A failing command is recorded by EXPECT and the set-up
    // goes on.
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"});
      auto out = vn_git::git(made.repo, args);
      EXPECT_TRUE(out) << fmt::format("{:#}", out.error());
    };
    git({"init", "-q", "-b", "main"});
    std::ofstream(made.repo / "README") << "hi\n";
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
    // Written after the commit and not added, so it stays untracked. Its two lines are what the
    // handoff later reports as "1 files (+2 -0): ? prices.txt".
    std::ofstream(made.repo / "prices.txt") << "a\nb\n";
    // The bot's claude reads its message and ends.
    write_script(made.bin / "claude", "cat > /dev/null; exit 1\n");
    return made;
  }();
  return f;
}

// The seed has no captures to hand a result back through, so it leaves the new session's id here
// for the test body.
int64_t g_session = 0;

class EngineSwitchE2e : public AppTest<EngineSwitchE2e> {
 public:
  static AppOptions app_options() {
    // The scripted claude comes first on PATH and hides an installed one, while the rest of PATH
    // still finds git and sh.
    std::string path = folders().bin.string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin");
    return {.seed =
                [](vn_core::store::Store& store) {
                  auto project = store.add_project(folders().repo, "shop", "main");
                  auto bots = store.bots();
                  ASSERT_TRUE(project && bots && !bots->empty());
                  // The last argument is the session's engine text. The engine is the part before
                  // the dot, here Codex, which makes a later switch to Codex a switch to itself.
                  auto id = store.create_session(*project, bots->front().id, "prices", "Add a price list",
                                                 "main", "main", folders().repo, "Codex · gpt-5");
                  ASSERT_TRUE(id);
                  g_session = *id;
                  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
                },
            .prepare =
                [](const App& app) {
                  // Two engines that differ in whether their command exists: sh can be found,
                  // /nonexistent/engine cannot. The second therefore reaches the "not installed"
                  // refusal instead of the "unknown" one.
                  write_file(
                      app.root() / "config" / "vendrel" / "config.toml",
                      "[[engines]]\nname = \"Stand-in\"\ncommand = \"sh\"\nargs = [\"-c\", \"cat\"]\n\n"
                      "[[engines]]\nname = \"Absent\"\ncommand = \"/nonexistent/engine\"\n");
                },
            .env = {{"PATH", path}}};
  }
};

TEST_F(EngineSwitchE2e, TheBotIsAskedToHandTheTaskOver) {
  const std::string id = std::to_string(g_session);
  EXPECT_EQ(ask("action switch_engine " + id + " Nope"), "error unknown engine Nope");
  EXPECT_EQ(ask("action switch_engine " + id + " Absent"), "error Absent is not installed on this machine");
  EXPECT_EQ(ask("action switch_engine x Stand-in"), "error invalid id x");
  // The session already runs Codex, so this is accepted and does nothing. The empty message list
  // below confirms it.
  EXPECT_EQ(ask("action switch_engine " + id + " Codex"), "ok");
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  // Taken after the refusals and the switch to the same engine, so the two events expected later
  // are counted from here.
  const size_t events_before = (*state)["events"].size();
  EXPECT_TRUE((*state)["messages"].empty());

  // The additional spaces around the name are deliberate: the name is trimmed before it is looked
  // up.
  EXPECT_EQ(ask("action switch_engine " + id + "   Stand-in "), "ok");
  const std::string handoff =
      "[vendrel] The user switched this session's engine from Codex to Stand-in. Write a short handoff note "
      "(the "
      "task, what was done so far, open items, the changes below), then call delegate_to_engine with engine "
      "\"Stand-in\" (pick its model) and a prompt that starts with the handoff note, so Stand-in continues "
      "in the "
      "same worktree. Tell the user in one sentence.\nOriginal task: Add a price list\n"
      "Changes so far: 1 files (+2 -0): ? prices.txt";
  // The "ok" can arrive before the bot's turn has started, so the state is polled. The type is
  // checked first because bot_prompt need not be a string yet, and just the end is compared
  // because other text may precede the handoff.
  auto done = app().wait_until([&](const vn::Json& s) {
    return s["bot_prompt"].is_string() && s["bot_prompt"].get<std::string>().ends_with(handoff);
  });
  ASSERT_TRUE(done) << done.error();
  const vn::Json& s = *done;
  ASSERT_FALSE(s["messages"].empty());
  EXPECT_EQ(s["messages"][0]["role"], "user");
  EXPECT_EQ(s["messages"][0]["body"]["text"], "Switch this session to Stand-in.");
  // Two new entries must exist before they are indexed: the switch itself, then the bot starting
  // its turn.
  ASSERT_GE(s["events"].size(), events_before + 2) << s["events"].dump();
  EXPECT_EQ(s["events"][events_before], "Engine switched by you: Codex → Stand-in");
  EXPECT_EQ(s["events"][events_before + 1], "Dev Bot is thinking");
}

}  // namespace
}  // namespace vendrel::test
