/*
 * Tests the MCP server from the inside out: first the JSON-RPC handler called directly, then the
 * tokens that admit callers, then the HTTP endpoint over real loopback connections. For the
 * endpoint, a fixture starts a server on a free port and shares its token registry and a recording
 * tool handler with it, so a test can issue a token, send raw bytes and compare both the exact
 * answer and the calls that reached the tools. Tests of load and limits hold calls inside the
 * handler until they release them, which avoids depending on timing. Failures that send the client
 * nothing are checked through captured standard error.
 */
#include "vn_core/mcp.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <thread>

#include "mcp_fixture.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

using namespace std::chrono_literals;
using mcp_fixture::exchange;
using mcp_fixture::ok_response;
using mcp_fixture::post;
using mcp_fixture::TestTools;
using mcp_fixture::tools_call;
using vn::Json;

namespace {

// Sends this process's standard error into a pipe for the life of the object and collects it.
class StderrCapture {
 public:
  // Once the constructor ends, its own copy of the pipe's write end is closed, so standard error
  // is the one write end this process keeps. The destructor depends on that to make the reader
  // stop.
  StderrCapture() {
    auto p = vn::make_pipe();
    saved_.reset(::dup(STDERR_FILENO));
    ::dup2(p->second.get(), STDERR_FILENO);
    // The thread owns the read end, which stays open until the thread has finished.
    reader_ = std::jthread([this, rd = std::move(p->first)] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        // Zero means that the last write end was closed; an error ends the thread as well.
        if (n <= 0) return;
        // Taken only after the read returned, so a waiting test can look at the text while the
        // reader is blocked.
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // Standard error must be restored before the join: while it still points at the pipe, the reader
  // never sees the end and the join would wait forever.
  ~StderrCapture() {
    ::dup2(saved_.get(), STDERR_FILENO);  // the last write end closes; the reader sees the end
    reader_.join();
  }
  // Waits up to 30 s for `needle` to appear.
  bool wait_for(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Returns a copy made under the lock, because the reader may still be appending.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  vn::Fd saved_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::jthread reader_;
};

struct HandleCase {
  const char* what;
  const char* message;
  std::optional<std::string> reply;  // nullopt: no reply
  // The exact log expected of the tool handler: "call", the caller key, the tool name and the
  // arguments, or "tools" and the key.
  std::vector<std::string> calls;
};

TEST(McpHandle, AnswersEachMethodAsJsonRpc) {
  // Whether a reply is due depends on the "id" key being present, not on its value, so a null id
  // gets one. A tool name that is absent or not a string is read as empty, hence the two spaces in
  // "call bot/s1  {}". Absent arguments become {}. A failing tool still gives a result, marked
  // isError, while an unknown method gives a JSON-RPC error.
  const std::vector<HandleCase> cases = {
      {"notification", R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt, {}},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})", {}},
      {"null id is an id",
       R"({"id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})",
       {}},
      {"id copied as it came",
       R"({"id":{"b":1,"a":[2]},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"result":{}})",
       {}},
      {"initialize without params",
       R"({"id":"x","method":"initialize"})",
       R"({"jsonrpc":"2.0","id":"x","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"vendrel","version":"0.2.0"}}})",
       {}},
      {"initialize echoes a version text",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"vendrel","version":"0.2.0"}}})",
       {}},
      {"initialize copies a number",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":3}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":3,"capabilities":{"tools":{}},"serverInfo":{"name":"vendrel","version":"0.2.0"}}})",
       {}},
      {"tools/list asks the handler",
       R"({"id":2,"method":"tools/list","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","description":"Answers its arguments","inputSchema":{"type":"object"}},{"name":"fail","description":"Always fails","inputSchema":{"type":"object"}}]}})",
       {"tools bot/s1"}},
      {"tool result keeps key order",
       R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":"é"}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"b\":1,\"a\":\"é\"}"}],"structuredContent":{"b":1,"a":"é"}}})",
       {R"(call bot/s1 echo {"b":1,"a":"é"})"}},
      {"string result is quoted in the text",
       R"({"id":4,"method":"tools/call","params":{"name":"say"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"\"hi \\\"there\\\"\""}],"structuredContent":"hi \"there\""}})",
       {"call bot/s1 say {}"}},
      {"failing tool is an isError result",
       R"({"id":5,"method":"tools/call","params":{"name":"fail","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"tool broke: inner cause"}],"isError":true}})",
       {"call bot/s1 fail {}"}},
      {"tools/call without params",
       R"({"id":6,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{}"}],"structuredContent":{}}})",
       {"call bot/s1  {}"}},
      {"name of the wrong type, arguments of any type",
       R"({"id":7,"method":"tools/call","params":{"name":5,"arguments":[1,null]}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"[1,null]"}],"structuredContent":[1,null]}})",
       {"call bot/s1  [1,null]"}},
      {"unknown method",
       R"({"id":8,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"method not found: resources/list"}})",
       {}},
      {"method that is a number",
       R"({"id":9,"method":12})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: "}})",
       {}},
      {"no method",
       R"({"id":10})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"method not found: "}})",
       {}},
      {"unknown notification is dropped", R"({"method":"notifications/whatever"})", std::nullopt, {}},
      {"notification to a tool is not run",
       R"({"method":"tools/call","params":{"name":"echo"}})",
       std::nullopt,
       {}},
      {"array", R"([{"id":1,"method":"ping"}])", std::nullopt, {}},
      {"string", R"("ping")", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New tools for each case, so the log holds only the calls this message caused.
    TestTools tools;
    auto reply = vn_core::mcp::handle(tools, "bot/s1", Json::parse(c.message));
    if (c.reply) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(vn::dump_json(*reply), *c.reply);
    } else {
      EXPECT_FALSE(reply.has_value()) << vn::dump_json(*reply);
    }
    // Checked without a reply too: it shows that a tools/call notification was dropped before the
    // tool ran, not merely left unanswered.
    EXPECT_EQ(tools.log(), c.calls);
  }
}

