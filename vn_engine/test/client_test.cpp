/*
 * Checks the client's wire format, reply matching, reader and session calls against engines played
 * by the tests. With FakeEngine a test plays the engine by hand: request() blocks until its reply
 * comes, so the call runs on another thread while the test reads the sent line, writes the reply
 * and then collects the future. The session tests mostly use ScriptedEngine, which answers from a
 * table on its own thread, so they can call the client directly. Sent lines are often compared as
 * exact text, which makes member order and spacing part of what is checked. The last two tests
 * change an environment variable of the whole process and unset it when they finish.
 */
#include "vn_engine/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "support/fake_engine.hpp"
#include "vn_engine/session.hpp"

namespace vn_engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

// Returns a value, so it cannot use ASSERT; text that does not parse marks the test as failed and
// carries on with null.
vn::Json json(std::string_view text) {
  auto parsed = vn::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : vn::Json();
}

std::string error_text(const vn::Error& e) {
  return fmt::format("{:#}", e);
}

// Runs `f` on another thread; the future holds its result.
template <typename F>
auto in_background(F&& f) {
  // std::launch::async is needed: a deferred call would not start until get(), and a test reading
  // the request first would wait for a line nobody sends. The future's destructor also waits for
  // the call, so an early ASSERT return does not leave a thread using dead locals, provided the
  // engine is declared before the future.
  return std::async(std::launch::async, std::forward<F>(f));
}

TEST(EngineSpecs, BuiltInEngines) {
  // Whole specs are compared, so a change to any field of a built-in engine must be repeated here.
  EXPECT_EQ(EngineSpec::claude_code(), (EngineSpec{.name = "Claude Code",
                                                   .command = "npx",
                                                   .args = {"-y", "@agentclientprotocol/claude-agent-acp"},
                                                   .models = {"sonnet", "opus", "haiku"}}));
  EXPECT_EQ(EngineSpec::codex(), (EngineSpec{.name = "Codex",
                                             .command = "npx",
                                             .args = {"-y", "@zed-industries/codex-acp"},
                                             .models = {"gpt-5-codex", "gpt-5"}}));
}

TEST(AcpRequests, AreOneCompactLineWithIdsFromOne) {
  FakeEngine engine;
  auto first = in_background(
      [&] { return engine.client()->request("initialize", json(R"({"b":1,"a":[1, 2]})"), 10s); });
  // The params were written with "b" before "a" and a space inside the array: the order survives
  // and the space does not.
  EXPECT_EQ(engine.read_line(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"b":1,"a":[1,2]}})");
  engine.write_raw(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"
                   "\n");
  auto r1 = first.get();
  ASSERT_TRUE(r1) << error_text(r1.error());
  EXPECT_EQ(*r1, json(R"({"ok":true})"));

  // Null params are sent as null, not left out, and the id counts up per client whatever the
  // method.
  auto second = in_background([&] { return engine.client()->request("session/new", vn::Json(), 10s); });
  EXPECT_EQ(engine.read_line(), R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":null})");
  // A reply without "result" is a null result.
  engine.write_raw(R"({"jsonrpc":"2.0","id":2})"
                   "\n");
  auto r2 = second.get();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->is_null());
}

TEST(AcpRequests, ConcurrentRequestsGetDistinctIdsAndTheirOwnReplies) {
  FakeEngine engine;
  constexpr int kThreads = 8;
  std::vector<std::future<vn::Result<vn::Json>>> calls;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop moves on while the thread may not have started.
    calls.push_back(
        in_background([&, i] { return engine.client()->request(fmt::format("m{}", i), vn::Json(i), 10s); }));
  }
  std::vector<vn::Json> seen;
  // Reading all eight requests before answering any of them makes sure that all eight are waiting
  // at the same time.
  for (int i = 0; i < kThreads; ++i) seen.push_back(engine.read_message());
  // Answer in reverse order, each with its own method's number.
  std::set<int64_t> ids;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    ids.insert((*it)["id"].get<int64_t>());
    // Thread i sent i as its params, and that number comes back as the result, so a reply given to
    // the wrong caller shows up as a wrong number below.
    engine.send({{"jsonrpc", "2.0"}, {"id", (*it)["id"]}, {"result", (*it)["params"]}});
  }
  // The threads may send in any order, so only the set of ids is fixed, not which thread got
  // which.
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (int i = 0; i < kThreads; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, vn::Json(i));
  }
}

