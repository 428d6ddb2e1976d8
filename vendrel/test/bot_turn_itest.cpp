// A bot turn with the real claude command line on the fake model server: the message a session
// sends reaches the model with the engine note, and the model's answer becomes the bot's message.
#include <gtest/gtest.h>

#include "support/bot_support.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/app/view.hpp"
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
  view->core.mcp_server = view::McpEndpoint{1, "token"};
  const auto& store = view->core.store;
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

}  // namespace
}  // namespace vendrel::agents
