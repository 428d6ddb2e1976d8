// A full disk under a running workbench: the run's output and the bot's messages that the store
// refuses are kept, the session says so (a banner and an "error" event), and all of it is stored
// once there is room again, so that a restart finds it.
//
// The disk is a real one: a tmpfs of 1 MiB mounted for the test (mount(2) needs CAP_SYS_ADMIN,
// which the test runs have as root), filled to its last byte by a filler file; removing the filler
// is the space coming back. SQLite then fails exactly as on a full disk ("database or disk is
// full"), with no seam in the code under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <cerrno>
#include <cstring>

#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/run_writer.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/composer/composer.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vn_engine::AcpEvent;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = tmp_.path() / "disk";
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "): the full-disk test needs CAP_SYS_ADMIN";
    }
    mounted_ = true;
  }
  void TearDown() override {
    view_.reset();  // its writer's connection, before the disk goes
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // Takes every free byte of the disk. The view's store first gives back what its log holds, so
  // that the disk is full of what the store keeps, with no old versions it could free.
  void fill() {
    if (view_) (void)view_->core.store.give_back_log_room();
    vn::Fd fd(::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(4096, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  void make_room() { fs::remove(disk_ / "filler"); }

  // The app's view on a store on the small disk, with a project, a selected session and its
  // engine run under way.
  void open_view() {
    auto store = vn_core::store::Store::open(disk_ / "vendrel.db");
    ASSERT_TRUE(store) << store.error();
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto& s = view_->core.store;
    const int64_t project = *s.add_project("/repo", "repo", "main");
    session_ = *s.create_session(project, 1, "s", "task", "b", "main", "/repo/.worktrees/b", "Codex");
    run_ = *s.add_message(session_, "bot", "delegated", EngineRunRecord::start("Codex", "m", "r", "p"));
    view_->runs.main_runs[session_] = run_;
    view_->core.selected = session_;
  }

  vn::TempDir tmp_ = *vn::TempDir::create("vn-full-disk");
  fs::path disk_;
  bool mounted_ = false;
  std::shared_ptr<view::AppView> view_;
  int64_t session_ = 0, run_ = 0;
};

TEST_F(FullDisk, WhatTheStoreRefusesIsKeptShownAndStoredOnceThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  view::AppView& v = *view_;
  const int64_t session = session_, run = run_;

  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &v);
  ensure_record_writer(v, cx, 50ms);
  fill();

  // 3,000 chunks of the run's answer, far more than the write-ahead log had room for, and the
  // bot's own answer.
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    const std::string chunk = fmt::format("chunk {:04} {}\n", i, std::string(90, 'x'));
    text += chunk;
    apply_engine_event(v, session, run, AcpEvent::MessageChunk{chunk}, cx);
    if (i % 500 == 0) app.advance(kRecordFlushDelayMax);
  }
  handle_bot_event(v, session, vn_bot::BotEvent{vn_bot::BotEvent::Text{"the bot's answer"}}, cx);
  ASSERT_TRUE(app.run_until([&] { return v.unsaved.banners.contains(session); }, 20s))
      << "the session never said its output was not stored";
  const std::string banner = v.unsaved.banners.at(session);
  EXPECT_TRUE(banner.starts_with("Could not store this session's latest output: database or disk is full."))
      << banner;
  EXPECT_EQ(vn::parse_json(v.state_json())->at("unsaved"), banner);
  // The run ends while the disk is still full: its last body stays with the writer.
  release_run_record(v, run);
  EXPECT_FALSE(v.unsaved.writes.empty()) << "the bot's answer is kept";

  make_room();
  // The writer tries again on its own (real time); kept messages on the view's retry timer
  // (the test's clock).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!v.unsaved.banners.empty() && std::chrono::steady_clock::now() < deadline) {
    app.advance(kUnsavedRetryDelay);
    app.run_until([&] { return v.unsaved.banners.empty(); }, 200ms);
  }
  ASSERT_TRUE(v.unsaved.banners.empty()) << "nothing was stored after the space came back";
  EXPECT_TRUE(v.unsaved.writes.empty());
  EXPECT_TRUE(v.unsaved.records.empty());
  EXPECT_EQ(vn::parse_json(v.state_json())->at("unsaved"), vn::Json());
  view_.reset();

  // A restart reads all of it back.
  auto again = vn_core::store::Store::open(disk_ / "vendrel.db");
  ASSERT_TRUE(again) << again.error();
  auto body = again->message(run);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->body.value("text", ""), text) << "the run's answer was not stored whole";
  auto last = again->last_message(session, "bot", "text");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->body.value("text", ""), "the bot's answer");
  auto stored_events = again->events(session);
  ASSERT_TRUE(stored_events) << stored_events.error();
  std::vector<std::string> events;
  for (const auto& e : *stored_events) events.push_back(e.kind + ":" + e.text);
  EXPECT_NE(std::ranges::find(events, "error:" + banner), events.end());
  EXPECT_EQ(events.back(), std::string("store:") + std::string(kSavedAgainEvent));
}

