// The engine switch on a headless view with a real git worktree and a stand-in engine process:
// what is refused and left alone, the stopped main run and its marked message, the event, the
// user's message, the recorded choice and the bot's handoff turn with the changes measured.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/test_env.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/engine_switch.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/agents/engines.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_engine/client.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
using vn_core::store::Store;
namespace fs = std::filesystem;

// ASSERT leaves this helper and not its caller, so after a failed command the test is marked as
// failed but the calling function continues.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto r = vn::process::run(vn::process::Command(std::move(args)), {.timeout = 30s});
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
}

// Each test gets a fresh view over an in-memory store, one session on Codex and a worktree with
// uncommitted changes. The tests fill the view's run maps by hand to pose as running engines.
class EngineSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    // The bot's turn finds a claude that ends at once.
    test::write_script(root_ / "bin" / "claude", "cat > /dev/null; exit 1\n");
    // Read before PATH is replaced, as the new value is the scripted bin folder followed by the
    // old one.
    const char* path = std::getenv("PATH");
    env_.set("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("VN_DATA_DIR", (root_ / "data").string())
        .set("HOME", root_.string())
        .set("GIT_CONFIG_NOSYSTEM", "1");
    // Runs after HOME and GIT_CONFIG_NOSYSTEM are set, which keeps the machine's own git settings
    // out. That is why the user's name and email are configured in the repository.
    git(work_, {"init", "-q", "-b", "main"});
    git(work_, {"config", "user.email", "t@example.com"});
    git(work_, {"config", "user.name", "T"});
    test::write_file(work_ / "a.txt", "1\n2\n3\n");
    git(work_, {"add", "a.txt"});
    git(work_, {"commit", "-q", "-m", "first"});
    test::write_file(work_ / "a.txt", "1\nX\n3\n4\n");
    test::write_file(work_ / "b.txt", "new\n");

    auto store = Store::in_memory();
    ASSERT_TRUE(store);
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto [tx, rx] = vn::channel<AgentEvent>();
    view_->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
    // The receiving end is kept in the fixture so that the channel stays open for the view's
    // sender during the test.
    events_ = std::move(rx);
    view_->core.mcp_server =
        view::McpEndpoint{.port = 4321, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
    // The installed flags are set directly, so the tests do not depend on which engines the
    // machine has. Gemini is known but not installed, to reach that refusal.
    for (auto [name, installed] : {std::pair{"Codex", true}, {"Claude Code", true}, {"Gemini", false}}) {
      agents::KnownEngine known;
      known.spec.name = name;
      known.installed = installed;
      view_->core.known_engines.push_back(known);
    }
    auto project = store_().add_project(work_, "p", "main");
    auto bot = store_().create_bot("Ada", "");
    session_ =
        *store_().create_session(*project, *bot, "s", "Make it fast", "main", "main", work_, "Codex · gpt-5");
  }

  Store& store_() { return view_->core.store; }
  // Returns the outcome of the immediate part of a switch: a refusal text, or success once the run
  // is stopped and the messages are recorded. The bot's handoff turn follows later and needs app_
  // to be run.
  std::expected<void, std::string> do_switch(int64_t session, std::string engine) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    return switch_session_engine(*view_, session, engine, cx);
  }
  // Stores a delegated run's message in the session and returns its id. The message alone does not
  // make it the main run: a test does that by entering the id in main_runs.
  int64_t run_message(std::string status, std::string text) {
    vn::Json body = vn::Json::object();
    body["engine"] = "Codex";
    body["status"] = std::move(status);
    body["text"] = std::move(text);
    return *store_().add_message(session_, "bot", "delegated", body);
  }
  // Reads the message from the store on each call, so checks see what was saved and not a live
  // copy held by the view.
  vn::Json body(int64_t message) { return store_().message(message)->body; }
  // A stand-in engine: a shell in its own group with a sleeping child, whose pid it writes.
  std::shared_ptr<vn_engine::AcpClient> start_engine() {
    // The shell waits for its sleeping child, so there are two processes to end. Stopping just the
    // shell would leave the sleep running, which the pid file lets a test detect.
    vn_engine::EngineSpec spec;
    spec.name = "Codex";
    spec.command = "sh";
    // Written under another name and renamed, so that the file is whole once it is there.
    spec.args = {"-c", "sleep 300 & echo $! > engine-child.new && mv engine-child.new engine-child; wait"};
    auto [tx, rx] = vn::channel<vn_engine::AcpEvent>();
    engine_events_ = std::move(rx);
    // The engine starts in root_, so engine-child appears there and not in the worktree, where it
    // would count as a change. A failed start gives null, which callers must check.
    auto client = vn_engine::AcpClient::spawn(spec, root_, {}, std::move(tx), nullptr);
    EXPECT_TRUE(client) << (client ? "" : client.error().full());
    return client ? *client : nullptr;
  }

  // Declared first and so destroyed last, after the view and the app that use paths below it.
  vn::TempDir tmp_ = *vn::TempDir::create();
  fs::path root_, work_;
  test::ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  vn::Receiver<AgentEvent> events_;
  vn::Receiver<vn_engine::AcpEvent> engine_events_;
  int64_t session_ = 0;
};

