// The real Claude Code command line calling a bot tool on the workbench's MCP endpoint, with the
// configuration and tool list the bot is given.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/bot_support.hpp"
#include "vn_bot/prompt.hpp"
#include "vn_bot/tools.hpp"
#include "vn_bot/turn.hpp"
#include "vn_core/mcp.hpp"

namespace {

using vn_bot::BotEvent;
using vn_bot_test::FakeModel;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kKey = "bot-session-17";

// Serves the bot's catalogue and records who listed and called what.
class RecordingTools : public vn_core::mcp::ToolHandler {
 public:
  struct Call {
    std::string key, name;
    vn::Json arguments;
  };

  vn::Json tools(std::string_view key) override {
    std::lock_guard lock(mu_);
    listed_.emplace_back(key);
    return vn_bot::tools(false, false);
  }
  vn::Result<vn::Json> call(std::string_view key, std::string_view name, vn::Json arguments) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(key), std::string(name), std::move(arguments)});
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
    auto port = vn_core::mcp::serve(0, std::string(kToken), tools_);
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
    std::string system = vn_bot::system_prompt({.name = "Ada"});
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
  std::shared_ptr<RecordingTools> tools_ = std::make_shared<RecordingTools>();
  std::string url_;
  std::unique_ptr<FakeModel> model_;
  std::vector<BotEvent> events_;
};

TEST_F(BotClaudeMcp, ClaudeCallsTheBotToolWithTheBearerTokenOfItsConfiguration) {
  turn(kToken);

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
}

TEST_F(BotClaudeMcp, WrongTokenKeepsTheToolsAway) {
  turn("not-the-token-not-the-token-not-the-token-0000");
  EXPECT_TRUE(tools_->listed().empty());
  EXPECT_TRUE(tools_->calls().empty());
  auto requests = model_->message_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& name : offered(requests[0])) EXPECT_FALSE(name.starts_with("mcp__vn__")) << name;
}

}  // namespace
