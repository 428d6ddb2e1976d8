// Many bot turns (the real claude on the fake model server) and engine runs (the scripted ACP
// agent) in one running workbench: its memory stays flat, and its open files, threads and child
// processes come back to what they were when it was first idle, with no zombie left.
//
// VN_SOAK_TURNS and VN_SOAK_RUNS set the counts (20 and 8 by default, small enough for CI).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/bot_support.hpp"
#include "support/test_agent.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

struct Shared {
  std::unique_ptr<vn_bot_test::FakeModel> model;
  vn::TempDir repos;
  fs::path worktree;
  int64_t session = 0;
};
Shared& shared() {
  static Shared s;
  return s;
}

fs::path soak_source_dir() {
  return fs::path(vn::env_var("VN_SOURCE_DIR").value_or("."));
}

int count_from_env(const char* name, int fallback) {
  auto text = vn::env_var(name);
  if (!text) return fallback;
  int n = std::atoi(text->c_str());
  return n > 0 ? n : fallback;
}

// What the test reads of a process in /proc.
struct Usage {
  long rss_kb = 0;
  int threads = 0;
  int fds = 0;
  int store_fds = 0;                    // those open on the store's database and its journals
  std::vector<std::string> fd_targets;  // what each open descriptor names, sorted
  int children = 0;                     // live ones
  std::vector<pid_t> zombies;
};

std::string status_field(const std::string& status, std::string_view name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::string(vn::trim(std::string_view(line).substr(name.size() + 1)));
  }
  return {};
}

Usage usage_of(pid_t pid) {
  Usage u;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::string status = vn::read_file(proc / "status").value_or("");
  u.rss_kb = std::atol(status_field(status, "VmRSS").c_str());
  u.threads = std::atoi(status_field(status, "Threads").c_str());
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++u.fds;
    std::error_code lec;
    const auto target = fs::read_symlink(it->path(), lec);
    if (!lec && target.filename().native().starts_with("vendrel.db")) ++u.store_fds;
    u.fd_targets.push_back(it->path().filename().string() + " -> " + (lec ? "?" : target.string()));
  }
  std::ranges::sort(u.fd_targets);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = vn::read_file(entry.path() / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and the parent's pid.
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent) || parent != pid) continue;
    if (state == "Z") {
      u.zombies.push_back(static_cast<pid_t>(std::stol(name)));
    } else {
      ++u.children;
    }
  }
  return u;
}

std::string describe(const Usage& u) {
  return fmt::format("rss {} kB, {} threads, {} fds, {} children, {} zombies", u.rss_kb, u.threads, u.fds,
                     u.children, u.zombies.size());
}