TEST(AcpRequests, ErrorRepliesNameTheMethod) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32000,"message":"Authentication required"}})",
       "session/new: Authentication required"},
      {R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32000}})", "session/new: error"},
      {R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32000,"message":42}})", "session/new: error"},
      {R"({"jsonrpc":"2.0","id":ID,"error":"broken"})", "session/new: error"},
      // Both members: the error wins.
      {R"({"jsonrpc":"2.0","id":ID,"result":{},"error":{"message":"both"}})", "session/new: both"},
  };
  // One engine serves all the cases, so the ids run from 1 to 5 and an error reply must leave the
  // client fit for the next request.
  FakeEngine engine;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto call =
        in_background([&] { return engine.client()->request("session/new", vn::Json::object(), 10s); });
    ++id;
    EXPECT_EQ(engine.read_message()["id"], id);
    std::string reply = c.reply;
    // The search is case-sensitive, so it finds the placeholder ID and not the "id" key before it.
    reply.replace(reply.find("ID"), 2, std::to_string(id));
    engine.write_raw(reply + "\n");
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.error);
  }
}

TEST(AcpRequests, TimeOutAndDropTheLateReply) {
  FakeEngine engine;
  // With no time allowed the call returns by itself, so it needs no background thread. The request
  // is still written first, which is why it can be read below.
  auto r = engine.client()->request("session/set_mode", vn::Json::object(), 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "session/set_mode: timed out");
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_EQ(engine.read_message()["id"], 1);
  // The late reply finds no slot; the next request is answered by its own reply only.
  engine.write_raw(R"({"jsonrpc":"2.0","id":1,"result":"late"})"
                   "\n");
  auto next = in_background([&] { return engine.client()->request("x", vn::Json(), 10s); });
  // Ids are not reused after a time-out; with id 1 again, the late reply would be taken for this
  // request's answer.
  EXPECT_EQ(engine.read_message()["id"], 2);
  engine.write_raw(R"({"jsonrpc":"2.0","id":2,"result":"mine"})"
                   "\n");
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "mine");
}

TEST(AcpReader, OddLinesAreSkippedAndReadingGoesOn) {
  FakeEngine engine;
  auto call = in_background([&] { return engine.client()->request("m", vn::Json(), 10s); });
  EXPECT_EQ(engine.read_message()["id"], 1);
  // Noise, a reply with a text id and one with a fractional id, invalid UTF-8, a bare array,
  // then the real reply split over writes and ended with "\r\n".
  engine.write_raw("\n");
  engine.write_raw("npm WARN something\n");
  // Both odd ids resemble the pending id 1. If text were converted or 1.5 cut down to 1, the call
  // would return "text id" or "float id" instead of the real reply.
  engine.write_raw(R"({"jsonrpc":"2.0","id":"1","result":"text id"})"
                   "\n");
  engine.write_raw(R"({"jsonrpc":"2.0","id":1.5,"result":"float id"})"
                   "\n");
  engine.write_raw(
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"update\":{\"sessionUpdate\":"
      "\"agent_message_chunk\",\"content\":{\"text\":\"\xff\xfe\"}}}}\n");
  engine.write_raw("[1,2]\n");
  // The line is cut in the middle of "agent_thought_chunk", so the reader has to join the pieces
  // before parsing.
  engine.write_raw(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_)");
  engine.write_raw(R"(thought_chunk","content":{"text":"after noise"}}}})"
                   "\r\n");
  engine.write_raw(R"({"jsonrpc":"2.0","id":1,"result":"the reply"})"
                   "\r\n");
  auto r = call.get();
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, "the reply");
  // This being the first event shows that the update with invalid UTF-8 before it produced none,
  // not even one with replaced characters.
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::ThoughtChunk{"after noise"}));
  // A last line without "\n" still counts.
  engine.write_raw(R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan"}}})");
  // Closing the output is what ends the unfinished line. Its event must come before Exited.
  engine.close_output();
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::Plan{}));
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::Exited{}));
}

