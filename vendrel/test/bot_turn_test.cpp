// Bot turns: the context limit and restart rule, the brief a conversation starts over from, the
// per-turn MCP configuration file, and whole turns on a headless main thread with a scripted
// claude on PATH that records what it was given.
#include "vendrel/agents/bot_turn.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::agents {
namespace {

using namespace std::chrono_literals;
using vn_core::store::SessionStatus;
using vn_core::store::Store;
namespace fs = std::filesystem;

std::string turn_read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(BotContext, LimitAndRestartRule) {
  struct Limit {
    std::optional<uint64_t> window;
    uint64_t limit;
  };
  for (const auto& c : {Limit{std::nullopt, 200000}, Limit{0, 200000}, Limit{1000000, 200000},
                        Limit{100000, 60000}, Limit{333333, 199999}}) {
    EXPECT_EQ(context_limit(c.window), c.limit) << (c.window ? *c.window : 0);
  }
  struct Restart {
    std::optional<uint64_t> ctx;
    uint64_t base;
    uint64_t limit;
    bool restart;
  };
  const Restart cases[] = {
      {199999, 150000, 200000, false}, {200000, 150000, 200000, true},   {200000, 160000, 200000, false},
      {210000, 160000, 200000, true},  {std::nullopt, 0, 200000, false}, {60000, 0, 60000, true},
      {59999, 0, 60000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_restart(c.ctx, c.base, c.limit), c.restart)
        << (c.ctx ? *c.ctx : 0) << " base " << c.base << " limit " << c.limit;
  }
}

TEST(BotContext, RecentMessagesKeepTheNewestTwentyTextsCutTo600Characters) {
  std::vector<vn_core::store::Message> messages;
  auto add = [&](std::string role, std::string kind, vn::Json body) {
    vn_core::store::Message m;
    m.role = std::move(role);
    m.kind = std::move(kind);
    m.body = std::move(body);
    messages.push_back(std::move(m));
  };
  for (int i = 0; i < 25; ++i) add(i % 2 ? "bot" : "user", "text", {{"text", fmt::format("m{}", i)}});
  add("system", "text", {{"text", "a note"}});
  add("bot", "run", {{"text", "a run"}});
  add("user", "text", vn::Json::object());
  // 700 two-byte characters: the cut counts characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "\xC3\xA9";
  add("bot", "text", {{"text", long_text}});

  const std::string recent = recent_messages(messages);
  std::vector<std::string> lines;
  std::stringstream in(recent);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 20u) << recent;
  EXPECT_EQ(lines.front(), "bot: m7");
  EXPECT_EQ(lines[17], "user: m24");
  EXPECT_EQ(lines[18], "user: ");
  EXPECT_EQ(lines[19], "bot: " + long_text.substr(0, 1200));
  EXPECT_EQ(recent.find("a note"), std::string::npos);
  EXPECT_EQ(recent.find("a run"), std::string::npos);
}

TEST(BotMcpConfig, ProjectServersFollowTheWorkbenchAndReplaceASameNamedEntryInPlace) {
  vn_core::mcp_servers::McpServer docs;
  docs.name = "docs";
  docs.transport = "http";
  docs.url = "https://docs.example/mcp";
  vn_core::mcp_servers::McpServer vn = docs;
  vn.name = "vn";
  vn.url = "https://other.example/mcp";
  const vn_core::mcp_servers::SecretBackend none{
      .get = [](std::string_view) { return std::optional<std::string>(); },
      .set = [](std::string_view, std::string_view) { return vn::Status(); },
      .refresh = [](vn_core::oauth::OAuthState&) { return vn::Result<bool>(false); },
  };

  auto own = vn::Json::parse(mcp_config_text("http://127.0.0.1:9/mcp/bot/3", "tok", 1, {}, none));
  ASSERT_EQ(own["mcpServers"].size(), 1u);
  EXPECT_NE(own["mcpServers"]["vn"].dump().find("http://127.0.0.1:9/mcp/bot/3"), std::string::npos);
  EXPECT_NE(own["mcpServers"]["vn"].dump().find("tok"), std::string::npos);

  const std::string text = mcp_config_text("http://127.0.0.1:9/mcp/bot/3", "tok", 1, {docs, vn}, none);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  auto doc = vn::Json::parse(text);
  std::vector<std::string> names;
  for (const auto& [name, entry] : doc["mcpServers"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"vn", "docs"}));
  EXPECT_NE(doc["mcpServers"]["vn"].dump().find("other.example"), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1:9"), std::string::npos);
}

