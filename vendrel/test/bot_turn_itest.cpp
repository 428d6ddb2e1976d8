// A bot turn with the real claude command line on the fake model server: the message a session
// sends reaches the model with the engine note, and the model's answer becomes the bot's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "support/bot_support.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_bot/tools.hpp"
#include "vn_core/mcp.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(BotTurnRealClaude, TheAnswerBecomesTheBotsMessageAndTheConfigIsGoneAfter) {
  if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  auto model = vn_bot_test::FakeModel::start(
      vn::Json::array({{{"content", {{{"type", "text"}, {"text", "Hello from the fake model."}}}},
                        {"usage", {{"input_tokens", 12}}}}}));
  ASSERT_TRUE(model) << model.error().full();
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  fs::create_directories(tmp.path() / "work");
  test::ScopedEnv env;
  for (const auto& [name, value] : vn_bot_test::claude_env(**model, home)) env.set(name, value);
  const char* path = std::getenv("PATH");
  env.set("PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
      .set("VN_DATA_DIR", (tmp.path() / "data").string())
      .set("VN_AGENT_BROWSER", std::nullopt);

  vn_ui::TestApp app;
  auto view =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  auto [tx, rx] = vn::channel<AgentEvent>();
  view->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
  view->core.mcp_server = view::McpEndpoint{.port = 1, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
  auto& store = view->core.store;
  auto project = store.add_project(tmp.path() / "work", "p", "main");
  auto bot = store.create_bot("Ada", "");
  auto session = store.create_session(*project, *bot, "s", "task", "feat", "main", tmp.path() / "work", "");
  ASSERT_TRUE(session);

  vn_ui::Context cx(app.app(), nullptr, view.get());
  start_bot_turn(*view, *session, "hello", {}, false, cx);
  ASSERT_TRUE(view->bots.thinking.contains(*session));
  for (bool ended = false; !ended;) {
    auto e = rx.recv_timeout(120s);
    ASSERT_TRUE(e) << "the turn did not end";
    ended = std::holds_alternative<event::TurnEnded>(e->value);
    handle_agent_event(*view, std::move(*e), cx);
  }

  auto messages = store.messages(*session);
  ASSERT_TRUE(messages);
  std::vector<std::string> bot_texts;
  for (const auto& m : *messages) {
    if (m.role == "bot" || m.role == "system") bot_texts.push_back(m.role + ": " + m.body.value("text", ""));
  }
  EXPECT_EQ(bot_texts, (std::vector<std::string>{"bot: Hello from the fake model."}));
  EXPECT_FALSE(store.get_kv(fmt::format("bot_session:{}", *session))->value_or("").empty());
  EXPECT_FALSE(view->bots.thinking.contains(*session));
  EXPECT_FALSE(fs::exists(bot_mcp_path(tmp.path() / "data", *session)));

  // The model was asked with the engine note in front of the user's words.
  const std::string asked = vn::dump_json((*model)->message_requests().back());
  EXPECT_NE(asked.find("Engines and quota right now"), std::string::npos);
  EXPECT_NE(asked.find("hello"), std::string::npos);
}

// The command line of every process now (its arguments joined by spaces).
std::vector<std::string> command_lines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto raw = vn::read_file(entry.path() / "cmdline");
    if (!raw) continue;
    std::replace(raw->begin(), raw->end(), '\0', ' ');
    out.push_back(std::move(*raw));
  }
  return out;
}

// The bot's tools, served while the turn runs: each call records what the turn's token opens at
// that moment and the command lines of every process.
class TurnProbe : public vn_core::mcp::ToolHandler {
 public:
  struct Seen {
    std::string key;
    std::string config;
    std::vector<std::string> processes;
  };
  explicit TurnProbe(fs::path config) : config_(std::move(config)) {}

