// Tool calls: the MCP handler carrying calls across the agents channel to a headless main
// thread, the answers given there, and caller keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/session_view.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
using vn_core::store::Store;

class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VN_AGENT_BROWSER");
    auto made = test::session_view("Codex · gpt");
    ASSERT_TRUE(made) << made.error();
    view_ = made->view;
    bot_ = made->bot;
    session_ = made->session;
  }
  void TearDown() override { ::unsetenv("VN_AGENT_BROWSER"); }

  Store& store_() { return view_->core.store; }
  std::string bot_scope() { return fmt::format("bot/{}", session_); }

  // One call applied on the main thread directly: the reply it got (nullopt: none).
  std::optional<ToolResult> call(std::string scope, std::string tool, vn::Json args = vn::Json::object()) {
    auto [reply, answer] = vn::reply_channel<ToolResult>();
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    handle_agent_event(
        *view_, event::ToolCall{std::move(scope), std::move(tool), std::move(args), std::move(reply)}, cx);
    return answer.try_recv();
  }
  std::string error_of(std::optional<ToolResult> r) {
    if (!r) return "<no reply>";
    if (*r) return "<ok " + (*r)->dump() + ">";
    return r->error();
  }

  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t bot_ = 0;
  int64_t session_ = 0;
};

TEST_F(ToolCalls, RememberAddsMemoryAndAnEventOnlyForABotScope) {
  auto r = call(bot_scope(), "remember", vn::Json::parse(R"({"text":"  uses pnpm  "})"));
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ((*r)->dump(), R"({"remembered":"uses pnpm"})");
  auto memory = store_().memory(bot_);
  ASSERT_TRUE(memory && memory->size() == 1);
  EXPECT_EQ(memory->front().text, "uses pnpm");
  EXPECT_EQ(store_().events(session_)->back().text, "Remembered: uses pnpm");

  struct Case {
    std::string scope;
    vn::Json args;
    std::string error;
  };
  const std::string engine_scope = fmt::format("engine/{}/Codex", session_);
  const Case cases[] = {
      {engine_scope, vn::Json::parse(R"({"text":"x"})"), "unknown scope " + engine_scope},
      {"bot/abc", vn::Json::parse(R"({"text":"x"})"), "unknown scope bot/abc"},
      {bot_scope() + "/x", vn::Json::parse(R"({"text":"x"})"), "unknown scope " + bot_scope() + "/x"},
      {bot_scope(), vn::Json::parse(R"({"text":"   "})"), "empty memory"},
      {bot_scope(), vn::Json::parse(R"({"text":7})"), "empty memory"},
      // A memory past the cap would grow every later turn's prompt: the bot is told to keep it short.
      {bot_scope(), vn::Json{{"text", std::string(vn_core::store::Store::kMaxMemoryBytes + 1, 'y')}},
       fmt::format("memory too long ({} bytes, at most {}): keep one short fact per memory",
                   vn_core::store::Store::kMaxMemoryBytes + 1, vn_core::store::Store::kMaxMemoryBytes)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call(c.scope, "remember", c.args)), c.error) << c.scope << " " << c.args.dump();
  }
  EXPECT_EQ(store_().memory(bot_)->size(), 1u);
  // A session that does not exist is the store's own outermost text.
  EXPECT_FALSE(error_of(call("bot/999", "remember", vn::Json::parse(R"({"text":"x"})"))).starts_with("<"));
}

TEST_F(ToolCalls, AskUserPostsTheQuestionEvenWhenEmpty) {
  for (auto args : {vn::Json::parse(R"({"question":" Which port? "})"), vn::Json::object()}) {
    auto r = call(bot_scope(), "ask_user", args);
    ASSERT_TRUE(r && *r) << error_of(r);
    EXPECT_EQ((*r)->dump(), R"({"shown":true})");
  }
  auto messages = *store_().messages(session_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].kind, "question");
  EXPECT_EQ(messages[0].body.dump(), R"({"text":"Which port?"})");
  EXPECT_EQ(messages[1].body.dump(), R"({"text":""})");
}

