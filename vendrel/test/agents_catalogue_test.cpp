// What the bot is told about engines and quota, the session brief, and the small readers and
// labels of the context control.
#include <gtest/gtest.h>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/context.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/agents/engines.hpp"

namespace vendrel::agents {
namespace {

using vn_core::accounts::Account;
using vn_core::accounts::Window;
using vn_core::store::Store;

// Catalogue and label tests pass this instant as the present and write resets as offsets from it,
// so their expected texts do not depend on the real clock.
constexpr int64_t kCatalogueNow = 1'800'000'000;

// The store is moved into the view, so a test that wants to seed accounts or keys goes through
// `v->core.store`.
std::shared_ptr<view::AppView> catalogue_view() {
  auto store = Store::in_memory();
  EXPECT_TRUE(store);
  return std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
}

// The entry is marked installed by hand, so nothing is looked up on this machine. The default
// command holds no "codex", which shows in the model test that built-in lists go by engine name:
// "Codex" gets its own list even with this command.
agents::KnownEngine engine(std::string name, std::string command = "claude-code-acp",
                                 std::vector<std::string> models = {}) {
  vn_engine::EngineSpec spec;
  spec.name = std::move(name);
  spec.command = std::move(command);
  spec.models = std::move(models);
  return {spec, true};
}

// The model's display name is not in the line on its own. Where a stored list supplies one, it
// shows up inside the description, as in "o - Opus best".
std::vector<std::string> model_lines(const vn_bot::EngineEntry& e) {
  std::vector<std::string> out;
  for (const auto& m : e.models) out.push_back(m.value + " - " + m.description);
  return out;
}

// Labels follow the id, so id 2 appears as "acct2" in the text about the account that is back
// first.
Account catalogue_account(int64_t id, std::string kind, std::map<std::string, Window> windows = {}) {
  Account a;
  a.id = id;
  a.label = fmt::format("acct{}", id);
  a.kind = std::move(kind);
  a.windows = std::move(windows);
  return a;
}

TEST(AgentsCatalogue, ModelsStoredThenConfiguredThenBuiltIn) {
  auto v = catalogue_view();
  using Lines = std::vector<std::string>;
  // Nothing is stored and nothing configured here, so the last fallback answers. An engine without
  // a built-in list, such as Gemini, still gets one "default" line.
  EXPECT_EQ(model_lines(engine_catalogue(*v, engine("Claude Code"), kCatalogueNow)),
            (Lines{"haiku - fastest, for quick small edits", "sonnet - efficient for routine tasks",
                   "opus - best for everyday complex tasks"}));
  EXPECT_EQ(model_lines(engine_catalogue(*v, engine("Codex"), kCatalogueNow)),
            Lines{"default - Codex default model (mid)"});
  EXPECT_EQ(model_lines(engine_catalogue(*v, engine("Gemini"), kCatalogueNow)), Lines{"default - engine default"});
  // Configured models replace the built-in list entirely, even for an engine that has one.
  EXPECT_EQ(model_lines(engine_catalogue(*v, engine("Claude Code", "x", {"m1", "m2"}), kCatalogueNow)),
            (Lines{"m1 - configured model", "m2 - configured model"}));

  struct Case {
    std::string stored;
    Lines models;
  };
  // Only the first list is usable. An empty list, an entry without a description, a description
  // that is a number and text that is not JSON each fall back to the configured model, so one bad
  // entry discards the stored list. An empty description is valid and leaves the bare name.
  const Case cases[] = {
      {R"([{"value":"o","name":"Opus","description":"best"},{"value":"h","name":"Haiku","description":""}])",
       {"o - Opus best", "h - Haiku"}},
      {"[]", {"m1 - configured model"}},
      {R"([{"value":"o","name":"Opus"}])", {"m1 - configured model"}},
      {R"([{"value":"o","name":"Opus","description":1}])", {"m1 - configured model"}},
      {"not json", {"m1 - configured model"}},
  };
  for (const auto& c : cases) {
    // The key is "models:" followed by the engine's name, so it must match the name passed below.
    // Each pass overwrites the value of the one before.
    ASSERT_TRUE(v->core.store.set_kv("models:Mine", c.stored));
    EXPECT_EQ(model_lines(engine_catalogue(*v, engine("Mine", "x", {"m1"}), kCatalogueNow)), c.models) << c.stored;
  }
}

TEST(AgentsCatalogue, QuotaLabelsAndUnavailability) {
  auto v = catalogue_view();
  auto& store = v->core.store;
  auto claude = engine("Claude Code");
  auto codex = engine("Codex", "npx", {});
  // The command is plain `npx`, so only the argument can reveal the kind, and its capitals check
  // that case does not matter.
  codex.spec.args = {"@zed-industries/CODEX-acp"};

  // The store always lists the user's own Claude Code login; there is no Codex account.
  auto e = engine_catalogue(*v, claude, kCatalogueNow);
  EXPECT_EQ(e.quota, "1 account, quota not reported");
  EXPECT_EQ(e.unavailable, std::nullopt);
  e = engine_catalogue(*v, codex, kCatalogueNow);
  EXPECT_EQ(e.quota, "your Codex login, quota not reported");
  EXPECT_EQ(e.unavailable, std::nullopt);

  // Headroom 0.5 and 0.25: the best is 50%, with the reset of its binding window.
  ASSERT_TRUE(store.set_accounts({
      catalogue_account(1, "claude",
              {{"five_hour", {0.5, kCatalogueNow + 3600, "allowed"}}, {"seven_day", {0.1, kCatalogueNow + 90000, ""}}}),
      catalogue_account(2, "claude", {{"five_hour", {0.75, kCatalogueNow + 60, "allowed"}}}),
  }));
  // For acct1 the five_hour window binds, because seven_day still has 90% left. Its reset is 3600
  // seconds away, hence "1h 00m". The reset 60 seconds away belongs to acct2, which has less left,
  // and must not be shown.
  EXPECT_EQ(engine_catalogue(*v, claude, kCatalogueNow).quota, "2 accounts, best 50% left, resets in 1h 00m");

  // Every Claude account out of quota.
  auto out1 = catalogue_account(1, "claude");
  // These accounts carry no windows, so exhausted_until alone decides. The one that returns first
  // is named: 600 seconds for acct2 gives "10m", against two hours for acct1.
  out1.exhausted_until = kCatalogueNow + 7200;
  auto out2 = catalogue_account(2, "claude");
  out2.exhausted_until = kCatalogueNow + 600;
  ASSERT_TRUE(store.set_accounts({out1, out2}));
  e = engine_catalogue(*v, claude, kCatalogueNow);
  // The quota text is dropped when the reason for being unavailable is set.
  EXPECT_EQ(e.quota, std::nullopt);
  EXPECT_EQ(e.unavailable, "every Claude Code account is out of quota, acct2 is back in 10m");
  // Codex is not affected by Claude accounts.
  EXPECT_EQ(engine_catalogue(*v, codex, kCatalogueNow).unavailable, std::nullopt);
}

TEST(AgentsCatalogue, AccountKindComesFromTheCommandLine) {
  struct Case {
    std::string name, command;
    std::vector<std::string> args;
    std::string kind;
  };
  // Case is ignored, and both the command's path and its arguments count. The name does not: an
  // engine called "Codex" that runs another agent is "claude", which is also the answer when
  // nothing matches.
  const Case cases[] = {
      {"Mine", "/opt/CoDeX/bin/run", {}, "codex"},
      {"Mine", "npx", {"-y", "@zed-industries/codex-acp"}, "codex"},
      {"Codex", "npx", {"other-agent"}, "claude"},
      {"Claude Code", "claude-code-acp", {}, "claude"},
  };
  for (const auto& c : cases) {
    vn_engine::EngineSpec spec;
    spec.name = c.name;
    spec.command = c.command;
    spec.args = c.args;
    EXPECT_EQ(account_kind_of(spec), c.kind) << c.command;
  }
}

TEST(TimeUntilLabel, Cases) {
  struct Case {
    int64_t d;
    std::string label;
  };
  // Parts are cut off, not rounded: 59 seconds is "in 0m" and 86399 is "in 23h 59m". Minutes after
  // an hour take two digits, hours after a day do not: 90000 is 86400 + 3600, so "in 1d 1h". Zero
  // and past times both read "now".
  const Case cases[] = {{-5, "now"},           {0, "now"},          {59, "in 0m"},
                        {61, "in 1m"},         {3600, "in 1h 00m"}, {3600 + 5 * 60, "in 1h 05m"},
                        {86399, "in 23h 59m"}, {86400, "in 1d 0h"}, {90000, "in 1d 1h"}};
  for (const auto& c : cases) EXPECT_EQ(time_until_label(kCatalogueNow + c.d, kCatalogueNow), c.label) << c.d;
}

TEST(Clocks, AreUnixTime) {
  // Seconds must be read before milliseconds, or the lower bound below could fail when a second
  // passes between the two calls. The upper bound leaves five seconds for a slow machine.
  int64_t secs = now_secs();
  int64_t millis = now_millis();
  EXPECT_GT(secs, 1'600'000'000);
  EXPECT_GE(millis / 1000, secs);
  EXPECT_LE(millis / 1000, secs + 5);
}

}  // namespace
}  // namespace vendrel::agents

namespace vendrel::agents::context {
namespace {

using vn_core::store::Message;
using vn_core::store::Store;

Message message(std::string role, std::string kind, std::string body) {
  Message m;
  m.role = std::move(role);
  m.kind = std::move(kind);
  m.body = vn::Json::parse(body);
  return m;
}

TEST(SessionBrief, TaskBranchOrFolderAndTheLatestRun) {
  auto store = *Store::in_memory();
  auto project = *store.add_project("/tmp/p", "p", "main");
  auto bot = *store.create_bot("Ada", "");
  auto branch =
      *store.create_session(project, bot, "s", "Fix login\r\nmore detail", "feat", "main", "/w", "");
  auto plain = *store.create_session(project, bot, "s", "  Tidy  ", "", "", "/p", "");

  // The last delegated message is not the last finished one, so the brief has to pick by position
  // and not by status.
  std::vector<Message> messages = {
      message("bot", "delegated", R"({"engine":"Codex","model":"gpt","status":"done"})"),
      message("bot", "text", R"({"text":"hi"})"),
      message("bot", "delegated", R"({"engine":"Claude Code","status":"running"})"),
  };
  // Only the first line of the task is kept. The running entry has no model, which leaves two
  // spaces between the dot and the status.
  EXPECT_EQ(session_brief(store, branch, messages),
            "Session brief:\n- Task: Fix login\n\n- Branch: feat (base main)\n"
            "- Latest engine run: Claude Code ·  (running)");
  // An empty branch name selects the folder line, blanks around the task are trimmed, and without
  // messages the run line is left out.
  EXPECT_EQ(session_brief(store, plain, {}),
            "Session brief:\n- Task: Tidy\n- Folder: a plain folder, no git branch");
  // An unknown session id is no error: task and branch are omitted, while the run line still comes
  // from the messages passed in.
  EXPECT_EQ(session_brief(store, 999, {messages[0]}),
            "Session brief:\n- Latest engine run: Codex · gpt (done)");
}

TEST(ContextReaders, KvU64AndTokenLabels) {
  auto store = *Store::in_memory();
  struct Case {
    std::optional<std::string> stored;
    std::optional<uint64_t> value;
  };
  // One leading plus is accepted, blanks and a minus are not. The two long numbers are the largest
  // uint64_t and one more, which must give no value instead of wrapping to 0.
  const Case cases[] = {
      {"42000", 42000},
      {"+7", 7},
      {" 7", std::nullopt},
      {"-7", std::nullopt},
      {"7 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Each case gets a key of its own, so the last one reads a key that was never written.
  int i = 0;
  for (const auto& c : cases) {
    auto key = fmt::format("k{}", i++);
    if (c.stored) {
      ASSERT_TRUE(store.set_kv(key, *c.stored));
    }
    EXPECT_EQ(kv_u64(store, key), c.value) << (c.stored ? *c.stored : "missing");
  }
  // Context size is kept under "ctx:" plus the session id, so session 6 has no reading.
  ASSERT_TRUE(store.set_kv("ctx:5", "1234"));
  EXPECT_EQ(context_tokens(store, 5), 1234u);
  EXPECT_EQ(context_tokens(store, 6), std::nullopt);

  // From 1000 on, the count is rounded to the nearest thousand: 1499 gives "1k" and 1500 gives
  // "2k".
  const std::pair<uint64_t, std::string_view> labels[] = {{0, "0"},     {999, "999"}, {1000, "1k"},
                                                          {1499, "1k"}, {1500, "2k"}, {42000, "42k"}};
  for (const auto& [n, label] : labels) EXPECT_EQ(token_label(n), label) << n;
}

}  // namespace
}  // namespace vendrel::agents::context
