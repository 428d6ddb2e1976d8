// run_turn against a fake `claude` script that records what it was given and plays back output.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_support.hpp"
#include "vn_base/fd.hpp"
#include "vn_bot/turn.hpp"

namespace {

using vn_bot::BotEvent;
using vn_bot::EnvPair;
using vn_bot_test::drain;
using vn_bot_test::read_fields;
using vn_bot_test::read_text;
using vn_bot_test::write_text;

// A recorded stream of a turn: two system lines, streamed text, the assistant message, a
// rate-limit reading and the result.
const char* const kRecorded =
    R"({"type":"system","subtype":"init","cwd":"/w","session_id":"sess-1","tools":["Read"],"model":"m"})"
    "\n"
    R"({"type":"system","subtype":"status","status":"requesting","session_id":"sess-2"})"
    "\n"
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello "}},"session_id":"sess-1"})"
    "\n"
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"there."}},"session_id":"sess-1"})"
    "\r\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello there."},{"type":"tool_use","id":"t","name":"mcp__vn__get_session","input":{}}],"usage":{"input_tokens":3,"cache_read_input_tokens":100}},"session_id":"sess-1"})"
    "\n"
    "this line is not JSON\n"
    R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1700000000},"session_id":"sess-1"})"
    "\n"
    R"({"type":"result","subtype":"success","is_error":false,"result":"Hello there.","modelUsage":{"m":{"contextWindow":200000}}})";

// What kRecorded must turn into. The second system line gives nothing, because a session id has
// been reported already, and neither does the line that is not JSON. The assistant line gives
// three events: its text, its tool call and the context size, 3 input tokens + 100 read from the
// cache = 103. The result line gives the context window first and Done last.
const std::vector<BotEvent> kRecordedEvents = {
    BotEvent::SessionId{"sess-1"},
    BotEvent::Delta{"Hello "},
    BotEvent::Delta{"there."},
    BotEvent::Text{"Hello there."},
    BotEvent::ToolUse{"mcp__vn__get_session", vn::Json::object()},
    BotEvent::ContextTokens{103},
    BotEvent::RateLimit{{{"status", "allowed"}, {"resetsAt", 1700000000}}},
    BotEvent::ContextWindow{200000},
    BotEvent::Done{"Hello there.", false},
};

// Gives each test its own temporary folder, with `work` as the folder the turn runs in and
// `record` as the place where the fake leaves what it was given. A test calls run() and then
// compares events_ and the recorded files.
class BotTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("bot-turn");
    ASSERT_TRUE(dir) << dir.error().full();
    dir_ = std::move(*dir);
    work_ = dir_.path() / "work";
    std::filesystem::create_directories(work_);
    // The folder is named here but not created, so its existence later shows that the fake has
    // run.
    record_ = dir_.path() / "record";
  }

  // Writing the same name again replaces the file, which lets tests that loop over cases reuse
  // "out" and "err".
  std::filesystem::path file(std::string_view name, std::string_view text) {
    auto path = dir_.path() / name;
    write_text(path, text);
    return path;
  }

  // Runs a turn of the fake (or of `program`) with `fake` as its FAKE_CLAUDE_* settings; the
  // events land in events_ and the result is returned.
  vn::Status run(std::vector<EnvPair> fake, vn_bot::TurnRequest request = {},
                 std::optional<std::string> program = std::nullopt) {
    // The record setting goes in front, so the pairs of the test come after it and win if they
    // name the same variable.
    fake.insert(fake.begin(), {"FAKE_CLAUDE_RECORD", record_.string()});
    env_ = std::move(fake);
    claude_ = program ? *program : vn_bot_test::fake_claude().string();
    // The folder, the program name and the environment are held in a local and in members, so they
    // outlast the request however it refers to them.
    std::string cwd = work_.string();
    // An empty folder or model in the request means the test does not care, and gets the default.
    if (request.cwd.empty()) request.cwd = cwd;
    if (request.model.empty()) request.model = "sonnet";
    request.claude = claude_;
    request.env = env_;
    auto [tx, rx] = vn::channel<BotEvent>();
    auto result = vn_bot::run_turn(request, tx);
    // The turn is over by now and its events wait in the channel, so one pass collects them.
    // events_ is replaced, not extended, so a test may run several turns and check each by itself.
    events_ = drain(rx);
    return result;
  }

  std::vector<std::string> args() const { return read_fields(record_ / "args"); }

  vn::TempDir dir_;
  std::filesystem::path work_, record_;
  std::vector<EnvPair> env_;
  std::string claude_;
  std::vector<BotEvent> events_;
};

