// The composer's send on a headless main thread, with a scripted `claude` first on PATH that
// records its arguments and standard input: the user's message with its attachments and images,
// memories, the /accounts and /login commands, and /mcp with its secrets in a fake secret store.
#include "vendrel/composer/composer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/composer/attachments.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::composer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// The bot's runs answer one text; `claude mcp ...` prints a line on each stream.
constexpr const char* kComposerClaude = R"(
log="$FAKE_CLAUDE_LOG"
n=$(ls "$log" | grep -c '\.stdin$')
for a in "$@"; do printf '%s\n' "$a"; done > "$log/$n.args"
cat > "$log/$n.stdin"
if [ "$1" = "auth" ]; then
  case "$CLAUDE_CONFIG_DIR" in
    "") echo '{"loggedIn": true, "email": "me@example.com"}' ;;
    */acc2) echo '{"loggedIn": true, "email": "work@example.com"}' ;;
    *) echo '{"loggedIn": false}' ;;
  esac
  exit 0
fi
if [ "$1" = "mcp" ]; then
  echo "out: $*   "
  echo "err line" >&2
  exit 0
fi
echo '{"type":"system","subtype":"init","session_id":"conv-'$n'"}'
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"answer '$n'"}],"usage":{"input_tokens":5}}}'
echo '{"type":"result","result":"answer","is_error":false}'
)";

// A keyring double. With `stall` set, a store waits, as a keyring waits for its unlock prompt,
// until the test lets it go, noting the thread it was asked on.
class FakeSecrets : public settings::mcp_servers::SecretStore {
 public:
  vn::Status set(std::string_view account, std::string_view value) const override {
    {
      std::unique_lock lock(mu);
      asked_on = std::this_thread::get_id();
      if (stall) {
        cv.notify_all();
        if (!cv.wait_for(lock, 30s, [&] { return !stall; })) return vn::fail("the test never let it go");
      }
    }
    if (fail) return vn::fail("no keyring");
    values[std::string(account)] = std::string(value);
    return {};
  }
  void remove(std::string_view account) const override { values.erase(std::string(account)); }
  // Waits until a store is stalled; false after the deadline.
  bool wait_stalled() const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return asked_on.has_value(); });
  }
  void let_go() const {
    {
      std::lock_guard lock(mu);
      stall = false;
    }
    cv.notify_all();
  }
  mutable std::map<std::string, std::string> values;
  bool fail = false;
  mutable bool stall = false;
  mutable std::optional<std::thread::id> asked_on;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
};

class Composer : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = test::use_fake_claude(env_, tmp_.path(), kComposerClaude);
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    auto [tx, rx] = vn::channel<agents::AgentEvent>();
    view_->core.agents_tx = std::make_shared<agents::AgentSender>(std::move(tx));
    rx_.emplace(std::move(rx));
    view_->core.mcp_server =
        view::McpEndpoint{.port = 4321, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
    project_ = *store().add_project(tmp_.path() / "work", "shop", "main");
    bot_ = *store().create_bot("Ada", "");
    session_ = *store().create_session(project_, bot_, "s", "task", "feat", "main", tmp_.path() / "work", "");
    view_->core.selected = session_;
    settings::mcp_servers::use_secret_store(&secrets_);
  }
  void TearDown() override { settings::mcp_servers::use_secret_store(nullptr); }

  vn_core::store::Store& store() { return view_->core.store; }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), nullptr, view_.get()); }

  void send(std::string_view text) {
    auto c = cx();
    composer::send_composer_message(*view_, text, c);
  }
  // Applies agent events until the session's turn has ended.
  void finish_turn() {
    auto c = cx();
    for (bool ended = false; !ended;) {
      auto e = rx_->recv_timeout(20s);
      ASSERT_TRUE(e) << "no agent event";
      ended = std::holds_alternative<agents::event::TurnEnded>(e->value);
      agents::handle_agent_event(*view_, std::move(*e), c);
    }
  }
  // (role/kind, text) of every message of the session.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    const auto list = *store().messages(session_);
    for (const auto& m : list) out.push_back(m.role + "/" + m.kind + ": " + m.body.value("text", ""));
    return out;
  }
  // Runs the main loop until the session has `n` messages.
  void wait_messages(size_t n) {
    ASSERT_TRUE(app_.run_until([&] { return store().messages(session_)->size() >= n; }, 20s))
        << messages().size();
  }
  std::string logged(int n, std::string_view what) {
    auto text = vn::read_file(log_ / fmt::format("{}.{}", n, what));
    return text ? *text : "<none>";
  }

  vn::TempDir tmp_ = *vn::TempDir::create();
  fs::path log_;
  test::ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn::Receiver<agents::AgentEvent>> rx_;
  FakeSecrets secrets_;
  int64_t project_ = 0, bot_ = 0, session_ = 0;
};

