#include "vn_core/mcp.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Sends this process's standard error into a pipe for the life of the object and collects it.
class StderrCapture {
 public:
  StderrCapture() {
    auto p = vn::make_pipe();
    saved_.reset(::dup(STDERR_FILENO));
    ::dup2(p->second.get(), STDERR_FILENO);
    reader_ = std::jthread([this, rd = std::move(p->first)] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StderrCapture() {
    ::dup2(saved_.get(), STDERR_FILENO);  // the last write end closes; the reader sees the end
    reader_.join();
  }
  // Waits up to 30 s for `needle` to appear.
  bool wait_for(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return text_.find(needle) != std::string::npos; });
  }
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
  std::vector<std::string> calls;
};

TEST(McpHandle, AnswersEachMethodAsJsonRpc) {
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
    TestTools tools;
    auto reply = vn_core::mcp::handle(tools, "bot/s1", Json::parse(c.message));
    if (c.reply) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(vn::dump_json(*reply), *c.reply);
    } else {
      EXPECT_FALSE(reply.has_value()) << vn::dump_json(*reply);
    }
    EXPECT_EQ(tools.log(), c.calls);
  }
}

// --- token ---

struct TokenCase {
  const char* what;
  std::optional<std::string> stored;
  bool kept;  // the stored text (trimmed) is the token
};

TEST(McpToken, ReusesAValidTokenAndReplacesAnythingElse) {
  const std::string t40(40, 'k');
  const std::vector<TokenCase> cases = {
      {"no file", std::nullopt, false},
      {"empty file", "", false},
      {"31 characters", std::string(31, 'a'), false},
      {"31 characters padded to 35 with spaces", "  " + std::string(31, 'a') + "  ", false},
      {"32 characters", std::string(32, 'b'), true},
      {"40 characters between blank lines", "\n\n" + t40 + "\r\n\n", true},
      {"not UTF-8", std::string(40, '\xff'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = vn::TempDir::create();
    ASSERT_TRUE(dir);
    auto path = dir->path() / "data" / "nested" / "mcp-token";
    if (c.stored) {
      std::filesystem::create_directories(path.parent_path());
      ASSERT_TRUE(vn::write_file_atomic(path, *c.stored, 0644));
    }
    auto tok = vn_core::mcp::token(path);
    ASSERT_TRUE(tok) << fmt::format("{:#}", tok.error());
    if (c.kept) {
      EXPECT_EQ(*tok, std::string(vn::trim(*c.stored)));
      EXPECT_EQ(*vn::read_file(path), *c.stored);  // left as it was
      continue;
    }
    ASSERT_EQ(tok->size(), 48u);
    EXPECT_EQ(tok->find_first_not_of("0123456789abcdef"), std::string::npos) << *tok;
    EXPECT_EQ(*vn::read_file(path), *tok);  // the whole file, no line end
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The next start reads the same token back.
    EXPECT_EQ(vn_core::mcp::token(path), *tok);
  }
}

TEST(McpToken, NewTokensDiffer) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  auto a = vn_core::mcp::token(dir->path() / "a");
  auto b = vn_core::mcp::token(dir->path() / "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(McpToken, FolderThatCannotBeMadeIsTheSystemErrorAlone) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(vn::write_file_atomic(dir->path() / "file", "x"));
  auto tok = vn_core::mcp::token(dir->path() / "file" / "sub" / "mcp-token");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().chain(), std::vector<std::string>{"Not a directory"});
}

// --- endpoint over loopback ---

class McpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = vn_core::mcp::serve(0, std::string(kToken), tools_);
    ASSERT_TRUE(p) << fmt::format("{:#}", p.error());
    port_ = *p;
  }
  std::string ask(std::string_view request) { return exchange(port_, request); }

  std::shared_ptr<TestTools> tools_ = std::make_shared<TestTools>();
  uint16_t port_ = 0;
};