// The user's own message that the store refuses starts no bot turn: it is kept and reported like
// the bot's output, and stored once there is room, still without a turn (the bot would answer a
// message its conversation did not hold).
TEST_F(FullDisk, AUserMessageTheStoreRefusesStartsNoTurn) {
  auto store = vn_core::store::Store::open(disk_ / "vendrel.db");
  ASSERT_TRUE(store) << store.error();
  view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  view::AppView& v = *view_;
  auto& s = v.core.store;
  const int64_t project = *s.add_project("/repo", "repo", "main");
  const int64_t session = *s.create_session(project, 1, "s", "task", "b", "main", "/repo/.worktrees/b", "Codex");
  v.core.selected = session;
  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &v);
  fill();

  // A turn that started would say here that the bot could not start (this view has no MCP
  // endpoint): a system message after the user's.
  composer::send_composer_message(v, "fix the login page", cx);
  EXPECT_FALSE(v.bots.thinking.contains(session));
  ASSERT_TRUE(v.unsaved.banners.contains(session)) << "the refused message was not reported";
  EXPECT_TRUE(v.unsaved.banners.at(session).starts_with("Could not store this session's latest output: "))
      << v.unsaved.banners.at(session);
  std::vector<std::string> kept;
  for (const auto& w : v.unsaved.writes) kept.push_back(w.event ? "event:" + w.kind : w.role + ":" + w.kind);
  EXPECT_EQ(kept, (std::vector<std::string>{"user:text", "event:error"}));

  make_room();
  app.advance(kUnsavedRetryDelay);
  ASSERT_TRUE(app.run_until([&] { return v.unsaved.banners.empty(); })) << "the message was not stored";
  auto messages = s.messages(session);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 1u) << "a turn started after all";
  EXPECT_EQ((*messages)[0].role, "user");
  EXPECT_EQ((*messages)[0].body.value("text", ""), "fix the login page");
}

// A streamed answer whose end the store refuses: the setting that held it while it streamed is
// cleared after the answer, in order, so that a restart neither loses the answer nor adds its
// older copy as one cut off.
TEST_F(FullDisk, AStreamedAnswerTheStoreRefusesAtItsEndIsStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  view::AppView& v = *view_;
  const int64_t session = session_;
  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &v);
  v.bots.bot_turns[session] = std::make_shared<BotTurnRecord>();
  handle_bot_event(v, session, vn_bot::BotEvent{vn_bot::BotEvent::Delta{"the first half"}}, cx);
  app.advance(kStreamKeepDelay);
  ASSERT_TRUE(app.run_until([&] { return v.bots.bot_turns[session]->stream_kept; }))
      << "the streaming answer was not kept in its setting";
  fill();
  handle_bot_event(v, session, vn_bot::BotEvent{vn_bot::BotEvent::Text{"the first half and the rest"}}, cx);
  ASSERT_TRUE(v.unsaved.banners.contains(session)) << "the answer was stored on a full disk";

  make_room();
  app.advance(kUnsavedRetryDelay);
  ASSERT_TRUE(app.run_until([&] { return v.unsaved.banners.empty(); })) << "nothing was stored after the space came back";
  // What a restart repairs.
  EXPECT_TRUE(repair_cut_short_answers(v.core.store).empty()) << "the streamed copy was taken for an answer cut off";
  auto messages = v.core.store.messages(session);
  ASSERT_TRUE(messages) << messages.error();
  std::vector<std::string> answers;
  for (const auto& m : *messages) {
    if (m.role == "bot" && m.kind == "text") answers.push_back(m.body.value("text", ""));
  }
  EXPECT_EQ(answers, std::vector<std::string>{"the first half and the rest"});
}

