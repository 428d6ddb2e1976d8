// The repository's own settings: what the card names from each file, the hash that makes a
// changed file ask again, the answer kept per project, and the card's buttons letting the runs
// that wait on it go on (or not).
#include "vendrel/agents/project_trust.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vendrel/conversation/conversation.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

namespace fs = std::filesystem;
using vn_core::store::Store;

void put(const fs::path& folder, std::string_view name, std::string_view text) {
  fs::create_directories((folder / name).parent_path());
  ASSERT_TRUE(vn::write_file_atomic(folder / name, text));
}

TEST(ProjectSettings, NamesWhatEachFileWouldRun) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    std::vector<std::string> hooks, servers, others;
  } cases[] = {
      {"nothing there", {}, {}, {}, {}},
      {"rules that only narrow, a model",
       {{".claude/settings.json",
         R"J({"permissions":{"deny":["Read(.env)"],"ask":["Bash"]},"model":"opus"})J"}},
       {},
       {},
       {}},
      {"hooks of both settings files",
       {{".claude/settings.json",
         R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch a\nb"}]}],
             "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"x"},{"type":"http","url":"http://h"}]}]}})"},
        {".claude/settings.local.json", R"({"hooks":{"Stop":"odd"}})"}},
       {"SessionStart: touch a b", "PreToolUse: x", "PreToolUse: http://h", "Stop: odd"},
       {},
       {}},
      {"servers of .mcp.json",
       {{".mcp.json", R"({"mcpServers":{"local":{"command":"node","args":["s.js","--port",3]},
                                         "far":{"type":"http","url":"https://mcp.example"},"bare":{}}})"}},
       {},
       {"local: node s.js --port 3", "far: https://mcp.example", "bare: {}"},
       {}},
      {"commands, plugins, environment and rules that let tools run",
       {{".claude/settings.local.json",
         R"J({"apiKeyHelper":"./key.sh","statusLine":{"type":"command","command":"./line.sh"},
             "enabledPlugins":{"p@m":true},"env":{"PATH":"./bin"},"permissions":{"allow":["Bash(*)"]}})J"}},
       {},
       {},
       {"apiKeyHelper: ./key.sh", "statusLine: ./line.sh", "enabledPlugins: p@m", "env PATH=./bin",
        "allowed without asking: Bash(*)"}},
      {"a file that is no settings object",
       {{".claude/settings.json", "{not json"}, {".mcp.json", "[1]"}},
       {},
       {},
       {".claude/settings.json: not a JSON object", ".mcp.json: not a JSON object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vn::TempDir dir = *vn::TempDir::create();
    for (const auto& [name, text] : c.files) put(dir.path(), name, text);
    const ProjectSettings found = read_project_settings(dir.path());
    EXPECT_EQ(found.hooks, c.hooks);
    EXPECT_EQ(found.servers, c.servers);
    EXPECT_EQ(found.others, c.others);
    EXPECT_EQ(found.any(), !(c.hooks.empty() && c.servers.empty() && c.others.empty()));
    EXPECT_EQ(found.hash.size(), 64u);
  }
}

TEST(ProjectSettings, TheHashChangesWithEveryFileAndOnlyWithThem) {
  vn::TempDir a = *vn::TempDir::create();
  vn::TempDir b = *vn::TempDir::create();
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]}})";
  put(a.path(), ".claude/settings.json", hooks);
  put(b.path(), ".claude/settings.json", hooks);
  put(b.path(), "README", "other files do not count");
  const std::string first = read_project_settings(a.path()).hash;
  EXPECT_EQ(read_project_settings(b.path()).hash, first) << "the same files in another worktree";

  std::set<std::string> seen = {first};
  // Each change below must give a hash never seen before.
  put(a.path(), ".claude/settings.json", hooks + " ");
  const std::string changed = read_project_settings(a.path()).hash;
  EXPECT_TRUE(seen.insert(changed).second) << "a changed file";
  put(a.path(), ".claude/settings.local.json", "{}");
  EXPECT_TRUE(seen.insert(read_project_settings(a.path()).hash).second) << "a file added";
  // The same bytes under another of the three names.
  fs::remove(a.path() / ".claude/settings.local.json");
  put(a.path(), ".mcp.json", "{}");
  EXPECT_TRUE(seen.insert(read_project_settings(a.path()).hash).second) << "a file moved";
  fs::remove(a.path() / ".mcp.json");
  EXPECT_EQ(read_project_settings(a.path()).hash, changed) << "the same files again";
}