// --- tokens ---

TEST(McpTokens, ATokenOpensItsOwnCallerKeyAloneUntilRevoked) {
  vn_core::mcp::Tokens tokens;
  auto bot = tokens.issue("bot/1");
  // The space in this key is percent-encoded. Keys are compared as text, never decoded.
  auto engine = tokens.issue("engine/1/Claude%20Code");
  ASSERT_TRUE(bot && engine);
  for (const auto& t : {*bot, *engine}) {
    EXPECT_EQ(t.size(), vn_core::mcp::Tokens::kLength);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(*bot, *engine);

  struct Case {
    const char* what;
    std::string key;
    std::string authorization;
    bool admitted;
  };
  // The header must be exactly "Bearer ", one space, then the token issued for that very key.
  // Prefixes in either direction fail, so "bot/1" doesn't open "bot/10". The changed-digit case
  // swaps the final character for 1 if it is 0 and for 0 otherwise, so it differs from the real
  // one. Its 47 fits tokens of 48 digits and has to follow kLength.
  const std::vector<Case> cases = {
      {"its own key", "bot/1", "Bearer " + *bot, true},
      {"the engine's own key", "engine/1/Claude%20Code", "Bearer " + *engine, true},
      {"another session's bot", "bot/2", "Bearer " + *bot, false},
      {"a key it is a prefix of", "bot/10", "Bearer " + *bot, false},
      {"a key that is a prefix of its own", "bot/", "Bearer " + *bot, false},
      {"the engine's token on the bot", "bot/1", "Bearer " + *engine, false},
      {"the bot's token on the engine", "engine/1/Claude%20Code", "Bearer " + *bot, false},
      {"scheme in lower case", "bot/1", "bearer " + *bot, false},
      {"two spaces", "bot/1", "Bearer  " + *bot, false},
      {"a trailing byte", "bot/1", "Bearer " + *bot + "0", false},
      {"cut short", "bot/1", "Bearer " + bot->substr(0, 47), false},
      {"one digit changed", "bot/1", "Bearer " + bot->substr(0, 47) + (bot->back() == '0' ? "1" : "0"),
       false},
      {"no scheme", "bot/1", *bot, false},
      {"empty", "bot/1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tokens.admits(c.key, c.authorization), c.admitted);
  }

  // Revoking takes the token, not the key, and leaves the other token working.
  tokens.revoke(*bot);
  EXPECT_FALSE(tokens.admits("bot/1", "Bearer " + *bot));
  EXPECT_TRUE(tokens.admits("engine/1/Claude%20Code", "Bearer " + *engine));
  EXPECT_EQ(tokens.size(), 1u);
}

TEST(McpTokens, AGrantRevokesItsTokenWhenDroppedAndNotBefore) {
  auto tokens = std::make_shared<vn_core::mcp::Tokens>();
  auto first = vn_core::mcp::Grant::issue(tokens, "bot/3");
  ASSERT_TRUE(first);
  const std::string token = first->token();
  const std::string bearer = "Bearer " + token;
  EXPECT_EQ(first->key(), "bot/3");
  EXPECT_TRUE(tokens->admits("bot/3", bearer));
  {
    // Moving hands the token on: it stays live until its last owner lets go.
    vn_core::mcp::Grant moved = std::move(*first);
    EXPECT_TRUE(tokens->admits("bot/3", bearer));
    // Overwrites the grant that was moved from. It no longer owns the token, so neither dropping
    // nor replacing it may revoke anything.
    first = vn_core::mcp::Grant();
    EXPECT_TRUE(tokens->admits("bot/3", bearer));
  }
  // The inner scope has ended and destroyed the last owner, which revoked the token.
  EXPECT_FALSE(tokens->admits("bot/3", bearer));
  EXPECT_EQ(tokens->size(), 0u);

  // Revoked by hand, and then dropped: the other grant of the same key stays.
  auto a = vn_core::mcp::Grant::issue(tokens, "engine/3/x");
  // A second grant for the same key gets its own token, so revoking one leaves the other valid.
  auto b = vn_core::mcp::Grant::issue(tokens, "engine/3/x");
  ASSERT_TRUE(a && b);
  a->revoke();
  // The revoked grant still returns its token's text, which this check needs to build the header.
  EXPECT_FALSE(tokens->admits("engine/3/x", "Bearer " + a->token()));
  EXPECT_TRUE(tokens->admits("engine/3/x", "Bearer " + b->token()));
}

// --- endpoint over loopback ---

class McpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, and serve returns the one it got, so tests don't
    // compete for a fixed number.
    auto p = vn_core::mcp::serve(0, tokens_, tools_);
    ASSERT_TRUE(p) << fmt::format("{:#}", p.error());
    port_ = *p;
  }
  std::string ask(std::string_view request) { return exchange(port_, request); }
  // A token for `key`, the same one for every call with that key.
  std::string token(std::string_view key) {
    // Reusing the token lets a test build several requests for one key without issuing a new token
    // each time. The map has no lock, so tests with client threads must fetch their tokens
    // beforehand.
    auto it = issued_.find(std::string(key));
    if (it != issued_.end()) return it->second;
    auto t = tokens_->issue(std::string(key));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(t);
    return issued_[std::string(key)] = t.value_or("");
  }

  // Shared with the running server, so tokens issued or revoked after SetUp take effect on the
  // next request.
  std::shared_ptr<vn_core::mcp::Tokens> tokens_ = std::make_shared<vn_core::mcp::Tokens>();
  std::map<std::string, std::string> issued_;
  std::shared_ptr<TestTools> tools_ = std::make_shared<TestTools>();
  uint16_t port_ = 0;
};

