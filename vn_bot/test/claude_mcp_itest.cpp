// The real Claude Code command line calling a bot tool on the workbench's MCP endpoint, with the
// configuration and tool list the bot is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/bot_support.hpp"
#include "vn_base/fs.hpp"
#include "vn_bot/prompt.hpp"
#include "vn_bot/tools.hpp"
#include "vn_bot/turn.hpp"
#include "vn_core/mcp.hpp"

namespace {

using vn_bot::BotEvent;
using vn_bot_test::FakeModel;

constexpr std::string_view kKey = "bot-session-17";
// A memory of the bot, in its system prompt.
constexpr std::string_view kMemory = "memory-7f3a: the deploy key lives in ops/keys";

// The command line of every process now (its arguments joined by spaces), by pid.
std::vector<std::pair<std::string, std::string>> command_lines() {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto raw = vn::read_file(entry.path() / "cmdline");
    if (!raw) continue;
    std::replace(raw->begin(), raw->end(), '\0', ' ');
    out.emplace_back(pid, std::move(*raw));
  }
  return out;
}

// Serves the bot's catalogue and records who listed and called what, and the command lines of
// the processes running while each call was served.
class RecordingTools : public vn_core::mcp::ToolHandler {
 public:
  struct Call {
    std::string key, name;
    vn::Json arguments;
    std::vector<std::pair<std::string, std::string>> processes;
  };

  vn::Json tools(std::string_view key) override {
    std::lock_guard lock(mu_);
    listed_.emplace_back(key);
    return vn_bot::tools(false, false);
  }
  vn::Result<vn::Json> call(std::string_view key, std::string_view name, vn::Json arguments) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(key), std::string(name), std::move(arguments), command_lines()});
    return vn::Json{{"remembered", true}, {"note", "kept for later sessions"}};
  }

  std::vector<std::string> listed() {
    std::lock_guard lock(mu_);
    return listed_;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> listed_;
  std::vector<Call> calls_;
};

class BotClaudeMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    vn::ignore_sigpipe();
    ASSERT_TRUE(std::filesystem::exists(vn_bot_test::real_claude()))
        << "the Claude Code command line is not installed: run scripts/deps.sh";
    auto dir = vn::TempDir::create("bot-mcp");
    ASSERT_TRUE(dir) << dir.error().full();
    dir_ = std::move(*dir);
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "work");
    auto token = tokens_->issue(std::string(kKey));
    ASSERT_TRUE(token) << token.error().full();
    token_ = *token;
    auto port = vn_core::mcp::serve(0, tokens_, tools_);
    ASSERT_TRUE(port) << port.error().full();
    url_ = fmt::format("http://127.0.0.1:{}/mcp/{}", *port, kKey);

    // The model asks for the bot's remember tool once the workbench's tools are offered, then
    // answers from the tool's result.
    auto model = FakeModel::start(vn::Json::array(
        {{{"match", {{"tools", "mcp__vn__remember"}, {"tool_result", false}}},
          {"content",
           {{{"type", "tool_use"},
             {"name", "mcp__vn__remember"},
             {"input", {{"text", "The user prefers tabs."}}}}}}},
         {{"match", {{"tool_result", true}}}, {"content", {{{"type", "text"}, {"text", "Noted."}}}}}}));
    ASSERT_TRUE(model) << model.error().full();
    model_ = std::move(*model);
  }

  // A turn whose MCP configuration carries `token`.
  void turn(std::string_view token) {
    std::string config_file = (dir_.path() / "mcp.json").string();
    vn_bot_test::write_text(config_file, vn_bot::mcp_config(url_, token));
    std::string claude = vn_bot_test::real_claude().string();
    std::string cwd = (dir_.path() / "work").string();
    std::vector<std::string> memories = {std::string(kMemory)};
    std::string system = vn_bot::system_prompt({.name = "Ada", .memories = memories});
    ASSERT_NE(system.find(kMemory), std::string::npos);
    auto env = vn_bot_test::claude_env(*model_, dir_.path() / "home");
    auto [tx, rx] = vn::channel<BotEvent>();
    auto result = vn_bot::run_turn({.cwd = cwd,
                                    .model = "sonnet",
                                    .append_system_prompt = system,
                                    .mcp_config = config_file,
                                    .prompt = "remember that I prefer tabs",
                                    .claude = claude,
                                    .env = env},
                                   tx);
    ASSERT_TRUE(result) << result.error().full();
    events_ = vn_bot_test::drain(rx);
  }

  std::vector<std::string> offered(const vn::Json& request) {
    std::vector<std::string> names;
    for (const auto& t : request["body"].value("tools", vn::Json::array()))
      names.push_back(t.value("name", ""));
    return names;
  }

  vn::TempDir dir_;
  std::shared_ptr<vn_core::mcp::Tokens> tokens_ = std::make_shared<vn_core::mcp::Tokens>();
  std::string token_;
  std::shared_ptr<RecordingTools> tools_ = std::make_shared<RecordingTools>();
  std::string url_;
  std::unique_ptr<FakeModel> model_;
  std::vector<BotEvent> events_;
};