TEST_F(ToolCalls, GetSessionKeepsItsKeyOrderAndCountsChanges) {
  for (int i = 0; i < 12; ++i) (void)store_().add_event(session_, "tool", fmt::format("e{}", i));
  auto r = call(bot_scope(), "get_session");
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ(
      (*r)->dump(),
      R"({"status":"starting","engine":"Codex · gpt","branch":"feat","files_changed":0,"added":0,"removed":0,)"
      R"("recent_events":["e11","e10","e9","e8","e7","e6","e5","e4","e3","e2"]})");

  view_->panels.session_changes[session_] = {{"M", "a.cpp", 10, 2}, {"?", "b.cpp", 5, 0}};
  r = call(bot_scope(), "get_session");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)["files_changed"], 2);
  EXPECT_EQ((**r)["added"], 15);
  EXPECT_EQ((**r)["removed"], 2);
}

TEST_F(ToolCalls, ErrorsOfUnknownToolsDelegationAndTheBrowser) {
  EXPECT_EQ(error_of(call(bot_scope(), "remember_all")), "unknown tool remember_all");
  EXPECT_EQ(error_of(call(bot_scope(), "delegate_to_engine", vn::Json::parse(R"({"prompt":"   "})"))),
            "prompt is required");

  const std::string off =
      "The agent browser is turned off. Ask the engine to verify with Playwright or by calling the "
      "endpoints.";
  for (const char* value : {static_cast<const char*>(nullptr), "true", "0", " 1"}) {
    if (value) {
      ::setenv("VN_AGENT_BROWSER", value, 1);
    } else {
      ::unsetenv("VN_AGENT_BROWSER");
    }
    EXPECT_EQ(error_of(call(bot_scope(), "browser_navigate")), off) << (value ? value : "unset");
  }
  ::setenv("VN_AGENT_BROWSER", "1", 1);
  EXPECT_EQ(error_of(call("foo/1", "browser_click")), "unknown scope foo/1");
}

TEST_F(ToolCalls, DelegationReplySaysAutopilotOnlyWhenTheRunBecameOne) {
  // A run message that cannot be read counts as no autopilot run.
  EXPECT_EQ(delegation_reply(*view_, "Codex", "gpt", 424242).dump(),
            R"({"started":true,"engine":"Codex","model":"gpt","autopilot":false})");
  int64_t plain =
      *store_().add_message(session_, "bot", "delegated", vn::Json::parse(R"({"autopilot":"true"})"));
  EXPECT_EQ(delegation_reply(*view_, "Codex", "gpt", plain)["autopilot"], false);
  int64_t auto_run =
      *store_().add_message(session_, "bot", "delegated", vn::Json::parse(R"({"autopilot":true})"));
  EXPECT_EQ(delegation_reply(*view_, "Codex", "gpt", auto_run)["autopilot"], true);
}

