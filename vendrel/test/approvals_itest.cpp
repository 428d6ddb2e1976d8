// Permission requests of an engine played by the test over pipes, through the engine client,
// the run's approver and the agents channel into the view: the card waits for the user's
// answer, the engine gets the option it chose, and mode changes reach the engine one at a time.
#include <gtest/gtest.h>

#include "support/action_reply.hpp"
#include "support/fake_engine.hpp"
#include "support/session_view.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/approver.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
using vn_core::store::SessionStatus;
using vn_engine::testing::FakeEngine;

constexpr int64_t kRunMessage = 55;

class EngineApprovals : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::session_view("Fake");
    ASSERT_TRUE(made) << made.error();
    view_ = made->view;
    session_ = made->session;
    ASSERT_TRUE(view_->core.store.set_kv("notify:on", "0"));
    view_->core.selected = session_;
    // The engine's run, as its start records it.
    view_->runs.main_runs[session_] = kRunMessage;
    auto [tx, rx] = vn::channel<AgentEvent>();
    agents_ = std::move(rx);
    engine_ =
        std::make_unique<FakeEngine>("/", std::make_shared<RunApprover>(tx, session_, false, kRunMessage));
  }

  vn_ui::Context cx() { return vn_ui::Context(app_.app(), nullptr, view_.get()); }
  std::string action(std::string_view text) {
    auto c = cx();
    return test::run_action(app_, *view_, text, c);
  }
  // Applies the next event of the agents channel on this (the main) thread.
  void apply_next() {
    auto ev = agents_.recv_timeout(10s);
    ASSERT_TRUE(ev) << "no event from the approver";
    auto c = cx();
    handle_agent_event(*view_, std::move(*ev), c);
  }
  void ask(int64_t id, std::string_view tool_call) {
    engine_->write_raw(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"sessionId":"acp-1",)"
        R"("toolCall":{},"options":[{{"optionId":"always","kind":"allow_always"}},)"
        R"({{"optionId":"once","kind":"allow_once"}},{{"optionId":"no","kind":"reject_once"}}]}}}})"
        "\n",
        id, tool_call));
  }
  // The option the engine got for its request `id`.
  std::string chosen(int64_t id) {
    auto reply = engine_->read_message();
    EXPECT_EQ(reply["id"], id);
    return reply["result"]["outcome"].value("optionId", std::string("<none>"));
  }
  std::vector<int64_t> pending() {
    auto doc = vn::parse_json(view_->state_json());
    EXPECT_TRUE(doc);
    std::vector<int64_t> ids;
    for (const auto& id : (*doc)["pending_approvals"]) ids.push_back(id.get<int64_t>());
    return ids;
  }
  std::vector<std::string> cards() {
    std::vector<std::string> out;
    for (const auto& m :
         view_->core.store.messages(session_).value_or(std::vector<vn_core::store::Message>{})) {
      if (m.kind == "approval") out.push_back(m.body.value("status", std::string()));
    }
    return out;
  }

  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t session_ = 0;
  vn::Receiver<AgentEvent> agents_;
  std::unique_ptr<FakeEngine> engine_;
};

TEST_F(EngineApprovals, TheCardWaitsForTheUserAndTheEngineGetsTheChosenOption) {
  // An edit: the card waits, and "always" answers once while it stores a rule for the bot.
  ask(1, R"({"toolCallId":"t1","title":"Edit a.txt","kind":"edit",)"
         R"("content":[{"type":"diff","path":"/tmp/p/a.txt","oldText":"a","newText":"b"}]})");
  apply_next();
  auto ids = pending();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(cards(), std::vector<std::string>{"pending"});
  EXPECT_EQ(view_->core.store.session(session_)->status, SessionStatus::NeedsApproval);
  EXPECT_EQ(action(fmt::format("decide {} always", ids[0])), "ok");
  EXPECT_EQ(chosen(1), "once");
  EXPECT_EQ(cards(), std::vector<std::string>{"always"});
  EXPECT_EQ(view_->core.store.session(session_)->status, SessionStatus::Running);

  // The next edit of the worktree is allowed by that rule without a card.
  ask(2, R"({"toolCallId":"t2","title":"Edit b.txt","kind":"edit",)"
         R"("content":[{"type":"diff","path":"/tmp/p/b.txt","oldText":"a","newText":"b"}]})");
  apply_next();
  EXPECT_EQ(chosen(2), "once");
  EXPECT_TRUE(pending().empty());

  // A command: allowed once on the user's word.
  ask(3, R"({"toolCallId":"t3","title":"Run","kind":"execute","rawInput":{"command":"npm test"}})");
  apply_next();
  ids = pending();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(action(fmt::format("decide {} allow_once", ids[0])), "ok");
  EXPECT_EQ(chosen(3), "once");

  // The run ends while the engine waits: it is refused and the card shows it expired.
  ask(4, R"({"toolCallId":"t4","title":"Run","kind":"execute","rawInput":{"command":"make"}})");
  apply_next();
  ids = pending();
  ASSERT_EQ(ids.size(), 1u);
  {
    auto c = cx();
    expire_approvals(*view_, kRunMessage, c);
  }
  EXPECT_EQ(chosen(4), "no");
  EXPECT_EQ(cards(), (std::vector<std::string>{"always", "allow_once", "expired"}));
  EXPECT_EQ(action(fmt::format("decide {} allow_once", ids[0])),
            fmt::format("error approval {} expired", ids[0]));
}

// The engine answers its mode requests only when the test says so: while one is out, further
// changes wait in the lane and only the newest is sent afterwards.
TEST_F(EngineApprovals, ModeChangesInARowLeaveTheEngineInTheModeTheWindowShows) {
  view_->runs.engine_clients[session_] = engine_->client();
  view_->runs.run_sessions[session_] = std::make_shared<RunSession>(RunSession{
      "acp-1",
      vn::Json::parse(R"({"modes":{"availableModes":[{"id":"default"},{"id":"acceptEdits"},{"id":"plan"},)"
                      R"({"id":"bypassPermissions"}]}})")});
  auto next_mode_request = [&](std::chrono::milliseconds wait) -> std::optional<vn::Json> {
    auto line = engine_->read_line(wait);
    if (!line) return std::nullopt;
    auto message = vn::parse_json(*line);
    EXPECT_TRUE(message);
    if (!message) return std::nullopt;
    EXPECT_EQ((*message)["method"], "session/set_mode");
    EXPECT_EQ((*message)["params"]["sessionId"], "acp-1");
    return *message;
  };

  ASSERT_EQ(action("mode plan"), "ok");
  auto first = next_mode_request(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["params"]["modeId"], "plan");
  // Three more changes while the engine has not answered: none of them is sent yet.
  ASSERT_EQ(action("mode accept_edits"), "ok");
  ASSERT_EQ(action("mode bypass"), "ok");
  ASSERT_EQ(action("mode"), "ok");  // bypass → ask
  EXPECT_FALSE(next_mode_request(300ms));
  engine_->send({{"jsonrpc", "2.0"}, {"id", (*first)["id"]}, {"result", vn::Json::object()}});
  auto last = next_mode_request(10s);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["params"]["modeId"], "default");
  engine_->send({{"jsonrpc", "2.0"}, {"id", (*last)["id"]}, {"result", vn::Json::object()}});
  EXPECT_FALSE(next_mode_request(300ms));
  EXPECT_EQ(vn::parse_json(view_->state_json())->at("mode"), "ask");
}

}  // namespace
}  // namespace vendrel::agents