TEST(BotMcpConfig, PrivateFileIsNewWithMode0600AndStaleOnesGoAtStartUp) {
  vn::TempDir tmp = *vn::TempDir::create();
  const fs::path data = tmp.path() / "data";
  const fs::path path = bot_mcp_path(data, 7);
  EXPECT_EQ(path, data / "run" / "bot-mcp-7.json");

  ASSERT_TRUE(write_private_file(path, R"({"a":1})"));
  EXPECT_EQ(turn_read(path), R"({"a":1})");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(data / "run"), 0700);

  // A file of wider mode at the path is replaced by a new private file, not written into.
  ASSERT_TRUE(::chmod(path.c_str(), 0644) == 0);
  ASSERT_TRUE(write_private_file(path, "second"));
  EXPECT_EQ(turn_read(path), "second");
  EXPECT_EQ(mode_of(path), 0600);
  // Nothing else is left in the folder by the temp name.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "run"), fs::directory_iterator()), 1);

  // A folder that cannot be made gives the system's text.
  test::write_file(tmp.path() / "file", "x");
  auto failed = write_private_file(tmp.path() / "file" / "run" / "bot-mcp-1.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(fmt::format("{:#}", failed.error()).find("Not a directory"), std::string::npos);

  test::write_file(data / "run" / "bot-mcp-9.json", "{}");
  test::write_file(data / "run" / "keep.txt", "x");
  remove_stale_bot_configs(data);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(data / "run" / "bot-mcp-9.json"));
  EXPECT_TRUE(fs::exists(data / "run" / "keep.txt"));
}

// claude stands in as a script: each run records its arguments, standard input, its MCP
// configuration file and that file's mode under log/, then answers with a conversation id and one
// text. FAKE_CLAUDE_FAIL_FIRST makes the first run (with FAKE_CLAUDE_FAIL_ALL every run) fail
// with that result, after the rate-limit reading FAKE_CLAUDE_READING when it is set.
constexpr const char* kFakeClaude = R"(
log="$FAKE_CLAUDE_LOG"
n=$(ls "$log" | grep -c '\.stdin$')
for a in "$@"; do printf '%s\n' "$a"; done > "$log/$n.args"
cfg=""; prev=""
for a in "$@"; do [ "$prev" = "--mcp-config" ] && cfg="$a"; prev="$a"; done
stat -c %a "$cfg" > "$log/$n.mode"
cp "$cfg" "$log/$n.config"
cat > "$log/$n.stdin"
echo '{"type":"system","subtype":"init","session_id":"conv-'$n'"}'
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"answer '$n'"}],"usage":{"input_tokens":5}}}'
if [ -n "$FAKE_CLAUDE_FAIL_FIRST" ] && { [ "$n" = 0 ] || [ -n "$FAKE_CLAUDE_FAIL_ALL" ]; }; then
  [ -n "$FAKE_CLAUDE_READING" ] && echo '{"type":"rate_limit_event","rate_limit_info":'"$FAKE_CLAUDE_READING"'}'
  echo '{"type":"result","result":"'"$FAKE_CLAUDE_FAIL_FIRST"'","is_error":true}'
else
  echo '{"type":"result","result":"answer","is_error":false}'
fi
)";

class BotTurnStart : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = test::use_fake_claude(env_, tmp_.path(), kFakeClaude);
    auto store = Store::in_memory();
    ASSERT_TRUE(store);
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto [tx, rx] = vn::channel<AgentEvent>();
    view_->core.agents_tx = std::make_shared<AgentSender>(std::move(tx));
    rx_.emplace(std::move(rx));
    view_->core.mcp_server =
        view::McpEndpoint{.port = 4321, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
  }

  int64_t make_session(std::string_view base) {
    auto project = store().add_project(tmp_.path() / "work", "p", base);
    auto bot = store().create_bot("Ada", "");
    auto id =
        store().create_session(*project, *bot, "s", "task", "feat", base, tmp_.path() / "work", "Codex");
    EXPECT_TRUE(id);
    return *id;
  }

  Store& store() { return view_->core.store; }

  void start(int64_t session, std::string text,
             std::vector<std::pair<std::string, std::string>> images = {}) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    start_bot_turn(*view_, session, std::move(text), std::move(images), false, cx);
  }

  // Applies agent events on this (main) thread until `turns` turns have ended.
  void run_turns(int turns) {
    vn_ui::Context cx(app_.app(), nullptr, view_.get());
    while (turns > 0) {
      auto e = rx_->recv_timeout(20s);
      ASSERT_TRUE(e) << "no agent event";
      if (std::holds_alternative<event::TurnEnded>(e->value)) --turns;
      handle_agent_event(*view_, std::move(*e), cx);
    }
  }

  std::vector<std::string> texts(int64_t session, std::string_view role) {
    std::vector<std::string> out;
    auto messages = store().messages(session);
    EXPECT_TRUE(messages);
    if (!messages) return out;
    for (const auto& m : *messages) {
      if (m.role == role) out.push_back(m.body.value("text", ""));
    }
    return out;
  }
  std::vector<std::string> events(int64_t session) {
    std::vector<std::string> out;
    auto list = store().events(session);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& e : *list) out.push_back(e.text);
    }
    return out;
  }
  std::string kv(std::string_view key) { return store().get_kv(key)->value_or("<none>"); }

  vn::TempDir tmp_ = *vn::TempDir::create();
  fs::path log_;
  test::ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn::Receiver<AgentEvent>> rx_;
};

