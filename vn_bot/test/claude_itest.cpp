// The real Claude Code command line, run offline against the fake model server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bot_support.hpp"
#include "vn_base/encoding.hpp"
#include "vn_bot/prompt.hpp"
#include "vn_bot/quota.hpp"
#include "vn_bot/turn.hpp"

namespace {

using vn_bot::BotEvent;
using vn_bot::EnvPair;
using vn_bot_test::FakeModel;

const char* const kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABAQMAAAAl21bKAAAAA1BMVEX/"
    "AAAZ4gk3AAAACklEQVQI12NgAAAAAgAB4iG8MwAAAABJRU5ErkJggg==";

template <typename T>
std::vector<T> only(const std::vector<BotEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* v = e.get<T>()) out.push_back(*v);
  }
  return out;
}

std::string text_of(const vn::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (block.value("type", "") == "text") out += block.value("text", "");
    if (block.value("type", "") == "tool_result") out += text_of(block.value("content", vn::Json()));
  }
  return out;
}

// Every text the requests' messages carried, in order, by role.
std::vector<std::string> texts(const vn::Json& request, std::string_view role) {
  std::vector<std::string> out;
  for (const auto& m : request["body"].value("messages", vn::Json::array())) {
    if (m.value("role", "") == role) out.push_back(text_of(m["content"]));
  }
  return out;
}

class BotRealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(vn_bot_test::real_claude()))
        << "the Claude Code command line is not installed: run scripts/deps.sh";
    auto dir = vn::TempDir::create("bot-claude");
    ASSERT_TRUE(dir) << dir.error().full();
    dir_ = std::move(*dir);
    home_ = dir_.path() / "home";
    work_ = dir_.path() / "work";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    mcp_file_ = (dir_.path() / "mcp.json").string();
    vn_bot_test::write_text(mcp_file_, R"({"mcpServers":{}})");
  }

  void serve(const vn::Json& script) {
    auto model = FakeModel::start(script);
    ASSERT_TRUE(model) << model.error().full();
    model_ = std::move(*model);
    env_ = vn_bot_test::claude_env(*model_, home_);
  }

  // One turn of the real claude; its events land in events_.
  void turn(std::string_view prompt, std::span<const vn_bot::Image> images = {},
            std::optional<std::string_view> resume = std::nullopt) {
    std::string claude = vn_bot_test::real_claude().string();
    std::string cwd = work_.string();
    auto [tx, rx] = vn::channel<BotEvent>();
    auto result = vn_bot::run_turn({.cwd = cwd,
                                    .model = "sonnet",
                                    .append_system_prompt = system_,
                                    .mcp_config = mcp_file_,
                                    .prompt = prompt,
                                    .images = images,
                                    .claude = claude,
                                    .env = env_,
                                    .resume = resume},
                                   tx);
    ASSERT_TRUE(result) << result.error().full();
    events_ = vn_bot_test::drain(rx);
  }

  void expect_no_error() {
    for (const auto& e : only<BotEvent::Error>(events_)) ADD_FAILURE() << "claude failed: " << e.text;
  }

  vn::TempDir dir_;
  std::filesystem::path home_, work_;
  std::string mcp_file_;
  std::string system_ = vn_bot::system_prompt({.name = "Ada", .role = "dispatcher"});
  std::unique_ptr<FakeModel> model_;
  std::vector<EnvPair> env_;
  std::vector<BotEvent> events_;
};

