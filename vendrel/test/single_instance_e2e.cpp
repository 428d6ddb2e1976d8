// A second start on the data folder of a running workbench: it brings the first one's window to
// the front and ends, or says that the first does not answer and fails. Either way it repairs
// none of the first one's sessions and leaves its control socket working.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/test_agent.hpp"
#include "vendrel/app/main.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

int64_t g_session = 0;

void seed(vn_core::store::Store& store) {
  static vn::TempDir repos = *vn::TempDir::create("vn-single-e2e");
  auto seeded = seed_agent_repo(store, repos.path());
  ASSERT_TRUE(seeded) << seeded.error();
  auto id = store.create_session(seeded->project, seeded->bot, "busy", "a task", "feat", "main",
                                 seeded->worktree, "");
  ASSERT_TRUE(id) << id.error();
  g_session = *id;
}

class SingleInstance : public AppTest<SingleInstance> {
 public:
  static AppOptions app_options() { return {.seed = seed}; }

 protected:
  // Marks the session as working, as it is while the first one's engine runs (once the first
  // has made its own repairs of its start).
  static void set_running() {
    auto drawn = app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); });
    ASSERT_TRUE(drawn) << drawn.error();
    auto store = vn_core::store::Store::open(store_path(app().data_dir()));
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->set_session_status(g_session, SessionStatus::Running));
  }
  // Whether the store still says the session works.
  static bool stored_running() {
    auto store = vn_core::store::Store::open(store_path(app().data_dir()));
    EXPECT_TRUE(store) << store.error();
    if (!store) return false;
    auto session = store->session(g_session);
    EXPECT_TRUE(session) << session.error();
    return session && session->status == SessionStatus::Running;
  }
  static ino_t socket_inode() {
    struct stat st {};
    EXPECT_EQ(::lstat(app().socket_path().c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_F(SingleInstance, ASecondStartBringsTheFirstToTheFrontAndEnds) {
  set_running();
  const ino_t socket = socket_inode();
  auto second = app().run_again(60s);
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(second->timed_out) << "the second start ran on: " << second->err;
  EXPECT_EQ(second->status.code, 0) << second->status.describe() << ": " << second->err;
  EXPECT_NE(second->err.find("its window was brought to the front"), std::string::npos) << second->err;

  EXPECT_TRUE(stored_running()) << "the second start repaired the first one's session";
  EXPECT_EQ(socket_inode(), socket);
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(app().send("activate").value_or("no answer"), "ok");
}

TEST_F(SingleInstance, ASecondStartSaysSoAndFailsWhenTheFirstDoesNotAnswer) {
  set_running();
  const ino_t socket = socket_inode();
  // Stopped, the first holds its lock and its socket takes connections, but nothing answers.
  ASSERT_EQ(::kill(app().pid(), SIGSTOP), 0);
  auto second = app().run_again(60s);
  ::kill(app().pid(), SIGCONT);
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(second->timed_out) << "the second start ran on: " << second->err;
  EXPECT_NE(second->status.code, 0) << second->err;
  EXPECT_NE(second->err.find("does not answer on " + app().socket_path().native()), std::string::npos)
      << second->err;

  EXPECT_TRUE(stored_running()) << "the second start repaired the first one's session";
  EXPECT_EQ(socket_inode(), socket);
  EXPECT_EQ(app().send("activate").value_or("no answer"), "ok");
}

// Polls `done` every 10 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The state letter of process `pid` ("T" stopped, "Z" ended and not yet reaped); empty when gone.
std::string process_state(pid_t pid) {
  auto stat = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return "";
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? "" : stat->substr(close + 2, 1);
}

// Without a runtime folder the control socket goes into the data folder: a folder that another
// local user made first in the temporary folder, at the name the socket's folder once had, takes
// nothing, and a second start still finds the first and brings its window forward.
TEST(SingleInstanceNoRuntimeFolder, AnotherUsersFolderInTheTemporaryFolderTakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  auto tmp = vn::TempDir::create("vn-taken");
  ASSERT_TRUE(tmp);
  ::chmod(tmp->path().c_str(), 0755);
  const fs::path taken = tmp->path() / fmt::format("vendrel-{}", ::geteuid());
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  AppOptions options;
  options.default_socket = true;
  options.env = {{"TMPDIR", tmp->path().string()}};
  auto app = App::start(options);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->socket_path(), (*app)->data_dir() / "vendrel-control.sock");
  auto state = (*app)->state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE((*state)["control_problem"].is_null()) << (*state)["control_problem"];
  EXPECT_EQ((*app)->stderr_text().find("control socket disabled"), std::string::npos) << (*app)->stderr_text();

  auto second = (*app)->run_again(60s, options);
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(second->timed_out) << "the second start ran on: " << second->err;
  EXPECT_EQ(second->status.code, 0) << second->status.describe() << ": " << second->err;
  EXPECT_NE(second->err.find("its window was brought to the front"), std::string::npos) << second->err;
}

// A start while the workbench on the same data folder is closing (its window gone, its process
// not yet) waits for it and then opens its own window.
TEST(SingleInstanceClosing, AStartWhileTheFirstIsClosingWaitsAndOpensItsOwnWindow) {
  auto app = App::start();
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  auto drawn = a.wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); });
  ASSERT_TRUE(drawn) << drawn.error();
  const fs::path lock = a.data_dir() / "vendrel.lock";
  auto marked = [&] { return vn::read_file(lock).value_or("").ends_with("\nclosing\n"); };
  ASSERT_FALSE(marked());
  auto runs_as = [&](pid_t pid) {
    return [&a, pid] {
      auto state = a.state();
      return state && (*state)["pid"] == static_cast<int64_t>(pid) && (*state)["window"] == "main";
    };
  };

  // Quit as a logout does, then start again at once. The quitting one is caught (stopped) once it
  // has noted its closing, so that it still lives when the new start looks.
  const pid_t first = a.pid();
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_TRUE(wait_for(marked)) << vn::read_file(lock).value_or("(no lock file)");
  ::kill(first, SIGSTOP);
  // The stop is delivered after kill returns: wait until the process is stopped or ended.
  ASSERT_TRUE(wait_for([&] {
    const auto st = process_state(first);
    return st.empty() || st == "T" || st == "Z";
  }));
  // Held only while it still has the data folder: in its very last moments it has let go already.
  auto folder_taken = [&] {
    vn::Fd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
  };
  const bool held = process_state(first) == "T" && folder_taken();
  ASSERT_TRUE(a.spawn_again());
  const pid_t second = a.pid();
  if (held) {
    ASSERT_TRUE(wait_for([&] { return a.stderr_text().find("is closing: waiting for it to end") != std::string::npos; }))
        << a.stderr_text();
    ::kill(first, SIGCONT);
  } else {
    ::kill(first, SIGCONT);
    std::printf("the first workbench had let go of the folder before it could be held: no wait was needed\n");
  }
  EXPECT_TRUE(wait_for(runs_as(second), 60s)) << a.stderr_text();
  EXPECT_EQ(a.stderr_text().find("does not answer"), std::string::npos) << a.stderr_text();

  // A workbench that takes long to close: held closing for as long as the test likes (its lock
  // file says closing, its process stopped), the new start waits and opens its window after it.
  {
    vn::Fd fd(::open(lock.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(vn::write_all(fd.get(), "closing\n"));
  }
  ASSERT_EQ(::kill(second, SIGSTOP), 0);
  ASSERT_TRUE(a.spawn_again());
  const pid_t third = a.pid();
  ASSERT_TRUE(wait_for([&] { return a.stderr_text().find("is closing: waiting for it to end") != std::string::npos; }))
      << a.stderr_text();
  ::kill(second, SIGKILL);
  EXPECT_TRUE(wait_for(runs_as(third), 60s)) << a.stderr_text();
}

// A start right after a quit on an X server that resets when its last client leaves (as Xvfb does
// by default) finds the display taking no client for a moment: it waits for the display instead of
// failing at once. Here the display comes up only once the start has said that it waits.
TEST(SingleInstanceClosing, AStartWaitsForADisplayThatTakesNoClientYet) {
  auto app = App::start();
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  ASSERT_TRUE(a.kill_hard());
  // A display number no server holds.
  int number = 300;
  while (fs::exists(fmt::format("/tmp/.X11-unix/X{}", number)) || fs::exists(fmt::format("/tmp/.X{}-lock", number)))
    ++number;
  const std::string display = fmt::format(":{}", number);
  ASSERT_TRUE(a.spawn_again({.env = {{"DISPLAY", display}}}));
  const pid_t started = a.pid();
  ASSERT_TRUE(wait_for([&] { return a.stderr_text().find("cannot open the display " + display + " yet") != std::string::npos; },
                       30s))
      << a.stderr_text();
  auto server = vn::process::Child::spawn(
      vn::process::Command({"Xvfb", display, "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"}));
  ASSERT_TRUE(server) << server.error();
  const bool runs = wait_for(
      [&] {
        auto state = a.state();
        return state && (*state)["pid"] == static_cast<int64_t>(started) && (*state)["window"] == "main";
      },
      60s);
  EXPECT_TRUE(runs) << a.stderr_text();
  if (a.running()) (void)a.kill_hard();
  server->kill(SIGTERM);
  (void)server->wait();
}

}  // namespace
}  // namespace vendrel::test