TEST_F(BotTurn, PassesTheFixedArgumentsAndSendsTheMessageOnStandardInput) {
  // A message that looks like an option and spans lines stays off the command line.
  std::string prompt = "--help me\nwith two lines";
  // The line break inside the system prompt checks that the text arrives unchanged, not flattened
  // to one line.
  std::string system = "You are Ada.\nRole: reviewer.";
  ASSERT_TRUE(run({}, {.model = "opus",
                       .append_system_prompt = system,
                       .mcp_config = "/tmp/run/mcp.json",
                       .prompt = prompt}));
  std::vector<std::string> expected = {"-p",
                                       "--output-format",
                                       "stream-json",
                                       "--verbose",
                                       "--include-partial-messages",
                                       "--model",
                                       "opus",
                                       "--tools",
                                       "Read,Glob,Grep,WebFetch,WebSearch,TodoWrite",
                                       "--mcp-config",
                                       "/tmp/run/mcp.json",
                                       "--strict-mcp-config",
                                       "--allowedTools",
                                       "mcp__vn,Read,Glob,Grep",
                                       "--setting-sources",
                                       "user",
                                       "--append-system-prompt-file"};
  auto given = args();
  // One argument more than listed: the last is the path of the prompt file, which differs from run
  // to run. The size is asserted first because back() needs an element.
  ASSERT_EQ(given.size(), expected.size() + 1);
  const std::filesystem::path prompt_file = given.back();
  given.pop_back();
  EXPECT_EQ(given, expected);
  // The system prompt went in a file of a private folder, readable by the user alone, which is
  // gone once the turn is over.
  EXPECT_EQ(read_text(record_ / "system"), system);
  // 600 fits the file and 700 the folder, which needs its search bit to be entered.
  EXPECT_EQ(read_text(record_ / "system-modes"), "600 700\n");
  EXPECT_FALSE(std::filesystem::exists(prompt_file));
  EXPECT_FALSE(std::filesystem::exists(prompt_file.parent_path()));
  EXPECT_EQ(read_text(record_ / "stdin"), prompt);
  // canonical() resolves symbolic links, so the comparison holds even if the temporary folder is
  // reached through one.
  EXPECT_EQ(read_text(record_ / "cwd"), std::filesystem::canonical(work_).string() + "\n");
  // The fake was given no output to play back, so a turn without a single line still succeeds and
  // gives no events.
  EXPECT_TRUE(events_.empty());
}

TEST_F(BotTurn, ImagesAndResumeSendOneStreamJsonMessage) {
  // The image starts with a byte that is not valid UTF-8 by itself, so the data could not stand as
  // it is in a JSON string.
  std::vector<vn_bot::Image> images = {{"image/png", "\x89PNG"}};
  ASSERT_TRUE(run({}, {.append_system_prompt = "sys",
                       .mcp_config = "{}",
                       .prompt = "what is this?",
                       .images = images,
                       .resume = "sess-0"}));
  auto a = args();
  // Guards the step back of four from the end. The arguments before those are covered by the test
  // above.
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(a.end() - 4, a.end()),
            (std::vector<std::string>{"--resume", "sess-0", "--input-format", "stream-json"}));
  // With images, standard input carries one JSON line closed by a line feed, where a plain message
  // goes in as bare text.
  EXPECT_EQ(read_text(record_ / "stdin"),
            vn::dump_json(vn_bot::user_message("what is this?", images)) + "\n");
}

TEST_F(BotTurn, EnvironmentPairsApplyInOrderOverTheWorkbenchEnvironment) {
  ASSERT_TRUE(
      run({{"CLAUDE_CONFIG_DIR", "/first"}, {"VN_TURN_EXTRA", "x=y"}, {"CLAUDE_CONFIG_DIR", "/second"}},
          {.prompt = "hi"}));
  // A name given twice keeps its last value, and the first must be gone from the environment, not
  // just come earlier in it. "x=y" shows that a value may itself contain an equals sign. PATH is
  // not among the pairs, so finding it proves that the test's own environment is passed on.
  auto env = read_fields(record_ / "env");
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/second"));
  EXPECT_FALSE(has("CLAUDE_CONFIG_DIR=/first"));
  EXPECT_TRUE(has("VN_TURN_EXTRA=x=y"));
  EXPECT_TRUE(has(std::string("PATH=") + getenv("PATH")));
}

