// The ACP shape of MCP server entries against the ACP schema, as the ACP TypeScript SDK's agents
// validate a session/new request.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/mcp_servers.hpp"

using namespace std::chrono_literals;
using vn_core::mcp_servers::McpServer;

namespace {

// Scripts and node_modules are located from this root, so without VN_SOURCE_DIR the tests must be
// started in the source root.
std::filesystem::path servers_source_dir() {
  auto dir = vn::env_var("VN_SOURCE_DIR");
  return dir ? std::filesystem::path(*dir) : std::filesystem::current_path();
}

// What the schema check says of these entries.
vn::Json check(const vn::Json& servers) {
  // The entries travel to the script on standard input; the node directory goes as its argument.
  auto node_dir = servers_source_dir() / "tests" / "node";
  auto out = vn::process::run(
      vn::process::Command(
          {"node", (servers_source_dir() / "vn_core" / "test" / "acp_schema_check.mjs").string(), node_dir.string()}),
      {.input = vn::dump_json(servers), .timeout = 60s});
  // Covers two failures: no result at all, where out.error() holds the cause, and a script that
  // ended with a failure status, where its standard error does. `out` is tested first because it
  // can't be dereferenced without a result. Both give an object without "ok", so the caller's
  // default for "ok" decides.
  if (!out || !out->status.success()) return {{"error", out ? out->err : fmt::format("{:#}", out.error())}};
  auto parsed = vn::parse_json(out->out);
  return parsed ? *parsed : vn::Json{{"error", out->out}};
}

TEST(McpServersAcp, EntriesPassTheSessionRequestSchemaUnchanged) {
  ASSERT_TRUE(std::filesystem::exists(servers_source_dir() / "tests/node/node_modules/@agentclientprotocol/sdk"))
      << "run scripts/deps.sh to install the test peers";
  // Each answer contains the key asked for, such as "value of header:X-Region", so values swapped
  // between keys would show in the comparison.
  auto resolve = [](std::string_view key) { return fmt::format("value of {}", key); };
  const std::vector<McpServer> entries = {
      McpServer{.name = "docs",
                .transport = "http",
                .url = "https://d.example/mcp",
                .headers = {"Authorization", "X-Region"},
                .oauth = true},
      McpServer{.name = "plain", .transport = "http", .url = "http://127.0.0.1:9/mcp/"},
      McpServer{.name = "fs",
                .transport = "stdio",
                .command = "npx",
                .args = {"-y", "pkg"},
                .env = {"ROOT", "KEY"}},
      McpServer{.name = "bare", .transport = "stdio", .command = "run"},
  };
  vn::Json sent = vn::Json::array();
  for (const auto& e : entries) sent.push_back(vn_core::mcp_servers::to_acp(e, resolve));
  auto verdict = check(sent);
  // The default is false: a check that couldn't run fails here, and the verdict printed carries
  // its error text.
  ASSERT_EQ(verdict.value("ok", false), true) << vn::dump_json(verdict);
  // Nothing was dropped or defaulted on the way (key order aside).
  EXPECT_EQ(nlohmann::json::parse(vn::dump_json(verdict["mcpServers"])),
            nlohmann::json::parse(vn::dump_json(sent)));

  // The check does refuse what the schema forbids: an entry of the claude shape is no ACP entry.
  vn::Json claude_shape = vn::Json::array({vn_core::mcp_servers::to_claude_config(entries[0], resolve)});
  // The default is true here, the reverse of above. Only an explicit "ok": false passes, so a
  // script that failed to run isn't mistaken for a refusal.
  EXPECT_EQ(check(claude_shape).value("ok", true), false);
}

}  // namespace

