// The loopback HTTP reader and the reading of `docker port`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/http_site.hpp"
#include "vn_base/fd.hpp"
#include "vn_browser/browser.hpp"
#include "vn_browser/docker.hpp"

using vn_browser::http_get;
using vn_browser::test::HttpSite;

TEST(HttpGet, BodiesStatusLinesAndTheHostHeader) {
  // Each entry maps a path to the raw bytes sent back, so replies with odd framing can be served
  // too. /missing, asked for below, has no entry and gets a 404.
  HttpSite site({
      {"/json/list", HttpSite::reply(200, "OK", "application/json", R"([{"type":"page"}])")},
      // The body ends at a second blank line; no transfer encoding is decoded.
      {"/two", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst\r\n\r\nsecond"},
      {"/no-blank", "HTTP/1.0 200 OK\r\nServer: odd"},
      {"/empty", ""},
      {"/moved", HttpSite::reply(302, "Found", "text/plain", "", "Location: /json/list\r\n")},
  });
  auto ok = http_get(site.port(), "/json/list");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, R"([{"type":"page"}])");

  auto two = http_get(site.port(), "/two");
  ASSERT_TRUE(two) << two.error();
  // What follows the headers is "first", a blank line, then "second"; the reader cuts at that
  // blank line, so "second" is dropped.
  EXPECT_EQ(*two, "first");

  auto no_blank = http_get(site.port(), "/no-blank");
  ASSERT_TRUE(no_blank) << no_blank.error();
  // The connection ends before a blank line closes the headers. The 200 status still makes this a
  // success, and the body that never came is an empty string, not an error.
  EXPECT_EQ(*no_blank, "");

  // A failure reads as the request, a colon and the reply's status line. The redirect from /moved
  // is not followed, although its target is served with 200, and /empty has nothing after the
  // colon because no status line came.
  struct Failure {
    const char* path;
    const char* text;
  } failures[] = {
      {"/missing", "GET /missing: HTTP/1.1 404 Not Found"},
      {"/moved", "GET /moved: HTTP/1.1 302 Found"},
      // A peer that accepts and closes at once.
      {"/empty", "GET /empty: "},
  };
  for (const auto& f : failures) {
    auto r = http_get(site.port(), f.path);
    ASSERT_FALSE(r) << f.path;
    EXPECT_EQ(r.error().full(), f.text);
  }
  auto seen = site.requests();
  ASSERT_FALSE(seen.empty());
  // Index 0 is the first http_get of this test, so a call added ahead of it would break this
  // check.
  EXPECT_EQ(seen[0], "GET /json/list HTTP/1.1");
}

TEST(HttpGet, NobodyListeningIsTheSystemsError) {
  // Port 1 on loopback: nothing listens there on these machines.
  auto r = http_get(1, "/json/list");
  ASSERT_FALSE(r);
  // When no connection is made, the error is the system's text alone, without the "GET /json/list:
  // " that a bad reply gets.
  EXPECT_EQ(r.error().full(), "Connection refused");
}

