// The CDP connection against a fake peer: the enables, calls and their replies, events, the end of
// the connection and the closing handshake.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_cdp.hpp"
#include "vn_browser/browser.hpp"

using namespace std::chrono_literals;
using vn::Json;
using vn_browser::Browser;
using vn_browser::test::FakeCdp;

namespace {

// A failed connect is reported here and gives a null pointer, so each caller asserts on the result
// before using it. EXPECT is used because a gtest ASSERT cannot return from a function that has a
// value to give.
std::shared_ptr<Browser> connect_to(FakeCdp& peer) {
  auto b = Browser::connect("vn-browser-fake", peer.ws_url(), 0, false);
  EXPECT_TRUE(b) << b.error();
  return b ? *b : nullptr;
}

// Waits for the command frame number `index` (0-based) and gives its id.
int64_t id_of(FakeCdp& peer, size_t index) {
  EXPECT_TRUE(peer.wait_frames(index + 1));
  // If the frame never came, the checked access throws and ends the test instead of reading past
  // the end.
  return peer.commands().at(index).at("id").get<int64_t>();
}

// Deadline for a condition the connection's thread makes true.
template <typename F>
bool eventually(F f) {
  // The condition is tested before the deadline, so it runs at least once, and one that already
  // holds returns without sleeping.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(CdpConnection, EnablesTheFourDomainsInOrderWithCompactFrames) {
  FakeCdp peer;
  auto b = connect_to(peer);
  ASSERT_TRUE(b);
  ASSERT_TRUE(peer.wait_frames(4));
  EXPECT_EQ(peer.frames(), (std::vector<std::string>{
                               R"({"id":1,"method":"Page.enable","params":{}})",
                               R"({"id":2,"method":"Network.enable","params":{}})",
                               R"({"id":3,"method":"Runtime.enable","params":{}})",
                               R"({"id":4,"method":"Log.enable","params":{}})",
                           }));
  auto r = b->call("Target.getTargets", Json::object());
  // This peer answers commands by itself with an empty result. The call therefore completes
  // without a scripted reply, unlike with the peers made with false below.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::object());
  // The ids go on from the enables: the fifth command sits at index 4 and carries id 5.
  EXPECT_EQ(peer.commands().at(4).at("id"), 5);
}

TEST(CdpConnection, CallsGetTheirOwnRepliesWhateverTheOrder) {
  FakeCdp peer(false);
  // This peer sends no replies of its own, and connecting waits for the answers to the enables. It
  // runs on another thread so that this one can give them.
  auto pending =
      std::async(std::launch::async, [&] { return Browser::connect("n", peer.ws_url(), 2, false); });
  // Each reply waits for its own command to arrive, so the loop works whether the enables come one
  // by one or together.
  for (size_t i = 0; i < 4; ++i) peer.send(fmt::format(R"({{"id":{},"result":{{}}}})", id_of(peer, i)));
  auto connected = pending.get();
  ASSERT_TRUE(connected) << connected.error();
  auto b = *connected;

  auto first = std::async(std::launch::async, [&] { return b->call("First.call", Json::object()); });
  // Waiting for the first call's frame before starting the second fixes which id belongs to which
  // call. Started together, the two threads could send in either order.
  int64_t first_id = id_of(peer, 4);
  auto second = std::async(std::launch::async, [&] { return b->call("Second.call", {{"n", 2}}); });
  int64_t second_id = id_of(peer, 5);
  EXPECT_NE(first_id, second_id);
  // Chromium answers the second first; an error reply names the method.
  peer.send(fmt::format(R"({{"id":{},"result":{{"who":"second"}}}})", second_id));
  // The first call is still blocked while the second has its answer, so only matching by id can
  // give each its own reply.
  peer.send(fmt::format(R"({{"id":{},"error":{{"code":-32000,"message":"No target"}}}})", first_id));
  auto s = second.get();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (Json{{"who", "second"}}));
  auto f = first.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().full(), "First.call: No target");
}

