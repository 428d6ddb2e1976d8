#include "vn_base/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <future>
#include <thread>

#include "vn_base/fs.hpp"
#include "vn_base/process_path.hpp"

using namespace std::chrono_literals;
using vn::process::Command;

namespace {

Command sh(std::string script) {
  return Command({"sh", "-c", std::move(script)});
}

// Alive and not a zombie (an orphan's zombie may wait for a reaper that never comes here).
bool live_pid(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// Waits (with a deadline) for a killed process outside our reach to be gone: its reaper is
// init or a subreaper, not us.
bool gone_in_time(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (live_pid(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return !live_pid(pid);
}

TEST(Process, ChattyChildOnBothPipesDoesNotDeadlock) {
  // 4 MiB on each pipe, interleaved, well beyond the 64 KiB pipe buffers.
  auto out = vn::process::run(
      sh("head -c 4194304 /dev/zero | tr '\\0' a & head -c 4194304 /dev/zero | tr '\\0' b >&2; wait"));
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(out->out.size(), 4194304u);
  EXPECT_EQ(out->err.size(), 4194304u);
  EXPECT_EQ(out->out.find_first_not_of('a'), std::string::npos);
  EXPECT_TRUE(out->status.success());
}

TEST(Process, StandardErrorCanShareTheOutputPipeInOrder) {
  // The shell's own redirections stay the command's: a trailing comment or an unfinished line
  // cannot swallow the joining, because the joining is not part of the command text.
  Command cmd = sh("echo one; echo two >&2; echo three # a comment");
  cmd.err = vn::process::Stdio::Stdout;
  auto out = vn::process::run(cmd, {.timeout = 10s});
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(out->out, "one\ntwo\nthree\n");
  EXPECT_EQ(out->err, "");

  // 1 MiB on standard error alone is drained while the child runs.
  Command chatty = sh("head -c 1048576 /dev/zero >&2; echo done");
  chatty.err = vn::process::Stdio::Stdout;
  auto big = vn::process::run(chatty, {.timeout = 20s});
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->timed_out);
  EXPECT_EQ(big->out.size(), 1048576u + 5);

  Command wrong = sh("true");
  wrong.out = vn::process::Stdio::Stdout;
  EXPECT_FALSE(vn::process::Child::spawn(wrong));
}

TEST(Process, InputIsWrittenWhileOutputIsRead) {
  std::string big(3 << 20, 'x');
  big += "END";
  auto out = vn::process::run(Command({"cat"}), {.input = big});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, big);
  // Without input the child reads the null device and sees end of file at once.
  auto empty = vn::process::run(Command({"cat"}), {.timeout = 10s});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
  EXPECT_FALSE(empty->timed_out);
}

TEST(Process, SilenceLimitCountsFromTheLatestOutput) {
  // Output keeps coming for longer than the silence allowed, then stops: only the silence ends it.
  Command cmd = sh("for i in 1 2 3 4; do echo $i; sleep 0.4; done; sleep 300");
  cmd.new_group = true;
  auto out = vn::process::run(cmd, {.silence = 1s});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->out, "1\n2\n3\n4\n");
  EXPECT_EQ(out->status.signal, SIGKILL);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  auto pidfile = dir->path() / "grandchild";
  // The child ignores SIGTERM and leaves a grandchild holding the pipes.
  Command cmd =
      sh(fmt::format("trap '' TERM; sleep 300 & echo $! > {}; echo started; wait", pidfile.string()));
  cmd.new_group = true;
  auto out = vn::process::run(cmd, {.timeout = 300ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->out, "started\n");
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(out->status.describe(), "signal: 9 (SIGKILL)");
  auto pid_text = vn::read_file(pidfile);
  ASSERT_TRUE(pid_text);
  pid_t grandchild = std::stoi(*pid_text);
  // The grandchild got SIGKILL with its group.
  EXPECT_TRUE(gone_in_time(grandchild));
}

TEST(Process, ChildThatExitsIsNotWaitedOutByWhatItLeftRunning) {
  // No time limit: the child exits at once, but a background grandchild keeps both pipes open.
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "own group" : "our group");
    Command cmd = sh("sleep 300 & echo $!; echo done >&2");
    cmd.new_group = group;
    auto out = vn::process::run(cmd);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_FALSE(out->timed_out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->err, "done\n");
    pid_t grandchild = std::stoi(out->out);
    if (group) {
      // The child's own group ends with it: the leftover was killed before the child was reaped.
      EXPECT_TRUE(gone_in_time(grandchild));
    } else {
      EXPECT_TRUE(live_pid(grandchild));  // not ours to kill: it shares this process's group
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(Process, SinksTakeOutputAsItComesAndCanStopAStream) {
  // Each stream goes to its own sink, in order and whole; the strings of the result stay empty.
  std::string seen_out, seen_err;
  auto out = vn::process::run(sh("head -c 300000 /dev/zero | tr '\\0' o; echo e1 >&2; echo e2 >&2"),
                              {.on_stdout = [&](std::string_view b) { return seen_out.append(b), true; },
                               .on_stderr = [&](std::string_view b) { return seen_err.append(b), true; }});
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(seen_out, std::string(300000, 'o'));
  EXPECT_EQ(seen_err, "e1\ne2\n");
  EXPECT_TRUE(out->out.empty());
  EXPECT_TRUE(out->err.empty());

  // A sink that refuses more closes that pipe: a child still writing to it gets EPIPE and the
  // run ends instead of draining it forever.
  size_t taken = 0;
  auto stopped = vn::process::run(sh("yes"), {.timeout = 60s, .on_stdout = [&](std::string_view b) {
                                                taken += b.size();
                                                return taken < 100000;
                                              }});
  ASSERT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
  EXPECT_FALSE(stopped->timed_out);
  EXPECT_GE(taken, 100000u);
}

TEST(Process, InputCountAndAChildStartedByTheCaller) {
  // All input taken: the count says so.
  auto whole = vn::process::run(Command({"cat"}), {.input = std::string(200000, 'i')});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->input_written, 200000u);
  EXPECT_FALSE(whole->input_error);

  // A child that reads one byte and ends took less than it was given.
  auto quitter = vn::process::run(sh("head -c 1 >/dev/null"), {.input = std::string(8 << 20, 'i')});
  ASSERT_TRUE(quitter);
  EXPECT_LT(quitter->input_written, size_t{8 << 20});

  // communicate() on a child the caller started.
  Command cmd = sh("cat; exit 4");
  cmd.in = vn::process::Stdio::Pipe;
  auto child = vn::process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  auto out = vn::process::communicate(*child, {.input = "hello"});
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(out->out, "hello");
  EXPECT_EQ(out->status.describe(), "exit status: 4");
  EXPECT_TRUE(child->reaped());
}

TEST(Process, SigpipeIsIgnoredFromTheStartAndInputToAQuitterEnds) {
  // Nothing in this test program asks for it: linking the library is enough.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // The child ends without reading 8 MiB of input: writing the rest fails with EPIPE, which
  // neither kills this process nor fails the run.
  auto out = vn::process::run(sh("head -c 1 >/dev/null; echo read"), {.input = std::string(8 << 20, 'i')});
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(out->out, "read\n");
  EXPECT_TRUE(out->status.success());
}

TEST(Process, DescriptorsAreNotInheritedByChildren) {
  // A pipe of ours must not leak into a child: were the write end inherited, our reader would
  // never see end of file while that child lives.
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto [r, w] = std::move(*pipe);
  Command cmd({"sleep", "300"});
  cmd.out = vn::process::Stdio::Null;
  cmd.err = vn::process::Stdio::Null;
  auto child = vn::process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  w.reset();
  pollfd p{r.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the child holds our pipe's write end";
  EXPECT_EQ(vn::read_some(r.get()).value(), "");
}

TEST(Process, MissingFolderIsNotAMissingProgram) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  auto gone = vn::process::run(Command({"true"}).dir(dir->path() / "gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "No such file or directory");
  EXPECT_FALSE(gone.error().is_not_found());
  auto found = vn::process::run(Command({"true"}).dir(dir->path()));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->status.success());
}

TEST(Process, ExitDescriptions) {
  struct Case {
    std::string script;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"exit 0", "exit status: 0"},
                                         {"exit 3", "exit status: 3"},
                                         {"kill -TERM $$", "signal: 15 (SIGTERM)"},
                                         {"kill -INT $$", "signal: 2 (SIGINT)"}}) {
    auto out = vn::process::run(sh(c.script));
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->status.describe(), c.want) << c.script;
  }
  vn::process::ExitStatus core{.code = -1, .signal = SIGSEGV, .core_dumped = true};
  EXPECT_EQ(core.describe(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Process, EnvironmentFolderAndMissingProgram) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  Command cmd = sh("printf '%s|%s|%s' \"$PWD\" \"$VN_A\" \"${HOME-unset}\"");
  cmd.dir(dir->path()).set_env("VN_A", "one two").unset_env("HOME");
  auto out = vn::process::run(cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, fmt::format("{}|one two|unset", dir->path().string()));

  auto missing = vn::process::run(Command({"vn-no-such-program-here"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(Process, PathOfTheChildEnvironmentIsSearched) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  auto tool = dir->path() / "vn-fake-tool";
  ASSERT_TRUE(vn::write_file_atomic(tool, "#!/bin/sh\necho fake \"$@\"\n", 0755));
  Command cmd({"vn-fake-tool", "-x", "a b"});
  cmd.set_env("PATH", dir->path().string() + ":/usr/bin:/bin");
  auto out = vn::process::run(cmd);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(out->out, "fake -x a b\n");
}

TEST(Process, SigpipeIsDefaultInTheChild) {
  // This process ignores SIGPIPE; a child must not inherit that, or `yes | head` never ends.
  auto out = vn::process::run(sh("yes | head -n 2"), {.timeout = 10s});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->out, "y\ny\n");
}

TEST(Process, StreamingChildIsReapedWhenDropped) {
  pid_t pid;
  {
    Command cmd({"sleep", "300"});
    cmd.out = vn::process::Stdio::Null;
    cmd.err = vn::process::Stdio::Null;
    auto child = vn::process::Child::spawn(cmd);
    ASSERT_TRUE(child);
    pid = child->pid();
    auto st = child->wait_timeout(20ms);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value());
  }
  // Dropped: killed and waited for, so no zombie with that pid is left.
  EXPECT_FALSE(live_pid(pid));
}

// How a child ended, read without reaping it: its group keeps its id (so what is left of it can
// still be signalled) until the child is waited for, which gives the same status.
TEST(Process, ExitedWithinTellsHowTheChildEndedAndLeavesItToWait) {
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  for (const Case& c : {Case{"sleep 0.1; exit 4", 4, 0}, Case{"kill -TERM $$", -1, SIGTERM}}) {
    SCOPED_TRACE(c.script);
    Command cmd = sh(c.script);
    cmd.new_group = true;
    auto child = vn::process::Child::spawn(cmd);
    ASSERT_TRUE(child);
    auto ended = child->exited_within(10s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, c.code);
    EXPECT_EQ((*ended)->signal, c.signal);
    EXPECT_FALSE(child->reaped());
    EXPECT_EQ(::kill(child->pid(), 0), 0) << "the child was reaped";
    auto waited = child->wait();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->code, c.code);
    EXPECT_EQ(waited->signal, c.signal);
  }
  Command cmd({"sleep", "300"});
  auto running = vn::process::Child::spawn(cmd);
  ASSERT_TRUE(running);
  auto still = running->exited_within(20ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
}

TEST(Process, FirstLineWithinATimeLimit) {
  // The line comes back without its line feed, and what follows stays in the pipe.
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto& [r, w] = *pipe;
  ASSERT_TRUE(vn::write_all(w.get(), "ready :7\nrest"));
  auto line = vn::read_line_within(r.get(), 5s);
  ASSERT_TRUE(line) << fmt::format("{:#}", line.error());
  EXPECT_EQ(*line, "ready :7");
  EXPECT_EQ(vn::read_some(r.get(), 64).value_or(""), "rest");
  // Nothing more while the writer stays: the limit ends the wait.
  auto silent = vn::read_line_within(r.get(), 50ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(fmt::format("{:#}", silent.error()), "timed out");
  // The writer goes away with half a line.
  ASSERT_TRUE(vn::write_all(w.get(), "half"));
  w.reset();
  auto ended = vn::read_line_within(r.get(), 5s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(fmt::format("{:#}", ended.error()), "ended before a whole line");
}

TEST(Process, LineReaderSplitsStreamedLines) {
  Command cmd = sh("printf 'one\\r\\ntwo\\n\\nlast'");
  auto child = vn::process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  vn::Fd out = child->take_stdout();
  vn::LineReader lines(out.get());
  std::vector<std::string> got;
  for (;;) {
    auto l = lines.next();
    ASSERT_TRUE(l);
    if (!*l) break;
    got.push_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "last"}));
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(Process, LineReaderKeepsLinesWholeAcrossReads) {
  // Many lines of varied lengths (some longer than one read) written in odd-sized pieces, so
  // that lines start and end at every position of the reader's buffer.
  std::vector<std::string> sent;
  std::string stream;
  for (int i = 0; i < 3000; ++i) {
    std::string line(static_cast<size_t>((i * 7919) % (i % 50 == 0 ? 200000 : 300)),
                     static_cast<char>('a' + i % 26));
    sent.push_back(line);
    stream += line + (i % 3 == 0 ? "\r\n" : "\n");
  }
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto [r, w] = std::move(*pipe);
  std::jthread writer([w = std::move(w), &stream]() mutable {
    size_t off = 0, piece = 1;
    while (off < stream.size()) {
      size_t n = std::min(piece, stream.size() - off);
      ASSERT_TRUE(vn::write_all(w.get(), std::string_view(stream).substr(off, n)));
      off += n;
      piece = piece * 3 % 70001 + 1;
    }
  });
  vn::LineReader lines(r.get());
  std::vector<std::string> got;
  for (;;) {
    auto l = lines.next();
    ASSERT_TRUE(l);
    if (!*l) break;
    got.push_back(std::move(**l));
  }
  EXPECT_EQ(got, sent);
}

TEST(Process, LineReaderRefusesLinesOverItsLimit) {
  // Limit 8: what each stream gives, in order; "!" stands for the error, after which every
  // call fails again, and "eof" for the end.
  struct Case {
    std::string stream;
    std::vector<std::string> got;
  } cases[] = {
      {"12345678\n", {"12345678", "eof"}},
      {"12345678\r\nnext", {"12345678", "next", "eof"}},
      {"12345678", {"12345678", "eof"}},
      {"12345678\r", {"12345678", "eof"}},
      {"123456789\nnext\n", {"!", "!"}},
      {"123456789", {"!"}},
      {"short\n" + std::string(200000, 'x'), {"short", "!", "!"}},
      {"short\n" + std::string(200000, 'x') + "\nnext\n", {"short", "!", "!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream.substr(0, 20));
    auto pipe = vn::make_pipe();
    ASSERT_TRUE(pipe);
    auto [r, w] = std::move(*pipe);
    std::jthread writer([w = std::move(w), &c]() mutable { (void)vn::write_all(w.get(), c.stream); });
    vn::LineReader lines(r.get(), 8);
    std::vector<std::string> got;
    while (got.size() < c.got.size() && (got.empty() || got.back() != "eof")) {
      auto l = lines.next();
      if (!l) {
        EXPECT_EQ(l.error().message(), "a line over 8 bytes");
        got.push_back("!");
      } else {
        got.push_back(*l ? **l : "eof");
      }
    }
    EXPECT_EQ(got, c.got);
    // The writer may be blocked on a pipe nobody reads any more.
    r.reset();
  }
}

}  // namespace

namespace {

TEST(Process, OwnVariablesStayWithThisProcess) {
  ::setenv("VN_TEST_SHARED", "shared", 1);
  vn::process::set_own_env("VN_TEST_OWN", "mine");
  vn::process::set_own_env("VN_TEST_OWN", "still mine");  // set again: still one entry, not inherited
  EXPECT_STREQ(std::getenv("VN_TEST_OWN"), "still mine");

  auto env = vn::process::inherited_env();
  EXPECT_NE(std::find(env.begin(), env.end(), "VN_TEST_SHARED=shared"), env.end());
  EXPECT_EQ(std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VN_TEST_OWN="); }),
            env.end());

  // A child sees the shared variable, not the own one, unless its command sets it.
  auto out = vn::process::run(sh("echo \"[$VN_TEST_SHARED][${VN_TEST_OWN-unset}]\""));
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->out, "[shared][unset]\n");
  auto set = vn::process::run(sh("echo \"[$VN_TEST_OWN]\"").set_env("VN_TEST_OWN", "given"));
  ASSERT_TRUE(set) << set.error().full();
  EXPECT_EQ(set->out, "[given]\n");
  // A name that only begins like an own one is passed on.
  ::setenv("VN_TEST_OWN_NOT", "kept", 1);
  auto prefix = vn::process::run(sh("echo \"[$VN_TEST_OWN_NOT]\""));
  ASSERT_TRUE(prefix) << prefix.error().full();
  EXPECT_EQ(prefix->out, "[kept]\n");
}

TEST(Process, WhichTakesTheFirstAbsoluteEntryWithAnExecutableFile) {
  auto dir = vn::TempDir::create("vn-which");
  ASSERT_TRUE(dir);
  const std::filesystem::path tmp = dir->path();
  auto put = [&](const std::string& rel, mode_t mode) {
    std::filesystem::create_directories((tmp / rel).parent_path());
    ASSERT_TRUE(vn::write_file_atomic(tmp / rel, "#!/bin/sh\nexit 0\n", mode));
  };
  put("rel/tool", 0755);
  put("plain/tool", 0644);
  std::filesystem::create_directories(tmp / "folder/tool");
  put("real/target", 0755);
  std::filesystem::create_directories(tmp / "linked");
  std::filesystem::create_symlink(tmp / "real/target", tmp / "linked/tool");
  put("later/tool", 0755);

  // A relative entry is skipped even when it holds the program (the test runs from tmp).
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp);
  const std::string old_path = vn::env_var("PATH", false).value_or("");
  struct Case {
    std::string path;
    std::optional<std::filesystem::path> found;
  };
  const Case cases[] = {
      {"rel:" + (tmp / "later").string(), tmp / "later/tool"},
      {(tmp / "plain").string() + ":" + (tmp / "folder").string() + "::" + (tmp / "later").string(),
       tmp / "later/tool"},
      {(tmp / "linked").string() + ":" + (tmp / "later").string(), tmp / "linked/tool"},
      {"rel:" + (tmp / "plain").string(), std::nullopt},
      {"", std::nullopt},
      {(tmp / "later").string() + ":/bad\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    const auto found = vn::process::which("tool");
    if (c.found) {
      EXPECT_EQ(found, std::optional<std::string>(c.found->string())) << c.path;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.path;
    }
  }
  ::unsetenv("PATH");
  EXPECT_EQ(vn::process::which("sh"), std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(cwd);
}

TEST(Process, APendingPathIsWaitedForAndGivenToChildren) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(
      vn::write_file_atomic(dir->path() / "vn-pending-tool", "#!/bin/sh\nprintf '%s' \"$PATH\"\n", 0755));
  const std::string own = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string whole = dir->path().string() + ":/usr/bin:/bin";
  struct Reset {
    ~Reset() { vn::process::set_pending_path({}); }
  } reset;

  std::promise<std::string> answer;
  vn::process::set_pending_path(answer.get_future().share());
  EXPECT_TRUE(vn::process::path_pending());
  // The tool is only on the pending PATH: started before that is known, it is found once it is.
  auto started =
      std::async(std::launch::async, [] { return vn::process::run(Command({"vn-pending-tool"})); });
  auto looked_up = std::async(std::launch::async, [] { return vn::process::search_path(); });
  answer.set_value(whole);
  auto out = started.get();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->out, whole);
  EXPECT_EQ(looked_up.get(), whole);
  EXPECT_FALSE(vn::process::path_pending());
  auto env = vn::process::inherited_env();
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + whole), env.end());
  // This process's own PATH is as it was; taken back, the pending one is forgotten.
  EXPECT_EQ(std::getenv("PATH"), own);
  vn::process::set_pending_path({});
  EXPECT_EQ(vn::process::search_path(), own);
  EXPECT_FALSE(vn::process::run(Command({"vn-pending-tool"})));
}

}  // namespace
