// The frame handler: replies routed to their calls, events recorded with their caps and rules.
#include "vn_browser/cdp.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vn::Json;
using vn_browser::Captured;
using vn_browser::cdp::record_event;

namespace {

// The method is POST so that a test can tell a method read from the event from GET, the default
// for a missing one.
Json request_sent(const std::string& id, const std::string& url, double ts) {
  return {{"requestId", id}, {"request", {{"url", url}, {"method", "POST"}}}, {"timestamp", ts}};
}

}  // namespace

// The comparison is on the exact text, so an added space or a changed key order fails it. Empty
// params are still written, as {}, not left out.
TEST(CdpFrames, CommandFrameIsCompactWithKeysInOrder) {
  Json params = Json::object();
  params["expression"] = "1 + 1";
  params["returnByValue"] = true;
  EXPECT_EQ(vn_browser::cdp::command_frame(7, "Runtime.evaluate", params),
            R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"1 + 1","returnByValue":true}})");
  EXPECT_EQ(vn_browser::cdp::command_frame(1, "Page.enable", Json::object()),
            R"({"id":1,"method":"Page.enable","params":{}})");
}

TEST(CdpFrames, RequestsKeepTheNewest500AndSkipDataUrls) {
  Captured c;
  // The loop sends r0 to r500, one more than the cap of 500. The oldest, r0, is dropped, so the
  // list runs from r1 to r500.
  for (int i = 0; i < 501; ++i)
    record_event(c, "Network.requestWillBeSent",
                 request_sent(fmt::format("r{}", i), fmt::format("http://x/{}", i), i));
  ASSERT_EQ(c.requests.size(), 500u);
  EXPECT_EQ(c.requests.front().request_id, "r1");
  EXPECT_EQ(c.requests.back().request_id, "r500");
  EXPECT_EQ(c.requests.back().method, "POST");

  // A data: URL is never listed, and its later events change nothing.
  Captured d;
  record_event(d, "Network.requestWillBeSent", request_sent("img", "data:image/png;base64,AAAA", 1.0));
  // No entry was made for img, so these two events find nothing to update and must not create an
  // entry either.
  record_event(d, "Network.responseReceived", {{"requestId", "img"}, {"response", {{"status", 200}}}});
  record_event(d, "Network.loadingFinished", {{"requestId", "img"}, {"timestamp", 2.0}});
  EXPECT_TRUE(d.requests.empty());

  // Missing members take their defaults.
  record_event(d, "Network.requestWillBeSent", Json::object());
  // The empty address does not count as a data: URL, so even an event without members is listed.
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_EQ(d.requests[0], (vn_browser::Request{.request_id = "", .method = "GET", .url = "", .started = 0}));
}

TEST(CdpFrames, DurationsRoundToWholeMillisecondsHalvesAwayFromZero) {
  // Each request starts at 10.0 s, and ms is the end minus that, times 1000: 10.2506 gives 250.6,
  // so 251. The halves use 0.0625 s, which a double holds exactly, so the rounding rule alone
  // decides. Rounding to even would give 62 and -62, and adding a half before rounding down would
  // give -62 for the negative case.
  struct Case {
    const char* event;
    // Empty means the event carries no timestamp. The duration is then 0, not the -10000 ms that
    // an end time of 0 would give.
    std::optional<double> end;
    int64_t ms;
  } cases[] = {
      {"Network.loadingFinished", 10.2506, 251},    {"Network.loadingFinished", 10.2504, 250},
      {"Network.loadingFailed", 10.0625, 63},    // exactly 62.5 ms rounds up
      {"Network.loadingFinished", 9.9375, -63},  // exactly -62.5 ms rounds away from zero
      {"Network.loadingFinished", std::nullopt, 0},
  };
  for (const auto& k : cases) {
    Captured c;
    record_event(c, "Network.requestWillBeSent", request_sent("a", "http://x/", 10.0));
    Json done = {{"requestId", "a"}};
    // The key is added only when there is an end time, so the last case tests a missing member and
    // not a null one.
    if (k.end) done["timestamp"] = *k.end;
    record_event(c, k.event, done);
    ASSERT_EQ(c.requests.size(), 1u);
    EXPECT_EQ(c.requests[0].ms, k.ms) << k.event << " " << k.end.value_or(-1);
  }
}

// Updates look up a request by its id, but an id is not unique in the list. The entry added last
// must win, and the earlier one must keep what it had.
TEST(CdpFrames, LaterEventsUpdateTheNewestRequestOfTheirId) {
  Captured c;
  // A redirect: the same id twice.
  record_event(c, "Network.requestWillBeSent", request_sent("a", "http://x/old", 1.0));
  record_event(c, "Network.requestWillBeSent", request_sent("a", "http://x/new", 2.0));
  // The duration counts from the second entry's start: 2.5 - 2.0 s is 500 ms. Measured from the
  // first entry it would be 1500.
  record_event(c, "Network.loadingFinished", {{"requestId", "a"}, {"timestamp", 2.5}});
  // The status after the end of loading still lands.
  record_event(c, "Network.responseReceived", {{"requestId", "a"}, {"response", {{"status", 404}}}});
  record_event(c, "Network.responseReceived", {{"requestId", "nobody"}, {"response", {{"status", 500}}}});
  ASSERT_EQ(c.requests.size(), 2u);
  // The redirected entry never gets a status or a duration of its own, since both later events
  // went to the newer entry.
  EXPECT_EQ(c.requests[0].status, std::nullopt);
  EXPECT_EQ(c.requests[0].ms, std::nullopt);
  EXPECT_EQ(c.requests[1].status, 404);
  EXPECT_EQ(c.requests[1].ms, 500);
  // A status that is not an integer empties it.
  record_event(c, "Network.responseReceived", {{"requestId", "a"}, {"response", {{"status", "ok"}}}});
  // The 404 from before is gone: an unusable status overwrites the old one and does not leave it
  // standing.
  EXPECT_EQ(c.requests[1].status, std::nullopt);
}

