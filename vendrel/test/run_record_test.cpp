// The run message of an engine run, headless: how engine events change its body (tables of event
// sequences), its key orders, the live copy that batches streamed text, and the pure pieces of a
// run's start and end (lane names, the parallel cap, the report, the autopilot line, the waits).
#include "vendrel/agents/run_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/session_view.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_writer.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using vn_engine::AcpEvent;
using vn_engine::FileDiff;

// Keys come back in the order the object iterates them, not sorted, so comparing the result with a
// vector checks a body's key order as well as its key set.
std::vector<std::string> keys_of(const vn::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Builds a tool call that has kind "edit", status "pending" and no command. The expected steps
// below therefore show "edit", "pending" and a null command unless a later update changes them.
AcpEvent::ToolCall call(std::string id, std::string title, std::vector<FileDiff> diffs = {},
                        std::optional<std::string> subagent = std::nullopt) {
  return {.id = std::move(id),
          .title = std::move(title),
          .kind = "edit",
          .status = "pending",
          .diffs = std::move(diffs),
          .command = std::nullopt,
          .subagent = std::move(subagent)};
}

// Each case applies its events in order to a freshly started body and compares the dump of one key
// with the expected JSON text. Comparing text rather than values also pins the key order inside a
// step and the difference between null, "" and [].
TEST(RunBody, EventSequencesChangeTheBodyAsTheCardShowsIt) {
  const FileDiff a{"a.txt", "old", "new"};
  struct Case {
    std::string name;
    std::vector<AcpEvent> events;
    std::string key;  // the key whose value is compared
    std::string want;
  };
  // Only the named key is compared, so a case says nothing about the rest of the body. The model
  // note also changes the status and must leave the plan alone, which is why it is checked again
  // after the loop.
  const std::vector<Case> cases = {
      {"chunks accumulate",
       {AcpEvent::MessageChunk{"He"}, AcpEvent::MessageChunk{"ll"}, AcpEvent::MessageChunk{"o"}},
       "text",
       R"("Hello")"},
      {"thoughts are not shown", {AcpEvent::ThoughtChunk{"hmm"}}, "text", R"("")"},
      {"an update completes its call, one for another id adds nothing",
       {call("t1", "Edit a", {a}),
        AcpEvent::ToolCallUpdate{.id = "t1", .status = "completed", .text = "done"},
        AcpEvent::ToolCallUpdate{.id = "zz", .status = "failed"}},
       "steps",
       R"([{"id":"t1","title":"Edit a","kind":"edit","status":"completed","command":null,"diffs":[{"path":"a.txt","old_text":"old","new_text":"new"}],"output":"done","subagent":null}])"},
      {"an empty diff list keeps the call's diffs, a new title replaces",
       {call("t1", "Edit a", {a}), AcpEvent::ToolCallUpdate{.id = "t1", .title = "Edit a.txt"}},
       "steps",
       R"([{"id":"t1","title":"Edit a.txt","kind":"edit","status":"pending","command":null,"diffs":[{"path":"a.txt","old_text":"old","new_text":"new"}],"output":null,"subagent":null}])"},
      {"the model note sets the model and the status, not the plan",
       {AcpEvent::Plan{{"model:opus"}}},
       "model_set",
       R"("opus")"},
      {"an ordinary plan replaces the plan",
       {AcpEvent::Plan{{"one", "two"}}, AcpEvent::Plan{{"read", "edit"}}},
       "plan",
       R"(["read","edit"])"},
      {"an empty plan is an empty array", {AcpEvent::Plan{{}}}, "plan", "[]"},
      {"a sub-agent text ending in : Task is not a label",
       {call("t1", "Task", {}, "Explore: Task"),
        AcpEvent::ToolCallUpdate{.id = "t1", .subagent = "Explore: Task"}},
       "steps",
       R"([{"id":"t1","title":"Task","kind":"edit","status":"pending","command":null,"diffs":[],"output":null,"subagent":"Explore: Task"}])"},
      {"a sub-agent text without ': ' is not a label; the step's title names it",
       {call("t1", "Find tests", {}, "Explore: x"),
        AcpEvent::ToolCallUpdate{.id = "t1", .subagent = "Explore"}},
       "steps",
       R"([{"id":"t1","title":"Find tests","kind":"edit","status":"pending","command":null,"diffs":[],"output":null,"subagent":"subagent: Find tests"}])"},
      {"a full sub-agent label is taken",
       {call("t1", "Agent"), AcpEvent::ToolCallUpdate{.id = "t1", .subagent = "Explore: read the code"}},
       "steps",
       R"([{"id":"t1","title":"Agent","kind":"edit","status":"pending","command":null,"diffs":[],"output":null,"subagent":"Explore: read the code"}])"},
      {"usage and exit change nothing",
       {AcpEvent::Usage{.rate_limit = vn::Json::object()}, AcpEvent::Exited{}},
       "status",
       R"("starting")"},
  };
  // The body is built anew for each case, so no event of one case can leak into the next. The
  // check that the key exists stops the test with the case's name before the value is read.
  for (const auto& c : cases) {
    vn::Json body = EngineRunRecord::start("Claude Code", "opus", "why", "do it");
    for (const auto& e : c.events) apply_event_to_body(body, e);
    ASSERT_TRUE(body.contains(c.key)) << c.name;
    EXPECT_EQ(vn::dump_json(body[c.key]), c.want) << c.name;
  }
  // A plan whose single entry is "model:opus" is taken as a note about the model: it moves the
  // status from "starting" to "running" and creates no "plan" key.
  vn::Json noted = EngineRunRecord::start("e", "m", "r", "p");
  apply_event_to_body(noted, AcpEvent::Plan{{"model:opus"}});
  EXPECT_EQ(noted["status"], "running");
  EXPECT_FALSE(noted.contains("plan"));

  // A body that is not an object is left as it was, and BodyChange::None tells the caller that
  // there is nothing to store.
  vn::Json not_object = vn::Json::array();
  EXPECT_EQ(apply_event_to_body(not_object, AcpEvent::MessageChunk{"x"}), BodyChange::None);
  EXPECT_EQ(not_object, vn::Json::array());
  // Here "steps" is a string instead of an array, so the call cannot be appended. The result is
  // None, not an exception or a replaced value.
  vn::Json no_steps = vn::Json{{"steps", "broken"}};
  EXPECT_EQ(apply_event_to_body(no_steps, call("t", "x")), BodyChange::None);
}

// A run that ends other than done: its one-line reason, and the steps it had open end with it.
TEST(RunBody, AnUnfinishedRunGetsItsReasonAndItsOpenStepsEnd) {
  // One body with a step in each state is prepared once, then ended twice with different step
  // statuses, to show which steps are still open and so take the new status.
  vn::Json body = EngineRunRecord::start("E", "m", "r", "p");
  body["status"] = "running";
  // The id repeats the status, which tells the steps apart when a comparison fails.
  for (const char* status : {"completed", "pending", "in_progress", "failed"})
    body["steps"].push_back({{"id", status}, {"status", status}});
  // A status that is not a string must neither throw nor be overwritten; the 3 is expected back
  // unchanged in both cases.
  body["steps"].push_back({{"id", "odd"}, {"status", 3}});

  struct Case {
    std::string_view step_status;
    std::vector<vn::Json> expected;
  };
  // Only "pending" and "in_progress" count as open. With kFailed both become "failed"; with
  // kStopped both become "stopped", while the step that had already failed stays "failed" and the
  // completed one stays "completed".
  for (const Case& c : {Case{step_end::kFailed, {"completed", "failed", "failed", "failed", 3}},
                        Case{step_end::kStopped, {"completed", "stopped", "stopped", "failed", 3}}}) {
    // end_unfinished_run changes its argument in place, so each case works on a copy of the
    // prepared body.
    vn::Json b = body;
    // The reason is squeezed to one line: the newline with its two spaces becomes one space, so
    // does the run of three spaces, and the newline at the end disappears. The run itself ends as
    // "failed" even when its steps are marked stopped.
    ASSERT_TRUE(end_unfinished_run(b, "session/prompt:\n  Authentication   required\n", c.step_status));
    EXPECT_EQ(b["status"], "failed");
    EXPECT_EQ(b["error"], "session/prompt: Authentication required");
    std::vector<vn::Json> statuses;
    for (const auto& step : b["steps"]) statuses.push_back(step["status"]);
    EXPECT_EQ(statuses, c.expected) << c.step_status;
  }
  // With no object to write into, the function returns false and changes nothing.
  vn::Json not_object = vn::Json::array();
  EXPECT_FALSE(end_unfinished_run(not_object, "x", step_end::kFailed));
  EXPECT_EQ(not_object, vn::Json::array());

  // A long reason is cut to one line of kRunErrorChars characters, never inside a character.
  const std::string long_reason(kRunErrorChars * 2, 'x');
  // The input is a two-byte character followed by twice the limit in x's. The result has exactly
  // kRunErrorChars characters, the closing ellipsis included: the first character, kRunErrorChars
  // - 2 x's and the ellipsis. Counting bytes instead would give a different length.
  const std::string cut = run_error_line("\xc3\xa9" + long_reason);
  EXPECT_EQ(vn::char_count(cut), kRunErrorChars);
  EXPECT_TRUE(cut.starts_with("\xc3\xa9x"));
  EXPECT_TRUE(cut.ends_with("x\u2026"));
  // A reason exactly as long as the limit is kept whole and gets no ellipsis; only a longer one is
  // cut.
  EXPECT_EQ(run_error_line(std::string(kRunErrorChars, 'y')), std::string(kRunErrorChars, 'y'));
  // A reason made of whitespace alone collapses to the empty string.
  EXPECT_EQ(run_error_line("  \t\n"), "");
}

// Bodies and steps are compared and stored as JSON text, so the place of each key is part of the
// format. Moving a key in a builder changes the stored text even though the values stay equal.
TEST(RunBody, KeyOrdersAreFixed) {
  // These are the keys a run has from its start. Others, such as "plan", "lane" or "error", are
  // absent until something sets them, so readers must allow for their absence.
  EXPECT_EQ(keys_of(EngineRunRecord::start("e", "m", "r", "p")),
            (std::vector<std::string>{"engine", "model", "reason", "prompt", "status", "steps", "text",
                                      "model_set"}));
  // A tool step and an advisor step have different shapes: the tool step has "title" before "kind"
  // and ends in "output" and "subagent", while the advisor step below has "kind" first and holds
  // an "answer".
  EXPECT_EQ(
      keys_of(EngineStep::of(call("t", "x"))),
      (std::vector<std::string>{"id", "title", "kind", "status", "command", "diffs", "output", "subagent"}));
  // The step is found by its id, and a result sets both its status and its answer. A value gives
  // "completed" with the bare text; an error gives "failed" with the text put behind a fixed
  // sentence.
  vn::Json body = EngineRunRecord::start("e", "m", "r", "p");
  body["steps"].push_back(EngineStep::advisor("adv1", "Which approach?"));
  ASSERT_TRUE(set_step_result_in(body, "adv1", std::expected<std::string, std::string>("Use B")));
  EXPECT_EQ(keys_of(body["steps"][0]),
            (std::vector<std::string>{"id", "kind", "title", "status", "diffs", "answer"}));
  EXPECT_EQ(body["steps"][0]["status"], "completed");
  // A second result for the same step replaces the first, even though the step was already
  // completed.
  ASSERT_TRUE(set_step_result_in(body, "adv1",
                                 std::expected<std::string, std::string>(std::unexpected("timed out"))));
  EXPECT_EQ(body["steps"][0]["status"], "failed");
  EXPECT_EQ(body["steps"][0]["answer"], "The advisor could not answer: timed out");
  // An id that matches no step returns false.
  EXPECT_FALSE(set_step_result_in(body, "nope", std::expected<std::string, std::string>("x")));
  // A tool call without kind or status gets the defaults.
  auto bare = EngineStep::of(AcpEvent::ToolCall{.id = "t", .title = "x"});
  // The defaults are filled in when the step is built, so a stored step has a kind and a status
  // even if the engine sent neither.
  EXPECT_EQ(bare["kind"], "other");
  EXPECT_EQ(bare["status"], "pending");
}

// One session with one started run, used to compare two copies of the run's body: the live one in
// the view, which takes events at once, and the one in the store, which may lag behind. Time moves
// only when a test advances the app's clock.
class LiveRecord : public ::testing::Test {
 protected:
  // The set-up is here and not in a constructor because ASSERT_TRUE returns from the function on
  // failure, which a constructor does not allow. GoogleTest then skips the test body.
  void SetUp() override {
    auto made = test::session_view("");
    ASSERT_TRUE(made) << made.error();
    view_ = made->view;
    session_ = made->session;
    message_ = *store().add_message(session_, "bot", "delegated", EngineRunRecord::start("E", "m", "r", "p"));
    view_->runs.main_runs[session_] = message_;
  }
  vn_core::store::Store& store() { return view_->core.store; }
  // Reads the message from the store, never the live copy, so it shows exactly what has been
  // flushed so far.
  vn::Json stored() { return store().message(message_)->body; }
  // The context has no window, so the event is applied headless. Applying it does not advance the
  // clock, so a flush it schedules stays pending until the test moves time on.
  void apply(AcpEvent e) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    apply_engine_event(*view_, session_, message_, e, cx);
  }

  // Members are destroyed in reverse order, so the app declared first outlives the view that is
  // used with it.
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t session_ = 0;
  int64_t message_ = 0;
};

