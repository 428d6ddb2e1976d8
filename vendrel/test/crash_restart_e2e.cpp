// The workbench killed outright while an engine works and an approval waits: its engine dies with
// it at once, a daemon that the engine set apart in a session of its own lives on; started again
// on the same data folder, what the dead run left is repaired and nothing stored before the kill
// is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/test_agent.hpp"
#include "vendrel/app/instance.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/text.hpp"
#include "vn_core/store.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

int64_t g_session = 0;
fs::path g_worktree;

void seed(vn_core::store::Store& store) {
  static vn::TempDir repos = *vn::TempDir::create("vn-crash-e2e");
  auto seeded = seed_agent_repo(store, repos.path());
  ASSERT_TRUE(seeded) << seeded.error();
  g_worktree = seeded->worktree;
  const int64_t project = seeded->project;
  const int64_t bot = seeded->bot;
  auto id = store.create_session(project, bot, "crash", "a task", "feat", "main", g_worktree, "");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.set_session_status(*id, SessionStatus::Ready));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
  // A conversation that was under way before the run.
  ASSERT_TRUE(store.add_message(*id, "user", "text", {{"text", "please fix the readme"}}));
  ASSERT_TRUE(store.add_message(*id, "bot", "text", {{"text", "Handing it to the engine."}}));
  g_session = *id;
}

void prepare(const App& app) {
  const fs::path config = app.root() / "config" / "vendrel" / "config.toml";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[[engines]]\nname = \"Test agent\"\ncommand = \"node\"\nargs = [\""
                        << (source_dir() / "vn_engine/test/acp_test_agent.mjs").string() << "\"]\n";
}

// Whether a process runs (a zombie waiting for its reaper does not).
bool alive(pid_t pid) {
  auto stat = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The group ids and start times the workbench's record of process groups lists.
std::map<int64_t, std::string> recorded_groups(const fs::path& data_dir) {
  std::map<int64_t, std::string> groups;
  std::istringstream lines(vn::read_file(data_dir / app::kGroupsFile).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    // Only the lines of groups: "+GROUP START" and "-GROUP".
    if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) continue;
    const int64_t group = std::stoll(line.substr(1));
    if (line[0] == '+')
      groups[group] = line.substr(line.find(' ') + 1);
    else
      groups.erase(group);
  }
  return groups;
}

// Live processes in the groups the record lists.
std::vector<pid_t> processes_of_recorded_groups(const fs::path& data_dir) {
  const auto groups = recorded_groups(data_dir);
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const pid_t group = ::getpgid(pid);
    if (group > 0 && groups.contains(group) && alive(pid)) found.push_back(pid);
  }
  return found;
}

const vn::Json* find_by_id(const vn::Json& list, int64_t id) {
  for (const auto& item : list) {
    if (item.value("id", int64_t{-1}) == id) return &item;
  }
  return nullptr;
}

// A claude for the bot's turns that writes its pid and its child's beside itself and works on.
const fs::path& bin_dir() {
  static vn::TempDir dir = *vn::TempDir::create("vn-crash-e2e-bin");
  static const bool made = [] {
    const fs::path claude = dir.path() / "claude";
    std::ofstream(claude) << "#!/bin/sh\nsleep 600 &\necho $! > \"$(dirname \"$0\")/claude-child.pid\"\n"
                             "echo $$ > \"$(dirname \"$0\")/claude.pid\"\nwait\n";
    fs::permissions(claude, fs::perms::owner_all);
    return true;
  }();
  (void)made;
  return dir.path();
}