TEST_F(McpEndpoint, AnswersWithCompactJsonAndExactHeaders) {
  EXPECT_EQ(
      ask(post("/mcp/bot/1", kToken, R"( {"jsonrpc":"2.0", "id":1, "method":"ping"} )")),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
      R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(McpEndpoint, CallerKeyIsThePathAfterMcpByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mcp/", "tools "},
      {"/mcp/bot/42", "tools bot/42"},
      {"/mcp/engine/7/claude?x=%20y&z", "tools engine/7/claude?x=%20y&z"},
      {"/mcp//double", "tools /double"},
  };
  for (const auto& [target, logged] : cases) {
    SCOPED_TRACE(target);
    auto before = tools_->log().size();
    auto answer = ask(post(target, kToken, R"({"id":1,"method":"tools/list"})"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    auto log = tools_->log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), logged);
  }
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
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", kToken);
  const std::string wrong = "Authorization: Bearer nope\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"names in any case, values trimmed",
       fmt::format("POST /mcp/x HTTP/1.1\r\nAUTHORIZATION:   Bearer {}  \r\ncontent-LENGTH: {}\r\n\r\n",
                   kToken, body.size()),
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
       fmt::format("POST /mcp/x HTTP/1.1\r\nAuthorization: Bearer {}0\r\nContent-Length: {}\r\n\r\n", kToken,
                   body.size()),
       unauthorized},
      {"token cut short",
       fmt::format("POST /mcp/x HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                   kToken.substr(0, 47), body.size()),
       unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = c.head;
    if (c.want != bad_json) request += body;
    EXPECT_EQ(ask(request), c.want);
  }
}

TEST_F(McpEndpoint, BodyOfExactlyOneMebibyteIsRead) {
  std::string body = R"({"id":1,"method":"ping"})";
  body.resize(vn_core::mcp::kMaxBody, ' ');
  EXPECT_EQ(ask(post("/mcp/x", kToken, body)), ok_response(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

TEST_F(McpEndpoint, JsonNestedBeyondLimitIsInvalidNotACrash) {
  std::string deep =
      R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"ping"})";
  auto answer = ask(post("/mcp/x", kToken, deep));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 100);
  std::string shallow = R"({"id":)" + std::string(100, '[') + std::string(100, ']') + R"(,"method":"ping"})";
  EXPECT_TRUE(ask(post("/mcp/x", kToken, shallow)).starts_with("HTTP/1.1 200 OK\r\n"));
  // Brackets inside strings do not count.
  std::string in_string = R"({"id":")" + std::string(1000, '[') + R"(\"","method":"ping"})";
  EXPECT_TRUE(ask(post("/mcp/x", kToken, in_string)).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(
      ask(post("/mcp/x", kToken, "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}")).starts_with("HTTP/1.1 400 "));
}

TEST_F(McpEndpoint, OneRequestPerConnection) {
  std::string one = post("/mcp/x", kToken, R"({"id":1,"method":"ping"})");
  std::string two = post("/mcp/x", kToken, R"({"id":2,"method":"ping"})");
  EXPECT_EQ(ask(one + two), ok_response(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

struct BrokenCase {
  const char* what;
  std::string request;
  const char* logged;
};

TEST_F(McpEndpoint, BrokenRequestsGetNoResponseAndOneLine) {
  const std::vector<BrokenCase> cases = {
      {"client hangs up mid-body",
       fmt::format(
           "POST /mcp/x HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: 100\r\n\r\n{{\"id\":1",
           kToken),
       "mcp: read the body: the stream ended after 7 of 100 bytes\n"},
      {"request line that never ends", std::string(70000, 'a'),
       "mcp: read the request line: request head over 65536 bytes\n"},
      {"header block that never ends",
       "POST /mcp/x HTTP/1.1\r\n" +
           [] {
             std::string h;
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
    StderrCapture err;
    vn::Fd fd = mcp_fixture::connect_to(port_);
    ASSERT_TRUE(fd);
    (void)vn::write_all(fd.get(), c.request);
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(mcp_fixture::read_all(fd.get()), "");
    EXPECT_TRUE(err.wait_for(c.logged)) << err.text();
    EXPECT_EQ(err.text(), c.logged);
  }
}

TEST_F(McpEndpoint, ToolCallsRunConcurrently) {
  constexpr int kClients = 8;
  std::vector<std::string> answers(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        answers[i] = ask(
            post(fmt::format("/mcp/c{}", i), kToken, tools_call("hold", fmt::format(R"({{"n":{}}})", i), i)));
      });
    }
    // Every call is inside the handler at the same time before any is let go.
    ASSERT_TRUE(tools_->wait_inside(kClients));
    tools_->release(kClients);
  }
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
    if (addr != local || state != "0A") continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

TEST_F(McpEndpoint, ClientsPastTheConnectionLimitWaitForASlot) {
  const int limit = static_cast<int>(vn_core::mcp::kMaxConnections);
  std::vector<vn::Fd> held;
  for (int i = 0; i < limit; ++i) {
    held.push_back(mcp_fixture::connect_to(port_));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(vn::write_all(held.back().get(), post("/mcp/h", kToken, tools_call("hold", "{}", i))));
  }
  ASSERT_TRUE(tools_->wait_inside(limit));
  // One more client: accepted by the system, but not served while every slot is taken.
  vn::Fd extra = mcp_fixture::connect_to(port_);
  ASSERT_TRUE(extra);
  ASSERT_TRUE(vn::write_all(extra.get(), post("/mcp/e", kToken, tools_call("echo", "{}", 999))));
  // It stays in the accept queue (polled, no sleep: the kernel puts it there at once).
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (accept_queue(port_) != 1ul && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(accept_queue(port_), 1ul);
  EXPECT_EQ(tools_->log().size(), static_cast<size_t>(limit));
  tools_->release(1);
  auto answer = mcp_fixture::read_all(extra.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  tools_->release(limit);
  for (auto& fd : held) EXPECT_TRUE(mcp_fixture::read_all(fd.get()).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(tools_->max_inside(), limit);
}

TEST(McpServe, PortInUseIsABindError) {
  auto tools = std::make_shared<TestTools>();
  auto first = vn_core::mcp::serve(0, std::string(kToken), tools);
  ASSERT_TRUE(first);
  auto second = vn_core::mcp::serve(*first, std::string(kToken), tools);
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{:#}", second.error()),
            fmt::format("bind 127.0.0.1:{}: Address already in use", *first));
}

}  // namespace