// Engine events touch only the live copy and wait for the flush timer, while changes made by the
// run itself are stored at once. Since a store writes the whole body, such a change also carries
// any text and steps still waiting.
TEST_F(LiveRecord, EngineEventsAreStoredWithinTheFlushDelayAndTheRunsOwnChangesAtOnce) {
  apply(AcpEvent::MessageChunk{"Hel"});
  apply(AcpEvent::MessageChunk{"lo"});
  EXPECT_EQ(stored()["text"], "") << "chunks wait for the timer";
  EXPECT_EQ((*run_record(*view_, message_))["text"], "Hello") << "the live copy has them";
  // Advancing by the full delay makes the timer due, and one store then brings both chunks
  // together.
  app_.advance(kRecordFlushDelay);
  EXPECT_EQ(stored()["text"], "Hello");

  apply(AcpEvent::MessageChunk{" world"});
  apply(call("t1", "Edit"));
  EXPECT_EQ(stored()["steps"].size(), 0u) << "steps wait for the timer too";
  // The clock has not moved since the last two events, so the text and the step can only have
  // reached the store with this call.
  set_run_lane(*view_, message_, true, "feat-p1-1");
  EXPECT_EQ(stored()["text"], "Hello world") << "the run's own change carries what is pending";
  EXPECT_EQ(stored()["steps"].size(), 1u);
  EXPECT_EQ(stored()["lane"], "feat-p1-1");

  apply(AcpEvent::MessageChunk{"!"});
  // Releasing flushes the "!" without waiting for its timer and then drops the live copy.
  release_run_record(*view_, message_);
  EXPECT_EQ(stored()["text"], "Hello world!");
  EXPECT_FALSE(view_->runs.run_records.contains(message_));
  app_.advance(kRecordFlushDelay);  // the timer of a released record finds nothing
  // Without a live copy, run_record still answers, and its answer matches the stored body.
  EXPECT_EQ(vn::dump_json(stored()), vn::dump_json(*run_record(*view_, message_)));
}