TEST_F(ToolCalls, ParseToolScope) {
  auto renamed = *store_().bot(bot_);
  struct Case {
    std::string scope;
    std::optional<std::pair<int64_t, std::string>> parsed;
  };
  const Case cases[] = {
      {"engine/12/My%20Engine/x", std::pair<int64_t, std::string>{12, "My Engine"}},
      {"engine/12", std::pair<int64_t, std::string>{12, "engine"}},
      {"engine/+12/a%2Fb", std::pair<int64_t, std::string>{12, "a%2Fb"}},
      {"engine/-3/E", std::pair<int64_t, std::string>{-3, "E"}},
      {fmt::format("bot/{}", session_), std::pair<int64_t, std::string>{session_, "Ada"}},
      {"bot/abc", std::nullopt},
      {"bot/+", std::nullopt},
      {"bot/-3", std::nullopt},
      {"bot/99999999999999999999", std::nullopt},
      {"bot", std::nullopt},
      {"foo/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_scope(*view_, c.scope), c.parsed) << c.scope;
}

// The MCP side of a tool call: the handler on a connection thread, the loop on the main thread.
class ToolHandlerOverChannel : public ToolCalls {
 protected:
  void SetUp() override {
    ToolCalls::SetUp();
    auto [tx, rx] = vn::channel<AgentEvent>();
    tx_ = std::move(tx);
    agent_event_loop(view_, std::move(rx), app_.app());
  }
  // Runs `f` on another thread while the main loop turns, and gives its result.
  template <typename F>
  auto off_main(F f) {
    std::optional<std::invoke_result_t<F&>> out;
    std::jthread t([&] { out.emplace(f()); });
    EXPECT_TRUE(app_.run_until([&] { return out.has_value(); }, 20s));
    return std::move(*out);
  }
  vn::Sender<AgentEvent> tx_;
};

TEST_F(ToolHandlerOverChannel, CallsReachTheMainThreadAndComeBack) {
  AppToolHandler handler(tx_);
  auto r =
      off_main([&] { return handler.call(bot_scope(), "remember", vn::Json::parse(R"({"text":"x"})")); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"remembered":"x"})");
  auto failed = off_main([&] { return handler.call("bot/abc", "remember", vn::Json::object()); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "unknown scope bot/abc");
}

TEST_F(ToolHandlerOverChannel, ToolListsByScope) {
  auto b = *store_().bot(bot_);
  b.direct = true;
  ASSERT_TRUE(store_().save_bot(b));
  AppToolHandler handler(tx_);
  auto names = [](const vn::Json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["name"]);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(off_main([&] { return handler.tools(bot_scope()); })),
            (Names{"delegate_to_engine", "get_session", "remember", "ask_user", "run_command"}));
  EXPECT_EQ(names(handler.tools("engine/7/Claude%20Code")), Names{"ask_advisor"});
  EXPECT_EQ(handler.tools("engine/7/Claude%20Code")[0], ask_advisor_tool());
  EXPECT_EQ(handler.tools("foo/1"), vn::Json::array());
  EXPECT_EQ(handler.tools("bot"), vn::Json::array());
  ::setenv("VN_AGENT_BROWSER", "1", 1);
  auto engine = names(handler.tools("engine/7/x"));
  ASSERT_EQ(engine.size(), 9u);
  EXPECT_EQ(engine[1], "browser_navigate");
}

TEST(AppToolHandler, ChannelFailuresBecomeTheirErrorTexts) {
  ToolWaits quick{.call = 50ms, .advisor = 50ms, .list = 50ms};
  {
    // Nobody drains the channel: the wait runs out, and a bot's list has the four basic tools.
    auto [tx, rx] = vn::channel<AgentEvent>();
    AppToolHandler handler(tx, quick);
    auto r = handler.call("bot/1", "remember", vn::Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "timed out waiting on a channel");
    EXPECT_EQ(handler.tools("bot/7").size(), 4u);

    // The call that timed out is still queued; its reply has nobody waiting any more, so the
    // main thread must not act on it.
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued);
    auto* call = std::get_if<event::ToolCall>(&queued->value);
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->reply.is_wanted());
  }
  {
    // The main thread drops the reply unanswered.
    auto [tx, rx] = vn::channel<AgentEvent>();
    AppToolHandler handler(tx, ToolWaits{});
    std::jthread dropper([rx = std::move(rx)]() mutable { (void)rx.recv(); });
    auto r = handler.call("bot/1", "ask_advisor", vn::Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "channel is empty and closed");
  }
  {
    auto [tx, rx] = vn::channel<AgentEvent>();
    AppToolHandler handler(tx, quick);
    { auto gone = std::move(rx); }
    auto r = handler.call("bot/1", "remember", vn::Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "sending on a closed channel");
  }
}

TEST_F(ToolCalls, ACallWhoseCallerGaveUpHasNoEffect) {
  auto [reply, answer] = vn::reply_channel<ToolResult>();
  { auto gone = std::move(answer); }
  vn_ui::Context cx(app_.app(), nullptr, view_.get());
  handle_agent_event(
      *view_,
      event::ToolCall{bot_scope(), "remember", vn::Json::parse(R"({"text":"late"})"), std::move(reply)}, cx);
  EXPECT_TRUE(store_().memory(bot_)->empty());
  EXPECT_TRUE(store_().events(session_)->empty());
}


