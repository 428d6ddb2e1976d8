#include "vn_base/orphans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

using namespace std::chrono_literals;
using vn::process::Child;
using vn::process::Command;
using vn::process::Stdio;
namespace fs = std::filesystem;

namespace {

bool pid_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// Waits (with a deadline) for `done` to hold.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

bool ends(pid_t pid) {
  return eventually([pid] { return !pid_alive(pid); });
}

// A command in a group of its own, its output on the null device unless given.
Command group_command(const std::string& script, bool ours, Stdio out = Stdio::Null) {
  Command cmd({"sh", "-c", script});
  cmd.new_group = true;
  cmd.stop_if_orphaned = ours;
  cmd.out = out;
  cmd.err = Stdio::Null;
  return cmd;
}

// The first line a child writes on standard output, as a pid.
pid_t read_pid(Child& child) {
  vn::Fd out = child.take_stdout();
  auto line = vn::read_line_within(out.get(), 10s);
  EXPECT_TRUE(line) << (line ? "" : line.error().full());
  return line ? static_cast<pid_t>(std::stol(std::string(vn::trim(*line)))) : 0;
}

// The pid a script wrote to `file`, once it is there whole.
pid_t pid_in(const fs::path& file) {
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = vn::read_file(file).value_or("");
    return text.ends_with('\n');
  })) << file;
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

constexpr const char* kQuiet = "</dev/null >/dev/null 2>&1";

// What an agent's group holds: its leader, another process of the group, and a daemon that left
// the group for a session of its own (as a commit hook's file watcher does). The two others'
// pids are written to `dir`/`name`.member and .daemon.
std::string agent_script(const fs::path& dir, const std::string& name) {
  return fmt::format(
      "sleep 300 {0} & echo $! > '{1}/{2}.member'; setsid sleep 300 {0} & echo $! > '{1}/{2}.daemon'; "
      "exec sleep 300",
      kQuiet, dir.native(), name);
}

struct Agent {
  pid_t leader = 0, member = 0, daemon = 0;
};

Agent agent_pids(pid_t leader, const fs::path& dir, const std::string& name) {
  Agent a{leader, pid_in(dir / (name + ".member")), pid_in(dir / (name + ".daemon"))};
  EXPECT_TRUE(eventually([&] { return ::getpgid(a.daemon) == a.daemon; })) << "the daemon left no group";
  return a;
}

TEST(Orphans, GroupsStartedForUsAreOnTheRecordUntilTheyEnd) {
  auto dir = vn::TempDir::create("orphans-test");
  ASSERT_TRUE(dir);
  const fs::path record = dir->path() / "groups";
  ASSERT_TRUE(vn::process::keep_record(record));
  auto quick = vn::process::run(group_command("exit 0", true));
  ASSERT_TRUE(quick && quick->status.success());
  auto agent = Child::spawn(group_command("exec sleep 300", true));
  auto handed = Child::spawn(group_command("exec sleep 300", false));  // a browser for the user
  auto plain = Child::spawn(Command({"sleep", "300"}));                // no group of its own
  ASSERT_TRUE(agent && handed && plain);

  const std::string text = vn::read_file(record).value_or("");
  EXPECT_NE(text.find(fmt::format("+{} ", agent->pid())), std::string::npos) << text;
  EXPECT_EQ(text.find(fmt::format("+{} ", handed->pid())), std::string::npos) << text;

  // What the next start would do: only the agent's group is still listed.
  auto killed = vn::process::kill_recorded_groups(record);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 1u);
  EXPECT_TRUE(ends(agent->pid()));
  EXPECT_TRUE(pid_alive(handed->pid()));
  EXPECT_TRUE(pid_alive(plain->pid()));
}