// Tool calls also leave a line in the session's activity log, and usage readings go to an account
// instead of the message. The account is looked up by message id in run_accounts, so a run without
// an entry there discards its readings.
TEST_F(LiveRecord, ToolCallsLeaveActivityAndUsageReachesOnlyTheRunsAccount) {
  apply(call("t1", "Read a.txt"));
  // A call with a sub-agent label is logged as kind "subagent" with the label as its text; the
  // plain call above is logged as kind "tool" with its title.
  apply(call("t2", "Task", {}, "Explore: look around"));
  auto events = store().events(session_);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].kind, "tool");
  EXPECT_EQ((*events)[0].text, "Read a.txt");
  EXPECT_EQ((*events)[1].kind, "subagent");
  EXPECT_EQ((*events)[1].text, "Subagent started: Explore: look around");

  vn_core::accounts::Account account{.id = 7, .label = "work", .kind = "claude"};
  ASSERT_TRUE(store().set_accounts({account}));
  // The reading holds a single window, "five_hour", so the account must end up with exactly one
  // window.
  const vn::Json reading = vn::Json::parse(
      R"({"status":"allowed","resetsAt":4000000000,"unifiedWindows":{"five_hour":{"utilization":0.5,"resetsAt":4000000000,"status":"allowed"}}})");
  const auto before = vn::dump_json(stored());
  apply(AcpEvent::Usage{.rate_limit = reading});
  EXPECT_TRUE(store().accounts()->at(0).windows.empty()) << "a run without an account changes no account";
  // The same reading is sent again after the run has been tied to account 7. The mapping is thus
  // the only difference between the reading that was dropped and the one that was stored.
  view_->runs.run_accounts[message_] = 7;
  apply(AcpEvent::Usage{.rate_limit = reading});
  EXPECT_EQ(store().accounts()->at(0).windows.size(), 1u);
  EXPECT_EQ(vn::dump_json(stored()), before) << "usage is never written into the message";
}

