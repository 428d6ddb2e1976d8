// The repair at start-up of what a run that ended without warning left in the store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vendrel/agents/agents.hpp"
#include "vendrel/app/main.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_core/sqlite.hpp"

namespace vendrel::app {
namespace {

using vn_core::store::SessionStatus;
using vn_core::store::Store;

// A store in memory with one project and one bot, the least a session needs. Each test makes its
// own, so no rows pass from one test to another.
struct Seeded {
  Store store;
  int64_t project = 0;
  int64_t bot = 0;

  // Returns a value, so it checks with EXPECT: gtest's ASSERT macros compile only in functions
  // returning void. The store is moved in first, as the project and bot ids come from it.
  static Seeded make() {
    auto store = Store::in_memory();
    EXPECT_TRUE(store);
    Seeded s{std::move(*store)};
    s.project = *s.store.add_project("/tmp/repo", "repo", "main");
    s.bot = *s.store.create_bot("Dev", "engineer");
    return s;
  }
  // Creating a session takes no status, so the wanted one is set by a second call.
  int64_t session(SessionStatus status) {
    auto id = store.create_session(project, bot, "s", "task", "b", "main", "/tmp/repo/wt", "claude");
    EXPECT_TRUE(id);
    EXPECT_TRUE(store.set_session_status(*id, status));
    return *id;
  }
  // Joins kind and text, as in "error: ...", so that comparing two lists checks kinds, texts,
  // order and number at once.
  std::vector<std::string> events(int64_t session) {
    std::vector<std::string> out;
    auto list = store.events(session);
    EXPECT_TRUE(list);
    for (const auto& e : *list) out.push_back(e.kind + ": " + e.text);
    return out;
  }
};

// Both steps of the repair, as the start-up runs them over its first frames.
std::vector<vn_core::store::Session> repair_after_restart(Store& store) {
  // The order matters: a session counts as having a running engine by its card still marked
  // running. With the cards repaired first, that card would already say failed and the session
  // would pass for one where only the bot was at work.
  auto sessions = repair_sessions_after_restart(store);
  for (const auto& s : sessions) repair_cards_after_restart(store, s.id);
  return sessions;
}

// Only an engine's work is lost with the workbench: a session whose engine was running fails; one
// where only the bot was answering is left as the turn's end would have left it (ready), and the
// restart says what was cut.
TEST(RestartRepair, FailsASessionThatStillLooksAliveOnlyForAnEngineThatWasRunning) {
  // One row is a session as the last run left it, then the status and the exact events expected
  // after the repair.
  struct Case {
    SessionStatus before;
    bool engine;       // a run card left running
    bool answer;       // the bot's answer was streaming
    SessionStatus after;
    std::vector<std::string> events;
  };
  // The texts come from the application's own constants, so rewording a message does not break the
  // test; the word before the colon is the event's kind.
  const std::string engine = std::string("error: ") + kRestartedEvent;
  const std::string bot = std::string("bot: ") + kRestartedBotEvent;
  const std::string answer = std::string("bot: ") + agents::kRestartedAnswerEvent;
  // Row four has a running engine and half an answer: it fails, with the engine's event first and
  // the answer's second. Without an engine, a streaming answer brings its own event in place of
  // the general bot one. A Ready session with an answer keeps its status but still gets the event.
  const Case cases[] = {
      {SessionStatus::Starting, true, false, SessionStatus::Failed, {engine}},
      {SessionStatus::Running, true, false, SessionStatus::Failed, {engine}},
      {SessionStatus::NeedsApproval, true, false, SessionStatus::Failed, {engine}},
      {SessionStatus::Running, true, true, SessionStatus::Failed, {engine, answer}},
      {SessionStatus::Starting, false, false, SessionStatus::Ready, {bot}},
      {SessionStatus::Starting, false, true, SessionStatus::Ready, {answer}},
      {SessionStatus::Running, false, true, SessionStatus::Ready, {answer}},
      {SessionStatus::NeedsApproval, false, false, SessionStatus::Ready, {bot}},
      {SessionStatus::Ready, false, false, SessionStatus::Ready, {}},
      {SessionStatus::Ready, false, true, SessionStatus::Ready, {answer}},
      {SessionStatus::Failed, false, false, SessionStatus::Failed, {}},
  };
  Seeded s = Seeded::make();
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(s.session(c.before));
    // A finished run beside it counts for nothing.
    ASSERT_TRUE(s.store.add_message(ids.back(), "system", "delegated", vn::Json{{"status", "done"}}));
    if (c.engine) {
      ASSERT_TRUE(s.store.add_message(ids.back(), "system", "delegated", vn::Json{{"status", "running"}}));
    }
    if (c.answer) {
      // An answer still streaming is not a message yet: it sits under a key made from the session
      // id, and the repair has to turn it into a text message.
      ASSERT_TRUE(s.store.set_kv(agents::streaming_answer_key(ids.back()), R"({"text":"half an answer"})"));
    }
  }