TEST_F(BotTurn, ProgramNameIsLookedUpOnTheChildPath) {
  // The fake's folder is put first in the PATH of the request, ahead of any installed `claude`,
  // while the PATH of the test process stays as it was. The recorded input then proves that the
  // fake was the one started.
  std::string path = vn_bot_test::fake_claude().parent_path().string() + ":" + getenv("PATH");
  ASSERT_TRUE(run({{"PATH", path}}, {.prompt = "hi"}, "claude"));
  EXPECT_EQ(read_text(record_ / "stdin"), "hi");
}

TEST_F(BotTurn, OutputLinesBecomeEventsInOrderWithOnlyTheFirstSessionId) {
  // The recording has one line ending in a carriage return and line feed and a last line with no
  // ending, so both forms are covered here as well.
  ASSERT_TRUE(run({{"FAKE_CLAUDE_STDOUT", file("out", kRecorded).string()}}, {.prompt = "hi"}));
  EXPECT_EQ(events_, kRecordedEvents);
}

// Without a failed result the exit tells why; after one, the result has told it already.
TEST_F(BotTurn, FailedExitGivesOneErrorEventAfterTheOutput) {
  struct Case {
    const char* what;
    std::vector<EnvPair> fake;
    std::string stderr_text;
    std::string error;
  };
  // The message is standard error with the blanks around it trimmed, or the exit status if nothing
  // is left after that. A byte that is not UTF-8 becomes the replacement character U+FFFD, which
  // is EF BF BD in UTF-8. A claude ended by a signal is reported with the signal's number and
  // name.
  std::vector<Case> cases = {
      {"code without stderr", {{"FAKE_CLAUDE_EXIT", "1"}}, "", "claude exited with exit status: 1"},
      {"stderr message",
       {{"FAKE_CLAUDE_EXIT", "2"}},
       "  Error: model not found  \n",
       "Error: model not found"},
      {"blank stderr", {{"FAKE_CLAUDE_EXIT", "4"}}, " \n\t\n", "claude exited with exit status: 4"},
      {"invalid UTF-8 on stderr", {{"FAKE_CLAUDE_EXIT", "5"}}, "bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
      {"signal", {{"FAKE_CLAUDE_SIGNAL", "TERM"}}, "", "claude exited with signal: 15 (SIGTERM)"},
  };
  const std::string done = R"({"type":"result","is_error":true,"result":"API Error"})";
  const std::string fine = R"({"type":"result","is_error":false,"result":"half"})";
  // Each case runs twice: after a result that reports success the exit adds an Error behind Done,
  // after a failed result Done stands alone. run() succeeds both times, because a bad exit is told
  // as an event and not through the returned status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = c.fake;
    fake.emplace_back("FAKE_CLAUDE_STDOUT", file("out", fine).string());
    fake.emplace_back("FAKE_CLAUDE_STDERR", file("err", c.stderr_text).string());
    ASSERT_TRUE(run(fake, {.prompt = "hi"}));
    EXPECT_EQ(events_, (std::vector<BotEvent>{BotEvent::Done{"half", false}, BotEvent::Error{c.error}}));

    fake = c.fake;
    fake.emplace_back("FAKE_CLAUDE_STDOUT", file("out", done).string());
    fake.emplace_back("FAKE_CLAUDE_STDERR", file("err", c.stderr_text).string());
    ASSERT_TRUE(run(fake, {.prompt = "hi"}));
    EXPECT_EQ(events_, (std::vector<BotEvent>{BotEvent::Done{"API Error", true}}));
  }
}

TEST_F(BotTurn, LineOfInvalidUtf8StopsTheReadingButNotTheExitReport) {
  // The byte C3 opens a two-byte sequence that 28, an opening bracket, cannot complete. That line
  // gives no event, and the valid result after it is not read either, so no Done appears. A line
  // that is valid UTF-8 but not JSON is merely skipped, as in kRecorded.
  std::string out = std::string(R"({"type":"system","session_id":"s1"})") + "\n" +
                    "{\"type\":\"result\",\"result\":\"\xc3\x28\"}\n" +
                    R"({"type":"result","result":"after"})" + "\n";
  ASSERT_TRUE(
      run({{"FAKE_CLAUDE_STDOUT", file("out", out).string()}, {"FAKE_CLAUDE_EXIT", "3"}}, {.prompt = "hi"}));
  EXPECT_EQ(events_, (std::vector<BotEvent>{BotEvent::SessionId{"s1"},
                                            BotEvent::Error{"claude exited with exit status: 3"}}));
}

