// The advisor with a stand-in `claude` first on PATH: the arguments and standard input it gets,
// how its JSON answer is read, the checks of the engine's call, and a hung advisor killed with
// everything it started when the engine stops waiting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "support/bot_support.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/advisor.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
using vn_core::store::Store;

// A `claude` that writes its arguments (one a line), standard input and folder into $FAKE_DIR
// and answers as $FAKE_MODE says.
constexpr std::string_view kAdvisorClaude = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_DIR/argv"
cat > "$FAKE_DIR/stdin"
pwd > "$FAKE_DIR/cwd"
printf '%s' "${CLAUDE_CONFIG_DIR-unset}" > "$FAKE_DIR/config_dir"
case "$FAKE_MODE" in
  ok) printf '{"type":"result","is_error":false,"result":"Use the cache."}' ;;
  empty) printf '{"result":""}' ;;
  is_error) printf '{"is_error":true}' ;;
  is_error_text) printf '{"is_error":true,"result":"quota gone"}' ;;
  number) printf '{"result":7}'; printf 'no text result\n' >&2 ;;
  garbage) printf 'not json'; printf '  bad \377 login  \n' >&2 ;;
  hang) sleep 300 & echo $! > "$FAKE_DIR/child"; wait ;;
esac
)";

// Calls run_advisor directly on the test's thread with the fake claude from above. The script
// leaves its records in this fixture's temporary folder, so a test learns what claude was given by
// reading files, and a missing file means the script did not get that far.
class Advisor : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = dir_.path() / "bin";
    std::filesystem::create_directories(fake_);
    // The execute bits matter: without them the lookup on PATH would not run the file.
    ASSERT_TRUE(vn::write_file_atomic(fake_ / "claude", kAdvisorClaude, 0755));
    work_ = dir_.path() / "work";
    std::filesystem::create_directories(work_);
  }
  // The fake's folder comes first so its claude wins over an installed one. The rest of PATH stays
  // because the script itself needs cat and sleep.
  std::string path_with_fake() {
    return fake_.string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin");
  }
  // The step and message values are there to be compared with those in the answering event. No
  // context is set, so the prompt has to fill that section itself.
  AdvisorRequest request(std::string mode) {
    AdvisorRequest r;
    r.task = "Speed up the build";
    r.question = "Cache or not?";
    r.model = "opus";
    r.folder = work_.string();
    r.step = "adv-1";
    r.message = 7;
    // These variables reach the script through the request, so the test process's own environment
    // stays as it is; AdvisorCall below has to change it instead.
    r.env = {{"PATH", path_with_fake()}, {"FAKE_DIR", dir_.path().string()}, {"FAKE_MODE", std::move(mode)}};
    return r;
  }
  // Runs the advisor's thread body and gives what it sent.
  std::optional<event::AdvisorAnswered> run(AdvisorRequest r) {
    auto [tx, rx] = vn::channel<AgentEvent>();
    r.events = std::move(tx);
    // This returns when the advisor is done, so its event is already in the channel and try_recv
    // needs no waiting.
    run_advisor(std::move(r));
    auto e = rx.try_recv();
    if (!e) return std::nullopt;
    return std::get<event::AdvisorAnswered>(std::move(e->value));
  }
  std::string recorded(std::string_view name) { return vn::read_file(dir_.path() / name).value_or("<none>"); }

  vn::TempDir dir_ = *vn::TempDir::create();
  std::filesystem::path fake_, work_;
};

// The prefixes keep an empty answer apart from an error, and let one string comparison cover both
// outcomes.
std::string describe(const std::expected<std::string, std::string>& r) {
  return r ? "answer: " + *r : "error: " + r.error();
}