void seed(vn_core::store::Store& store) {
  auto& s = shared();
  const fs::path repo = fs::canonical(s.repos.path()) / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(vn_git::git(repo, {"init", "-q", "-b", "main"}));
  std::ofstream(repo / "README") << "hello\n";
  ASSERT_TRUE(vn_git::git(repo, {"add", "-A"}));
  ASSERT_TRUE(vn_git::git(
      repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"}));
  s.worktree = repo.parent_path() / "wt";
  ASSERT_TRUE(vn_git::add_worktree(repo, s.worktree, "feat", "main"));
  auto project = store.add_project(repo, "repo", "main");
  auto bot_id = store.create_bot("Dispatcher", "dispatcher");
  ASSERT_TRUE(project && bot_id);
  auto bot = *store.bot(*bot_id);
  bot.engines = {"Test agent"};
  ASSERT_TRUE(store.save_bot(bot));
  auto id = store.create_session(*project, *bot_id, "soak", "a task", "feat", "main", s.worktree, "");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.set_session_status(*id, SessionStatus::Ready));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
  s.session = *id;
}

class Soak : public AppTest<Soak> {
 public:
  static AppOptions app_options() {
    auto& s = shared();
    // Every request gets a short text answer.
    auto model = vn_bot_test::FakeModel::start(
        vn::Json{{"answers", vn::Json::array()},
                 {"fallback", {{"content", {{{"type", "text"}, {"text", "Noted."}}}}, {"repeat", true}}}});
    if (model) s.model = std::move(*model);
    s.repos = *vn::TempDir::create("vn-soak");
    AppOptions options;
    options.env = real_claude_env(s.model.get());
    options.seed = seed;
    options.prepare = [](const App& app) {
      const fs::path config = app.root() / "config" / "vendrel" / "config.toml";
      fs::create_directories(config.parent_path());
      std::ofstream(config) << "[[engines]]\nname = \"Test agent\"\ncommand = \"node\"\nargs = [\""
                            << (soak_source_dir() / "vn_engine/test/acp_test_agent.mjs").string() << "\"]\n";
    };
    return options;
  }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (!fs::exists(vn_bot_test::real_claude()) ||
        !fs::exists(soak_source_dir() / "tests/node/node_modules/@modelcontextprotocol/sdk"))
      GTEST_SKIP() << "run npm ci in tests/node";
    ASSERT_TRUE(shared().model) << "the fake model did not start";
  }

  static size_t count_of(const vn::Json& s, std::string_view role, std::string_view kind) {
    return static_cast<size_t>(std::ranges::count_if(
        s["messages"], [&](const vn::Json& m) { return m["role"] == role && m["kind"] == kind; }));
  }
  static size_t finished_runs(const vn::Json& s) {
    return static_cast<size_t>(std::ranges::count(s["events"], vn::Json("Engine finished (end_turn)")));
  }
  static bool idle(const vn::Json& s) { return s["bots_thinking"].empty() && s["engines_running"].empty(); }

  // One chat message; returns once the bot has answered it and nothing runs.
  static void bot_turn(int n) {
    auto before = app().state();
    ASSERT_TRUE(before) << before.error();
    const size_t answers = count_of(*before, "bot", "text");
    ASSERT_EQ(app().send(fmt::format("action chat turn {}", n)).value_or("no answer"), "ok");
    auto after = app().wait_until(
        [&](const vn::Json& s) { return idle(s) && count_of(s, "bot", "text") > answers; }, 120s);
    ASSERT_TRUE(after) << "turn " << n << ": " << after.error();
    // The model's answer, not an error the turn ended with.
    std::string last;
    for (const auto& m : (*after)["messages"]) {
      if (m["role"] == "bot" && m["kind"] == "text") last = m["body"].value("text", "");
    }
    EXPECT_EQ(last, "Noted.") << "turn " << n;
  }

  // One engine run delegated as the bot does; returns once it ended, its report's bot turn too.
  static void engine_run(int n) {
    auto before = app().state();
    ASSERT_TRUE(before) << before.error();
    const size_t finished = finished_runs(*before);
    const std::string steps = fmt::format(
        R"([{{"update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"Run {}."}}}}}},)"
        R"({{"update":{{"sessionUpdate":"tool_call","toolCallId":"t{}","title":"Write","kind":"edit",)"
        R"("status":"completed"}}}},)"
        R"({{"request":"fs/write_text_file","params":{{"path":"run-{}.txt","content":"{}\n"}}}}])",
        n, n, n, n);
    const std::string key = fmt::format("bot/{}", shared().session);
    auto token = app().mcp_token(key);
    ASSERT_TRUE(token) << token.error();
    vn::Json call = {
        {"name", "delegate_to_engine"},
        {"arguments", {{"engine", "Test agent"}, {"model", ""}, {"prompt", steps}, {"reason", "S"}}}};
    auto url = fmt::format("http://127.0.0.1:{}/mcp/{}", (*before)["mcp_port"].get<int>(), key);
    auto out = vn::process::run(
        vn::process::Command({"node", (soak_source_dir() / "vendrel/test/peers/mcp_tool_client.cjs").string(),
                              (soak_source_dir() / "tests/node").string(), url, *token,
                              vn::Json::array({call}).dump()}),
        {.timeout = 120s});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().full());
    ASSERT_NE(out->out.find(R"(\"started\":true)"), std::string::npos) << out->out;
    auto after =
        app().wait_until([&](const vn::Json& s) { return idle(s) && finished_runs(s) > finished; }, 120s);
    ASSERT_TRUE(after) << "run " << n << ": " << after.error();
    EXPECT_EQ(vn::read_file(shared().worktree / fmt::format("run-{}.txt", n)).value_or(""),
              fmt::format("{}\n", n));
  }

  // The usage once children have ended, open files are closed and resident memory has stopped
  // moving: the first reading no count of which is above `idle`'s and whose memory is within
  // 0.5 % of the reading before it, or the last one read within `limit`. The limit is a deadline,
  // not a measure: it outlasts the background pool's threads beyond its few, which end 30 s after
  // their last job (on a loaded machine more jobs overlap and more such threads are started), and
  // leaves a loaded machine time to end the turns' children.
  static Usage settled(const Usage& idle, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Usage before;
    Usage u = usage_of(app().pid());
    auto still_moving = [&] {
      return u.fds - u.store_fds > idle.fds - idle.store_fds || u.threads > idle.threads ||
             u.children > idle.children || !u.zombies.empty() ||
             std::abs(u.rss_kb - before.rss_kb) * 200 > u.rss_kb;
    };
    while (std::chrono::steady_clock::now() < deadline && still_moving()) {
      std::this_thread::sleep_for(250ms);
      before = u;
      u = usage_of(app().pid());
    }
    return u;
  }
};