TEST_F(BotTurnStart, ATurnRunsClaudeWithThePromptAndAPrivateConfigThatIsGoneAfter) {
  const int64_t s = make_session("main");
  start(s, "hello");
  EXPECT_TRUE(view_->bots.thinking.contains(s));
  ASSERT_TRUE(view_->bots.bot_turns.contains(s));
  EXPECT_EQ(view_->bots.bot_turns[s]->text, "hello");
  EXPECT_EQ(view_->bots.bot_turns[s]->account, 1);
  const std::string& prompt = view_->bots.bot_prompts[s];
  EXPECT_TRUE(
      prompt.starts_with("[vendrel] Engines and quota right now (use this, not what you saw earlier):\n"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with(std::string(kBotGuidance) + "hello")) << prompt;
  run_turns(1);

  EXPECT_EQ(turn_read(log_ / "0.stdin"), prompt);
  EXPECT_EQ(turn_read(log_ / "0.mode"), "600\n");
  const std::string args = turn_read(log_ / "0.args");
  EXPECT_NE(args.find((tmp_.path() / "data" / "run" / fmt::format("bot-mcp-{}.json", s)).string()),
            std::string::npos);
  EXPECT_EQ(args.find("--resume"), std::string::npos);
  EXPECT_FALSE(fs::exists(bot_mcp_path(tmp_.path() / "data", s)));
  // The turn had a token of its own for its own session's key, on no command line, and revoked
  // once the turn was over.
  auto config = vn::parse_json(turn_read(log_ / "0.config"));
  ASSERT_TRUE(config) << turn_read(log_ / "0.config");
  const vn::Json& vn_entry = (*config)["mcpServers"]["vn"];
  EXPECT_EQ(vn_entry["url"], fmt::format("http://127.0.0.1:4321/mcp/bot/{}", s));
  const std::string bearer = vn_entry["headers"].value("Authorization", "");
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  const std::string token = bearer.substr(7);
  ASSERT_EQ(token.size(), vn_core::mcp::Tokens::kLength);
  EXPECT_EQ(args.find(token), std::string::npos);
  EXPECT_FALSE(view_->core.mcp_server->tokens->admits(fmt::format("bot/{}", s), bearer));
  EXPECT_EQ(view_->core.mcp_server->tokens->size(), 0u);

  EXPECT_EQ(texts(s, "bot"), (std::vector<std::string>{"answer 0"}));
  EXPECT_EQ(kv(fmt::format("bot_session:{}", s)), "conv-0");
  EXPECT_FALSE(view_->bots.thinking.contains(s));
  EXPECT_EQ(events(s), (std::vector<std::string>{"Ada is thinking"}));

  // The next turn resumes the conversation and, having its context, gets no brief.
  start(s, "again");
  run_turns(1);
  const std::string second = turn_read(log_ / "1.args");
  EXPECT_NE(second.find("--resume\nconv-0\n"), std::string::npos) << second;
  EXPECT_FALSE(turn_read(log_ / "1.stdin").starts_with("[Tarrowind]"));
  // A token of its own, too.
  EXPECT_EQ(turn_read(log_ / "1.config").find(token), std::string::npos);
  EXPECT_EQ(view_->core.mcp_server->tokens->size(), 0u);
}

// The secrets of the project's servers come from a keyring that waits (for its unlock prompt):
// the start returns at once with the bot thinking, the state document is answered meanwhile, and
// claude runs with the secret once the keyring has answered, off the window's thread.
TEST_F(BotTurnStart, AKeyringThatWaitsHoldsUpNeitherTheStartNorTheWindow) {
  const int64_t s = make_session("main");
  vn_core::mcp_servers::McpServer docs;
  docs.name = "docs";
  docs.transport = "http";
  docs.url = "https://docs.example/mcp";
  docs.headers = {"Authorization"};
  ASSERT_TRUE(store().set_project_mcp(store().session(s)->project_id, {docs}));
  struct Keyring {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::thread::id> asked_on;
    bool released = false;
  };
  auto keyring = std::make_shared<Keyring>();
  view_->core.secrets =
      std::make_shared<const vn_core::mcp_servers::SecretBackend>(vn_core::mcp_servers::SecretBackend{
          .get = [keyring](std::string_view) -> std::optional<std::string> {
            std::unique_lock lock(keyring->mu);
            keyring->asked_on = std::this_thread::get_id();
            keyring->cv.notify_all();
            keyring->cv.wait_for(lock, 30s, [&] { return keyring->released; });
            return "Bearer from-keyring";
          },
          .set = [](std::string_view, std::string_view) { return vn::Status(); },
          .refresh = [](vn_core::oauth::OAuthState&) { return vn::Result<bool>(false); },
      });

  start(s, "hello");
  EXPECT_TRUE(view_->bots.thinking.contains(s));
  {
    std::unique_lock lock(keyring->mu);
    ASSERT_TRUE(keyring->cv.wait_for(lock, 30s, [&] { return keyring->asked_on.has_value(); }))
        << "the keyring was never asked";
    EXPECT_NE(*keyring->asked_on, std::this_thread::get_id())
        << "the keyring was asked on the window's thread";
  }
  EXPECT_FALSE(fs::exists(log_ / "0.stdin")) << "claude ran before the secret arrived";
  auto state = vn::parse_json(view_->state_json());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["bots_thinking"], vn::Json::array({s}));
  {
    std::lock_guard lock(keyring->mu);
    keyring->released = true;
  }
  keyring->cv.notify_all();
  run_turns(1);
  auto config = vn::parse_json(turn_read(log_ / "0.config"));
  ASSERT_TRUE(config) << turn_read(log_ / "0.config");
  EXPECT_EQ((*config)["mcpServers"]["docs"]["headers"]["Authorization"], "Bearer from-keyring");
  EXPECT_EQ(texts(s, "bot"), (std::vector<std::string>{"answer 0"}));
}