TEST(CdpFrames, ConsoleLinesFromCallsLogEntriesAndExceptions) {
  // Arguments are joined with one space, and the number 1 prints as 1. An argument with neither
  // value nor description gives empty text but keeps its separator, hence the leading space in "
  // b". A missing type reads as log, and a missing level as info. For an exception the description
  // is preferred, then the text, then a fixed phrase.
  struct Case {
    const char* method;
    const char* params;
    vn_browser::ConsoleLine line;
  } cases[] = {
      {"Runtime.consoleAPICalled",
       R"({"type":"warning","args":[{"type":"string","value":"a"},{"type":"number","value":1,"description":"1"}]})",
       {"warning", "a 1"}},
      {"Runtime.consoleAPICalled", "{}", {"log", ""}},
      {"Runtime.consoleAPICalled",
       R"({"type":"log","args":[{"type":"object"},{"value":"b"}]})",
       {"log", " b"}},
      {"Log.entryAdded",
       R"({"entry":{"level":"error","text":"Failed to load"}})",
       {"error", "Failed to load"}},
      {"Log.entryAdded", "{}", {"info", ""}},
      {"Runtime.exceptionThrown",
       R"({"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom"}}})",
       {"error", "Error: boom"}},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"text":"Uncaught"}})", {"error", "Uncaught"}},
      {"Runtime.exceptionThrown", "{}", {"error", "uncaught error"}},
  };
  for (const auto& k : cases) {
    // A fresh record for each case, so that the one line found can only come from this event.
    Captured c;
    record_event(c, k.method, Json::parse(k.params));
    ASSERT_EQ(c.console.size(), 1u) << k.method;
    EXPECT_EQ(c.console[0], k.line) << k.method << " " << k.params;
  }
}

TEST(CdpFrames, ConsoleKeepsTheNewest500AndLoadsCount) {
  Captured c;
  for (int i = 0; i < 600; ++i) {
    record_event(c, "Runtime.consoleAPICalled", {{"args", {{{"value", std::to_string(i)}}}}});
  }
  ASSERT_EQ(c.console.size(), 500u);
  EXPECT_EQ(c.console.front().text, "100");
  EXPECT_EQ(c.console.back().text, "599");

  record_event(c, "Page.loadEventFired", Json::object());
  record_event(c, "page.loadEventFired", Json::object());  // names compare exactly
  record_event(c, "Page.loadEventFired", Json::object());
  EXPECT_EQ(c.loads, 2u);
}

TEST(CdpFrames, RepliesGoToTheirCallsAndEventsToTheRecord) {
  using vn_browser::cdp::Reply;
  vn_browser::cdp::Pending pending;
  vn_browser::cdp::CapturedBox captured;
  // Registers a call as waiting under the given id and hands back the end on which its reply
  // arrives. The entry must exist before the message is handled, since a reply that nobody waits
  // for is dropped.
  auto wait_on = [&](int64_t id) {
    auto [tx, rx] = vn::reply_channel<Reply>();
    pending.calls.emplace(id, std::move(tx));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  };
  auto r1 = wait_on(1);
  auto r2 = wait_on(2);
  auto r3 = wait_on(3);
  auto r7 = wait_on(7);

  auto handle = [&](std::string_view text) { vn_browser::cdp::handle_message(text, pending, captured); };
  // Text that does not parse is ignored without an exception, and the messages after it are
  // handled as usual.
  handle("not json");
  handle(R"({"id":99,"result":{"x":1}})");  // nobody waits for 99
  handle(R"({"id":2,"result":{"value":2}})");
  // A reply with neither result nor error counts as a success with a null value, so its caller is
  // not left waiting.
  handle(R"({"id":1})");
  handle(R"({"id":3,"error":{"code":-32000,"message":"No node"}})");
  // An error without a message still fails the call, with the plain word "error" as its text.
  handle(R"({"id":7,"error":{"code":-32601}})");
  handle(R"({"method":"Page.loadEventFired","params":{}})");
  // A method that is not a string is skipped: it neither throws nor adds to the record.
  handle(R"({"method":5})");

  // The replies were delivered on this same thread, so they are already there. The limit only
  // keeps a lost reply from hanging the test.
  auto v2 = r2.recv_timeout(1s);
  ASSERT_TRUE(v2 && v2->has_value());
  EXPECT_EQ(**v2, (Json{{"value", 2}}));
  auto v1 = r1.recv_timeout(1s);
  ASSERT_TRUE(v1 && v1->has_value());
  EXPECT_TRUE((*v1)->is_null());
  auto v3 = r3.recv_timeout(1s);
  ASSERT_TRUE(v3 && !v3->has_value());
  EXPECT_EQ(v3->error(), "No node");
  auto v7 = r7.recv_timeout(1s);
  ASSERT_TRUE(v7 && !v7->has_value());
  EXPECT_EQ(v7->error(), "error");
  // Answering a call also takes its entry out, whether it succeeded or failed, and the unknown id
  // 99 added none.
  EXPECT_TRUE(pending.calls.empty());
  EXPECT_EQ(captured.data.loads, 1u);
}