// Setting a key that exists replaces its value where it stands; a new key goes to the end. The
// expected list is therefore the start keys followed by the later ones in the order of their first
// call.
TEST_F(LiveRecord, SingleKeyOperationsKeepTheirPlaceWhenWrittenAgain) {
  set_run_lane(*view_, message_, true, "feat-p1-5");
  set_run_account(*view_, message_, "work");
  // With false the given name is not used: the lane becomes "shared worktree". The key was created
  // by the first call, so it still stands before "account".
  set_run_lane(*view_, message_, false, "ignored");
  mark_run_continued(*view_, message_);
  // JSON has no number for infinity, so the start time is read back as null, while its key is
  // still present.
  set_run_autopilot(*view_, message_, "reg", std::numeric_limits<double>::infinity());
  // The step goes into the existing "steps" array, so neither this call nor the result after it
  // adds a key at the top level.
  add_advisor_step(*view_, message_, "a1", "Which?");
  set_step_result(*view_, message_, "a1", std::expected<std::string, std::string>("B"));
  auto body = stored();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"engine", "model", "reason", "prompt", "status", "steps",
                                                     "text", "model_set", "lane", "account", "continued",
                                                     "autopilot", "scaffex_project", "started_at"}));
  EXPECT_EQ(body["lane"], "shared worktree");
  EXPECT_TRUE(body["started_at"].is_null());
  EXPECT_EQ(body["steps"][0]["answer"], "B");

  // A message that is no run's (no live copy) is written straight to the store; a body that is
  // not an object is left alone.
  auto other = *store().add_message(session_, "bot", "delegated", vn::Json::array());
  // The body is an array, so there is nowhere to set a key. The call must leave it alone and must
  // not create a live copy as a side effect.
  mark_run_continued_by_app(*view_, other);
  EXPECT_EQ(store().message(other)->body, vn::Json::array());
  EXPECT_FALSE(view_->runs.run_records.contains(other));
}

// A view over a store in a file, with one session whose engine run is `message`.
struct RunInFile {
  // The view owns the open store, so the two ids can be used as long as this pointer is held.
  std::shared_ptr<view::AppView> view;
  int64_t session = 0;
  int64_t message = 0;
};

RunInFile run_in_file(const std::filesystem::path& dir) {
  auto view = std::make_shared<view::AppView>(*vn_core::store::Store::open(dir / "store.db"),
                                              std::chrono::steady_clock::now());
  auto& store = view->core.store;
  auto project = store.add_project(dir, "p", "main");
  auto bot = store.create_bot("Ada", "");
  const int64_t session = *store.create_session(*project, *bot, "s", "task", "feat", "main", dir, "");
  const int64_t message =
      *store.add_message(session, "bot", "delegated", EngineRunRecord::start("E", "m", "r", "p"));
  view->runs.main_runs[session] = message;
  return {std::move(view), session, message};
}

// With the store in a file, the timer's stores go through the writer's own connection; the run's
// own changes and its end queue behind what the writer holds, so the body that lands last is the
// run's last body.
TEST(LiveRecordOnDisk, TimedStoresGoThroughTheWriterAndTheLastBodyWins) {
  auto dir = vn::TempDir::create("vn-run-writer");
  ASSERT_TRUE(dir);
  vn_ui::TestApp app;
  auto [view, session, message] = run_in_file(dir->path());
  auto& store = view->core.store;
  vn_ui::Context cx(app.app(), nullptr, view.get());
  // A second body, fed the same events through apply_event_to_body. Comparing it with what was
  // stored tests the path to the disk, not the rules for events, which have their own tests.
  vn::Json expected = EngineRunRecord::start("E", "m", "r", "p");
  auto apply = [&](const AcpEvent& e) {
    apply_engine_event(*view, session, message, e, cx);
    apply_event_to_body(expected, e);
  };

  apply(AcpEvent::MessageChunk{"Hello"});
  apply(call("t1", "Edit"));
  // Taken before the timer fires, so that the write made on the writer's connection can be looked
  // for among the messages written since.
  const uint64_t revision = store.message_revision();
  app.advance(kRecordFlushDelay);
  ASSERT_TRUE(view->runs.record_writer) << "the timer hands the body to the writer";
  // The write happens on another thread, so the test must wait for this message before it reads
  // the file through a second connection.
  view->runs.record_writer->wait(message);
  // Another connection sees what the writer wrote; the view's store counts the write once the
  // writer's report reaches the main thread.
  auto other = vn_core::store::Store::open(dir->path() / "store.db");
  ASSERT_TRUE(other);
  EXPECT_EQ(vn::dump_json(other->message(message)->body), vn::dump_json(expected));
  // Lets the main thread receive the writer's report; only then does the view's own store list the
  // message as written.
  app.run_until_idle(std::chrono::seconds(5));
  auto written = store.messages_written_since(revision);
  ASSERT_TRUE(written);
  EXPECT_NE(std::find(written->begin(), written->end(), message), written->end());

  // Many timed stores, a change of the run's own and more text, then the end: nothing the writer
  // still holds may land over a later body.
  for (int i = 0; i < 40; ++i) {
    // Forty chunks of 20000 bytes make a body of about 800 kB, which keeps the writer busy. The
    // letter changes each round, so an older body landing last would show up as a difference in
    // the text.
    apply(AcpEvent::MessageChunk{std::string(20000, static_cast<char>('a' + i % 26))});
    if (i == 20) {
      // The lane is no engine event, so the expected body has to be given it by hand. Doing this
      // halfway puts a change of the run's own between timed stores.
      set_run_lane(*view, message, true, "feat-p1-1");
      expected["lane"] = "feat-p1-1";
    }
    // Advancing by the longest delay lets the round's timer come due even where the delay is
    // longer than kRecordFlushDelay.
    app.advance(kRecordFlushDelayMax);
  }
  // No clock advance follows, so this text exists only in the live copy until the release below
  // picks it up and returns the final body.
  apply(AcpEvent::MessageChunk{"!"});
  auto last = release_run_record(*view, message);
  ASSERT_TRUE(last);
  EXPECT_EQ(vn::dump_json(*last), vn::dump_json(expected));
  // Asked before waiting for the writer: even while the last body may still be queued, the view
  // has to answer with that body and not with an older one from the disk.
  EXPECT_EQ(vn::dump_json(*run_record(*view, message)), vn::dump_json(expected));
  view->runs.record_writer->wait(message);  // nothing older lands afterwards
  EXPECT_EQ(vn::dump_json(store.message(message)->body), vn::dump_json(expected));
}

