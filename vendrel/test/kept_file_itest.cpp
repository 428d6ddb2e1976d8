// The kept file against the store: what the store commits is the record of what is settled, so a
// kept copy whose done line lags (a slow disk, a busy machine, a kill before the file's thread took
// its turn) is never stored again nor written over what was stored; a kept file's disk that does
// not answer holds up neither the store nor the end; the window says "kept" only for what the file
// holds.
//
// The file's thread is held at its turn through its test hook, as a disk that does not answer
// would hold it; full disks are real tmpfs mounts; a kill is a copy of the kept file taken while
// the thread is held, taken in by a start on the same store.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/kept_writes.hpp"
#include "vendrel/agents/run_writer.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

// fdatasync as the kernel answers it after a failed write-back (EIO), while g_sync_fails is set.
namespace {
std::atomic<bool> g_sync_fails{false};
}
extern "C" int fdatasync(int fd) {
  if (g_sync_fails) {
    errno = EIO;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

namespace vendrel::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const vn::Error kFull("database or disk is full");

// Holds the kept file's thread as it wakes for a turn, while closed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int waiting = 0;
  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }
  void open() {
    std::lock_guard lock(mu);
    closed = false;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !closed; });
    --waiting;
  }
  // Whether the thread is held now (it came within the limit).
  bool holds() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return waiting > 0; });
  }
};

std::shared_ptr<Gate> hold_turns(KeptWrites& kept) {
  auto gate = std::make_shared<Gate>();
  gate->close();
  kept.set_turn_hook([gate] { gate->pass(); });
  return gate;
}

view::UnsavedWrite note(std::string text) {
  return view::UnsavedWrite{.session = 1, .event = true, .kind = "note", .text = std::move(text)};
}

KeptContent read_kept(const fs::path& file) {
  auto text = vn::read_file(file);
  EXPECT_TRUE(text) << text.error();
  return read_kept_text(text.value_or(""));
}

// A workbench's view on the store at `db`, with its own kept file at `kept`.
struct Bench {
  Bench(const fs::path& db, const fs::path& kept) : view(open_view(db)), cx(app.app(), nullptr, view.get()) {
    view->unsaved.kept = KeptWrites::at(kept);
  }
  static std::shared_ptr<view::AppView> open_view(const fs::path& db) {
    auto store = vn_core::store::Store::open(db);
    EXPECT_TRUE(store) << store.error();
    return std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  }
  view::AppView& v() { return *view; }
  std::shared_ptr<view::AppView> view;
  vn_ui::TestApp app;
  vn_ui::Context cx;
};

// A store with one session in `dir`.
int64_t make_session(const fs::path& db, vn_core::store::SessionStatus status = vn_core::store::SessionStatus::Ready) {
  auto store = vn_core::store::Store::open(db);
  EXPECT_TRUE(store) << store.error();
  const int64_t project = *store->add_project("/repo", "repo", "main");
  const int64_t session = *store->create_session(project, 1, "s", "task", "b", "main", "/repo/wt", "Codex");
  EXPECT_TRUE(store->set_session_status(session, status));
  return session;
}

// The bot's answers of the session as stored, a cut-short one marked so.
std::vector<std::string> answers(vn_core::store::Store& store, int64_t session) {
  std::vector<std::string> out;
  for (const auto& m : store.messages(session).value_or(std::vector<vn_core::store::Message>{})) {
    if (m.role == "bot" && m.kind == "text")
      out.push_back(m.body.value("text", "") + (m.body.value("cut_short", false) ? " (cut short)" : ""));
  }
  return out;
}

// A start on the store: takes in `file` (what a kill left) and repairs as the workbench's start does.
std::vector<std::string> start_and_take_in(const fs::path& db, const fs::path& file, int64_t session) {
  Bench next(db, file.parent_path() / "next.jsonl");
  auto taken = take_in_kept_files(next.v(), {file}, next.cx);
  EXPECT_TRUE(taken) << taken.error();
  app::repair_sessions_after_restart(next.v().core.store, taken ? taken->answers_stored : std::vector<int64_t>{});
  return answers(next.v().core.store, session);
}

