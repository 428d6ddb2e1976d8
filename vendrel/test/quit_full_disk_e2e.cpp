// A quit (SIGTERM, as at a logout) while the data folder's disk is full: the run's output the store
// refused is kept in a file in the runtime folder, the workbench says how much waits, and the next
// start, once there is room, stores all of it.
//
// The disk is a real one: a tmpfs of 1 MiB mounted over the app's data folder (mount(2) needs
// CAP_SYS_ADMIN, which the test runs have as root), filled to its last byte by a filler file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/test_agent.hpp"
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
  static vn::TempDir repos = *vn::TempDir::create("vn-quit-full-e2e");
  auto seeded = seed_agent_repo(store, repos.path());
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

// The files kept for the next start in the app's runtime folder.
std::vector<fs::path> kept_files(const App& app) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app.root() / "run", ec)) {
    if (e.path().filename().native().starts_with("vendrel-waiting-")) out.push_back(e.path());
  }
  return out;
}

TEST(QuitOnAFullDisk, WhatWaitsIsKeptAndTheNextStartStoresAllOfIt) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount;  // after the app has gone
  auto started = App::start({.seed = seed, .prepare = data_on_small_disk});
  ASSERT_TRUE(started) << started.error();
  App& app = **started;
  if (!g_no_mount.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << g_no_mount << ")";
  unmount.at = app.data_dir();

  // A run whose answer streams in: 3,000 chunks of some 100 bytes, most of them after the disk
  // is full.
  const vn::Json steps = vn::Json::array(
      {{{"stream", {{"chunks", kChunks}, {"rate", 1000}, {"pad", 90}}}}, {{"sleep", 600000}}});
  ASSERT_TRUE(delegate_steps(app, g_session, steps));
  auto begun = app.wait_until([](const vn::Json& doc) { return chunks_in(run_text(doc)) >= 50; }, 60s);
  ASSERT_TRUE(begun) << begun.error();
  fill(app.data_dir());
  auto refused = app.wait_until(
      [](const vn::Json& doc) { return !doc["unsaved"].is_null() && chunks_in(run_text(doc)) == kChunks; },
      60s);
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(kept_files(app).empty());

  // The quit, as at a logout.
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  // The window says how much waits before it goes.
  auto told = app.wait_until([](const vn::Json& doc) { return doc["quit_notice"].is_string(); }, 10s);
  ASSERT_TRUE(told) << told.error();
  EXPECT_TRUE((*told)["quit_notice"].get<std::string>().starts_with("Quitting: 1 run output"))
      << (*told)["quit_notice"];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (app.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(app.running()) << "the app did not end after SIGTERM:\n" << app.stderr_text();
  const std::string said = app.stderr_text();
  EXPECT_NE(said.find("Quitting: 1 run output"), std::string::npos) << said;
  auto kept = kept_files(app);
  ASSERT_EQ(kept.size(), 1u) << said;
  EXPECT_NE(said.find("Kept in " + kept[0].native() + " and stored at the next start."), std::string::npos)
      << said;
  struct stat st {};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Room again, and the next start.
  fs::remove(app.data_dir() / "filler");
  ASSERT_TRUE(app.restart()) << app.stderr_text();
  // The socket answers before the store is open; the state once the start is over.
  auto drawn = app.wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }, 30s);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_NE(app.stderr_text().find("took in 1 run output"), std::string::npos) << app.stderr_text();
  EXPECT_TRUE(kept_files(app).empty()) << "the kept file outlived its taking in";
  auto store = vn_core::store::Store::open(store_path(app.data_dir()));
  ASSERT_TRUE(store) << store.error();
  auto messages = store->messages(g_session);
  ASSERT_TRUE(messages) << messages.error();
  std::string text;
  for (const auto& m : *messages) {
    if (m.body.is_object() && m.body.value("engine", "") == kTestAgent) text = m.body.value("text", "");
  }
  EXPECT_EQ(chunks_in(text), static_cast<size_t>(kChunks))
      << "chunks of the run's answer stored after the restart";
}

}  // namespace
}  // namespace vendrel::test