TEST_F(EngineSwitch, RefusalsAndTheSameEngineChangeNothing) {
  auto client = start_engine();
  ASSERT_TRUE(client);
  const int64_t run = run_message("running", "working");
  // With the run and its client registered as the session's main ones, a refusal that stopped
  // something anyway would show in the checks below.
  view_->runs.main_runs[session_] = run;
  view_->runs.engine_clients[session_] = client;

  EXPECT_FALSE(do_switch(999, "Claude Code").has_value());
  EXPECT_EQ(do_switch(session_, "Nope").error(), "unknown engine Nope");
  EXPECT_EQ(do_switch(session_, "Gemini").error(), "Gemini is not installed on this machine");
  // Names are matched with their case, so "codex" does not find Codex.
  EXPECT_EQ(do_switch(session_, "codex").error(), "unknown engine codex");
  // While the bot is thinking about this session a switch is refused, even to an installed engine.
  // The mark is removed again so that the next call tests the same-engine case alone.
  view_->bots.thinking.insert(session_);
  EXPECT_EQ(do_switch(session_, "Claude Code").error(), kSwitchBusy);
  view_->bots.thinking.clear();
  // The engine text "Codex · gpt-5" means the session already runs Codex.
  EXPECT_TRUE(do_switch(session_, "Codex").has_value());

  // Work queued by a refused call would run here, before the checks that nothing changed.
  app_.run_until_idle();
  EXPECT_EQ(view_->runs.engine_clients.count(session_), 1u);
  EXPECT_EQ(view_->runs.main_runs.at(session_), run);
  EXPECT_EQ(body(run)["status"], "running");
  EXPECT_TRUE(view_->runs.engine_switches.empty());
  EXPECT_TRUE(store_().events(session_)->empty());
  // The one message is the run stored at the start of this test, so no user message was added.
  EXPECT_EQ(store_().messages(session_)->size(), 1u);
  EXPECT_TRUE(view_->bots.bot_prompts.empty());
  // No switch stopped this engine, so the test has to; its child would otherwise sleep on for up
  // to 300 seconds.
  client->kill();
}

