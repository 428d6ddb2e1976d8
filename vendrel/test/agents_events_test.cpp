// The agents loop on a headless app and an in-memory store: events sent from other threads are
// applied in order on the main thread; bot output lands in the conversation and settings; the
// small kinds of the dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using vn_bot::BotEvent;
using vn_core::store::SessionStatus;
using vn_core::store::Store;

// Most tests bypass the channel and hand an event straight to the handler, then read what it left
// in the store and in the view. The first two tests run the real loop and have to wait for it.
class AgentsLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::in_memory();
    ASSERT_TRUE(store);
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto project = store_().add_project("/tmp/p", "p", "main");
    ASSERT_TRUE(project);
    auto bot = store_().create_bot("Ada", "");
    ASSERT_TRUE(bot);
    bot_ = *bot;
    auto session =
        store_().create_session(*project, *bot, "s", "task", "feat", "main", "/tmp/p", "Claude Code");
    ASSERT_TRUE(session);
    session_ = *session;
    // Sessions start as Running, so a test can tell whether an event changed the status or left it
    // alone.
    ASSERT_TRUE(store_().set_session_status(session_, SessionStatus::Running));
  }

  // Reaches the store through view_, so it must not be called after a test has released the view.
  Store& store_() { return view_->core.store; }
  // Runs the handler on the test's own thread, so its effects can be checked as soon as this
  // returns.
  void apply(AgentEvent e) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    handle_agent_event(*view_, std::move(e), cx);
  }
  void bot(BotEvent e) { apply(event::Bot{session_, std::move(e)}); }
  std::string kv(std::string_view key) {
    auto v = store_().get_kv(key);
    return v && *v ? **v : "<none>";
  }
  // Gives "role/kind:text" for each message. A body without a text, such as that of a delegated
  // run, yields an empty text instead of failing.
  std::vector<std::string> message_texts() {
    std::vector<std::string> out;
    auto messages = store_().messages(session_);
    EXPECT_TRUE(messages);
    for (const auto& m : messages.value_or(std::vector<vn_core::store::Message>{}))
      out.push_back(m.role + "/" + m.kind + ":" + m.body.value("text", std::string()));
    return out;
  }
  std::vector<std::string> event_texts() {
    std::vector<std::string> out;
    auto events = store_().events(session_);
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<vn_core::store::Event>{}))
      out.push_back(e.kind + ":" + e.text);
    return out;
  }

  // Declared before view_, so the view is destroyed while the app still exists.
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t bot_ = 0;
  int64_t session_ = 0;
};

TEST_F(AgentsLoop, AppliesEventsOfEachSenderInOrderAndEndsWhenTheViewIsGone) {
  auto [tx, rx] = vn::channel<AgentEvent>();
  // Returns without waiting for events; they are applied while run_until drives the app.
  agent_event_loop(view_, std::move(rx), app_.app());
  constexpr int kPerThread = 500;
  {
    // The threads are joined at the end of this block, so all 1000 events are sent before the wait
    // begins. Each sender writes to its own session id, because the order between two threads is
    // not fixed, only the order within each.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&tx, t, this] {
        for (int i = 0; i < kPerThread; ++i) {
          (void)tx.send(event::Bot{session_ + t, BotEvent::Delta{fmt::format("{},", i)}});
        }
      });
    }
  }
  // Waits on the combined size because either sender may finish first. One sender's text is 10
  // numbers of 2 bytes, 90 of 3 and 400 of 4 with their commas: 20 + 270 + 1600 = 1890.
  ASSERT_TRUE(app_.run_until([&] {
    return view_->bots.streaming_text[session_].size() + view_->bots.streaming_text[session_ + 1].size() >=
           2 * 1890;  // "0," .. "499," is 1890 bytes
  }));
  std::string expected;
  for (int i = 0; i < kPerThread; ++i) expected += fmt::format("{},", i);
  EXPECT_EQ(view_->bots.streaming_text[session_], expected);
  EXPECT_EQ(view_->bots.streaming_text[session_ + 1], expected);

  // Once the view is released, the next event finds it gone: the loop drops the receiver.
  std::weak_ptr<view::AppView> weak = view_;
  // If the loop held an owning pointer, the view would survive this and the check below would
  // fail.
  view_.reset();
  ASSERT_TRUE(weak.expired());
  (void)tx.send(event::TurnEnded{session_});
  // The sender sees the channel closed only once the loop has dropped its receiver. That takes one
  // more event, because the loop notices the missing view when it handles one.
  ASSERT_TRUE(app_.run_until([&] { return tx.is_closed(); }));
}