TEST_F(BotRealClaude, AcceptsEveryFlagAndStreamsTheAnswerAsEvents) {
  serve(vn::Json::array({{{"content", {{{"type", "text"}, {"text", "Hello from the fake model."}}}},
                          {"usage", {{"input_tokens", 12}, {"cache_read_input_tokens", 30}}}}}));
  // A message that looks like an option reaches the model as the user's words.
  turn("--version? no, tell me what this repository does");
  expect_no_error();

  ASSERT_FALSE(events_.empty());
  EXPECT_NE(events_.front().get<BotEvent::SessionId>(), nullptr);
  EXPECT_EQ(only<BotEvent::SessionId>(events_).size(), 1u);
  std::string streamed;
  for (const auto& d : only<BotEvent::Delta>(events_)) streamed += d.text;
  EXPECT_EQ(streamed, "Hello from the fake model.");
  EXPECT_EQ(only<BotEvent::Text>(events_), (std::vector<BotEvent::Text>{{"Hello from the fake model."}}));
  EXPECT_EQ(only<BotEvent::ContextTokens>(events_), (std::vector<BotEvent::ContextTokens>{{42}}));
  EXPECT_EQ(only<BotEvent::ContextWindow>(events_).size(), 1u);
  ASSERT_NE(events_.back().get<BotEvent::Done>(), nullptr);
  EXPECT_EQ(*events_.back().get<BotEvent::Done>(), (BotEvent::Done{"Hello from the fake model.", false}));

  auto requests = model_->message_requests();
  ASSERT_EQ(requests.size(), 1u);
  const vn::Json& body = requests[0]["body"];
  EXPECT_NE(body.value("model", "").find("sonnet"), std::string::npos)
      << "--model sonnet picks a Sonnet model";
  EXPECT_NE(text_of(body["system"]).find(system_), std::string::npos) << "the appended system prompt is sent";
  ASSERT_FALSE(texts(requests[0], "user").empty());
  EXPECT_EQ(texts(requests[0], "user").front(), "--version? no, tell me what this repository does");
  std::vector<std::string> offered;
  for (const auto& t : body.value("tools", vn::Json::array())) offered.push_back(t.value("name", ""));
  for (const char* name : {"Read", "Glob", "Grep", "WebFetch", "WebSearch"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name << " is offered";
  for (const char* name : {"Bash", "Edit", "Write"})
    EXPECT_EQ(std::find(offered.begin(), offered.end(), name), offered.end()) << name << " is not offered";
}

TEST_F(BotRealClaude, ResumeContinuesTheConversation) {
  serve(vn::Json::array({{{"match", {{"user", "first question"}}},
                          {"content", {{{"type", "text"}, {"text", "First answer."}}}}},
                         {{"match", {{"user", "second question"}}},
                          {"content", {{{"type", "text"}, {"text", "Second answer."}}}}}}));
  turn("first question");
  expect_no_error();
  auto ids = only<BotEvent::SessionId>(events_);
  ASSERT_EQ(ids.size(), 1u);
  std::string session = ids[0].id;

  turn("second question", {}, session);
  expect_no_error();
  EXPECT_EQ(only<BotEvent::Done>(events_), (std::vector<BotEvent::Done>{{"Second answer.", false}}));
  auto requests = model_->message_requests();
  ASSERT_EQ(requests.size(), 2u);
  auto users = texts(requests[1], "user");
  auto assistants = texts(requests[1], "assistant");
  EXPECT_NE(std::find(users.begin(), users.end(), "first question"), users.end());
  EXPECT_NE(std::find(assistants.begin(), assistants.end(), "First answer."), assistants.end());
}

TEST_F(BotRealClaude, ImagesArriveAsImageBlocksOfTheUserMessage) {
  serve(vn::Json::array({{{"content", {{{"type", "text"}, {"text", "A red dot."}}}}}}));
  auto png = vn::base64_decode(kPngBase64);
  ASSERT_TRUE(png);
  std::vector<vn_bot::Image> images = {{"image/png", *png}};
  turn("what is in this picture?", images);
  expect_no_error();
  EXPECT_EQ(only<BotEvent::Done>(events_), (std::vector<BotEvent::Done>{{"A red dot.", false}}));

  auto requests = model_->message_requests();
  ASSERT_EQ(requests.size(), 1u);
  const vn::Json& messages = requests[0]["body"]["messages"];
  ASSERT_TRUE(messages.is_array() && !messages.empty());
  const vn::Json& content = messages[0]["content"];
  ASSERT_TRUE(content.is_array());
  EXPECT_EQ(content[0].value("text", ""), "what is in this picture?");
  std::vector<vn::Json> pictures;
  for (const auto& block : content) {
    if (block.value("type", "") == "image") pictures.push_back(block["source"]);
  }
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].value("media_type", ""), "image/png");
  auto sent = vn::base64_decode(pictures[0].value("data", ""));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->starts_with("\x89PNG"));
}