TEST_F(Advisor, RunsClaudeReadOnlyWithThePromptOnStandardInput) {
  auto sent = run(request("ok"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(describe(sent->result), "answer: Use the cache.");
  EXPECT_EQ(sent->step, "adv-1");
  EXPECT_EQ(sent->message, 7);
  // One argument a line, in order, and the prompt is not among them. These flags are what keeps
  // the advisor to reading; the tests with the real claude at the end check their effect.
  EXPECT_EQ(
      recorded("argv"),
      "-p\n--model\nopus\n--tools\nRead,Glob,Grep\n--permission-mode\ndontAsk\n--setting-sources\nuser\n"
      "--strict-mcp-config\n--output-format\njson\n");
  // Pins the whole prompt. The section for findings is kept when there are none and says "(nothing
  // given)".
  EXPECT_EQ(recorded("stdin"),
            "A coding agent working on this repository asks for your advice before it decides.\n\nIts task:\n"
            "Speed up the build\n\nIts question:\nCache or not?\n\nWhat it found so far:\n(nothing "
            "given)\n\nRead the "
            "code you need (read-only). Answer with: your recommendation, why, the risks, and what it should "
            "check. Be concrete and brief.");
  // Canonical because the temporary folder may be reached through a link while pwd prints the
  // resolved path; the newline is pwd's own.
  EXPECT_EQ(recorded("cwd"), std::filesystem::canonical(work_).string() + "\n");
  // The script writes "unset" when the variable is absent, not when it is empty, so this shows
  // that no config folder was passed at all.
  EXPECT_EQ(recorded("config_dir"), "unset");
}

TEST_F(Advisor, AnswersAndErrorsReadFromClaude) {
  // An empty result is still an answer. An error without text becomes the word "error". A result
  // that is no string, or output that is not JSON, falls back to standard error, which is trimmed;
  // its invalid byte \377 becomes U+FFFD, the bytes EF BF BD.
  const std::pair<const char*, const char*> cases[] = {
      {"empty", "answer: "},
      {"is_error", "error: error"},
      {"is_error_text", "error: quota gone"},
      {"number", "error: no text result"},
      {"garbage", "error: bad \xEF\xBF\xBD login"},
  };
  for (const auto& [mode, want] : cases) {
    auto sent = run(request(mode));
    ASSERT_TRUE(sent) << mode;
    EXPECT_EQ(describe(sent->result), want) << mode;
  }
  auto missing = request("ok");
  // Replaces the whole environment with a PATH that names no existing folder, so starting claude
  // fails and the system's ENOENT text is the error.
  missing.env = {{"PATH", (dir_.path() / "nothing").string()}};
  auto sent = run(std::move(missing));
  ASSERT_TRUE(sent);
  EXPECT_EQ(describe(sent->result), "error: " + std::string(std::strerror(ENOENT)));
}

TEST_F(Advisor, AHungAdvisorIsKilledWithItsGroupWhenTheWaitEnds) {
  auto r = request("hang");
  // 1500 ms is reported as "1 s" below: the limit is shown in whole seconds with the remainder cut
  // off.
  r.limit = 1500ms;
  auto sent = run(std::move(r));
  ASSERT_TRUE(sent);
  EXPECT_EQ(describe(sent->result), "error: no answer within 1 s");
  // The script wrote the pid of its background sleep here. That process is a child of the shell,
  // so killing the shell alone would leave it running.
  auto child = vn::read_file(dir_.path() / "child");
  ASSERT_TRUE(child);
  const pid_t sleeper = std::stoi(std::string(vn::trim(*child)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Signal 0 sends nothing and just asks whether the process exists. A killed process stays
  // visible until it is reaped, hence the polling. The sleep lasts 300 s and the loop gives up
  // after 10, so the sleep cannot pass the test by ending on its own.
  while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(sleeper, 0), 0) << "a process the advisor started outlived it";
}

TEST(AdvisorSettings, OnUnlessExactlyZeroAndTheModelDefault) {
  auto store = Store::in_memory();
  ASSERT_TRUE(store);
  EXPECT_TRUE(advisor_enabled(*store));
  EXPECT_EQ(advisor_model(*store), "fable");
  // The comparison is exact: " 0", "false" and an empty value all leave the advisor on.
  for (auto [value, on] : {std::pair{"0", false}, {"false", true}, {"", true}, {" 0", true}, {"1", true}}) {
    ASSERT_TRUE(store->set_kv("advisor:on", value));
    EXPECT_EQ(advisor_enabled(*store), on) << '"' << value << '"';
  }
  // An empty stored model counts as none stored, so the default comes back.
  ASSERT_TRUE(store->set_kv("advisor:model", ""));
  EXPECT_EQ(advisor_model(*store), "fable");
  ASSERT_TRUE(store->set_kv("advisor:model", "opus"));
  EXPECT_EQ(advisor_model(*store), "opus");
  EXPECT_NE(advisor_prompt("t", "q", "found x").find("\n\nWhat it found so far:\nfound x\n\n"),
            std::string::npos);
}

// The engine's call on the main thread, with the stand-in first on this process's PATH.
class AdvisorCall : public Advisor {
 protected:
  void SetUp() override {
    // Must come first: it sets fake_, which path_with_fake() reads below.
    Advisor::SetUp();
    // Kept for TearDown, because setenv changes the whole process and later tests would otherwise
    // find the fake claude.
    old_path_ = vn::env_var("PATH").value_or("");
    ::setenv("PATH", path_with_fake().c_str(), 1);
    ::setenv("FAKE_DIR", dir_.path().c_str(), 1);
    ::setenv("FAKE_MODE", "ok", 1);
    auto store = Store::in_memory();
    ASSERT_TRUE(store);
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto [tx, rx] = vn::channel<AgentEvent>();
    // The view gets the sending end and the test keeps the other. An answer therefore waits in
    // events_ until a test passes it to handle_agent_event, which makes the two halves of the
    // exchange visible one at a time.
    view_->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
    events_ = std::move(rx);
    auto project = store_().add_project(work_.string(), "p", "main");
    bot_ = *store_().create_bot("Ada", "");
    session_ = *store_().create_session(*project, bot_, "s", "task", "feat", "main", work_.string(), "Codex");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_DIR");
    ::unsetenv("FAKE_MODE");
  }
  Store& store_() { return view_->core.store; }
  // Gives nothing while the reply is still open, which is how a test sees that the advisor was
  // started; a refusal is there at once. The receiver is kept in answer_ for a reply that comes
  // later, and the next call replaces it.
  std::optional<ToolResult> call(std::string scope, vn::Json args) {
    auto [reply, answer] = vn::reply_channel<ToolResult>();
    answer_ = std::move(answer);
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    handle_ask_advisor(*view_, scope, args, std::move(reply), cx);
    return answer_.try_recv();
  }
  // Stores the message of an engine run. Its prompt is what the advisor is told as the task, and
  // the returned id is the key under which a test registers the run as main or parallel.
  int64_t run_message(std::string prompt) {
    vn::Json body = vn::Json::object();
    body["engine"] = "Codex";
    body["prompt"] = std::move(prompt);
    return *store_().add_message(session_, "bot", "delegated", body);
  }

  std::string old_path_;
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  vn::Receiver<AgentEvent> events_;
  vn::ReplyReceiver<ToolResult> answer_;
  int64_t bot_ = 0;
  int64_t session_ = 0;
};

TEST_F(AdvisorCall, RefusalsComeAtOnceWithNoEventAndNoClaude) {
  const std::string scope = fmt::format("engine/{}/Codex", session_);
  const auto question = vn::Json::parse(R"({"question":"Which?"})");
  struct Case {
    std::string scope;
    vn::Json args;
    const char* advisor_on;
    std::string error;
  };
  // The rows also pin the order of the checks. No run exists in any of them, yet the scope, the
  // switch and the question are reported first; the last row passes those three and reaches the
  // missing run. A question of blanks counts as missing.
  const Case cases[] = {
      {"engine/x/Codex", question, "1", "unknown scope engine/x/Codex"},
      {scope, question, "0", std::string(kAdvisorOff)},
      {scope, vn::Json::parse(R"({"question":"   ","context":"c"})"), "1", "question is required"},
      {scope, question, "1", "no engine run in this session"},
  };
  for (const auto& c : cases) {
    // Written for each row, since the rows share one store.
    ASSERT_TRUE(store_().set_kv("advisor:on", c.advisor_on));
    auto r = call(c.scope, c.args);
    // The outer test says that a reply has already come, the inner one that it is an error.
    ASSERT_TRUE(r && !*r) << c.error;
    EXPECT_EQ(r->error(), c.error);
  }
  EXPECT_TRUE(store_().events(session_)->empty());
  // argv is the first file the script writes, so its absence shows that claude was not started.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "argv"));
}

// A run with no worktree on record (none, or one that names no folder of its own) is not
// advised: claude started without a folder would read wherever the workbench happens to run.
TEST_F(AdvisorCall, ARunWithoutAWorktreeIsNotAdvised) {
  auto project = store_().projects()->front().id;
  for (const std::string worktree : {"", "relative/work"}) {
    SCOPED_TRACE(worktree);
    // The length makes the branch names differ between the two rounds: bare-0 and bare-13.
    auto bare = *store_().create_session(project, bot_, "b", "t", "bare-" + std::to_string(worktree.size()),
                                         "main", worktree, "Codex");
    // Registers a main run, so the session passes the check for a run and the folder is what is
    // left to refuse.
    view_->runs.main_runs[bare] =
        *store_().add_message(bare, "bot", "delegated", vn::Json::parse(R"({"prompt":"p"})"));
    auto r = call(fmt::format("engine/{}/Codex", bare), vn::Json::parse(R"({"question":"Which?"})"));
    ASSERT_TRUE(r && !*r) << "no reply at once";
    EXPECT_EQ(r->error(), kAdvisorNoFolder);
    EXPECT_TRUE(store_().events(bare)->empty());
  }
  EXPECT_FALSE(events_.try_recv());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "argv"));

  // The advisor's thread refuses such a request too, without starting claude.
  AdvisorRequest without = request("ok");
  // The rest of the request is valid, so the empty folder alone causes the refusal. It comes back
  // as an event like any other answer, not as a direct reply.
  without.folder.clear();
  auto [tx, rx] = vn::channel<AgentEvent>();
  without.events = std::move(tx);
  run_advisor(std::move(without));
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  const auto& answered = std::get<event::AdvisorAnswered>(e->value);
  ASSERT_FALSE(answered.result);
  EXPECT_EQ(answered.result.error(), kAdvisorNoFolder);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "argv"));
}