// A done line queued when nothing else waits, followed by another line before the file's thread
// takes its turn: the file must not then hold the settled copy as waiting.
TEST(KeptFile, ADoneLineIsWrittenWhateverIsQueuedBeforeTheThreadsTurn) {
  struct Way {
    const char* what;
    std::function<void(KeptWrites&)> keep;
    std::function<void(KeptWrites&)> settle;
    std::function<bool(const KeptContent&)> still_waits;
  };
  const std::vector<Way> ways = {
      {"a run's body", [](KeptWrites& k) { k.add_record(7, vn::Json{{"text", "so far"}}, 1); },
       [](KeptWrites& k) { k.record_done(7); }, [](const KeptContent& c) { return !c.records.empty(); }},
      {"a write", [](KeptWrites& k) { k.add_write(note("first")); }, [](KeptWrites& k) { k.writes_done(1); },
       [](const KeptContent& c) {
         return std::ranges::any_of(c.writes, [](const auto& w) { return w.text == "first"; });
       }},
      {"a streaming answer", [](KeptWrites& k) { k.add_answer(1, "shown"); }, [](KeptWrites& k) { k.answer_done(1); },
       [](const KeptContent& c) { return !c.answers.empty(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    auto dir = vn::TempDir::create("vn-kept-done");
    ASSERT_TRUE(dir);
    const fs::path file = dir->path() / "kept.jsonl";
    auto kept = KeptWrites::at(file);
    way.keep(*kept);
    kept->flush();
    auto gate = hold_turns(*kept);
    way.settle(*kept);
    ASSERT_TRUE(gate->holds()) << "the settling woke no turn";
    kept->add_write(note("later"));
    gate->open();
    kept->flush();
    const KeptContent content = read_kept(file);
    EXPECT_FALSE(way.still_waits(content)) << "the file still holds the settled copy: a start would store it";
    ASSERT_EQ(content.writes.size(), 1u);
    EXPECT_EQ(content.writes.front().text, "later");
  }
}

// The live path commits a newer copy of a streaming answer (a snapshot once the store takes writes
// again, or the finished answer) while the kept file's "settled" line waits behind a held thread;
// a kill then, and the next start takes in what the file holds.
TEST(KeptFile, AnAnswerTheStoreCommittedIsNeitherStoredAgainNorReplacedByALaggingKeptCopy) {
  struct Way {
    const char* what;
    std::function<void(view::AppView&, int64_t, vn_ui::Context&)> commit;
    std::vector<std::string> stored;
  };
  const std::vector<Way> ways = {
      {"a newer snapshot",
       [](view::AppView& v, int64_t session, vn_ui::Context&) {
         ASSERT_TRUE(store_streaming_snapshot(v, session, vn::dump_json(vn::Json{{"text", "shown, and more"}})));
         streaming_answer_settled(v, session);
       },
       {"shown, and more (cut short)"}},
      {"the finished answer",
       [](view::AppView& v, int64_t session, vn_ui::Context& cx) {
         save_answer(v, session, vn::Json{{"text", "shown, and all the rest"}}, streaming_answer_key(session), cx);
       },
       {"shown, and all the rest"}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    auto dir = vn::TempDir::create("vn-kept-answer");
    ASSERT_TRUE(dir);
    const fs::path db = dir->path() / "vendrel.db";
    const fs::path file = dir->path() / "kept.jsonl";
    const int64_t session = make_session(db, vn_core::store::SessionStatus::Running);
    {
      Bench live(db, file);
      keep_streaming_answer_unsaved(live.v(), session, "shown", kFull);
      live.v().unsaved.kept->flush();
      auto gate = hold_turns(*live.v().unsaved.kept);
      way.commit(live.v(), session, live.cx);
      ASSERT_TRUE(gate->holds());
      // Killed here: the file as it is now is what the next start finds.
      fs::copy_file(file, dir->path() / "left.jsonl");
      gate->open();
    }
    EXPECT_EQ(start_and_take_in(db, dir->path() / "left.jsonl", session), way.stored);
  }
}

// The record writer stores a newer body of a run while the kept file's "rd" line waits behind a
// held thread; a kill then: the next start never writes the older kept body over it.
TEST(KeptFile, ARunsBodyStoredWhileItsKeptCopyLagsIsNeverWrittenOver) {
  auto dir = vn::TempDir::create("vn-kept-run");
  ASSERT_TRUE(dir);
  const fs::path db = dir->path() / "vendrel.db";
  const fs::path file = dir->path() / "kept.jsonl";
  const int64_t session = make_session(db);
  int64_t message = 0;
  {
    auto store = vn_core::store::Store::open(db);
    ASSERT_TRUE(store);
    message = *store->add_message(session, "engine", "delegated", vn::Json{{"text", ""}});
  }
  auto kept = KeptWrites::at(file);
  kept->add_record(message, vn::Json{{"text", "the run's output so far"}}, session);
  kept->flush();
  auto gate = hold_turns(*kept);
  {
    RunRecordWriter writer(db, [](int64_t, const vn::Status&) {});
    writer.set_kept(kept);
    writer.store(message, vn::Json{{"text", "the run's output so far, and all the rest"}});
    writer.wait(message);
  }
  ASSERT_TRUE(gate->holds());
  fs::copy_file(file, dir->path() / "left.jsonl");
  gate->open();
  kept.reset();

  Bench next(db, dir->path() / "next.jsonl");
  ASSERT_TRUE(take_in_kept_files(next.v(), {dir->path() / "left.jsonl"}, next.cx));
  auto stored = next.v().core.store.message(message);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->body.value("text", ""), "the run's output so far, and all the rest");
}

class KeptFileDisk : public ::testing::Test {
 protected:
  // A tmpfs of `size` at `dir` (made), unmounted at the end.
  void mount_tmpfs(const fs::path& dir, const char* size) {
    fs::create_directories(dir);
    const std::string options = fmt::format("size={},mode=0700", size);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): the test needs CAP_SYS_ADMIN";
    mounts_.push_back(dir);
  }
  // Fills the file system of `dir` to its last byte.
  static void fill(const fs::path& dir) {
    vn::Fd fd(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(4096, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  vn::TempDir tmp_ = *vn::TempDir::create("/var/tmp/vn-kept-disk");
  std::vector<fs::path> mounts_;
};

// The data disk full, a run's body refused and kept, the kept file's thread held (its disk does
// not answer); then the data disk has room: the store takes the run's newer body.
TEST_F(KeptFileDisk, AHeldKeptFileHoldsUpNoStoreWrite) {
  const fs::path disk = tmp_.path() / "data";
  ASSERT_NO_FATAL_FAILURE(mount_tmpfs(disk, "2m"));
  if (IsSkipped()) return;
  const fs::path db = disk / "vendrel.db";
  const int64_t session = make_session(db);
  auto store = vn_core::store::Store::open(db);
  ASSERT_TRUE(store);
  const int64_t message = *store->add_message(session, "engine", "delegated", vn::Json{{"text", ""}});
  ASSERT_TRUE(store->give_back_log_room());
  auto kept = KeptWrites::at(tmp_.path() / "kept.jsonl");
  auto gate = hold_turns(*kept);
  RunRecordWriter writer(db, [](int64_t, const vn::Status&) {}, 50ms);
  writer.set_kept(kept);
  // However the test ends, the disk answers before the writer ends (its end may wait for it).
  struct Opens {
    Gate& gate;
    ~Opens() { gate.open(); }
  } opens{*gate};
  ASSERT_NO_FATAL_FAILURE(fill(disk));
  writer.store(message, vn::Json{{"text", std::string(64 << 10, 'a')}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Refused, and handed to the kept file (which its held thread does not write).
  while (kept->records() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(kept->records(), 1u) << "the store took a body on a full disk";
  fs::remove(disk / "filler");
  writer.store(message, vn::Json{{"text", "the newest body"}});
  bool stored = false;
  while (!stored && std::chrono::steady_clock::now() < deadline) {
    auto m = store->message(message);
    stored = m && m->body.value("text", "") == "the newest body";
    if (!stored) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stored) << "the store never took the run's body: the writer waits on the kept file";
}

// The kept file's own file system fills after it was chosen: another place is tried, and the file
// goes there whole.
TEST_F(KeptFileDisk, AnotherPlaceIsTriedWhenTheChosenOneFills) {
  ASSERT_NO_FATAL_FAILURE(mount_tmpfs(tmp_.path() / "data", "1m"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(mount_tmpfs(tmp_.path() / "state", "20m"));
  vendrel::test::ScopedEnv env;
  env.set("XDG_STATE_HOME", (tmp_.path() / "state").string()).set("XDG_CACHE_HOME", (tmp_.path() / "cache").string());
  auto kept = std::make_shared<KeptWrites>(tmp_.path() / "data", nullptr);
  kept->add_write(note("first"));
  kept->flush();
  auto first = kept->where();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->file.parent_path(), tmp_.path() / "state" / "vendrel");
  ASSERT_NO_FATAL_FAILURE(fill(tmp_.path() / "state"));
  kept->add_write(note(std::string(64 << 10, 'n')));
  kept->flush();
  kept->flush();
  auto now = kept->where();
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->file.parent_path(), tmp_.path() / "cache" / "vendrel");
  EXPECT_EQ(kept->unwritten(), std::nullopt);
  EXPECT_EQ(read_kept(now->file).writes.size(), 2u) << "the file did not go to the next place whole";
  EXPECT_FALSE(fs::exists(first->file)) << "the full place still holds a part of it";
}

// With the kept file a FIFO nobody reads, nothing waits on it for good.
TEST(KeptFile, AKeptFileThatIsNoFileHoldsNothingUp) {
  auto dir = vn::TempDir::create("vn-kept-fifo");
  ASSERT_TRUE(dir);
  const fs::path fifo = dir->path() / "kept.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto kept = KeptWrites::at(fifo);
  kept->add_write(note("first"));
  auto flushed = std::async(std::launch::async, [kept] { kept->flush(); });
  const bool returned = flushed.wait_for(30s) == std::future_status::ready;
  if (!returned) {
    // Let the thread go, so that the test ends.
    vn::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    flushed.wait();
  }
  EXPECT_TRUE(returned) << "the kept file's thread waits on the FIFO";
  auto why = kept->unwritten();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("is not a regular file"), std::string::npos) << *why;
}

// The end (a quit, a signal) waits for a kept file whose disk does not answer a bounded time, then
// says that what waits is not kept.
TEST(KeptFile, TheEndWaitsForAHeldKeptFileABoundedTime) {
  auto dir = vn::TempDir::create("vn-kept-end");
  ASSERT_TRUE(dir);
  const fs::path db = dir->path() / "vendrel.db";
  const int64_t session = make_session(db);
  Bench bench(db, dir->path() / "kept.jsonl");
  auto gate = hold_turns(*bench.v().unsaved.kept);
  keep_streaming_answer_unsaved(bench.v(), session, "shown", kFull);
  ASSERT_TRUE(gate->holds());
  auto ended = std::async(std::launch::async, [&] { return keep_waiting_writes(bench.v()); });
  const bool returned = ended.wait_for(kKeptEndWait + 30s) == std::future_status::ready;
  gate->open();
  ended.wait();
  ASSERT_TRUE(returned) << "the end waits on the kept file for good";
  EXPECT_EQ(ended.get().writes, 1u);
}

// where() (asked on the window's thread) makes no folder and looks at no disk.
TEST(KeptFile, WhereLooksAtNoDisk) {
  auto dir = vn::TempDir::create("vn-kept-where");
  ASSERT_TRUE(dir);
  vendrel::test::ScopedEnv env;
  env.set("XDG_STATE_HOME", (dir->path() / "state").string());
  KeptWrites kept(dir->path() / "data", nullptr);
  (void)kept.where();
  EXPECT_FALSE(fs::exists(dir->path() / "state")) << "where() made the kept file's folder";
}

// With no place for a kept file (every folder on the data folder's file system), the banner says
// the output is not kept.
TEST(KeptFile, TheBannerSaysKeptOnlyForWhatTheFileHolds) {
  auto dir = vn::TempDir::create("/var/tmp/vn-kept-banner");
  ASSERT_TRUE(dir);
  struct stat var_tmp {};
  struct stat uid_place {};
  const fs::path uid_folder = fmt::format("/var/tmp/vendrel-{}", ::geteuid());
  if (::stat("/var/tmp", &var_tmp) == 0 && ::stat(uid_folder.c_str(), &uid_place) == 0 &&
      uid_place.st_dev != var_tmp.st_dev)
    GTEST_SKIP() << uid_folder << " is on a file system of its own";
  vendrel::test::ScopedEnv env;
  env.set("XDG_STATE_HOME", (dir->path() / "state").string())
      .set("XDG_CACHE_HOME", (dir->path() / "cache").string())
      .set("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path data = dir->path() / "data";
  fs::create_directories(data);
  const int64_t session = make_session(data / "vendrel.db");
  Bench bench(data / "vendrel.db", dir->path() / "unused.jsonl");
  view::AppView& v = bench.v();
  v.unsaved.kept = std::make_shared<KeptWrites>(data, nullptr);
  keep_streaming_answer_unsaved(v, session, "shown", kFull);
  v.unsaved.kept->flush();
  note_kept_turn(v);
  ASSERT_TRUE(v.unsaved.banners.contains(session));
  const std::string banner = v.unsaved.banners.at(session);
  EXPECT_EQ(banner.find("It is kept"), std::string::npos) << banner;
  EXPECT_NE(banner.find("it is lost if the workbench ends now"), std::string::npos) << banner;
}

// One data folder reached through a link is one: one kept file's name, and a file the marker
// names that is there is never called gone.
TEST(KeptFile, ADataFolderReachedThroughALinkIsOne) {
  auto dir = vn::TempDir::create("vn-kept-link");
  ASSERT_TRUE(dir);
  const fs::path real = dir->path() / "real";
  const fs::path link = dir->path() / "link";
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  EXPECT_EQ(kept_file_name(link), kept_file_name(real));

  // What a run through the other path left: its file, and the marker naming it.
  fs::create_directories(dir->path() / "kept");
  const fs::path left = dir->path() / "kept" / "vendrel-waiting-00000000000000aa.jsonl";
  ASSERT_TRUE(vn::write_file_atomic(left, "{\"w\":{}}\n", 0600));
  ASSERT_TRUE(vn::write_file_atomic(kept_marker(real), left.native() + "\n", 0600));
  EXPECT_EQ(missing_kept_file(link), std::nullopt) << "a kept file that is there was called gone";
  EXPECT_TRUE(fs::exists(kept_marker(real)));
  const auto candidates = kept_file_candidates(link);
  EXPECT_NE(std::ranges::find(candidates, left), candidates.end()) << "the start would not take it in";
}

// A sync that fails (EIO) leaves what it was to keep not kept.
TEST(KeptFile, AFailedSyncIsNotCalledKept) {
  auto dir = vn::TempDir::create("vn-kept-sync");
  ASSERT_TRUE(dir);
  auto kept = KeptWrites::at(dir->path() / "kept.jsonl");
  g_sync_fails = true;
  kept->add_write(note("first"));
  kept->flush();
  g_sync_fails = false;
  EXPECT_TRUE(kept->unwritten()) << "a failed sync was reported as kept";
}

// A start that stores a streaming answer from the kept file logs one restart event for it.
TEST(KeptFile, AnAnswerTakenInAtAStartIsSaidOnce) {
  auto dir = vn::TempDir::create("vn-kept-events");
  ASSERT_TRUE(dir);
  const fs::path db = dir->path() / "vendrel.db";
  const int64_t session = make_session(db, vn_core::store::SessionStatus::Running);
  {
    auto kept = KeptWrites::at(dir->path() / "left.jsonl");
    kept->add_answer(session, "shown");
    kept->flush();
  }
  EXPECT_EQ(start_and_take_in(db, dir->path() / "left.jsonl", session), std::vector<std::string>{"shown (cut short)"});
  auto store = vn_core::store::Store::open(db);
  ASSERT_TRUE(store);
  std::vector<std::string> bot_events;
  for (const auto& e : store->events(session).value_or(std::vector<vn_core::store::Event>{})) {
    if (e.kind == "bot") bot_events.push_back(e.text);
  }
  EXPECT_EQ(bot_events, std::vector<std::string>{kRestartedAnswerEvent});
}

// What the quit says waits is what the next start then finds.
TEST(KeptFile, TheQuitCountsWhatTheNextStartFinds) {
  auto dir = vn::TempDir::create("vn-kept-count");
  ASSERT_TRUE(dir);
  const fs::path db = dir->path() / "vendrel.db";
  const int64_t session = make_session(db);
  WaitingWrites said;
  {
    Bench quitting(db, dir->path() / "left.jsonl");
    keep_streaming_answer_unsaved(quitting.v(), session, "shown", kFull);
    said = keep_waiting_writes(quitting.v());
  }
  Bench next(db, dir->path() / "next.jsonl");
  auto found = take_in_kept_files(next.v(), {dir->path() / "left.jsonl"}, next.cx);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(said.writes + said.records, found->writes + found->records);
}

}  // namespace
}  // namespace vendrel::agents