TEST(AcpReader, ValuesNestedPastTheLimitAreSkipped) {
  // 100,000 nested arrays in a reply's result, in a request's params and in an update: each line
  // is skipped as noise (copying such a value would overflow the stack), and reading goes on.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  FakeEngine engine;
  auto call = in_background([&] { return engine.client()->request("m", vn::Json(), 10s); });
  EXPECT_EQ(engine.read_message()["id"], 1);
  // This line carries the pending id, so skipping it must leave the request waiting; the shallow
  // reply with the same id then answers it.
  engine.write_raw(R"({"jsonrpc":"2.0","id":1,"result":)" + deep + "}\n");
  engine.write_raw(R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":)" + deep + "}\n");
  engine.write_raw(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)" + deep + "}}\n");
  engine.write_raw(R"({"jsonrpc":"2.0","id":1,"result":"shallow"})"
                   "\n");
  auto r = call.get();
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, "shallow");
  engine.close_output();
  // Exited is the first event, so the deep update was dropped. The reader has also passed every
  // line by now, which lets the check below look for stray output without waiting.
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::Exited{}));
  // The deep request got no answer: nothing but our own request was written.
  EXPECT_EQ(engine.read_line(0ms), std::nullopt);
}

// Holds every decision until released, counting the requests that wait at once.
class GateApprover : public Approver {
 public:
  // Each blocked call holds one request handler. The one condition variable serves both the
  // blocked calls and the test waiting for the count, so changes are announced with notify_all.
  Decision decide(const PermissionRequest&) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Updated under the same lock as the count, so a brief peak above the limit is not lost even
    // if it has passed when the test looks.
    most_ = std::max(most_, waiting_);
    changed_.notify_all();
    // Waiting releases the lock, which lets further calls in to be counted. Once the gate is open
    // the condition holds at once, so later requests pass straight through.
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    return Decision::AllowOnce;
  }
  bool wait_for_waiting(size_t n) {
    std::unique_lock lock(mu_);
    // Waits for exactly n, and gives false after 10 s so that a missing request fails the test
    // instead of hanging it.
    return changed_.wait_for(lock, 10s, [&] { return waiting_ == n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  size_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t waiting_ = 0;
  size_t most_ = 0;
  bool open_ = false;
};

TEST(AcpReader, RequestsPastTheHandlerLimitAreRefusedAtOnce) {
  auto approver = std::make_shared<GateApprover>();
  FakeEngine engine("/", approver);
  constexpr size_t kExtra = 200;
  // Enough requests to fill every handler place and leave 200 over.
  const size_t total = kMaxRequestHandlers + kExtra;
  std::string burst;
  for (size_t id = 1; id <= total; ++id) {
    // Doubled braces are fmt's escape for a single one; the lone {} takes the id.
    burst += fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"options":[{{"optionId":"ok","kind":"allow_once"}}]}}}})"
        "\n",
        id);
  }
  // The whole burst goes out in one write, with ids in rising order, so the first
  // kMaxRequestHandlers ids should get the places.
  engine.write_raw(burst);
  // From here on every place is taken and none comes free until open(), so what happens to the
  // rest does not depend on timing.
  ASSERT_TRUE(approver->wait_for_waiting(kMaxRequestHandlers));
  // While the first ones wait, every later one is answered with an error.
  std::set<int64_t> refused;
  for (size_t i = 0; i < kExtra; ++i) {
    // The gate is still closed, so these replies can only be refusals; reading them here shows
    // that they do not wait for a decision.
    auto reply = engine.read_message();
    EXPECT_EQ(reply["error"]["code"], -32000);
    EXPECT_EQ(reply["error"]["message"],
              fmt::format("too many requests in progress ({})", kMaxRequestHandlers));
    refused.insert(reply["id"].get<int64_t>());
  }
  EXPECT_EQ(refused.size(), kExtra);
  // With 200 distinct ids, none above `total` and the smallest just past the limit, the refused
  // ones are exactly the last 200.
  EXPECT_EQ(*refused.begin(), static_cast<int64_t>(kMaxRequestHandlers + 1));
  approver->open();
  std::set<int64_t> answered;
  for (size_t i = 0; i < kMaxRequestHandlers; ++i) {
    // Each request is answered from its own thread, so the replies come in any order and are
    // gathered in a set.
    auto reply = engine.read_message();
    EXPECT_EQ(reply["result"]["outcome"]["optionId"], "ok");
    answered.insert(reply["id"].get<int64_t>());
  }
  EXPECT_EQ(answered.size(), kMaxRequestHandlers);
  // The limit was reached and never passed, even for a moment.
  EXPECT_EQ(approver->most(), kMaxRequestHandlers);
  // Answered handlers have given their places back before their replies went out.
  engine.write_raw(fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"options":[{{"optionId":"ok","kind":"allow_once"}}]}}}})"
      "\n",
      total + 1));
  // The request went out right after the last reply, with no pause. If a handler gave its place
  // back only after replying, this one could be refused now and then.
  auto reply = engine.read_message();
  EXPECT_EQ(reply["id"], total + 1);
  EXPECT_EQ(reply["result"]["outcome"]["optionId"], "ok");
}