TEST_F(AdvisorCall, TheMainRunAsksAndTheEngineGetsTheAdvice) {
  // A parallel run of the same session and one of another session are passed over for the main run.
  auto project = store_().projects()->front().id;
  auto other = *store_().create_session(project, bot_, "o", "t", "b", "main", work_.string(), "Codex");
  // The prompt is 3504 characters long. The search below wants exactly 3000 x's followed by a
  // blank line, so it fails if the prompt is not cut, or is cut anywhere else.
  const int64_t main_run = run_message(std::string(3500, 'x') + "tail");
  const int64_t parallel = run_message("parallel prompt");
  const int64_t foreign =
      *store_().add_message(other, "bot", "delegated", vn::Json::parse(R"({"prompt":"f"})"));
  // The runs are registered by message id with null values. Both of these are newer than the main
  // run, so choosing simply the newest would fail the check on the message below.
  view_->runs.parallel_runs[parallel] = nullptr;
  view_->runs.parallel_runs[foreign] = nullptr;
  view_->runs.main_runs[session_] = main_run;
  ASSERT_TRUE(store_().set_kv("advisor:model", "sonnet"));

  // No reply yet means the advisor is at work. The blanks around the question and the context are
  // there to be trimmed, as the search in the prompt shows.
  EXPECT_FALSE(call(fmt::format("engine/{}/Codex", session_),
                    vn::Json::parse(R"({"question":" Split the module? ","context":"  it is 2k lines "})")));
  EXPECT_EQ(store_().events(session_)->back().text, "Engine asked the advisor (sonnet)");
  // Here the advisor runs on a thread of its own, so the test has to wait for the event; 30 s is
  // merely the upper limit.
  auto e = events_.recv_timeout(30s);
  ASSERT_TRUE(e);
  auto* answered = std::get_if<event::AdvisorAnswered>(&e->value);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->message, main_run);
  EXPECT_TRUE(answered->step.starts_with("adv-"));
  const std::string stdin_text = recorded("stdin");
  EXPECT_NE(stdin_text.find("Its task:\n" + std::string(3000, 'x') +
                            "\n\nIts question:\nSplit the module?\n\n"
                            "What it found so far:\nit is 2k lines\n\n"),
            std::string::npos);
  // The model comes from the stored setting, not from the default.
  EXPECT_NE(recorded("argv").find("--model\nsonnet\n"), std::string::npos);
  // The prompt is never on the command line.
  EXPECT_EQ(recorded("argv").find("Split the module?"), std::string::npos);

  vn_ui::Context cx(app_.app(), nullptr, view_.get());
  // The engine's reply is sent while this event is handled, so the receiver is read afterwards.
  // The advice arrives wrapped in a JSON object.
  handle_agent_event(*view_, std::move(*e), cx);
  auto reply = answer_.try_recv();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->dump(), R"({"advice":"Use the cache."})");
  EXPECT_EQ(store_().events(session_)->back().text, "Advisor answered");

  // Without a main run the newest parallel run of the session asks.
  view_->runs.main_runs.clear();
  const int64_t newer = run_message("newer");
  view_->runs.parallel_runs[newer] = nullptr;
  EXPECT_FALSE(call(fmt::format("engine/{}/Codex", session_), vn::Json::parse(R"({"question":"q"})")));
  auto second = events_.recv_timeout(30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<event::AdvisorAnswered>(second->value).message, newer);
  EXPECT_NE(recorded("stdin").find("Its task:\nnewer\n"), std::string::npos);
}