  auto looked_at = repair_after_restart(s.store);

  // Ready and Failed sessions are returned too, in the order they were created, since their cards
  // may still need repair.
  ASSERT_EQ(looked_at.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(fmt::format("{}{}{}", cases[i].before.as_str(), cases[i].engine ? ", engine" : "",
                             cases[i].answer ? ", answer" : ""));
    EXPECT_EQ(looked_at[i].id, ids[i]);
    EXPECT_EQ(s.store.session(ids[i])->status, cases[i].after);
    EXPECT_EQ(s.events(ids[i]), cases[i].events);
    const auto answers = s.store.messages_of_kinds(ids[i], {"text"});
    ASSERT_TRUE(answers);
    // The half answer became exactly one text message; sessions without one gained none.
    EXPECT_EQ(answers->size(), cases[i].answer ? 1u : 0u);
  }

  // A second start finds nothing left to repair: no second event.
  repair_after_restart(s.store);
  // The Ready session with an answer is the telling row: its status never changed, so the first
  // pass must have used up the stored answer, or its event would come twice.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(s.events(ids[i]), cases[i].events);
}

TEST(RestartRepair, LeavesArchivedSessionsAlone) {
  Seeded s = Seeded::make();
  int64_t archived = s.session(SessionStatus::Archived);
  auto card = s.store.add_message(archived, "system", "approval", vn::Json{{"status", "pending"}});
  ASSERT_TRUE(card);
  // An archived session is not in the returned list, and the card step follows that list, so its
  // pending card is never visited.
  EXPECT_TRUE(repair_after_restart(s.store).empty());
  EXPECT_EQ(s.store.message(*card)->body["status"], "pending");
  EXPECT_TRUE(s.events(archived).empty());
}

TEST(RestartRepair, ExpiresWaitingCardsAndFailsUnfinishedRuns) {
  struct Case {
    const char* kind;
    const char* status;
    const char* after;
  };
  // Kind and status decide together: a pending approval expires, but a delegated run marked
  // "pending" stays, as that is not one of its unfinished states. "Pending" with a capital is no
  // match, and a text message is untouched whatever its status says.
  const Case cases[] = {
      {"approval", "pending", "expired"},    {"approval", "running", "expired"},
      {"approval", "approved", "approved"},  {"pr_confirm", "pending", "expired"},
      {"pr_confirm", "running", "expired"},  {"pr_confirm", "denied", "denied"},
      {"needs_hands", "pending", "expired"}, {"needs_hands", "running", "expired"},
      {"needs_hands", "done", "done"},       {"delegated", "starting", "failed"},
      {"delegated", "running", "failed"},    {"delegated", "background", "failed"},
      {"delegated", "done", "done"},         {"delegated", "pending", "pending"},
      {"text", "running", "running"},        {"approval", "Pending", "Pending"},
      {"trust", "pending", "expired"},       {"trust", "trusted", "trusted"},
      {"trust", "without", "without"},
  };
  Seeded s = Seeded::make();
  // A Ready session needs no repair itself, which shows that cards are repaired whatever happens
  // to their session.
  int64_t session = s.session(SessionStatus::Ready);
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(*s.store.add_message(session, "system", c.kind, vn::Json{{"status", c.status}}));
  }
  repair_after_restart(s.store);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(s.store.message(ids[i])->body["status"], cases[i].after)
        << cases[i].kind << " " << cases[i].status;
  }
}

TEST(RestartRepair, RewritesTheStatusAddsTheReasonAndKeepsTheBodysKeyOrder) {
  Seeded s = Seeded::make();
  int64_t session = s.session(SessionStatus::Ready);
  // Filled key by key in an order that is not alphabetical, so a body rebuilt with sorted keys
  // would show.
  vn::Json body = vn::Json::object();
  body["title"] = "run";
  body["status"] = "running";
  body["engine"] = "claude";
  body["steps"] = vn::Json::array({1, 2});
  auto run = s.store.add_message(session, "system", "delegated", body);
  ASSERT_TRUE(run);
  repair_after_restart(s.store);
  // Compared as text so that key order counts: the status is overwritten in its place, and the
  // reason goes in as a new key at the end.
  EXPECT_EQ(vn::dump_json(s.store.message(*run)->body),
            R"({"title":"run","status":"failed","engine":"claude","steps":[1,2],)"
            R"("error":"Tarrowind restarted while the engine was running"})");
}