TEST_F(McpEndpoint, AnswersWithCompactJsonAndExactHeaders) {
  // The request has spaces around and inside its JSON and the answer has none: its 36 bytes are
  // exactly the compact text.
  EXPECT_EQ(
      ask(post("/mcp/bot/1", token("bot/1"), R"( {"jsonrpc":"2.0", "id":1, "method":"ping"} )")),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
      R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(McpEndpoint, CallerKeyIsThePathAfterMcpByteForByte) {
  // The key is what follows "/mcp/", taken literally: a query string belongs to it, %20 isn't
  // decoded, a second slash is kept, and an empty key is allowed if its token matches.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mcp/", "tools "},
      {"/mcp/bot/42", "tools bot/42"},
      {"/mcp/engine/7/claude?x=%20y&z", "tools engine/7/claude?x=%20y&z"},
      {"/mcp//double", "tools /double"},
  };
  for (const auto& [target, logged] : cases) {
    SCOPED_TRACE(target);
    auto before = tools_->log().size();
    // substr(5) drops "/mcp/", so "/mcp/bot/42" gets the token for "bot/42" and "/mcp//double" the
    // one for "/double".
    auto answer = ask(post(target, token(target.substr(5)), R"({"id":1,"method":"tools/list"})"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    auto log = tools_->log();
    // The log grows over the whole loop, so each case checks for exactly one more entry.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), logged);
  }
}

TEST_F(McpEndpoint, ATokenIsRefusedOnAnotherCallersPathAndOnceRevoked) {
  const std::string unauthorized =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 41\r\nConnection: "
      "close\r\n\r\n"
      R"({"error":"missing or wrong bearer token"})";
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string ok = ok_response(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  const std::string engine = token("engine/4/Claude%20Code");
  EXPECT_EQ(ask(post("/mcp/engine/4/Claude%20Code", engine, ping)), ok);
  // Includes near misses: one more slash or a query after the right key already makes it a
  // different key.
  for (const char* other : {"/mcp/bot/4", "/mcp/engine/5/Claude%20Code", "/mcp/engine/4/Other",
                            "/mcp/engine/4/Claude%20Code/", "/mcp/engine/4/Claude%20Code?x"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ask(post(other, engine, ping)), unauthorized);
  }
  // The server keeps running, so the refusal after this shows that a token is looked up for each
  // request.
  tokens_->revoke(engine);
  EXPECT_EQ(ask(post("/mcp/engine/4/Claude%20Code", engine, ping)), unauthorized);
}

TEST_F(McpEndpoint, HeadersAreReadAsTheRequestGivesThem) {
  const std::string body = R"({"id":1,"method":"ping"})";
  const std::string ok = ok_response(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  const std::string unauthorized =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 41\r\nConnection: "
      "close\r\n\r\n"
      R"({"error":"missing or wrong bearer token"})";
  const std::string bad_json =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: "
      "close\r\n\r\n"
      R"({"error":"invalid json"})";
  const std::string tok = token("x");
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", tok);
  const std::string wrong = "Authorization: Bearer nope\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string want;
  };
  // Header names match in any case and surrounding spaces are trimmed, but the token itself must
  // match exactly. Of repeated headers the first counts, so a correct authorization behind a wrong
  // one doesn't help. "2x" isn't a number and is treated as no body, which then fails as JSON,
  // since empty text is no JSON value.
  const std::vector<Case> cases = {
      {"names in any case, values trimmed",
       fmt::format("POST /mcp/x HTTP/1.1\r\nAUTHORIZATION:   Bearer {}  \r\ncontent-LENGTH: {}\r\n\r\n", tok,
                   body.size()),
       ok},
      {"plus sign before the length",
       fmt::format("POST /mcp/x HTTP/1.1\r\n{}Content-Length: +{}\r\n\r\n", auth, body.size()), ok},
      {"bare line feeds", fmt::format("POST /mcp/x HTTP/1.1\n{}Content-Length: {}\n\n", auth, body.size()),
       ok},
      {"lines without a colon are skipped",
       fmt::format("POST /mcp/x HTTP/1.1\r\njunk line\r\n{}Content-Length: {}\r\n\r\n", auth, body.size()),
       ok},
      {"only the first authorization counts (wrong first)",
       fmt::format("POST /mcp/x HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n", wrong, auth, body.size()),
       unauthorized},
      {"only the first authorization counts (right first)",
       fmt::format("POST /mcp/x HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n", auth, wrong, body.size()), ok},
      {"only the first content-length counts",
       fmt::format("POST /mcp/x HTTP/1.1\r\n{}Content-Length: {}\r\nContent-Length: 3\r\n\r\n", auth,
                   body.size()),
       ok},
      {"a length that is no number means no body",
       fmt::format("POST /mcp/x HTTP/1.1\r\n{}Content-Length: 2x\r\n\r\n", auth), bad_json},
      {"token with a trailing byte",
       fmt::format("POST /mcp/x HTTP/1.1\r\nAuthorization: Bearer {}0\r\nContent-Length: {}\r\n\r\n", tok,
                   body.size()),
       unauthorized},
      {"token cut short",
       fmt::format("POST /mcp/x HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                   tok.substr(0, 47), body.size()),
       unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = c.head;
    // The case with the unreadable length is sent without a body; the others get the body their
    // length announces.
    if (c.want != bad_json) request += body;
    EXPECT_EQ(ask(request), c.want);
  }
}

TEST_F(McpEndpoint, BodyOfExactlyOneMebibyteIsRead) {
  std::string body = R"({"id":1,"method":"ping"})";
  // Pads with spaces, which JSON allows after a value, so the body reaches the limit exactly and
  // stays valid.
  body.resize(vn_core::mcp::kMaxBody, ' ');
  EXPECT_EQ(ask(post("/mcp/x", token("x"), body)), ok_response(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

TEST_F(McpEndpoint, JsonNestedBeyondLimitIsInvalidNotACrash) {
  // About 200 KB, well below the body limit, so the nesting is what gets it refused.
  std::string deep =
      R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"ping"})";
  auto answer = ask(post("/mcp/x", token("x"), deep));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 100);
  std::string shallow = R"({"id":)" + std::string(100, '[') + std::string(100, ']') + R"(,"method":"ping"})";
  EXPECT_TRUE(ask(post("/mcp/x", token("x"), shallow)).starts_with("HTTP/1.1 200 OK\r\n"));
  // Brackets inside strings do not count.
  std::string in_string = R"({"id":")" + std::string(1000, '[') + R"(\"","method":"ping"})";
  // A byte order mark before the JSON is refused as well.
  EXPECT_TRUE(ask(post("/mcp/x", token("x"), in_string)).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(ask(post("/mcp/x", token("x"), "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}"))
                  .starts_with("HTTP/1.1 400 "));
}

TEST_F(McpEndpoint, OneRequestPerConnection) {
  std::string one = post("/mcp/x", token("x"), R"({"id":1,"method":"ping"})");
  std::string two = post("/mcp/x", token("x"), R"({"id":2,"method":"ping"})");
  // Both requests arrive as one piece of input, yet only the first is answered before the
  // connection closes.
  EXPECT_EQ(ask(one + two), ok_response(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

struct BrokenCase {
  const char* what;
  std::string request;
  // The whole expected log, newline included, so an additional line fails the case too.
  const char* logged;
};

TEST_F(McpEndpoint, BrokenRequestsGetNoResponseAndOneLine) {
  // The first body has 7 bytes, {"id":1, where 100 were announced. The two long heads have about
  // 70000 bytes against the limit of 65536.
  const std::vector<BrokenCase> cases = {
      {"client hangs up mid-body",
       fmt::format(
           "POST /mcp/x HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: 100\r\n\r\n{{\"id\":1",
           token("x")),
       "mcp: read the body: the stream ended after 7 of 100 bytes\n"},
      {"request line that never ends", std::string(70000, 'a'),
       "mcp: read the request line: request head over 65536 bytes\n"},
      {"header block that never ends",
       "POST /mcp/x HTTP/1.1\r\n" +
           [] {
             std::string h;
             // Each line is short and only their sum passes the limit, which shows that the limit
             // applies to the whole head and not to a single line.
             for (int i = 0; h.size() < 70000; ++i)
               h += fmt::format("X-Filler-{}: {}\r\n", i, std::string(50, 'f'));
             return h;
           }(),
       "mcp: read a header line: request head over 65536 bytes\n"},
      {"request line not UTF-8", "POST /mcp/\xff\xfe HTTP/1.1\r\n\r\n",
       "mcp: read the request line: stream did not contain valid UTF-8\n"},
      {"header line not UTF-8", "POST /mcp/x HTTP/1.1\r\nX: \xc3\x28\r\n\r\n",
       "mcp: read a header line: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture per case, so the comparison below sees only this request's output.
    StderrCapture err;
    vn::Fd fd = mcp_fixture::connect_to(port_);
    ASSERT_TRUE(fd);
    (void)vn::write_all(fd.get(), c.request);
    ::shutdown(fd.get(), SHUT_WR);
    // The write side was shut down just before, which is how the server learns that no more of the
    // body will come. Reading nothing means it closed without an answer.
    EXPECT_EQ(mcp_fixture::read_all(fd.get()), "");
    // The line may be written after the connection closes, so the test waits for it before
    // comparing the whole text.
    EXPECT_TRUE(err.wait_for(c.logged)) << err.text();
    EXPECT_EQ(err.text(), c.logged);
  }
}

TEST_F(McpEndpoint, ToolCallsRunConcurrently) {
  constexpr int kClients = 8;
  // Sized up front, so each client thread writes only its own element and needs no lock.
  std::vector<std::string> answers(kClients);
  std::vector<std::string> keys;
  // Tokens are fetched before the threads start because the fixture's token map isn't locked.
  for (int i = 0; i < kClients; ++i) keys.push_back(token(fmt::format("c{}", i)));
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        answers[i] = ask(post(fmt::format("/mcp/c{}", i), keys[i],
                              tools_call("hold", fmt::format(R"({{"n":{}}})", i), i)));
      });
    }
    // Every call is inside the handler at the same time before any is let go.
    ASSERT_TRUE(tools_->wait_inside(kClients));
    tools_->release(kClients);
  }
  // The inner scope has joined the client threads, so their answers are complete and can be read
  // here.
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(
        answers[i],
        ok_response(fmt::format(
            R"({{"jsonrpc":"2.0","id":{0},"result":{{"content":[{{"type":"text","text":"{{\"n\":{0}}}"}}],"structuredContent":{{"n":{0}}}}}}})",
            i)));
  }
}

