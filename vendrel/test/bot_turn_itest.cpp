// A bot turn with the real claude command line on the fake model server: the message a session
// sends reaches the model with the engine note, and the model's answer becomes the bot's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// A session of an in-memory store whose bot runs the real claude on the fake model, `extra` set in
// its environment on top of the model's.
struct RealClaudeSession {
  explicit RealClaudeSession(vn_bot_test::FakeModel& model,
                             const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {})
      : tmp(*vn::TempDir::create()) {
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    fs::create_directories(tmp.path() / "work");
    for (const auto& [name, value] : vn_bot_test::claude_env(model, home)) env.set(name, value);
    for (const auto& [name, value] : extra) env.set(name, value);
    const char* path = std::getenv("PATH");
    env.set("PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("VN_DATA_DIR", (tmp.path() / "data").string())
        .set("VN_AGENT_BROWSER", std::nullopt);
    view = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
    auto [tx, receiver] = vn::channel<AgentEvent>();
    rx = std::move(receiver);
    view->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
    view->core.mcp_server = view::McpEndpoint{.port = 1, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
    auto& store = view->core.store;
    auto project = store.add_project(tmp.path() / "work", "p", "main");
    auto bot = store.create_bot("Ada", "");
    session = store.create_session(*project, *bot, "s", "task", "feat", "main", tmp.path() / "work", "").value_or(0);
    cx.emplace(app.app(), nullptr, view.get());
  }
  // Starts a turn with `text` and applies its events until it ends.
  void run_turn(const std::string& text) {
    start_bot_turn(*view, session, text, {}, false, *cx);
    thinking_at_start = view->bots.thinking.contains(session);
    for (bool ended = false; !ended;) {
      auto e = rx.recv_timeout(120s);
      ASSERT_TRUE(e) << "the turn did not end";
      ended = std::holds_alternative<event::TurnEnded>(e->value);
      handle_agent_event(*view, std::move(*e), *cx);
    }
  }
  vn_core::store::Store& store() { return view->core.store; }

  vn::TempDir tmp;
  test::ScopedEnv env;
  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view;
  vn::Receiver<AgentEvent> rx;
  int64_t session = 0;
  bool thinking_at_start = false;
  std::optional<vn_ui::Context> cx;
};

TEST(BotTurnRealClaude, TheAnswerBecomesTheBotsMessageAndTheConfigIsGoneAfter) {
  if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  auto model = vn_bot_test::FakeModel::start(
      vn::Json::array({{{"content", {{{"type", "text"}, {"text", "Hello from the fake model."}}}},
                        {"usage", {{"input_tokens", 12}}}}}));
  ASSERT_TRUE(model) << model.error().full();
  RealClaudeSession s(**model);
  ASSERT_NE(s.session, 0);
  s.run_turn("hello");
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(s.thinking_at_start);
  auto& store = s.store();

  auto messages = store.messages(s.session);
  ASSERT_TRUE(messages);
  std::vector<std::string> bot_texts;
  for (const auto& m : *messages) {
    if (m.role == "bot" || m.role == "system") bot_texts.push_back(m.role + ": " + m.body.value("text", ""));
  }
  EXPECT_EQ(bot_texts, (std::vector<std::string>{"bot: Hello from the fake model."}));
  EXPECT_FALSE(store.get_kv(fmt::format("bot_session:{}", s.session))->value_or("").empty());
  EXPECT_FALSE(s.view->bots.thinking.contains(s.session));
  EXPECT_FALSE(fs::exists(bot_mcp_path(s.tmp.path() / "data", s.session)));

  // The model was asked with the engine note in front of the user's words.
  const std::string asked = vn::dump_json((*model)->message_requests().back());
  EXPECT_NE(asked.find("Engines and quota right now"), std::string::npos);
  EXPECT_NE(asked.find("hello"), std::string::npos);
}

// The real claude installed and never signed in: the first turn leaves the session failed, never
// ready, with the cause in the conversation and in Activity alike.
TEST(BotTurnRealClaude, NeverSignedInTheFirstTurnFailsAndActivitySaysWhy) {
  if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  auto model = vn_bot_test::FakeModel::start(vn::Json::array());
  ASSERT_TRUE(model) << model.error().full();
  // No key and no login: the model server is never reached.
  RealClaudeSession s(**model, {{"ANTHROPIC_API_KEY", std::nullopt},
                                {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                                {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt}});
  ASSERT_NE(s.session, 0);
  s.run_turn("the first task");
  if (::testing::Test::HasFatalFailure()) return;
  auto& store = s.store();
  EXPECT_FALSE(s.view->bots.thinking.contains(s.session));
  EXPECT_EQ(store.session(s.session)->status, vn_core::store::SessionStatus::Failed);
  std::vector<std::string> notes;
  const auto messages = store.messages(s.session);
  for (const auto& m : *messages) {
    if (m.role == "system") notes.push_back(m.body.value("text", ""));
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("No Claude Code account is logged in.")) << notes[0];
  std::vector<std::string> errors;
  const auto events = store.events(s.session);
  for (const auto& e : *events) {
    if (e.kind == "error") errors.push_back(e.text);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"No Claude Code account is logged in"});
  EXPECT_TRUE(store.accounts()->front().needs_login);
  EXPECT_TRUE((*model)->message_requests().empty());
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

// A session whose bot runs the real claude on the fake model with a subscription login, under
// which claude reports the rate-limit readings of the model's answers.
class BotTurnTrouble : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(tmp_.path() / "work");
    const char* path = std::getenv("PATH");
    env_.set("PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("VN_DATA_DIR", (tmp_.path() / "data").string())
        .set("VN_AGENT_BROWSER", std::nullopt);
    auto [tx, rx] = vn::channel<AgentEvent>();
    view_->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
    rx_.emplace(std::move(rx));
    view_->core.mcp_server = view::McpEndpoint{.port = 1, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
    auto project = store().add_project(tmp_.path() / "work", "p", "main");
    auto bot = store().create_bot("Ada", "");
    auto session = store().create_session(*project, *bot, "s", "task", "feat", "main", tmp_.path() / "work", "");
    ASSERT_TRUE(session);
    session_ = *session;
  }

  void serve(const vn::Json& script) {
    auto model = vn_bot_test::FakeModel::start(script);
    ASSERT_TRUE(model) << model.error().full();
    model_ = std::move(*model);
    for (const auto& [name, value] : vn_bot_test::claude_env(*model_, tmp_.path() / "home")) env_.set(name, value);
    env_.set("ANTHROPIC_API_KEY", std::nullopt).set("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-offline");
  }

  vn_core::store::Store& store() { return view_->core.store; }

  void send(std::string text) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    start_bot_turn(*view_, session_, std::move(text), {}, false, cx);
  }

  // Applies agent events on this (main) thread until the session's turn has ended; `each` runs
  // after every event.
  void run_turn(const std::function<void()>& each = {}) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    for (bool ended = false; !ended;) {
      auto e = rx_->recv_timeout(120s);
      ASSERT_TRUE(e) << "the turn did not end";
      ended = std::holds_alternative<event::TurnEnded>(e->value);
      handle_agent_event(*view_, std::move(*e), cx);
      if (each) each();
    }
    ASSERT_FALSE(view_->bots.thinking.contains(session_)) << "the turn did not end";
  }

  // "role: text" of the bot's and the workbench's messages, in order.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const auto& m : store().messages(session_).value_or(std::vector<vn_core::store::Message>{})) {
      if (m.role == "bot" || m.role == "system") out.push_back(m.role + ": " + m.body.value("text", ""));
    }
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : store().events(session_).value_or(std::vector<vn_core::store::Event>{})) out.push_back(e.text);
    return out;
  }
  vn_core::accounts::Account account() { return store().accounts()->front(); }

  vn::TempDir tmp_ = *vn::TempDir::create();
  test::ScopedEnv env_;
  std::unique_ptr<vn_bot_test::FakeModel> model_;
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_ =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  std::optional<vn::Receiver<AgentEvent>> rx_;
  int64_t session_ = 0;
};