TEST_F(BotTurn, LineWithoutEndStopsClaudeWithAClearError) {
  // A line just over the limit (fed in pipe-sized pieces, each searched once) from a claude that
  // would then never end on its own: the turn stops it and says why.
  std::string out =
      std::string(R"({"type":"system","session_id":"s1"})") + "\n" + std::string(vn::kMaxLineBytes + 2, 'x');
  ASSERT_TRUE(
      run({{"FAKE_CLAUDE_STDOUT", file("out", out).string()}, {"FAKE_CLAUDE_HANG", "1"}}, {.prompt = "hi"}));
  // 67108864 is 64 * 1024 * 1024 and is written out here, so a change of vn::kMaxLineBytes has to
  // be made in this text too.
  EXPECT_EQ(events_,
            (std::vector<BotEvent>{
                BotEvent::SessionId{"s1"},
                BotEvent::Error{"claude was stopped: a line of its output was over 67108864 bytes"}}));
}

TEST_F(BotTurn, AClaudeThatFallsSilentIsStoppedWithItsGroup) {
  std::string out = std::string(R"({"type":"system","session_id":"s1"})") + "\n";
  // The fake prints one line, leaves a child of its own behind and then hangs, so both the silence
  // and the stopping of the whole group are put to the test.
  ASSERT_TRUE(run({{"FAKE_CLAUDE_STDOUT", file("out", out).string()},
                   {"FAKE_CLAUDE_LEAVE", "1"},
                   {"FAKE_CLAUDE_HANG", "1"}},
                  {.prompt = "hi", .silence_limit = std::chrono::milliseconds(3000)}));
  // The limit leaves a loaded machine time to start the fake and read its first line.
  EXPECT_EQ(events_,
            (std::vector<BotEvent>{BotEvent::SessionId{"s1"},
                                   BotEvent::Error{"claude printed nothing for 3000 ms and was stopped"}}));
  const pid_t child = std::stoi(read_text(record_ / "left"));
  // Gone, or a zombie waiting for its new parent to reap it.
  auto gone = [child] {
    std::ifstream stat(fmt::format("/proc/{}/stat", child));
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  // A process may take a moment to disappear after its signal, so the check is repeated for up to
  // ten seconds before it counts as failed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(gone()) << "the child claude left was not stopped with it";
  // Keeps a failed test from leaving the process running.
  if (!gone()) ::kill(child, SIGKILL);
}

TEST_F(BotTurn, LastLineWithoutLineFeedCounts) {
  ASSERT_TRUE(run({{"FAKE_CLAUDE_STDOUT", file("out", R"({"type":"result","result":"end"})").string()}},
                  {.prompt = "hi"}));
  // The result line has no "is_error", which counts as a success.
  EXPECT_EQ(events_, (std::vector<BotEvent>{BotEvent::Done{"end", false}}));
}

TEST_F(BotTurn, MissingFolderFailsBeforeAnythingStarts) {
  auto a_file = file("plain-file", "x");
  // A path to a plain file and a path to nothing must give the same message. The missing record
  // folder then shows that the fake was not started.
  for (std::string cwd : {a_file.string(), (dir_.path() / "gone").string()}) {
    auto result = run({}, {.cwd = cwd, .prompt = "hi"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(),
              fmt::format("this session's folder is gone ({}): start a new session for this project", cwd));
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

TEST_F(BotTurn, MissingProgramIsReportedWithItsName) {
  struct Case {
    std::string claude;
    std::vector<EnvPair> env;
  };
  std::string missing = (dir_.path() / "no-such-claude").string();
  // One case is a full path to nothing. The other is a bare name with a PATH of just the test's
  // folder, which has no `claude` in it, so an installed one cannot be found by accident. The
  // message repeats the name as it was given.
  for (const auto& c : std::vector<Case>{{missing, {}}, {"claude", {{"PATH", dir_.path().string()}}}}) {
    auto result = run(c.env, {.prompt = "hi"}, c.claude);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(),
              fmt::format(
                  "Claude Code ({}) was not found: install it from Settings -> Setup, then restart Tarrowind",
                  c.claude));
  }
}

TEST_F(BotTurn, ProgramThatCannotStartGivesTheSystemsErrorUnderStart) {
  // The file exists, but mode 0644 gives nobody the right to execute it, so the start fails with
  // "Permission denied" even for root. That must not be reported as a program that was not found.
  auto not_executable = file("claude-not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod(not_executable.c_str(), 0644);
  auto result = run({}, {.prompt = "hi"}, not_executable.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), fmt::format("start {}: Permission denied", not_executable.string()));
  EXPECT_TRUE(events_.empty());
}

TEST_F(BotTurn, ASystemPromptPastTheCommandLineLimitReachesClaudeWhole) {
  // Past the longest argument Linux takes: the file carries it all the same.
  std::string system(vn_bot::kMaxArgBytes + 1, 'm');
  ASSERT_TRUE(run({}, {.append_system_prompt = system, .prompt = "hi"}));
  EXPECT_EQ(read_text(record_ / "system"), system);
  // None of the fixed arguments has four m in a row, so a match would mean that a piece of the
  // prompt got onto the command line. The message prints the size because the argument itself
  // could be huge.
  for (const auto& a : args())
    EXPECT_EQ(a.find("mmmm"), std::string::npos) << "on the command line: " << a.size();
}

TEST_F(BotTurn, LongMessageGoesThroughStandardInput) {
  // 600 * 1024 is 614400 bytes, well past the 64 KiB a Linux pipe holds by default, so the message
  // cannot be handed over in one go before claude starts reading.
  std::string prompt(600 * 1024, 'q');
  ASSERT_TRUE(run({}, {.prompt = prompt}));
  EXPECT_EQ(read_text(record_ / "stdin"), prompt);
}

TEST_F(BotTurn, MessageClaudeNeverReadIsAFailureUnlessItsExitSaysWhy) {
  std::string prompt(1024 * 1024, 'q');  // more than a pipe holds
  std::string out = R"({"type":"result","result":"nothing asked"})";
  // The fake leaves its input unread and exits without an error, so the unsent message is the one
  // sign of trouble and run_turn returns it as a failure. The output it did print still arrives as
  // events.
  auto result =
      run({{"FAKE_CLAUDE_DEAF", "1"}, {"FAKE_CLAUDE_STDOUT", file("out", out).string()}}, {.prompt = prompt});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().full().starts_with("send the message to claude: ")) << result.error().full();
  EXPECT_EQ(events_, (std::vector<BotEvent>{BotEvent::Done{"nothing asked", false}}));

  // Here the exit code and standard error explain why nothing was read, so the turn returns
  // success and gives that reason as its event instead of the failed sending.
  ASSERT_TRUE(run({{"FAKE_CLAUDE_DEAF", "1"},
                   {"FAKE_CLAUDE_STDERR", file("err", "error: unknown option '--tools'\n").string()},
                   {"FAKE_CLAUDE_EXIT", "1"}},
                  {.prompt = prompt}));
  EXPECT_EQ(events_, (std::vector<BotEvent>{BotEvent::Error{"error: unknown option '--tools'"}}));
}

TEST_F(BotTurn, ChattyStandardErrorNeitherStallsTheTurnNorFloodsTheError) {
  // 47 * 22310 is 1048570 bytes, just under a mebibyte and far more than a pipe holds. If standard
  // error were left unread until the output ended, the fake would block on it and the turn would
  // stall.
  std::string out;
  for (int i = 0; i < 2000; ++i)
    out += R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"x"}}})"
           "\n";
  // About a megabyte of whole lines, written before any output.
  ASSERT_TRUE(run({{"FAKE_CLAUDE_NOISE", std::to_string(47 * 22310)},
                   {"FAKE_CLAUDE_STDOUT", file("out", out).string()},
                   {"FAKE_CLAUDE_STDERR", file("err", "fatal: the last words\n").string()},
                   {"FAKE_CLAUDE_EXIT", "1"}},
                  {.prompt = "hi"}));
  // One Delta for each of the 2000 lines, then the Error.
  ASSERT_EQ(events_.size(), 2001u);
  // get() gives a null pointer if the last event is of another kind, so this is asserted before
  // the text is used.
  auto* error = events_.back().get<BotEvent::Error>();
  ASSERT_NE(error, nullptr);
  // What is kept of standard error is its end, at most 16 KiB, with the final line whole and some
  // of the noise before it.
  EXPECT_TRUE(error->text.ends_with("on standard error\nfatal: the last words"));
  EXPECT_LE(error->text.size(), 16u * 1024);
  EXPECT_TRUE(error->text.starts_with("a chatty line")) << "the kept lines start at a line's start";
}