TEST(AcpReader, AnOverlongLineStopsTheEngineWithAClearError) {
  // An engine that writes 65 MiB without a line feed and would then wait for ever.
  auto [tx, rx] = vn::channel<AcpEvent>();
  // The output is 65 MiB, 1 MiB over the limit of 64 MiB (67108864 bytes). The final cat keeps the
  // process alive for as long as its input is open, so it does not end by itself and the client
  // has to stop it.
  auto client = AcpClient::spawn(
      EngineSpec{.name = "Flood",
                 .command = "sh",
                 .args = {"-c", "head -c 68157440 /dev/zero | tr '\\0' x; exec cat > /dev/null"}},
      "/", {}, std::move(tx), std::make_shared<testing::RecordingApprover>());
  ASSERT_TRUE(client) << error_text(client.error());
  pid_t pid = (*client)->pid();
  // No reply ever comes; the call returns because the reader gives up. The 100 s only keep a
  // broken client from hanging the test for ever.
  auto prompt = (*client)->request("session/prompt", vn::Json(), 100s);
  ASSERT_FALSE(prompt);
  const std::string why = "the engine was stopped: reading its output: a line over 67108864 bytes";
  EXPECT_EQ(error_text(prompt.error()), "session/prompt: " + why);
  // The same reason reaches both sides: the waiting request, with its method in front, and the
  // event channel, without it.
  auto event = rx.recv_timeout(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, AcpEvent(AcpEvent::Exited{why}));
  // Stopped and reaped before Exited was sent.
  EXPECT_NE(::kill(pid, 0), 0);
  // Signal 0 sends nothing and only looks the process up. A child that has died but was not waited
  // for would still be found, so ESRCH shows that it was reaped.
  EXPECT_EQ(errno, ESRCH);
}

TEST(AcpReader, NotificationsOtherThanUpdatesAreIgnored) {
  FakeEngine engine;
  // The first three lines are each wrong in one way: another method, no method, and an "update"
  // that is text.
  engine.write_raw(
      R"({"jsonrpc":"2.0","method":"_auth/status_update","params":{"update":{"sessionUpdate":"plan"}}})"
      "\n");
  engine.write_raw(R"({"jsonrpc":"2.0","params":{"update":{"sessionUpdate":"plan"}}})"
                   "\n");
  engine.write_raw(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":"plan"}})"
                   "\n");
  engine.write_raw(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[{"content":"only"}]}}})"
      "\n");
  // Only the valid line has an entry, so a plan leaked from an earlier line would arrive first,
  // without "only", and fail here.
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::Plan{{"only"}}));
  engine.close_output();
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::Exited{}));
}

