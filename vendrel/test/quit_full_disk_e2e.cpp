// The workbench's end while the data folder's disk is full: the run's output the store refused is
// kept in a file as it piles up, in a folder that a logout does not empty, so that whatever the
// end (a quit, the X server's end, kill -9) and a runtime folder emptied after it, the next start,
// once there is room, stores all of it.
//
// The disk is a real one: a tmpfs of 1 MiB mounted over the app's data folder (mount(2) needs
// CAP_SYS_ADMIN, which the test runs have as root), filled to its last byte by a filler file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

constexpr int kChunks = 3000;

int64_t g_session = 0;
std::string g_no_mount;  // why the small disk could not be mounted

void seed(vn_core::store::Store& store) {
  static std::vector<vn::TempDir> repos;  // one for each app of the file, kept until the end
  repos.push_back(*vn::TempDir::create("vn-quit-full-e2e"));
  auto seeded = seed_agent_repo(store, repos.back().path());
  ASSERT_TRUE(seeded) << seeded.error();
  auto id = store.create_session(seeded->project, seeded->bot, "full", "a task", "feat", "main",
                                 seeded->worktree, "");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.set_session_status(*id, SessionStatus::Ready));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
  g_session = *id;
}

// The seeded data folder, moved onto a tmpfs of 1 MiB mounted at its place.
void data_on_small_disk(const App& app) {
  declare_test_agent(app);
  const fs::path data = app.data_dir();
  const fs::path seeded = app.root() / "data-seeded";
  fs::rename(data, seeded);
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    g_no_mount = std::strerror(errno);
    fs::remove(data);
    fs::rename(seeded, data);
    return;
  }
  fs::copy(seeded, data, fs::copy_options::recursive);
}

size_t g_filled = 0;  // bytes the last fill took

// Takes every free byte of the disk at `folder`.
void fill(const fs::path& folder) {
  vn::Fd fd(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const std::string block(4096, 'f');
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ASSERT_EQ(errno, ENOSPC);
  g_filled = fs::file_size(folder / "filler");
}

// Room again: the filler goes and the disk grows to 8 MiB. The filler alone may give back next to
// nothing: the store's log can take the disk before the filler does, when the test's look at the
// stream comes late on a loaded machine.
void make_room(const App& app) {
  fs::remove(app.data_dir() / "filler");
  ASSERT_EQ(::mount("tmpfs", app.data_dir().c_str(), "tmpfs", MS_REMOUNT, "size=8m,mode=0700"), 0)
      << std::strerror(errno);
}

size_t chunks_in(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("chunk "); at != std::string::npos; at = text.find("chunk ", at + 1)) ++n;
  return n;
}

// The text of the session's run of the test agent in the state document.
std::string run_text(const vn::Json& doc) {
  for (const auto& m : doc["messages"]) {
    if (m["body"].is_object() && m["body"].value("engine", "") == kTestAgent)
      return m["body"].value("text", "");
  }
  return "";
}

// The files kept for the next start: in the app's state folder (the test's temporary folder, on
// another file system than the small disk), never in its runtime folder.
std::vector<fs::path> kept_files(const App& app) {
  std::vector<fs::path> out;
  for (const fs::path& folder : {app.root() / "state" / "vendrel", app.root() / "run"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().native().starts_with("vendrel-waiting-")) out.push_back(e.path());
    }
  }
  return out;
}

// Chunks of the run's answer in the kept files.
size_t kept_chunks(const App& app) {
  size_t most = 0;
  for (const auto& file : kept_files(app)) {
    if (auto text = vn::read_file(file)) {
      // The last body of the run in the file is the one taken in.
      const size_t at = text->rfind("{\"r\":");
      if (at != std::string::npos) most = std::max(most, chunks_in(text->substr(at)));
    }
  }
  return most;
}

// Everything in the runtime folder goes, as when the user's last session ends.
void empty_runtime_folder(const App& app) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app.root() / "run", ec)) fs::remove_all(e.path(), ec);
}