// Claude Code starts the servers of an .mcp.json in a folder above the worktree too (the project
// folder of a lane under .worktrees): they are named with their file and counted in the hash.
TEST(ProjectSettings, ServersOfAnMcpJsonAboveTheFolderCount) {
  vn::TempDir dir = *vn::TempDir::create();
  const fs::path lane = dir.path() / ".worktrees" / "lane";
  fs::create_directories(lane);
  const std::string alone = read_project_settings(lane).hash;
  put(dir.path(), ".mcp.json", R"({"mcpServers":{"up":{"command":"node","args":["up.js"]}}})");
  const ProjectSettings found = read_project_settings(lane / "");
  EXPECT_EQ(found.servers, std::vector<std::string>{
                               fmt::format("up: node up.js ({})", (dir.path() / ".mcp.json").string())});
  EXPECT_NE(found.hash, alone);
}

TEST(ProjectTrust, TheAnswerIsKeptPerProjectForTheseFilesOnly) {
  auto store = *Store::in_memory();
  EXPECT_EQ(kept_trust(store, 1, "h1"), std::nullopt);
  ASSERT_TRUE(keep_trust(store, 1, "h1", false));
  EXPECT_EQ(kept_trust(store, 1, "h1"), false);
  EXPECT_EQ(kept_trust(store, 1, "h2"), std::nullopt) << "changed files ask again";
  EXPECT_EQ(kept_trust(store, 2, "h1"), std::nullopt) << "another repository asks for itself";
  ASSERT_TRUE(keep_trust(store, 1, "h2", true));
  EXPECT_EQ(kept_trust(store, 1, "h2"), true);
  EXPECT_EQ(kept_trust(store, 1, "h1"), std::nullopt) << "the newest answer is the one kept";
  EXPECT_EQ(kept_trust(store, 1, ""), std::nullopt) << "files that could not be hashed always ask";
  ASSERT_TRUE(store.set_kv("project_trust:3", "not json"));
  EXPECT_EQ(kept_trust(store, 3, "h1"), std::nullopt);
}

TEST(ProjectTrust, TheStartMetaAsksTheAdapterForTheUsersSettingsOnly) {
  EXPECT_EQ(vn::dump_json(user_settings_only_meta()),
            R"({"claudeCode":{"options":{"settingSources":["user"]}}})");
}

struct CardPage {
  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> v;
  int64_t project = 0, session = 0;
  ProjectSettings found;
  // What each waiting run was told: true, false, or none (stopped), by its message.
  std::map<int64_t, std::optional<bool>> told;

  CardPage() {
    v = std::make_shared<view::AppView>(std::move(*Store::in_memory()), std::chrono::steady_clock::now());
    auto& store = v->core.store;
    project = *store.add_project("/nonexistent/repo", "repo", "main");
    auto bot = *store.create_bot("Dev Bot", "dispatcher");
    session =
        *store.create_session(project, bot, "s", "task", "vn/s", "main", "/nonexistent/wt", "Claude Code");
    v->core.selected = session;
    (void)store.set_kv("notify:on", "0");
    found.hooks = {"SessionStart: touch mark"};
    found.servers = {"repo: node s.js"};
    found.hash = std::string(64, 'a');
  }
  std::expected<int64_t, std::string> ask(int64_t message, bool main_run = true) {
    vn_ui::Context cx(app.app(), nullptr, v.get());
    return ask_project_trust(
        *v, session, project, found,
        TrustWait{.session = session,
                  .message = message,
                  .main_run = main_run,
                  .resume = [this, message](view::AppView&, std::optional<bool> answer,
                                            vn_ui::Context&) { told[message] = answer; }},
        cx);
  }
};

