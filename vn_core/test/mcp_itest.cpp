// The MCP endpoint against real clients: curl for the HTTP surface, and the MCP TypeScript SDK's
// client (the family claude's own client belongs to) for the protocol.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_fixture.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/mcp.hpp"

using namespace std::chrono_literals;
using mcp_fixture::TestTools;
using vn::Json;

namespace {

// The folder that test peers are looked up in. Without VN_SOURCE_DIR the tests have to be started
// from the source root.
std::filesystem::path source_dir() {
  auto dir = vn::env_var("VN_SOURCE_DIR");
  return dir ? std::filesystem::path(*dir) : std::filesystem::current_path();
}

// Runs the endpoint in this process on a real loopback port, while the clients are separate
// programs. The tests share the token store and the tool handler with the server, so they can
// issue tokens and afterwards read what reached the handler.
class McpRealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, and serve returns the one it got, so parallel
    // runs do not collide.
    auto p = vn_core::mcp::serve(0, tokens_, tools_);
    ASSERT_TRUE(p) << fmt::format("{:#}", p.error());
    port_ = *p;
    // Issued while the server is already running; it sees the tokens because it works on the same
    // store.
    bot1_ = tokens_->issue("bot/1").value();
    s1_ = tokens_->issue("bot/s1").value();
  }

  std::shared_ptr<vn_core::mcp::Tokens> tokens_ = std::make_shared<vn_core::mcp::Tokens>();
  // Tokens of the caller keys "bot/1" and "bot/s1".
  std::string bot1_, s1_;
  // Kept as the concrete type, because the call log is not something the server's handler
  // interface needs to offer.
  std::shared_ptr<TestTools> tools_ = std::make_shared<TestTools>();
  uint16_t port_ = 0;
};

// One request and the exact answer expected for it. Without a body no data option is passed to
// curl, which is different from sending an empty one.
struct CurlCase {
  const char* what;
  const char* method;
  const char* target;
  std::vector<std::string> headers;
  std::optional<std::string> body;  // sent with --data-binary
  const char* status;
  const char* content_type;
  std::string reply;
};

TEST_F(McpRealClients, CurlSeesEveryStatusOfTheEndpoint) {
  const std::string auth = fmt::format("Authorization: Bearer {}", bot1_);
  const char* json = "application/json";
  const char* plain = "text/plain";
  const std::string unauthorized = R"({"error":"missing or wrong bearer token"})";
  const std::string invalid = R"({"error":"invalid json"})";
  // The cases also fix the order of the checks: declared size, then path, then token, then method.
  // So a body one byte over 1 MiB (1048576) gives 413 even on an unknown path, a wrong path gives
  // 404 without a token, and GET gives 401 before it gives 405. The echo reply keeps "z" before
  // "a", as sent.
  const std::vector<CurlCase> cases = {
      {"request",
       "POST",
       "/mcp/bot/1",
       {auth},
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "200 OK",
       json,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"batch of two requests and a notification",
       "POST",
       "/mcp/bot/1",
       {auth},
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
       R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"echo","arguments":{"z":1,"a":2}}}])",
       "200 OK",
       json,
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":"b","result":{"content":[{"type":"text","text":"{\"z\":1,\"a\":2}"}],"structuredContent":{"z":1,"a":2}}}])"},
      {"empty batch", "POST", "/mcp/bot/1", {auth}, "[]", "202 Accepted", plain, ""},
      {"notification",
       "POST",
       "/mcp/bot/1",
       {auth},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "202 Accepted",
       plain,
       ""},
      {"body not JSON", "POST", "/mcp/bot/1", {auth}, R"({"id":1,)", "400 Bad Request", json, invalid},
      {"text after the JSON value",
       "POST",
       "/mcp/bot/1",
       {auth},
       R"({"id":1,"method":"ping"} x)",
       "400 Bad Request",
       json,
       invalid},
      {"length that is no number",
       "POST",
       "/mcp/bot/1",
       {auth, "Content-Length: abc"},
       std::nullopt,
       "400 Bad Request",
       json,
       invalid},
      {"declared length over 1 MiB, before path and token",
       "POST",
       "/elsewhere",
       {"Content-Length: 1048577"},
       std::nullopt,
       "413 Payload Too Large",
       plain,
       ""},
      {"/mcp alone", "POST", "/mcp", {auth}, "{}", "404 Not Found", plain, ""},
      {"other path", "POST", "/api/mcp/x", {auth}, "{}", "404 Not Found", plain, ""},
      {"wrong path whatever the token", "GET", "/", {}, std::nullopt, "404 Not Found", plain, ""},
      {"no token", "POST", "/mcp/bot/1", {}, "{}", "401 Unauthorized", json, unauthorized},
      {"lower-case scheme",
       "POST",
       "/mcp/bot/1",
       {fmt::format("Authorization: bearer {}", bot1_)},
       "{}",
       "401 Unauthorized",
       json,
       unauthorized},
      {"two spaces after the scheme",
       "POST",
       "/mcp/bot/1",
       {fmt::format("Authorization: Bearer  {}", bot1_)},
       "{}",
       "401 Unauthorized",
       json,
       unauthorized},
      {"wrong token",
       "POST",
       "/mcp/bot/1",
       {"Authorization: Bearer 0000"},
       "{}",
       "401 Unauthorized",
       json,
       unauthorized},
      {"GET without token", "GET", "/mcp/bot/1", {}, std::nullopt, "401 Unauthorized", json, unauthorized},
      {"GET with token", "GET", "/mcp/bot/1", {auth}, std::nullopt, "405 Method Not Allowed", plain, ""},
      {"DELETE with token",
       "DELETE",
       "/mcp/bot/1",
       {auth},
       std::nullopt,
       "405 Method Not Allowed",
       plain,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With -i the status line and headers are printed before the body, so one comparison covers
    // the whole response.
    vn::process::Command cmd({"curl", "-sS", "-i", "--max-time", "30", "-X", c.method,
                              fmt::format("http://127.0.0.1:{}{}", port_, c.target)});
    for (const auto& h : c.headers) cmd.arg("-H").arg(h);
    // Longer than curl's own 30 s limit, so a hanging request ends with curl's message.
    vn::process::RunOptions opts{.timeout = 60s};
    if (c.body) {
      // The body goes through standard input and is sent unchanged. Curl labels it as form data by
      // default, so the 200 cases also show that the endpoint does not insist on a JSON content
      // type.
      cmd.arg("--data-binary").arg("@-");
      opts.input = *c.body;
    }
    auto out = vn::process::run(cmd, opts);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    // Curl exits with 0 for 4xx answers as well; a failure here means the exchange itself broke.
    EXPECT_TRUE(out->status.success()) << out->status.describe() << " " << out->err;
    // An exact match: an additional header such as Date would fail every case. The length counts
    // bytes.
    EXPECT_EQ(
        out->out,
        fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                    c.status, c.content_type, c.reply.size(), c.reply));
  }
}

