/*
 * Checks how MCP server entries are read, written, typed in by a user and turned into the shapes
 * that other programs take. Entries hold only the names of their headers and variables; the values
 * travel beside them as pairs keyed "header:NAME" or "env:NAME", and the conversions ask a
 * resolver for them by that key. Most tests are tables of input and exact expected output, run in
 * a loop with a trace naming the case. Secrets are looked up in an in-memory store that also
 * records attempted writes, so the tests touch no real keychain.
 */
#include "vn_core/mcp_servers.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vn_base/fs.hpp"
#include "vn_core/oauth.hpp"

namespace {

using vn::Json;
using vn_core::mcp_servers::McpAdd;
using vn_core::mcp_servers::McpServer;
using Words = std::vector<std::string>;
using Secrets = std::vector<std::pair<std::string, std::string>>;

// Sets only the fields of a URL server; command, args and env keep their defaults, which the
// equality and JSON comparisons below rely on.
McpServer http(std::string name, std::string url, Words headers = {}, bool oauth = false) {
  return McpServer{.name = std::move(name),
                   .transport = "http",
                   .url = std::move(url),
                   .headers = std::move(headers),
                   .oauth = oauth};
}
// The counterpart for command servers: url, headers and oauth keep their defaults.
McpServer stdio(std::string name, std::string command, Words args = {}, Words env = {}) {
  return McpServer{.name = std::move(name),
                   .transport = "stdio",
                   .command = std::move(command),
                   .args = std::move(args),
                   .env = std::move(env)};
}

// --- JSON form ---

TEST(McpServerJson, WritesAllEightKeysInOrder) {
  // The header names are deliberately not in alphabetical order: the list must be written in the
  // order given, not sorted.
  McpServer s = http("docs", "https://d.example/mcp", {"X-Region", "Authorization"}, true);
  EXPECT_EQ(vn::dump_json(s.to_json()),
            R"({"name":"docs","transport":"http","url":"https://d.example/mcp","command":"","args":[],)"
            R"("headers":["X-Region","Authorization"],"env":[],"oauth":true})");
  EXPECT_EQ(vn_core::mcp_servers::list_to_json({}), "[]");
  // The third entry has a transport that neither helper produces. It must survive the round trip,
  // so the JSON form doesn't restrict the transport's text.
  std::vector<McpServer> list = {s, stdio("fs", "npx", {"-y", "pkg"}, {"ROOT"}),
                                 McpServer{.name = "odd", .transport = "ws"}};
  EXPECT_EQ(vn_core::mcp_servers::list_from_json(vn_core::mcp_servers::list_to_json(list)), list);
}

// Only name and transport are required. Absent keys take defaults and unknown keys are skipped,
// but a wrong type, a repeated key or trailing text fails the whole list, even when an earlier
// entry was good.
TEST(McpServerJson, ReadsListsStrictlyWithDefaults) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::vector<McpServer>> want;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"empty list", " [ ] ", std::vector<McpServer>{}},
      {"only the required keys", R"([{"name":"a","transport":"stdio"}])",
       std::vector<McpServer>{McpServer{.name = "a", .transport = "stdio"}}},
      {"unknown keys are ignored", R"([{"transport":"http","extra":{"x":1},"name":"b","url":"http://u"}])",
       std::vector<McpServer>{http("b", "http://u")}},
      {"not JSON", "[{", std::nullopt},
      {"an object, not a list", R"({"name":"a","transport":"stdio"})", std::nullopt},
      {"an entry without a name", R"([{"name":"a","transport":"stdio"},{"transport":"stdio"}])",
       std::nullopt},
      {"an entry without a transport", R"([{"name":"a"}])", std::nullopt},
      {"a key given twice", R"([{"name":"a","transport":"stdio","name":"b"}])", std::nullopt},
      {"a list of the wrong type", R"([{"name":"a","transport":"stdio","args":"x"}])", std::nullopt},
      {"a list item of the wrong type", R"([{"name":"a","transport":"stdio","env":["A",1]}])", std::nullopt},
      {"a null text", R"([{"name":"a","transport":"stdio","url":null}])", std::nullopt},
      {"oauth that is no boolean", R"([{"name":"a","transport":"http","oauth":1}])", std::nullopt},
      {"an entry that is no object", R"([{"name":"a","transport":"stdio"},"b"])", std::nullopt},
      {"text after the list", R"([] x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = vn_core::mcp_servers::list_from_json(c.text);
    // This tests whether a result is expected, not whether it has entries: the empty list is a
    // success with zero entries, while nullopt stands for an error.
    if (c.want) {
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// The account is "mcp/", the scope number, the server name and the key, joined by slashes.
// Changing this form would leave values stored under the old names out of reach. Negative scope
// numbers keep their sign.
TEST(McpServerSecrets, AccountNamesJoinScopeServerAndKey) {
  EXPECT_EQ(vn_core::mcp_servers::secret_account(7, "tracker", "header:X-Region"),
            "mcp/7/tracker/header:X-Region");
  EXPECT_EQ(vn_core::mcp_servers::secret_account(-3, "fs", "oauth"), "mcp/-3/fs/oauth");
}

// --- split_args ---

TEST(McpSplitArgs, SplitsAtUnicodeSpaceAndGroupsQuotes) {
  // Quotes group text without ending a word, so pre"fix mid"post is one word, and a quoted empty
  // text still counts as a word. An unclosed quote runs to the end of the input. In c\"d the
  // backslash is kept and the quote opens a group that holds d, which gives c\d.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"a b", {"a", "b"}},
      {"  a   b  ", {"a", "b"}},
      {"\"two words\" 'and three here'", {"two words", "and three here"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
      {"\"\"", {""}},
      {"a '' b", {"a", "", "b"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"open \"rest of it", {"open", "rest of it"}},
      {"'unclosed", {"unclosed"}},
      {"a\\ b c\\\"d", {"a\\", "b", "c\\d"}},  // a backslash is an ordinary character
      {"x\u00a0y\u2003z\u3000w\u0085v\u2028u\u205fq", {"x", "y", "z", "w", "v", "u", "q"}},
      {"\u200bzero-width\u200b", {"\u200bzero-width\u200b"}},  // not White_Space
      {"é \"ü ö\"", {"é", "ü ö"}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(vn_core::mcp_servers::split_args(in), want);
  }
}

// --- parse_add ---

constexpr const char* kUsage =
    "Usage: /mcp add <name> <url> [--header \"K: V\"]  or  /mcp add <name> [-e K=V] -- <command> [args]";
// Expected once a name was read but neither a URL nor a command followed. Input without a name
// gets the usage text instead, and "--global" alone is an option, not a name.
constexpr const char* kNeedTarget = "Give a URL (http) or a command after -- (stdio).";

TEST(McpParseAdd, ReadsEachUsage) {
  struct Case {
    const char* text;
    McpAdd want;
  };
  const std::vector<Case> cases = {
      {"docs https://d.example/mcp -H \"X-Region:  eu \" --global",
       {http("docs", "https://d.example/mcp", {"X-Region"}), {{"header:X-Region", "eu"}}, true}},
      {"--global docs http://h/mcp", {http("docs", "http://h/mcp"), {}, true}},
      {"fs -e ROOT=/tmp -- npx -y pkg --global",
       {stdio("fs", "npx", {"-y", "pkg"}, {"ROOT"}), {{"env:ROOT", "/tmp"}}, true}},
      {"fs npx -y pkg", {stdio("fs", "npx", {"-y", "pkg"}), {}, false}},
      {"fs npx -e A=1", {stdio("fs", "npx", {"-e", "A=1"}), {}, false}},
      {"docs https://a/mcp -- npx x", {http("docs", "https://a/mcp"), {}, false}},
      {"docs https://a/1 https://b/2", {http("docs", "https://b/2"), {}, false}},
      {"fs HTTPS://up/case", {stdio("fs", "HTTPS://up/case"), {}, false}},
      {"fs --env \" A = x y \" -- run", {stdio("fs", "run", {}, {"A"}), {{"env:A", " x y "}}, false}},
      {"s -e A=1=2 -e A= -e =v -- run",
       {stdio("s", "run", {}, {"A", "A", ""}), {{"env:A", "1=2"}, {"env:A", ""}, {"env:", "v"}}, false}},
      {"mixed --header \"A: 1\" -e B=2 https://m/mcp",
       {http("mixed", "https://m/mcp", {"A"}), {{"header:A", "1"}, {"env:B", "2"}}, false}},
      {"mixed -H \"A: 1\" -e B=2 -- cmd",
       {stdio("mixed", "cmd", {}, {"B"}), {{"header:A", "1"}, {"env:B", "2"}}, false}},
      {"'my server' -H 'Authorization: Bearer a:b' https://x/y",
       {http("my server", "https://x/y", {"Authorization"}),
        {{"header:Authorization", "Bearer a:b"}},
        false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = vn_core::mcp_servers::parse_add(c.text);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->server.to_json(), c.want.server.to_json());
    // Pairs are compared in the order typed, duplicates included. "A=1=2" splits at the first
    // equals sign into A and "1=2". Header values are trimmed ("  eu " gives "eu"), while a
    // variable's value keeps its spaces (" x y "). Values of the other kind stay in this list
    // although the server doesn't name them, as the two "mixed" cases show.
    EXPECT_EQ(got->secrets, c.want.secrets);
    EXPECT_EQ(got->global, c.want.global);
  }
}

TEST(McpParseAdd, FailsWithOneTextForTheUser) {
  // An option is checked before the command is accepted: "-e NOVALUE -- x" fails on the option
  // even though a command follows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kUsage},
      {"   ", kUsage},
      {"--global", kUsage},
      {"--global --global", kUsage},
      {"docs", kNeedTarget},
      {"docs --global", kNeedTarget},
      {"docs --", kNeedTarget},
      {"docs -e A=1", kNeedTarget},
      {"docs https://a/mcp extra", "unexpected extra"},
      {"docs https://a/mcp -e", "-e needs KEY=value"},
      {"docs -e NOVALUE -- x", "-e needs KEY=value"},
      {"docs https://a/mcp -H", "--header needs \"Name: value\""},
      {"docs https://a/mcp --header novalue", "--header needs \"Name: value\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = vn_core::mcp_servers::parse_add(text);
    ASSERT_FALSE(got);
    // The chain must hold exactly one text, so the user sees this message without outer context or
    // an inner cause.
    EXPECT_EQ(got.error().chain(), Words{want});
  }
}

// --- draft_without_secrets ---

TEST(McpDraft, KeepsNoValueOfASecretBearingOption) {
  // The name and its separator stay and the value goes: "-e TOKEN=s3cret" becomes "-e TOKEN=".
  // Stray words after an option's value are dropped as well, because an unquoted "Authorization:
  // Bearer s3cret" splits into three words and the last two belong to the secret. Text that isn't
  // an add command comes back exactly as typed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mcp add gh https://api.example/mcp --header \"Authorization: Bearer s3cret\"",
       "/mcp add gh https://api.example/mcp --header Authorization:"},
      {"/mcp add gh https://a/mcp -H 'X-Key: s3cret' -H \"Authorization: Bearer s3cret\" --global",
       "/mcp add gh https://a/mcp -H X-Key: -H Authorization: --global"},
      {"/mcp  add fs -e TOKEN=s3cret --env \"B = s3cret x\" -- npx -y pkg -e A=1",
       "/mcp add fs -e TOKEN= --env \"B =\" -- npx -y pkg -e A=1"},
      // Half typed: no name yet means the whole word may be the secret.
      {"/mcp add gh https://a/mcp --header Bearer s3cret", "/mcp add gh https://a/mcp --header \"\""},
      {"/mcp add gh --header Authorization: Bearer s3cret https://a/mcp -H A:s3cret --global",
       "/mcp add gh --header Authorization: https://a/mcp -H A: --global"},
      {"/mcp add fs -e A= s3cret -e B=s3cret -- run s", "/mcp add fs -e A= -e B= -- run s"},
      {"/mcp add gh https://a/mcp --header \"Authorization: Bearer s3cr", "/mcp add gh https://a/mcp --header Authorization:"},
      {"/mcp add gh https://a/mcp --header=Authorization:s3cret --env=A=s3cret",
       "/mcp add gh https://a/mcp --header=Authorization: --env=A="},
      {"/mcp add -H 'Authorization: s3cret'", "/mcp add -H Authorization:"},
      {"/mcp add 'my \"odd\" name' https://a/mcp -H 'A: s3cret'",
       "/mcp add \"my \"'\"'\"odd\"'\"'\" name\" https://a/mcp -H A:"},
      // The server's own command and its arguments are no option of this command.
      {"/mcp add fs npx -e A=1", "/mcp add fs npx -e A=1"},
      {"/mcp add gh https://a/mcp", "/mcp add gh https://a/mcp"},
      {"/mcp list -H 'A: x'", "/mcp list -H 'A: x'"},
      {"tell me about --header \"Authorization: x\"", "tell me about --header \"Authorization: x\""},
  };
  for (const auto& [typed, kept] : cases) {
    SCOPED_TRACE(typed);
    // A rewritten draft is joined with single spaces, and words are quoted again where needed.
    // Since a backslash escapes nothing in split_args, a double quote inside a word is written by
    // closing the group, adding '"' in single quotes and opening a new group.
    const std::string draft = vn_core::mcp_servers::draft_without_secrets(typed);
    EXPECT_EQ(draft, kept);
    if (typed.starts_with("/mcp add")) {
      // Searches for "s3cr" rather than the full word because the case with an unclosed quote
      // stops after those letters.
      EXPECT_EQ(draft.find("s3cr"), std::string::npos);
    }
  }
  // A rewritten draft reads back as the same words, secrets aside.
  auto again = vn_core::mcp_servers::split_args(
      vn_core::mcp_servers::draft_without_secrets("/mcp add 'a \"b\" c' https://x -H 'K: v'"));
  EXPECT_EQ(again, (Words{"/mcp", "add", "a \"b\" c", "https://x", "-H", "K:"}));
}

// --- claude_add_argv ---

TEST(McpClaudeAddArgv, PutsTheValuesOfTheRightKind) {
  // The transport decides which values are passed on: a URL server takes the "header:" pairs and
  // leaves "env:IGNORED" out. A pair becomes one argument, "X-Region: eu", and the global flag
  // becomes "-s user".
  McpAdd url{
      http("docs", "https://d/mcp", {"X-Region"}), {{"header:X-Region", "eu"}, {"env:IGNORED", "x"}}, true};
  EXPECT_EQ(vn_core::mcp_servers::claude_add_argv(url),
            (Words{"mcp", "add", "-s", "user", "--transport", "http", "docs", "https://d/mcp", "--header",
                   "X-Region: eu"}));
  // Variables come before the name, and "--" separates the server's command so that its own -y
  // isn't read as an option of the add command.
  McpAdd cmd{
      stdio("fs", "npx", {"-y", "pkg"}, {"ROOT"}), {{"env:ROOT", "/tmp"}, {"header:IGNORED", "x"}}, true};
  EXPECT_EQ(vn_core::mcp_servers::claude_add_argv(cmd),
            (Words{"mcp", "add", "-s", "user", "-e", "ROOT=/tmp", "fs", "--", "npx", "-y", "pkg"}));
}

// --- conversions ---

// Answers "value of KEY #N" and records the keys it was asked for, in order.
struct RecordingResolver {
  Words asked;
  // The returned function points back at this object, so the recorder must outlive each resolver
  // made from it.
  vn_core::mcp_servers::Resolver fn() {
    return [this](std::string_view key) {
      // Recording comes first, so numbering starts at 1 and an empty answer uses up a number too.
      // After X-A and Empty, the next X-A is answered with "#3".
      asked.emplace_back(key);
      return key == "header:Empty" ? std::string() : fmt::format("{} #{}", key, asked.size());
    };
  }
};

TEST(McpConversions, BuildClaudeAndAcpShapes) {
  struct Case {
    const char* what;
    McpServer server;
    const char* claude;
    const char* acp;
    Words asked;  // by each conversion
  };
  // A header named twice shows how the shapes differ. Claude's headers are an object, so the
  // second X-A overwrites the first in place and "#3" remains; ACP's are a list, which keeps "#1"
  // and "#3". Both conversions still ask three times.
  const std::vector<Case> cases = {
      {"url server with headers, one empty, one twice",
       http("docs", "https://d/mcp", {"X-A", "Empty", "X-A"}),
       R"({"type":"http","url":"https://d/mcp","headers":{"X-A":"header:X-A #3","Empty":""}})",
       R"({"type":"http","name":"docs","url":"https://d/mcp","headers":[{"name":"X-A","value":"header:X-A #1"},)"
       R"({"name":"Empty","value":""},{"name":"X-A","value":"header:X-A #3"}]})",
       {"header:X-A", "header:Empty", "header:X-A"}},
      {"url server without headers",
       http("plain", "http://p"),
       R"({"type":"http","url":"http://p","headers":{}})",
       R"({"type":"http","name":"plain","url":"http://p","headers":[]})",
       {}},
      {"command server with variables",
       stdio("fs", "npx", {"-y", "pkg"}, {"ROOT", "TOKEN"}),
       R"({"command":"npx","args":["-y","pkg"],"env":{"ROOT":"env:ROOT #1","TOKEN":"env:TOKEN #2"}})",
       R"({"name":"fs","command":"npx","args":["-y","pkg"],"env":[{"name":"ROOT","value":"env:ROOT #1"},)"
       R"({"name":"TOKEN","value":"env:TOKEN #2"}]})",
       {"env:ROOT", "env:TOKEN"}},
      {"command server without variables",
       stdio("bare", "run"),
       R"({"command":"run","args":[],"env":{}})",
       R"({"name":"bare","command":"run","args":[],"env":[]})",
       {}},
      {"other transport is a command; secrets of the other kind are not asked",
       McpServer{.name = "w",
                 .transport = "sse",
                 .url = "http://u",
                 .command = "c",
                 .headers = {"H"},
                 .env = {"E"}},
       R"({"command":"c","args":[],"env":{"E":"env:E #1"}})",
       R"({"name":"w","command":"c","args":[],"env":[{"name":"E","value":"env:E #1"}]})",
       {"env:E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each conversion gets its own recorder, so numbering restarts at 1 and the two lists of asked
    // keys can be compared separately.
    RecordingResolver claude, acp;
    EXPECT_EQ(vn::dump_json(vn_core::mcp_servers::to_claude_config(c.server, claude.fn())), c.claude);
    EXPECT_EQ(vn::dump_json(vn_core::mcp_servers::to_acp(c.server, acp.fn())), c.acp);
    EXPECT_EQ(claude.asked, c.asked);
    EXPECT_EQ(acp.asked, c.asked);
  }
}

// --- resolve_secret ---

// A secret store in memory and a token refresher that does as it is told.
struct FakeBackend {
  std::map<std::string, std::string> store;
  std::vector<std::string> reads;
  // Holds attempted writes, including those the store refused.
  std::vector<std::pair<std::string, std::string>> writes;
  bool refuse_writes = false;
  // Real is the first enumerator and therefore what `{}` means in the case table below; putting
  // another one before it would silently change those cases.
  enum class Refresh { Real, Refreshes, Fails } refresh = Refresh::Real;
  int refresh_calls = 0;

  // The three functions capture this object, so it must outlive the backend it returns.
  vn_core::mcp_servers::SecretBackend backend() {
    return {
        .get = [this](std::string_view account) -> std::optional<std::string> {
          reads.emplace_back(account);
          auto it = store.find(std::string(account));
          if (it == store.end()) return std::nullopt;
          return it->second;
        },
        .set = [this](std::string_view account, std::string_view value) -> vn::Status {
          // Recorded before the refusal is decided, so a test can tell a refused write from one
          // that was never tried.
          writes.emplace_back(account, value);
          if (refuse_writes) return vn::fail("keychain: refused");
          store[std::string(account)] = value;
          return {};
        },
        .refresh = [this](vn_core::oauth::OAuthState& state) -> vn::Result<bool> {
          ++refresh_calls;
          switch (refresh) {
            case Refresh::Real:
              return vn_core::oauth::fresh_token(state);
            case Refresh::Refreshes:
              // Changes the caller's state in place and leaves the refresh token alone, which lets
              // the test check that the rest of the state is written back with the new token.
              state.access_token = "fresh";
              state.expires_at = 4000000000;
              return true;
            case Refresh::Fails:
              // Leaves the switch for the error return below it, with the state unchanged.
              break;
          }
          return vn::fail("expired and no refresh token: sign in again");
        },
    };
  }
};

// The refresh token is always "r1", so the write-back check can recognise it. An expiry of 0 is
// used by the cases in which the token counts as having none; 1 is long past.
std::string stored_state(std::string access, int64_t expires_at) {
  vn_core::oauth::OAuthState s{.token_endpoint = "https://auth/token",
                               .client_id = "cid",
                               .resource = "https://d/mcp",
                               .access_token = std::move(access),
                               .refresh_token = "r1",
                               .expires_at = expires_at};
  return s.to_json_text();
}

// Only an OAuth entry asked for exactly "header:Authorization" uses the stored sign-in state, and
// it then ignores a typed value under that key. Any other key, "header:authorization" included, is
// a plain lookup. A value or state that can't be found or read gives an empty text, not an error.
TEST(McpResolveSecret, ReadsTheStoreAndRefreshesOAuthTokens) {
  const std::string oauth_account = "mcp/7/tracker/oauth";
  struct Case {
    const char* what;
    bool oauth;
    std::string key;
    std::map<std::string, std::string> store;
    FakeBackend::Refresh refresh = FakeBackend::Refresh::Real;
    bool refuse_writes = false;
    std::string want;
    // True when one write is attempted, even if the store refuses it.
    bool refreshed_and_written = false;
  };
  const std::vector<Case> cases = {
      {"missing value", false, "header:X-Region", {}, {}, false, ""},
      {"stored value", false, "header:X-Region", {{"mcp/7/tracker/header:X-Region", "eu"}}, {}, false, "eu"},
      {"stored empty value", false, "env:ROOT", {{"mcp/7/tracker/env:ROOT", ""}}, {}, false, ""},
      {"authorization typed by the user",
       false,
       "header:Authorization",
       {{"mcp/7/tracker/header:Authorization", "Token abc"}, {oauth_account, stored_state("t0", 0)}},
       {},
       false,
       "Token abc"},
      {"oauth token without expiry is used as stored",
       true,
       "header:Authorization",
       {{oauth_account, stored_state("t0", 0)}, {"mcp/7/tracker/header:Authorization", "ignored"}},
       {},
       false,
       "Bearer t0"},
      {"other keys of an oauth entry read the store",
       true,
       "header:X-Region",
       {{"mcp/7/tracker/header:X-Region", "eu"}},
       {},
       false,
       "eu"},
      {"refreshed token is stored back",
       true,
       "header:Authorization",
       {{oauth_account, stored_state("old", 1)}},
       FakeBackend::Refresh::Refreshes,
       false,
       "Bearer fresh",
       true},
      {"refreshed token the store refuses is still used",
       true,
       "header:Authorization",
       {{oauth_account, stored_state("old", 1)}},
       FakeBackend::Refresh::Refreshes,
       true,
       "Bearer fresh",
       true},
      {"failed refresh sends the stored token",
       true,
       "header:Authorization",
       {{oauth_account, stored_state("old", 1)}},
       FakeBackend::Refresh::Fails,
       false,
       "Bearer old"},
      {"no stored state", true, "header:Authorization", {}, {}, false, ""},
      {"unreadable stored state",
       true,
       "header:Authorization",
       {{oauth_account, R"({"access_token":"x"})"}},
       {},
       false,
       ""},
      {"lower-case authorization is an ordinary key",
       true,
       "header:authorization",
       {{"mcp/7/tracker/header:authorization", "plain"}, {oauth_account, stored_state("t0", 0)}},
       {},
       false,
       "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case keeps its store and recorded writes apart from those of the case
    // before.
    FakeBackend fake;
    fake.store = c.store;
    fake.refresh = c.refresh;
    fake.refuse_writes = c.refuse_writes;
    McpServer entry = http("tracker", "https://d/mcp", {"Authorization"}, c.oauth);
    EXPECT_EQ(vn_core::mcp_servers::resolve_secret(7, entry, c.key, fake.backend()), c.want);
    if (c.refreshed_and_written) {
      // One write, to the OAuth account: the refreshed token goes back into the sign-in state, not
      // under the header's own account.
      ASSERT_EQ(fake.writes.size(), 1u);
      EXPECT_EQ(fake.writes[0].first, oauth_account);
      auto written = vn_core::oauth::OAuthState::from_json(fake.writes[0].second);
      ASSERT_TRUE(written);
      EXPECT_EQ(written->access_token, "fresh");
      EXPECT_EQ(written->refresh_token, "r1");
    } else {
      // A failed refresh must leave the stored state alone, just as plain lookups do.
      EXPECT_TRUE(fake.writes.empty());
    }
  }
}

}  // namespace