TEST(Orphans, TheNextStartKillsOnlyGroupsStillUnderTheirRecordedLeader) {
  auto dir = vn::TempDir::create("orphans-test");
  ASSERT_TRUE(dir);
  const std::string member = fmt::format("sleep 300 {} & echo $!", kQuiet);
  // Listed with its leader's start time: the whole group goes.
  auto listed = Child::spawn(group_command(member + "; exec sleep 300", false, Stdio::Pipe));
  // Listed, but with the start time of another process that had the pid before.
  auto reused = Child::spawn(group_command("exec sleep 300", false));
  // Listed and then taken off when it was stopped.
  auto released = Child::spawn(group_command("exec sleep 300", false));
  // Not listed at all.
  auto unlisted = Child::spawn(group_command("exec sleep 300", false));
  // Listed; its leader ended and was reaped, another process of the group runs on.
  auto leaderless = Child::spawn(group_command(member, false, Stdio::Pipe));
  ASSERT_TRUE(listed && reused && released && unlisted && leaderless);
  const pid_t listed_member = read_pid(*listed);
  const pid_t left_member = read_pid(*leaderless);
  auto start = [](const Child& c) { return vn::process::start_time(c.pid()).value_or(0); };
  const uint64_t leaderless_start = start(*leaderless);
  ASSERT_NE(leaderless_start, 0u);
  ASSERT_TRUE(leaderless->wait());

  std::ofstream(dir->path() / "groups")
      << fmt::format("+{} {}\n", listed->pid(), start(*listed))
      << fmt::format("+{} {}\n", reused->pid(), start(*reused) + 1)
      << fmt::format("+{} {}\n-{}\n", released->pid(), start(*released), released->pid())
      << fmt::format("+{} {}\n", leaderless->pid(), leaderless_start) << "not a line\n+-5 7\n"
      << fmt::format("+{} {}", unlisted->pid(), start(*unlisted));  // cut short by a crash

  auto killed = vn::process::kill_recorded_groups(dir->path() / "groups");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 2u);
  EXPECT_TRUE(ends(listed->pid()));
  EXPECT_TRUE(ends(listed_member));
  EXPECT_TRUE(ends(left_member));
  EXPECT_TRUE(pid_alive(reused->pid()));
  EXPECT_TRUE(pid_alive(released->pid()));
  EXPECT_TRUE(pid_alive(unlisted->pid()));

  auto none = vn::process::kill_recorded_groups(dir->path() / "no-such-record");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
}

// A stand-in for the workbench, in a process of its own: it starts its guardian, keeps its record
// at `record`, starts the commands and waits to be killed.
struct FakeWorkbench {
  pid_t pid = 0;
  pid_t guardian = 0;
  std::vector<pid_t> children;  // in the order of the commands

  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    pid = 0;
  }
};

// A stand-in workbench's guardian is forked from it, or spawned as this test program started
// again with the guardian's argument before the first group starts (see the hook below).
enum class Guardian { Forked, SpawnedLater };

FakeWorkbench start_workbench(const fs::path& record, const std::vector<Command>& commands,
                              Guardian how = Guardian::Forked, bool marked = false) {
  auto pipe = vn::make_pipe();
  EXPECT_TRUE(pipe);
  if (!pipe) return {};
  auto& [from, to] = *pipe;
  const pid_t pid = ::fork();
  if (pid == 0) {
    from.reset();
    pid_t guardian = -1;
    if (how == Guardian::Forked) {
      auto forked = vn::process::start_guardian();
      guardian = forked ? *forked : -1;
    } else {
      vn::process::start_guardian_later();
    }
    std::string report;
    if (!vn::process::keep_record(record)) report = "-1\n";
    std::vector<Child> children;
    for (Command cmd : commands) {
      // Marked as the workbench marks an engine: with a mark of its own work.
      if (marked) cmd.set_env(std::string(vn::process::kMarkVar), vn::process::new_mark());
      auto child = Child::spawn(cmd);
      report += fmt::format("{}\n", child ? child->pid() : -1);
      if (child) children.push_back(std::move(*child));
    }
    if (how == Guardian::SpawnedLater) {
      // Already running: the first group's start started it.
      auto running = vn::process::ensure_guardian();
      guardian = running && *running ? **running : -1;
    }
    report = fmt::format("{}\n", guardian) + report;
    (void)vn::write_all(to.get(), report);
    to.reset();
    for (;;) ::pause();
  }
  to.reset();
  FakeWorkbench wb{.pid = pid};
  auto text = vn::read_to_end(from.get());
  EXPECT_TRUE(text);
  std::vector<pid_t> pids;
  std::istringstream lines(text.value_or(""));
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  EXPECT_EQ(pids.size(), commands.size() + 1) << text.value_or("");
  if (pids.size() != commands.size() + 1 || std::ranges::find(pids, -1) != pids.end()) {
    ADD_FAILURE() << "the stand-in workbench could not start: " << text.value_or("");
    return wb;
  }
  wb.guardian = pids[0];
  wb.children.assign(pids.begin() + 1, pids.end());
  return wb;
}