TEST(AcpReader, EndOfOutputFailsEveryWaitingRequestThenSendsExitedOnce) {
  FakeEngine engine;
  auto prompt = in_background([&] { return engine.client()->request("session/prompt", vn::Json(), 100s); });
  auto mode = in_background([&] { return engine.client()->request("session/set_mode", vn::Json(), 100s); });
  // Both requests are read before the output closes, so both are surely waiting at that moment.
  // Otherwise one might start after the end and test the late case below instead.
  engine.read_message();
  engine.read_message();
  engine.close_output();
  auto p = prompt.get();
  auto m = mode.get();
  ASSERT_FALSE(p);
  ASSERT_FALSE(m);
  EXPECT_EQ(error_text(p.error()), "session/prompt: engine exited");
  EXPECT_EQ(error_text(m.error()), "session/set_mode: engine exited");
  // A plain end of output carries no reason, unlike the stop after an overlong line.
  EXPECT_EQ(engine.next_event(), AcpEvent(AcpEvent::Exited{}));
  // Exited comes once, and the channel then closes.
  auto after = engine.events().recv_timeout(10s);
  ASSERT_FALSE(after);
  // Closed, not timed out: a reader of the channel can tell that no more events will come.
  EXPECT_TRUE(after.error().is_closed());
  // The engine's input is still open, yet a later request fails at once instead of waiting out
  // its time-out for a reply that nothing can read.
  auto late = engine.client()->request("session/prompt", vn::Json(), 100000s);
  ASSERT_FALSE(late);
  // The huge limit makes the difference plain: a request that waited for it would never let the
  // test finish.
  EXPECT_EQ(error_text(late.error()), "session/prompt: engine exited");
}

TEST(AcpRequests, WriteToAClosedInputFailsAtOnce) {
  FakeEngine engine;
  engine.close_input();
  // Called directly because the failed write ends it; no reply is waited for.
  auto r = engine.client()->request("initialize", vn::Json(), 100s);
  ASSERT_FALSE(r);
  // The system's own text for the failed write, without the method in front that the reply errors
  // have.
  EXPECT_EQ(error_text(r.error()), "Broken pipe");
}

// --- session operations ---

// Answers the client's requests in a background thread from a table of method to result, and
// records the messages it got.
class ScriptedEngine {
 public:
  // The table is filled before the thread starts, and only the thread reads it afterwards, so it
  // needs no lock.
  explicit ScriptedEngine(std::map<std::string, vn::Json> results) : results_(std::move(results)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The short wait lets the loop notice a stop request within about 50 ms when no line
        // comes.
        auto line = engine_.read_line(50ms);
        if (!line) continue;
        auto msg = vn::parse_json(*line);
        if (!msg) continue;
        {
          // Recorded before the answer is sent, so once a client call has returned, lines()
          // already holds its request and tests need not wait.
          std::lock_guard lock(mu_);
          lines_.push_back(*line);
        }
        auto it = results_.find((*msg)["method"].get<std::string>());
        // A method that is not in the table is refused, so an engine built with {} refuses
        // everything.
        if (it == results_.end()) {
          engine_.send(
              {{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"error", {{"message", "no such method"}}}});
        } else {
          engine_.send({{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", it->second}});
        }
      }
    });
  }
  AcpClient& client() { return *engine_.client(); }
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, as the thread may still be adding lines.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  FakeEngine engine_;
  std::map<std::string, vn::Json> results_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last so that it is destroyed first: std::jthread asks for a stop and joins while the
  // engine, the table and the lock it uses still exist.
  std::jthread thread_;
};

TEST(AcpSession, InitializeAnnouncesFileCapabilities) {
  ScriptedEngine engine({{"initialize", json(R"({"protocolVersion":1})")}});
  auto r = engine.client().initialize();
  ASSERT_TRUE(r);
  // Compared as text, so a changed capability, version or member order in initialize() fails here.
  EXPECT_EQ(engine.lines(),
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
                R"("clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},)"
                R"("clientInfo":{"name":"vendrel","version":"0.2.0"}}})"});
}