class CrashRestart : public AppTest<CrashRestart> {
 public:
  static AppOptions app_options() { return {.seed = seed, .prepare = prepare, .env = claude_env()}; }
  static std::vector<std::pair<std::string, std::optional<std::string>>> claude_env() {
    return {{"PATH", bin_dir().string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin")}};
  }

 protected:
  vn::Result<vn::Json> bot_calls(const vn::Json& calls) {
    const fs::path node_dir = source_dir() / "tests" / "node";
    const std::string key = fmt::format("bot/{}", g_session);
    auto url = VN_TRY(app().mcp_url(key));
    auto token = VN_TRY(app().mcp_token(key));
    auto out = VN_TRY(vn::process::run(
        vn::process::Command({"node", (source_dir() / "vendrel/test/peers/mcp_tool_client.cjs").string(),
                              node_dir.string(), url, token, calls.dump()}),
        {.timeout = 120s}));
    if (!out.status.success()) return vn::fail("client failed: {}", out.err);
    return vn::parse_json(out.out);
  }
};

TEST_F(CrashRestart, AKilledWorkbenchTakesItsEngineWithItAndIsRepairedAtItsNextStart) {
  if (!fs::exists(source_dir() / "tests/node/node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "run npm ci in tests/node";
  // The engine starts a helper that ignores SIGTERM and outlives the engine's own end (as the
  // children of an engine under npx do) and a daemon in a session of its own, says something,
  // then asks to edit and waits.
  const fs::path daemon_file = app().root() / "daemon.pid";
  const std::string steps =
      R"([{"spawn":true},{"daemon":)" + vn::Json(daemon_file.string()).dump() +
      R"(},)"
      R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Looking."}}},)"
      R"({"request":"session/request_permission","params":{"toolCall":{"toolCallId":"edit-1",)"
      R"("title":"Edit README","kind":"edit","status":"pending"},"options":[)"
      R"({"optionId":"allow","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"reject","name":"Reject","kind":"reject_once"}]}},)"
      R"({"request":"fs/write_text_file","params":{"path":"README","content":"edited\n"}}])";
  vn::Json call = {
      {"name", "delegate_to_engine"},
      {"arguments", {{"engine", "Test agent"}, {"model", ""}, {"prompt", steps}, {"reason", "S: readme"}}}};
  auto called = bot_calls(vn::Json::array({call}));
  ASSERT_TRUE(called) << called.error();

  // The run's card holds all the engine said before it asked (its text is saved as the run goes).
  auto waiting = app().wait_until(
      [](const vn::Json& s) {
        if (s["pending_approvals"].empty() || s["engines_running"].empty()) return false;
        return std::ranges::any_of(s["messages"], [](const vn::Json& m) {
          return m["kind"] == "delegated" && m["body"].value("text", "").ends_with("Looking.");
        });
      },
      60s);
  ASSERT_TRUE(waiting) << waiting.error() << "\nthe bot's call answered: " << called->dump();
  const vn::Json before = (*waiting)["messages"];
  int64_t approval = 0, run = 0;
  for (const auto& m : before) {
    if (m["kind"] == "approval" && m["body"]["status"] == "pending") approval = m["id"];
    // The card may still read "starting": what it shows of a live run is saved as the run goes.
    if (m["kind"] == "delegated" && (m["body"]["status"] == "starting" || m["body"]["status"] == "running"))
      run = m["id"];
  }
  ASSERT_NE(approval, 0) << before.dump();
  ASSERT_NE(run, 0) << before.dump();
  {
    // The state shows the run's live body, which reaches the store within the record's flush
    // delay; what is compared after the restart is what was stored, so wait for it first.
    auto db = vn_core::store::Store::open(app().data_dir() / "vendrel.db");
    ASSERT_TRUE(db) << db.error();
    vn::Json live = find_by_id(before, run)->at("body");
    live.erase("status");
    bool stored = false;
    for (int i = 0; i < 1500 && !stored; ++i) {
      auto m = db->message(run);
      vn::Json body = m ? m->body : vn::Json();
      if (body.is_object()) body.erase("status");
      stored = body == live;
      if (!stored) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(stored) << "the live run's body never reached the store";
  }

  const std::vector<pid_t> engines = processes_of_recorded_groups(app().data_dir());
  // The engine and its helper.
  ASSERT_GE(engines.size(), 2u) << "the engine's group is not on the workbench's record";
  pid_t daemon = 0;
  for (int i = 0; i < 600 && daemon == 0; ++i) {
    daemon = static_cast<pid_t>(std::atol(vn::read_file(daemon_file).value_or("0").c_str()));
    if (daemon == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(daemon, 0) << "the daemon did not start";
  // Stopped at the end while it is still the same process.
  struct KillAtEnd {
    pid_t pid;
    std::optional<uint64_t> start = vn::process::start_time(pid);
    ~KillAtEnd() {
      if (start && vn::process::start_time(pid) == start) ::kill(pid, SIGKILL);
    }
  } daemon_guard{daemon};

  ASSERT_TRUE(app().kill_hard());
  // The engine's whole group goes with the workbench, before any new start; the daemon that
  // left the group is not the workbench's to stop.
  for (int i = 0; i < 500 && std::ranges::any_of(engines, alive); ++i) std::this_thread::sleep_for(10ms);
  for (pid_t pid : engines) EXPECT_FALSE(alive(pid)) << "process " << pid << " of the killed run still runs";
  EXPECT_TRUE(alive(daemon));

  auto restarted = app().restart();
  ASSERT_TRUE(restarted) << restarted.error();
  auto state = app().wait_until(
      [&](const vn::Json& s) {
        const vn::Json* card = find_by_id(s["messages"], approval);
        return card && (*card)["body"]["status"] != "pending";
      },
      30s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(app().send("activate").value_or("no answer"), "ok");

  const vn::Json* session = find_by_id((*state)["sessions"], g_session);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["status"], "failed");
  ASSERT_FALSE((*state)["events"].empty());
  EXPECT_EQ((*state)["events"].back(), "Tarrowind restarted while the engine was running");
  EXPECT_EQ(find_by_id((*state)["messages"], approval)->at("body")["status"], "expired");
  const vn::Json repaired_run = find_by_id((*state)["messages"], run)->at("body");
  EXPECT_EQ(repaired_run["status"], "failed");
  EXPECT_EQ(repaired_run.value("error", ""), "Tarrowind restarted while the engine was running");
  for (const auto& step : repaired_run["steps"]) {
    const std::string status = step.value("status", "");
    EXPECT_TRUE(status == "completed" || status == "failed") << repaired_run.dump();
  }
  EXPECT_EQ((*state)["pending_approvals"], vn::Json::array());
  EXPECT_EQ((*state)["engines_running"], vn::Json::array());

  // Every message stored before the kill is there, in its order; only the cards' statuses moved.
  const vn::Json& after = (*state)["messages"];
  ASSERT_GE(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i]["id"], before[i]["id"]) << i;
    EXPECT_EQ(after[i]["role"], before[i]["role"]) << i;
    EXPECT_EQ(after[i]["kind"], before[i]["kind"]) << i;
    vn::Json was = before[i]["body"], now = after[i]["body"];
    for (vn::Json* body : {&was, &now}) {
      if (!body->is_object()) continue;
      body->erase("status");
      // The repaired run says why it failed, and its open steps failed with it.
      body->erase("error");
      if (body->contains("steps") && (*body)["steps"].is_array()) {
        for (auto& step : (*body)["steps"]) {
          if (step.is_object()) step.erase("status");
        }
      }
    }
    EXPECT_EQ(now, was) << i;
  }
  EXPECT_TRUE(alive(daemon));
  EXPECT_EQ(vn::read_file(g_worktree / "README").value_or(""), "hello\n");
}