TEST_F(BotTurnStart, AMessageWhileThinkingIsQueuedAndRunsNextWithItsImages) {
  const int64_t s = make_session("main");
  start(s, "first");
  test::write_file(tmp_.path() / "shot.png", "PNG");
  // An image over the attachment limit is not sent.
  const fs::path big = tmp_.path() / "big.png";
  test::write_file(big, "");
  fs::resize_file(big, kMaxAttachmentBytes + 1);
  start(s, "second", {{"image/png", (tmp_.path() / "shot.png").string()}, {"image/gif", big.string()}});
  ASSERT_EQ(view_->bots.queued_messages[s].size(), 1u);
  EXPECT_TRUE(view_->bots.bot_prompts[s].ends_with("first"));
  run_turns(1);
  // The end of the first turn started the queued one.
  EXPECT_TRUE(view_->bots.thinking.contains(s));
  EXPECT_FALSE(view_->bots.queued_messages.contains(s));
  EXPECT_TRUE(view_->bots.bot_prompts[s].ends_with("second"));
  run_turns(1);
  EXPECT_FALSE(fs::exists(log_ / "2.stdin"));
  const std::string input = turn_read(log_ / "1.stdin");
  EXPECT_NE(input.find("\"media_type\":\"image/png\""), std::string::npos) << input;
  EXPECT_EQ(input.find("image/gif"), std::string::npos) << "the image over the limit was sent";
  EXPECT_NE(turn_read(log_ / "1.args").find("stream-json\n"), std::string::npos);
  EXPECT_EQ(texts(s, "bot"), (std::vector<std::string>{"answer 0", "answer 1"}));
}