TEST_F(AgentsLoop, AppliesWhatWasSentBeforeTheLastSenderWent) {
  auto [tx, rx] = vn::channel<AgentEvent>();
  (void)tx.send(event::Bot{session_, BotEvent::Text{"before the end"}});
  { auto gone = std::move(tx); }
  // By now the event is queued and its only sender is gone, so the loop must empty the queue
  // before it treats the closed channel as the end.
  agent_event_loop(view_, std::move(rx), app_.app());
  ASSERT_TRUE(app_.run_until([&] { return message_texts().size() == 1; }));
  EXPECT_EQ(message_texts(), std::vector<std::string>{"bot/text:before the end"});
}

TEST_F(AgentsLoop, DeltasStreamUntilTheFinishedBlockBecomesOneMessage) {
  bot(BotEvent::SessionId{"conv-1"});
  bot(BotEvent::Delta{"Hel"});
  bot(BotEvent::Delta{"lo"});
  EXPECT_EQ(view_->bots.streaming_text[session_], "Hello");
  bot(BotEvent::ToolUse{"remember", vn::Json::object()});
  // The finished block carries the full text, so it replaces the streamed "Hello" instead of being
  // added to it. The tool use before it leaves no message.
  bot(BotEvent::Text{"Hello there"});
  EXPECT_FALSE(view_->bots.streaming_text.contains(session_));
  EXPECT_EQ(message_texts(), std::vector<std::string>{"bot/text:Hello there"});
  EXPECT_EQ(kv(fmt::format("bot_session:{}", session_)), "conv-1");
}

TEST(StreamingText, StaysBoundedAndWholeCharactersWhateverTheBotStreams) {
  std::string text;
  // Characters of different lengths make a cut at an arbitrary byte likely to split one, which the
  // UTF-8 check at the end would catch.
  const std::string delta = "é€x";  // 2 + 3 + 1 bytes
  size_t sent = 0;
  for (int i = 0; i < 200000; ++i) {
    append_streaming_text(text, delta);
    sent += delta.size();
    // Checked after each append, since the bound has to hold while streaming and not just at the
    // end. ASSERT stops at the first overrun.
    ASSERT_LE(text.size(), 2 * kStreamingTextLimit);
  }
  // Trimming may not throw away too much: at least the limit remains. The next check proves that
  // something was dropped from the 1,200,000 bytes sent, and the last one that the newest text is
  // what stays.
  EXPECT_GE(text.size(), kStreamingTextLimit);
  EXPECT_LT(text.size(), sent);
  EXPECT_TRUE(vn::is_valid_utf8(text));
  EXPECT_TRUE(text.ends_with(delta + delta));
}

TEST_F(AgentsLoop, FailedResultsAndErrors) {
  // A failed result outside a tracked turn is shown.
  bot(BotEvent::Done{"boom", true});
  // A result that did not fail adds neither a message nor an event.
  bot(BotEvent::Done{"fine", false});
  EXPECT_EQ(message_texts(), std::vector<std::string>{"system/text:Bot error: boom"});
  EXPECT_EQ(event_texts(), std::vector<std::string>{"error:Bot turn failed"});

  // A turn whose stored conversation is gone is marked for a fresh start, silently; a later
  // Error of that turn does not add a message either.
  ASSERT_TRUE(store_().set_kv(fmt::format("bot_session:{}", session_), "conv-1"));
  // A record under the session id is what makes the turn tracked.
  view_->bots.bot_turns[session_] = std::make_shared<BotTurnRecord>();
  bot(BotEvent::Done{"No conversation found with session ID: conv-1", true});
  EXPECT_EQ(view_->bots.bot_turns[session_]->failure, "resume");
  EXPECT_EQ(kv(fmt::format("bot_session:{}", session_)), "");
  bot(BotEvent::Error{"claude exited with status 1"});
  EXPECT_EQ(message_texts().size(), 1u);

  // With the mark cleared, an Error in the same tracked turn is shown again, so it was the mark
  // that kept the one before silent.
  view_->bots.bot_turns[session_]->failure.reset();
  bot(BotEvent::Error{"claude not found"});
  EXPECT_EQ(message_texts().back(), "system/text:Bot error: claude not found");
  EXPECT_EQ(event_texts().back(), "error:Bot could not run");
}