  vn::Json tools(std::string_view) override { return vn_bot::tools(false, false); }
  vn::Result<vn::Json> call(std::string_view key, std::string_view, vn::Json) override {
    std::lock_guard lock(mu_);
    seen_.push_back({std::string(key), vn::read_file(config_).value_or(""), command_lines()});
    return vn::Json{{"status", "ready"}};
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  fs::path config_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(BotTurnRealClaude, TheTurnsTokenOpensItsOwnSessionWhileItRunsAndItsMemoriesStayOffCommandLines) {
  if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  auto model = vn_bot_test::FakeModel::start(vn::Json::array(
      {{{"match", {{"tools", "mcp__vn__get_session"}, {"tool_result", false}}},
        {"content",
         {{{"type", "tool_use"}, {"name", "mcp__vn__get_session"}, {"input", vn::Json::object()}}}}},
       {{"match", {{"tool_result", true}}}, {"content", {{{"type", "text"}, {"text", "It is ready."}}}}}}));
  ASSERT_TRUE(model) << model.error().full();
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  fs::create_directories(tmp.path() / "work");
  test::ScopedEnv env;
  for (const auto& [name, value] : vn_bot_test::claude_env(**model, home)) env.set(name, value);
  const char* path = std::getenv("PATH");
  env.set("PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
      .set("VN_DATA_DIR", (tmp.path() / "data").string())
      .set("VN_AGENT_BROWSER", std::nullopt);

  vn_ui::TestApp app;
  auto view =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  auto [tx, rx] = vn::channel<AgentEvent>();
  view->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
  auto& store = view->core.store;
  auto project = store.add_project(tmp.path() / "work", "p", "main");
  auto bot = store.create_bot("Ada", "");
  auto session = store.create_session(*project, *bot, "s", "task", "feat", "main", tmp.path() / "work", "");
  ASSERT_TRUE(session);
  constexpr std::string_view kMemory = "memory-52c1: the staging password is in ops/vault";
  ASSERT_TRUE(store.add_memory(*bot, kMemory));

  auto tokens = std::make_shared<vn_core::mcp::Tokens>();
  // Another session's token, live all along: the turn's own must differ from it.
  auto other = tokens->issue(fmt::format("bot/{}", *session + 1));
  ASSERT_TRUE(other);
  auto probe = std::make_shared<TurnProbe>(bot_mcp_path(tmp.path() / "data", *session));
  auto port = vn_core::mcp::serve(0, tokens, probe);
  ASSERT_TRUE(port) << port.error().full();
  view->core.mcp_server = view::McpEndpoint{.port = *port, .tokens = tokens};

  vn_ui::Context cx(app.app(), nullptr, view.get());
  start_bot_turn(*view, *session, "is it ready?", {}, false, cx);
  for (bool ended = false; !ended;) {
    auto e = rx.recv_timeout(120s);
    ASSERT_TRUE(e) << "the turn did not end";
    ended = std::holds_alternative<event::TurnEnded>(e->value);
    handle_agent_event(*view, std::move(*e), cx);
  }

  // claude called the tool with the turn's token, on its own session's key.
  auto seen = probe->seen();
  ASSERT_EQ(seen.size(), 1u) << "claude did not call the tool";
  const std::string own = fmt::format("bot/{}", *session);
  EXPECT_EQ(seen[0].key, own);
  auto config = vn::parse_json(seen[0].config);
  ASSERT_TRUE(config) << seen[0].config;
  const std::string bearer = (*config)["mcpServers"]["vn"]["headers"].value("Authorization", "");
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  const std::string token = bearer.substr(7);
  EXPECT_NE(token, *other);
  // While it ran, neither its token nor its memories were on any command line.
  bool claude_seen = false;
  for (const auto& line : seen[0].processes) {
    if (line.find("--append-system-prompt-file") != std::string::npos) claude_seen = true;
    EXPECT_EQ(line.find("memory-52c1"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  EXPECT_TRUE(claude_seen) << "claude was not running during its tool call";
  // The memory did reach the model.
  EXPECT_NE(vn::dump_json((*model)->message_requests().front()["body"]["system"]).find(kMemory),
            std::string::npos);

  // The turn is over: its token opens nothing any more; the other session's is untouched.
  EXPECT_FALSE(tokens->admits(own, bearer));
  EXPECT_TRUE(tokens->admits(fmt::format("bot/{}", *session + 1), "Bearer " + *other));
  EXPECT_EQ(tokens->size(), 1u);
  EXPECT_EQ(store.messages(*session)->back().body.value("text", ""), "It is ready.");
}

}  // namespace
}  // namespace vendrel::agents