TEST(CdpConnection, EventsAreRecordedWithTheConsoleCapped) {
  FakeCdp peer;
  auto b = connect_to(peer);
  ASSERT_TRUE(b);
  // A page that logs in a loop.
  for (int i = 0; i < 700; ++i) {
    peer.send(fmt::format(
        R"({{"method":"Runtime.consoleAPICalled","params":{{"type":"log","args":[{{"value":"line {}"}}]}}}})",
        i));
  }
  peer.send(
      R"({"method":"Network.requestWillBeSent","params":{"requestId":"r","request":{"url":"http://localhost/","method":"GET"},"timestamp":1.5}})");
  peer.send(R"({"method":"Page.loadEventFired","params":{}})");
  // The load event is sent last and messages are handled in the order they arrive. Once it is
  // counted, every console line and the request before it are recorded, and the checks below need
  // no waiting.
  ASSERT_TRUE(eventually([&] { return b->loads() == 1; }));
  auto lines = b->console();
  ASSERT_EQ(lines.size(), vn_browser::kMaxConsole);
  EXPECT_EQ(lines.front().text, "line 200");
  EXPECT_EQ(lines.back().text, "line 699");
  ASSERT_EQ(b->requests().size(), 1u);
  EXPECT_EQ(b->requests()[0].url, "http://localhost/");
}

TEST(CdpConnection, AWaitingCallFailsAtOnceWhenThePeerGoes) {
  FakeCdp peer(false);
  auto pending =
      std::async(std::launch::async, [&] { return Browser::connect("n", peer.ws_url(), 2, false); });
  for (size_t i = 0; i < 4; ++i) peer.send(fmt::format(R"({{"id":{},"result":{{}}}})", id_of(peer, i)));
  auto b = pending.get();
  ASSERT_TRUE(b) << b.error();
  // Declared after b, so destroyed before it. The destructor of a std::async future waits for its
  // thread, and these threads use b by reference, so leaving early through a failed assert does
  // not pull it from under them.
  std::vector<std::future<vn::Result<Json>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return (*b)->call("Runtime.evaluate", {{"expression", "x"}});
    }));
  }
  // Four enables and three calls make seven frames. Cutting earlier could catch a call not yet
  // sent, which fails with the shorter text without a method, as the later call below does.
  ASSERT_TRUE(peer.wait_frames(7));
  peer.cut();
  for (auto& call : waiting) {
    // Well before the call's own limit of 30 s (a time-out would read "timed out"); the wait
    // is bounded here only by the test's deadline.
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Runtime.evaluate: browser connection closed");
  }
  // The thread has ended: a later call fails at once, without a method.
  auto later = (*b)->call("Page.reload", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().full(), "browser connection closed");
}

TEST(CdpConnection, DroppingTheBrowserSendsWhatIsQueuedThenClosesCleanly) {
  FakeCdp peer;
  {
    auto b = connect_to(peer);
    // The block holds the only reference, so its end destroys the browser and starts the closing
    // handshake.
    ASSERT_TRUE(b);
  }
  EXPECT_TRUE(peer.wait_client_close());
  // Counted after the close has arrived, when no further frame can follow: the enables are all
  // there and closing adds no command.
  EXPECT_EQ(peer.frames().size(), 4u);
}

TEST(CdpConnection, ABadAddressFailsToConnect) {
  // The first address has the wrong scheme and the second lacks a port. The third is well formed
  // and relies on nothing listening on port 1.
  struct Case {
    std::string url;
  } cases[] = {{"http://127.0.0.1:9/"}, {"ws://127.0.0.1/no-port"}, {"ws://127.0.0.1:1/devtools/page/x"}};
  for (const auto& k : cases) {
    auto b = Browser::connect("n", k.url, 2, false);
    ASSERT_FALSE(b) << k.url;
    EXPECT_EQ(b.error().message(), "connect to Chromium (CDP)") << k.url;
    // The message checked above is only the outer context. At least one more link must sit below
    // it, so that the cause is not lost.
    EXPECT_GE(b.error().chain().size(), 2u) << k.url;
  }
}
