/*
 * Exercises how a channel delivers values and how it ends, keeping "closed" apart from "timed
 * out". Most tests split a sender and receiver pair, then move one end into a local whose scope
 * ends at once, so that end is gone at a known point. Where another thread does the sending or
 * dropping, the 10s deadline is far longer than the thread's delay, so a missed wake-up shows as a
 * timeout instead of a hang.
 */
#include "vn_base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Channel, ManySendersAllDeliveredThenClosed) {
  auto [tx, rx] = vn::channel<int>();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) (void)tx.send(t * 1000 + i);
    });
  }
  { auto gone = std::move(tx); }
  // Joins the senders. With the original sender dropped above and the threads' copies gone too,
  // the loop below can reach the closed error, but only after draining the queued values.
  threads.clear();
  std::vector<int> got;
  for (;;) {
    auto v = rx.recv();
    if (!v) {
      EXPECT_EQ(v.error().message(), "channel is empty and closed");
      EXPECT_TRUE(v.error().is_closed());
      break;
    }
    got.push_back(*v);
  }
  ASSERT_EQ(got.size(), 4000u);
  // Each sender's values arrive in its own order.
  std::vector<int> last(4, -1);
  // A value encodes its sender and position: 2003 is sender 2, item 3. Starting at -1 lets item 0
  // pass.
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(Channel, ReceiverWakesWhenLastSenderGoesAway) {
  auto [tx, rx] = vn::channel<std::string>();
  std::jthread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto r = rx.recv_timeout(10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
}

TEST(Channel, DeadlineAndSendToGoneReceiver) {
  auto [tx, rx] = vn::channel<int>();
  auto r = rx.recv_timeout(10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting on a channel");
  EXPECT_TRUE(r.error().is_timeout());
  // A timeout leaves the channel open, so it still carries values.
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
  // Empty with a live sender gives nullopt.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { auto gone = std::move(rx); }
  auto s = tx.send(2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sending on a closed channel");
  EXPECT_TRUE(tx.is_closed());
  // The moved-from receiver answers as a closed one instead of failing.
  EXPECT_TRUE(rx.recv().error().is_closed());
  EXPECT_TRUE(rx.recv_timeout(1ms).error().is_closed());
}

TEST(Channel, WakerRunsOnEverySendAndOnClose) {
  auto [tx, rx] = vn::channel<int>();
  std::atomic<int> wakes{0};
  rx.set_waker([&] { ++wakes; });
  (void)tx.send(1);
  (void)tx.send(2);
  // Read without waiting, so the waker must have run before send returned.
  EXPECT_EQ(wakes.load(), 2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(wakes.load(), 3);
}

TEST(ReplyChannel, ReplyAfterAskerGaveUpIsDropped) {
  auto [tx, rx] = vn::reply_channel<std::string>();
  auto r = rx.recv_timeout(5ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout());
  // Giving up on one wait does not withdraw the request; dropping the receiver does.
  EXPECT_TRUE(tx.is_wanted());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_wanted());
  EXPECT_FALSE(tx.send("late"));
}

TEST(ReplyChannel, SenderGoneTellsClosedFromTimeout) {
  auto [tx, rx] = vn::reply_channel<int>();
  std::jthread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(tx);
  });
  auto r = rx.recv_timeout(10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
  EXPECT_EQ(r.error().message(), "channel is empty and closed");
}

TEST(ReplyChannel, ValueCrossesThreads) {
  auto [tx, rx] = vn::reply_channel<int>();
  std::jthread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(42)); });
  auto r = rx.recv_timeout(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

}  // namespace