// A writer on a disk that never has room again still stops when the workbench closes: each body
// is tried once more and reported, never waited for without end.
TEST_F(FullDisk, TheWriterStopsOnAFullDisk) {
  auto store = vn_core::store::Store::open(disk_ / "vendrel.db");
  ASSERT_TRUE(store) << store.error();
  const int64_t project = *store->add_project("/repo", "repo", "main");
  const int64_t session = *store->create_session(project, 1, "s", "t", "b", "main", "/w", "Codex");
  const int64_t run = *store->add_message(session, "bot", "delegated", vn::Json::object());
  fill();
  std::atomic<int> failures = 0;
  {
    RunRecordWriter writer(disk_ / "vendrel.db", [&](int64_t, const vn::Status& r) { failures += r ? 0 : 1; }, 10ms);
    writer.store(run, vn::Json{{"text", std::string(400000, 'z')}});
    writer.wait(run);  // returns once the first attempt failed: the retry does not hold it up
    EXPECT_GE(failures.load(), 1);
  }
  EXPECT_GE(failures.load(), 2) << "the last attempt at the stop is reported too";
}

// A disk filled by the store's own write-ahead log: a body rewritten as a run streams leaves each
// older version in the log until it is copied into the database, which on a small disk never
// happens by itself. Once a little room comes back (less than the next body needs, but enough
// for the database to take the latest versions), the log gives back the rest: at the next start,
// and before the writer tries a refused body again.
TEST_F(FullDisk, TheLogGivesBackTheRoomItsOldVersionsTookOnceALittleComesBack) {
  const fs::path db = disk_ / "vendrel.db";
  const std::string big(400000, 'n');  // more than the room that comes back
  struct Way {
    const char* what;
    std::function<vn::Status(int64_t run)> store_big;
  };
  const std::vector<Way> ways = {
      {"a restart",
       [&](int64_t run) -> vn::Status {
         auto store = VN_TRY(vn_core::store::Store::open(db));
         return store.update_message(run, vn::Json{{"text", big}});
       }},
      {"the writer's retry",
       [&](int64_t run) -> vn::Status {
         std::atomic<bool> stored = false;
         std::atomic<int> refused = 0;
         RunRecordWriter writer(
             db,
             [&](int64_t, const vn::Status& r) {
               if (r)
                 stored = true;
               else
                 ++refused;
             },
             20ms);
         // Put back on the disk for the first attempt: the writer holds a refused body when
         // the room comes back.
         fill();
         writer.store(run, vn::Json{{"text", big}});
         writer.wait(run);
         if (refused.load() == 0) return vn::fail("the first attempt was not refused");
         make_room();
         const auto deadline = std::chrono::steady_clock::now() + 10s;
         while (!stored && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
         if (!stored) return vn::fail("still refused after {} attempts", refused.load());
         return {};
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.native() + suffix);
    int64_t run = 0;
    {
      auto store = vn_core::store::Store::open(db);
      ASSERT_TRUE(store) << store.error();
      const int64_t project = *store->add_project("/repo", "repo", "main");
      const int64_t session = *store->create_session(project, 1, "s", "t", "b", "main", "/w", "Codex");
      run = *store->add_message(session, "bot", "delegated", vn::Json::object());
      // The room that comes back later.
      {
        vn::Fd fd(::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(vn::write_all(fd.get(), std::string(256 * 1024, 'f')));
      }
      // A run's body growing by 8 KB a write until the disk is full.
      vn::Status written;
      size_t size = 0;
      while (written) written = store->update_message(run, vn::Json{{"text", std::string(size += 8192, 'x')}});
      ASSERT_TRUE(vn_core::sqlite::may_pass(written.error())) << written.error();
      ASSERT_GT(fs::file_size(db.native() + "-wal"), 512u * 1024) << "the log did not take the disk";
    }  // closed while the disk is full: the log stays
    make_room();
    auto stored = way.store_big(run);
    EXPECT_TRUE(stored) << stored.error() << "; the log holds " << fs::file_size(db.native() + "-wal") << " bytes";
    if (!stored) continue;
    auto store = vn_core::store::Store::open(db);
    ASSERT_TRUE(store) << store.error();
    auto message = store->message(run);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->body.value("text", ""), big);
  }
}

// A quit while the disk is full: what waits (the run's output, the bot's answer, the session's
// own notes) goes to a file on another file system, and the next start on the data folder stores
// all of it, once there is room, and adds nothing twice.
TEST_F(FullDisk, AQuitWhileFullKeepsWhatWaitsForTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  view::AppView& v = *view_;
  const int64_t session = session_, run = run_;
  const fs::path kept_file = tmp_.path() / "vendrel-waiting.jsonl";
  WaitingWrites quit_said;
  {
    vn_ui::TestApp app;
    vn_ui::Context cx(app.app(), nullptr, &v);
    v.unsaved.kept = KeptWrites::at(kept_file);
    ensure_record_writer(v, cx, 50ms);
    fill();
    for (int i = 0; i < 3000; ++i) {
      const std::string chunk = fmt::format("chunk {:04} {}\n", i, std::string(90, 'x'));
      apply_engine_event(v, session, run, AcpEvent::MessageChunk{chunk}, cx);
      if (i % 500 == 0) app.advance(kRecordFlushDelayMax);
    }
    handle_bot_event(v, session, vn_bot::BotEvent{vn_bot::BotEvent::Text{"the bot's answer"}}, cx);
    ASSERT_TRUE(app.run_until([&] { return v.unsaved.banners.contains(session); }, 20s));

    // The quit, with the run still going: what waits is said, then kept in the runtime folder
    // (the test's temporary folder, on another file system than the full one).
    const WaitingWrites waiting = waiting_writes(v);
    EXPECT_EQ(waiting.records, 1u);
    EXPECT_GE(waiting.writes, 2u) << "the bot's answer and the session's error event";
    EXPECT_TRUE(waiting_text(waiting).starts_with(fmt::format("1 run output and {} other writes (", waiting.writes)))
        << waiting_text(waiting);
    const WaitingWrites kept = keep_waiting_writes(v);
    quit_said = kept;
    EXPECT_EQ(kept.records, 1u);
    EXPECT_EQ(kept.writes, waiting.writes);
    // The writes were in the file before the quit; the writer's last attempt, as the window
    // ends, keeps the run's newest body there too.
    EXPECT_EQ(v.unsaved.kept->writes(), waiting.writes);
    struct stat st {};
    ASSERT_EQ(::stat(kept_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    view_.reset();  // the window's end: the writer tries once more, still refused, and drops it
  }
  make_room();

  // The next start.
  auto again = vn_core::store::Store::open(disk_ / "vendrel.db");
  ASSERT_TRUE(again) << again.error();
  view_ = std::make_shared<view::AppView>(std::move(*again), std::chrono::steady_clock::now());
  view::AppView& w = *view_;
  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &w);
  w.unsaved.kept = KeptWrites::at(kept_file);
  ensure_record_writer(w, cx);
  auto taken = take_in_kept_files(w, {kept_file}, cx);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->records, 1u);
  EXPECT_FALSE(fs::exists(kept_file)) << "everything was stored: the file goes";
  EXPECT_TRUE(w.unsaved.writes.empty());
  auto body = w.core.store.message(run);
  ASSERT_TRUE(body) << body.error();
  const std::string stored = body->body.value("text", "");
  size_t chunks = 0;
  for (size_t at = stored.find("chunk "); at != std::string::npos; at = stored.find("chunk ", at + 1)) ++chunks;
  EXPECT_EQ(chunks, 3000u) << "chunks of the run's answer stored";
  auto last = w.core.store.last_message(session, "bot", "text");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->body.value("text", ""), "the bot's answer");
  // What the start took in is what the quit said it kept, measured alike; the session's log says
  // it was stored, after the error that said it was kept.
  EXPECT_EQ(waiting_text(*taken), waiting_text(quit_said));
  auto logged = w.core.store.events(session);
  ASSERT_TRUE(logged) << logged.error();
  std::vector<std::string> log;
  for (const auto& e : *logged) log.push_back(e.kind + ":" + e.text.substr(0, 60));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "store:" + taken_in_text(*taken).substr(0, 60)) << fmt::format("{}", fmt::join(log, "\n"));
  EXPECT_TRUE(log.size() >= 2 && log[log.size() - 2].starts_with("error:Could not store this session's latest output"))
      << fmt::format("{}", fmt::join(log, "\n"));
  // Taken in once: a second start finds no file and adds nothing.
  auto messages = w.core.store.messages(session);
  ASSERT_TRUE(messages);
  const size_t count = messages->size();
  auto none = take_in_kept_files(w, {kept_file}, cx);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(w.core.store.messages(session)->size(), count);
}