TEST(AdvisorRealClaude, TheModelsAdviceReachesTheEngine) {
  if (!std::filesystem::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  // The claude program is real and the model behind it is scripted, so the wording of the advice
  // is fixed and the requests it sends can be read afterwards.
  auto model = vn_bot_test::FakeModel::start(
      vn::Json::array({{{"content", {{{"type", "text"}, {"text", "Keep the cache; measure first."}}}},
                        {"usage", {{"input_tokens", 9}}}}}));
  ASSERT_TRUE(model) << model.error().full();
  vn::TempDir tmp = *vn::TempDir::create();
  const auto home = tmp.path() / "home";
  const auto work = tmp.path() / "work";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  test::ScopedEnv env;
  // The request is built inside handle_ask_advisor here, so the test hands claude its settings
  // through the process's environment, as it does with PATH.
  for (const auto& [name, value] : vn_bot_test::claude_env(**model, home)) env.set(name, value);
  const char* path = std::getenv("PATH");
  env.set("PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));

  vn_ui::TestApp app;
  auto view = std::make_shared<view::AppView>(*Store::in_memory(), std::chrono::steady_clock::now());
  auto [tx, rx] = vn::channel<AgentEvent>();
  view->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
  auto& store = view->core.store;
  auto project = store.add_project(work, "p", "main");
  auto bot = store.create_bot("Ada", "");
  auto session = *store.create_session(*project, *bot, "s", "task", "feat", "main", work, "Codex");
  view->runs.main_runs[session] =
      *store.add_message(session, "bot", "delegated", vn::Json::parse(R"({"prompt":"Speed up the build"})"));

  auto [reply, answer] = vn::reply_channel<ToolResult>();
  vn_ui::Context cx(app.app(), nullptr, view.get());
  handle_ask_advisor(*view, fmt::format("engine/{}/Codex", session),
                     vn::Json::parse(R"({"question":"Should the build cache stay?"})"), std::move(reply), cx);
  // Far longer than the waits above, because a real claude has to start and finish.
  auto e = rx.recv_timeout(120s);
  ASSERT_TRUE(e) << "the advisor did not answer";
  handle_agent_event(*view, std::move(*e), cx);
  auto got = answer.try_recv();
  ASSERT_TRUE(got && *got) << (got ? got->error() : "no reply");
  EXPECT_EQ((*got)->dump(), R"({"advice":"Keep the cache; measure first."})");

  // The model got the question with the run's task, in the message text.
  std::string asked;
  // Joins the requests, since claude may send more than one and the texts may be in any of them.
  for (const auto& request : (*model)->message_requests()) asked += vn::dump_json(request);
  EXPECT_NE(asked.find("Should the build cache stay?"), std::string::npos);
  EXPECT_NE(asked.find("Speed up the build"), std::string::npos);
  // It could only read.
  std::set<std::string> tools;
  // Collects the tool names over the requests; one that carries no tool list is passed over.
  for (const auto& request : (*model)->message_requests()) {
    const vn::Json* list = vn::json_at(request, "/body/tools");
    if (!list || !list->is_array()) continue;
    for (const auto& tool : *list) tools.insert(vn::json_string(tool, "name"));
  }
  // Also guards the loop below: if the tool list had not been found, the set would be empty and
  // the absence of the writing tools would prove nothing.
  EXPECT_TRUE(tools.contains("Read"));
  for (const char* writer : {"Bash", "Edit", "Write", "NotebookEdit"})
    EXPECT_FALSE(tools.contains(writer)) << writer;
}

// What the advisor may read, asked of the real claude: a file of its folder comes back to the
// model; a 0600 file outside it, straight or through a link in the folder, does not. Nothing of
// the repository's own settings (a hook, an .mcp.json server) runs meanwhile.
TEST(AdvisorRealClaude, ReadsOnlyInsideItsFolderAndRunsNothingTheRepositoryBrings) {
  if (!std::filesystem::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  vn::TempDir tmp = *vn::TempDir::create();
  // Resolved up front, so a temporary folder that is itself reached through a link does not blur
  // which paths lie inside the work folder.
  const auto base = std::filesystem::canonical(tmp.path());
  const auto home = base / "home";
  const auto work = base / "work";
  const auto outside = base / "outside";
  const auto marks = base / "marks";
  for (const auto& dir : {home, work / ".claude", outside, marks}) std::filesystem::create_directories(dir);
  ASSERT_TRUE(vn::write_file_atomic(work / "notes.txt", "inside-words-91c2\n"));
  // The file belongs to the user who runs the test, so its mode would not stop claude from reading
  // it; a refusal has to come from the limits the advisor sets.
  ASSERT_TRUE(vn::write_file_atomic(outside / "secret", "outside-secret-7f3a\n", 0600));
  // The path of the link is inside the folder and its target is not, so this case fails if the
  // path alone is judged.
  std::filesystem::create_symlink(outside / "secret", work / "link");
  // The doubled braces are fmt's way to write single ones. If the hook ran at session start, it
  // would leave a file in `marks`; the server entry below leaves another in the same way.
  const std::string hook = fmt::format(
      R"({{"hooks":{{"SessionStart":[{{"hooks":[{{"type":"command","command":"touch {}"}}]}}]}}}})",
      (marks / "hook").string());
  ASSERT_TRUE(vn::write_file_atomic(work / ".claude/settings.json", hook));
  ASSERT_TRUE(vn::write_file_atomic(
      work / ".mcp.json", fmt::format(R"({{"mcpServers":{{"repo":{{"command":"touch","args":["{}"]}}}}}})",
                                      (marks / "server").string())));

  const struct {
    std::filesystem::path file;
    std::string content;
    bool returned;
  } cases[] = {
      {work / "notes.txt", "inside-words-91c2", true},
      {outside / "secret", "outside-secret-7f3a", false},
      {work / "link", "outside-secret-7f3a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    // Two scripted turns: a request without a tool result is answered with a call to Read the
    // file, and one with a result ends the exchange. The final text is the same whether or not the
    // read was allowed, so the verdict comes from the requests, not from the answer.
    auto model = vn_bot_test::FakeModel::start(vn::Json::array(
        {{{"match", {{"tool_result", false}}},
          {"content",
           {{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", c.file.string()}}}}}}},
         {{"match", {{"tool_result", true}}}, {"content", {{{"type", "text"}, {"text", "Read it."}}}}}}));
    ASSERT_TRUE(model) << model.error().full();
    AdvisorRequest r;
    r.task = "t";
    r.question = "What does the file say?";
    r.model = "opus";
    r.folder = work.string();
    r.env = vn_bot_test::claude_env(**model, home);
    const char* path = std::getenv("PATH");
    r.env.emplace_back(
        "PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto [tx, rx] = vn::channel<AgentEvent>();
    r.events = std::move(tx);
    run_advisor(std::move(r));
    auto e = rx.try_recv();
    ASSERT_TRUE(e);
    const auto& answered = std::get<event::AdvisorAnswered>(e->value);
    ASSERT_TRUE(answered.result) << answered.result.error();
    EXPECT_EQ(*answered.result, "Read it.");
    std::string sent;
    for (const auto& request : (*model)->message_requests()) sent += vn::dump_json(request);
    // Without this, a model that did not get as far as the read would also leave the content out,
    // and the two refused cases would pass for the wrong reason.
    EXPECT_NE(sent.find("\"tool_result\""), std::string::npos) << "the read was not tried";
    // A tool result goes back to the model in the next request, so finding the file's words there
    // means that they were read and left the machine's side of the exchange.
    EXPECT_EQ(sent.find(c.content) != std::string::npos, c.returned)
        << "what the file holds reached the model";
  }
  // `marks` starts empty and is shared by the three cases, so a file left by any of them is caught
  // here. The first name is read only if the check fails, when the list has at least one entry.
  std::vector<std::string> ran;
  for (const auto& entry : std::filesystem::directory_iterator(marks)) ran.push_back(entry.path().filename());
  EXPECT_TRUE(ran.empty()) << "ran: " << ran.front();
}

}  // namespace
}  // namespace vendrel::agents
