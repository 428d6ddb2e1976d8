// An engine run end to end: the MCP SDK client plays the bot and delegates through the running
// workbench's MCP endpoint; the scripted ACP agent, declared in the workbench's config.toml, works
// in the session worktree of a real repository, and the run's end shows in the state document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/app_fixture.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

int64_t g_session = 0;
fs::path g_worktree;

fs::path source_dir() {
  return fs::path(vn::env_var("VN_SOURCE_DIR").value_or("."));
}

void seed(vn_core::store::Store& store) {
  static vn::TempDir repos = *vn::TempDir::create("vn-runs-e2e");
  const fs::path repo = fs::canonical(repos.path()) / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(vn_git::git(repo, {"init", "-q", "-b", "main"}));
  std::ofstream(repo / "README") << "hello\n";
  ASSERT_TRUE(vn_git::git(repo, {"add", "-A"}));
  ASSERT_TRUE(vn_git::git(
      repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"}));
  g_worktree = repo.parent_path() / "wt";
  ASSERT_TRUE(vn_git::add_worktree(repo, g_worktree, "feat", "main"));

  auto project = store.add_project(repo, "repo", "main");
  auto bot_id = store.create_bot("Dispatcher", "dispatcher");
  ASSERT_TRUE(project && bot_id);
  auto bot = *store.bot(*bot_id);
  bot.engines = {"Test agent"};
  ASSERT_TRUE(store.save_bot(bot));
  auto id = store.create_session(*project, *bot_id, "runs", "a task", "feat", "main", g_worktree, "");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.set_session_status(*id, SessionStatus::Ready));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
  g_session = *id;
}

void prepare(const App& app) {
  const fs::path config = app.root() / "config" / "vendrel" / "config.toml";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[[engines]]\nname = \"Test agent\"\ncommand = \"node\"\nargs = [\""
                        << (source_dir() / "vn_engine/test/acp_test_agent.mjs").string() << "\"]\n";
}

class EngineRunApp : public AppTest<EngineRunApp> {
 public:
  static AppOptions app_options() { return {.seed = seed, .prepare = prepare}; }

 protected:
  vn::Result<vn::Json> bot_calls(const vn::Json& calls) {
    const fs::path node_dir = source_dir() / "tests" / "node";
    auto state = app().state();
    if (!state) return std::unexpected(state.error());
    auto token = vn::read_file(app().data_dir() / "mcp-token");
    if (!token) return std::unexpected(token.error());
    auto url = fmt::format("http://127.0.0.1:{}/mcp/bot/{}", (*state)["mcp_port"].get<int>(), g_session);
    auto out = vn::process::run(
        vn::process::Command({"node", (source_dir() / "vendrel/test/peers/mcp_tool_client.cjs").string(),
                              node_dir.string(), url, std::string(vn::trim(*token)), calls.dump()}),
        {.timeout = 120s});
    if (!out) return std::unexpected(out.error());
    if (!out->status.success()) return vn::fail("client failed: {}", out->err);
    return vn::parse_json(out->out);
  }
};

TEST_F(EngineRunApp, ADelegationFromTheBotRunsTheEngineInTheSessionWorktree) {
  if (!fs::exists(source_dir() / "tests/node/node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "run npm ci in tests/node";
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

  auto state = app().wait_until(
      [](const vn::Json& s) {
        for (const auto& e : s["events"]) {
          if (e == "Engine finished (end_turn)") return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(vn::read_file(g_worktree / "from-engine.txt").value_or(""), "hi\n");
}

}  // namespace
}  // namespace vendrel::test