// The file goes into a folder of the user's own that a logout does not empty (the state folder,
// else the cache folder, else /var/tmp), never on the data folder's own file system (the full one);
// into the runtime folder only when nothing else will do, and then the window says a logout
// empties it.
TEST_F(FullDisk, WhatWaitsIsKeptOnAnotherFileSystemOfTheUsersOwn) {
  // `tmp_` is on the machine's own file system, as /var/tmp is; `disk_` is the small one.
  const fs::path state = tmp_.path() / "state", cache = tmp_.path() / "cache", home = tmp_.path() / "home";
  // The runtime folder: a memory file system of its own, with room.
  const fs::path run = tmp_.path() / "run";
  fs::create_directories(run);
  ASSERT_EQ(::mount("tmpfs", run.c_str(), "tmpfs", 0, "size=32m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount_run{run};
  for (const auto& f : {state, cache, home, run}) {
    fs::create_directories(f);
    ::chmod(f.c_str(), 0700);
  }
  const fs::path data_on_disk = disk_ / "data", data_at_home = tmp_.path() / "data";
  fs::create_directories(data_on_disk);
  fs::create_directories(data_at_home);
  const std::string var_tmp = fmt::format("/var/tmp/vendrel-{}", ::geteuid());
  struct Case {
    const char* what;
    fs::path data;
    std::optional<std::string> state, cache, runtime;
    std::string want_folder;
    bool lost_at_logout;
  };
  const std::vector<Case> cases = {
      {"the state folder", data_on_disk, state.string(), cache.string(), run.string(), (state / "vendrel").string(),
       false},
      {"the state folder on the full disk: the cache folder", data_on_disk, (disk_ / "state").string(),
       cache.string(), run.string(), (cache / "vendrel").string(), false},
      {"both on the full disk: /var/tmp", data_on_disk, (disk_ / "state").string(), (disk_ / "cache").string(),
       run.string(), var_tmp, false},
      {"all on the data folder's file system: the runtime folder", data_at_home, state.string(), cache.string(),
       run.string(), run.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv env;
    env.set("XDG_STATE_HOME", c.state).set("XDG_CACHE_HOME", c.cache).set("XDG_RUNTIME_DIR", c.runtime).set("HOME", home.string());
    auto place = kept_place(c.data);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place->file.parent_path(), fs::path(c.want_folder));
    EXPECT_EQ(place->lost_at_logout, c.lost_at_logout);
    EXPECT_TRUE(place->file.filename().native().starts_with("vendrel-waiting-")) << place->file;
    struct stat st {};
    ASSERT_EQ(::stat(place->file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // The window says so when the place is the runtime folder.
    auto view = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
    view::AppView& v = *view;
    v.unsaved.kept = std::make_shared<KeptWrites>(c.data, nullptr);
    // The file's thread chooses the place with its first line; the window hears of it after.
    v.unsaved.kept->add_write(view::UnsavedWrite{.session = 1, .event = true, .kind = "note", .text = "kept"});
    v.unsaved.kept->flush();
    note_kept_turn(v);
    if (c.lost_at_logout) {
      EXPECT_EQ(v.notices.kept_notice, kept_at_logout_text(place->file));
    } else {
      EXPECT_FALSE(v.notices.kept_notice) << *v.notices.kept_notice;
    }
  }
  // A folder others may write is no place for it.
  ::chmod(state.c_str(), 0777);
  {
    test::ScopedEnv env;
    env.set("XDG_STATE_HOME", std::nullopt).set("XDG_CACHE_HOME", std::nullopt).set("XDG_RUNTIME_DIR", std::nullopt)
        .set("HOME", home.string());
    auto none = kept_place(data_at_home);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(),
              fmt::format("no place to keep them: {} is on the data folder's file system; {} is on the data folder's "
                          "file system; {} is on the data folder's file system; XDG_RUNTIME_DIR is not set",
                          (home / ".local/state/vendrel").native(), (home / ".cache/vendrel").native(), var_tmp));
  }
}

// Kept writes that could not be written when they came (no folder yet, a disk that took only
// part of the line) still reach the file with the next one, and the file reads back every write
// that waits, in order.
TEST_F(FullDisk, KeptWritesThatFailedToBeWrittenReachTheFileWithTheNext) {
  const auto write = [](std::string text) {
    return view::UnsavedWrite{.session = 1, .event = true, .kind = "note", .text = std::move(text)};
  };
  const auto kept_texts = [](const fs::path& file) {
    std::vector<std::string> out;
    auto text = vn::read_file(file);
    if (!text) return out;
    // A long text by its start and size.
    for (const auto& w : read_kept_text(*text).writes)
      out.push_back(w.text.size() > 16 ? fmt::format("{}... ({})", w.text.substr(0, 4), w.text.size()) : w.text);
    return out;
  };
  {
    SCOPED_TRACE("its folder missing at first");
    const fs::path folder = tmp_.path() / "later";
    auto kept = KeptWrites::at(folder / "kept.jsonl");
    kept->add_write(write("w1"));
    kept->flush();
    // Said, for the quit's notice, which then promises nothing.
    EXPECT_EQ(kept->unwritten(),
              std::optional<std::string>(fmt::format("open {}: No such file or directory", (folder / "kept.jsonl").native())));
    fs::create_directories(folder);
    kept->add_write(write("w2"));
    kept->add_write(write("w3"));
    kept->writes_done(1);
    kept->flush();
    EXPECT_EQ(kept_texts(folder / "kept.jsonl"), (std::vector<std::string>{"w2", "w3"}));
    EXPECT_EQ(kept->unwritten(), std::nullopt);
  }
  {
    SCOPED_TRACE("a disk that takes part of a line");
    const fs::path file = disk_ / "kept.jsonl";
    fill();
    // One page of room: the first part of a long line goes in, the rest is refused.
    ASSERT_EQ(::truncate((disk_ / "filler").c_str(), static_cast<off_t>(fs::file_size(disk_ / "filler") - 4096)), 0);
    auto kept = KeptWrites::at(file);
    const std::string long_text(10000, 'l');
    kept->add_write(write(long_text));
    kept->flush();
    ASSERT_GT(fs::file_size(file), 0u) << "nothing of the line went in";
    ASSERT_TRUE(kept_texts(file).empty()) << "the whole line went in";
    make_room();
    kept->add_write(write("w2"));
    kept->flush();
    EXPECT_EQ(kept_texts(file), (std::vector<std::string>{"llll... (10000)", "w2"}));
    EXPECT_EQ(kept->writes(), 2u);
  }
}

// The folders of the user's own a kept file may go to, all in the test's temporary folder (on
// another file system than the small disk): the state folder named `state`, and no runtime folder.
void own_folders(test::ScopedEnv& env, const fs::path& root, const std::string& state) {
  for (const char* f : {"home", "cache"}) fs::create_directories(root / f);
  env.set("XDG_STATE_HOME", (root / state).string())
      .set("XDG_CACHE_HOME", (root / "cache").string())
      .set("XDG_RUNTIME_DIR", std::nullopt)
      .set("HOME", (root / "home").string());
}

// What the last run kept, taken in whole at a start: the marker beside the store goes with the
// file, so that the start after it says nothing is gone.
TEST_F(FullDisk, AKeptFileTakenInWholeIsNeverSaidGone) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  view::AppView& v = *view_;
  const fs::path data = disk_;
  test::ScopedEnv env;
  own_folders(env, tmp_.path(), "state");
  {
    // The last run, which ended with a write kept.
    auto last = std::make_shared<KeptWrites>(data, nullptr);
    last->add_write(view::UnsavedWrite{.session = session_, .event = true, .kind = "note", .text = "kept"});
    last->flush();
    ASSERT_TRUE(vn::is_file(kept_marker(data)));
  }
  // This start.
  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &v);
  v.unsaved.kept = std::make_shared<KeptWrites>(data, nullptr);
  EXPECT_FALSE(missing_kept_file(data));
  auto taken = take_in_kept_files(v, kept_file_candidates(data), cx);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->writes, 1u);
  EXPECT_TRUE(v.unsaved.writes.empty());
  // The start after it.
  auto gone = missing_kept_file(data);
  EXPECT_FALSE(gone) << "said gone: " << *gone;
  EXPECT_FALSE(fs::exists(kept_marker(data)));
}