// Chunks of the session's run stored in the app's store.
size_t stored_chunks(const App& app) {
  auto store = vn_core::store::Store::open(store_path(app.data_dir()));
  if (!store) return 0;
  auto messages = store->messages(g_session);
  if (!messages) return 0;
  std::string text;
  for (const auto& m : *messages) {
    if (m.body.is_object() && m.body.value("engine", "") == kTestAgent) text = m.body.value("text", "");
  }
  return chunks_in(text);
}

// The small disk's files and free bytes, for a failure's message.
std::string disk_report(const App& app) {
  std::string out = "the filler took " + std::to_string(g_filled) + " bytes; on the small disk:";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app.data_dir(), ec)) {
    std::error_code size_ec;
    const auto size = e.is_regular_file(size_ec) ? e.file_size(size_ec) : 0;
    out += " " + e.path().filename().native() + "=" + std::to_string(size);
  }
  struct statvfs vfs {};
  if (::statvfs(app.data_dir().c_str(), &vfs) == 0)
    out += ", free " + std::to_string(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
  return out;
}

struct Unmount {
  fs::path at;
  ~Unmount() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Starts the app on a small disk, streams a run of kChunks chunks into it and fills the disk
// early in the stream; returns once the window shows all of them and the store refused them.
// Skips (sets `skip`) where no tmpfs can be mounted.
std::unique_ptr<App> app_with_output_waiting(Unmount& unmount, std::string& skip) {
  auto started = App::start({.seed = seed, .prepare = data_on_small_disk});
  EXPECT_TRUE(started) << started.error();
  if (!started) return nullptr;
  std::unique_ptr<App> app = std::move(*started);
  if (!g_no_mount.empty()) {
    skip = g_no_mount;
    return nullptr;
  }
  unmount.at = app->data_dir();
  // A run whose answer streams in: 3,000 chunks of some 100 bytes, most of them after the disk
  // is full.
  const vn::Json steps = vn::Json::array(
      {{{"stream", {{"chunks", kChunks}, {"rate", 1000}, {"pad", 90}}}}, {{"sleep", 600000}}});
  EXPECT_TRUE(delegate_steps(*app, g_session, steps));
  auto begun = app->wait_until([](const vn::Json& doc) { return chunks_in(run_text(doc)) >= 50; }, 60s);
  EXPECT_TRUE(begun) << begun.error();
  if (!begun) return nullptr;
  fill(app->data_dir());
  auto refused = app->wait_until(
      [](const vn::Json& doc) { return !doc["unsaved"].is_null() && chunks_in(run_text(doc)) == kChunks; },
      60s);
  EXPECT_TRUE(refused) << refused.error();
  if (!refused) return nullptr;
  return app;
}

// A start hands what it took in to the background writer of run bodies, which stores it after the
// first frame: waits (with a limit) until the kept file is gone and every chunk is stored.
void taken_in(App& app) {
  wait_for([&] { return kept_files(app).empty() && stored_chunks(app) == static_cast<size_t>(kChunks); }, 30s);
}

TEST(QuitOnAFullDisk, WhatWaitsIsKeptAndTheNextStartStoresAllOfIt) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  Unmount unmount;  // after the app has gone
  std::string skip;
  auto started = app_with_output_waiting(unmount, skip);
  if (!skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << skip << ")";
  ASSERT_TRUE(started);
  App& app = *started;
  // Kept as it piled up, before any end.
  EXPECT_TRUE(wait_for([&] { return kept_chunks(app) == static_cast<size_t>(kChunks); }, 30s))
      << kept_chunks(app) << " chunks kept before the quit\n" << app.stderr_text();

  // The quit, as at a logout.
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  // The window says how much waits before it goes.
  auto told = app.wait_until([](const vn::Json& doc) { return doc["quit_notice"].is_string(); }, 10s);
  ASSERT_TRUE(told) << told.error();
  EXPECT_TRUE((*told)["quit_notice"].get<std::string>().starts_with("Quitting: 1 run output"))
      << (*told)["quit_notice"];
  ASSERT_TRUE(wait_for([&] { return !app.running(); }, 30s)) << "the app did not end after SIGTERM:\n"
                                                             << app.stderr_text();
  const std::string said = app.stderr_text();
  EXPECT_NE(said.find("Quitting: 1 run output"), std::string::npos) << said;
  auto kept = kept_files(app);
  ASSERT_EQ(kept.size(), 1u) << said;
  EXPECT_EQ(kept[0].parent_path(), app.root() / "state" / "vendrel") << "kept where a logout does not empty it";
  EXPECT_NE(said.find("Kept in " + kept[0].native() + " and stored at the next start."), std::string::npos)
      << said;
  struct stat st {};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(kept[0].parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The logout empties the runtime folder; room again, and the next start.
  empty_runtime_folder(app);
  make_room(app);
  ASSERT_TRUE(app.restart()) << app.stderr_text();
  // The socket answers before the store is open; the state once the start is over.
  auto drawn = app.wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }, 30s);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_NE(app.stderr_text().find("took in 1 run output"), std::string::npos) << app.stderr_text();
  taken_in(app);
  EXPECT_TRUE(kept_files(app).empty()) << "the kept file outlived its taking in; " << disk_report(app);
  EXPECT_TRUE((*drawn)["kept_notice"].is_null()) << (*drawn)["kept_notice"];
  EXPECT_EQ(stored_chunks(app), static_cast<size_t>(kChunks))
      << "chunks of the run's answer stored after the restart; " << disk_report(app) << "\n"
      << app.stderr_text();
}