TEST_F(BotTurnStart, AContextAtTheLimitStartsOverFromABrief) {
  const int64_t s = make_session("main");
  ASSERT_TRUE(store().add_message(s, "user", "text", {{"text", "build it"}}));
  ASSERT_TRUE(store().add_message(s, "bot", "text", {{"text", "on it"}}));
  ASSERT_TRUE(store().set_kv(fmt::format("bot_session:{}", s), "old-conv"));
  ASSERT_TRUE(store().set_kv(fmt::format("ctxwin:{}", s), "100000"));
  ASSERT_TRUE(store().set_kv(fmt::format("ctx:{}", s), "60000"));
  start(s, "next step");
  EXPECT_EQ(kv(fmt::format("bot_session:{}", s)), "");
  EXPECT_EQ(kv(fmt::format("ctx:{}", s)), "0");
  EXPECT_EQ(kv(fmt::format("ctxbase:pending:{}", s)), "1");
  // The state's prompt is the one before the brief.
  EXPECT_TRUE(view_->bots.bot_prompts[s].starts_with("[vendrel] Engines"));
  run_turns(1);
  const std::string input = turn_read(log_ / "0.stdin");
  EXPECT_TRUE(
      input.starts_with("[Tarrowind] This conversation was getting long, so it starts over from this "
                        "brief.\n\n"))
      << input;
  EXPECT_NE(input.find("\n\nThe last messages:\nuser: build it\nbot: on it\n\nNow:\n[vendrel] Engines"),
            std::string::npos)
      << input;
  EXPECT_EQ(turn_read(log_ / "0.args").find("--resume"), std::string::npos);
  const auto ev = events(s);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front(), "Bot context at 60k: new conversation from a brief");
  // The first reading after the restart becomes the new base.
  EXPECT_EQ(kv(fmt::format("ctxbase:{}", s)), "5");
}

TEST_F(BotTurnStart, BriefOrNotWithoutAResumeId) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> messages;  // role, kind
    bool lost_context;
  };
  const Case cases[] = {
      {{}, false},
      {{{"user", "text"}}, false},
      {{{"user", "text"}, {"bot", "run"}}, false},
      {{{"user", "text"}, {"bot", "text"}}, true},
  };
  for (const auto& c : cases) {
    const int64_t s = make_session("main");
    for (const auto& [role, kind] : c.messages)
      ASSERT_TRUE(store().add_message(s, role, kind, {{"text", "x"}}));
    start(s, "go");
    run_turns(1);
    const std::string input = turn_read(log_ / fmt::format("{}.stdin", &c - cases));
    EXPECT_EQ(input.starts_with("[Tarrowind] Your earlier context could not be loaded.\n\n"), c.lost_context)
        << input;
    EXPECT_EQ(input.starts_with("[Tarrowind]"), c.lost_context);
  }
}

TEST_F(BotTurnStart, APlainFolderGetsItsNote) {
  const int64_t s = make_session("");
  start(s, "go");
  EXPECT_TRUE(view_->bots.bot_prompts[s].starts_with(
      "[vendrel] This project is a plain folder, not a git repo. There are no worktrees here:"));
  EXPECT_NE(view_->bots.bot_prompts[s].find("runs without autopilot.\n\n[vendrel] Engines"),
            std::string::npos);
  run_turns(1);
}

TEST_F(BotTurnStart, ProblemsBeforeTheStartAreToldAndLeaveTheSessionIdleAndFailed) {
  const int64_t s = make_session("main");
  view_->core.mcp_server.reset();
  start(s, "hello");
  EXPECT_EQ(texts(s, "system"),
            (std::vector<std::string>{"The bot could not start: MCP server unavailable."}));
  EXPECT_FALSE(view_->bots.thinking.contains(s));
  EXPECT_FALSE(view_->bots.bot_turns.contains(s));
  // A new session whose bot never ran is not left "starting" for ever.
  EXPECT_EQ(store().session(s)->status, SessionStatus::Failed);

  // A session that cannot be read names the store's error.
  view_->core.mcp_server =
      view::McpEndpoint{.port = 4321, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
  start(9999, "hello");
  EXPECT_FALSE(view_->bots.thinking.contains(9999));

  // A data folder that cannot hold the per-turn file: the turn's job says so, and claude never runs.
  test::write_file(tmp_.path() / "data", "not a folder");
  start(s, "hello");
  run_turns(1);
  auto notes = texts(s, "system");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "The bot could not start: Not a directory");
  EXPECT_FALSE(view_->bots.thinking.contains(s));
  EXPECT_FALSE(fs::exists(log_ / "0.stdin"));
}