// The node script gets the module folder, the URL and the token as arguments and prints what it
// saw as one JSON value, which is checked here piece by piece.
TEST_F(McpRealClients, SdkClientInitializesListsAndCallsTools) {
  auto node_dir = source_dir() / "tests" / "node";
  ASSERT_TRUE(std::filesystem::exists(node_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/deps.sh to install the test peers";
  auto out = vn::process::run(
      vn::process::Command({"node", (source_dir() / "vn_core" / "test" / "mcp_sdk_client.cjs").string(),
                            node_dir.string(), fmt::format("http://127.0.0.1:{}/mcp/bot/s1", port_), s1_}),
      {.timeout = 120s});
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  ASSERT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->err;
  // Standard output must hold nothing but that JSON, so a stray print in the script fails the
  // test.
  auto seen = vn::parse_json(out->out);
  ASSERT_TRUE(seen) << out->out;

  // Name and version are fixed here and have to change together with the server's.
  EXPECT_EQ((*seen)["server"], Json::parse(R"({"name":"vendrel","version":"0.2.0"})"));
  EXPECT_EQ((*seen)["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ((*seen)["tools"], Json::parse(R"(["echo","fail"])"));
  // A result appears twice: as JSON text for reading and as structuredContent for programs.
  EXPECT_EQ((*seen)["echo"],
            Json::parse(R"({"content":[{"type":"text","text":"{\"text\":\"héllo\",\"n\":[1,2]}"}],)"
                        R"("structuredContent":{"text":"héllo","n":[1,2]}})"));
  // A failing tool is still a normal result, marked with isError. The error chain is joined from
  // the outside in: "tool broke", then its cause.
  EXPECT_EQ((*seen)["failed"],
            Json::parse(R"({"content":[{"type":"text","text":"tool broke: inner cause"}],"isError":true})"));
  // The handler gets the path after "/mcp/" as the caller key. The handshake does not reach it, so
  // one listing and two calls are all it records.
  EXPECT_EQ(tools_->log(),
            (std::vector<std::string>{"tools bot/s1", R"(call bot/s1 echo {"text":"héllo","n":[1,2]})",
                                      "call bot/s1 fail {}"}));
}

}  // namespace