// A write of the run's body in progress on the writer's thread (held here inside its report)
// holds up neither the run's own changes nor its end on the window's thread: they queue behind
// it, are read back at once, and land after it.
TEST(LiveRecordOnDisk, AWriteInProgressNeverHoldsUpTheWindowThread) {
  using namespace std::chrono_literals;
  // The mutex and the condition variable are declared before the view, so they are destroyed after
  // it and outlive the writer whose callback uses them.
  std::mutex mu;
  std::condition_variable cv;
  // All three flags are guarded by `mu`. `entered` says that the writer is inside its report,
  // `let_go` allows it to leave, and `gave_up` records that it waited 30 seconds in vain.
  bool entered = false, let_go = false, gave_up = false;
  auto dir = vn::TempDir::create("vn-run-writer");
  ASSERT_TRUE(dir);
  vn_ui::TestApp app;
  auto [view, session, message] = run_in_file(dir->path());
  auto& store = view->core.store;
  // This writer is installed before the first event, so the timer's store goes to it. Its callback
  // runs on the writer's thread and holds that thread until `let_go` is set.
  view->runs.record_writer =
      std::make_shared<RunRecordWriter>(dir->path() / "store.db", [&](int64_t, const vn::Status&) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        // Waiting releases the mutex, so the test's thread can still take it. The limit turns a
        // deadlock into a failure: if the window's thread waited for the writer, the writer would
        // give up after 30 seconds and set `gave_up`.
        if (!cv.wait_for(lock, 30s, [&] { return let_go; })) gave_up = true;
      });
  vn_ui::Context cx(app.app(), nullptr, view.get());
  vn::Json expected = EngineRunRecord::start("E", "m", "r", "p");
  auto apply = [&](const AcpEvent& e) {
    apply_engine_event(*view, session, message, e, cx);
    apply_event_to_body(expected, e);
  };

  apply(AcpEvent::MessageChunk{"Hello"});
  app.advance(kRecordFlushDelay);
  {
    std::unique_lock lock(mu);
    // The calls below must run while the writer is held. Without this wait they might run before
    // the write began, and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; })) << "the timer's store reached no writer";
  }
  // From here to the read of run_record the writer cannot move, so each of these calls has to
  // return without it.
  set_run_lane(*view, message, true, "feat-p1-1");
  expected["lane"] = "feat-p1-1";
  apply(AcpEvent::MessageChunk{" world"});
  auto last = release_run_record(*view, message);
  ASSERT_TRUE(last);
  EXPECT_EQ(vn::dump_json(*last), vn::dump_json(expected));
  EXPECT_EQ(vn::dump_json(*run_record(*view, message)), vn::dump_json(expected));
  {
    std::lock_guard lock(mu);
    // Checked before `let_go` is set and under the same lock, so a callback that has given up by
    // now cannot be missed.
    EXPECT_FALSE(gave_up) << "the window's thread waited for the writer";
    let_go = true;
  }
  cv.notify_all();
  // Later writes report through the same callback, but `let_go` stays true, so they pass straight
  // through and the queue drains.
  view->runs.record_writer->wait(message);
  EXPECT_EQ(vn::dump_json(store.message(message)->body), vn::dump_json(expected));
}

// Descriptors of this process open on `file` (the database and its journal files).
int open_on(const std::filesystem::path& file) {
  int n = 0;
  std::error_code ec;
  // On Linux each entry here is a symbolic link to what the descriptor has open.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    // Matching by prefix also counts the files SQLite names after the database, such as
    // "store.db-wal". A link that cannot be read gives an empty path, which does not match and is
    // not counted.
    if (std::filesystem::read_symlink(fd.path(), lec).native().starts_with(file.native())) ++n;
  }
  return n;
}

