// probe_quota against the fake `claude` script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bot_support.hpp"
#include "vn_bot/quota.hpp"

namespace {

using vn_bot::EnvPair;
using vn_bot_test::read_fields;
using vn_bot_test::read_text;
using vn_bot_test::write_text;

// The readings differ in status, so a test can tell which of two was returned; the two failures
// differ in text for the same reason.
const char* const kReading =
    R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1700000000}})";
const char* const kOther = R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})";
const char* const kFailed1 = R"({"type":"result","is_error":true,"result":"first failure"})";
const char* const kFailed2 = R"({"type":"result","is_error":true,"result":"second failure"})";
const char* const kOk = R"({"type":"result","is_error":false,"result":"ok"})";

// Every test gets its own temporary folder, where probe puts the output that the fake claude
// replays and where the fake records how it was called. Calls within one test share that folder
// and overwrite its files.
class BotQuotaProbe : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so no test goes on without
  // its folder.
  void SetUp() override {
    auto dir = vn::TempDir::create("bot-probe");
    ASSERT_TRUE(dir) << dir.error().full();
    dir_ = std::move(*dir);
  }

  // Runs probe_quota against the fake, which prints `out` and `err` and is steered further by the
  // variables in `more`, such as FAKE_CLAUDE_EXIT for the exit code.
  vn::Result<vn::Json> probe(std::string out, std::string err, std::vector<EnvPair> more = {},
                             std::chrono::seconds limit = vn_bot::kProbeTimeLimit) {
    write_text(dir_.path() / "out", out);
    write_text(dir_.path() / "err", err);
    env_ = {{"FAKE_CLAUDE_RECORD", (dir_.path() / "record").string()},
            {"FAKE_CLAUDE_STDOUT", (dir_.path() / "out").string()},
            {"FAKE_CLAUDE_STDERR", (dir_.path() / "err").string()}};
    env_.insert(env_.end(), more.begin(), more.end());
    return vn_bot::probe_quota(vn_bot_test::fake_claude().string(), env_, limit);
  }

  // Ends each line with a line feed, the last one included; the row about a missing final line
  // feed therefore builds its text by hand.
  static std::string lines(std::initializer_list<std::string_view> ls) {
    std::string out;
    for (auto l : ls) (out += l) += "\n";
    return out;
  }

  vn::TempDir dir_;
  std::vector<EnvPair> env_;
};

TEST_F(BotQuotaProbe, RunsTheSmallestRequestInTheTemporaryFolder) {
  ASSERT_TRUE(probe(lines({kReading}), "", {{"CLAUDE_CONFIG_DIR", "/accounts/2"}}));
  auto record = dir_.path() / "record";
  // Compares the complete argument list, so the empty values after --tools and --setting-sources
  // must be passed as arguments of their own and may not vanish.
  EXPECT_EQ(read_fields(record / "args"),
            (std::vector<std::string>{"-p", "Reply with: ok", "--model", "haiku", "--output-format",
                                      "stream-json", "--verbose", "--tools", "", "--strict-mcp-config",
                                      "--mcp-config", R"({"mcpServers":{}})", "--setting-sources", "",
                                      "--system-prompt", "Reply with: ok"}));
  // canonical resolves symbolic links, since the temporary folder may be reached through one while
  // the recorded path is the real one.
  EXPECT_EQ(read_text(record / "cwd"),
            std::filesystem::canonical(std::filesystem::temp_directory_path()).string() + "\n");
  auto env = read_fields(record / "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "CLAUDE_CONFIG_DIR=/accounts/2"), env.end());
  EXPECT_EQ(read_text(record / "stdin"), "");
}

// A reading decides the result whatever surrounds it: failed results, a later reading, noise on
// standard error or exit code 1. A null reading counts as well and is not replaced by the next
// one.
TEST_F(BotQuotaProbe, FirstReadingWinsOverEverythingElse) {
  struct Case {
    const char* what;
    std::string out;
    std::vector<EnvPair> more;
    vn::Json reading;
  };
  vn::Json first = {{"status", "allowed"}, {"resetsAt", 1700000000}};
  std::vector<Case> cases = {
      {"before a failed result and a failed exit",
       lines({kReading, kFailed1}),
       {{"FAKE_CLAUDE_EXIT", "1"}},
       first},
      {"two readings", lines({kFailed1, kReading, kOther}), {}, first},
      {"null reading", lines({R"({"type":"rate_limit_event","rate_limit_info":null})", kOther}), {}, nullptr},
      {"last line without a line feed", std::string(kOk) + "\n" + kReading, {}, first},
      {"invalid UTF-8 is replaced, not fatal",
       lines({"{\"type\":\"result\",\"is_error\":true,\"result\":\"\xff\"}",
              R"({"type":"rate_limit_event","rate_limit_info":{"note":")"
              "\xfe"
              R"("}})"}),
       {},
       {{"note", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    auto result = probe(c.out, "some noise", c.more);
    ASSERT_TRUE(result) << c.what << ": " << result.error().full();
    EXPECT_EQ(*result, c.reading) << c.what;
  }
}

// The sources are tried in order: the last failed result, then trimmed standard error, then how
// the process ended. In the first row the successful result between the two failures does not
// clear them, and the stderr text is ignored. Standard error of " \n" is blank after trimming, so
// that row falls through to the exit status.
TEST_F(BotQuotaProbe, WithoutReadingTheErrorTellsWhatWentWrong) {
  struct Case {
    const char* what;
    std::string out, err;
    std::vector<EnvPair> more;
    std::string error;
  };
  std::vector<Case> cases = {
      {"last failed result",
       lines({kFailed1, kOk, kFailed2}),
       "stderr text",
       {{"FAKE_CLAUDE_EXIT", "1"}},
       "second failure"},
      {"standard error, trimmed",
       lines({kOk}),
       "\n  Invalid API key \xff \n",
       {{"FAKE_CLAUDE_EXIT", "1"}},
       "Invalid API key \xEF\xBF\xBD"},
      {"clean exit", lines({kOk}), "", {}, "no quota reported (exit status: 0)"},
      {"exit code", "", " \n", {{"FAKE_CLAUDE_EXIT", "7"}}, "no quota reported (exit status: 7)"},
      {"signal", "", "", {{"FAKE_CLAUDE_SIGNAL", "KILL"}}, "no quota reported (signal: 9 (SIGKILL))"},
  };
  for (const auto& c : cases) {
    auto result = probe(c.out, c.err, c.more);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().full(), c.error) << c.what;
  }
}

TEST_F(BotQuotaProbe, MissingProgramFailsWithStartAndItsName) {
  // Calls probe_quota directly, because the fixture's probe always starts the fake script.
  std::string missing = (dir_.path() / "no-claude").string();
  auto result = vn_bot::probe_quota(missing, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), fmt::format("start {}: No such file or directory", missing));
}

TEST_F(BotQuotaProbe, ClaudeThatNeverEndsIsStopped) {
  // The short limit replaces the default one and has to reappear in the message as "1 s".
  auto result = probe("", "", {{"FAKE_CLAUDE_HANG", "1"}}, std::chrono::seconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "no quota reported (claude did not finish within 1 s)");
}

}  // namespace
