// A click on the workbench's desktop notification, played on a real daemon (dunst on a private
// session bus, `dunstctl action`), selects the notification's session in the running workbench.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/app_fixture.hpp"
#include "support/desktop_app_test.hpp"
#include "support/notify_daemon.hpp"
#include "support/test_agent.hpp"
#include "vn_base/fs.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

// Both ids are written by seed and read by the test. They are globals because seed is a plain
// function handed over in the app's options and has no fixture object to store them in.
int64_t g_asking = 0;  // the session whose engine asks
int64_t g_other = 0;

void seed(vn_core::store::Store& store) {
  // Static, so that the folder outlives this call: the sessions put in the store keep pointing at
  // the repo and worktree inside it.
  static vn::TempDir repos = *vn::TempDir::create("vn-notify-click-e2e");
  auto seeded = seed_agent_repo(store, repos.path());
  ASSERT_TRUE(seeded) << seeded.error();
  const fs::path repo = seeded->repo;
  const fs::path worktree = seeded->worktree;
  const int64_t project = seeded->project;
  const int64_t bot = seeded->bot;
  auto asking = store.create_session(project, bot, "asks", "a task", "feat", "main", worktree, "");
  auto other = store.create_session(project, bot, "elsewhere", "another task", "main", "main", repo, "");
  ASSERT_TRUE(asking && other);
  ASSERT_TRUE(store.set_session_status(*asking, SessionStatus::Ready));
  ASSERT_TRUE(store.set_session_status(*other, SessionStatus::Ready));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*asking)));
  g_asking = *asking;
  g_other = *other;
}

class NotifyClickApp : public DesktopAppTest<NotifyClickApp> {
 public:
  static AppOptions app_options() { return with_desktop({.seed = seed, .prepare = declare_test_agent}); }

 protected:
  void SetUp() override {
    DesktopAppTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // looked for here before going on.
    if (HasFatalFailure()) return;
    if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  }
  // Returns the state in which the session was first seen selected, so the test can check other
  // fields of that same state without asking again.
  static vn::Result<vn::Json> selected(int64_t session) {
    return app().wait_until([&](const vn::Json& s) { return s["selected"] == session; });
  }

};

TEST_F(NotifyClickApp, AClickOnTheNotificationSelectsItsSession) {
  const vn::Json steps = vn::Json::parse(R"([{"request": "session/request_permission", "params": {
      "toolCall": {"toolCallId": "c1", "title": "Run", "kind": "execute", "rawInput": {"command": "make deploy"}},
      "options": [{"optionId": "yes", "kind": "allow_once"}, {"optionId": "no", "kind": "reject_once"}]}}])");
  // The turn stops at its one step, the permission request, until somebody decides. That keeps the
  // approval pending for the rest of the test.
  auto started = delegate_steps(app(), g_asking, steps);
  ASSERT_TRUE(started) << started.error();
  auto waiting = app().wait_until([](const vn::Json& s) { return s["pending_approvals"].size() == 1; }, 60s);
  ASSERT_TRUE(waiting) << waiting.error();
  const int64_t approval = (*waiting)["pending_approvals"][0].get<int64_t>();
  // The click below needs a notification on screen, and a pending approval alone does not prove
  // that the daemon shows one yet.
  auto shown = desk().wait_displayed(1);
  ASSERT_TRUE(shown) << shown.error();

  // The user is looking at another session's setup page when the click comes.
  ASSERT_EQ(ask(fmt::format("action select_session {}", g_other)), "ok");
  ASSERT_EQ(ask("action open_setup"), "ok");
  // Both moves must be seen first. With g_asking still selected, the wait after the click would be
  // met at once, click or no click.
  auto away = app().wait_until(
      [](const vn::Json& s) { return s["selected"] == g_other && s["screen"] != "workspace"; });
  ASSERT_TRUE(away) << away.error();

  // Position 0 is the topmost notification shown, here the only one.
  auto clicked = desk().dunstctl({"action", "0"});
  ASSERT_TRUE(clicked) << clicked.error();
  auto back = selected(g_asking);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["breadcrumb"], "repo / asks");
  EXPECT_EQ((*back)["screen"], "workspace");

  // A click is not an answer: the approval still waits until the user decides.
  EXPECT_EQ((*back)["pending_approvals"], vn::Json::array({approval}));
  EXPECT_EQ(ask(fmt::format("action decide {} deny", approval)), "ok");
  // The turn's end shows that the denial reached the engine and released it from its request.
  auto ended = app().wait_until(
      [](const vn::Json& s) {
        return std::ranges::find(s["events"], vn::Json("Engine finished (end_turn)")) != s["events"].end();
      },
      60s);
  EXPECT_TRUE(ended) << ended.error();
}

}  // namespace
}  // namespace vendrel::test