const vn::Json kHereIAm = {{"match", {{"user", "Try once more"}}},
                           {"content", {{{"type", "text"}, {"text", "Here I am."}}}}};

// A 429 that names no reset time is a rate limit of the moment: said once, in claude's words, and
// the only account stays usable, so the next message goes through.
TEST_F(BotTurnTrouble, A429WithoutResetTimeIsToldOnceAndLocksNobodyOut) {
  serve(vn::Json::array({{{"match", {{"user", "hello"}}}, {"rate_limit", vn::Json::object()}}, kHereIAm}));
  send("hello");
  run_turn();
  auto first = said();
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  EXPECT_TRUE(first[0].starts_with("system: Bot error: API Error: ")) << first[0];
  EXPECT_NE(first[0].find("exceed your account's rate limit"), std::string::npos) << first[0];
  EXPECT_EQ(account().exhausted_until, std::nullopt);
  EXPECT_EQ(store().session(session_)->status, vn_core::store::SessionStatus::Failed);

  send("Try once more");
  run_turn();
  EXPECT_EQ(said().back(), "bot: Here I am.");
  EXPECT_EQ(said().size(), 2u);
}

// A 429 with its reset time is a spent quota: the account is out of quota until then and the turn
// is refused saying when it comes back; a message the user sends still tries, and when the account
// answers its mark goes.
TEST_F(BotTurnTrouble, A429WithItsResetTimeMarksTheAccountUntilThenYetTheNextMessageTries) {
  serve(vn::Json::array({{{"match", {{"user", "hello"}}}, {"rate_limit", {{"reset_in", 7200}}}}, kHereIAm}));
  const int64_t before = now_secs();
  send("hello");
  run_turn();
  const int64_t after = now_secs();
  auto until = account().exhausted_until;
  ASSERT_TRUE(until);
  EXPECT_GE(*until, before + 7200);
  EXPECT_LE(*until, after + 7200);
  auto first = said();
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  EXPECT_TRUE(first[0].starts_with("system: Every Claude Code account is out of quota. Default is back in "))
      << first[0];

  send("Try once more");
  ASSERT_TRUE(view_->bots.thinking.contains(session_)) << said().back();
  run_turn();
  EXPECT_EQ(said().back(), "bot: Here I am.");
  EXPECT_EQ(account().exhausted_until, std::nullopt);
}

