// The loopback HTTP reader and the reading of `docker port`.
#include <gtest/gtest.h>

#include "support/http_site.hpp"
#include "vn_browser/browser.hpp"
#include "vn_browser/docker.hpp"

using vn_browser::http_get;
using vn_browser::test::HttpSite;

TEST(HttpGet, BodiesStatusLinesAndTheHostHeader) {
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
  EXPECT_EQ(*two, "first");

  auto no_blank = http_get(site.port(), "/no-blank");
  ASSERT_TRUE(no_blank) << no_blank.error();
  EXPECT_EQ(*no_blank, "");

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
  EXPECT_EQ(seen[0], "GET /json/list HTTP/1.1");
}

TEST(HttpGet, NobodyListeningIsTheSystemsError) {
  // Port 1 on loopback: nothing listens there on these machines.
  auto r = http_get(1, "/json/list");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Connection refused");
}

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
