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
    auto url = app().mcp_url(path);
    if (!url) return std::unexpected(url.error());
    auto token = app().mcp_token(path);
    if (!token) return std::unexpected(token.error());
    auto out = vn::process::run(
        vn::process::Command(
            {"node", (fs::path(source) / "vendrel" / "test" / "peers" / "mcp_tool_client.cjs").string(),
             node_dir.string(), *url, *token, calls.dump()}),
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

// An app of its own over a data folder of an earlier version, which kept one token for every
// caller in "mcp-token": the file goes, and its token opens nothing.
TEST(AgentsMcpLeftover, TheTokenFileOfAnEarlierVersionOpensNothingAndIsRemoved) {
  const std::string old_token(48, 'a');
  AppOptions options;
  options.prepare = [&](const App& app) {
    fs::create_directories(app.data_dir());
    ASSERT_TRUE(vn::write_file_atomic(app.data_dir() / "mcp-token", old_token, 0600));
  };
  auto app = App::start(options);
  ASSERT_TRUE(app) << app.error();
  auto status = (*app)->mcp_status("bot/1", old_token);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 401);
  EXPECT_FALSE(fs::exists((*app)->data_dir() / "mcp-token"));
  // A token the app did issue opens its key: the 401 above is the token's, not a dead endpoint's.
  auto token = (*app)->mcp_token("bot/1");
  ASSERT_TRUE(token) << token.error();
  auto issued = (*app)->mcp_status("bot/1", *token);
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(*issued, 200);
}

}  // namespace
}  // namespace vendrel::test