TEST_F(BotTurn, GoneReceiverDropsEventsButTheOutputIsStillReadToItsEnd) {
  // Each line is 35 bytes with its line feed, 175000 in all, more than a pipe holds by default. A
  // turn that stopped reading once the receiver was gone would leave the fake unable to write the
  // rest.
  std::string out;
  for (int i = 0; i < 5000; ++i)
    out += R"({"type":"system","session_id":"s"})"
           "\n";
  write_text(dir_.path() / "out", out);
  // Set up by hand because run() makes its own channel and keeps the receiver until the turn is
  // over.
  env_ = {{"FAKE_CLAUDE_RECORD", record_.string()}, {"FAKE_CLAUDE_STDOUT", (dir_.path() / "out").string()}};
  claude_ = vn_bot_test::fake_claude().string();
  std::string cwd = work_.string();
  // The receiver is moved into an inner scope and destroyed there, so it is gone before the first
  // event, while the sender stays usable.
  auto [tx, rx] = vn::channel<BotEvent>();
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(vn_bot::run_turn({.cwd = cwd, .prompt = "hi", .claude = claude_, .env = env_}, tx));
}

TEST_F(BotTurn, ChildLeftHoldingThePipesDoesNotHoldTheTurn) {
  // The child left behind still holds the output pipe, so its end of file does not come when
  // claude exits. The turn has to finish on the exit itself and still deliver the line printed
  // before it.
  ASSERT_TRUE(run({{"FAKE_CLAUDE_LEAVE", "1"},
                   {"FAKE_CLAUDE_STDOUT", file("out", R"({"type":"result","result":"bye"})"
                                                      "\n")
                                              .string()}},
                  {.prompt = "hi"}));
  EXPECT_EQ(events_, (std::vector<BotEvent>{BotEvent::Done{"bye", false}}));
  std::string left = read_text(record_ / "left");
  // An empty text would make std::stoi throw. The test ends the child itself, since this turn
  // finished normally and is not expected to have stopped it.
  ASSERT_FALSE(left.empty());
  ::kill(std::stoi(left), SIGKILL);
}