// Kills what a test left running: each process only while it is the same one (its pid is not
// given again to another process meanwhile, whose test may run beside this one).
struct Leftovers {
  std::vector<FakeWorkbench*> workbenches;
  std::vector<std::pair<pid_t, uint64_t>> processes;
  void add(std::initializer_list<pid_t> pids) {
    for (pid_t pid : pids) {
      if (auto start = vn::process::start_time(pid)) processes.emplace_back(pid, *start);
    }
  }
  ~Leftovers() {
    for (FakeWorkbench* wb : workbenches) wb->kill();
    for (auto [pid, start] : processes) {
      if (vn::process::start_time(pid) == start) ::kill(pid, SIGKILL);
    }
  }
};

// The spawned guardian is this test program started again with the guardian's argument: it
// becomes the guardian before the tests' main runs.
[[gnu::constructor]] void become_the_guardian_when_asked() {
  auto cmdline = vn::read_file("/proc/self/cmdline");
  if (!cmdline) return;
  std::vector<char*> argv;
  for (size_t at = 0; at < cmdline->size();) {
    const size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) break;
    argv.push_back(cmdline->data() + at);
    at = end + 1;
  }
  argv.push_back(nullptr);
  vn::process::run_guardian_if_asked(static_cast<int>(argv.size()) - 1, argv.data());
  // Never the tests again, should the guardian not have taken over.
  if (argv.size() == 3 && argv[1] == vn::process::kGuardianArg) ::_exit(127);
}

void killed_workbench_takes_its_own_groups(Guardian how) {
  auto dir = vn::TempDir::create("guardian-test");
  ASSERT_TRUE(dir);
  const fs::path& d = dir->path();
  FakeWorkbench first = start_workbench(
      d / "first-groups",
      {group_command(agent_script(d, "agent"), true), group_command("exec sleep 300", false)}, how);
  // Another workbench, on another data folder.
  FakeWorkbench second =
      start_workbench(d / "second-groups", {group_command(agent_script(d, "other"), true)}, how);
  Leftovers left{{&first, &second}, {}};
  ASSERT_EQ(first.children.size(), 2u);
  ASSERT_EQ(second.children.size(), 1u);
  const Agent agent = agent_pids(first.children[0], d, "agent");
  const Agent other = agent_pids(second.children[0], d, "other");
  const pid_t handed = first.children[1];
  left.add({agent.daemon, handed, other.leader, other.member, other.daemon});
  for (pid_t pid : {agent.leader, agent.member, agent.daemon, handed, other.leader, other.member})
    ASSERT_TRUE(pid_alive(pid)) << pid;

  first.kill();
  EXPECT_TRUE(ends(agent.leader));
  EXPECT_TRUE(ends(agent.member));
  EXPECT_TRUE(ends(first.guardian));  // its work done
  EXPECT_TRUE(pid_alive(agent.daemon));
  EXPECT_TRUE(pid_alive(handed));
  for (pid_t pid : {other.leader, other.member, other.daemon, second.guardian}) EXPECT_TRUE(pid_alive(pid)) << pid;

  second.kill();
  EXPECT_TRUE(ends(other.leader));
  EXPECT_TRUE(ends(other.member));
  EXPECT_TRUE(pid_alive(other.daemon));
}

TEST(Guardian, AKilledWorkbenchTakesExactlyItsOwnGroupsWithIt) {
  for (Guardian how : {Guardian::Forked, Guardian::SpawnedLater}) {
    SCOPED_TRACE(how == Guardian::Forked ? "forked guardian" : "spawned guardian");
    killed_workbench_takes_its_own_groups(how);
  }
}

TEST(Guardian, AfterTheGuardianDiedTooTheNextStartOnTheSameFolderStopsTheGroups) {
  auto dir = vn::TempDir::create("guardian-test");
  ASSERT_TRUE(dir);
  const fs::path& d = dir->path();
  FakeWorkbench first = start_workbench(d / "first-groups", {group_command(agent_script(d, "agent"), true)});
  FakeWorkbench second = start_workbench(d / "second-groups", {group_command("exec sleep 300", true)});
  Leftovers left{{&first, &second}, {}};
  ASSERT_EQ(first.children.size(), 1u);
  ASSERT_EQ(second.children.size(), 1u);
  const Agent agent = agent_pids(first.children[0], d, "agent");
  const pid_t other = second.children[0];
  left.add({agent.leader, agent.member, agent.daemon, other});

  for (FakeWorkbench* wb : {&first, &second}) {
    // Both die together: the workbench, stopped first, cannot start another guardian.
    ::kill(wb->pid, SIGSTOP);
    ::kill(wb->guardian, SIGKILL);
    ASSERT_TRUE(ends(wb->guardian));
    wb->kill();
  }
  EXPECT_TRUE(pid_alive(agent.leader));
  EXPECT_TRUE(pid_alive(other));

  // The next start on the other data folder stops only what its own record lists.
  auto killed = vn::process::kill_recorded_groups(d / "second-groups");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 1u);
  EXPECT_TRUE(ends(other));
  EXPECT_TRUE(pid_alive(agent.leader));
  EXPECT_TRUE(pid_alive(agent.member));

  killed = vn::process::kill_recorded_groups(d / "first-groups");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 1u);
  EXPECT_TRUE(ends(agent.leader));
  EXPECT_TRUE(ends(agent.member));
  EXPECT_TRUE(pid_alive(agent.daemon));
}