// While claude retries an overloaded model the session says so, from claude's own retry lines.
TEST_F(BotTurnTrouble, RetriesOfAnOverloadedModelAreShownWhileTheyLast) {
  serve(vn::Json::array({{{"overloaded", true}}, {{"overloaded", true}},
                         {{"content", {{{"type", "text"}, {"text", "Made it."}}}}}}));
  env_.set("CLAUDE_CODE_MAX_RETRIES", "2");
  send("hello");
  std::vector<std::string> live;
  run_turn([&] {
    auto turn = view_->bots.bot_turns.find(session_);
    if (turn == view_->bots.bot_turns.end() || !turn->second) return;
    auto text = bot_wait_text(*turn->second, now_secs());
    if (!text.empty() && (live.empty() || live.back() != text)) live.push_back(text);
  });
  EXPECT_EQ(live, (std::vector<std::string>{"API error 529, retrying (1 of 2)", "API error 529, retrying (2 of 2)"}));
  auto ev = events();
  EXPECT_NE(std::ranges::find(ev, "API error 529, retrying (2 of 2)"), ev.end()) << ::testing::PrintToString(ev);
  EXPECT_EQ(said(), std::vector<std::string>{"bot: Made it."});
}

// A model that never answers: the turn says how long claude has printed nothing.
TEST_F(BotTurnTrouble, ASilentModelShowsHowLongTheTurnHasBeenSilent) {
  serve(vn::Json::array({{{"silent", true}, {"repeat", true}}}));
  env_.set("CLAUDE_CODE_MAX_RETRIES", "0");
  send("hello");
  vn_ui::Context cx(app_.app(), nullptr, view_.get());
  // claude has started (its first line arrived) and asked the model.
  ASSERT_TRUE(test::wait_for(
      [&] {
        while (auto e = rx_->try_recv()) handle_agent_event(*view_, std::move(*e), cx);
        return view_->bots.bot_turns.contains(session_) && view_->bots.bot_turns[session_]->last_output > 0 &&
               !model_->message_requests().empty();
      },
      60s));
  const BotTurnRecord& turn = *view_->bots.bot_turns[session_];
  EXPECT_EQ(bot_wait_text(turn, turn.last_output + 30), "");
  EXPECT_EQ(bot_wait_text(turn, turn.last_output + 135), "no output for 2m 15s");
  EXPECT_EQ(bot_wait_text(turn, turn.last_output + 7260), "no output for 2h 01m");

  // The model goes away: claude fails, and says so once.
  model_.reset();
  run_turn();
  auto all = said();
  ASSERT_EQ(all.size(), 1u) << ::testing::PrintToString(all);
  EXPECT_TRUE(all[0].starts_with("system: Bot error: ")) << all[0];
}

}  // namespace
}  // namespace vendrel::agents
