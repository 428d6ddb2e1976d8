// The tokens of the workbench's MCP endpoint in the running app: an engine run is given a token of
// its own in its session (the server entry of session/new), which opens that run's caller key and
// nothing else, and nothing at all once the run is over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "support/app_fixture.hpp"
#include "support/test_agent.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

int64_t g_session = 0;

void seed(vn_core::store::Store& store) {
  static vn::TempDir repos = *vn::TempDir::create("vn-tokens-e2e");
  auto seeded = seed_agent_repo(store, repos.path());
  ASSERT_TRUE(seeded) << seeded.error();
  auto id = seed_ready_session(store, *seeded, "tokens");
  ASSERT_TRUE(id) << id.error();
  g_session = *id;
}

class McpTokensApp : public AppTest<McpTokensApp> {
 public:
  static AppOptions app_options() { return {.seed = seed, .prepare = declare_test_agent}; }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  }

  // The text of the session's newest run of the test agent.
  static std::string run_text(const vn::Json& doc) {
    std::string text;
    for (const auto& m : doc["messages"]) {
      if (m["body"].is_object() && m["body"].value("engine", "") == kTestAgent)
        text = m["body"].value("text", "");
    }
    return text;
  }
  static std::string run_status(const vn::Json& doc) {
    std::string status;
    for (const auto& m : doc["messages"]) {
      if (m["body"].is_object() && m["body"].value("engine", "") == kTestAgent)
        status = m["body"].value("status", "");
    }
    return status;
  }
};

TEST_F(McpTokensApp, ARunsTokenOpensItsOwnCallerKeyAloneAndNothingOnceTheRunIsOver) {
  // The agent reports what session/new gave it, then asks to run a command and waits for the
  // answer: the run stays alive until the test decides.
  const vn::Json steps = vn::Json::array(
      {{{"report", true}},
       {{"request", "session/request_permission"},
        {"params",
         {{"toolCall",
           {{"toolCallId", "run-1"},
            {"title", "Run a command"},
            {"kind", "execute"},
            {"rawInput", {{"command", "npm test"}}}}},
          {"options", vn::Json::parse(R"([{"optionId": "opt-once", "name": "Allow", "kind": "allow_once"},
                                          {"optionId": "opt-reject", "name": "Reject", "kind": "reject_once"}])")}}}}});
  auto started = delegate_steps(app(), g_session, steps);
  ASSERT_TRUE(started) << started.error();

  auto waiting = app().wait_until(
      [](const vn::Json& doc) {
        return !doc["pending_approvals"].empty() && run_text(doc).find("Bearer ") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(waiting) << waiting.error();
  // The workbench's server as the run was given it: its URL names the run's key, its header the
  // run's token.
  const std::string text = run_text(*waiting);
  std::smatch url, bearer;
  ASSERT_TRUE(std::regex_search(text, url, std::regex(R"re(http://127\.0\.0\.1:[0-9]+/mcp/([^"]+))re")))
      << text;
  ASSERT_TRUE(std::regex_search(text, bearer, std::regex(R"re("Bearer ([0-9a-f]+)")re"))) << text;
  const std::string own = url[1];
  const std::string token = bearer[1];
  EXPECT_EQ(own, fmt::format("engine/{}/Test%20agent", g_session));

  struct Case {
    std::string key;
    int status;
  };
  const std::vector<Case> while_running = {
      {own, 200},
      {fmt::format("bot/{}", g_session), 401},
      {fmt::format("engine/{}/Test%20agent", g_session + 1), 401},
      {fmt::format("engine/{}/Other", g_session), 401},
      {own + "/", 401},
  };
  for (const auto& c : while_running) {
    SCOPED_TRACE(c.key);
    auto status = app().mcp_status(c.key, token);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.status);
  }
  // Another local user who read the run's token (on the adapter's command line, say) gets
  // nothing for it: the endpoint closes a connection of another user before it reads a byte.
  if (::geteuid() == 0) {
    auto url = app().mcp_url(own);
    ASSERT_TRUE(url) << url.error();
    auto call_as = [&](std::vector<std::string> prefix) {
      std::vector<std::string> argv = std::move(prefix);
      const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                             "-H", "Content-Type: application/json",
                                             "-H", "Authorization: Bearer " + token, "--data",
                                             R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", *url};
      argv.insert(argv.end(), curl.begin(), curl.end());
      auto out = vn::process::run(vn::process::Command(argv), {.timeout = 30s});
      return out ? out->out : "(curl did not run: " + out.error().full() + ")";
    };
    EXPECT_EQ(call_as({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), "000");
    EXPECT_EQ(call_as({}), "200");
  }

  const int64_t approval = (*waiting)["pending_approvals"][0].get<int64_t>();
  auto decided = app().send(fmt::format("action decide {} deny", approval));
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(*decided, "ok");
  auto ended = app().wait_until(
      [](const vn::Json& doc) {
        const std::string status = run_status(doc);
        return status == "done" || status == "failed";
      },
      60s);
  ASSERT_TRUE(ended) << ended.error();
  auto after = app().mcp_status(own, token);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, 401) << "the finished run's token still opens its key";
}

}  // namespace
}  // namespace vendrel::test