TEST(RestartRepair, BodiesWithoutATextStatusAreLeftAsTheyAre) {
  Seeded s = Seeded::make();
  int64_t session = s.session(SessionStatus::Ready);
  // An array that merely holds the words, a number, a null, a missing key and a bare string.
  // Stored as approval cards, they are of a kind the repair does look at, so it must check the
  // shape of a body before reading a status from it.
  const vn::Json bodies[] = {
      vn::Json::array({"status", "pending"}), vn::Json{{"status", 1}}, vn::Json{{"status", nullptr}},
      vn::Json{{"state", "pending"}},         vn::Json("pending"),
  };
  std::vector<int64_t> ids;
  for (const auto& b : bodies) ids.push_back(*s.store.add_message(session, "system", "approval", b));
  repair_after_restart(s.store);
  // The whole body is compared, so an added error key would fail the test as well.
  for (size_t i = 0; i < std::size(bodies); ++i) EXPECT_EQ(s.store.message(ids[i])->body, bodies[i]);
}

TEST(RestartRepair, FailsAllSessionsLeftRunningInOneCommit) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const auto path = tmp->path() / "vendrel.db";
  // A store on disk, because the measurement needs a second connection to the same database and a
  // write-ahead log.
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  const int64_t project = *store->add_project("/tmp/repo", "repo", "main");
  const int64_t bot = store->bots()->front().id;
  std::vector<int64_t> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(*store->create_session(project, bot, "s", "t", fmt::format("b{}", i), "main", "/tmp/wt", "claude"));
    // Odd numbers are left running and even ones ready, so 100 of the 200 sessions need repair.
    ASSERT_TRUE(store->set_session_status(ids.back(), i % 2 ? SessionStatus::Running : SessionStatus::Ready));
    // Its engine was at work.
    if (i % 2) {
      ASSERT_TRUE(store->add_message(ids.back(), "system", "delegated", vn::Json{{"status", "running"}}));
    }
  }
  // A second connection empties the write-ahead log, then reads how many pages the repair wrote
  // to it: one commit writes each page it changed once, one commit per session writes them again
  // and again.
  auto other = vn_core::sqlite::Connection::open(path.native());
  ASSERT_TRUE(other);
  auto log_frames = [&](std::string_view mode) {
    return other->query_row(fmt::format("PRAGMA wal_checkpoint({})", mode),
                            [](const vn_core::sqlite::Row& r) { return r.int64(1); });
  };
  // Emptying the log first keeps the pages written by the setup out of the count.
  ASSERT_TRUE(log_frames("TRUNCATE"));

  // Only the session step runs; the card step would add writes of its own to the log.
  repair_sessions_after_restart(*store);

  // A passive checkpoint reports the log's length without cutting it to zero first, as TRUNCATE
  // would.
  auto frames = log_frames("PASSIVE");
  ASSERT_TRUE(frames);
  EXPECT_GT(*frames, 0);
  // A commit that changes anything writes at least one frame, so 100 sessions repaired in separate
  // commits would leave 100 or more. Staying under 40 rules that out, and the check above shows
  // that the repair did reach the log.
  EXPECT_LT(*frames, 40);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(store->session(ids[i])->status, SessionStatus(i % 2 ? SessionStatus::Failed : SessionStatus::Ready));
    EXPECT_EQ(store->events(ids[i])->size(), i % 2 ? 1u : 0u);
  }
}

TEST(RestartRepair, FindsOnlyCardsUpToTheGivenIdAndSparesCardsAnsweredSince) {
  Seeded s = Seeded::make();
  int64_t session = s.session(SessionStatus::Ready);
  const int64_t answered = *s.store.add_message(session, "system", "approval", vn::Json{{"status", "pending"}});
  const int64_t run = *s.store.add_message(session, "system", "delegated", vn::Json{{"status", "running"}});
  (void)s.store.add_message(session, "bot", "text", vn::Json{{"status", "pending"}});
  const int64_t newer = *s.store.add_message(session, "system", "approval", vn::Json{{"status", "pending"}});

  // The limit is inclusive, so one less than the newest card's id leaves that card out. The text
  // message before it is within the limit and says pending, but is not a card.
  auto found = cards_to_repair(s.store, session, newer - 1);
  // Each repair carries the status it was found with beside the new one, which lets the later step
  // notice a card that has changed since.
  const std::vector<CardRepair> expected = {{answered, session, "pending", "expired"},
                                            {run, session, "running", "failed"}};
  ASSERT_EQ(found, expected);

  // The user answered the first card between the search and the repair.
  ASSERT_TRUE(s.store.update_message(answered, vn::Json{{"status", "approved"}}));
  // The first card now says approved, not the pending it was found with, so it is passed over; the
  // run still says running and is failed.
  apply_card_repairs(s.store, found);
  EXPECT_EQ(s.store.message(answered)->body["status"], "approved");
  EXPECT_EQ(s.store.message(run)->body["status"], "failed");
  EXPECT_EQ(s.store.message(newer)->body["status"], "pending");
}

}  // namespace
}  // namespace vendrel::app
