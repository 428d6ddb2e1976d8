/*
 * Checks the blocking permission question from both ends: `decide` sends an event through a
 * channel and waits on the calling thread, while the test, mostly on a second thread, plays the
 * receiver. The answer comes back through the `reply` carried inside the event, so a result
 * depends on the channel and on that reply. The tests cover an answer in both autopilot modes, and
 * then the ways an answer can fail to come, which end in Reject. Only the elapsed time limit leads
 * to a second event on the channel.
 */
#include "vendrel/agents/approver.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

namespace vendrel::agents {
namespace {

vn_engine::PermissionRequest edit_request() {
  vn_engine::PermissionRequest request;
  request.tool_call_id = "t1";
  request.title = "Edit main.cpp";
  request.kind = "edit";
  return request;
}

TEST(RunApprover, TheMainThreadsAnswerIsReturned) {
  for (bool autopilot : {false, true}) {
    auto [tx, rx] = vn::channel<AgentEvent>();
    RunApprover approver(tx, 7, autopilot);
    // A second thread has to answer because `decide` blocks this one. A failed ASSERT in the
    // lambda leaves only the lambda; the event is then dropped with its reply, so `decide` gets
    // Reject rather than waiting on.
    std::jthread main_thread([&rx, autopilot] {
      auto ev = rx.recv();
      ASSERT_TRUE(ev);
      if (autopilot) {
        auto* p = std::get_if<event::AutopilotPermission>(&ev->value);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->session, 7);
        EXPECT_EQ(p->request.title, "Edit main.cpp");
        p->reply.send(vn_engine::Decision::AllowOnce);
      } else {
        auto* p = std::get_if<event::Permission>(&ev->value);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->request.kind, "edit");
        p->reply.send(vn_engine::Decision::AllowOnce);
      }
    });
    EXPECT_EQ(approver.decide(edit_request()), vn_engine::Decision::AllowOnce) << autopilot;
  }
}

TEST(RunApprover, ClosedChannelDroppedReplyAndTimeLimitReject) {
  {
    auto [tx, rx] = vn::channel<AgentEvent>();
    RunApprover approver(tx, 1, false);
    { auto gone = std::move(rx); }
    EXPECT_EQ(approver.decide(edit_request()), vn_engine::Decision::Reject);
  }
  {
    auto [tx, rx] = vn::channel<AgentEvent>();
    RunApprover approver(tx, 1, false);
    std::jthread main_thread([&rx] {
      auto ev = rx.recv();  // the entry is dropped without an answer
    });
    EXPECT_EQ(approver.decide(edit_request()), vn_engine::Decision::Reject);
  }
  {
    auto [tx, rx] = vn::channel<AgentEvent>();
    // Nobody receives while `decide` runs, so the 20 ms limit is what ends the wait. The 0 before
    // it is the message id, seen as 42 in the last block.
    RunApprover approver(tx, 1, false, 0, std::chrono::milliseconds(20));
    EXPECT_EQ(approver.decide(edit_request()), vn_engine::Decision::Reject);
    auto pending = rx.try_recv();  // the request was still delivered; its answer comes too late
    ASSERT_TRUE(pending);
    auto* p = std::get_if<event::Permission>(&pending->value);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->reply.is_wanted());
    EXPECT_FALSE(p->reply.send(vn_engine::Decision::AllowOnce));
    // ...and the main thread is told that the session's asker gave up, so it can expire it.
    auto abandoned = rx.try_recv();
    ASSERT_TRUE(abandoned);
    auto* a = std::get_if<event::PermissionAbandoned>(&abandoned->value);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->session, 1);
  }
  {
    // A dropped reply is no time-out: nothing more is sent.
    auto [tx, rx] = vn::channel<AgentEvent>();
    RunApprover approver(tx, 1, false, 42);
    std::jthread main_thread([&rx] {
      auto ev = rx.recv();
      ASSERT_TRUE(ev);
      auto* p = std::get_if<event::Permission>(&ev->value);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->message, 42);
    });
    EXPECT_EQ(approver.decide(edit_request()), vn_engine::Decision::Reject);
    // Joined before the channel is read again, so that two threads never use `rx` at once.
    main_thread.join();
    EXPECT_FALSE(rx.try_recv());
  }
}

}  // namespace
}  // namespace vendrel::agents