// Linux keeps one directory per thread under /proc/self/task. A thread may end during the walk, so
// the iterator is advanced with an error code, and an error ends the count instead of throwing.
int threads_of_this_process() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// While agents work the activity ticker draws a frame every 90 ms: a stored body then draws no
// frame of its own but shows in the ticker's next one, and a body stored after the ticker's last
// tick but one shows in its last frame, the one it draws as it stops.
TEST(LiveRecordOnDisk, AStoredBodyShowsInTheTickersFramesAndInItsLast) {
  auto dir = vn::TempDir::create("vn-run-ticker");
  ASSERT_TRUE(dir);
  vn_ui::TestApp app;
  auto [view, session, message] = run_in_file(dir->path());
  view->core.selected = session;
  // A session in `thinking` keeps the ticker going. The first draw starts it, so the check that it
  // runs comes after that draw.
  view->bots.thinking.insert(session);
  vn_ui::TestWindow win(app, view, {1200, 800});
  win.draw();
  ASSERT_TRUE(view->switches.ticker_running);
  vn_ui::Context cx(app.app(), nullptr, view.get());
  // The element id of the run's report, which is built from the message id.
  const std::string report = fmt::format("report-{}", message);

  // Stores `chunk` through the writer: the clock moves a millisecond at a time, each tick drawn,
  // until the body is handed over, so that no tick comes after the write's report.
  auto store_chunk = [&](std::string chunk) {
    // Only the live copy changes here; the loop then waits until the flush is no longer scheduled,
    // which means the body has been handed to the writer.
    apply_engine_event(*view, session, message, AcpEvent::MessageChunk{std::move(chunk)}, cx);
    for (int ms = 0; view->runs.run_records.at(message)->flush_scheduled; ++ms) {
      // ASSERT leaves only this lambda, not the test. The bound keeps the loop from running on if
      // the flush never happens.
      ASSERT_LT(ms, kRecordFlushDelayMax.count() + 1) << "the body was never handed to the writer";
      app.advance(std::chrono::milliseconds(1));
      win.draw();
    }
    ASSERT_TRUE(view->runs.record_writer);
    view->runs.record_writer->wait(message);
    win.draw();
    // The count is taken after the write is done but before the main thread handles its report.
    // The clock then stands still, so no tick is due, and a higher count could come only from the
    // report itself.
    const auto frames = win.window().frames_rendered();
    ASSERT_TRUE(app.run_until_idle());
    win.draw();
    EXPECT_EQ(win.window().frames_rendered(), frames) << "the stored body drew a frame of its own";
  };

  store_chunk("first line");
  // Ninety milliseconds are one period of the ticker, so a tick is due whatever part of the period
  // has already passed.
  app.advance(std::chrono::milliseconds(90));
  win.draw();
  ASSERT_TRUE(win.exists(report)) << "the ticker's frame did not show the stored body";
  EXPECT_NE(win.text(report).find("1 line"), std::string::npos) << win.text(report);

  // The chunk starts with a newline, so the text becomes "first line\nsecond line" and the report
  // has to change from "1 line" to "2 lines".
  store_chunk("\nsecond line");
  // With nobody thinking, the next tick is the ticker's last. It must still draw, or the body
  // stored just before would not be seen.
  view->bots.thinking.clear();
  app.advance(std::chrono::milliseconds(90));
  win.draw();
  EXPECT_FALSE(view->switches.ticker_running);
  EXPECT_NE(win.text(report).find("2 lines"), std::string::npos) << "the last frame missed it: " << win.text(report);
}

// The writer holds its thread only while there is work, and a new thread takes up the next body
// with the descriptors the last one left (SQLite keeps a closed connection's descriptors for the
// next one while another connection of the process holds the file's locks): a workbench that runs
// engines all day holds one writer's worth of both at most.
TEST(LiveRecordOnDisk, TheWriterEndsItsThreadWhenIdleAndStartsAgainForTheNextBody) {
  auto dir = vn::TempDir::create("vn-run-writer");
  ASSERT_TRUE(dir);
  const auto db = dir->path() / "store.db";
  auto store = vn_core::store::Store::open(db);
  ASSERT_TRUE(store);
  auto project = store->add_project(dir->path(), "p", "main");
  auto bot = store->create_bot("Ada", "");
  const int64_t session =
      *store->create_session(*project, *bot, "s", "task", "feat", "main", dir->path(), "");
  const int64_t message = *store->add_message(session, "bot", "delegated", vn::Json::object());
  // Counted before the writer is built, so the number is what must be reached again whenever the
  // writer is idle.
  const int threads = threads_of_this_process();

  // Atomic because the callback runs on the writer's thread while the test reads the count. It is
  // declared before the writer and so outlives it.
  std::atomic<int> written = 0;
  // The last argument is a short idle time, so the thread ends soon after each round instead of
  // keeping the test waiting.
  RunRecordWriter writer(
      db, [&](int64_t, const vn::Status& ok) { written += ok ? 1 : 0; }, RunRecordWriter::kRetryDelay,
      std::chrono::milliseconds(50));
  // Polls for up to ten seconds, since the thread ends at some moment after the write. Exact
  // equality is asked for at the end.
  auto thread_gone = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads_of_this_process() > threads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return threads_of_this_process() == threads;
  };
  std::vector<int> descriptors;
  // The first round sets the number of descriptors and the next two must match it; a descriptor
  // left behind by each new thread would make the number grow. `store` stays open throughout, so
  // the process keeps a connection of its own to the file.
  for (int round = 1; round <= 3; ++round) {
    writer.store(message, vn::Json{{"round", round}});
    writer.wait(message);
    EXPECT_EQ(store->message(message)->body, (vn::Json{{"round", round}})) << round;
    EXPECT_TRUE(thread_gone()) << "round " << round << ": the writer's thread stays";
    // Counted only once the thread has been given time to end, so a connection still in use does
    // not blur the number.
    descriptors.push_back(open_on(db));
  }
  EXPECT_EQ(written, 3);
  EXPECT_EQ(descriptors[1], descriptors[0]);
  EXPECT_EQ(descriptors[2], descriptors[0]);
}