// A session whose project folder went (moved away with its worktrees): the bot is not started, and
// what is said is the banner's way out, not a new session, which that project would refuse too.
TEST_F(BotTurnStart, AProjectFolderThatIsGoneGivesTheBannersAdviceAndRunsNoClaude) {
  const fs::path repo = tmp_.path() / "repo";
  fs::create_directories(repo / ".worktrees" / "feat");
  auto project = store().add_project(repo, "repo", "main");
  auto bot = store().create_bot("Ada", "");
  ASSERT_TRUE(project && bot);
  auto s = store().create_session(*project, *bot, "s", "task", "feat", "main", repo / ".worktrees" / "feat", "Codex");
  ASSERT_TRUE(s);
  fs::rename(repo, tmp_.path() / "repo-moved");

  start(*s, "hello");
  EXPECT_EQ(texts(*s, "system"),
            (std::vector<std::string>{fmt::format(
                "The folder of project repo is gone: {}. Move it back there to go on with this session. If it "
                "was moved on purpose, add its new place as a project, start a new session there and archive "
                "this one.",
                repo.string())}));
  EXPECT_FALSE(view_->bots.thinking.contains(*s));
  EXPECT_FALSE(view_->bots.bot_turns.contains(*s));
  EXPECT_FALSE(fs::exists(log_ / "0.stdin"));
}

// What a session shows once its bot's turn is over: never "ready" after a turn that failed, and
// ready again once a turn of its bot goes through, unless something else had failed it.
TEST_F(BotTurnStart, ATurnThatFailedLeavesTheSessionFailedNeverReady) {
  struct Case {
    std::string name;
    SessionStatus before;
    bool failed_run_before;  // the session was failed by a run, not by its bot
    std::string how;         // "missing": no claude on PATH; "error": an error result; "" a good turn
    SessionStatus after;
    std::string event;  // the activity event that says why, if any
  };
  const std::vector<Case> cases = {
      {"claude missing, new session", SessionStatus::Starting, false, "missing", SessionStatus::Failed,
       "Bot could not run"},
      {"claude missing, session ready before", SessionStatus::Ready, false, "missing", SessionStatus::Failed,
       "Bot could not run"},
      {"an error result", SessionStatus::Starting, false, "error", SessionStatus::Failed, "Bot turn failed"},
      {"a good turn", SessionStatus::Starting, false, "", SessionStatus::Ready, ""},
      {"a good turn after a run failed", SessionStatus::Failed, true, "", SessionStatus::Failed, ""},
      {"waiting for approval is left alone", SessionStatus::NeedsApproval, false, "missing",
       SessionStatus::NeedsApproval, "Bot could not run"},
  };
  const std::string path = std::getenv("PATH");
  for (const auto& c : cases) {
    const int64_t s = make_session("main");
    ASSERT_TRUE(store().set_session_status(s, c.before));
    env_.set("PATH", c.how == "missing" ? (tmp_.path() / "empty").string() : path);
    env_.set("FAKE_CLAUDE_FAIL_FIRST", c.how == "error" ? std::optional<std::string>("Overloaded")
                                                        : std::optional<std::string>());
    start(s, "hello");
    run_turns(1);
    EXPECT_EQ(store().session(s)->status, c.after) << c.name;
    auto ev = events(s);
    if (c.event.empty()) {
      EXPECT_EQ(std::ranges::count_if(ev, [](const auto& e) { return e.starts_with("Bot "); }), 0) << c.name;
    } else {
      EXPECT_NE(std::ranges::find(ev, c.event), ev.end()) << c.name;
    }
    for (const auto& f : fs::directory_iterator(log_)) fs::remove(f.path());
  }

  // The same session: the bot could not run, then it could.
  env_.set("FAKE_CLAUDE_FAIL_FIRST", std::nullopt);
  const int64_t s = make_session("main");
  env_.set("PATH", (tmp_.path() / "empty").string());
  start(s, "hello");
  run_turns(1);
  ASSERT_EQ(store().session(s)->status, SessionStatus::Failed);
  env_.set("PATH", path);
  start(s, "hello again");
  run_turns(1);
  EXPECT_EQ(store().session(s)->status, SessionStatus::Ready);
}