// Ends where the process has no say (kill -9) or its window has gone (the X server's end): what
// waited was kept as it piled up, and the next start stores all of it, once, in order.
TEST(QuitOnAFullDisk, AnyEndLeavesWhatWaitsForTheNextStart) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  struct End {
    const char* what;
    std::function<void(App&)> end;
  };
  const std::vector<End> ends = {
      {"the X server ended", [](App& app) { ASSERT_TRUE(app.end_screen(SIGTERM)); }},
      {"kill -9", [](App& app) { ASSERT_TRUE(app.kill_hard()); }},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.what);
    Unmount unmount;
    std::string skip;
    auto started = app_with_output_waiting(unmount, skip);
    if (!skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << skip << ")";
    ASSERT_TRUE(started);
    App& app = *started;
    EXPECT_TRUE(wait_for([&] { return kept_chunks(app) == static_cast<size_t>(kChunks); }, 30s))
        << kept_chunks(app) << " chunks kept while the window showed all of them\n" << app.stderr_text();
    e.end(app);
    ASSERT_TRUE(wait_for([&] { return !app.running(); }, 30s)) << app.stderr_text();

    make_room(app);
    ASSERT_TRUE(app.restart()) << app.stderr_text();
    auto drawn = app.wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }, 30s);
    ASSERT_TRUE(drawn) << drawn.error();
    taken_in(app);
    EXPECT_TRUE(kept_files(app).empty()) << "the kept file outlived its taking in; " << disk_report(app);
    EXPECT_EQ(stored_chunks(app), static_cast<size_t>(kChunks))
        << "chunks stored after the restart; " << disk_report(app) << "\n"
        << app.stderr_text();
    // In order, each once.
    auto doc = app.state();
    ASSERT_TRUE(doc) << doc.error();
    const std::string text = run_text(*doc);
    size_t at = 0;
    for (int i = 1; i <= kChunks && at != std::string::npos; ++i) at = text.find(fmt::format("chunk {} ", i), at);
    EXPECT_NE(at, std::string::npos) << "the chunks are not in order";
  }
}

// A kept file that is gone at the next start (a folder emptied, a file removed): the start says so.
TEST(QuitOnAFullDisk, AKeptFileFoundGoneIsSaid) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  Unmount unmount;
  std::string skip;
  auto started = app_with_output_waiting(unmount, skip);
  if (!skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << skip << ")";
  ASSERT_TRUE(started);
  App& app = *started;
  ASSERT_TRUE(wait_for([&] { return !kept_files(app).empty(); }, 30s)) << app.stderr_text();
  const fs::path kept = kept_files(app).front();
  ASSERT_TRUE(app.kill_hard());
  for (const auto& file : kept_files(app)) fs::remove(file);
  make_room(app);
  ASSERT_TRUE(app.restart()) << app.stderr_text();
  auto told = app.wait_until([](const vn::Json& s) { return s["kept_notice"].is_string(); }, 30s);
  ASSERT_TRUE(told) << told.error() << "\n" << app.stderr_text();
  EXPECT_EQ((*told)["kept_notice"].get<std::string>(),
            fmt::format("What the last run kept for the store in {} is gone: it was never stored.", kept.native()));
  // Said once: the start after it has nothing to say.
  ASSERT_TRUE(app.restart()) << app.stderr_text();
  auto again = app.wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }, 30s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)["kept_notice"].is_null()) << (*again)["kept_notice"];
}

