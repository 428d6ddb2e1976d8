// Permission requests that reach the main thread after their run is gone: the engine asking is
// refused at once and no approval is left waiting, while requests of runs that still go on (the
// session's main run, a parallel run) and of no known run wait for the user as before.
#include <gtest/gtest.h>

#include "support/session_view.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
using vn_core::store::SessionStatus;

constexpr int64_t kMainRun = 41;
constexpr int64_t kParallelRun = 42;
constexpr int64_t kEndedRun = 43;

class LateRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::session_view("Fake");
    ASSERT_TRUE(made) << made.error();
    view_ = made->view;
    session_ = made->session;
    auto& s = view_->core.store;
    ASSERT_TRUE(s.set_kv("notify:on", "0"));
    ASSERT_TRUE(s.set_session_status(session_, SessionStatus::Ready));
    view_->runs.main_runs[session_] = kMainRun;
    view_->runs.parallel_runs[kParallelRun] = std::make_shared<ParallelRun>(ParallelRun{.session = session_});
  }

  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t session_ = 0;
};

TEST_F(LateRequests, OnlyARequestOfAnEndedRunIsRefusedAtOnce) {
  struct Case {
    const char* name;
    int64_t run;
    bool autopilot;
    bool waits;
  };
  const Case cases[] = {
      {"main run", kMainRun, false, true},
      {"parallel run", kParallelRun, false, true},
      {"no known run", 0, false, true},
      {"ended run", kEndedRun, false, false},
      {"ended autopilot run", kEndedRun, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->runs.pending_approvals.clear();
    auto [reply, answer] = vn::reply_channel<vn_engine::Decision>();
    vn_engine::PermissionRequest request;
    request.title = "Run";
    // A kind outside the autopilot's common ones, so that its request also goes to the user.
    request.kind = c.autopilot ? "fetch" : "execute";
    request.command = "make release";
    AgentEvent event =
        c.autopilot ? AgentEvent(event::AutopilotPermission{request, std::move(reply), session_, c.run})
                    : AgentEvent(event::Permission{request, std::move(reply), session_, c.run});
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    handle_agent_event(*view_, std::move(event), cx);

    EXPECT_EQ(view_->runs.pending_approvals.size(), c.waits ? 1u : 0u);
    auto got = answer.recv_timeout(0ms);
    if (c.waits) {
      EXPECT_FALSE(got) << "the engine was answered without the user";
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, vn_engine::Decision::Reject);
    }
  }
  // The refused requests left no card behind them.
  auto messages = view_->core.store.messages(session_);
  ASSERT_TRUE(messages);
  size_t cards = 0;
  for (const auto& m : *messages) cards += m.kind == "approval";
  EXPECT_EQ(cards, 3u);
}

}  // namespace
}  // namespace vendrel::agents