TEST(AcpSession, NewSessionAsksForTheDefaultModeWhenOffered) {
  // `extra_lines` holds what must be sent after session/new. "default" offered twice still gives
  // one request, and "Default" gives none because mode ids match exactly.
  struct Case {
    const char* result;
    std::vector<std::string> extra_lines;
  } cases[] = {
      {R"({"sessionId":"s1","modes":{"availableModes":[{"id":"plan"},{"id":"default"},{"id":"default"}]}})",
       {R"({"jsonrpc":"2.0","id":2,"method":"session/set_mode","params":{"sessionId":"s1","modeId":"default"}})"}},
      {R"({"sessionId":"s1","modes":{"availableModes":[{"id":"Default"}]}})", {}},
      {R"({"sessionId":"s1","modes":{"availableModes":"default"}})", {}},
      {R"({"sessionId":"s1"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The set_mode answer is an error here: new_session does not care.
    ScriptedEngine engine({{"session/new", json(c.result)}});
    auto r = engine.client().new_session("/w/s",
                                         {json(R"({"name":"vn","type":"http"})"), json(R"({"name":"b"})")});
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(r->first, "s1");
    // The caller gets the engine's whole answer unchanged, since set_mode and set_model later
    // search it.
    EXPECT_EQ(r->second, json(c.result));
    std::vector<std::string> want = {
        R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w/s","mcpServers":[{"name":"vn","type":"http"},{"name":"b"}]}})"};
    want.insert(want.end(), c.extra_lines.begin(), c.extra_lines.end());
    // new_session waits for the set_mode answer even though it ignores it, so that line is already
    // recorded here.
    EXPECT_EQ(engine.lines(), want);
  }
}

TEST(AcpSession, NewSessionCarriesTheMetaObjectOnlyWhenGiven) {
  for (
      const auto& [meta, line] : {
          // Without a meta object the key is left out altogether, not sent as null.
          std::pair{
              vn::Json(),
              R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})"},
          std::pair{
              json(R"({"a":{"b":["user"]}})"),
              R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[],"_meta":{"a":{"b":["user"]}}}})"},
      }) {
    ScriptedEngine engine({{"session/new", json(R"({"sessionId":"s1"})")}});
    ASSERT_TRUE(engine.client().new_session("/w", {}, meta));
    EXPECT_EQ(engine.lines(), std::vector<std::string>{line});
  }
}

TEST(AcpSession, NewSessionFailures) {
  {
    // The request succeeds but the id is a number, which is not converted to text.
    ScriptedEngine engine({{"session/new", json(R"({"sessionId":7})")}});
    auto r = engine.client().new_session("/w", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "no sessionId");
  }
  {
    ScriptedEngine engine({});
    auto r = engine.client().new_session("/w", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "session/new: no such method");
  }
  {
    // This engine would refuse session/new, so getting the folder error instead, with no line
    // recorded, shows that the check comes before sending.
    ScriptedEngine engine({});
    auto r = engine.client().new_session("/w/\xff", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "the workspace folder /w/\uFFFD is not valid UTF-8 text");
    EXPECT_TRUE(engine.lines().empty());
  }
}

TEST(AcpSession, SetModeOnlyAsksForOfferedModes) {
  // The entry with a number as id must be passed over quietly; the search for "Plan" runs through
  // all three entries.
  const vn::Json session = json(R"({"modes":{"availableModes":[{"id":"default"},{"id":"plan"},{"id":7}]}})");
  {
    ScriptedEngine engine({{"session/set_mode", vn::Json::object()}});
    EXPECT_TRUE(engine.client().set_mode("s", session, "plan"));
    EXPECT_FALSE(engine.client().set_mode("s", session, "Plan"));
    EXPECT_FALSE(engine.client().set_mode("s", json("{}"), "plan"));
    // Three calls but one line: the two that gave false were decided from the session alone.
    EXPECT_EQ(
        engine.lines(),
        std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":1,"method":"session/set_mode","params":{"sessionId":"s","modeId":"plan"}})"});
  }
  {
    ScriptedEngine engine({});  // the engine refuses
    // The mode is offered, so the request does go out, and the engine's refusal becomes false, not
    // an error.
    EXPECT_FALSE(engine.client().set_mode("s", session, "plan"));
  }
}