TEST_F(BotTurn, TraceFileGetsEveryRawLine) {
  auto trace = dir_.path() / "trace.log";
  // The existing trace must be appended to and keep its mode. 0640 differs from the 0600 that a
  // new file gets, so a mode reset by the turn would show.
  write_text(trace, "earlier\n");
  ::chmod(trace.c_str(), 0640);
  auto fresh = dir_.path() / "fresh.log";
  std::string out = std::string(kRecorded) + "\n";

  struct Case {
    std::filesystem::path path;
    std::string before;
    mode_t mode;
  };
  for (const auto& c : std::vector<Case>{{trace, "earlier\n", 0640}, {fresh, "", 0600}}) {
    ::setenv("VN_BOT_TRACE", c.path.c_str(), 1);
    // The variable is removed again before anything is asserted, so a failure cannot leave tracing
    // on for the tests that follow.
    auto result = run({{"FAKE_CLAUDE_STDOUT", file("out", out).string()}}, {.prompt = "hi"});
    ::unsetenv("VN_BOT_TRACE");
    ASSERT_TRUE(result);
    std::string expected = out;
    // The one carriage return in the recording is dropped along with the line ending, and each
    // line is written with a plain line feed. Lines that give no event are in the trace too,
    // including the one that is not JSON.
    expected.replace(expected.find("\r\n"), 2, "\n");
    EXPECT_EQ(read_text(c.path), c.before + expected);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    // The mask leaves out the bits for the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
}

TEST_F(BotTurn, TraceThatCannotBeOpenedIsIgnored) {
  ::setenv("VN_BOT_TRACE", (dir_.path() / "no-folder" / "trace.log").c_str(), 1);
  // The trace path lies in a folder that does not exist, so opening it fails; the events must be
  // the same as without a trace.
  auto result = run({{"FAKE_CLAUDE_STDOUT", file("out", kRecorded).string()}}, {.prompt = "hi"});
  ::unsetenv("VN_BOT_TRACE");
  ASSERT_TRUE(result);
  EXPECT_EQ(events_, kRecordedEvents);
}

}  // namespace
