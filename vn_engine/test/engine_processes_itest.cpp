// What an engine's commands leave running, against the real programs: a workbench killed outright
// around a command's start (the scripted ACP agent in a stand-in workbench with its real guardian),
// and the end of a run of the real Claude Code adapter whose command's commit hook starts a daemon.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "support/fake_engine.hpp"
#include "support/fake_model.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/orphans.hpp"
#include "vn_engine/client.hpp"

namespace vn_engine {
namespace processes_itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path sources() {
  return fs::path(vn::env_var("VN_SOURCE_DIR").value_or("."));
}

// Whether a process runs (a zombie waiting for its reaper does not).
bool alive(pid_t pid) {
  auto stat = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The live processes whose environment carries `mark` or one of its work's marks ("MARK-N").
std::vector<pid_t> marked(std::string_view mark) {
  const std::string entry = fmt::format("{}={}", vn::process::kMarkVar, mark);
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const std::string env = vn::read_file(dir.path() / "environ").value_or("");
    for (size_t at = 0; at < env.size();) {
      const size_t end = std::min(env.find('\0', at), env.size());
      const std::string_view var(env.data() + at, end - at);
      if (var == entry || var.starts_with(entry + "-")) {
        if (alive(pid)) out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// Waits (with a deadline) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The lines of a file.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream text(vn::read_file(file).value_or(""));
  for (std::string line; std::getline(text, line);) out.push_back(line);
  return out;
}

// The pids a script wrote to `file`, one a line whole, once the file holds `count` of them.
std::vector<pid_t> pids_in(const fs::path& file, size_t count = 1) {
  std::vector<pid_t> pids;
  eventually([&] {
    pids.clear();
    const std::string text = vn::read_file(file).value_or("");
    for (const auto& line : lines_of(file)) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
        pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return pids.size() >= count && (text.empty() || text.ends_with('\n'));
  });
  return pids;
}

// Kills a process left running at the end, while it is still the same one.
struct KillAtEnd {
  std::vector<std::pair<pid_t, uint64_t>> left;
  void add(pid_t pid) {
    if (auto start = vn::process::start_time(pid)) left.emplace_back(pid, *start);
  }
  ~KillAtEnd() {
    for (auto [pid, start] : left) {
      if (vn::process::start_time(pid) == start) ::kill(pid, SIGKILL);
    }
  }
};

// A repository whose post-commit hook starts a file watcher the way such tools start theirs: in a
// session of its own (setsid), waiting a second for it before the commit returns. The watcher
// writes its pid to daemon.pid beside the repository.
fs::path repository_with_a_watcher_hook(const fs::path& base) {
  const fs::path repo = base / "repo";
  auto made = vn::process::run(vn::process::Command({"git", "init", "-q", repo.string()}));
  EXPECT_TRUE(made && made->status.success());
  const fs::path hook = repo / ".git" / "hooks" / "post-commit";
  std::ofstream(hook) << fmt::format(
      "#!/bin/sh\nsetsid sh -c 'echo $$ > {}; exec sleep 300' </dev/null >/dev/null 2>&1 &\nsleep 1\n",
      (base / "daemon.pid").string());
  fs::permissions(hook, fs::perms::owner_all);
  return repo;
}

// The command an engine runs in that repository: a commit (its hook starts the watcher) and a job
// left running in the background, whose pid goes to job.pid.
std::string commit_and_leave_a_job(const fs::path& base) {
  return fmt::format(
      "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m work; "
      "sh -c 'echo $$ > {}; exec sleep 300' </dev/null >/dev/null 2>&1 &",
      (base / "job.pid").string());
}

// ---- A stand-in workbench: this test program started again with kStandInVar set. It keeps its
// record of groups, forks its guardian, starts the scripted agent (what the workbench does for a
// run), says "vn-ready GUARDIAN" on standard output and prompts the agent with the steps given.

constexpr const char* kStandInVar = "VN_TEST_STAND_IN";

TEST(EngineStandIn, Workbench) {
  auto asked = vn::env_var(kStandInVar);
  if (!asked) GTEST_SKIP() << "only run by the tests below, as a stand-in workbench";
  const vn::Json config = vn::parse_json(*asked).value_or(vn::Json::object());
  const fs::path record = config.value("record", "");
  const fs::path ws = config.value("ws", "");
  vn::ignore_sigpipe();
  ASSERT_TRUE(vn::process::keep_record(record));
  auto guardian = vn::process::start_guardian(vn::process::GuardianStart::Fork);
  ASSERT_TRUE(guardian);
  const EngineSpec agent{.name = "Test agent",
                         .command = "node",
                         .args = {(sources() / "vn_engine/test/acp_test_agent.mjs").string()}};
  auto [tx, rx] = vn::channel<AcpEvent>();
  auto client =
      AcpClient::spawn(agent, ws, {}, std::move(tx), std::make_shared<testing::RecordingApprover>());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->initialize());
  auto session = (*client)->new_session(ws, {});
  ASSERT_TRUE(session);
  fmt::print("vn-ready {}\n", *guardian);
  std::fflush(stdout);
  (void)(*client)->prompt_blocks(session->first,
                                 {vn::Json{{"type", "text"}, {"text", config.value("steps", "")}}});
  for (;;) ::pause();
}

struct StandIn {
  std::optional<vn::process::Child> child;
  pid_t guardian = 0;
};

// Starts a stand-in workbench on `record` and waits until it prompts the agent.
StandIn start_stand_in(const fs::path& record, const fs::path& ws, std::string_view steps) {
  vn::process::Command cmd(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=EngineStandIn.Workbench"});
  cmd.set_env(kStandInVar,
              vn::Json{{"record", record.string()}, {"ws", ws.string()}, {"steps", steps}}.dump());
  cmd.new_group = true;
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Null;
  StandIn s;
  auto child = vn::process::Child::spawn(cmd);
  EXPECT_TRUE(child);
  if (!child) return s;
  vn::Fd out = child->take_stdout();
  s.child = std::move(*child);
  for (;;) {
    auto line = vn::read_line_within(out.get(), 30s);
    if (!line) break;
    if (line->starts_with("vn-ready ")) {
      s.guardian = static_cast<pid_t>(std::stol(line->substr(9)));
      break;
    }
  }
  EXPECT_GT(s.guardian, 0) << "the stand-in workbench did not get ready";
  return s;
}

// The mark that the record at `record` keeps.
std::string recorded_mark(const fs::path& record) {
  for (const auto& line : lines_of(record)) {
    if (line.starts_with('=')) return line.substr(1);
  }
  return {};
}

// How the workbench ends in one attempt: killed alone (its guardian does the rest), or killed with
// its guardian (the next start on the data folder does it).
enum class Crash { Workbench, WithGuardian };

// Kills the stand-in (and its guardian), then waits for whoever stops the orphans to have done so.
void crash(StandIn& s, Crash how, const fs::path& record) {
  if (how == Crash::WithGuardian) ::kill(s.guardian, SIGKILL);
  s.child->kill(SIGKILL);
  (void)s.child->wait();
  if (how == Crash::WithGuardian) {
    auto stopped = vn::process::kill_recorded_groups(record);
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().full());
  } else {
    EXPECT_TRUE(eventually([&] { return !alive(s.guardian); })) << "the guardian never finished";
  }
}

// One kill at `offset` after the stand-in prompts an agent that starts a command 100 ms later: the
// command, its job and the engine are all gone once the guardian (or the next start) is done.
void kill_around_a_commands_start(std::chrono::milliseconds offset, Crash how) {
  auto dir = vn::TempDir::create("vn-stand-in");
  ASSERT_TRUE(dir);
  const fs::path base = fs::canonical(dir->path());
  const fs::path ws = base / "ws", pids = base / "pids";
  fs::create_directories(ws);
  const std::string command = fmt::format(
      "echo $$ >> {0}; sleep 300 </dev/null >/dev/null 2>&1 & echo $! >> {0}; wait", pids.string());
  const std::string steps = vn::Json::array({{{"sleep", 100}}, {{"run", command}}, {{"hang", true}}}).dump();
  StandIn s = start_stand_in(base / "groups", ws, steps);
  ASSERT_TRUE(s.child && s.guardian > 0);
  KillAtEnd left;
  const std::string mark = recorded_mark(base / "groups");
  ASSERT_FALSE(mark.empty()) << vn::read_file(base / "groups").value_or("");
  std::this_thread::sleep_for(offset);
  crash(s, how, base / "groups");

  std::vector<pid_t> survivors;
  const bool none = eventually([&] {
    survivors = marked(mark);
    for (pid_t pid : pids_in(pids, 0)) {
      if (alive(pid) && std::ranges::find(survivors, pid) == survivors.end()) survivors.push_back(pid);
    }
    return survivors.empty();
  });
  for (pid_t pid : survivors) left.add(pid);
  EXPECT_TRUE(none) << fmt::format("killed {} ms after the prompt ({}): still running {}", offset.count(),
                                   how == Crash::Workbench ? "the guardian lived" : "the guardian died too",
                                   survivors);
}

TEST(EngineCrash, NothingTheEngineStartedOutlivesAWorkbenchKilledAroundACommandsStart) {
  if (!fs::exists(sources() / "tests/node/node_modules/@agentclientprotocol/sdk"))
    GTEST_SKIP() << "run npm ci in tests/node";
  // Twenty kills from before the command starts to well after its first look would have found it,
  // four at a time; every other one kills the guardian too.
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> offsets(0, 500);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<void>> kills;
    for (int i = 0; i < 4; ++i) {
      const auto offset = std::chrono::milliseconds(offsets(random));
      const Crash how = i % 2 == 0 ? Crash::Workbench : Crash::WithGuardian;
      kills.push_back(
          std::async(std::launch::async, [offset, how] { kill_around_a_commands_start(offset, how); }));
    }
    for (auto& k : kills) k.get();
  }
}

// A daemon that the command's commit hook detached into a session of its own is the user's: the
// crash ends the command's job, and leaves the daemon, as a terminal's end would.
TEST(EngineCrash, ACommitHooksDaemonOutlivesACrashWhileTheCommandsJobDoesNot) {
  if (!fs::exists(sources() / "tests/node/node_modules/@agentclientprotocol/sdk"))
    GTEST_SKIP() << "run npm ci in tests/node";
  for (Crash how : {Crash::Workbench, Crash::WithGuardian}) {
    SCOPED_TRACE(how == Crash::Workbench ? "the guardian lived" : "the guardian died too");
    auto dir = vn::TempDir::create("vn-stand-in");
    ASSERT_TRUE(dir);
    const fs::path base = fs::canonical(dir->path());
    const fs::path repo = repository_with_a_watcher_hook(base);
    const std::string steps =
        vn::Json::array({{{"run", commit_and_leave_a_job(base) + " wait"}}, {{"hang", true}}}).dump();
    StandIn s = start_stand_in(base / "groups", repo, steps);
    ASSERT_TRUE(s.child && s.guardian > 0);
    KillAtEnd left;
    const pid_t job = pids_in(base / "job.pid").at(0);
    const pid_t daemon = pids_in(base / "daemon.pid").at(0);
    left.add(job);
    left.add(daemon);
    ASSERT_TRUE(alive(job) && alive(daemon));

    crash(s, how, base / "groups");
    EXPECT_TRUE(eventually([&] { return !alive(job); })) << "the command's job outlived the crash";
    EXPECT_TRUE(alive(daemon)) << "the hook's daemon was ended";
  }
}

// The end of a run of the real adapter ends what its command left running in the background, and
// leaves the daemon its commit hook detached.
TEST(EngineRealAdapter, TheRunsEndStopsItsCommandsJobButNotTheDaemonItsCommitHookDetached) {
  auto home = vn::TempDir::create("vn-engine-home");
  auto dir = vn::TempDir::create("vn-engine-hook");
  ASSERT_TRUE(home && dir);
  const fs::path base = fs::canonical(dir->path());
  const fs::path repo = repository_with_a_watcher_hook(base);
  testing::FakeModel model(vn::Json::array({
      {{"match", {{"user", "commit the work"}, {"tools", "Bash"}}},
       {"content",
        {{{"type", "tool_use"},
          {"name", "Bash"},
          {"input", {{"command", commit_and_leave_a_job(base)}, {"description", "Commit"}}}}}}},
      {{"match", {{"tool_result", true}, {"tools", "Bash"}}},
       {"content", {{{"type", "text"}, {"text", "Done"}}}}},
  }));
  ASSERT_FALSE(model.url().empty());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home->path().string()},
      {"IS_SANDBOX", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"ANTHROPIC_API_KEY", "sk-test-offline"},
      {"ANTHROPIC_BASE_URL", model.url()}};
  const EngineSpec adapter{.name = "Claude Code",
                           .command = (sources() / "tests/node/node_modules/.bin/claude-agent-acp").string()};
  auto [tx, events] = vn::channel<AcpEvent>();
  auto client = AcpClient::spawn(adapter, repo, env, std::move(tx),
                                 std::make_shared<testing::RecordingApprover>(Decision::AllowOnce));
  ASSERT_TRUE(client) << client.error().full();
  ASSERT_TRUE((*client)->initialize());
  auto session = (*client)->new_session(repo, {});
  ASSERT_TRUE(session);
  auto stop = (*client)->prompt_blocks(session->first,
                                       {vn::Json{{"type", "text"}, {"text", "Please commit the work"}}});
  ASSERT_TRUE(stop) << stop.error().full();
  KillAtEnd left;
  const pid_t job = pids_in(base / "job.pid").at(0);
  const pid_t daemon = pids_in(base / "daemon.pid").at(0);
  left.add(job);
  left.add(daemon);
  ASSERT_TRUE(alive(job)) << "the command's job did not outlive its command";
  ASSERT_TRUE(alive(daemon));

  // The run's end.
  (*client)->kill();
  EXPECT_TRUE(eventually([&] { return !alive(job); })) << "the command's job outlived the run";
  EXPECT_TRUE(alive(daemon)) << "the hook's daemon was ended with the run";
}

}  // namespace
}  // namespace processes_itest
}  // namespace vn_engine