// The last run kept its file where this start does not look first (its state folder was another):
// the file the marker names is found there and taken in, not said to be gone.
TEST_F(FullDisk, AKeptFileWhereTheMarkerSaysIsTakenIn) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  view::AppView& v = *view_;
  const fs::path data = disk_;
  {
    test::ScopedEnv env;
    own_folders(env, tmp_.path(), "state-then");
    auto last = std::make_shared<KeptWrites>(data, nullptr);
    last->add_write(view::UnsavedWrite{.session = session_, .event = true, .kind = "note", .text = "kept"});
    last->flush();
    ASSERT_EQ(last->file()->parent_path(), tmp_.path() / "state-then" / "vendrel");
  }
  test::ScopedEnv env;
  own_folders(env, tmp_.path(), "state-now");
  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &v);
  v.unsaved.kept = std::make_shared<KeptWrites>(data, nullptr);
  auto gone = missing_kept_file(data);
  EXPECT_FALSE(gone) << "said gone: " << *gone;
  auto taken = take_in_kept_files(v, kept_file_candidates(data), cx);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->writes, 1u);
  auto events = v.core.store.events(session_);
  ASSERT_TRUE(events) << events.error();
  EXPECT_TRUE(std::ranges::any_of(*events, [](const auto& e) { return e.kind == "note" && e.text == "kept"; }));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "state-then" / "vendrel"));
}