// A turn that failed for its account starts again once, on another account when there is one.
TEST_F(BotTurnStart, ATurnThatFailedForItsAccountMovesOnOnce) {
  using vn_core::accounts::Account;
  struct Case {
    std::string name;
    std::vector<Account> accounts;
    std::string failure;  // the first run's error result
    std::string note;     // the system note; empty for none
    int runs;             // claude runs in all
    std::string reading = "";  // the first run's rate-limit reading before its result
    bool marked = false;       // Default is out of quota afterwards
  };
  // A spent quota as claude reports it: refused, with the time it comes back.
  const std::string spent = R"({"status":"rejected","resetsAt":4102444800,"rateLimitType":"five_hour"})";
  const std::string rate_limit =
      "API Error: Server is temporarily limiting requests (not your usage limit) \u00b7 This request would exceed "
      "your account's rate limit. Please try again later.";
  const std::vector<Case> cases = {
      {"quota, a spare account", {{.id = 1, .label = "Default", .kind = "claude"}, {.id = 2, .label = "spare", .kind = "claude"}},
       "You've hit your usage limit", "Account Default is out of quota; retrying on spare.", 2, spent, true},
      {"quota without its reset time, a spare account", {{.id = 1, .label = "Default", .kind = "claude"}, {.id = 2, .label = "spare", .kind = "claude"}},
       "You've hit your usage limit", "Account Default is out of quota; retrying on spare.", 2, "", true},
      {"sign-in, a spare account", {{.id = 1, .label = "Default", .kind = "claude"}, {.id = 2, .label = "spare", .kind = "claude"}},
       "Invalid API key \u00b7 Please run /login", "Account Default is not logged in; retrying on spare.", 2},
      {"quota, no other account", {{.id = 1, .label = "Default", .kind = "claude"}},
       "You've hit your usage limit", "Every Claude Code account is out of quota. Default is back", 1, spent, true},
      // A 429 without a reset time is a rate limit, not a spent quota: told once in the peer's
      // words, the account left usable, no other account tried.
      {"a rate limit, a spare account", {{.id = 1, .label = "Default", .kind = "claude"}, {.id = 2, .label = "spare", .kind = "claude"}},
       rate_limit, "Bot error: " + rate_limit, 1, R"({"status":"rejected","isUsingOverage":false})", false},
      {"a lost conversation starts afresh", {{.id = 1, .label = "Default", .kind = "claude"}},
       "No conversation found with session ID abc", "", 2},
  };
  for (const auto& c : cases) {
    SetUp();
    env_.set("FAKE_CLAUDE_FAIL_FIRST", c.failure);
    env_.set("FAKE_CLAUDE_READING", c.reading.empty() ? std::nullopt : std::optional<std::string>(c.reading));
    ASSERT_TRUE(store().set_accounts(c.accounts)) << c.name;
    const int64_t s = make_session("main");
    start(s, "hello");
    run_turns(c.runs);
    auto system = texts(s, "system");
    if (c.note.empty()) {
      EXPECT_TRUE(system.empty()) << c.name << ": " << (system.empty() ? "" : system[0]);
    } else {
      ASSERT_EQ(system.size(), 1u) << c.name;
      EXPECT_TRUE(system[0].starts_with(c.note)) << c.name << ": " << system[0];
    }
    EXPECT_EQ(fs::exists(log_ / "1.stdin"), c.runs == 2) << c.name;
    if (c.runs == 2) {
      // The retry carries the same message and ends normally: no second retry.
      EXPECT_NE(vn::read_file(log_ / "1.stdin").value_or("").find("hello"), std::string::npos) << c.name;
      EXPECT_EQ(texts(s, "bot").back(), "answer 1") << c.name;
    }
    EXPECT_FALSE(view_->bots.bot_turns.contains(s)) << c.name;
    EXPECT_FALSE(view_->bots.thinking.contains(s)) << c.name;
    EXPECT_EQ(store().accounts()->front().exhausted_until.has_value(), c.marked) << c.name;
    for (const auto& f : fs::directory_iterator(log_)) fs::remove(f.path());
  }
}