namespace {

// One JSON-RPC request line.
std::string request(int id, std::string_view method, vn::Json params) {
  vn::Json r = vn::Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["method"] = method;
  r["params"] = std::move(params);
  // The newline ends the message, which lets several requests be joined into one input.
  return vn::dump_json(r) + "\n";
}

// Requests 2 and 3 are both built here and differ only in id and server list, so a refusal of just
// one of them comes from its servers.
vn::Json session_new(vn::Json servers) {
  vn::Json p = vn::Json::object();
  p["cwd"] = "/work";
  p["mcpServers"] = std::move(servers);
  return p;
}

TEST(McpServersAcp, ScriptedAgentAcceptsThemInSessionNew) {
  ASSERT_TRUE(std::filesystem::exists(servers_source_dir() / "tests/node/node_modules/@agentclientprotocol/sdk"))
      << "run scripts/deps.sh to install the test peers";
  auto resolve = [](std::string_view key) { return fmt::format("secret of {}", key); };
  const std::vector<McpServer> entries = {
      McpServer{.name = "docs",
                .transport = "http",
                .url = "https://d.example/mcp",
                .headers = {"Authorization", "X-Region"},
                .oauth = true},
      McpServer{.name = "fs", .transport = "stdio", .command = "npx", .args = {"-y", "pkg"}, .env = {"ROOT"}},
      McpServer{.name = "bare", .transport = "stdio", .command = "run"},
  };
  vn::Json acp = vn::Json::array();
  for (const auto& e : entries) acp.push_back(vn_core::mcp_servers::to_acp(e, resolve));
  vn::Json claude = vn::Json::array({vn_core::mcp_servers::to_claude_config(entries[1], resolve)});

  // The agent's SDK checks every request against the ACP schema before its handler sees it;
  // a session it accepted is reported back, as parsed, by a prompt step.
  vn::Json prompt = vn::Json::object();
  // The whole input is written before any reply is read, so the id is fixed in advance; the reply
  // to request 2 is checked against it below.
  prompt["sessionId"] = "session-1";
  // The prompt's text is itself JSON, a list with one step that asks for the report.
  prompt["prompt"] = vn::Json::array({vn::Json{{"type", "text"}, {"text", R"([{"report":true}])"}}});
  std::string input =
      request(1, "initialize", vn::Json{{"protocolVersion", 1}, {"clientCapabilities", vn::Json::object()}}) +
      request(2, "session/new", session_new(acp)) + request(3, "session/new", session_new(claude)) +
      request(4, "session/prompt", prompt);
  auto out = vn::process::run(
      vn::process::Command({"node", (servers_source_dir() / "vn_engine/test/acp_test_agent.mjs").string()}),
      {.input = input, .timeout = 60s});
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());

  std::map<int, vn::Json> replies;
  std::optional<vn::Json> received;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    // The last line may lack a newline. Then eol is npos, substr takes the remainder, and `rest`
    // is emptied explicitly: npos + 1 wraps to 0 and would read the same line forever.
    size_t eol = rest.find('\n');
    auto msg = vn::parse_json(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!msg) continue;
    if (msg->contains("id")) replies[(*msg)["id"].get<int>()] = *msg;
    if (msg->value("method", "") == "session/update") {
      // The report is JSON inside the text of an update, so it needs a second parse; updates with
      // other text are passed over.
      auto report = vn::parse_json((*msg)["params"]["update"]["content"]["text"].get<std::string>());
      if (report && report->contains("received")) received = (*report)["received"];
    }
  }
  // Four replies include the error for request 3, since a refused request is answered too.
  ASSERT_EQ(replies.size(), 4u) << out->out << out->err;
  EXPECT_EQ(replies[2]["result"]["sessionId"], "session-1") << vn::dump_json(replies[2]);
  // -32602 is JSON-RPC's code for invalid params.
  EXPECT_EQ(replies[3]["error"]["code"], -32602) << vn::dump_json(replies[3]);
  ASSERT_TRUE(received) << out->out;
  vn::Json opened;
  // The last session/new in the report wins. Had the refused request reached the handler, its
  // servers would replace the accepted ones and the comparison would fail.
  for (const auto& r : *received)
    if (r["method"] == "session/new") opened = r["params"]["mcpServers"];
  // The agent saw every entry with every key and value we sent (key order aside).
  EXPECT_EQ(nlohmann::json::parse(vn::dump_json(opened)), nlohmann::json::parse(vn::dump_json(acp)));
}

}  // namespace
