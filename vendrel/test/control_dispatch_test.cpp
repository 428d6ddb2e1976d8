// Control commands run against the window on the main thread.
#include <gtest/gtest.h>

#include "support/action_reply.hpp"
#include "vendrel/app/actions.hpp"
#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/json.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::app {
namespace {

using Cmd = vn_core::control::ControlCommand;

// A drawn window over an in-memory store, with one run overload per command kind, so that a test
// passes the bare command and gets the reply line back.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    auto store = vn_core::store::Store::in_memory();
    // EXPECT and not ASSERT, which returns from the function and so does not compile in a
    // constructor.
    EXPECT_TRUE(store);
    view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    win.emplace(app, view);
    win->draw();
  }
  std::string run(Cmd::Send c) { return test::dispatch(app, {c}, view); }
  std::string run(Cmd::State c) { return test::dispatch(app, {c}, view); }
  std::string run(Cmd::Activate c) { return test::dispatch(app, {c}, view); }
  std::string run(Cmd::Action c) { return test::dispatch(app, {c}, view); }

  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view;
  std::optional<vn_ui::TestWindow> win;
};

TEST_F(Dispatch, StateAnswersWithTheDocument) {
  auto doc = vn::parse_json(run(Cmd::State{}));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["window"], "main");
  // The fixture has drawn a frame already, so there is a first-frame time to report.
  EXPECT_TRUE((*doc)["first_frame_ms"].is_number());
}

TEST_F(Dispatch, ActionsRunAndRedraw) {
  // Draws first so that no frame is due from the setup; the one found due below then comes from
  // the action.
  win->draw();
  EXPECT_EQ(run(Cmd::Action{"right_tab git"}), "ok");
  EXPECT_EQ(view->switches.right_tab, view::RightTab::Git);
  EXPECT_TRUE(win->window().needs_frame());
  EXPECT_EQ(run(Cmd::Action{"nope"}), "error unknown action nope");
}

TEST_F(Dispatch, ActivateBringsTheWindowForward) {
  // Counted before the command, so activations from opening the window do not matter.
  int before = win->log().activations;
  EXPECT_EQ(run(Cmd::Activate{}), "ok");
  EXPECT_EQ(win->log().activations, before + 1);
}

TEST_F(Dispatch, SendWithNothingToTypeIntoIsRefused) {
  EXPECT_EQ(run(Cmd::Send{"hi\n"}), "error no focused field");
  // Shows a shell page for which no shell was started; the refusal then names the shell instead of
  // the missing focus.
  view->core.page = view::page::Shell{1};
  EXPECT_EQ(run(Cmd::Send{"ls\n"}), "error shell not running");
}

TEST_F(Dispatch, AClosedWindowAnswersWindowClosedButStillActivates) {
  std::weak_ptr<view::AppView> weak = view;
  // The fixture's own reference has to go too, or the view would outlive its window and the weak
  // pointer would not expire.
  view.reset();
  win->window().request_close();
  // The close request takes effect while the app runs, so it is run until idle before the view is
  // checked.
  ASSERT_TRUE(app.run_until_idle());
  ASSERT_TRUE(weak.expired());
  EXPECT_EQ(test::dispatch(app, {Cmd::State{}}, weak), "error window closed");
  EXPECT_EQ(test::dispatch(app, {Cmd::Action{"right_tab git"}}, weak), "error window closed");
  // Activating needs no view, so it succeeds where the other commands are refused.
  EXPECT_EQ(test::dispatch(app, {Cmd::Activate{}}, weak), "ok");
}

TEST(ControlLoop, RunsRequestsInOrderAndDropsThoseWhoseClientGaveUp) {
  vn_ui::TestApp app;
  auto store = vn_core::store::Store::in_memory();
  ASSERT_TRUE(store);
  auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  vn_ui::TestWindow win(app, view);
  win.draw();

  auto [tx, rx] = vn::channel<ControlRequest>();
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Queues an action and hands back the receiving end of its reply. Dropping that end is how a
  // client gives up.
  auto send = [&](std::string action, std::chrono::steady_clock::time_point deadline) {
    auto [reply_tx, reply_rx] = vn::reply_channel<std::string>();
    EXPECT_TRUE(tx.send(ControlRequest(Cmd{Cmd::Action{std::move(action)}}, std::move(reply_tx), deadline)));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(reply_rx);
  };
  auto first = send("right_tab git", later);
  // Its deadline is already a second past when the loop first sees it.
  auto late = send("open_advisor", std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto gone = send("mcp_dialog_add", later);
  gone = {};  // the client stopped waiting
  // Serves as the end mark: requests run in order, so once this tab shows, the three before it
  // have been dealt with.
  auto last = send("right_tab activity", later);

  control_loop(std::move(rx), view, app.app());
  ASSERT_TRUE(app.run_until([&] { return view->switches.right_tab == view::RightTab::Activity; }));

  EXPECT_EQ(first.try_recv(), std::optional<std::string>("ok"));
  EXPECT_EQ(last.try_recv(), std::optional<std::string>("ok"));
  // An expired request is dropped without any reply, not even an error line.
  EXPECT_EQ(late.try_recv(), std::nullopt);
  // Neither dropped request ran.
  EXPECT_EQ(view::page_name(view->core.page), "workspace");
  EXPECT_FALSE(view->switches.mcp_adding);
}

TEST(ControlLoop, AReplyStillAwaitedAtTheDeadlineSaysItIsStillRunning) {
  vn_ui::TestApp app;
  std::vector<std::string> got;
  auto reply_for = [&] {
    // The last argument is the line sent when the reply is destroyed without an answer.
    return app::actions::ActionReply([&](std::string line) { got.push_back(line); }, "given up");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);

  // Work that is still going on at the deadline (a job holds the reply).
  auto job = std::make_optional(reply_for());
  // The reply stays with the job; this call only arranges what is said if the deadline comes
  // first.
  answer_by_deadline(*job, deadline, app.app());
  app.advance(std::chrono::seconds(30));
  EXPECT_TRUE(got.empty());
  // 30 + 31 = 61 s, just past the one-minute deadline.
  app.advance(std::chrono::seconds(31));
  EXPECT_EQ(got, (std::vector<std::string>{std::string(kStillRunningReply)}));
  // Its outcome comes too late for the client.
  job->ok();
  // Destroying the reply must not add "given up" either: the client has had its one line.
  job.reset();
  EXPECT_EQ(got.size(), 1u);

  // Work that ends first answers; the deadline then says nothing.
  got.clear();
  job = reply_for();
  answer_by_deadline(*job, deadline, app.app());
  job->error("Base branch x not found.");
  job.reset();
  // Goes well past the deadline, so a notice still pending would show up as a second line.
  app.advance(std::chrono::minutes(2));
  EXPECT_EQ(got, (std::vector<std::string>{"error Base branch x not found."}));

  // Work given up answers at once, without waiting for the deadline.
  got.clear();
  job = reply_for();
  answer_by_deadline(*job, deadline, app.app());
  // Destroys the reply unanswered, which sends the fallback line on the spot; no time has been
  // advanced yet.
  job.reset();
  EXPECT_EQ(got, (std::vector<std::string>{"given up"}));
  app.advance(std::chrono::minutes(2));
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace vendrel::app