TEST(AcpSession, SetModelChoosesByConfigOptionThenModelList) {
  // The "mode" option also has a "sonnet" choice, which must not be searched. The separate model
  // list holds an id found nowhere else, so the "list" case shows the fall-through.
  const char* config = R"({"configOptions":[{"id":"mode","options":[{"value":"sonnet"}]},
      {"id":"model","options":[{"value":"opus","name":"Opus 5"},{"value":"sonnet","name":"Sonnet"},{"value":"haiku-fast","name":"Haiku"}]}],
      "models":{"availableModels":[{"modelId":"sonnet-list"}]}})";
  // "gpt-5" is also part of "gpt-5-codex". The last entry has a name but no modelId, so asking for
  // "nameless" finds it and still sets nothing.
  const char* list =
      R"({"models":{"availableModels":[{"modelId":"gpt-5","name":"GPT 5"},{"modelId":"gpt-5-codex","name":"Codex"},{"name":"nameless"}]}})";
  // An empty options array counts as no option, so "m" is looked up in the model list and finds
  // "m1".
  const char* empty_options =
      R"({"configOptions":[{"id":"model","options":[]}],"models":{"availableModels":[{"modelId":"m1"}]}})";
  struct Case {
    const char* session;
    const char* wanted;
    std::optional<std::string> set;
    std::string line;  // empty: nothing sent
  } cases[] = {
      {config, "Sonnet", "sonnet",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_config_option","params":{"sessionId":"s","configId":"model","value":"sonnet"}})"},
      {config, "haiku", "haiku-fast",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_config_option","params":{"sessionId":"s","configId":"model","value":"haiku-fast"}})"},
      {config, "opus 5", "opus",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_config_option","params":{"sessionId":"s","configId":"model","value":"opus"}})"},
      {config, "", "opus",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_config_option","params":{"sessionId":"s","configId":"model","value":"opus"}})"},
      // No option fits: the model list decides.
      {config, "list", "sonnet-list",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_model","params":{"sessionId":"s","modelId":"sonnet-list"}})"},
      {list, "CODEX", "gpt-5-codex",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_model","params":{"sessionId":"s","modelId":"gpt-5-codex"}})"},
      {list, "GPT-5", "gpt-5",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_model","params":{"sessionId":"s","modelId":"gpt-5"}})"},
      {list, "nameless", std::nullopt, ""},
      {list, "claude", std::nullopt, ""},
      {empty_options, "m", "m1",
       R"({"jsonrpc":"2.0","id":1,"method":"session/set_model","params":{"sessionId":"s","modelId":"m1"}})"},
      {"{}", "x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.session, c.wanted));
    // What a successful answer contains does not matter to set_model; it only has to be a result.
    ScriptedEngine engine({{"session/set_config_option", json(R"({"configOptions":[]})")},
                           {"session/set_model", vn::Json::object()}});
    auto r = engine.client().set_model("s", json(c.session), c.wanted);
    ASSERT_TRUE(r) << error_text(r.error());
    // The returned text is the engine's spelling, not the caller's: "Sonnet" gives "sonnet", and
    // "haiku" gives "haiku-fast".
    EXPECT_EQ(*r, c.set);
    EXPECT_EQ(engine.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // A refused change is an error, while a model that was not found is an empty success; callers
  // can tell the two apart.
  ScriptedEngine refusing({});
  auto r = refusing.client().set_model("s", json(list), "codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "session/set_model: no such method");
}

TEST(AcpSession, ModelOptionsAndPicks) {
  // The number 3 as a value reads as empty text but keeps its entry. Neither the second "model"
  // option nor the model list is merged in.
  EXPECT_EQ(
      model_options(json(
          R"({"configOptions":[{"id":"model","options":[{"value":"opus","name":"Opus","description":"big"},{"value":3}]},
                                                    {"id":"model","options":[{"value":"ignored"}]}],
                                   "models":{"availableModels":[{"modelId":"x"}]}})")),
      (std::vector<ModelOption>{{"opus", "Opus", "big"}, {"", "", ""}}));
  // With no choices in the option the model list is used, and its "junk" entry becomes an option
  // with empty members.
  EXPECT_EQ(model_options(json(R"({"configOptions":[{"id":"model","options":[]}],
                                   "models":{"availableModels":[{"modelId":"x","name":"X"},"junk"]}})")),
            (std::vector<ModelOption>{{"x", "X", ""}, {"", "", ""}}));
  EXPECT_EQ(model_options(json(R"({"models":{"availableModels":[]}})")), std::vector<ModelOption>{});
  // A session that is not even an object gives an empty list, not an exception.
  EXPECT_EQ(model_options(json(R"([])")), std::vector<ModelOption>{});

  const vn::Json session = json(
      R"({"models":{"availableModels":[{"modelId":"gpt-5"},{"modelId":"gpt-5-codex","name":"Codex"}]}})");
  EXPECT_EQ(pick_model(session, "GPT-5"), "gpt-5");
  EXPECT_EQ(pick_model(session, "codex"), "gpt-5-codex");
  // Empty text is contained in every id, so the first model is chosen.
  EXPECT_EQ(pick_model(session, ""), "gpt-5");
  EXPECT_EQ(pick_model(session, "opus"), std::nullopt);
  // Unicode lower-casing, not just ASCII.
  EXPECT_EQ(pick_model(json(R"({"models":{"availableModels":[{"modelId":"ÉTÉ"}]}})"), "été"), "ÉTÉ");

  ModelOption m{"opus", "Opus", "big"};
  // The assignment goes through to_json and get() through from_json, so the two must agree on the
  // member names.
  vn::Json j = m;
  EXPECT_EQ(vn::dump_json(j), R"({"value":"opus","name":"Opus","description":"big"})");
  EXPECT_EQ(j.get<ModelOption>(), m);
}

TEST(AcpSession, PromptReturnsTheStopReason) {
  // The last two results have no text stop reason, a number and a plain null; both still count as
  // a finished turn and read as "end_turn".
  struct Case {
    const char* result;
    const char* stop;
  } cases[] = {
      {R"({"stopReason":"max_tokens"})", "max_tokens"},
      {R"({"stopReason":3})", "end_turn"},
      {R"(null)", "end_turn"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine({{"session/prompt", json(c.result)}});
    auto r = engine.client().prompt_blocks("s1", {json(R"({"type":"text","text":"do it"})")});
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(*r, c.stop);
    // The block must arrive as it was given, wrapped only in the "prompt" array.
    EXPECT_EQ(
        engine.lines(),
        std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s1","prompt":[{"type":"text","text":"do it"}]}})"});
  }
}

TEST(AcpSession, PromptTimeoutComesFromTheEnvironment) {
  // The rejected values fall back to the default instead of being read in part: "600 " is not 600,
  // "6e2" is not 6, and "-1" does not wrap to a huge number. The two longest values are the
  // largest uint64_t and one more.
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t seconds;
  } cases[] = {
      {nullptr, 43200},
      {"+600", 600},
      {"600", 600},
      {"0", 0},
      {"-1", 43200},
      {" 600", 43200},
      {"600 ", 43200},
      {"ten", 43200},
      {"", 43200},
      {"+", 43200},
      {"6e2", 43200},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 43200},
      {"\xff", 43200},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be printed as text, so the unset case gets a label of its own.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("VN_PROMPT_TIMEOUT_SECS", c.value, 1);
    else
      ::unsetenv("VN_PROMPT_TIMEOUT_SECS");
    // The variable is read anew on each call, so each case sees its own value.
    EXPECT_EQ(prompt_timeout(), c.seconds);
  }
  ::unsetenv("VN_PROMPT_TIMEOUT_SECS");
}

