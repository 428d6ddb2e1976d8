// A start killed while it takes in what the last run kept (a full disk then) stores nothing twice:
// the next start stores what is left, each kept write once, however many starts are cut short.
//
// The last run is real: a store on a tmpfs of 1 MiB filled to its last byte refuses the session's
// writes, which go to the kept file. Each start is this test program started again (a process of
// its own, on the real SQLite file), killed with SIGKILL from SQLite's own hooks just before the
// commit it is asked to die at, or just after it (once the statement that committed has ended).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "vendrel/agents/kept_writes.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStartVar = "VN_TEST_TAKE_IN_START";

// ---- A start: this program again with kStartVar set ({"data", "file", "kill_at", "after"}). ----

int g_kill_at = 0;      // the commit to die at; 0: none
bool g_after = false;   // just after it (its statement done) rather than just before
bool g_armed = false;   // commits are counted once the taking in begins
int g_commits = 0;
bool g_committing = false;

int on_commit(void*) {
  if (!g_armed) return 0;
  if (!g_after && ++g_commits == g_kill_at) ::kill(::getpid(), SIGKILL);
  g_committing = true;
  return 0;
}

// The statement that committed has ended: its writes are in the database.
int on_statement_end(unsigned, void*, void* stmt, void*) {
  if (!g_committing || !sqlite3_get_autocommit(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)))) return 0;
  g_committing = false;
  if (g_after && ++g_commits == g_kill_at) ::kill(::getpid(), SIGKILL);
  return 0;
}

int hook_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, on_commit, nullptr);
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_statement_end, nullptr);
  return SQLITE_OK;
}

TEST(TakeInStart, Start) {
  auto asked = vn::env_var(kStartVar);
  if (!asked) GTEST_SKIP() << "only run by the tests below, as a start of the workbench";
  const vn::Json config = vn::parse_json(*asked).value_or(vn::Json::object());
  const fs::path data = config.value("data", "");
  g_kill_at = config.value("kill_at", 0);
  g_after = config.value("after", false);
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hook_connection));
  auto store = vn_core::store::Store::open(data / "vendrel.db");
  ASSERT_TRUE(store) << store.error();
  auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, view.get());
  view->unsaved.kept = KeptWrites::at(data / "own.jsonl");
  g_armed = true;
  auto taken = take_in_kept_files(*view, {fs::path(config.value("file", ""))}, cx);
  ASSERT_TRUE(taken) << taken.error();
}

// ---- The tests ----

class KeptTakeIn : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = tmp_.path() / "disk";
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): the test needs CAP_SYS_ADMIN";
    mounted_ = true;
    ASSERT_NO_FATAL_FAILURE(last_run());
    // As the last run left them, for each start tried from there.
    fs::create_directories(tmp_.path() / "left");
    for (const auto& e : fs::directory_iterator(disk_)) fs::copy(e.path(), tmp_.path() / "left");
    fs::copy(file_, tmp_.path() / "left");
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // The last run: the disk fills, the session's writes are refused and kept, the run ends; then
  // the disk has room again.
  void last_run() {
    auto store = vn_core::store::Store::open(disk_ / "vendrel.db");
    ASSERT_TRUE(store) << store.error();
    const int64_t project = *store->add_project("/repo", "repo", "main");
    session_ = *store->create_session(project, 1, "s", "task", "b", "main", "/repo/.worktrees/b", "Codex");
    auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    vn_ui::TestApp app;
    vn_ui::Context cx(app.app(), nullptr, view.get());
    view->unsaved.kept = KeptWrites::at(file_);
    (void)view->core.store.give_back_log_room();
    {
      vn::Fd fd(::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd.valid());
      const std::string block(4096, 'f');
      for (size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size)) {
        }
      }
    }
    for (int i = 1; i <= kWrites; ++i) {
      if (i % 3 == 0)
        (void)save_message(*view, session_, "bot", "text", vn::Json{{"text", fmt::format("kept {}", i)}}, cx);
      else
        save_event(*view, session_, "note", fmt::format("kept {}", i), cx);
    }
    ASSERT_GE(view->unsaved.writes.size(), static_cast<size_t>(kWrites)) << "the store took writes on a full disk";
    // A bot's answer streaming meanwhile, its snapshots refused: the newest one is kept.
    const vn::Error full("database or disk is full");
    keep_streaming_answer_unsaved(*view, session_, "kept answer so", full);
    keep_streaming_answer_unsaved(*view, session_, std::string(kAnswer), full);
    view->unsaved.kept->flush();
    view.reset();
    fs::remove(disk_ / "filler");
  }

  // The data folder and the kept file as the last run left them.
  void as_left() {
    for (const auto& e : fs::directory_iterator(disk_)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(tmp_.path() / "left")) {
      const fs::path to = e.path().filename() == file_.filename() ? file_ : disk_ / e.path().filename();
      fs::copy(e.path(), to, fs::copy_options::overwrite_existing);
    }
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().native().starts_with(file_.filename().native() + ".")) fs::remove(e.path());
  }

  // A start; how it ended.
  vn::process::ExitStatus start(int kill_at, bool after) {
    vn::process::Command cmd({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=TakeInStart.Start"});
    cmd.set_env(kStartVar, vn::Json{{"data", disk_.string()}, {"file", file_.string()}, {"kill_at", kill_at},
                                    {"after", after}}
                               .dump());
    cmd.out = vn::process::Stdio::Null;
    cmd.err = vn::process::Stdio::Null;
    auto child = vn::process::Child::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    auto ended = child->wait_timeout(60s);
    EXPECT_TRUE(ended && *ended) << "a start did not end";
    if (!ended || !*ended) {
      child->kill();
      return {};
    }
    return **ended;
  }

  // How often each kept write is stored: "kept 1" .. "kept N" as events and messages.
  std::map<std::string, int> stored() {
    std::map<std::string, int> count;
    auto store = vn_core::store::Store::open(disk_ / "vendrel.db");
    EXPECT_TRUE(store) << store.error();
    if (!store) return count;
    auto events = store->events(session_);
    auto messages = store->messages(session_);
    EXPECT_TRUE(events && messages);
    if (!events || !messages) return count;
    for (const auto& e : *events) {
      if (e.kind == "note") ++count[e.text];
    }
    for (const auto& m : *messages) ++count[m.body.value("text", "")];
    return count;
  }
  std::map<std::string, int> each_once() const {
    std::map<std::string, int> want;
    for (int i = 1; i <= kWrites; ++i) want[fmt::format("kept {}", i)] = 1;
    want[std::string(kAnswer)] = 1;
    return want;
  }

  // A start killed at each commit of its taking in, just before it and just after it; the start
  // after it stores the rest, each write once.
  void each_kill_point() {
    for (const bool after : {false, true}) {
      for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE(fmt::format("killed just {} commit {}", after ? "after" : "before", kill_at));
        ASSERT_LE(kill_at, 3 * kWrites) << "the taking in never ended";
        as_left();
        const auto ended = start(kill_at, after);
        const bool killed = ended.signal == SIGKILL;
        if (killed) {
          const auto next = start(0, false);
          ASSERT_EQ(next.code, 0) << "the start after the kill failed";
        } else {
          ASSERT_EQ(ended.code, 0) << "a start failed";
        }
        EXPECT_EQ(stored(), each_once());
        EXPECT_FALSE(fs::exists(file_)) << "the kept file outlived its taking in";
        if (!killed) break;  // the taking in had fewer commits: each point was tried
      }
    }
  }

  // The kept file as the version before wrote it: no keys.
  void as_version_before() {
    const fs::path left = tmp_.path() / "left" / file_.filename();
    auto text = vn::read_file(left);
    ASSERT_TRUE(text) << text.error();
    std::string out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto j = vn::Json::parse(line);
      vn::Json& keyed = j.contains("w") ? j["w"] : j;
      keyed.erase("origin");
      keyed.erase("number");
      out += vn::dump_json(j) + "\n";
    }
    ASSERT_TRUE(vn::write_file_atomic(left, out, 0600));
  }

  static constexpr int kWrites = 9;
  static constexpr std::string_view kAnswer = "kept answer so far";
  vn::TempDir tmp_ = *vn::TempDir::create("vn-kept-take-in");
  fs::path disk_;
  fs::path file_ = tmp_.path() / "vendrel-waiting-0000000000000001.jsonl";
  bool mounted_ = false;
  int64_t session_ = 0;
};