// A turn that fails for its account and that no other account can take over (claude installed,
// nobody signed in): the session says it failed, never "ready", and Activity names the cause the
// conversation gives, not a quota that plays no part.
TEST_F(BotTurnStart, ATurnNoAccountCanTakeOverLeavesTheSessionFailedWithItsCauseInActivity) {
  using vn_core::accounts::Account;
  const std::string not_signed_in = "Not logged in \u00b7 Please run /login";
  const std::string spent = R"({"status":"rejected","resetsAt":4102444800,"rateLimitType":"five_hour"})";
  struct Case {
    std::string name;
    std::vector<Account> accounts;
    std::string failure;  // every run's error result
    std::string reading;  // the rate-limit reading before it
    int runs;
    std::vector<std::string> notes;  // the starts of the system notes
    std::string event;               // the error event that says why
  };
  const std::vector<Case> cases = {
      {"never signed in", {}, not_signed_in, "", 1,
       {"No Claude Code account is logged in. Type /accounts to see them"},
       "No Claude Code account is logged in"},
      {"the spare is not signed in either",
       {{.id = 1, .label = "Default", .kind = "claude"}, {.id = 2, .label = "spare", .kind = "claude"}},
       not_signed_in, "", 2,
       {"Account Default is not logged in; retrying on spare.", "Bot error: " + not_signed_in},
       "Account spare is not logged in"},
      {"out of quota", {}, "You've hit your usage limit", spent, 1,
       {"Every Claude Code account is out of quota."}, "No account with quota"},
  };
  for (const auto& c : cases) {
    SetUp();
    env_.set("FAKE_CLAUDE_FAIL_FIRST", c.failure).set("FAKE_CLAUDE_FAIL_ALL", "1");
    env_.set("FAKE_CLAUDE_READING", c.reading.empty() ? std::nullopt : std::optional<std::string>(c.reading));
    if (!c.accounts.empty()) {
      ASSERT_TRUE(store().set_accounts(c.accounts)) << c.name;
    }
    const int64_t s = make_session("main");
    start(s, "hello");
    run_turns(c.runs);
    EXPECT_FALSE(view_->bots.thinking.contains(s)) << c.name;
    EXPECT_EQ(store().session(s)->status, SessionStatus::Failed) << c.name;
    auto notes = texts(s, "system");
    ASSERT_EQ(notes.size(), c.notes.size()) << c.name;
    for (size_t i = 0; i < notes.size(); ++i) EXPECT_TRUE(notes[i].starts_with(c.notes[i])) << c.name << ": " << notes[i];
    auto ev = events(s);
    EXPECT_NE(std::ranges::find(ev, c.event), ev.end()) << c.name << ": " << fmt::format("{}", fmt::join(ev, " | "));
    if (c.event != "No account with quota") {
      EXPECT_EQ(std::ranges::find(ev, "No account with quota"), ev.end()) << c.name;
    }
    for (const auto& f : fs::directory_iterator(log_)) fs::remove(f.path());
  }
  env_.set("FAKE_CLAUDE_FAIL_ALL", std::nullopt);
}

// Every account marked as needing a sign-in: the turn is refused with the cause the user can act
// on, which is the missing program when there is no claude to sign in with.
TEST_F(BotTurnStart, ATurnNobodyIsSignedInForNamesTheRealCause) {
  vn_core::accounts::Account user{.id = 1, .label = "Default", .kind = "claude"};
  user.needs_login = true;
  const std::string path = std::getenv("PATH");
  struct Case {
    std::string path;
    std::string note;
    std::string event;
  };
  const Case cases[] = {
      {path,
       "No Claude Code account is logged in. Type /accounts to see them, /accounts add claude <name> to add one.",
       "No Claude Code account is logged in"},
      {(tmp_.path() / "empty").string(),
       "Bot error: Claude Code (claude) was not found: install it from Settings -> Setup, then restart Tarrowind",
       "Bot could not run"},
  };
  for (const auto& c : cases) {
    SetUp();
    env_.set("PATH", c.path);
    ASSERT_TRUE(store().set_accounts({user}));
    const int64_t s = make_session("main");
    start(s, "hello");
    EXPECT_FALSE(view_->bots.thinking.contains(s));
    EXPECT_EQ(texts(s, "system"), std::vector<std::string>{c.note});
    auto ev = events(s);
    EXPECT_NE(std::ranges::find(ev, c.event), ev.end()) << c.note;
    EXPECT_EQ(std::ranges::find(ev, "No account with quota"), ev.end()) << c.note;
    EXPECT_EQ(store().session(s)->status, SessionStatus::Failed);
  }
  env_.set("PATH", path);
}

// A message the user sends is tried even when every account is marked out of quota; when the
// account answers, its mark goes.
TEST_F(BotTurnStart, AMessageTriesEvenWhenEveryAccountIsMarkedOutOfQuota) {
  vn_core::accounts::Account only{.id = 1, .label = "Default", .kind = "claude"};
  only.exhausted_until = now_secs() + 3600;
  ASSERT_TRUE(store().set_accounts({only}));
  const int64_t s = make_session("main");
  start(s, "Try once more");
  ASSERT_TRUE(view_->bots.thinking.contains(s)) << (texts(s, "system").empty() ? "" : texts(s, "system")[0]);
  run_turns(1);
  EXPECT_EQ(texts(s, "bot"), std::vector<std::string>{"answer 0"});
  EXPECT_EQ(texts(s, "system"), std::vector<std::string>{});
  EXPECT_EQ(store().accounts()->front().exhausted_until, std::nullopt);
}

}  // namespace
}  // namespace vendrel::agents
