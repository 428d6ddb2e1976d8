/*
 * Starts real programs on pseudo-terminals and checks what they were given, what they print and
 * how they end. Every test builds an `Env` first, because it points the process-wide environment
 * at a temporary folder before anything is spawned. Tests that need the output go through
 * `ShellDriver`, pumping until a text appears or the output ends and then looking at the raw bytes
 * or the screen. The others spawn a `PtySession` directly and check its error, its handles or its
 * child's exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "support/shell_driver.hpp"
#include "vn_base/fs.hpp"
#include "vn_term/pty.hpp"

namespace fs = std::filesystem;
using namespace vn_term::pty;
using vn_term::test_support::ShellDriver;
using namespace std::chrono_literals;

namespace {

// `tmp` must stay the first member: `home` and `show` are built from its path, and members are
// initialised in declaration order. The variables set here are not restored afterwards, and SHELL
// is left alone, so a test that depends on SHELL sets or unsets it itself.
struct Env {
  vn::TempDir tmp = *vn::TempDir::create("vn-pty-test");
  fs::path home = tmp.path() / "home";
  fs::path show = tmp.path() / "show";
  Env() {
    vn::ignore_sigpipe();
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VN_CACHE_DIR", (tmp.path() / "cache").c_str(), 1);
    // The script reports what it was started with. `$*` joins the arguments with spaces, so "a b"
    // and "c" come out as ARGS[a b c]. `${ZDOTDIR-none}` gives "none" only when the variable is
    // unset; a set but empty one would print as nothing.
    EXPECT_TRUE(
        vn::write_file_atomic(show,
                              "#!/bin/sh\n"
                              "printf 'ARGS[%s]\\n' \"$*\"\n"
                              "printf 'CWD[%s]\\n' \"$PWD\"\n"
                              "printf 'ENV[%s|%s|%s|%s]\\n' \"$TERM\" \"$COLORTERM\" \"$TERM_PROGRAM\" "
                              "\"${ZDOTDIR-none}\"\n",
                              0755));
  }
};

TEST(Pty, ProgramArgumentsFolderAndEnvironment) {
  Env env;
  fs::path work = env.tmp.path() / "work dir";
  fs::create_directories(work);
  struct Case {
    const char* what;
    // nullopt means SHELL is unset for the case, not left as it was.
    std::optional<std::string> shell_var;
    PtyConfig config;
    // Lines that must be on the screen at the end; whatever else the script prints is not checked.
    std::vector<std::string> want;
  } cases[] = {
      {"login shell from SHELL", env.show.string(), {}, {"ARGS[-l]", "CWD[" + env.home.string() + "]"}},
      {"given shell gets no -l", std::nullopt, {.shell = env.show.string()}, {"ARGS[]"}},
      {"arguments as given",
       std::nullopt,
       {.args = {"a b", "c"}, .shell = env.show.string()},
       {"ARGS[a b c]"}},
      {"arguments with SHELL", env.show.string(), {.args = {"x"}}, {"ARGS[x]"}},
      {"folder", std::nullopt, {.shell = env.show.string(), .cwd = work}, {"CWD[" + work.string() + "]"}},
      {"terminal variables",
       std::nullopt,
       {.shell = env.show.string()},
       {"ENV[xterm-256color|truecolor|vendrel|none]"}},
      {"caller's TERM wins",
       std::nullopt,
       {.env = {{"TERM", "dumb"}}, .shell = env.show.string()},
       {"ENV[dumb|truecolor|vendrel|none]"}},
      {"integration skips other shells",
       std::nullopt,
       {.shell = env.show.string(), .shell_integration = true},
       {"ENV[xterm-256color|truecolor|vendrel|none]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Done for every case, since the value set for the previous one would otherwise still be in
    // the environment.
    if (c.shell_var) {
      ::setenv("SHELL", c.shell_var->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
    auto shell = ShellDriver::start(c.config);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(shell->pump_to_end());
    for (const auto& line : c.want) EXPECT_TRUE(shell->screen_contains(line)) << line << "\n" << shell->raw();
    // Holds for the case that asks for integration too, as its program is not a shell the
    // integration handles.
    EXPECT_FALSE(shell->session().ask_nonce());
  }
}

TEST(Pty, DefaultProgramIsALoginZsh) {
  Env env;
  ::unsetenv("SHELL");
  auto session = PtySession::spawn({.args = {}}, 80, 24);
  ASSERT_TRUE(session) << fmt::format("{:#}", session.error());
  EXPECT_EQ(session->program(), "/bin/zsh");
  EXPECT_EQ(session->args(), std::vector<std::string>{"-l"});
  ::setenv("SHELL", "/bin/sh", 1);
  auto from_var = PtySession::spawn({}, 80, 24);
  ASSERT_TRUE(from_var);
  EXPECT_EQ(from_var->program(), "/bin/sh");
  EXPECT_EQ(from_var->args(), std::vector<std::string>{"-l"});
  ::setenv("SHELL", "/bin/\xff", 1);  // not UTF-8: the default again
  auto not_utf8 = PtySession::spawn({}, 80, 24);
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(not_utf8->program(), "/bin/zsh");
}

// `resize` takes columns then rows, while `stty size` prints rows then columns: `resize(120, 40)`
// shows as "40 120". Each `read x` holds the script until a return is typed, so the new size is in
// place before the next `stty size` runs.
TEST(Pty, SizeFollowsTheResizersAndTheLastOneWins) {
  Env env;
  auto shell = ShellDriver::start(
      {.args = {"-c", "stty size; read x; stty size; read x; stty size"}, .shell = "/bin/sh"}, 100, 30);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->wait_for_text("30 100"));
  Resizer first = shell->session().resizer();
  Resizer second = shell->session().resizer();
  ASSERT_TRUE(first.resize(120, 40));
  shell->type("\r");
  ASSERT_TRUE(shell->wait_for_text("40 120")) << shell->raw();
  // Both resizes happen while the script waits in `read`, so only the later one, from the other
  // resizer, can show: "10 70".
  ASSERT_TRUE(first.resize(90, 20));
  ASSERT_TRUE(second.resize(70, 10));
  shell->type("\r");
  ASSERT_TRUE(shell->wait_for_text("10 70")) << shell->raw();
}

TEST(Pty, ProgramThatCannotStartIsAnError) {
  Env env;
  struct Case {
    const char* what;
    PtyConfig config;
  } cases[] = {
      {"missing program", {.shell = "/nonexistent/program"}},
      {"missing program on PATH", {.shell = "no-such-program-here"}},
      {"missing folder", {.shell = "/bin/sh", .cwd = env.tmp.path() / "nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = PtySession::spawn(c.config, 80, 24);
    ASSERT_FALSE(session);
    // A missing program and a missing folder both fail in `spawn` itself with the same text, not
    // later as an exit status of the child.
    EXPECT_EQ(fmt::format("{:#}", session.error()), "spawn shell: No such file or directory");
  }
}

TEST(Pty, ReaderAndWriterAreTakenOnce) {
  Env env;
  auto session = PtySession::spawn({.args = {"-c", "exit 0"}, .shell = "/bin/sh"}, 80, 24);
  ASSERT_TRUE(session);
  // The taken handle is destroyed at the end of this statement, yet the later take still fails:
  // taking counts once, whether or not the handle lives on.
  EXPECT_TRUE(session->take_reader());
  EXPECT_TRUE(session->take_writer());
  auto reader = session->take_reader();
  auto writer = session->take_writer();
  ASSERT_FALSE(reader);
  ASSERT_FALSE(writer);
  EXPECT_EQ(reader.error().message(), "pty reader taken");
  EXPECT_EQ(writer.error().message(), "pty writer taken");
  auto status = session->child().wait_timeout(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Pty, KillEndsTheProgramAndItsChildren) {
  Env env;
  // The shell stays in `wait` with a background child, so there are two processes holding the
  // terminal when the kill comes.
  auto shell = ShellDriver::start({.args = {"-c", "sleep 300 & echo started; wait"}, .shell = "/bin/sh"});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->wait_for_text("started"));
  ASSERT_TRUE(shell->session().kill());
  auto status = shell->session().child().wait_timeout(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGHUP);
  // The whole process group got the hang-up: the terminal's output ends.
  EXPECT_TRUE(shell->pump_to_end());
  // The child has already been waited for, so there is no process left to signal and the call
  // reports an error.
  auto again = shell->session().kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "kill shell");
}

// Gone, or a zombie its new parent has not reaped yet.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. A failure other than
  // ESRCH, such as a lack of permission, means it is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = vn::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The process can vanish between the two checks, so an unreadable stat file counts as gone.
  if (!stat) return true;
  // The state letter follows the command name, which is in parentheses and may itself contain one,
  // hence the search from the end. In "123 (sh) Z 1" the last ')' is at 7 and the state at 9.
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || stat->substr(paren + 2, 1) == "Z";
}

// Polls, because the helper is not this process's own child and cannot be waited for. The
// processes are checked before the clock, so even a zero limit gets one look.
bool wait_gone(std::initializer_list<pid_t> pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::all_of(pids.begin(), pids.end(), process_gone)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Pty, DroppingTheSessionKillsWhatOutlivesTheHangUp) {
  Env env;
  // A program that takes the hang-up and runs on, as a wedged one does, with a helper it started
  // in its group that ignores it too.
  auto shell = ShellDriver::start(
      {.args = {"-c", "trap '' HUP; sleep 300 & echo \"helper:$!:\"; while :; do sleep 1; done"},
       .shell = "/bin/sh"});
  ASSERT_TRUE(shell);
  // The closing colon keeps a pid that has only partly arrived from matching: "helper:12" is not
  // taken for the start of "helper:1234:".
  const std::regex said("helper:([0-9]+):");
  ASSERT_TRUE(shell->pump_until([&] { return std::regex_search(shell->raw(), said); })) << shell->raw();
  std::smatch m;
  // The match results point into the searched string, so it needs a copy that outlives them.
  const std::string raw = shell->raw();
  ASSERT_TRUE(std::regex_search(raw, m, said));
  const pid_t helper = std::stoi(m[1].str());
  // Read before the session is moved away below.
  const pid_t program = shell->session().child().pid();
  // Shows the helper was alive, without which finding it gone later would prove nothing.
  ASSERT_FALSE(process_gone(helper));

  { PtySession dropped = std::move(shell->session()); }
  // The grace period is part of the limit because a program that ignores the hang-up may run that
  // long before it is killed.
  EXPECT_TRUE(wait_gone({program, helper}, kHangupGrace + 20s))
      << "program " << (process_gone(program) ? "gone" : "running") << ", helper "
      << (process_gone(helper) ? "gone" : "running");
}

TEST(Pty, WriterNeverBlocksOnAProgramThatDoesNotRead) {
  Env env;
  auto session = PtySession::spawn({.args = {"-c", "sleep 300"}, .shell = "/bin/sh"}, 80, 24);
  ASSERT_TRUE(session);
  auto writer = session->take_writer();
  ASSERT_TRUE(writer);
  // Far more than the terminal's input buffer holds: queued, not waited for.
  std::string big(1 << 20, 'x');
  // Four writes of 1 MiB each, to a program that never reads its input; a blocking write would
  // hang the test here.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(writer->write(big));
  ASSERT_TRUE(session->kill());
  ASSERT_TRUE(session->child().wait_timeout(20s));
}

TEST(Pty, WriterKeepsTheOrderOfBytesWrittenStraightAndQueued) {
  Env env;
  const fs::path got = env.tmp.path() / "got";
  constexpr size_t kTotal = 1 << 20;
  // Raw mode stops the terminal from editing or echoing the input. "ready" is printed only after
  // it is set, so no byte is sent too early, and `head` ends after exactly `kTotal` bytes.
  auto shell = ShellDriver::start(
      {.args = {"-c", fmt::format("stty raw -echo; echo ready; head -c {} > '{}'; echo done", kTotal,
                                  got.string())},
       .shell = "/bin/sh"});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->wait_for_text("ready"));
  // Small pieces go straight to the terminal while its buffer has room; after a large one fills
  // it, the next ones queue behind it until the program has read it.
  std::string sent;
  for (size_t i = 0; sent.size() < kTotal; ++i) {
    // Every ninth piece, from the first on, is 30000 bytes and the rest are 1 to 13. The cap on
    // what remains makes the sum exactly `kTotal`; with less, `head` would wait for more.
    const size_t n = std::min(kTotal - sent.size(), i % 9 == 0 ? size_t{30000} : 1 + i % 13);
    std::string piece;
    // Each piece starts seven letters further on than the one before, so swapped pieces change the
    // text. Piece 1 is "hi", piece 2 is "opq".
    for (size_t k = 0; k < n; ++k) piece.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
    shell->type(piece);
    sent += piece;
  }
  ASSERT_TRUE(shell->wait_for_text("done")) << shell->raw();
  auto written = vn::read_file(got);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), sent.size());
  // Compared as a bool so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(*written == sent);
}

TEST(Pty, UnusableCacheFolderStartsTheShellWithoutIntegration) {
  Env env;
  // A regular file stands where the cache folder should be, so creating folders below it must
  // fail.
  ASSERT_TRUE(vn::write_file_atomic(env.tmp.path() / "file", "x"));
  ::setenv("VN_CACHE_DIR", (env.tmp.path() / "file").c_str(), 1);
  fs::path err_file = env.tmp.path() / "stderr";
  // Keeps the real stderr, to be put back once the spawn has written its message to the file.
  int saved = ::dup(2);
  {
    // The descriptor closes at the end of the block; the copy on 2 keeps the file open.
    vn::Fd f(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(f.get(), 2);
  }
  auto session = PtySession::spawn({.args = {"-f", "-c", "print -r -- started ${ZDOTDIR-none}"},
                                    .shell = "/usr/bin/zsh",
                                    .shell_integration = true},
                                   80, 24);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(session) << fmt::format("{:#}", session.error());
  EXPECT_FALSE(session->ask_nonce());
  auto err = vn::read_file(err_file);
  ASSERT_TRUE(err);
  // The whole of stderr is compared, so the message must appear once and alone.
  EXPECT_EQ(*err, fmt::format("shell integration disabled: create {}/shell/zsh: Not a directory\n",
                              (env.tmp.path() / "file").string()));
  auto status = session->child().wait_timeout(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Pty, ProgramsThatQueryTheTerminalGetAnswers) {
  Env env;
  // Raw mode, then device attributes and a cursor position report; each answer is read back
  // byte by byte. Without answers the reads would wait for ever.
  const char* script =
      "stty raw -echo; "
      "printf '\\033[c'; da=$(dd bs=1 count=7 2>/dev/null | od -An -tx1); "
      "printf '\\033[5;10H\\033[6n'; cpr=$(dd bs=1 count=7 2>/dev/null | od -An -tx1); "
      "printf '\\033[18t'; size=$(dd bs=1 count=10 2>/dev/null | od -An -c); "
      "stty sane; printf '\\r\\nDA:%s\\r\\nCPR:%s\\r\\nSIZE:%s\\r\\n' \"$da\" \"$cpr\" \"$size\"";
  auto shell = ShellDriver::start({.args = {"-c", script}, .shell = "/bin/sh"}, 100, 30);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->pump_to_end()) << shell->raw();
  // The seven bytes `dd` reads are ESC [ ? 1 ; 2 c.
  EXPECT_TRUE(shell->screen_contains("DA: 1b 5b 3f 31 3b 32 63")) << shell->raw();
  // The script moves the cursor to row 5, column 10 before asking, so the answer is ESC [ 5 ; 1 0
  // R, again seven bytes.
  EXPECT_TRUE(shell->screen_contains("CPR: 1b 5b 35 3b 31 30 52")) << shell->raw();
  // Rows come before columns, 30 then 100, for a terminal started as 100 by 30. The ten bytes read
  // stop just before the final letter of the answer.
  EXPECT_TRUE(shell->screen_contains("SIZE: 033   [   8   ;   3   0   ;   1   0   0")) << shell->raw();
}

}  // namespace