// Two published addresses give the first line's port, 49153, not 49154. The brackets of
// "[::]:+8080" hold colons too, so only the last colon counts; the plus sign and the line end are
// accepted. 65536 is one more than uint16_t holds, and "12ab" fails as a whole instead of giving
// 12.
TEST(DockerPort, TheNumberAfterTheLastColonOfTheFirstLine) {
  struct Case {
    const char* output;
    std::optional<uint16_t> port;
  } cases[] = {
      {"127.0.0.1:49153", 49153},
      {"127.0.0.1:49153\n[::1]:49154", 49153},
      {"[::]:+8080\r\n", 8080},
      {"127.0.0.1:", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:12ab", std::nullopt},
      {"no colon", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(vn_browser::parse_port_output(k.output), k.port) << k.output;
}

// Entries that are not page objects are passed over, such as the worker, the number 1 and the bare
// string. The first page then decides alone: an address that is absent or is not a string, like 7,
// gives nullopt. The outer value must be an array, so a lone page object gives nullopt as well.
TEST(PageTarget, TheFirstPageTargetsAddressOnly) {
  struct Case {
    const char* body;
    std::optional<std::string> address;
  } cases[] = {
      {R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://127.0.0.1:1/sw"},
           {"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/A"},
           {"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/B"}])",
       "ws://127.0.0.1:1/devtools/page/A"},
      // The first page target has no address: the attempt fails even though a later one has.
      {R"([{"type":"page"},{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/B"}])",
       std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":7}])", std::nullopt},
      {R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://127.0.0.1:1/sw"}])", std::nullopt},
      {R"([1,"page",{"type":"page","webSocketDebuggerUrl":"ws://h:1/p"}])", "ws://h:1/p"},
      {R"({"type":"page","webSocketDebuggerUrl":"ws://h:1/p"})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(vn_browser::page_address(k.body), k.address) << k.body;
}

namespace {

// A peer on 127.0.0.1 that answers every connection by sending `chunk` again and again, pausing
// `pause` between sends, until the client goes.
class EndlessPeer {
 public:
  EndlessPeer(std::string chunk, std::chrono::milliseconds pause) {
    listener_ = vn::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below. If
    // a call fails, port_ stays 0 and no thread starts, which the tests check through port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread accepts a single connection and serves it until a send fails or a stop is
    // requested.
    thread_ = std::jthread([this, chunk = std::move(chunk), pause](std::stop_token stop) {
      vn::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      // Without MSG_NOSIGNAL, a send to a client that has gone would raise SIGPIPE and end the
      // test process; with it the call returns -1 and the thread leaves.
      if (::send(conn.get(), header.data(), header.size(), MSG_NOSIGNAL) < 0) return;
      while (!stop.stop_requested()) {
        if (::send(conn.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  ~EndlessPeer() {
    // The shutdown wakes a thread still blocked in accept4, which the stop request alone cannot
    // do.
    if (thread_.joinable()) {
      thread_.request_stop();
      ::shutdown(listener_.get(), SHUT_RDWR);
    }
  }
  uint16_t port() const { return port_; }

 private:
  vn::Fd listener_;
  uint16_t port_ = 0;
  // Declared last so that it is destroyed, and thereby joined, first: the thread uses listener_
  // until it ends.
  std::jthread thread_;
};

}  // namespace

// A peer that sends a byte now and then keeps the reader no longer than its deadline, and one
// that sends without end no further than its size cap.
TEST(HttpGet, AReplyIsBoundedInTimeAndSize) {
  {
    // A byte every 20 ms means the connection is never quiet for long, so a limit on each single
    // read would not fire; only a deadline for the whole reply does.
    EndlessPeer trickle("x", std::chrono::milliseconds(20));
    ASSERT_NE(trickle.port(), 0);
    auto got = std::async(std::launch::async, [&] {
      return http_get(trickle.port(), "/json/list", {.deadline = std::chrono::milliseconds(500)});
    });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the reader did not give up";
    auto r = got.get();
    ASSERT_FALSE(r);
    // The 500 ms deadline appears as 1 s in the message, not as 0 s.
    EXPECT_EQ(r.error().full(), "GET /json/list: no whole reply within 1 s");
  }
  {
    // Sixteen chunks of 64 KiB make 1 << 20 = 1048576 bytes, the cap, so it is reached long before
    // the 60 s deadline.
    EndlessPeer flood(std::string(64 * 1024, 'y'), std::chrono::milliseconds(0));
    ASSERT_NE(flood.port(), 0);
    auto got = std::async(std::launch::async, [&] {
      return http_get(flood.port(), "/vnc.html",
                      {.deadline = std::chrono::seconds(60), .max_bytes = 1 << 20});
    });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the reader did not give up";
    auto r = got.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "GET /vnc.html: reply larger than 1048576 bytes");
  }
}