// A killed workbench's containers: the guardian runs the engine's program with "rm -f" and every
// name still on its list (made, or about to be, and not yet removed), the names told before it
// started included.
TEST(Guardian, AKilledWorkbenchsContainersAreRemovedByItsGuardian) {
  for (Guardian how : {Guardian::Forked, Guardian::SpawnedLater}) {
    SCOPED_TRACE(how == Guardian::Forked ? "forked guardian" : "spawned guardian");
    auto dir = vn::TempDir::create("guardian-test");
    ASSERT_TRUE(dir);
    const fs::path& d = dir->path();
    const fs::path program = d / "engine";
    ASSERT_TRUE(vn::write_file_atomic(
        program, fmt::format("#!/bin/sh\necho \"$*\" >>'{}'\n", (d / "asked").string()), 0755));
    auto pipe = vn::make_pipe();
    ASSERT_TRUE(pipe);
    auto& [from, to] = *pipe;
    const pid_t pid = ::fork();
    if (pid == 0) {
      from.reset();
      pid_t guardian = -1;
      if (how == Guardian::Forked) {
        auto forked = vn::process::start_guardian();
        guardian = forked ? *forked : -1;
      }
      vn::process::register_container(program.string(), "vn-browser-a");
      vn::process::register_container(program.string(), "vn-browser-b");
      vn::process::register_container(program.string(), "vn-browser-c");
      vn::process::release_container("vn-browser-b");
      // Refused: it cannot be told in one line.
      vn::process::register_container(program.string(), "vn-browser-d\nc vn-browser-e");
      if (how == Guardian::SpawnedLater) {
        auto spawned = vn::process::start_guardian(vn::process::GuardianStart::Spawn);
        guardian = spawned ? *spawned : -1;
      }
      (void)vn::write_all(to.get(), fmt::format("{}\n", guardian));
      to.reset();
      for (;;) ::pause();
    }
    to.reset();
    FakeWorkbench wb{.pid = pid};
    Leftovers left{{&wb}, {}};
    auto text = vn::read_to_end(from.get());
    ASSERT_TRUE(text);
    wb.guardian = std::atoi(text->c_str());
    ASSERT_GT(wb.guardian, 0) << *text;
    left.add({wb.guardian});
    EXPECT_FALSE(fs::exists(d / "asked"));

    wb.kill();
    EXPECT_TRUE(ends(wb.guardian));
    auto asked = vn::read_file(d / "asked");
    ASSERT_TRUE(asked) << "the guardian ran nothing";
    EXPECT_EQ(*asked, "rm -f vn-browser-a vn-browser-c\n");
  }
}

// A command that starts processes leaving its group, its session and its parent: a job, a
// job in a session of its own, and one whose parent ended at once (reparented to init). Their
// pids go to `dir`/`name`.job, .session and .orphan.
std::string scattering_script(const fs::path& dir, const std::string& name) {
  return fmt::format(
      "sleep 300 {0} & echo $! > '{1}/{2}.job'; setsid sleep 300 {0} & echo $! > '{1}/{2}.session'; "
      "sh -c 'sleep 300 {0} & echo $! > \"{1}/{2}.orphan\"'; exec sleep 300",
      kQuiet, dir.native(), name);
}