TEST_F(Composer, AMessageGoesWithItsAttachmentsAndImagesAndTheDraftsEmpty) {
  auto c = cx();
  test::write_file(tmp_.path() / "notes.txt", "n");
  test::write_file(tmp_.path() / "shot.png", kPng);
  ASSERT_TRUE(composer::attachments::add_file_attachment(*view_, session_, {tmp_.path() / "notes.txt"}, c));
  ASSERT_TRUE(composer::attachments::attach_image_file(*view_, (tmp_.path() / "shot.png").string(), c));
  const auto drafts = view_->panels.attachment_drafts[session_];
  ASSERT_EQ(drafts.size(), 2u);

  send("  look at these  ");
  EXPECT_FALSE(view_->panels.attachment_drafts.contains(session_));
  auto list = *store().messages(session_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(vn::dump_json(list[0].body),
            vn::dump_json(vn::Json{
                {"text", "look at these"},
                {"attachments", composer::attachments::attachments_json({*drafts[0], *drafts[1]})}}));
  const std::string block = fmt::format(
      "look at these\n\nAttached by the user (in this worktree; images are also attached to this message):"
      "\n- {} (file)\n- {} (image/png)",
      drafts[0]->path, drafts[1]->path);
  EXPECT_TRUE(view_->bots.bot_prompts[session_].ends_with(block)) << view_->bots.bot_prompts[session_];
  ASSERT_EQ(view_->bots.bot_turns[session_]->images.size(), 1u);
  // The image goes by its stored copy; the turn's job reads it.
  EXPECT_EQ(view_->bots.bot_turns[session_]->images[0],
            (std::pair<std::string, std::string>{"image/png", drafts[1]->path}));
  finish_turn();
  // The picture reached claude as an image block.
  EXPECT_NE(logged(0, "stdin").find("\"media_type\":\"image/png\""), std::string::npos) << logged(0, "stdin");
  EXPECT_EQ(messages().back(), "bot/text: answer 0");
}

TEST_F(Composer, EmptyTextSendsOnlyWithAttachmentsAndMemoriesNeedTheirWords) {
  send("   ");
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(view_->bots.thinking.contains(session_));

  auto c = cx();
  test::write_file(tmp_.path() / "a.txt", "a");
  test::write_file(tmp_.path() / "b.txt", "b");
  ASSERT_TRUE(composer::attachments::add_file_attachment(*view_, session_,
                                                         {tmp_.path() / "a.txt", tmp_.path() / "b.txt"}, c));
  send("");
  ASSERT_EQ(messages(), (std::vector<std::string>{"user/text: "}));
  const vn::Json sent = (*store().messages(session_))[0].body["attachments"];
  ASSERT_EQ(sent.size(), 2u);
  // The prompt is the attachment block alone.
  EXPECT_TRUE(view_->bots.bot_prompts[session_].ends_with(
      fmt::format("\n\nAttached by the user (in this worktree; images are also attached to this message):"
                  "\n- {} (file)\n- {} (file)",
                  sent[0]["path"].get<std::string>(), sent[1]["path"].get<std::string>())));
  finish_turn();

  struct Case {
    std::string text;
    std::optional<std::string> memory;
  };
  for (const auto& m :
       {Case{"Remember that the tests run under xvfb", "the tests run under xvfb"},
        Case{"remember that ports are 4-digit", "ports are 4-digit"}, Case{"remember that", std::nullopt},
        Case{"REMEMBER THAT caps", std::nullopt}, Case{"please remember that x", std::nullopt}}) {
    EXPECT_EQ(composer::memory_request(vn::trim(m.text)), m.memory) << m.text;
  }
  send("Remember that the tests run under xvfb");
  send("remember that   ");
  finish_turn();
  finish_turn();
  auto memories = *store().memory(bot_);
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].text, "the tests run under xvfb");
  // The sentence itself still went to the bot.
  EXPECT_NE(logged(1, "stdin").find("Remember that the tests run under xvfb"), std::string::npos);
}