TEST_F(Soak, ManyTurnsAndRunsLeaveMemoryFilesThreadsAndChildrenWhereTheyWere) {
  const int turns = std::max(count_from_env("VN_SOAK_TURNS", 20), 11);
  const int runs = std::min(count_from_env("VN_SOAK_RUNS", 8), turns);
  ASSERT_EQ(app().send(fmt::format("action select_session {}", shared().session)).value_or(""), "ok");

  Usage idle_usage, after_first, after_last;
  int runs_done = 0;
  for (int turn = 1; turn <= turns; ++turn) {
    ASSERT_NO_FATAL_FAILURE(bot_turn(turn));
    // The runs spread evenly over the turns, the first one with the first turn.
    while (runs_done < runs && runs_done * turns < turn * runs) {
      ASSERT_NO_FATAL_FAILURE(engine_run(++runs_done));
    }
    if (turn == 1) {
      // Idle once a turn and a run have set up what stays for the workbench's life.
      std::this_thread::sleep_for(500ms);
      idle_usage = usage_of(app().pid());
      std::printf("idle after the first turn: %s\n", describe(idle_usage).c_str());
    }
    // Memory is compared settled: read right after a turn it still holds the turn's passing work.
    if (turn == 10) after_first = settled(idle_usage);
  }
  after_last = settled(idle_usage);
  std::printf("settled after turn 10: %s\nsettled after turn %d: %s\n", describe(after_first).c_str(), turns,
              describe(after_last).c_str());

  // Settled memory after the last turns is within a tenth of what it was after the first ten.
  ASSERT_GT(after_first.rss_kb, 0);
  const double growth = static_cast<double>(after_last.rss_kb - after_first.rss_kb) / after_first.rss_kb;
  std::printf("settled rss growth from turn 10 to turn %d: %.1f %%\n", turns, growth * 100);
  EXPECT_LT(std::abs(growth), 0.10) << describe(after_first) << " then " << describe(after_last);

  const Usage& end = after_last;
  // The store's descriptors are those of at most two connections: the window's (database,
  // journal, shared memory) and the run writer's (database and journal), which is opened with the
  // first run whose record is stored in the background and keeps its descriptors for good: SQLite
  // holds a closed connection's descriptors for the next one while another connection of the
  // process holds the file's locks. Every other descriptor comes back to the idle count.
  constexpr int kStoreFds = 3 + 2;
  EXPECT_LE(end.store_fds, kStoreFds) << "the store's files are opened again and again";
  EXPECT_LE(end.fds - end.store_fds, idle_usage.fds - idle_usage.store_fds)
      << "open files leak: idle\n  " << fmt::format("{}", fmt::join(idle_usage.fd_targets, "\n  "))
      << "\nsettled\n  " << fmt::format("{}", fmt::join(end.fd_targets, "\n  "));
  EXPECT_LE(end.threads, idle_usage.threads) << "threads leak";
  EXPECT_LE(end.children, idle_usage.children) << "child processes are left";
  EXPECT_EQ(end.zombies, std::vector<pid_t>{}) << "children ended but were never reaped";
}

}  // namespace
}  // namespace vendrel::test
