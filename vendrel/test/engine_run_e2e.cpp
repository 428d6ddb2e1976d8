// An engine run end to end: the MCP SDK client plays the bot and delegates through the running
// workbench's MCP endpoint; the scripted ACP agent, declared in the workbench's config.toml, works
// in the session worktree of a real repository, and the run's end shows in the state document.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/app_state.hpp"
#include "support/processes.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

int64_t g_session = 0;
fs::path g_worktree;
// A second session, on its own branch and worktree, whose run the user switches away from.
int64_t g_switch_session = 0;

void seed(vn_core::store::Store& store) {
  static vn::TempDir repos = *vn::TempDir::create("vn-runs-e2e");
  auto seeded = seed_agent_repo(store, repos.path());
  ASSERT_TRUE(seeded) << seeded.error();
  const fs::path repo = seeded->repo;
  g_worktree = seeded->worktree;
  const int64_t project = seeded->project;
  const int64_t bot = seeded->bot;
  auto id = store.create_session(project, bot, "runs", "a task", "feat", "main", g_worktree, "");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.set_session_status(*id, SessionStatus::Ready));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
  g_session = *id;

  const fs::path switch_worktree = repo.parent_path() / "wt-switch";
  ASSERT_TRUE(vn_git::add_worktree(repo, switch_worktree, "switch", "main"));
  auto other =
      store.create_session(project, bot, "switch", "switch task", "switch", "main", switch_worktree, "");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(store.set_session_status(*other, SessionStatus::Ready));
  g_switch_session = *other;
}

// The bot's own turns find a claude that reads its message and ends.
const fs::path& bin_dir() {
  static vn::TempDir dir = *vn::TempDir::create("vn-runs-e2e-bin");
  static const bool made = [] {
    write_script(dir.path() / "claude", "cat > /dev/null; exit 1\n");
    return true;
  }();
  (void)made;
  return dir.path();
}

// The test agent, and a stand-in engine to switch to.
void prepare(const App& app) {
  declare_test_agent(app);
  std::ofstream(app.root() / "config" / "vendrel" / "config.toml", std::ios::app)
      << "\n[[engines]]\nname = \"Stand-in\"\ncommand = \"sh\"\nargs = [\"-c\", \"cat\"]\n";
}

class EngineRunApp : public AppTest<EngineRunApp> {
 public:
  static AppOptions app_options() {
    return {.seed = seed,
            .prepare = prepare,
            .env = {{"PATH", bin_dir().string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin")}}};
  }

 protected:
  static vn::Result<vn::Json> bot_calls(const vn::Json& calls, int64_t session = g_session) {
    return call_bot_tools(app(), session, calls);
  }
};

TEST_F(EngineRunApp, ADelegationFromTheBotRunsTheEngineInTheSessionWorktree) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  const std::string steps =
      R"([{"request":"fs/write_text_file","params":{"path":"from-engine.txt","content":"hi\n"}},)"
      R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}}}])";
  vn::Json call = {
      {"name", "delegate_to_engine"},
      {"arguments", {{"engine", "Test agent"}, {"model", ""}, {"prompt", steps}, {"reason", "S: one file"}}}};
  auto seen = bot_calls(vn::Json::array({call}));
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["results"][0]["content"][0]["text"],
            R"({"started":true,"engine":"Test agent","model":"","autopilot":false})")
      << seen->dump();

  auto state =
      app().wait_until([](const vn::Json& s) { return has_event(s, "Engine finished (end_turn)"); }, 60s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(vn::read_file(g_worktree / "from-engine.txt").value_or(""), "hi\n");
}

