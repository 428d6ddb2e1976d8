// The workbench killed outright while an engine works and an approval waits, then started again
// on the same data folder: what the dead run left is repaired, its engine is gone, and nothing
// stored before the kill is lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/test_agent.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/text.hpp"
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

// Live processes whose mark names the process `parent`.
std::vector<pid_t> marked_children_of(pid_t parent) {
  std::vector<pid_t> found;
  const std::string wanted = std::string(vn::process::kParentMarkVar) + "=" + std::to_string(parent) + ":";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!alive(static_cast<pid_t>(std::stol(name)))) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(in)), {});
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (std::string_view(environ).substr(at, end - at).starts_with(wanted)) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

const vn::Json* find_by_id(const vn::Json& list, int64_t id) {
  for (const auto& item : list) {
    if (item.value("id", int64_t{-1}) == id) return &item;
  }
  return nullptr;
}

class CrashRestart : public AppTest<CrashRestart> {
 public:
  static AppOptions app_options() { return {.seed = seed, .prepare = prepare}; }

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

TEST_F(CrashRestart, AKilledWorkbenchIsRepairedAtItsNextStartAndItsEngineIsGone) {
  if (!fs::exists(source_dir() / "tests/node/node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "run npm ci in tests/node";
  // The engine starts a helper that ignores SIGTERM and outlives the engine's own end (as the
  // children of an engine under npx do), says something, then asks to edit and waits.
  const std::string steps =
      R"([{"spawn":true},{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Looking."}}},)"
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

  auto waiting = app().wait_until(
      [](const vn::Json& s) { return !s["pending_approvals"].empty() && !s["engines_running"].empty(); },
      60s);
  ASSERT_TRUE(waiting) << waiting.error();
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

  const pid_t old_app = app().pid();
  const std::vector<pid_t> engines = marked_children_of(old_app);
  // The engine and its helper.
  ASSERT_GE(engines.size(), 2u) << "the engine's processes do not carry the workbench's mark";

  ASSERT_TRUE(app().kill_hard());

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
  EXPECT_EQ(find_by_id((*state)["messages"], run)->at("body")["status"], "failed");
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
    if (was.is_object()) was.erase("status");
    if (now.is_object()) now.erase("status");
    EXPECT_EQ(now, was) << i;
  }
  // The helper outlives the killed workbench; the next start stops what the dead run left, off
  // its main thread: wait a while for it.
  for (int i = 0; i < 600 && std::ranges::any_of(engines, alive); ++i) std::this_thread::sleep_for(50ms);
  for (pid_t pid : engines) EXPECT_FALSE(alive(pid)) << "process " << pid << " of the old run still runs";
  EXPECT_EQ(vn::read_file(g_worktree / "README").value_or(""), "hello\n");
}

}  // namespace
}  // namespace vendrel::test