TEST_F(Composer, AccountCommandsEchoAndAnswerWithNotes) {
  vn_core::accounts::Account second;
  second.id = 2;
  second.label = "Work";
  second.kind = "claude";
  second.dir = "/home/u/.vendrel/acc2";
  auto list = *store().accounts();
  list.push_back(second);
  ASSERT_TRUE(store().set_accounts(list));

  struct Case {
    std::string text;
    std::string echo;
    std::string note_start;
  };
  const Case cases[] = {
      {"/accounts", "/accounts", "**Accounts**\n\n- `1` **Default** · Claude Code · quota not known yet\n"},
      {"/accounts  remove 1", "/accounts remove 1", "The default login cannot be removed."},
      {"/accounts remove one", "/accounts remove one", "Usage: /accounts remove <id>"},
      {"/accounts remove 42", "/accounts remove 42", "There is no account 42."},
      {"/accounts add Claude", "/accounts add Claude",
       "Usage: /accounts · /accounts add claude|codex <name>"},
      {"/accounts frobnicate", "/accounts frobnicate", "Usage: /accounts · "},
      {"/accounts add codex bob", "/accounts add codex bob",
       "Opening Settings → Accounts to connect a Codex account."},
      {"/accounts remove +2", "/accounts remove +2",
       "Removed account 2. Its login stays in /home/u/.vendrel/acc2 until you delete that folder"},
  };
  for (const auto& k : cases) {
    const size_t before = messages().size();
    send(k.text);
    auto all = messages();
    ASSERT_EQ(all.size(), before + 2) << k.text;
    EXPECT_EQ(all[before], "user/text: " + k.echo);
    EXPECT_TRUE(all[before + 1].starts_with("system/mcp: " + k.note_start)) << all[before + 1];
  }
  EXPECT_EQ(view_->notices.pending_add_account, std::optional<std::string>("codex"));
  EXPECT_EQ(view_->notices.pending_add_account_name, "bob");
  // The name is the rest of the line, as typed.
  send("/accounts add claude  Work  laptop ");
  EXPECT_EQ(view_->notices.pending_add_account, std::optional<std::string>("claude"));
  EXPECT_EQ(view_->notices.pending_add_account_name, "Work  laptop");
  send("/accounts add codex");
  EXPECT_EQ(view_->notices.pending_add_account_name, "");
  // The unknown id removed nothing; the known one is gone.
  auto left = *store().accounts();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 1);

  // /login needs no session; everything else does.
  view_->core.selected.reset();
  const size_t before = messages().size();
  send("/accounts");
  send("hello");
  EXPECT_EQ(messages().size(), before);
  auto signed_out = *store().accounts();
  signed_out[0].needs_login = true;
  ASSERT_TRUE(store().set_accounts(signed_out));
  send("/login");
  EXPECT_TRUE(std::holds_alternative<view::page::Settings>(view_->core.page));
  EXPECT_EQ(view_->notices.pending_sign_in, std::optional<int64_t>(1));
}