TEST_F(AgentsLoop, ContextReadingsAndThePendingBase) {
  // These keys have the session id at the end, as in "ctxbase:pending:" followed by the id.
  auto key = [&](std::string_view k) { return fmt::format("{}:{}", k, session_); };
  bot(BotEvent::ContextTokens{1000});
  bot(BotEvent::ContextWindow{200000});
  EXPECT_EQ(kv(key("ctx")), "1000");
  EXPECT_EQ(kv(key("ctxwin")), "200000");
  // A reading becomes the base only if one was asked for, so the first one leaves none.
  EXPECT_EQ(kv(key("ctxbase")), "<none>");

  // The pending mark makes the next reading the base, once: 42000 is stored as both current size
  // and base and the mark is emptied, so 43000 then moves only the current size.
  ASSERT_TRUE(store_().set_kv(key("ctxbase:pending"), "1"));
  bot(BotEvent::ContextTokens{42000});
  EXPECT_EQ(kv(key("ctxbase")), "42000");
  EXPECT_EQ(kv(key("ctxbase:pending")), "");
  bot(BotEvent::ContextTokens{43000});
  EXPECT_EQ(kv(key("ctx")), "43000");
  EXPECT_EQ(kv(key("ctxbase")), "42000");
}

TEST_F(AgentsLoop, TurnEndedSetsReadyUnlessARunGoesOn) {
  view_->bots.thinking.insert(session_);
  view_->bots.streaming_text[session_] = "partial";
  view_->bots.bot_turns[session_] = std::make_shared<BotTurnRecord>();
  // A null client is enough, because the entry's presence marks a run as going on.
  view_->runs.engine_clients[session_] = nullptr;
  apply(event::TurnEnded{session_});
  EXPECT_FALSE(view_->bots.thinking.contains(session_));
  EXPECT_FALSE(view_->bots.streaming_text.contains(session_));
  EXPECT_FALSE(view_->bots.bot_turns.contains(session_));
  // The turn's own state is cleared in any case; only the change to Ready is held back by the run.
  EXPECT_EQ(store_().session(session_)->status, SessionStatus::Running);

  view_->runs.engine_clients.clear();
  apply(event::TurnEnded{session_});
  EXPECT_EQ(store_().session(session_)->status, SessionStatus::Ready);

  // A session that waits for an approval keeps that status.
  ASSERT_TRUE(store_().set_session_status(session_, SessionStatus::NeedsApproval));
  apply(event::TurnEnded{session_});
  EXPECT_EQ(store_().session(session_)->status, SessionStatus::NeedsApproval);

  // A running session is not ready while one of its approvals waits.
  ASSERT_TRUE(store_().set_session_status(session_, SessionStatus::Running));
  auto [reply, answer] = vn::reply_channel<vn_engine::Decision>();
  // The session id inside the record ties the approval to the session; the map key 9 is just an
  // id. With no engine client left, this entry alone must hold back Ready, and clearing it lets
  // the next TurnEnded through.
  view_->runs.pending_approvals[9] =
      std::make_shared<PendingApproval>(PendingApproval{{}, session_, std::move(reply), 0});
  apply(event::TurnEnded{session_});
  EXPECT_EQ(store_().session(session_)->status, SessionStatus::Running);
  view_->runs.pending_approvals.clear();
  apply(event::TurnEnded{session_});
  EXPECT_EQ(store_().session(session_)->status, SessionStatus::Ready);
}

TEST_F(AgentsLoop, ModelListsAreStoredInOrderAndAnEmptyOneChangesNothing) {
  apply(event::Models{"Claude Code", {{"opus", "Opus", "best"}, {"haiku", "Haiku", ""}}});
  // Compared as text, so the order of models and of fields counts, and an empty description is
  // written out. This is the form engine_catalogue reads back under the same key.
  const std::string stored =
      R"([{"value":"opus","name":"Opus","description":"best"},{"value":"haiku","name":"Haiku","description":""}])";
  EXPECT_EQ(kv("models:Claude Code"), stored);
  // An empty list must not wipe the models already known.
  apply(event::Models{"Claude Code", {}});
  EXPECT_EQ(kv("models:Claude Code"), stored);
}