// Connections waiting in the accept queue of the listener on 127.0.0.1:`port`, as the kernel
// reports it for listening sockets in /proc/net/tcp.
std::optional<unsigned long> accept_queue(uint16_t port) {
  auto table = vn::read_file("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string local = fmt::format("0100007F:{:04X}", port);
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, addr, remote, state, queues;
    if (!(fields >> slot >> addr >> remote >> state >> queues)) continue;
    // State 0A is a listening socket; connections accepted from it share the local address but
    // have another state.
    if (addr != local || state != "0A") continue;
    // The field reads "transmit:receive" in hexadecimal, and for a listener the receive part is
    // the number of connections waiting. "00000000:00000001" gives 1.
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

TEST_F(McpEndpoint, ClientsPastTheConnectionLimitWaitForASlot) {
  const int limit = static_cast<int>(vn_core::mcp::kMaxConnections);
  std::vector<vn::Fd> held;
  // Each held call occupies one connection slot until it is released.
  for (int i = 0; i < limit; ++i) {
    held.push_back(mcp_fixture::connect_to(port_));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(vn::write_all(held.back().get(), post("/mcp/h", token("h"), tools_call("hold", "{}", i))));
  }
  // Waiting until the calls are inside the handler ensures that the slots are taken before the
  // extra client connects.
  ASSERT_TRUE(tools_->wait_inside(limit));
  // One more client: accepted by the system, but not served while every slot is taken.
  vn::Fd extra = mcp_fixture::connect_to(port_);
  ASSERT_TRUE(extra);
  ASSERT_TRUE(vn::write_all(extra.get(), post("/mcp/e", token("e"), tools_call("echo", "{}", 999))));
  // It stays in the accept queue (polled, no sleep: the kernel puts it there at once).
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (accept_queue(port_) != 1ul && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Checks the queue again after the loop, which also ends when its 30 seconds run out.
  ASSERT_EQ(accept_queue(port_), 1ul);
  // The extra call isn't in the log, so the handler hasn't seen it yet.
  EXPECT_EQ(tools_->log().size(), static_cast<size_t>(limit));
  // Frees a single slot, which must be enough for the waiting client to be served.
  tools_->release(1);
  auto answer = mcp_fixture::read_all(extra.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // One call was already let go, so this covers the limit - 1 that remain.
  tools_->release(limit);
  for (auto& fd : held) EXPECT_TRUE(mcp_fixture::read_all(fd.get()).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(tools_->max_inside(), limit);
}

// True while the server has neither answered nor closed the connection.
bool still_open(int fd) {
  // With a timeout of 0 the poll returns at once. Both an answer and a close make the socket
  // readable, so 0 means that neither has happened.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST_F(McpEndpoint, StrangersHoldingHalfAHeadDoNotKeepOutAnAuthorisedCall) {
  // More strangers than request threads and than waiting heads, each having sent part of a head.
  const size_t strangers = vn_core::mcp::kMaxConnections + 44;
  std::vector<vn::Fd> held;
  for (size_t i = 0; i < strangers; ++i) {
    held.push_back(mcp_fixture::connect_to(port_));
    ASSERT_TRUE(held.back());
    // The head stops in the middle of a header line, so the server can't yet know whether the
    // caller has a valid token.
    ASSERT_TRUE(vn::write_all(held.back().get(), "POST /mcp/x HTTP/1.1\r\nX-Slow: "));
  }
  vn::Fd good = mcp_fixture::connect_to(port_);
  ASSERT_TRUE(good);
  ASSERT_TRUE(vn::write_all(good.get(), post("/mcp/bot/1", token("bot/1"), tools_call("hold", "{}", 7))));
  // The call runs while the strangers still wait: heads hold no thread, and only the oldest
  // strangers past the limit of waiting heads were dropped to make room.
  ASSERT_TRUE(tools_->wait_inside(1));
  size_t open = 0;
  for (const auto& fd : held) open += still_open(fd.get()) ? 1 : 0;
  // One less than the limit, because the authorised connection needed a place among the waiting
  // heads too.
  EXPECT_GE(open, vn_core::mcp::kMaxPendingHeads - 1);
  // The newest stranger must still be connected: room is made by dropping the oldest.
  EXPECT_TRUE(still_open(held.back().get()));
  tools_->release(1);
  EXPECT_TRUE(mcp_fixture::read_all(good.get()).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(McpEndpoint, AHeadTrickledByteByByteIsDroppedAtItsDeadline) {
  // The client sends one more byte whenever half a second passes without an answer: a limit per
  // read would never end it, the deadline of the whole head does.
  StderrCapture err;
  vn::Fd fd = mcp_fixture::connect_to(port_);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(vn::write_all(fd.get(), "POST /mcp/x HTTP/1.1\r\n"));
  const auto seconds = vn_core::mcp::kHeadTimeout.count();
  bool closed = false;
  // Each round waits up to half a second, so 8 rounds per second of the limit allow four times the
  // limit before the test gives up.
  for (int sent = 0; sent < 8 * seconds && !closed; ++sent) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      closed = true;
    } else {
      (void)vn::write_all(fd.get(), "X");
    }
  }
  ASSERT_TRUE(closed);
  // The socket became readable without any data, so it was a close and not an error answer.
  EXPECT_EQ(mcp_fixture::read_all(fd.get()), "");
  std::string logged = fmt::format("mcp: read a header line: not complete within {} s\n", seconds);
  EXPECT_TRUE(err.wait_for(logged)) << err.text();
  EXPECT_EQ(err.text(), logged);
}

// Sends `request` to 127.0.0.1:`port` from a child process running as `uid` and gives what it
// read back (or "connect failed"). Everything the child does after fork is a plain system call.
std::string exchange_as(uid_t uid, uint16_t port, const std::string& request) {
  auto out = vn::make_pipe();
  if (!out) return "no pipe";
  // The address is filled in before the fork, which leaves the child nothing but system calls.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t gid = uid;
    // The user id must be given up last: once it is gone, the process may no longer change its
    // groups. The child exits here without writing anything, so an empty result alone doesn't
    // prove that the server refused it.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      (void)!::write(out->second.get(), "connect failed", 14);
      ::_exit(3);
    }
    // A write may take only part of the request, so it continues from where the last one stopped.
    // If the server has closed the connection, the loop ends.
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      (void)!::write(out->second.get(), buf, static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  // The parent must close its copy of the write end, otherwise it would never see the end of the
  // pipe after the child exits.
  out->second.reset();
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out->first.get(), POLLIN, 0};
    // Short waits let the loop check its 30-second deadline even if the child never writes.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(out->first.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // By now the child has been killed and reaped, so it no longer holds a copy of a captured
  // standard error that would keep the reader waiting.
  return got;
}

TEST_F(McpEndpoint, AConnectionFromAnotherUserIsClosedBeforeItsRequestIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  StderrCapture err;
  // The token is valid: a process of another user that read it (from a command line) has
  // everything but the right owner.
  const std::string request = post("/mcp/engine/1/x", token("engine/1/x"), tools_call("echo", R"({"n":1})"));
  const std::string ok = ok_response(
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"n\":1}"}],"structuredContent":{"n":1}}})");
  EXPECT_EQ(exchange_as(65534, port_, request), "");
  // The log line is the proof that the server itself closed the connection; the empty answer could
  // also come from a child that failed early.
  EXPECT_TRUE(err.wait_for("mcp: refused a connection from user 65534\n")) << err.text();
  // The request carried a valid token and a runnable call, so an empty log shows that the refusal
  // came before the tools.
  EXPECT_TRUE(tools_->log().empty());
  // This process's user, the same request: served, from this process and from a child.
  EXPECT_EQ(ask(request), ok);
  // The same child route under the server's own user succeeds, so the refusal above was due to the
  // user and not to the fork.
  EXPECT_EQ(exchange_as(::geteuid(), port_, request), ok);
  EXPECT_EQ(tools_->log().size(), 2u);
}