// SIGTERM (a logout) while a bot turn and an engine run work: the workbench ends them as a
// close of its window does and exits; a second later nothing of theirs runs, the command the
// engine set apart in a session of its own included.
TEST_F(CrashRestart, ASigtermEndsTheTurnsAndRunsThenTheWorkbench) {
  if (!fs::exists(source_dir() / "tests/node/node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "run npm ci in tests/node";
  // Started again with the fake claude first on PATH: the test before may have restarted it
  // without.
  ASSERT_TRUE(app().restart({.env = claude_env()}));
  std::error_code ec;
  fs::remove(bin_dir() / "claude.pid", ec);
  fs::remove(bin_dir() / "claude-child.pid", ec);

  vn::Json call = {{"name", "delegate_to_engine"},
                   {"arguments",
                    {{"engine", "Test agent"},
                     {"model", ""},
                     {"prompt", R"([{"spawn":true},{"run":"sleep 300 & wait"},{"hang":true}])"},
                     {"reason", "S: long work"}}}};
  auto called = bot_calls(vn::Json::array({call}));
  ASSERT_TRUE(called) << called.error();
  auto working = app().wait_until(
      [](const vn::Json& s) {
        return std::ranges::any_of(s["messages"], [](const vn::Json& m) {
          return m["kind"] == "delegated" && m["body"]["status"] == "running" &&
                 m["body"].contains("process_groups") &&
                 m["body"].value("text", "").find("\"command\":") != std::string::npos;
        });
      },
      60s);
  ASSERT_TRUE(working) << working.error() << "\nthe bot's call answered: " << called->dump();
  std::vector<pid_t> theirs;
  for (const auto& m : (*working)["messages"]) {
    if (m["kind"] != "delegated" || m["body"]["status"] != "running") continue;
    const std::string text = m["body"].value("text", "");
    for (const char* key : {"\"pid\":", "\"command\":", "\"engine\":"}) {
      const size_t at = text.rfind(key);
      ASSERT_NE(at, std::string::npos) << text;
      theirs.push_back(static_cast<pid_t>(std::atol(text.c_str() + at + std::strlen(key))));
    }
  }
  ASSERT_EQ(theirs.size(), 3u);

  ASSERT_EQ(app().send("action chat please keep going").value_or(""), "ok");
  pid_t claude = 0, claude_child = 0;
  for (int i = 0; i < 1500 && (claude == 0 || claude_child == 0); ++i) {
    claude = static_cast<pid_t>(std::atol(vn::read_file(bin_dir() / "claude.pid").value_or("0").c_str()));
    claude_child =
        static_cast<pid_t>(std::atol(vn::read_file(bin_dir() / "claude-child.pid").value_or("0").c_str()));
    if (claude == 0 || claude_child == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(claude, 0) << "the bot's turn did not start claude\n" << app().send("state").value_or("");
  ASSERT_GT(claude_child, 0);
  theirs.push_back(claude);
  theirs.push_back(claude_child);
  for (pid_t pid : theirs) ASSERT_TRUE(alive(pid)) << pid;
  // The command's own child too: every process of the groups the run lists.
  std::set<pid_t> listed;
  for (const auto& m : (*working)["messages"]) {
    if (m["kind"] == "delegated" && m["body"]["status"] == "running")
      for (const auto& g : m["body"]["process_groups"]) listed.insert(g.get<pid_t>());
  }
  ASSERT_FALSE(listed.empty());
  // The command's shell starts its sleep a moment after the group is listed.
  const auto members_by = std::chrono::steady_clock::now() + 20s;
  while (theirs.size() < 6 && std::chrono::steady_clock::now() < members_by) {
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      if (listed.contains(::getpgid(pid)) && alive(pid) && std::ranges::find(theirs, pid) == theirs.end())
        theirs.push_back(pid);
    }
    if (theirs.size() < 6) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(theirs.size(), 6u) << "bash and its sleep, besides the engine, its helper and the bot's two";

  ASSERT_EQ(::kill(app().pid(), SIGTERM), 0);
  for (int i = 0; i < 3000 && app().running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(app().running()) << "the workbench did not end on SIGTERM";
  for (int i = 0; i < 100 && std::ranges::any_of(theirs, alive); ++i) std::this_thread::sleep_for(10ms);
  for (pid_t pid : theirs) EXPECT_FALSE(alive(pid)) << "process " << pid << " outlived the workbench";
}

}  // namespace
}  // namespace vendrel::test
