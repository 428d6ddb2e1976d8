// The bot's direct commands with the real bash: what comes back of a command's output and exit,
// the time limit reaching everything the command started, and the call from the tool to the
// conversation through the approval's decision.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "vendrel/agents/direct_command.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/shell.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
using vn_core::store::Store;

// Flattens a result into one string, so a single comparison covers exit code, output and error
// alike: exit 3 with "out\nerr\n" reads "exit 3: out\nerr\n", and a command that gave no result
// starts with "error: ".
std::string describe(const std::expected<event::CommandOutput, std::string>& r) {
  if (!r) return "error: " + r.error();
  return fmt::format("exit {}: {}", r->exit, r->output);
}

// Standard input of this process replaced by a pipe nobody writes to, for as long as it lives: a
// command that inherited it would wait forever.
class OpenStdin {
 public:
  // The real standard input is duplicated first, because the dup2 below closes descriptor 0 and
  // the destructor needs a copy to put back.
  OpenStdin() {
    saved_ = ::dup(0);
    int p[2];
    if (::pipe(p) == 0) {
      ::dup2(p[0], 0);
      ::close(p[0]);
      // The write end stays open on purpose: once it closed, a reader would see end of file and a
      // command that inherited this input would finish as if nothing were wrong.
      writer_ = p[1];
    }
  }
  ~OpenStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
    // Still -1 when the pipe could not be made, and then there is nothing to close.
    if (writer_ >= 0) ::close(writer_);
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST(DirectCommand, OutputAndExitOfTheShell) {
  vn::TempDir dir = *vn::TempDir::create();
  // Stays in place for all the cases below. The "cat" case depends on it: with this pipe
  // inherited, cat would block until the 20 s limit instead of reaching "after-cat".
  OpenStdin open_stdin;
  const std::string e_acute = "\xC3\xA9";
  std::string many_e;
  // 8000 characters of two bytes each, 16000 bytes. The matching case prints 9000 of them, so a
  // cut at 8000 bytes would leave 4000 characters and fail.
  for (int i = 0; i < 8000; ++i) many_e += e_acute;
  struct Case {
    const char* name;
    std::string command;
    std::string want;
  };
  // A command ending in a comment or a backslash shows whether anything joined to its end changes
  // its meaning: text on the same line would vanish into the comment, and a newline after the
  // backslash would make it a line continuation, losing the "\" expected in the output. The "b"
  // after the replacement character is a literal of its own because \xBD would otherwise take it
  // as another hex digit.
  const Case cases[] = {
      {"both streams and the exit code", "echo out; echo err >&2; exit 3", "exit 3: out\nerr\n"},
      {"standard error before a comment", "echo to-stderr >&2 # a comment", "exit 0: to-stderr\n"},
      {"standard error before a trailing backslash", "echo one >&2 \\", "exit 0: one \\\n"},
      {"standard input is empty", "cat; echo after-cat", "exit 0: after-cat\n"},
      {"invalid UTF-8 is replaced, not lost", "printf 'a\\377b'",
       "exit 0: a\xEF\xBF\xBD"
       "b"},
      {"a signal gives -1", "echo before; kill -9 $$", "exit -1: before\n"},
      {"cut at 8000 characters", "head -c 9000 /dev/zero | tr '\\0' y", "exit 0: " + std::string(8000, 'y')},
      {"cut at characters, not bytes", "i=0; while [ $i -lt 9000 ]; do printf '\\303\\251'; i=$((i+1)); done",
       "exit 0: " + many_e},
      {"runs in the folder", "pwd", "exit 0: " + std::filesystem::canonical(dir.path()).string() + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(run_shell_command(dir.path().string(), c.command, 20s)), c.want) << c.name;
  }
}

// The shell that runs an approved command reads it as the approval rules do: the words they
// approved are the arguments the command gets, and nothing more runs.
TEST(DirectCommand, TheWordsApprovedAreTheWordsRun) {
  const std::vector<std::string> commands = {
      "printf '<%s>' $'don\\'t; echo X #'",
      "printf '<%s>' $'a\\x41\\tb' $\"c\"",
      "printf '<%s>' 'a\nb' x\\",
  };
  for (const auto& command : commands) {
    vn::shell::Reading r = vn::shell::read(command);
    // The words are worth comparing only when the reader is sure of the whole command.
    ASSERT_TRUE(r.sure()) << command;
    std::string want = "exit 0: ";
    auto words = r.words();
    // Words 0 and 1 are printf and its format, and printf repeats the format for each further
    // argument. The second command thus prints one bracketed group for the $'...' word and then
    // "<c>", which shows where each argument begins and ends.
    for (size_t i = 2; i < words.size(); ++i) want += "<" + words[i] + ">";
    EXPECT_EQ(describe(run_shell_command("/", command, 20s)), want) << command;
  }
  // The expected text is written out here instead of being taken from the reader, so this holds
  // even if reader and test agreed on a wrong split. Ending the quote at \' would run a second
  // echo.
  EXPECT_EQ(describe(run_shell_command("/", "echo $'don\\'t; echo X #'", 20s)), "exit 0: don't; echo X #\n");
}

TEST(DirectCommand, ChattyStandardErrorIsDrainedWhileTheCommandRuns) {
  // 1 MiB on standard error alone: a pipe read only at the end would fill and hold the command
  // until its time limit.
  auto started = std::chrono::steady_clock::now();
  auto r = run_shell_command("/", "head -c 1048576 /dev/zero | tr '\\0' z >&2; echo done", 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit, 0);
  // The output is cut at 8000 characters, so the "done" echoed after the flood is not in it; the
  // exit code of 0 tells that the command got to its end.
  EXPECT_EQ(r->output, std::string(8000, 'z'));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(DirectCommand, TimeLimitKillsTheCommandWithEverythingItStarted) {
  vn::TempDir dir = *vn::TempDir::create();
  const auto pidfile = dir.path() / "pid";
  // The shell records its background child's pid, then waits on it, so the limit strikes while
  // both run. The 1500 ms limit is reported in whole seconds, as 1 s.
  auto r = run_shell_command(dir.path().string(), "sleep 200 & echo $! > pid; wait", 1500ms);
  EXPECT_EQ(describe(r), "error: timed out after 1 s");
  auto pid_text = vn::read_file(pidfile);
  ASSERT_TRUE(pid_text);
  const pid_t sleeper = std::stoi(std::string(vn::trim(*pid_text)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Signal 0 only asks whether the pid exists. A killed process still counts until it is reaped,
  // hence the polling for up to 10 s instead of one check.
  while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(sleeper, 0), 0) << "the command's background sleep outlived the limit";

  // A folder that does not exist is an error carrying the system's own text, not an exit code from
  // the shell.
  auto missing = run_shell_command((dir.path() / "gone").string(), "true", 5s);
  EXPECT_EQ(describe(missing), "error: " + std::string(std::strerror(ENOENT)));
}

// Plays both the approval and the window's event loop around a real view with an in-memory store:
// call() makes the tool call and decides it, finish() then applies the event that the command's
// thread sent.
class DirectCommandCall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::in_memory();
    ASSERT_TRUE(store);
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto [tx, rx] = vn::channel<AgentEvent>();
    view_->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
    // The test keeps the receiving end, so a finished command changes nothing in the view until
    // finish() handles its event.
    events_ = std::move(rx);
    auto project = store_().add_project(dir_.path().string(), "p", "main");
    bot_ = *store_().create_bot("Ada", "");
    session_ =
        *store_().create_session(*project, bot_, "s", "task", "feat", "main", dir_.path().string(), "Codex");
  }
  Store& store_() { return view_->core.store; }
  void set_direct(bool on) {
    // Reads the stored bot and changes one field, so saving it keeps the rest as it was.
    auto bot = *store_().bot(bot_);
    bot.direct = on;
    ASSERT_TRUE(store_().save_bot(bot));
  }
  // One run_command call; the approval gets `decide` (nullopt: the sender is dropped). Returns the
  // reply given at once, if any.
  std::optional<ToolResult> call(std::string scope, vn::Json args,
                                 std::optional<vn_engine::Decision> decide) {
    auto [reply, answer] = vn::reply_channel<ToolResult>();
    answer_ = std::move(answer);
    // Emptied for each call, so a test sees the requests of its latest call alone.
    requests_.clear();
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    handle_run_command(*view_, scope, args, std::move(reply), cx,
                       [&](view::AppView&, int64_t session, vn_engine::PermissionRequest request,
                           vn::ReplySender<vn_engine::Decision> decision, vn_ui::Context&) {
                         EXPECT_EQ(session, session_);
                         requests_.push_back(std::move(request));
                         // With no decision the sender is destroyed unsent when this callback
                         // returns, which is how a dropped approval looks to the waiting side.
                         if (decide) decision.send(*decide);
                       });
    // Does not wait: a refusal has been sent by now, while nullopt means the answer will come
    // through finish().
    return answer_.try_recv();
  }
  // Applies the CommandDone the thread sends and returns the bot's answer.
  std::optional<ToolResult> finish() {
    // Gives up after 30 s, so a lost event fails the test instead of hanging it.
    auto e = events_.recv_timeout(30s);
    if (!e) return std::nullopt;
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    handle_agent_event(*view_, std::move(*e), cx);
    return answer_.try_recv();
  }
  std::string last_message() {
    auto messages = store_().messages(session_);
    if (!messages || messages->empty()) return "";
    return vn::json_string(messages->back().body, "text");
  }

  vn::TempDir dir_ = *vn::TempDir::create();
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  vn::Receiver<AgentEvent> events_;
  vn::ReplyReceiver<ToolResult> answer_;
  std::vector<vn_engine::PermissionRequest> requests_;
  int64_t bot_ = 0;
  int64_t session_ = 0;
};

TEST_F(DirectCommandCall, RefusalsAreAnsweredAtOnceWithoutAnApproval) {
  const std::string scope = fmt::format("bot/{}", session_);
  // Scope and command are both valid here, which leaves the bot's own setting as the reason for
  // the refusal.
  EXPECT_EQ(call(scope, vn::Json::parse(R"({"command":"ls"})"), vn_engine::Decision::AllowOnce)->error(),
            "Direct action is off for this bot: delegate to an engine.");
  set_direct(true);
  struct Case {
    std::string scope;
    vn::Json args;
    std::string error;
  };
  const Case cases[] = {
      {"bot/x", vn::Json::parse(R"({"command":"ls"})"), "unknown scope bot/x"},
      {"other/1", vn::Json::parse(R"({"command":"ls"})"), "unknown scope other/1"},
      {scope, vn::Json::parse(R"({"command":"   "})"), "command is required"},
      {scope, vn::Json::parse(R"({"command":5})"), "command is required"},
  };
  for (const auto& c : cases) {
    auto r = call(c.scope, c.args, vn_engine::Decision::AllowOnce);
    // Two checks in one: a reply came at once, and it holds an error.
    ASSERT_TRUE(r && !*r) << c.scope;
    EXPECT_EQ(r->error(), c.error);
  }
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(store_().messages(session_)->empty());
}

TEST_F(DirectCommandCall, AnAllowedCommandRunsInTheWorktreeAndIsPosted) {
  set_direct(true);
  ASSERT_TRUE(vn::write_file_atomic(dir_.path() / "marker.txt", "here"));
  const std::string scope = fmt::format("bot/{}", session_);
  EXPECT_FALSE(call(scope, vn::Json::parse(R"({"command":"  cat marker.txt; exit 4  "})"),
                    vn_engine::Decision::AllowOnce));
  ASSERT_EQ(requests_.size(), 1u);
  // The blanks around the command are gone before the approval is asked for, so the text approved
  // is the text run and posted.
  EXPECT_EQ(requests_[0], direct_command_request("cat marker.txt; exit 4"));
  EXPECT_EQ(requests_[0].kind, "execute");
  auto r = finish();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->dump(), R"({"exit":4,"output":"here"})");
  // The marker file has no final newline, yet the closing fence stands on a line of its own, so
  // the message supplies the break.
  EXPECT_EQ(last_message(), "```\n$ cat marker.txt; exit 4\nhere\n```\nexit 4");
  EXPECT_EQ(store_().events(session_)->back().text, "Bot ran: cat marker.txt; exit 4");

  // Refused, or the approval dropped without an answer: nothing runs.
  for (std::optional<vn_engine::Decision> decide :
       {std::optional(vn_engine::Decision::Reject), std::optional<vn_engine::Decision>()}) {
    // Even a rejection gives no immediate reply; it arrives as an event like a finished command,
    // with the same error for both ways of not allowing it.
    EXPECT_FALSE(call(scope, vn::Json::parse(R"({"command":"touch ran.txt"})"), decide));
    auto refused = finish();
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error(), "`touch ran.txt` could not run: The user did not allow this command.");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ran.txt"));
  }
}

}  // namespace
}  // namespace vendrel::agents
