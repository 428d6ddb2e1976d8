// A second start on the data folder of a running workbench: it brings the first one's window to
// the front and ends, or says that the first does not answer and fails. Either way it repairs
// none of the first one's sessions and leaves its control socket working.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace vendrel::test