// A start killed at each commit of its taking in (the writes, then the streaming answer), just before it and just after it; the start
// after it stores the rest.
TEST_F(KeptTakeIn, AStartKilledAtAnyCommitStoresNothingTwice) { each_kill_point(); }

// The same with a kept file of the version before, whose writes and answer have no keys: they get
// theirs before any is stored.
TEST_F(KeptTakeIn, AFileOfTheVersionBeforeIsStoredOnceThroughAnyKill) {
  ASSERT_NO_FATAL_FAILURE(as_version_before());
  each_kill_point();
}

// Every start killed just after its first commit: each stores at least one write more, none twice.
TEST_F(KeptTakeIn, StartsCutShortOneAfterAnotherStoreEachWriteOnce) {
  as_left();
  int starts = 0;
  for (;; ++starts) {
    ASSERT_LE(starts, kWrites + 3) << "starts cut short made no progress";
    if (start(1, true).signal != SIGKILL) break;
  }
  EXPECT_EQ(stored(), each_once()) << "after " << starts << " starts cut short";
}

// The note of stored keys: writes stored out of their order (another session's write is made while
// an earlier one waits) are each known, the note reads back as it was written, and the runs no
// kept file holds any more are forgotten.
TEST(StoredKeptWrites, KnowsEachStoredWriteInAnyOrder) {
  StoredKeptWrites stored;
  for (uint64_t n : {1, 2, 5, 3, 9, 4, 8}) stored.add("a", n);
  stored.add("b", 2);
  const auto known = [](const StoredKeptWrites& s, const std::string& origin) {
    std::vector<uint64_t> out;
    for (uint64_t n = 0; n <= 10; ++n)
      if (s.has(origin, n)) out.push_back(n);
    return out;
  };
  EXPECT_EQ(known(stored, "a"), (std::vector<uint64_t>{1, 2, 3, 4, 5, 8, 9}));
  EXPECT_EQ(known(stored, "b"), (std::vector<uint64_t>{2}));
  const auto again = StoredKeptWrites::parse(stored.dump());
  EXPECT_EQ(again.dump(), stored.dump());
  EXPECT_EQ(known(again, "a"), known(stored, "a"));
  EXPECT_EQ(stored.dump(), R"({"a":[[1,5],[8,9]],"b":[[2,2]]})");
  EXPECT_TRUE(stored.keep_only({"b", "c"}));
  EXPECT_FALSE(stored.keep_only({"b"}));
  EXPECT_TRUE(known(stored, "a").empty());
  EXPECT_EQ(known(stored, "b"), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(known(StoredKeptWrites::parse("not json"), "a").empty());
}

}  // namespace
}  // namespace vendrel::agents