// A start that takes in the last run's file while the disk is still full keeps its writes again in
// a file of its own, which may lie in a folder looked at later (the last run's folder now being no
// place for it): that file is never read back as the last run's, nor taken away.
TEST_F(FullDisk, WritesStillRefusedAtAStartAreKeptOnce) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  view::AppView& v = *view_;
  const fs::path data = disk_;
  test::ScopedEnv env;
  own_folders(env, tmp_.path(), "state");
  // The last run's state folder is on the data folder's file system now.
  env.set("XDG_STATE_HOME", (disk_ / "state").string());
  const fs::path last_file = disk_ / "state" / "vendrel" / kept_file_name(data);
  fs::create_directories(last_file.parent_path());
  ::chmod(last_file.parent_path().c_str(), 0700);
  KeptWrites::at(last_file)->add_write(
      view::UnsavedWrite{.session = session_, .event = true, .kind = "note", .text = "kept"});
  fill();

  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &v);
  v.unsaved.kept = std::make_shared<KeptWrites>(data, nullptr);
  auto taken = take_in_kept_files(v, kept_file_candidates(data), cx);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->writes, 1u);
  const auto texts = [](const auto& writes) {
    std::vector<std::string> out;
    for (const auto& w : writes) out.push_back(w.kind + ":" + w.text.substr(0, 20));
    return out;
  };
  const auto queued = texts(v.unsaved.writes);
  EXPECT_EQ(std::ranges::count(queued, std::string("note:kept")), 1) << fmt::format("{}", fmt::join(queued, ", "));
  auto own = v.unsaved.kept->file();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->parent_path(), tmp_.path() / "cache" / "vendrel");
  auto text = vn::read_file(*own);
  ASSERT_TRUE(text) << "this start's own file was taken away: " << text.error();
  EXPECT_EQ(texts(read_kept_text(*text).writes), queued);
  EXPECT_FALSE(fs::exists(last_file));
}