TEST_F(Composer, RefreshChecksEveryAccountInTheBackgroundAndReportsTheSummary) {
  auto list = *store().accounts();
  for (int64_t id : {2, 3}) {
    vn_core::accounts::Account a;
    a.id = id;
    a.label = id == 2 ? "Work" : "Old";
    a.kind = "claude";
    a.dir = tmp_.path() / fmt::format("acc{}", id);
    list.push_back(a);
  }
  ASSERT_TRUE(store().set_accounts(list));
  send("/accounts refresh");
  EXPECT_TRUE(view_->switches.accounts_checking);
  EXPECT_EQ(messages(), (std::vector<std::string>{"user/text: /accounts refresh",
                                                  "system/mcp: Checking every account (login and quota)…"}));
  wait_messages(3);
  EXPECT_FALSE(view_->switches.accounts_checking);
  auto checked = *store().accounts();
  ASSERT_EQ(checked.size(), 3u);
  // The email names an account of its own folder; the user's own login keeps its label.
  EXPECT_EQ(checked[0].label, "Default");
  EXPECT_EQ(checked[1].label, "Work (work@example.com)");
  EXPECT_EQ(std::vector<bool>({checked[0].needs_login, checked[1].needs_login, checked[2].needs_login}),
            std::vector<bool>({false, false, true}));
  // A probe that reported no quota marks nobody out of quota.
  for (const auto& a : checked) EXPECT_EQ(a.exhausted_until, std::nullopt) << a.label;
  const std::string summary = messages()[2];
  EXPECT_TRUE(summary.starts_with("system/mcp: **Accounts**")) << summary;
  EXPECT_NE(summary.find("- `3` **Old** · Claude Code · needs login"), std::string::npos) << summary;
}

TEST_F(Composer, ProjectServersKeepTheirSecretsInTheStoreAndNeverInTheConversation) {
  send(R"(/mcp add gh https://api.example/mcp --header "Authorization: Bearer s3cret")");
  wait_messages(2);
  const std::string account = fmt::format("mcp/{}/gh/header:Authorization", project_);
  EXPECT_EQ(secrets_.values, (std::map<std::string, std::string>{{account, "Bearer s3cret"}}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "user/text: /mcp add gh https://api.example/mcp header:Authorization=••••",
                "system/mcp: Added MCP server **gh** for project **shop** only (1 secret(s) in the "
                "Keychain). Every session of this project gets it from the next bot turn and engine "
                "run; other projects do not."}));
  EXPECT_EQ(store().events(session_)->back().text, "MCP server gh added for project shop");

  // Replacing the server drops the secret the new one no longer has.
  send(R"(/mcp add gh https://api2.example/mcp --header "X-Key: k2")");
  wait_messages(4);
  // It goes off the window's thread once the list is written.
  ASSERT_TRUE(app_.run_until_idle(20s));
  EXPECT_EQ(secrets_.values,
            (std::map<std::string, std::string>{{fmt::format("mcp/{}/gh/header:X-Key", project_), "k2"}}));
  auto servers = *store().project_mcp(project_);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].url, "https://api2.example/mcp");

  // A secret store that refuses leaves the list as it was.
  secrets_.fail = true;
  send(R"(/mcp add other https://o.example --header "A: b")");
  wait_messages(6);
  EXPECT_EQ(messages().back(), "system/mcp: Could not store the secret in the Keychain: no keyring");
  EXPECT_EQ(store().project_mcp(project_)->size(), 1u);
  secrets_.fail = false;

  send("/mcp rm gh");
  ASSERT_TRUE(app_.run_until_idle(20s));
  EXPECT_EQ(messages().back(),
            "system/mcp: Removed **gh** from project **shop** (and its Keychain secrets).");
  EXPECT_TRUE(secrets_.values.empty());
  EXPECT_TRUE(store().project_mcp(project_)->empty());

  send("/mcp add");  // exactly: the dialog, nothing in the conversation
  EXPECT_EQ(view_->dialogs.mcp_dialog, std::optional<int64_t>(session_));
  EXPECT_TRUE(view_->switches.mcp_adding);
  // A request that does not parse is answered with the parser's words, and nothing is stored.
  send("/mcp add only-a-name");
  EXPECT_EQ(messages().back(),
            "system/mcp: " + vn_core::mcp_servers::parse_add("only-a-name").error().message());
  EXPECT_TRUE(store().project_mcp(project_)->empty());

  for (const auto& m : messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

// A keyring that waits (for its unlock prompt) holds up neither the command nor the window: the
// secret is stored off the main thread, the state document is answered meanwhile, and the server
// is added, with its note, once the keyring has answered.
TEST_F(Composer, AKeyringThatWaitsHoldsUpNeitherTheCommandNorTheWindow) {
  secrets_.stall = true;
  send(R"(/mcp add gh https://api.example/mcp --header "Authorization: Bearer s3cret")");
  ASSERT_TRUE(secrets_.wait_stalled()) << "the secret never reached the keyring";
  EXPECT_NE(secrets_.asked_on, std::this_thread::get_id()) << "the keyring was asked on the window's thread";
  EXPECT_TRUE(store().project_mcp(project_)->empty()) << "added before its secret was stored";
  const auto state = vn::parse_json(view_->state_json());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["selected"], session_);
  secrets_.let_go();
  wait_messages(2);
  EXPECT_TRUE(messages().back().starts_with("system/mcp: Added MCP server **gh**")) << messages().back();
  EXPECT_EQ(store().project_mcp(project_)->size(), 1u);
}