// The bot's answer as it streams in (the real claude on the fake model, a word at a time) while
// the disk is full: what the store refuses of it goes to the kept file as it grows, the window
// says it waits, and after kill -9 the next start with room stores it as far as it was shown, up
// to what streamed in the last moments before the end.
TEST(QuitOnAFullDisk, ABotAnswerStreamingOnAFullDiskIsKeptAsShown) {
  if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  std::string full;
  for (int i = 1; i <= 600; ++i) full += fmt::format("word{} ", i);
  auto model = vn_bot_test::FakeModel::start(vn::Json::array({
      {{"match", {{"user", "tell me a long story"}}},
       {"content", {{{"type", "text"}, {"text", full}}}},
       {"word_ms", 50}},
  }));
  ASSERT_TRUE(model) << model.error();
  Unmount unmount;
  auto started = App::start({.seed = seed, .prepare = data_on_small_disk, .env = real_claude_env(model->get())});
  ASSERT_TRUE(started) << started.error();
  if (!g_no_mount.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << g_no_mount << ")";
  App& app = **started;
  unmount.at = app.data_dir();
  const auto live = [](const vn::Json& s) { return s["bot_live_len"].is_number() ? s["bot_live_len"].get<size_t>() : 0; };

  EXPECT_EQ(app.send("action chat tell me a long story").value_or("no answer"), "ok");
  auto begun = app.wait_until([&](const vn::Json& s) { return live(s) > 100; }, 120s);
  ASSERT_TRUE(begun) << begun.error() << "\n" << app.stderr_text();
  fill(app.data_dir());
  const size_t at_fill = live(*app.state());
  // Some 300 characters more of it shown, and the window says it waits.
  auto waiting = app.wait_until([&](const vn::Json& s) { return live(s) > at_fill + 300; }, 60s);
  ASSERT_TRUE(waiting) << waiting.error() << "; " << disk_report(app) << "\n" << app.stderr_text();
  const size_t shown = live(*waiting);
  ASSERT_TRUE(app.kill_hard());
  EXPECT_TRUE((*waiting)["unsaved"].is_string()) << "nothing said the answer was not stored";
  ASSERT_TRUE(wait_for([&] { return !app.running(); }, 30s)) << app.stderr_text();

  make_room(app);
  ASSERT_TRUE(app.restart()) << app.stderr_text();
  auto stored_doc = app.wait_until(
      [](const vn::Json& s) {
        for (const auto& m : s["messages"]) {
          if (m["role"] == "bot" && m["body"].is_object() && m["body"].value("cut_short", false)) return true;
        }
        return false;
      },
      30s);
  ASSERT_TRUE(stored_doc) << stored_doc.error() << "\n" << app.stderr_text();
  std::vector<std::string> answers;
  for (const auto& m : (*stored_doc)["messages"]) {
    if (m["role"] == "bot" && m["kind"] == "text") answers.push_back(m["body"].value("text", ""));
  }
  ASSERT_EQ(answers.size(), 1u) << "one answer, stored once";
  const std::string& stored = answers.front();
  EXPECT_TRUE(full.starts_with(stored)) << stored;
  // What streams in one keep's delay (a quarter of a second: some five words) may be missing, no
  // more: the state was read before the kill, and words came in meanwhile.
  EXPECT_GE(stored.size() + 60, shown) << stored.size() << " characters stored of " << shown << " shown";
  std::fprintf(stderr, "stored %zu characters of %zu shown (%zu when the disk filled)\n", stored.size(), shown,
               at_fill);
  EXPECT_TRUE(kept_files(app).empty()) << "the kept file outlived its taking in";
}

}  // namespace
}  // namespace vendrel::test