TEST_F(EngineRunApp, SwitchingTheEngineStopsTheWorkingRunWithItsGroupAndHandsOver) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  const std::string id = std::to_string(g_switch_session);
  ASSERT_EQ(ask("action select_session " + id), "ok");
  // The agent starts a child that ignores SIGTERM (in its own group) and works on.
  vn::Json call = {{"name", "delegate_to_engine"},
                   {"arguments",
                    {{"engine", "Test agent"},
                     {"model", ""},
                     {"prompt", R"([{"spawn":true},{"hang":true}])"},
                     {"reason", "S: long work"}}}};
  auto seen = bot_calls(vn::Json::array({call}), g_switch_session);
  ASSERT_TRUE(seen) << seen.error();
  auto working = app().wait_until(
      [](const vn::Json& s) {
        const vn::Json run = latest_run(s);
        return run.is_object() &&
               run["body"]["text"].get<std::string>().find("{\"pid\":") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(working) << working.error();
  const vn::Json run = latest_run(*working);
  const std::string text = run["body"]["text"].get<std::string>();
  const pid_t child = std::stoi(text.substr(text.find("{\"pid\":") + 7));
  const pid_t group = ::getpgid(child);
  ASSERT_GT(group, 0);
  EXPECT_NE(group, ::getpgid(0)) << "the engine runs in a group of its own";

  ASSERT_EQ(ask("action switch_engine " + id + " Stand-in"), "ok");
  const std::string handoff =
      "[vendrel] The user switched this session's engine from Test agent to Stand-in. Write a short handoff "
      "note (the task, what was done so far, open items, the changes below), then call delegate_to_engine "
      "with engine \"Stand-in\" (pick its model) and a prompt that starts with the handoff note, so "
      "Stand-in continues in the same worktree. Tell the user in one sentence.\nOriginal task: switch task\n"
      "Changes so far: 0 files (+0 -0)";
  auto handed = app().wait_until(
      [&](const vn::Json& s) {
        return s["bot_prompt"].is_string() && s["bot_prompt"].get<std::string>().ends_with(handoff);
      },
      30s);
  ASSERT_TRUE(handed) << handed.error();
  const vn::Json stopped = latest_run(*handed);
  EXPECT_EQ(stopped["id"], run["id"]);
  EXPECT_EQ(stopped["body"]["status"], "failed");
  EXPECT_TRUE(
      stopped["body"]["text"].get<std::string>().ends_with("\n\n(stopped: the user switched to Stand-in)"))
      << stopped["body"]["text"];
  // The whole group is gone, the child that ignored SIGTERM included.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(::kill(-group, 0), 0) << "the engine's process group outlived the switch";
  EXPECT_EQ(errno, ESRCH);
  // The card keeps reading stopped once the stopped engine's end comes in.
  auto later = app().state();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(latest_run(*later)["body"]["status"], "failed");
  EXPECT_TRUE((*later)["engines_running"].empty()) << (*later)["engines_running"];
}

// The engine killed outright (kill -9) while its shell command runs: the card fails at once with
// the reason and its open step, and the command it had set apart in a session of its own (bash
// and its child) goes with it instead of living on under init.
TEST_F(EngineRunApp, AKilledEngineFailsItsCardAndTakesItsCommandsWithIt) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  ASSERT_EQ(ask("action select_session " + std::to_string(g_session)), "ok");
  vn::Json call = {{"name", "delegate_to_engine"},
                   {"arguments",
                    {{"engine", "Test agent"},
                     {"model", ""},
                     {"prompt", R"([{"run":"sleep 300 & wait"},{"hang":true}])"},
                     {"reason", "S: tests"}}}};
  auto seen = bot_calls(vn::Json::array({call}));
  ASSERT_TRUE(seen) << seen.error();
  auto working = app().wait_until(
      [](const vn::Json& s) {
        const vn::Json run = latest_run(s);
        return run.is_object() && run["body"]["status"] == "running" &&
               !run["body"].value("process_groups", vn::Json::array()).empty() &&
               run["body"]["text"].get<std::string>().find("{\"command\":") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(working) << working.error();
  const vn::Json run = latest_run(*working);
  const std::string text = run["body"]["text"].get<std::string>();
  const vn::Json pids = vn::parse_json(text.substr(text.find("{\"command\":"))).value_or(vn::Json());
  ASSERT_TRUE(pids.is_object()) << text;
  const pid_t command = pids["command"].get<pid_t>();
  const pid_t engine = pids["engine"].get<pid_t>();
  EXPECT_EQ(run["body"]["process_groups"], vn::Json::array({command})) << "the record lists the command's group";
  ASSERT_EQ(::getpgid(command), command);

  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  auto failed = app().wait_until(
      [&](const vn::Json& s) {
        const vn::Json r = latest_run(s);
        return r.is_object() && r["id"] == run["id"] && r["body"]["status"] == "failed";
      },
      30s);
  ASSERT_TRUE(failed) << failed.error();
  const vn::Json body = latest_run(*failed)["body"];
  EXPECT_EQ(body.value("error", ""), "session/prompt: engine exited (signal SIGKILL)") << body.dump();
  ASSERT_EQ(body["steps"].size(), 1u) << body.dump();
  EXPECT_EQ(body["steps"][0]["status"], "failed") << body.dump();
  EXPECT_TRUE(vn_engine::testing::wait_until_gone(command, 5s)) << "the engine's command outlived it";
}

}  // namespace
}  // namespace vendrel::test