TEST_F(Composer, ClaudeRunsOfMcpBecomeNotesAndGlobalSecretsStayOffTheCommandLine) {
  send(R"(/mcp add gh https://api.example/mcp --header "Authorization: Bearer s3cret" --global)");
  wait_messages(2);
  EXPECT_EQ(messages()[0],
            "user/text: /mcp add gh https://api.example/mcp header:Authorization=•••• --global");
  EXPECT_EQ(logged(0, "args"), "mcp\nadd-json\n-s\nuser\ngh\n-\n");
  EXPECT_EQ(vn::Json::parse(logged(0, "stdin")),
            (vn::Json{{"type", "http"},
                      {"url", "https://api.example/mcp"},
                      {"headers", {{"Authorization", "Bearer s3cret"}}}}));
  EXPECT_EQ(messages()[1],
            "system/mcp: **claude mcp add -s user gh (all projects)**\n```\nout: mcp add-json -s user gh "
            "-err line\n```");
  EXPECT_TRUE(secrets_.values.empty());

  // Without secrets the plain add is used.
  send("/mcp add pw --global -- npx pw-mcp");
  wait_messages(4);
  EXPECT_EQ(logged(1, "args"), "mcp\nadd\n-s\nuser\npw\n--\nnpx\npw-mcp\n");

  // A name the project does not have is removed from claude; a listing shows the project's servers.
  send("/mcp remove elsewhere");
  wait_messages(6);
  EXPECT_EQ(logged(2, "args"), "mcp\nremove\nelsewhere\n");
  EXPECT_TRUE(messages()[5].starts_with("system/mcp: **claude mcp remove elsewhere**")) << messages()[5];
  send("/mcp list");
  wait_messages(9);
  EXPECT_EQ(messages()[6], "user/text: /mcp");
  EXPECT_EQ(
      messages()[7],
      "system/mcp: **This project (shop)**\n\n- none yet: `/mcp add <name> <url> --header \"Authorization: "
      "Bearer …\"`\n");
  EXPECT_EQ(logged(3, "args"), "mcp\nlist\n");

  // Without claude on PATH the note says it could not run.
  env_.set("PATH", "/nonexistent");
  send("/mcp remove x");
  wait_messages(11);
  EXPECT_TRUE(messages()[10].starts_with("system/mcp: `claude` could not run: ")) << messages()[10];
}

TEST(ComposerPrompt, AttachmentBlockFollowsTheText) {
  EXPECT_EQ(composer::composer_prompt("hi", {}), "hi");
  EXPECT_EQ(composer::composer_prompt("hi", {{"/w/a.png", "image/png"}, {"/w/b", std::nullopt}}),
            "hi\n\nAttached by the user (in this worktree; images are also attached to this message):"
            "\n- /w/a.png (image/png)\n- /w/b (file)");
}

}  // namespace
}  // namespace vendrel::composer