// The branch keeps the slash of "feature/x", while the folder has a dash in its place, so the lane
// is one folder directly under .worktrees and not a nested one.
TEST(RunStartPieces, LaneNamesCapTextAndTheWorkbenchEntry) {
  auto [branch, folder] = lane_of("/repo", "feature/x", 2, 1234);
  EXPECT_EQ(branch, "feature/x-p2-1234");
  EXPECT_EQ(folder, std::filesystem::path("/repo/.worktrees/feature-x-p2-1234"));
  // With true the text counts one engine more than the cap it is given, 5 for a cap of 4, and
  // speaks of engines in parallel; with false it names the cap itself.
  EXPECT_EQ(parallel_cap_text(4, true),
            "5 engines already run in parallel in this session; wait for one to finish.");
  EXPECT_EQ(parallel_cap_text(4, false),
            "4 parallel engines already run in this session; wait for one to finish.");
  // The engine's name is part of the URL's path, so its spaces are percent-encoded: "My Engine X"
  // becomes "My%20Engine%20X". The token goes into the header and not into the URL.
  EXPECT_EQ(
      vn::dump_json(app_mcp_server_entry(4100, "tok", 3, "My Engine X")),
      R"({"type":"http","name":"vendrel","url":"http://127.0.0.1:4100/mcp/engine/3/My%20Engine%20X","headers":[{"name":"Authorization","value":"Bearer tok"}]})");
}

TEST(RunWait, BackgroundWaitEndsByNotificationsSilenceOrTheLongestWait) {
  // The default waits are used, so the limits in the table (8, 600 and 1800) change if the
  // defaults do.
  const RunWaits w;
  struct Case {
    bool stop;
    uint64_t count, notified;
    int64_t idle, elapsed;
    bool over;
  };
  // The pairs stand on both sides of each limit. When all calls are notified, 2 of 2, the wait
  // ends at idle 8 but not at 7. With one missing it takes idle 600, not 599, or elapsed 1800, not
  // 1799. A stop ends it at once, and more notifications than calls, 3 for 1, count as all
  // notified.
  const std::vector<Case> cases = {
      {false, 2, 2, 7, 100, false},   {false, 2, 2, 8, 100, true},   {false, 2, 1, 8, 100, false},
      {false, 2, 1, 599, 700, false}, {false, 2, 1, 600, 700, true}, {false, 2, 1, 3, 1799, false},
      {false, 2, 1, 3, 1800, true},   {true, 2, 0, 0, 0, true},      {false, 1, 3, 8, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(background_wait_over(w, c.stop, c.count, c.notified, c.idle, c.elapsed), c.over)
        << c.count << " calls, " << c.notified << " notified, idle " << c.idle << ", elapsed " << c.elapsed;
  }
}

TEST(RunReport, TheElevenValuesInTheirPlaces) {
  // Everything else is left unset, which shows the text for empty values: no changed files, sums
  // of zero and "(none)" for the final message.
  RunReport r{.engine = "Claude Code",
              .model = "opus",
              .outcome = std::expected<std::string, std::string>("end_turn")};
  EXPECT_EQ(report_text(r),
            "[vendrel] Engine report for this session (Claude Code \xC2\xB7 opus): finished "
            "(end_turn).\nFiles changed in "
            "the session: 0 (+0 -0)\nEngine's final message:\n(none)\n\nSummarise this for the user in a few "
            "sentences.");
  // An error outcome turns "finished (end_turn)" into "failed: boom"; the rest of the frame stays
  // the same.
  r.outcome = std::unexpected("boom");
  // The notes bring their own line breaks, because the report inserts them as they are. An empty
  // note therefore leaves no blank line.
  r.lane_note = "\nLANE";
  r.autopilot_note = "\nAUTO";
  // The totals are sums over the files: 3 + 10 added gives +13 and 1 + 0 deleted gives -1.
  r.changes = {{.status = "M", .path = "a.rs", .added = 3, .deleted = 1},
               {.status = "A", .path = "b.rs", .added = 10, .deleted = 0}};
  r.final_text = "All done.";
  r.account_note = "\n\nACCOUNT";
  EXPECT_EQ(report_text(r),
            "[vendrel] Engine report for this session (Claude Code \xC2\xB7 opus): failed: "
            "boom.\nLANE\nAUTO\nFiles changed in "
            "the session: 2 (+13 -1)\nM a.rs +3 -1\nA b.rs +10 -0\nEngine's final message:\nAll "
            "done.\n\nACCOUNT\n\n"
            "Summarise this for the user in a few sentences.");
  // A final message of whitespace alone is treated like an empty one.
  r.final_text = " \n\t";
  EXPECT_NE(report_text(r).find("message:\n(none)"), std::string::npos);

  // The final message keeps whole characters.
  std::string long_text =
      "x" + std::string(1999, 'a') + "\xC3\xA9";  // 2001 characters, the last two bytes wide
  // The leading x is dropped, which leaves 1999 a's and the two-byte character: 2000 characters in
  // 2001 bytes. Counting bytes would have dropped one a too many.
  EXPECT_EQ(last_chars(long_text, 2000), std::string(1999, 'a') + "\xC3\xA9");
  EXPECT_EQ(last_chars("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
  // A text shorter than the limit comes back whole.
  EXPECT_EQ(last_chars("abc", 10), "abc");
}

TEST(RunReport, AutopilotObjectAndLine) {
  // `record` is the run's own record and `earlier` holds the slice counts known before; `object`
  // is the two merged, and `line` is the sentence made from that object.
  struct Case {
    std::string record, earlier, object, line;
  };
  // A status of "done" raises the count to the total, so 2 of 4 becomes 4 of 4. A negative count
  // becomes null, a missing reason becomes null and a status that is not a string becomes "". An
  // active record gives the sentence about stopping early, without counts. The merged keys come
  // out in the same order in all cases.
  const std::vector<Case> cases = {
      {R"({"id":"r1","status":"done","reason":null})", R"({"done":2,"total":4})",
       R"({"id":"r1","status":"done","reason":null,"done":4,"total":4})", "autopilot done (4/4 slices)"},
      {R"({"id":"r1","status":"blocked","reason":"needs a key"})", R"({"done":1,"total":3})",
       R"({"id":"r1","status":"blocked","reason":"needs a key","done":1,"total":3})",
       "autopilot blocked (1/3 slices): needs a key"},
      {R"({"id":7,"status":"active"})", R"({"done":-1,"total":0})",
       R"({"id":7,"status":"active","reason":null,"done":null,"total":0})",
       "autopilot stopped before the end; the run is still open"},
      {R"({"status":3})", "null", R"({"id":null,"status":"","reason":null,"done":null,"total":null})",
       "autopilot "},
      {R"({"id":"x","status":"paused"})", R"({"done":1,"total":2})",
       R"({"id":"x","status":"paused","reason":null,"done":1,"total":2})", "autopilot paused (1/2 slices)"},
  };
  for (const auto& c : cases) {
    auto object = final_autopilot_object(vn::Json::parse(c.record), vn::Json::parse(c.earlier));
    EXPECT_EQ(vn::dump_json(object), c.object) << c.record;
    EXPECT_EQ(autopilot_line(object), c.line) << c.record;
  }
}

// The job's wait for the forwarder is woken by the forwarder itself: with no time limit to speak
// of, it returns once every event sent before it began has been passed on.
TEST(RunActivityWait, WaitForwardedReturnsOnceTheForwarderHasPassedOnWhatWasSent) {
  auto [tx, rx] = vn::channel<AcpEvent>();
  auto activity = RunActivity::make();
  // Counting is attached before the first send, so all three parts are included in what the wait
  // has to see forwarded.
  RunActivity::count_sends(rx, activity);
  auto [agents_tx, agents_rx] = vn::channel<AgentEvent>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(AcpEvent::MessageChunk{fmt::format("part {}", i)}));
  // The receiving end of the agents' channel stays in this scope, so the forwarder has somewhere
  // to pass the events.
  std::thread forwarder(forward_engine_events, std::move(rx), activity, std::move(agents_tx), 1, 2);
  // The hour is there so that a missed wake-up shows as a hang; with a short limit the call would
  // return by timeout and hide it.
  activity->wait_forwarded(std::chrono::hours(1));
  EXPECT_GE(activity->forwarded.load(), 3u);
  { auto drop = std::move(tx); }
  // The sender was dropped just above, which closes the channel and lets the forwarder finish.
  // Joining while it was still held would wait for events that never come.
  forwarder.join();
}

// A new mode reaches a run's engine during its turn only when the run follows the window's mode
// (not an autopilot run), its prompt is under way, and its engine takes a mode at once (not an
// engine of approval presets, which stops its turn instead).
TEST(RunActivityMode, ANewModeIsSentDuringATurnOnlyToAnEngineThatTakesItAtOnce) {
  // This engine lists "bypassPermissions" among its modes, the same id the run is opened with
  // below; the other one offers only presets with names of their own.
  const vn::Json modes_at_once = {
      {"modes", {{"availableModes", {{{"id", "default"}}, {{"id", "bypassPermissions"}}}}}}};
  const vn::Json presets = {
      {"modes", {{"availableModes", {{{"id", "read-only"}}, {{"id", "auto"}}, {{"id", "full-access"}}}}}}};
  // The first case meets all three conditions and each later one breaks exactly one of them, so an
  // empty `sent` points to the condition that stopped the mode.
  struct Case {
    const char* name;
    bool follows;
    vn::Json opened;
    bool in_turn;
    std::vector<std::string> sent;
  } cases[] = {
      {"in a turn", true, modes_at_once, true, {"default"}},
      {"autopilot run", false, modes_at_once, true, {}},
      {"engine of approval presets", true, presets, true, {}},
      {"turn over", true, modes_at_once, false, {}},
  };
  for (auto& c : cases) {
    auto activity = RunActivity::make();
    // Without this call the run does not follow the window's mode, which is how the autopilot case
    // is set up.
    if (c.follows) activity->follow_mode("bypassPermissions");
    // The callback may run on another thread than the test, so the list is guarded on both sides.
    std::mutex mu;
    std::vector<std::string> sent;
    const std::string engine_mode = engine_mode_id("bypassPermissions", c.opened);
    ASSERT_TRUE(activity->begin_turn(c.opened, engine_mode, [] {}, [&](PermissionMode m) {
      std::lock_guard lock(mu);
      sent.emplace_back(m.acp_id());
    })) << c.name;
    // Ending the turn before the new mode is wanted makes the mode arrive too late to be sent.
    if (!c.in_turn) (void)activity->end_turn();
    (void)activity->want_mode("default", "Ask permissions");
    // PermissionMode::Ask has the ACP id "default", which is the value the first case expects to
    // be recorded.
    activity->send_mode_in_turn(PermissionMode::Ask);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (activity->sending_mode() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The list is compared only after sending is over. Otherwise a mode still on its way could be
    // missed, and the cases that expect nothing would pass too early.
    ASSERT_FALSE(activity->sending_mode()) << c.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

}  // namespace
}  // namespace vendrel::agents