TEST(Guardian, AKilledWorkbenchEndsWhatItsMarkedWorkStartedWhereverItWent) {
  auto dir = vn::TempDir::create("guardian-test");
  ASSERT_TRUE(dir);
  const fs::path& d = dir->path();
  // Neither command's group is on the record: only the mark finds what they started.
  FakeWorkbench first = start_workbench(
      d / "first-groups", {group_command(scattering_script(d, "work"), false)}, Guardian::Forked, true);
  // Another workbench, with a mark of its own.
  FakeWorkbench second = start_workbench(
      d / "second-groups", {group_command(scattering_script(d, "other"), false)}, Guardian::Forked, true);
  Leftovers left{{&first, &second}, {}};
  ASSERT_EQ(first.children.size(), 1u);
  ASSERT_EQ(second.children.size(), 1u);
  std::vector<pid_t> work = {first.children[0]}, other = {second.children[0]};
  for (const char* what : {"job", "session", "orphan"}) {
    work.push_back(pid_in(d / fmt::format("work.{}", what)));
    other.push_back(pid_in(d / fmt::format("other.{}", what)));
  }
  for (pid_t pid : work) left.add({pid});
  for (pid_t pid : other) left.add({pid});
  for (pid_t pid : work) ASSERT_TRUE(pid_alive(pid)) << pid;

  first.kill();
  for (pid_t pid : work) EXPECT_TRUE(ends(pid)) << pid;
  for (pid_t pid : other) EXPECT_TRUE(pid_alive(pid)) << pid;
}

// The processes that a record's mark finds at the next start, by their environment: each case is a
// process started with `env` set, and whether it ends.
TEST(Orphans, TheNextStartEndsWhatCarriesTheRecordedMarkOutsideTheSessionsSetApart) {
  auto dir = vn::TempDir::create("orphans-test");
  ASSERT_TRUE(dir);
  const fs::path& d = dir->path();
  const std::string mark = "0123456789abcdef0123456789abcdef";
  const std::string var(vn::process::kMarkVar);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool own_session;
    bool ends;
  };
  const std::string long_value(10000, 'x');
  const std::vector<Case> cases = {
      {"a work's mark", {{var, mark + "-1"}}, false, true},
      {"the mark itself", {{var, mark}}, false, true},
      {"a work's mark in a session of its own", {{var, mark + "-7"}}, true, true},
      {"the mark after a long variable", {{"A_LONG_ONE", long_value}, {var, mark + "-2"}}, false, true},
      {"another workbench's mark", {{var, "fedcba9876543210fedcba9876543210-1"}}, false, false},
      {"a longer mark ours begins", {{var, mark + "0-1"}}, false, false},
      {"the mark under another name", {{"X" + var, mark + "-1"}}, false, false},
      {"the mark as a value's end", {{"OTHER", var + "=" + mark + "-1"}}, false, false},
      {"no mark", {}, false, false},
  };
  std::vector<Child> children;
  Leftovers left;
  for (const auto& c : cases) {
    Command cmd({"sleep", "300"});
    cmd.new_group = c.own_session;
    cmd.out = Stdio::Null;
    cmd.err = Stdio::Null;
    for (const auto& [name, value] : c.env) cmd.set_env(name, value);
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child) << c.what;
    left.add({child->pid()});
    children.push_back(std::move(*child));
  }
  // A daemon that detached itself from the work into a session of its own, and what it started
  // in another session: set apart, they live on.
  Command daemon(
      {"sh", "-c",
       fmt::format("setsid sleep 300 {} & echo $! > '{}/below'; exec sleep 300", kQuiet, d.native())});
  daemon.new_group = true;
  daemon.out = Stdio::Null;
  daemon.err = Stdio::Null;
  daemon.set_env(var, mark + "-3");
  auto apart = Child::spawn(daemon);
  ASSERT_TRUE(apart);
  const pid_t below = pid_in(d / "below");
  left.add({apart->pid(), below});
  const uint64_t apart_start = vn::process::start_time(apart->pid()).value_or(0);
  ASSERT_NE(apart_start, 0u);
  // A session set apart once, whose id a later session of the work has now: its listed start
  // time is not this one's.
  Command later({"sleep", "300"});
  later.new_group = true;
  later.out = Stdio::Null;
  later.err = Stdio::Null;
  later.set_env(var, mark + "-4");
  auto reused = Child::spawn(later);
  ASSERT_TRUE(reused);
  left.add({reused->pid()});

  std::ofstream(d / "groups") << "=" << mark << "\n"
                              << fmt::format("~{} {}\n", apart->pid(), apart_start)
                              << fmt::format("~{} {}\n", reused->pid(),
                                             vn::process::start_time(reused->pid()).value_or(0) + 1);
  auto killed = vn::process::kill_recorded_groups(d / "groups");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 5u);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].ends) {
      EXPECT_TRUE(ends(children[i].pid())) << cases[i].what;
    } else {
      EXPECT_TRUE(pid_alive(children[i].pid())) << cases[i].what;
    }
  }
  EXPECT_TRUE(pid_alive(apart->pid()));
  EXPECT_TRUE(pid_alive(below));
  EXPECT_TRUE(ends(reused->pid()));
}

}  // namespace
