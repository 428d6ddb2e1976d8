// The workbench's MCP endpoint end to end: the MCP TypeScript SDK's client calls the running
// workbench as a session's bot and as an engine, and what the tools did is read back through the
// state document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/app_fixture.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

int64_t g_session = 0;

void seed(vn_core::store::Store& store) {
  auto project = store.add_project("/nonexistent/repo", "repo", "main");
  auto bot = store.create_bot("Dispatcher", "dispatcher");
  ASSERT_TRUE(project && bot);
  auto id = store.create_session(*project, *bot, "mcp", "a task", "vn/mcp", "main",
                                 "/nonexistent/repo/.wt/mcp", "Claude Code · opus");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.set_session_status(*id, SessionStatus::Ready));
  ASSERT_TRUE(store.add_event(*id, "tool", "earlier"));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
  g_session = *id;
}

class AgentsMcp : public AppTest<AgentsMcp> {
 public:
  static AppOptions app_options() { return {.seed = seed}; }

 protected:
  // Runs the SDK client against "/mcp/{path}" with `calls`; its printed JSON.
  vn::Result<vn::Json> client(const std::string& path, const vn::Json& calls) {
    const char* source = std::getenv("VN_SOURCE_DIR");
    if (!source) return vn::fail("VN_SOURCE_DIR is not set");
    fs::path node_dir = fs::path(source) / "tests" / "node";
    if (!fs::exists(node_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      return vn::fail("run `npm ci` in tests/node to install the test peers");
    auto state = app().state();
    if (!state) return std::unexpected(state.error());
    if (!(*state)["mcp_port"].is_number()) return vn::fail("no MCP port in the state document");
    auto token = vn::read_file(app().data_dir() / "mcp-token");
    if (!token) return std::unexpected(token.error());
    auto url = fmt::format("http://127.0.0.1:{}/mcp/{}", (*state)["mcp_port"].get<int>(), path);
    auto out = vn::process::run(
        vn::process::Command(
            {"node", (fs::path(source) / "vendrel" / "test" / "peers" / "mcp_tool_client.cjs").string(),
             node_dir.string(), url, std::string(vn::trim(*token)), calls.dump()}),
        {.timeout = 120s});
    if (!out) return std::unexpected(out.error());
    if (!out->status.success()) return vn::fail("client failed: {}", out->err);
    return vn::parse_json(out->out);
  }
};

vn::Json call(std::string name, vn::Json arguments = vn::Json::object()) {
  vn::Json c = vn::Json::object();
  c["name"] = std::move(name);
  c["arguments"] = std::move(arguments);
  return c;
}

TEST_F(AgentsMcp, TheBotRemembersAndReadsItsSession) {
  vn::Json calls =
      vn::Json::array({call("remember", {{"text", "the API lives in api/"}}), call("get_session")});
  auto seen = client(fmt::format("bot/{}", g_session), calls);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["tools"],
            vn::Json::parse(R"(["delegate_to_engine","get_session","remember","ask_user"])"));

  const auto& results = (*seen)["results"];
  ASSERT_EQ(results.size(), 2u) << seen->dump();
  EXPECT_EQ(results[0]["content"][0]["text"], R"({"remembered":"the API lives in api/"})");
  EXPECT_FALSE(results[0].value("isError", false));
  // The session as text, keys in their fixed order.
  EXPECT_EQ(
      results[1]["content"][0]["text"],
      R"({"status":"ready","engine":"Claude Code · opus","branch":"vn/mcp","files_changed":0,"added":0,)"
      R"("removed":0,"recent_events":["Remembered: the API lives in api/","earlier"]})");

  auto state = app().wait_until([](const vn::Json& s) {
    for (const auto& e : s["events"]) {
      if (e == "Remembered: the API lives in api/") return true;
    }
    return false;
  });
  EXPECT_TRUE(state) << state.error();
}

TEST_F(AgentsMcp, ErrorsReachTheCallerAsToolErrors) {
  // A session that does not exist, a tool only the bot has called from an engine, an empty
  // delegation.
  auto gone = client("bot/987654", vn::Json::array({call("get_session")}));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ((*gone)["results"][0],
            vn::Json::parse(R"({"content":[{"type":"text","text":"session 987654"}],"isError":true})"));

  auto engine_scope = fmt::format("engine/{}/Claude%20Code", g_session);
  auto engine = client(engine_scope, vn::Json::array({call("remember", {{"text", "x"}})}));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ((*engine)["tools"], vn::Json::parse(R"(["ask_advisor"])"));
  EXPECT_EQ((*engine)["results"][0]["content"][0]["text"], "unknown scope " + engine_scope);
  EXPECT_EQ((*engine)["results"][0]["isError"], true);

  auto empty = client(fmt::format("bot/{}", g_session),
                      vn::Json::array({call("delegate_to_engine", {{"prompt", " "}})}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["results"][0]["content"][0]["text"], "prompt is required");
}

// An app of its own whose token file cannot be read: it runs on, without the MCP server.
TEST(AgentsMcpDisabled, AnUnreadableTokenLeavesTheWorkbenchRunningWithoutTheServer) {
  AppOptions options;
  options.prepare = [](const App& app) { fs::create_directories(app.data_dir() / "mcp-token"); };
  auto app = App::start(options);
  ASSERT_TRUE(app) << app.error();
  auto state = (*app)->state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE((*state)["mcp_port"].is_null());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*app)->stderr_text().find("MCP server disabled: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE((*app)->stderr_text().find("MCP server disabled: "), std::string::npos) << (*app)->stderr_text();
  EXPECT_TRUE((*app)->running());
}

}  // namespace
}  // namespace vendrel::test