// claude writes a tool's block before it calls the tool, but the call comes over another
// connection and may be taken first: during a turn it waits for its block, so that the bot's words
// before it come first in the conversation.
TEST_F(ToolCalls, ACallOfARunningTurnWaitsForItsBlockInClaudesOutput) {
  vn_ui::Context cx(app_.app(), nullptr, view_.get());
  auto apply = [&](AgentEvent e) { handle_agent_event(*view_, std::move(e), cx); };
  auto send = [&](std::string tool, vn::Json args) {
    auto [reply, answer] = vn::reply_channel<ToolResult>();
    apply(event::ToolCall{bot_scope(), std::move(tool), std::move(args), std::move(reply)});
    return std::move(answer);
  };
  auto block = [&](std::string name) {
    apply(event::Bot{session_, vn_bot::BotEvent::ToolUse{std::move(name), {}}});
  };
  auto conversation = [&] {
    std::vector<std::string> out;
    auto messages = store_().messages(session_);
    EXPECT_TRUE(messages);
    for (const auto& m : messages.value_or(std::vector<vn_core::store::Message>{}))
      out.push_back(m.kind + ":" + m.body.value("text", ""));
    return out;
  };
  auto question = [](std::string q) { return vn::Json{{"question", std::move(q)}}; };
  view_->bots.bot_turns[session_] = std::make_shared<BotTurnRecord>();

  // The call first, then the words and the block.
  auto asked = send("ask_user", question("Which port?"));
  EXPECT_FALSE(asked.try_recv());
  EXPECT_TRUE(conversation().empty());
  apply(event::Bot{session_, vn_bot::BotEvent::Text{"I need one thing."}});
  block("mcp__vn__ask_user");
  EXPECT_TRUE(asked.try_recv());
  EXPECT_EQ(conversation(), (std::vector<std::string>{"text:I need one thing.", "question:Which port?"}));

  // The block first: the call goes on at once. Blocks of other tools, or of another server's tool
  // of the same name, count for nothing.
  block("mcp__vn__remember");
  block("mcp__other__get_session");
  block("Read");
  EXPECT_TRUE(send("remember", vn::Json{{"text", "uses pnpm"}}).try_recv());
  auto session_call = send("get_session", vn::Json::object());
  EXPECT_FALSE(session_call.try_recv());

  // Calls go on in the order they came: a call whose block is read waits behind an earlier one.
  auto second = send("ask_user", question("Which host?"));
  block("mcp__vn__ask_user");
  EXPECT_FALSE(second.try_recv());
  block("mcp__vn__get_session");
  EXPECT_TRUE(session_call.try_recv());
  EXPECT_TRUE(second.try_recv());

  // The turn's end lets every waiting call go on.
  auto at_end = send("ask_user", question("Anything else?"));
  EXPECT_FALSE(at_end.try_recv());
  apply(event::TurnEnded{session_});
  EXPECT_TRUE(at_end.try_recv());
  EXPECT_EQ(conversation().back(), "question:Anything else?");

  // A block that never comes: the call goes on when its wait is over. Its block, read late, is not
  // taken for the next call's.
  view_->bots.bot_turns[session_] = std::make_shared<BotTurnRecord>();
  auto late = send("ask_user", question("Late?"));
  app_.advance(kEarlyToolCallWait - 1ms);
  EXPECT_FALSE(late.try_recv());
  app_.advance(1ms);
  EXPECT_TRUE(late.try_recv());
  EXPECT_EQ(conversation().back(), "question:Late?");
  block("mcp__vn__ask_user");
  auto next = send("ask_user", question("Next?"));
  EXPECT_FALSE(next.try_recv());
  block("mcp__vn__ask_user");
  EXPECT_TRUE(next.try_recv());
}

}  // namespace
}  // namespace vendrel::agents