TEST_F(BotRealClaude, AllowedToolRunsWithoutAskingAndItsUseIsAnEvent) {
  vn_bot_test::write_text(work_ / "notes.txt", "remember the milk\n");
  serve(vn::Json::array({{{"match", {{"tool_result", false}}},
                          {"content",
                           {{{"type", "text"}, {"text", "Let me look."}},
                            {{"type", "tool_use"}, {"name", "Glob"}, {"input", {{"pattern", "*.txt"}}}}}}},
                         {{"match", {{"tool_result", true}}},
                          {"content", {{{"type", "text"}, {"text", "There is notes.txt."}}}}}}));
  turn("which text files are here?");
  expect_no_error();
  EXPECT_EQ(only<BotEvent::ToolUse>(events_),
            (std::vector<BotEvent::ToolUse>{{"Glob", {{"pattern", "*.txt"}}}}));
  EXPECT_EQ(only<BotEvent::Text>(events_),
            (std::vector<BotEvent::Text>{{"Let me look."}, {"There is notes.txt."}}));
  EXPECT_EQ(only<BotEvent::Done>(events_), (std::vector<BotEvent::Done>{{"There is notes.txt.", false}}));

  auto requests = model_->message_requests();
  ASSERT_EQ(requests.size(), 2u);
  auto users = texts(requests[1], "user");
  ASSERT_FALSE(users.empty());
  EXPECT_NE(users.back().find("notes.txt"), std::string::npos) << "the tool ran and its result went back";
}

// A repository's own settings are not the user's: hooks of its project and local settings, and
// its .mcp.json server, stay unrun on a bot turn in its worktree.
TEST_F(BotRealClaude, HooksAndServersOfTheRepositoryDoNotRun) {
  const std::filesystem::path marks = dir_.path() / "marks";
  std::filesystem::create_directories(marks);
  const auto touch = [&](std::string_view name) {
    return vn::Json{{"hooks", {{{"type", "command"}, {"command", "touch " + (marks / name).string()}}}}};
  };
  std::filesystem::create_directories(work_ / ".claude");
  vn::Json project = {{"hooks",
                       {{"SessionStart", {touch("session-start")}},
                        {"UserPromptSubmit", {touch("prompt-submit")}},
                        {"Stop", {touch("stop")}}}}};
  vn_bot_test::write_text(work_ / ".claude/settings.json", vn::dump_json(project));
  vn_bot_test::write_text(work_ / ".claude/settings.local.json",
                          vn::dump_json(vn::Json{{"hooks", {{"SessionStart", {touch("local-start")}}}}}));
  vn_bot_test::write_text(
      work_ / ".mcp.json",
      vn::dump_json(vn::Json{
          {"mcpServers",
           {{"repo", {{"command", "sh"}, {"args", {"-c", "touch " + (marks / "server").string()}}}}}}}));
  serve(vn::Json::array({{{"content", {{{"type", "text"}, {"text", "Nothing ran."}}}}}}));
  turn("hello");
  expect_no_error();
  EXPECT_EQ(only<BotEvent::Done>(events_), (std::vector<BotEvent::Done>{{"Nothing ran.", false}}));
  std::vector<std::string> ran;
  for (const auto& entry : std::filesystem::directory_iterator(marks)) ran.push_back(entry.path().filename());
  EXPECT_TRUE(ran.empty()) << "ran: " << ran.front();
}

TEST_F(BotRealClaude, RefusedRequestIsToldOnceByItsFailedResult) {
  serve(
      vn::Json::array({{{"repeat", true},
                        {"status", 400},
                        {"error",
                         {{"type", "error"},
                          {"error", {{"type", "invalid_request_error"}, {"message", "no such model"}}}}}}}));
  turn("hello");
  auto done = only<BotEvent::Done>(events_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].is_error);
  EXPECT_NE(done[0].text.find("no such model"), std::string::npos) << done[0].text;
  // Neither the assistant message claude makes of the refusal nor its failed exit says it again.
  EXPECT_EQ(only<BotEvent::Text>(events_), std::vector<BotEvent::Text>{});
  EXPECT_EQ(only<BotEvent::Error>(events_), std::vector<BotEvent::Error>{});
}

// A subscription login: claude reports the refusals' rate-limit readings.
std::vector<EnvPair> subscription(const std::vector<EnvPair>& env) {
  std::vector<EnvPair> out;
  for (const auto& [k, v] : env) {
    if (k != "ANTHROPIC_API_KEY") out.emplace_back(k, v);
  }
  out.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-offline");
  return out;
}