// Offers one tool whose description is 100 KB, so that every tools/list answer is that large.
class BigTools : public vn_core::mcp::ToolHandler {
 public:
  vn::Json tools(std::string_view) override {
    return vn::Json::array({{{"name", "big"}, {"description", std::string(100000, 'd')}}});
  }
  vn::Result<vn::Json> call(std::string_view, std::string_view, vn::Json arguments) override {
    return arguments;
  }
};

TEST(McpBatch, CallsPerBatchAndTheAnswersSizeAreBounded) {
  auto tokens = std::make_shared<vn_core::mcp::Tokens>();
  const std::string tok = tokens->issue("x").value();
  auto port = vn_core::mcp::serve(0, tokens, std::make_shared<BigTools>());
  ASSERT_TRUE(port);
  // Ids count up from 0, so the reply at position i must carry id i.
  auto batch = [](size_t n, std::string_view method) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i)
      out += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"{}"}})", i ? "," : "", i, method);
    return out + "]";
  };
  auto body_of = [](const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
    // The JSON starts 4 bytes after the blank line is found. Text that doesn't parse becomes null,
    // which then fails the checks below.
    return vn::parse_json(answer.substr(answer.find("\r\n\r\n") + 4), 8).value_or(vn::Json());
  };

  // One message past the limit: one error for the whole batch, nothing run.
  const size_t limit = vn_core::mcp::kMaxBatchCalls;
  // Ping would succeed for each message, so a single error object instead of a list shows that the
  // batch was refused as a whole.
  auto refused = body_of(mcp_fixture::exchange(*port, post("/mcp/x", tok, batch(limit + 1, "ping"))));
  EXPECT_EQ(
      refused,
      vn::parse_json(fmt::format(R"({{"jsonrpc":"2.0","id":null,"error":{{"code":-32600,"message":"a batch )"
                                 R"(of {} messages; at most {} are served"}}}})",
                                 limit + 1, limit))
          .value());

  // A full batch of large answers: every message gets its reply, in order, until the answer
  // would pass its limit; the rest get short errors.
  std::string raw = mcp_fixture::exchange(*port, post("/mcp/x", tok, batch(limit, "tools/list")));
  auto answers = body_of(raw);
  ASSERT_TRUE(answers.is_array());
  ASSERT_EQ(answers.size(), limit);
  // The raw answer includes the HTTP head, hence the 200 bytes on top of the limit for the body.
  EXPECT_LE(raw.size(), vn_core::mcp::kMaxBatchAnswer + 200);
  size_t full = 0;
  for (size_t i = 0; i < limit; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i]["id"], i);
    if (answers[i].contains("result")) {
      // While no reply has been refused, `full` equals i. After the first refusal it lags behind,
      // so a later full reply would fail here.
      EXPECT_EQ(full, i) << "a full answer after a refused one";
      ++full;
    } else {
      EXPECT_EQ(answers[i]["error"]["code"], -32000);
      EXPECT_EQ(answers[i]["error"]["message"],
                fmt::format("the batch's answer would pass {} bytes", vn_core::mcp::kMaxBatchAnswer));
    }
  }
  // As many full replies as fit, each with its comma.
  const size_t reply_size = vn::dump_json(answers[0]).size() + 1;
  // One byte goes to the opening bracket, and each reply takes its own size plus a comma or the
  // closing bracket. If the limit were 1000000 bytes and a reply took 100078, 999999 / 100078
  // would give 9 full replies. Longer ids add only a byte or so, which the remainder must absorb.
  EXPECT_EQ(full, (vn_core::mcp::kMaxBatchAnswer - 1) / reply_size);
}

TEST(McpServe, PortInUseIsABindError) {
  auto tools = std::make_shared<TestTools>();
  auto tokens = std::make_shared<vn_core::mcp::Tokens>();
  auto first = vn_core::mcp::serve(0, tokens, tools);
  ASSERT_TRUE(first);
  // Asks for the port the first server already holds. The error must come back from serve itself,
  // with the address in its text, and not surface later in a server thread.
  auto second = vn_core::mcp::serve(*first, tokens, tools);
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{:#}", second.error()),
            fmt::format("bind 127.0.0.1:{}: Address already in use", *first));
}

}  // namespace