TEST_F(EngineSwitch, StopsTheMainRunOnlyAndHandsOverWithTheChanges) {
  auto client = start_engine();
  ASSERT_TRUE(client);
  // The shell writes its child's pid some time after the spawn returns, so reading the file at
  // once could fail.
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(root_ / "engine-child"); }, 10s));
  const pid_t engine_child = std::stoi(std::string(vn::trim(*vn::read_file(root_ / "engine-child"))));
  // Three runs share the session, and just the first is entered as its main run. The switch has to
  // pick it by that entry, not by its "running" status, which the parallel run has too.
  const int64_t main_run = run_message("running", "Read the code.");
  const int64_t parallel = run_message("running", "Other part.");
  const int64_t finished = run_message("done", "Earlier run.");
  view_->runs.main_runs[session_] = main_run;
  view_->runs.engine_clients[session_] = client;
  // Null is enough for these two maps, since the test looks at whether the keys remain and not at
  // the values.
  view_->runs.run_sessions[session_] = nullptr;
  view_->runs.parallel_runs[parallel] = nullptr;
  // Text streamed just before the switch still waits in the run's live copy for its flush.
  {
    // The chunk goes to the live record while the stored text is still "Read the code.". The
    // switch has to save both parts before its note, giving "Read the code. Then" followed by the
    // stopped line.
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    apply_engine_event(*view_, session_, main_run, vn_engine::AcpEvent::MessageChunk{" Then"}, cx);
  }
  ASSERT_TRUE(view_->runs.run_records.contains(main_run));

  ASSERT_TRUE(do_switch(session_, "Claude Code").has_value());
  // The live record must go together with the run, or a later flush could write its "running"
  // state over the failed message.
  EXPECT_FALSE(view_->runs.run_records.contains(main_run));
  EXPECT_FALSE(view_->runs.engine_clients.contains(session_));
  EXPECT_FALSE(view_->runs.main_runs.contains(session_));
  EXPECT_FALSE(view_->runs.run_sessions.contains(session_));
  EXPECT_TRUE(view_->runs.parallel_runs.contains(parallel));
  EXPECT_EQ(body(main_run)["status"], "failed");
  const std::string stopped = "Read the code. Then\n\n(stopped: the user switched to Claude Code)";
  EXPECT_EQ(body(main_run)["text"], stopped);
  EXPECT_EQ(body(parallel)["status"], "running");
  EXPECT_EQ(body(parallel)["text"], "Other part.");
  EXPECT_EQ(body(finished)["status"], "done");
  auto events = *store_().events(session_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, "delegated");
  EXPECT_EQ(events.front().text, "Engine switched by you: Codex → Claude Code");
  auto messages = *store_().messages(session_);
  EXPECT_EQ(messages.back().role, "user");
  EXPECT_EQ(messages.back().kind, "text");
  EXPECT_EQ(messages.back().body.dump(), R"({"text":"Switch this session to Claude Code."})");
  EXPECT_EQ(view_->runs.engine_switches.at(session_), "Claude Code");

  // The prompt appears after the changes have been measured with git, outside the switch call
  // itself, so the app is run until it is there.
  ASSERT_TRUE(app_.run_until([&] { return view_->bots.bot_prompts.contains(session_); }, 20s));
  const std::string want =
      "[vendrel] The user switched this session's engine from Codex to Claude Code. Write a short handoff "
      "note "
      "(the task, what was done so far, open items, the changes below), then call delegate_to_engine with "
      "engine "
      "\"Claude Code\" (pick its model) and a prompt that starts with the handoff note, so Claude Code "
      "continues "
      "in the same worktree. Tell the user in one sentence.\nOriginal task: Make it fast\n"
      "Changes so far: 2 files (+3 -1): M a.txt, ? b.txt";
  EXPECT_TRUE(view_->bots.bot_prompts.at(session_).ends_with(want)) << view_->bots.bot_prompts.at(session_);
  // A switch asked for by the user starts a bot turn that is not marked as a failover.
  EXPECT_FALSE(view_->bots.bot_turns.at(session_)->failover);
  // The measured changes are also kept for the session's panel: one entry each for a.txt and
  // b.txt.
  EXPECT_EQ(view_->panels.session_changes.at(session_).size(), 2u);
  // The flush that was due never puts the running card back.
  app_.advance(10s);
  ASSERT_TRUE(app_.run_until_idle());
  EXPECT_EQ(body(main_run)["status"], "failed");
  EXPECT_EQ(body(main_run)["text"], stopped);

  // The engine was stopped off the main thread, with what it started.
  EXPECT_TRUE(test::wait_for(
      [&] { return test::process_gone(engine_child) && test::process_gone(client->pid()); }, 15s));
}

TEST_F(EngineSwitch, WithoutAMainRunTheHandoffStillHappens) {
  // Without the repository the change list stays empty, yet the handoff must still go out, with
  // zero files and no list of names after the totals.
  fs::remove_all(work_ / ".git");
  fs::remove(work_ / "b.txt");
  // A parallel run is present but nothing is entered in main_runs, so the switch has no run to
  // stop and must leave this one running.
  const int64_t parallel = run_message("running", "Other part.");
  view_->runs.parallel_runs[parallel] = nullptr;
  ASSERT_TRUE(do_switch(session_, "Claude Code").has_value());
  EXPECT_EQ(body(parallel)["status"], "running");
  ASSERT_TRUE(app_.run_until([&] { return view_->bots.bot_prompts.contains(session_); }, 20s));
  // git cannot read a folder that is no repository: no changes are known.
  EXPECT_TRUE(view_->bots.bot_prompts.at(session_).ends_with(
      "\nOriginal task: Make it fast\nChanges so far: 0 files (+0 -0)"));
  EXPECT_EQ(store_().events(session_)->front().text, "Engine switched by you: Codex → Claude Code");
  EXPECT_EQ(view_->runs.engine_switches.at(session_), "Claude Code");
}

// Checks the text helpers alone, without a view or a store.
TEST(EngineSwitchTexts, EngineOfTheSessionTextAndTheChangeList) {
  EXPECT_EQ(current_engine("Codex · gpt-5 · high"), "Codex");
  EXPECT_EQ(current_engine("Claude Code"), "Claude Code");
  // The separator includes its spaces. A dot without them belongs to the name, so the whole text
  // comes back.
  EXPECT_EQ(current_engine("Codex·gpt"), "Codex·gpt");
  // The blank line before the note is written even when the run had produced no text.
  EXPECT_EQ(stopped_run_text("", "X"), "\n\n(stopped: the user switched to X)");
  // The totals add up over the files: 10 + 0 added and 0 + 7 removed. A path with a space is
  // listed as it is, without quotes.
  const std::vector<vn_git::Change> changes = {{"A", "src/new file.cpp", 10, 0}, {"D", "old.h", 0, 7}};
  EXPECT_TRUE(handoff_prompt("A", "B", "t", changes)
                  .ends_with("Changes so far: 2 files (+10 -7): A src/new file.cpp, D old.h"));
}

}  // namespace
}  // namespace vendrel::agents