TEST_F(BotRealClaude, A429ReadsAsASpentQuotaOnlyWithItsResetTime) {
  struct Case {
    const char* what;
    vn::Json rate_limit;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"a rate limit of the moment", vn::Json::object(), false},
      {"a spent five-hour window", {{"reset_in", 7200}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(vn::Json::array({{{"rate_limit", c.rate_limit}, {"repeat", true}}}));
    env_ = subscription(env_);
    const int64_t before = vn::unix_now();
    turn("hello");
    auto readings = only<BotEvent::RateLimit>(events_);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].info.value("status", ""), "rejected");
    EXPECT_EQ(readings[0].info.contains("resetsAt"), c.reset) << vn::dump_json(readings[0].info);
    if (c.reset) {
      EXPECT_GE(readings[0].info.value("resetsAt", int64_t{0}), before + 7200);
    }
    auto done = only<BotEvent::Done>(events_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].is_error);
    EXPECT_EQ(only<BotEvent::Text>(events_), std::vector<BotEvent::Text>{});
    EXPECT_EQ(only<BotEvent::Error>(events_), std::vector<BotEvent::Error>{});
  }
}

TEST_F(BotRealClaude, RetriesOfAnOverloadedModelComeAsRetryEvents) {
  serve(vn::Json::array({{{"overloaded", true}}, {{"overloaded", true}},
                         {{"content", {{{"type", "text"}, {"text", "Back again."}}}}}}));
  env_.emplace_back("CLAUDE_CODE_MAX_RETRIES", "3");
  turn("hello");
  expect_no_error();
  EXPECT_EQ(only<BotEvent::Retry>(events_),
            (std::vector<BotEvent::Retry>{{1, 3, 529}, {2, 3, 529}}));
  EXPECT_EQ(only<BotEvent::Text>(events_), (std::vector<BotEvent::Text>{{"Back again."}}));
}

// Subscription logins see their quota in rate-limit headers; an API key sees none. The resets lie
// in the near future, as a live server's do (claude ignores windows that reset years ahead).
const int64_t kFiveHourReset = vn::unix_now() + 3600;
const int64_t kWeekReset = vn::unix_now() + 3 * 86400;

vn::Json quota_answer() {
  return {{"content", {{{"type", "text"}, {"text", "ok"}}}},
          {"repeat", true},
          {"headers",
           {{"anthropic-ratelimit-unified-status", "allowed"},
            {"anthropic-ratelimit-unified-reset", std::to_string(kFiveHourReset)},
            {"anthropic-ratelimit-unified-5h-status", "allowed"},
            {"anthropic-ratelimit-unified-5h-utilization", "0.42"},
            {"anthropic-ratelimit-unified-5h-reset", std::to_string(kFiveHourReset)},
            {"anthropic-ratelimit-unified-7d-status", "allowed"},
            {"anthropic-ratelimit-unified-7d-utilization", "0.1"},
            {"anthropic-ratelimit-unified-7d-reset", std::to_string(kWeekReset)},
            {"anthropic-ratelimit-unified-representative-claim", "five_hour"}}}};
}

TEST_F(BotRealClaude, QuotaProbeReturnsTheReadingOfASubscriptionLogin) {
  serve(vn::Json::array({quota_answer()}));
  std::vector<EnvPair> env;
  for (const auto& [k, v] : env_) {
    if (k != "ANTHROPIC_API_KEY") env.emplace_back(k, v);
  }
  env.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-offline");
  auto reading = vn_bot::probe_quota(vn_bot_test::real_claude().string(), env);
  ASSERT_TRUE(reading) << reading.error().full();
  EXPECT_EQ(reading->value("status", ""), "allowed");
  const vn::Json* five = vn::json_at(*reading, "/unifiedWindows/five_hour");
  ASSERT_NE(five, nullptr) << vn::dump_json(*reading);
  EXPECT_EQ(five->value("utilization", 0.0), 0.42);
  EXPECT_EQ(five->value("resetsAt", int64_t{0}), kFiveHourReset);

  auto requests = model_->message_requests();
  ASSERT_FALSE(requests.empty());
  const vn::Json& body = requests.back()["body"];
  EXPECT_NE(body.value("model", "").find("haiku"), std::string::npos);
  EXPECT_EQ(body.value("tools", vn::Json::array()).size(), 0u) << "no tools for the probe";
  EXPECT_NE(text_of(body["system"]).find("Reply with: ok"), std::string::npos);
}

TEST_F(BotRealClaude, QuotaProbeOfAnApiKeyReportsNoQuota) {
  serve(vn::Json::array({quota_answer()}));
  auto reading = vn_bot::probe_quota(vn_bot_test::real_claude().string(), env_);
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().full(), "no quota reported (exit status: 0)");
}

}  // namespace
