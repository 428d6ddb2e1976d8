/*
 * Checks vn_bot::parse_line, which turns one line of claude's streamed JSON output into zero or
 * more BotEvent values, and the helpers retry_text and context_tokens. The BotParseLine tests are
 * tables of rows handed to check, which parses each line and compares the whole event list, so a
 * missing, extra or misplaced event fails its row. Across the tables a field of the wrong type is
 * treated like an absent one and does not make the parser fail. Rows share no state, so their
 * order within a table does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bot_support.hpp"
#include "vn_bot/turn.hpp"

namespace {

using vn_bot::BotEvent;
using Events = std::vector<BotEvent>;

// The label in `what` shows up only in failure messages. `events` is the expected list in order;
// an empty list means that the line is dropped, which is a normal outcome and not an error.
struct Case {
  const char* what;
  std::string line;
  Events events;
};

// EXPECT_EQ lets the loop go on after a failing row, so one run reports every bad row of a table.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(vn_bot::parse_line(c.line), c.events) << c.what << ": " << c.line;
}

// A line must parse as a whole, be a JSON object and carry a known string type. The array row
// wraps a valid system event and still yields nothing, and the truncated row shows that no event
// is salvaged from the readable part of a broken line.
TEST(BotParseLine, LinesThatAreNotEventObjectsYieldNothing) {
  check({
      {"empty", "", {}},
      {"blank", "   ", {}},
      {"not JSON", "Error: something broke", {}},
      {"truncated JSON", R"({"type":"system","session_id":"s)", {}},
      {"array", R"([{"type":"system","session_id":"s"}])", {}},
      {"string", R"("system")", {}},
      {"no type", R"({"session_id":"s"})", {}},
      {"type not a string", R"({"type":7,"session_id":"s"})", {}},
      {"unknown type", R"({"type":"user","session_id":"s"})", {}},
  });
}

TEST(BotParseLine, ValuesNestedPastTheLimitYieldNothing) {
  // Copying a tool input or a rate-limit reading 100,000 levels deep into its event would
  // overflow the stack: such a line is refused whole.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 120 arrays inside the event object make 121 levels, which must still pass. The limit itself
  // may move between that and the deep rows without breaking this test.
  const std::string deep_enough = std::string(120, '[') + std::string(120, ']');
  check({
      {"deep tool input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"t","input":)" + deep + "}]}}",
       {}},
      {"deep rate limit", R"({"type":"rate_limit_event","rate_limit_info":)" + deep + "}", {}},
      {"nesting within the limit",
       R"({"type":"rate_limit_event","rate_limit_info":)" + deep_enough + "}",
       {BotEvent::RateLimit{vn::parse_json(deep_enough).value()}}},
  });
}

// The session id is taken whatever the subtype is, and spaces around the line do no harm. A number
// such as 12 is not converted to text: the line then yields nothing.
TEST(BotParseLine, SystemLinesGiveTheirSessionId) {
  check({
      {"init",
       R"({"type":"system","subtype":"init","session_id":"abc","tools":[]})",
       {BotEvent::SessionId{"abc"}}},
      {"any subtype",
       R"( {"type":"system","subtype":"status","session_id":"abc"} )",
       {BotEvent::SessionId{"abc"}}},
      {"id not a string", R"({"type":"system","session_id":12})", {}},
      {"no id", R"({"type":"system","subtype":"init"})", {}},
  });
}

// One api_retry line can give two events, the session id first and the retry second. A null or
// missing error_status becomes nullopt. Counts that are not integers, here "2" and 1.5, become 0,
// while the retry itself is still reported.
TEST(BotParseLine, RetryLinesSayWhatIsRetriedAndHowOften) {
  check({
      {"a refused request",
       R"({"type":"system","subtype":"api_retry","attempt":4,"max_retries":10,"retry_delay_ms":540,)"
       R"("error_status":529,"error":"overloaded","session_id":"abc"})",
       {BotEvent::SessionId{"abc"}, BotEvent::Retry{4, 10, 529}}},
      {"no status: a dropped connection",
       R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"error_status":null})",
       {BotEvent::Retry{1, 10, std::nullopt}}},
      {"odd counts", R"({"type":"system","subtype":"api_retry","attempt":"2","max_retries":1.5})",
       {BotEvent::Retry{0, 0, std::nullopt}}},
  });
  EXPECT_EQ(vn_bot::retry_text({4, 10, 529}), "API error 529, retrying (4 of 10)");
  // Without a status there is no number to print, so the text speaks of a connection error
  // instead.
  EXPECT_EQ(vn_bot::retry_text({1, 10, std::nullopt}), "API connection error, retrying (1 of 10)");
  // Counts of 0 are what parse_line gives for unusable fields; the bracket is then dropped, so the
  // text does not read "(0 of 0)".
  EXPECT_EQ(vn_bot::retry_text({0, 0, 429}), "API error 429, retrying");
}

// claude makes an assistant message of a refused request; the failed result that follows says
// the same, so the message itself is no answer of the bot.
TEST(BotParseLine, AnApiErrorMessageIsNoText) {
  // The first raw string needs the delimiter x because its text holds `(429)"`, and a plain raw
  // string would end at that `)"`. The second row has the flag present but false, so the parser
  // must test its value and not just its presence.
  check({
      {"api error message",
       R"x({"type":"assistant","message":{"content":[{"type":"text","text":"API Error: Request rejected (429)"}],)x"
       R"("usage":{"input_tokens":0}},"error":"rate_limit","is_api_error_message":true,"api_error_status":429})",
       {}},
      {"flag false",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]},"is_api_error_message":false})",
       {BotEvent::Text{"hi"}}},
  });
}

// Events follow the order of the content blocks, and ContextTokens comes after them because usage
// belongs to the whole message.
TEST(BotParseLine, AssistantBlocksThenContextSize) {
  // In the first row the context size is 10 + 5 = 15; output_tokens in the last row adds nothing.
  // A tool_use block is kept even when its name is missing or not a string, with "" as name,
  // whereas a text block without usable text is dropped. If content is not an array the usage is
  // ignored too, and a sum of 0 gives no ContextTokens.
  check({
      {"blocks in order, blanks skipped, tool without name or input",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"  hi  "},{"type":"text","text":"   "},)"
       R"({"type":"tool_use"}],"usage":{"input_tokens":10,"cache_read_input_tokens":5}}})",
       {BotEvent::Text{"hi"}, BotEvent::ToolUse{"", nullptr}, BotEvent::ContextTokens{15}}},
      {"tool use with input, Unicode spaces trimmed",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"\u00a0ok\u2003"},)"
       R"({"type":"tool_use","id":"t1","name":"mcp__vn__remember","input":{"text":"x"}}]}})",
       {BotEvent::Text{"ok"}, BotEvent::ToolUse{"mcp__vn__remember", {{"text", "x"}}}}},
      {"odd blocks skipped",
       R"({"type":"assistant","message":{"content":[1,"text",{"text":"no type"},{"type":5},)"
       R"({"type":"thinking","thinking":"hm"},{"type":"text","text":3},{"type":"text"},{"type":"tool_use","name":7}]}})",
       {BotEvent::ToolUse{"", nullptr}}},
      {"content not an array",
       R"({"type":"assistant","message":{"content":"hi","usage":{"input_tokens":5}}})",
       {}},
      {"no message", R"({"type":"assistant"})", {}},
      {"usage all zero", R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":0}}})", {}},
      {"usage missing", R"({"type":"assistant","message":{"content":[]}})", {}},
      {"cache creation counts",
       R"({"type":"assistant","message":{"content":[],"usage":{"cache_creation_input_tokens":7,"output_tokens":99}}})",
       {BotEvent::ContextTokens{7}}},
  });
}

// Deltas are pieces of a running text, so the space in " Hel" may separate two words and must
// survive, unlike the ends of a complete text block. The thinking_delta row has a text field and
// still yields nothing: the delta's type decides.
TEST(BotParseLine, StreamEventsGiveTextDeltasUntrimmed) {
  check({
      {"text delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" Hel"}}})",
       {BotEvent::Delta{" Hel"}}},
      {"empty text", R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":""}}})", {}},
      {"json delta",
       R"({"type":"stream_event","event":{"delta":{"type":"input_json_delta","partial_json":"{"}}})",
       {}},
      {"thinking delta",
       R"({"type":"stream_event","event":{"delta":{"type":"thinking_delta","text":"x"}}})",
       {}},
      {"no delta", R"({"type":"stream_event","event":{"type":"message_stop"}})", {}},
      {"text not a string",
       R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":5}}})",
       {}},
  });
}

TEST(BotParseLine, ResultLinesGiveWindowThenDone) {
  // Of 200000, 1000000 and 5 the largest window wins, whatever its place. Only non-negative
  // integers count, so 1e6 is refused for being a floating-point number although its value is
  // whole. A window of 0 is reported, unlike a context size of 0. Done comes last in every row,
  // with "" and false for fields it cannot use.
  check({
      {"largest window",
       R"({"type":"result","result":"Done.","is_error":false,"modelUsage":{"a":{"contextWindow":200000},)"
       R"("b":{"contextWindow":1000000},"c":{"contextWindow":5}}})",
       {BotEvent::ContextWindow{1000000}, BotEvent::Done{"Done.", false}}},
      {"bare result", R"({"type":"result"})", {BotEvent::Done{"", false}}},
      {"error result",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"boom"})",
       {BotEvent::Done{"boom", true}}},
      {"odd fields",
       R"({"type":"result","result":5,"is_error":"yes","modelUsage":[1]})",
       {BotEvent::Done{"", false}}},
      {"windows that do not count",
       R"({"type":"result","modelUsage":{"a":{"contextWindow":-1},"b":{"contextWindow":2.5},"c":{"contextWindow":1e6},)"
       R"("d":{"contextWindow":"9"},"e":7,"f":{}}})",
       {BotEvent::Done{"", false}}},
      {"zero window counts",
       R"({"type":"result","modelUsage":{"a":{"contextWindow":0}}})",
       {BotEvent::ContextWindow{0}, BotEvent::Done{"", false}}},
  });
}

TEST(BotParseLine, RateLimitEventsCarryTheirInfoUnchanged) {
  // A key that holds null still gives an event carrying null, while a missing key gives none, so
  // the parser has to tell the two apart.
  check({
      {"reading",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1700000000,"unifiedWindows":{}}})",
       {BotEvent::RateLimit{
           {{"status", "allowed"}, {"resetsAt", 1700000000}, {"unifiedWindows", vn::Json::object()}}}}},
      {"null reading",
       R"({"type":"rate_limit_event","rate_limit_info":null})",
       {BotEvent::RateLimit{nullptr}}},
      {"no reading", R"({"type":"rate_limit_event"})", {}},
  });
}

TEST(BotContextTokens, CountsOnlyNonNegativeIntegers) {
  struct Row {
    std::string usage;
    std::optional<uint64_t> size;
  };
  // Unusable counts are skipped one by one: -4 and 5 give 5, 2.0 and 3 give 3. With no usable
  // count left the answer is nullopt and not 0. The last row would wrap around to 0 in plain
  // uint64_t addition; the sum has to stop at UINT64_MAX.
  std::vector<Row> rows = {
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":1})", 16},
      {R"({"input_tokens":-4,"cache_read_input_tokens":5})", 5},
      {R"({"input_tokens":2.0,"cache_read_input_tokens":3})", 3},
      {R"({"input_tokens":1e2,"cache_read_input_tokens":"4"})", std::nullopt},
      {R"({"output_tokens":50})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([10])", std::nullopt},
      {R"(10)", std::nullopt},
      {R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":1})", UINT64_MAX},
  };
  for (const auto& r : rows) {
    auto usage = vn::parse_json(r.usage);
    // The next check dereferences the parsed value, so a row with bad JSON must end the test here.
    ASSERT_TRUE(usage) << r.usage;
    EXPECT_EQ(vn_bot::context_tokens(*usage), r.size) << r.usage;
  }
  // Counts built in code (signed integers) count as well.
  EXPECT_EQ(vn_bot::context_tokens({{"input_tokens", 3}, {"cache_read_input_tokens", -1}}), 3u);
}

}  // namespace