// A kept file with lines that cannot be read stays for a person to look at, even on a disk with
// no room for a copy of it: what could be read is taken in.
TEST_F(FullDisk, AKeptFileWithUnreadableLinesStaysAsideOnAFullDisk) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  view::AppView& v = *view_;
  const fs::path file = disk_ / "kept.jsonl";
  KeptWrites::at(file)->add_write(view::UnsavedWrite{.session = session_, .event = true, .kind = "note", .text = "kept"});
  {
    vn::Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(vn::write_all(fd.get(), "not a line of ours\n"));
  }
  fill();
  vn_ui::TestApp app;
  vn_ui::Context cx(app.app(), nullptr, &v);
  auto taken = take_in_kept_files(v, {file}, cx);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->writes, 1u);
  ASSERT_EQ(v.unsaved.writes.size(), 2u) << "the note, and the error that the store refused it";
  EXPECT_EQ(v.unsaved.writes.front().text, "kept");
  auto aside = vn::read_file(file.native() + ".unreadable");
  ASSERT_TRUE(aside) << aside.error();
  EXPECT_NE(aside->find("not a line of ours"), std::string::npos) << *aside;
}

// The last run's kept file is gone at a start (its folder emptied): the start names where it was,
// never another folder it looks in now. The full disk may have no room for the marker's text (a
// link beside it then says where, when its target is short), nor for a long link: then the start
// says that where the file was is not known.
TEST_F(FullDisk, AKeptFileFoundGoneIsSaidWhereItWas) {
  const fs::path data = disk_;
  struct Case {
    const char* what;
    std::string state;
    bool room_before_the_next_write;
    bool known;
  };
  const std::vector<Case> cases = {
      {"the disk full to the end", "state-then", false, true},
      {"room before the next kept write", "state-then", true, true},
      {"a path too long for a link on a full disk", "state-" + std::string(120, 'l'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path then = tmp_.path() / c.state / "vendrel" / kept_file_name(data);
    {
      test::ScopedEnv env;
      own_folders(env, tmp_.path(), c.state);
      fill();
      auto last = std::make_shared<KeptWrites>(data, nullptr);
      last->add_write(view::UnsavedWrite{.session = 1, .event = true, .kind = "note", .text = "first"});
      last->flush();
      ASSERT_EQ(last->file(), std::optional<fs::path>(then));
      if (c.room_before_the_next_write) make_room();
      last->add_write(view::UnsavedWrite{.session = 1, .event = true, .kind = "note", .text = "second"});
      last->flush();
      ASSERT_TRUE(vn::is_file(kept_marker(data)));
    }  // the run ends with its writes kept
    make_room();
    // A logout empties the folder.
    fs::remove_all(then.parent_path());
    test::ScopedEnv env;
    own_folders(env, tmp_.path(), "state-now");
    auto gone = missing_kept_file(data);
    ASSERT_TRUE(gone) << "the file was not missed";
    EXPECT_EQ(kept_file_gone_text(*gone), kept_file_gone_text(c.known ? then : fs::path()));
    EXPECT_FALSE(fs::exists(kept_marker(data))) << "said twice";
  }
}

// The kept file's folder is made only where no one else can move it away: a parent that others
// can write counts only with the sticky bit, and a link is judged by where it leads too.
TEST_F(FullDisk, TheKeptFileIsNeverMadeInAFolderOthersCanWrite) {
  const fs::path cache = tmp_.path() / "cache";
  const fs::path open = tmp_.path() / "open", sticky = tmp_.path() / "sticky", others = tmp_.path() / "others",
                 link = tmp_.path() / "link", home = tmp_.path() / "home";
  for (const auto& f : {cache, open, sticky, others, home}) fs::create_directories(f);
  ::chmod(cache.c_str(), 0700);
  ::chmod(open.c_str(), 0777);
  ::chmod(sticky.c_str(), 01777);
  ::chmod(others.c_str(), 0777);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0) << std::strerror(errno);
  fs::create_directory_symlink(others, link);
  struct Case {
    const char* what;
    fs::path state;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"a state folder others can write", open, cache / "vendrel"},
      {"another user's folder through a link", link, cache / "vendrel"},
      {"a state folder others can write, with the sticky bit", sticky, sticky / "vendrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv env;
    env.set("XDG_STATE_HOME", c.state.string())
        .set("XDG_CACHE_HOME", cache.string())
        .set("XDG_RUNTIME_DIR", std::nullopt)
        .set("HOME", home.string());
    auto place = kept_place(disk_);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place->file.parent_path(), c.want);
  }
}