TEST(AcpSession, ZeroPromptTimeoutFailsAtOnceAndAHugeOneStillWaits) {
  FakeEngine engine;
  ::setenv("VN_PROMPT_TIMEOUT_SECS", "0", 1);
  // A limit of zero ends the call by itself, so no background thread is needed.
  auto r = engine.client()->prompt_blocks("s", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "session/prompt: timed out");
  // The request was written although it timed out; it is taken off here so that the next read gets
  // the second prompt and not this one.
  engine.read_message();

  // The largest value must not overflow into a deadline in the past.
  ::setenv("VN_PROMPT_TIMEOUT_SECS", "18446744073709551615", 1);
  auto call = in_background([&] { return engine.client()->prompt_blocks("s", {}); });
  auto sent = engine.read_message();
  // Echoes the id that was read, so the test does not depend on how many requests came before.
  engine.send({{"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", {{"stopReason", "cancelled"}}}});
  auto got = call.get();
  ASSERT_TRUE(got) << error_text(got.error());
  // "cancelled" differs from the "end_turn" fallback, so it can only have come from the reply,
  // which means that the call was still waiting when it arrived.
  EXPECT_EQ(*got, "cancelled");
  ::unsetenv("VN_PROMPT_TIMEOUT_SECS");
}

}  // namespace
}  // namespace vn_engine
