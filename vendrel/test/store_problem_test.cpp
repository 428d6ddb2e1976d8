// A workbench without its store, headless: the page says where and why and offers only Quit; no
// action runs and the state document carries the problem.
#include "vendrel/app/store_problem.hpp"

#include <gtest/gtest.h>

#include "support/action_reply.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::app::store_problem {
namespace {

// Gives each test a fresh view over a closed store, with a fixed path and reason as its problem,
// drawn once in a test window. One test reads the drawn page and clicks on it; the other sends
// action lines through the same view and then reads its state document.
class WithoutStore : public ::testing::Test {
 protected:
  WithoutStore() {
    view = std::make_shared<view::AppView>(vn_core::store::Store::closed(), std::chrono::steady_clock::now());
    // Set before the first draw, so that the page drawn already has the problem to show.
    view->core.store_problem =
        view::StoreProblem{"/data/file/vendrel.db", "create /data/file: Not a directory"};
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
  }
  // Waits for the reply line; one that never comes reads "(no reply)" and so fails the comparison.
  std::string run(std::string_view text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    return test::run_action(app, *view, text, cx);
  }

  // Members are destroyed in reverse order: the window goes before the view and the app it was
  // built from.
  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
};

TEST_F(WithoutStore, ThePageShowsThePathAndTheReasonAndNothingElse) {
  EXPECT_EQ(win->text("store-problem-title"), "Tarrowind cannot open its store");
  EXPECT_EQ(win->text("store-problem-path"), "/data/file/vendrel.db");
  EXPECT_EQ(win->text("store-problem-reason"), "create /data/file: Not a directory");
  // Nothing of the workbench to act on: no sidebar, no header, no field.
  for (const char* id : {"main-row", "open-inbox", "open-settings", "toggle-sidebar"})
    EXPECT_FALSE(win->exists(id)) << id;
  EXPECT_TRUE(view->core.fields.empty());

  win->click("store-quit");
  EXPECT_TRUE(app.quit_requested());
}

TEST_F(WithoutStore, EveryActionIsRefusedWithTheProblemAndTheStateSaysIt) {
  const std::string refused =
      "error Tarrowind cannot open its store /data/file/vendrel.db: create /data/file: Not a directory";
  // The last name shows that even an unknown action gets the store's problem as its answer.
  for (const char* action : {"add_project /tmp", "new_task", "task_send", "select_session 1", "toggle_sidebar",
                             "chat hello", "no_such_action"}) {
    EXPECT_EQ(run(action), refused) << action;
  }
  // Still open although toggle_sidebar was sent above: the refused action changed nothing.
  EXPECT_TRUE(view->switches.sidebar);
  auto state = vn::parse_json(view->state_json());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["screen"], "store_unavailable");
  // Dropping the six characters of "error " leaves the bare problem, which the state carries
  // without the reply's prefix.
  EXPECT_EQ((*state)["error"], refused.substr(6));
  EXPECT_EQ((*state)["projects"], vn::Json::array());
  EXPECT_EQ((*state)["bots"], vn::Json::array());
  EXPECT_EQ((*state)["header_bot"], vn::Json());
}

}  // namespace
}  // namespace vendrel::app::store_problem
