// The ACP shape of MCP server entries against the ACP schema, as the ACP TypeScript SDK's agents
// validate a session/new request.
#include <gtest/gtest.h>

#include <filesystem>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/mcp_servers.hpp"

using namespace std::chrono_literals;
using vn_core::mcp_servers::McpServer;

namespace {

std::filesystem::path source_dir() {
  auto dir = vn::env_var("VN_SOURCE_DIR");
  return dir ? std::filesystem::path(*dir) : std::filesystem::current_path();
}

// What the schema check says of these entries.
vn::Json check(const vn::Json& servers) {
  auto node_dir = source_dir() / "tests" / "node";
  auto out = vn::process::run(
      vn::process::Command(
          {"node", (source_dir() / "vn_core" / "test" / "acp_schema_check.mjs").string(), node_dir.string()}),
      {.input = vn::dump_json(servers), .timeout = 60s});
  if (!out || !out->status.success()) return {{"error", out ? out->err : fmt::format("{:#}", out.error())}};
  auto parsed = vn::parse_json(out->out);
  return parsed ? *parsed : vn::Json{{"error", out->out}};
}

TEST(McpServersAcp, EntriesPassTheSessionRequestSchemaUnchanged) {
  ASSERT_TRUE(std::filesystem::exists(source_dir() / "tests/node/node_modules/@agentclientprotocol/sdk"))
      << "run scripts/deps.sh to install the test peers";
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
  ASSERT_EQ(verdict.value("ok", false), true) << vn::dump_json(verdict);
  // Nothing was dropped or defaulted on the way (key order aside).
  EXPECT_EQ(nlohmann::json::parse(vn::dump_json(verdict["mcpServers"])),
            nlohmann::json::parse(vn::dump_json(sent)));

  // The check does refuse what the schema forbids: an entry of the claude shape is no ACP entry.
  vn::Json claude_shape = vn::Json::array({vn_core::mcp_servers::to_claude_config(entries[0], resolve)});
  EXPECT_EQ(check(claude_shape).value("ok", true), false);
}

}  // namespace