// The kept file is written on a thread of its own: the window's thread adds writes, and notes
// them stored, without waiting on the file, here one whose disk does not answer (the file's
// thread held at its turn).
TEST(KeptFile, TheWindowsThreadNeverWaitsOnTheFile) {
  auto dir = vn::TempDir::create("vn-kept-file");
  ASSERT_TRUE(dir) << dir.error();
  const fs::path file = dir->path() / "kept.jsonl";
  // The window's loop: what is posted to it runs after each write.
  std::deque<std::function<void()>> posted;
  auto kept = KeptWrites::at(file, [&posted](std::function<void()> task) { posted.push_back(std::move(task)); });
  std::promise<void> answers;
  std::shared_future<void> answered = answers.get_future().share();
  kept->set_turn_hook([answered] { answered.wait(); });
  auto window = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 3; ++i) {
      kept->add_write(view::UnsavedWrite{.session = 1, .event = true, .kind = "note", .text = fmt::format("w{}", i)});
      for (; !posted.empty(); posted.pop_front()) posted.front()();
    }
    kept->writes_done(1);
  });
  const bool returned = window.wait_for(10s) == std::future_status::ready;
  // The disk answers now: what was handed over reaches the file.
  answers.set_value();
  EXPECT_TRUE(returned) << "the window's thread waited on the file";
  window.wait();
  kept->flush();
  auto text = vn::read_file(file);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("\"text\":\"w1\""), std::string::npos) << *text;
}

// The record writer tries a refused body again every few seconds: the kept file takes a run's
// body again only when it changed.
TEST(KeptFile, ARunsBodyIsWrittenAgainOnlyWhenItChanged) {
  auto dir = vn::TempDir::create("vn-kept-file");
  ASSERT_TRUE(dir) << dir.error();
  const fs::path file = dir->path() / "kept.jsonl";
  auto kept = KeptWrites::at(file);
  vn::Json body = vn::Json{{"text", std::string(1 << 20, 'x')}};
  for (int retry = 0; retry < 4; ++retry) kept->add_record(7, body, 1);
  body["text"] = body["text"].get<std::string>() + "y";
  kept->add_record(7, body, 1);
  kept->flush();
  auto text = vn::read_file(file);
  ASSERT_TRUE(text) << text.error();
  size_t lines = 0;
  for (size_t at = text->find("{\"r\":"); at != std::string::npos; at = text->find("{\"r\":", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << "bodies in a file of " << text->size() << " bytes";
  auto content = read_kept_text(*text);
  ASSERT_EQ(content.records.size(), 1u);
  EXPECT_EQ(content.records[0].second, body);
}

}  // namespace
}  // namespace vendrel::agents