TEST_F(BotClaudeMcp, ClaudeCallsTheBotToolWithTheBearerTokenOfItsConfiguration) {
  turn(token_);

  auto listed = tools_->listed();
  ASSERT_FALSE(listed.empty()) << "claude never listed the workbench's tools";
  for (const auto& key : listed) EXPECT_EQ(key, kKey);
  auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 1u) << "claude ran the tool without asking, once";
  EXPECT_EQ(calls[0].key, kKey);
  EXPECT_EQ(calls[0].name, "remember");
  EXPECT_EQ(calls[0].arguments, (vn::Json{{"text", "The user prefers tabs."}}));

  std::vector<BotEvent> tool_uses, dones;
  for (const auto& e : events_) {
    if (e.get<BotEvent::ToolUse>()) tool_uses.push_back(e);
    if (e.get<BotEvent::Done>()) dones.push_back(e);
    if (auto* error = e.get<BotEvent::Error>()) ADD_FAILURE() << "claude failed: " << error->text;
  }
  EXPECT_EQ(
      tool_uses,
      (std::vector<BotEvent>{BotEvent::ToolUse{"mcp__vn__remember", {{"text", "The user prefers tabs."}}}}));
  EXPECT_EQ(dones, (std::vector<BotEvent>{BotEvent::Done{"Noted.", false}}));

  auto requests = model_->message_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The model saw the catalogue under the server name "vn", descriptions and schemas intact.
  vn::Json catalogue = vn_bot::tools(false, false);
  for (const auto& tool : catalogue) {
    std::string name = "mcp__vn__" + tool["name"].get<std::string>();
    const vn::Json* seen = nullptr;
    for (const auto& t : requests[0]["body"]["tools"]) {
      if (t.value("name", "") == name) seen = &t;
    }
    ASSERT_NE(seen, nullptr) << name << " was not offered";
    EXPECT_EQ(seen->value("description", ""), tool["description"].get<std::string>()) << name;
    EXPECT_EQ(seen->value("input_schema", vn::Json())["properties"], tool["inputSchema"]["properties"])
        << name;
  }
  // The tool's answer went back to the model.
  std::string returned = vn::dump_json(requests[1]["body"]["messages"].back());
  EXPECT_NE(returned.find("kept for later sessions"), std::string::npos) << returned;
  // The memory reached the model in the system prompt...
  EXPECT_NE(vn::dump_json(requests[0]["body"]["system"]).find(kMemory), std::string::npos);
}

TEST_F(BotClaudeMcp, TheBotsMemoriesAreOnNoCommandLineWhileClaudeRuns) {
  turn(token_);
  auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // ...while claude ran (it was calling the tool), it was given the system prompt as a file, and
  // no process showed the memory on its command line.
  bool claude_seen = false;
  for (const auto& [pid, line] : calls[0].processes) {
    if (line.find("--append-system-prompt-file") != std::string::npos &&
        line.find(dir_.path().string()) != std::string::npos)
      claude_seen = true;
    EXPECT_EQ(line.find("memory-7f3a"), std::string::npos) << "process " << pid << ": " << line;
  }
  EXPECT_TRUE(claude_seen) << "claude was not among the processes running during the tool call";
}

TEST_F(BotClaudeMcp, ATokenOfAnotherCallerKeepsTheToolsAway) {
  auto other = tokens_->issue("bot-session-18");
  ASSERT_TRUE(other);
  turn(*other);
  EXPECT_TRUE(tools_->listed().empty());
  EXPECT_TRUE(tools_->calls().empty());
  auto requests = model_->message_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& name : offered(requests[0])) EXPECT_FALSE(name.starts_with("mcp__vn__")) << name;
}

}  // namespace