TEST_F(AgentsLoop, BackgroundWaitAndOpenedSessionsOnlyForTrackedRuns) {
  vn::Json body = vn::Json::parse(R"({"engine":"Codex","status":"running"})");
  int64_t run = *store_().add_message(session_, "bot", "delegated", body);

  // The run's message exists, but main_runs has no entry for the session yet, so both events are
  // ignored.
  apply(event::BackgroundWait{session_, run, 2});
  apply(event::RunSessionOpened{"acp-1", vn::Json::object(), session_, run});
  EXPECT_TRUE(event_texts().empty());
  EXPECT_FALSE(view_->runs.run_sessions.contains(session_));

  view_->runs.main_runs[session_] = run;
  apply(event::BackgroundWait{session_, run, 2});
  // The run's own message is updated in place: the engine stays, the status changes and the number
  // of tasks is added.
  EXPECT_EQ(store_().message(run)->body.dump(), R"({"engine":"Codex","status":"background","background":2})");
  EXPECT_EQ(event_texts(), std::vector<std::string>{"tool:2 background task(s) still running"});

  apply(event::RunSessionOpened{"acp-1", vn::Json::object(), session_, run});
  apply(event::RunSessionOpened{"acp-2", vn::Json::object(), session_, run});
  // A later session of the same run replaces the earlier one.
  EXPECT_EQ(view_->runs.run_sessions.at(session_)->acp_session, "acp-2");
  // A parallel run's session is not kept.
  apply(event::RunSessionOpened{"acp-3", vn::Json::object(), session_, run + 1});
  EXPECT_EQ(view_->runs.run_sessions.at(session_)->acp_session, "acp-2");
}

TEST_F(AgentsLoop, ToolListAnswersTheBotsDirectFlag) {
  // try_recv does not wait, so this also checks that the handler has answered by the time it
  // returns.
  auto ask = [&](std::string scope) {
    auto [reply, answer] = vn::reply_channel<bool>();
    apply(event::ToolList{std::move(scope), std::move(reply)});
    auto got = answer.try_recv();
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  };
  // The scope names the session, not the bot, so the handler has to go from the session to its bot
  // to read the flag.
  EXPECT_FALSE(ask(fmt::format("bot/{}", session_)));
  auto b = *store_().bot(bot_);
  b.direct = true;
  ASSERT_TRUE(store_().save_bot(b));
  EXPECT_TRUE(ask(fmt::format("bot/{}", session_)));
  // An unknown session, an id that is no number and a scope of another form still get an answer,
  // false, so whoever asks is not left waiting.
  EXPECT_FALSE(ask("bot/999"));
  EXPECT_FALSE(ask("bot/x"));
  EXPECT_FALSE(ask("nonsense"));
}

TEST_F(AgentsLoop, CommandDoneWritesTheBlockAndRepliesTheOutputUnchanged) {
  auto [reply, answer] = vn::reply_channel<ToolResult>();
  // Blank lines at the end of the output are cut in the conversation's block, while the reply to
  // the caller keeps them exactly.
  apply(event::CommandDone{event::CommandOutput{3, "out\n\n  \n"}, "make", std::move(reply), session_});
  EXPECT_EQ(message_texts(), std::vector<std::string>{"bot/text:```\n$ make\nout\n```\nexit 3"});
  EXPECT_EQ(event_texts(), std::vector<std::string>{"tool:Bot ran: make"});
  auto got = answer.try_recv();
  // Two checks in one: a reply has arrived, and it is a result and not an error.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->dump(), R"({"exit":3,"output":"out\n\n  \n"})");

  auto [reply2, answer2] = vn::reply_channel<ToolResult>();
  // A command that could not start has no exit code or output, so the message is one sentence, and
  // the caller gets the same sentence as its error.
  apply(event::CommandDone{std::unexpected("no shell"), "ls", std::move(reply2), session_});
  EXPECT_EQ(message_texts().back(), "bot/text:`ls` could not run: no shell");
  auto failed = answer2.try_recv();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), "`ls` could not run: no shell");
}

TEST_F(AgentsLoop, AdvisorAnswersGoBackToTheEngine) {
  int64_t run = *store_().add_message(session_, "bot", "delegated", vn::Json::object());
  auto [reply, answer] = vn::reply_channel<ToolResult>();
  // The event carries the run's message id and no session, so the session that gets the "Advisor
  // answered" entry has to be found through that message.
  apply(event::AdvisorAnswered{std::string("use a queue"), "adv-1", std::move(reply), run});
  auto got = answer.try_recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->dump(), R"({"advice":"use a queue"})");
  EXPECT_EQ(event_texts(), std::vector<std::string>{"tool:Advisor answered"});

  auto [reply2, answer2] = vn::reply_channel<ToolResult>();
  apply(event::AdvisorAnswered{std::unexpected("model unavailable"), "adv-2", std::move(reply2), run});
  auto failed = answer2.try_recv();
  ASSERT_TRUE(failed && !*failed);
  // Unlike a command's failure, the advisor's error is passed on without added words.
  EXPECT_EQ(failed->error(), "model unavailable");
}

}  // namespace
}  // namespace vendrel::agents