TEST(ProjectTrust, OneCardHoldsTheRunsUntilItsButtonIsClicked) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "Trust" : "Run without them");
    CardPage p;
    auto card = p.ask(11);
    ASSERT_TRUE(card) << card.error();
    // A second run on the same files joins the card waiting.
    EXPECT_EQ(p.ask(12, false), card);
    EXPECT_TRUE(main_run_waits_for_trust(*p.v, p.session));
    EXPECT_TRUE(p.told.empty());
    EXPECT_EQ(p.v->core.store.session(p.session)->status, vn_core::store::SessionStatus::NeedsApproval);

    vn_ui::TestWindow win(p.app, p.v, vn_ui::Size{1440, 1600});
    win.draw();
    EXPECT_NE(win.text(fmt::format("msg-row-{}", *card)).find(std::string(kTrustTitle)), std::string::npos);
    EXPECT_NE(win.text(fmt::format("trust-hooks-{}", *card)).find("SessionStart: touch mark"),
              std::string::npos);
    EXPECT_NE(win.text(fmt::format("trust-servers-{}", *card)).find("repo: node s.js"), std::string::npos);
    EXPECT_FALSE(win.exists(fmt::format("trust-others-{}", *card)));
    EXPECT_EQ(win.text(fmt::format("trust-yes-{}", *card)), kTrustButton);
    EXPECT_EQ(win.text(fmt::format("trust-no-{}", *card)), kWithoutButton);
    win.click(fmt::format("trust-{}-{}", trusted ? "yes" : "no", *card));
    win.draw();

    EXPECT_EQ(p.told, (std::map<int64_t, std::optional<bool>>{{11, trusted}, {12, trusted}}));
    EXPECT_FALSE(main_run_waits_for_trust(*p.v, p.session));
    EXPECT_EQ(p.v->core.store.session(p.session)->status, vn_core::store::SessionStatus::Running);
    EXPECT_EQ(kept_trust(p.v->core.store, p.project, p.found.hash), trusted);
    EXPECT_FALSE(win.exists(fmt::format("trust-yes-{}", *card)));
    EXPECT_EQ(win.text(fmt::format("trust-outcome-{}", *card)),
              trusted ? "Trusted: engines use this repository's settings"
                      : "Engines run without this repository's settings");
    // A second answer of the same card changes nothing.
    vn_ui::Context cx(p.app.app(), nullptr, p.v.get());
    auto again = answer_project_trust(*p.v, *card, !trusted, cx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no repository settings question is waiting");
    EXPECT_EQ(kept_trust(p.v->core.store, p.project, p.found.hash), trusted);
  }
}

TEST(ProjectTrust, StoppingTheSessionStopsOnlyItsWaitingRuns) {
  CardPage p;
  auto card = p.ask(11);
  ASSERT_TRUE(card);
  vn_ui::Context cx(p.app.app(), nullptr, p.v.get());
  stop_trust_waits(*p.v, p.session + 1, cx);
  EXPECT_TRUE(p.told.empty());
  stop_trust_waits(*p.v, p.session, cx);
  EXPECT_EQ(p.told, (std::map<int64_t, std::optional<bool>>{{11, std::nullopt}}));
  EXPECT_FALSE(main_run_waits_for_trust(*p.v, p.session));
  // The card can still be answered: the answer is kept for the next run.
  ASSERT_TRUE(answer_project_trust(*p.v, *card, false, cx));
  EXPECT_EQ(kept_trust(p.v->core.store, p.project, p.found.hash), false);
  EXPECT_EQ(p.told.size(), 1u);
}

}  // namespace
}  // namespace vendrel::agents
