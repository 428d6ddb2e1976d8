// Accounts signed in and out through their login programs on a real pseudo-terminal, on a headless
// window whose accounts page shows the sign-in terminal: fake `claude` and `codex` programs first on
// PATH play the logins, `claude auth status` and the quota probe as the real ones answer. Also the
// check of every account, the fail-over order it leaves behind, and the real `claude auth status`
// against an empty configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include "support/bot_support.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vendrel/settings/accounts_page.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vn_core::accounts::Account;

// `claude`: a folder is signed in once it holds ".signed" (the user's own login, without a folder,
// always is); `auth login` asks for a code, then signs the folder in and stays; `auth logout`
// notes the folder it ran on; anything else is the quota probe, which reads the quota or, for a
// folder named "limit", fails as a spent quota does: a refused reading with its reset time, then
// the usage-limit text.
constexpr const char* kFakeClaude = R"SH(
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
if [ "$1" = "auth" ]; then
  case "$2" in
    status)
      if [ -z "$CLAUDE_CONFIG_DIR" ] || [ -f "$dir/.signed" ]; then
        echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "'"$(basename "$dir")"'@example.com"}'
      else
        echo '{"loggedIn": false, "authMethod": "none"}'
        exit 1
      fi ;;
    login)
      [ -f "$dir/.ignore-hangup" ] && trap '' HUP
      echo "Opening browser to sign in..."
      printf 'Paste code here if prompted > '
      read code
      touch "$dir/.signed"
      echo "Login successful."
      exec sleep 600 ;;
    logout)
      if [ -d "$dir" ]; then state=present; else state=gone; fi
      echo "${CLAUDE_CONFIG_DIR:-none} $state" >> "$FAKE_CLAUDE_LOG/logout" ;;
  esac
  exit 0
fi
case "$dir" in
  */limit)
    echo '{"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":4102444800,"rateLimitType":"five_hour"}}'
    echo '{"type":"result","subtype":"success","is_error":true,"result":"Claude AI usage limit reached"}'
    exit 1 ;;
esac
echo '{"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"five_hour":{"utilization":0.25,"resetsAt":4102444800,"status":"allowed"}}}}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"ok"}'
)SH";

// `codex login`: signs in (writes auth.json) when the user types "yes", and ends either way.
constexpr const char* kFakeCodex = R"(
printf 'Sign in, then type yes > '
read answer
[ "$answer" = "yes" ] && echo '{"tokens":{}}' > "$CODEX_HOME/auth.json"
exit 0
)";

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_fake_claude(env_, tmp_.path(), kFakeClaude);
    test::write_script(tmp_.path() / "bin" / "codex", kFakeCodex);
    test::write_script(tmp_.path() / "nocodex" / "npx", "exec sleep 600\n");
    env_.set("ANTHROPIC_API_KEY", std::nullopt);
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    view_->core.page = view::page::Settings{};
    win_.emplace(app_, view_);
  }
  void TearDown() override {
    // No login may outlive its test.
    if (view_->dialogs.login) {
      auto c = cx();
      cancel_account_login(*view_, c);
      EXPECT_TRUE(app_.run_until_idle(10s));
    }
  }

  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }
  vn_core::store::Store& store() { return view_->core.store; }
  fs::path account_dir(int64_t id) { return tmp_.path() / "data" / "accounts" / std::to_string(id); }
  std::optional<Account> stored(int64_t id) {
    auto list = store().accounts();
    for (auto& a : *list) {
      if (a.id == id) return a;
    }
    return std::nullopt;
  }
  std::shared_ptr<LoginTerminal> login() { return view_->dialogs.login; }
  bool running_for(int64_t id) { return login() && login()->account == id && login()->running(); }
  void type(std::string_view text) {
    ASSERT_TRUE(login() && login()->writer);
    ASSERT_TRUE(login()->writer->write(text));
  }

  // Runs the window (drawing it, which is where a terminal's end is noticed) until `done` holds.
  // With `watch`, the virtual clock moves 2 s each round so that the sign-in watch ticks.
  bool until(const std::function<bool()>& done, bool watch = false) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      win_->draw();
      if (done()) return true;
      if (watch) app_.advance(2s);
      app_.run_until(done, 100ms);
    }
    win_->draw();
    return done();
  }

  Notice add(std::string_view kind) {
    Notice got = std::string("(no answer)");
    auto c = cx();
    bool answered = false;
    add_account(*view_, kind, c, [&](view::AppView&, const Notice& n, vn_ui::Context&) {
      got = n;
      answered = true;
    });
    EXPECT_TRUE(until([&] { return answered; }));
    return got;
  }
  Notice sign_in(int64_t id) {
    Notice got = std::string("(no answer)");
    auto c = cx();
    bool answered = false;
    sign_in_account(*view_, id, c, [&](view::AppView&, const Notice& n, vn_ui::Context&) {
      got = n;
      answered = true;
    });
    EXPECT_TRUE(until([&] { return answered; }));
    return got;
  }
  bool screen_has(std::string_view text) {
    if (!login() || !login()->view) return false;
    for (const auto& line : login()->view->tail_lines(14)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Whether the process is gone and reaped (no zombie left in the table).
  static bool reaped(pid_t pid) { return !fs::exists(fmt::format("/proc/{}", pid)); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  vn::TempDir tmp_ = *vn::TempDir::create();
  test::ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn_ui::TestWindow> win_;
};

TEST_F(Accounts, AnAddedClaudeAccountSignsInAndTheWatchTakesItsTerminalAway) {
  EXPECT_EQ(add("claude"), std::nullopt);
  // "Default" is the first Claude Code account: the new one is the second, with id 2.
  auto added = stored(2);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->label, "Claude Code 2");
  EXPECT_TRUE(added->needs_login);
  EXPECT_EQ(added->dir, account_dir(2));
  EXPECT_EQ(store().get_kv("accounts_last_id").value(), std::optional<std::string>("2"));
  // The folder holds credentials: only the user may enter it, and the folder above it too.
  EXPECT_EQ(mode_of(account_dir(2)), 0700u);
  EXPECT_EQ(mode_of(account_dir(2).parent_path()), 0700u);
  ASSERT_TRUE(running_for(2));
  EXPECT_EQ(login()->pty->program(), "claude");
  EXPECT_EQ(login()->pty->args(), (std::vector<std::string>{"auth", "login"}));
  EXPECT_EQ(view_->notices.settings_notice,
            "Signing in Claude Code 2: a browser window opens. Sign in with the account you want; if asked, "
            "paste the code into the terminal below.");
  EXPECT_EQ(win_->text("login-title"), "Sign in · Claude Code 2");
  EXPECT_EQ(win_->text("login-close"), "Cancel");
  EXPECT_TRUE(win_->exists("login-term"));
  const pid_t pid = login()->pty->child().pid();

  // The user pastes the code; the watch notices the sign-in, ends the login and checks the quota.
  type("code-123\n");
  ASSERT_TRUE(until([&] { return !login(); }, true));
  if (view_->switches.accounts_checking) {
    EXPECT_EQ(view_->notices.settings_notice, "Signed in. Checking its quota…");
  }
  EXPECT_FALSE(stored(2)->needs_login);
  ASSERT_TRUE(until([&] { return !view_->switches.accounts_checking; }));
  auto checked = stored(2);
  EXPECT_EQ(checked->label, "Claude Code 2 (2@example.com)");
  ASSERT_TRUE(checked->windows.contains("five_hour"));
  EXPECT_DOUBLE_EQ(checked->windows.at("five_hour").utilization, 0.25);
  EXPECT_EQ(view_->notices.settings_notice, "All 2 account(s) checked.");
  // A success in the palette's success colour, not the warning's.
  EXPECT_TRUE(view_->notices.settings_notice->success);
  EXPECT_TRUE(test::wait_for([&] { return reaped(pid); }, 10s));

  // Ids are never handed out twice: removing the newest account and adding again gives 3.
  auto c = cx();
  sign_out_account(*view_, 2, c);
  EXPECT_EQ(add("claude"), std::nullopt);
  EXPECT_TRUE(stored(3));
  EXPECT_EQ(stored(3)->label, "Claude Code 2");
}

TEST_F(Accounts, CancelEndsALoginThatIgnoresTheHangUpAndRemovesTheNeverSignedAccount) {
  // The folder is made by the sign-in; the login program then shrugs off SIGHUP.
  ASSERT_TRUE(create_private_dir(account_dir(2)));
  test::write_file(account_dir(2) / ".ignore-hangup", "");
  EXPECT_EQ(add("claude"), std::nullopt);
  ASSERT_TRUE(running_for(2));
  const pid_t pid = login()->pty->child().pid();
  // The script has set its trap once it prompts.
  ASSERT_TRUE(until([&] { return screen_has("Paste code"); }));

  auto c = cx();
  cancel_account_login(*view_, c);
  EXPECT_FALSE(login());
  EXPECT_EQ(view_->notices.settings_notice, std::nullopt);
  EXPECT_FALSE(win_->exists("login-box"));
  // Killed, reaped, and the account that never signed in is gone with its folder.
  ASSERT_TRUE(until([&] { return !stored(2) && !fs::exists(account_dir(2)); }));
  EXPECT_TRUE(test::wait_for([&] { return reaped(pid); }, 10s));
  EXPECT_EQ(store().accounts()->size(), 1u);

  // Cancelled while its command is still being prepared: no terminal opens, and neither the
  // account nor the folder the preparation makes stays behind, in whichever order they finish.
  for (const char* kind : {"claude", "codex"}) {
    bool answered = false;
    add_account(*view_, kind, c, [&](view::AppView&, const Notice& n, vn_ui::Context&) {
      EXPECT_EQ(n, std::nullopt);
      answered = true;
    });
    ASSERT_TRUE(login() && login()->preparing()) << kind;
    const int64_t id = login()->account;
    cancel_account_login(*view_, c);
    ASSERT_TRUE(until([&] { return answered && !stored(id) && !fs::exists(account_dir(id)); })) << kind;
    EXPECT_FALSE(login());
  }
}

TEST_F(Accounts, ANewSignInReplacesThePendingOneAndTheSameAccountRestartsItsOwn) {
  EXPECT_EQ(add("claude"), std::nullopt);
  ASSERT_TRUE(running_for(2));
  const pid_t first = login()->pty->child().pid();

  // Connecting Codex meanwhile ends the Claude Code login and drops its unused account.
  EXPECT_EQ(add("codex"), std::nullopt);
  ASSERT_TRUE(running_for(3));
  EXPECT_EQ(stored(3)->label, "Codex 1");
  EXPECT_EQ(login()->pty->program(), "codex");
  EXPECT_EQ(login()->pty->args(), (std::vector<std::string>{"login"}));
  EXPECT_EQ(mode_of(account_dir(3)), 0700u);
  ASSERT_TRUE(until([&] { return !stored(2); }));
  EXPECT_TRUE(test::wait_for([&] { return reaped(first); }, 10s));

  // "Sign in" on the account whose first login is open starts that login again and keeps it.
  const pid_t second = login()->pty->child().pid();
  EXPECT_EQ(sign_in(3), std::nullopt);
  ASSERT_TRUE(running_for(3));
  EXPECT_NE(login()->pty->child().pid(), second);
  ASSERT_TRUE(until([&] { return reaped(second); }));
  EXPECT_TRUE(stored(3));
  EXPECT_TRUE(fs::exists(account_dir(3)));

  EXPECT_EQ(sign_in(42), std::optional<std::string>("unknown account"));
}

TEST_F(Accounts, ACodexLoginThatEndsIsConnectedOnlyWithItsAuthFile) {
  struct Case {
    std::string answer;
    bool connected;
    std::string notice;
  };
  const Case cases[] = {
      {"yes\n", true, "Codex 1 is connected."},
      {"no\n", false, "Codex 2 did not sign in. Try Reconnect."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add("codex"), std::nullopt);
    auto term = login();
    const int64_t id = term->account;
    type(c.answer);
    // The end as the terminal reports it, taken here before the check it starts can answer.
    ASSERT_TRUE(test::wait_for([&] { return term->pty->child().try_wait().has_value(); }, 10s));
    auto x = cx();
    on_login_exit(*view_, term, x);
    EXPECT_TRUE(term->exited);
    EXPECT_EQ(view_->notices.settings_notice, c.notice);
    EXPECT_EQ(stored(id)->needs_login, !c.connected);
    EXPECT_EQ(win_->text("login-close"), "Close");
    ASSERT_TRUE(until([&] { return !view_->switches.accounts_checking; }));
    // The terminal stays until it is closed; closing keeps a connected account and drops the other.
    cancel_account_login(*view_, x);
    ASSERT_TRUE(until([&] { return stored(id).has_value() == c.connected; })) << c.answer;
  }
}

// The end of a login is watched apart from its terminal: with the settings page left (the terminal
// no longer drawn) the "did not sign in" notice comes all the same.
TEST_F(Accounts, ALoginThatEndsWhileItsPageIsHiddenIsNoticedAtOnce) {
  EXPECT_EQ(add("codex"), std::nullopt);
  auto term = login();
  ASSERT_TRUE(term && term->running());
  view_->core.page = view::page::Workspace{};
  win_->window().refresh();
  win_->draw();
  EXPECT_FALSE(win_->exists("login-term"));
  type("no\n");
  ASSERT_TRUE(app_.run_until([&] { return term->exited; }, 20s));
  EXPECT_EQ(view_->notices.settings_notice, "Codex 1 did not sign in. Try Reconnect.");
  EXPECT_TRUE(stored(2)->needs_login);
}

TEST_F(Accounts, WithoutCodexTheLoginRunsThroughNpx) {
  // Neither the fake `codex` nor `claude` is on PATH now; `npx` is a fake that waits.
  env_.set("PATH", (tmp_.path() / "nocodex").string() + ":/usr/bin:/bin");
  ASSERT_FALSE(vn::process::find_program("codex", vn::env_var("PATH").value_or("")));
  EXPECT_EQ(add("codex"), std::nullopt);
  ASSERT_TRUE(running_for(2));
  EXPECT_EQ(login()->pty->program(), "npx");
  EXPECT_EQ(login()->pty->args(), (std::vector<std::string>{"-y", "@openai/codex", "login"}));
  ASSERT_EQ(login()->pty->child().try_wait(), std::nullopt);
}

// Without its login program a sign-in opens no terminal and says which program is missing and
// where to get it (not the spawn error of a program that is not there).
TEST_F(Accounts, ASignInWithoutItsProgramSaysWhichIsMissingAndWhereToGetIt) {
  vn::TempDir empty = *vn::TempDir::create();
  env_.set("PATH", empty.path().string());
  const std::string no_claude =
      "Claude Code is not installed (no claude on PATH): install it from Settings \u2192 Setup (\"Install "
      "Claude Code\"), then sign in.";
  EXPECT_EQ(sign_in(1), no_claude);
  EXPECT_EQ(login(), nullptr);
  EXPECT_EQ(add("claude"), no_claude);
  EXPECT_EQ(login(), nullptr);
  // The account stays, waiting for a sign-in once the program is there.
  EXPECT_TRUE(stored(2)->needs_login);
  EXPECT_EQ(
      add("codex"),
      "Codex is not installed (no codex on PATH), and npx, which could fetch it, is missing too: install "
      "Node.js from Settings \u2192 Setup or install codex, then sign in.");
  EXPECT_EQ(login(), nullptr);
  // On the page, the notice line says it.
  win_->click("acct-login-2");
  ASSERT_TRUE(until([&] { return view_->notices.settings_notice == no_claude; }));
  win_->draw();
  EXPECT_EQ(win_->text("settings-notice"), no_claude);
}

TEST_F(Accounts, WhileALoginRunsTheConnectButtonsRestAndAfterItEndsTheyWork) {
  EXPECT_EQ(add("codex"), std::nullopt);
  ASSERT_TRUE(running_for(2));
  win_->click("connect-claude");
  ASSERT_TRUE(app_.run_until_idle(10s));
  EXPECT_TRUE(running_for(2));
  EXPECT_EQ(store().accounts()->size(), 2u);

  type("no\n");
  ASSERT_TRUE(until([&] { return login()->exited; }));
  win_->click("connect-claude");
  ASSERT_TRUE(until([&] { return running_for(3); }));
  EXPECT_EQ(stored(3)->label, "Claude Code 2");
}

TEST_F(Accounts, SigningOutLogsAClaudeAccountOutAndDeletesItsFolder) {
  auto list = *store().accounts();
  for (auto [id, label, kind] : {std::tuple<int64_t, const char*, const char*>{2, "Claude Code 2", "claude"},
                                 {3, "Codex 1", "codex"}}) {
    Account a;
    a.id = id;
    a.label = label;
    a.kind = kind;
    a.dir = account_dir(id);
    ASSERT_TRUE(create_private_dir(*a.dir));
    test::write_file(*a.dir / "auth.json", "{}");
    list.push_back(a);
  }
  ASSERT_TRUE(store().set_accounts(list));

  auto c = cx();
  for (int64_t id : {2, 3}) {
    const std::string label = stored(id)->label;
    sign_out_account(*view_, id, c);
    EXPECT_FALSE(stored(id));
    EXPECT_EQ(view_->notices.settings_notice, fmt::format("Removed {}.", label));
    ASSERT_TRUE(until([&] { return !fs::exists(account_dir(id)); })) << id;
  }
  ASSERT_TRUE(app_.run_until_idle(10s));
  // Only the Claude Code account was logged out, on its own folder, before that folder went.
  EXPECT_EQ(vn::read_file(tmp_.path() / "log" / "logout").value_or(""),
            account_dir(2).string() + " present\n");

  // The user's own login stays.
  view_->notices.settings_notice.reset();
  sign_out_account(*view_, 1, c);
  EXPECT_TRUE(stored(1));
  EXPECT_EQ(view_->notices.settings_notice, std::nullopt);
}

// A removal the store refuses is said as such, and the account keeps its folder and its login.
TEST_F(Accounts, ARemovalTheStoreRefusesLeavesTheAccountWhole) {
  const fs::path db = tmp_.path() / "store.db";
  auto file_store = vn_core::store::Store::open(db);
  ASSERT_TRUE(file_store) << file_store.error();
  view_->core.store = std::move(*file_store);
  Account a;
  a.id = 2;
  a.label = "Work";
  a.kind = "claude";
  a.dir = account_dir(2);
  ASSERT_TRUE(create_private_dir(*a.dir));
  test::write_file(*a.dir / "auth.json", "{}");
  ASSERT_TRUE(store().set_accounts({a}));
  {
    auto other = vn_core::sqlite::Connection::open(db.string());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->execute_batch("CREATE TRIGGER refuse BEFORE UPDATE ON kv WHEN NEW.key = 'accounts' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto c = cx();
  sign_out_account(*view_, 2, c);
  ASSERT_TRUE(app_.run_until_idle(10s));
  EXPECT_TRUE(stored(2));
  ASSERT_TRUE(view_->notices.settings_notice);
  EXPECT_EQ(view_->notices.settings_notice->text, "Could not remove Work: refused");
  EXPECT_FALSE(view_->notices.settings_notice->success);
  EXPECT_TRUE(fs::exists(*a.dir / "auth.json")) << "the folder went with the account still listed";
  EXPECT_FALSE(fs::exists(tmp_.path() / "log" / "logout")) << "logged out with the account still listed";
}

TEST_F(Accounts, ACheckOfEveryAccountMarksTheLimitAndTheLoginAndFailOverFollows) {
  auto make = [&](int64_t id, std::string label, std::string kind, std::string folder, bool signed_in) {
    Account a;
    a.id = id;
    a.label = std::move(label);
    a.kind = std::move(kind);
    a.dir = tmp_.path() / "data" / "accounts" / folder;
    EXPECT_TRUE(create_private_dir(*a.dir));
    if (signed_in) test::write_file(*a.dir / ".signed", "");
    return a;
  };
  auto list = *store().accounts();
  list.push_back(make(2, "Spent", "claude", "limit", true));
  list.push_back(make(3, "Lapsed", "claude", "lapsed", false));
  list.push_back(make(4, "Codex 1", "codex", "codex", false));
  // A mark left from an earlier failure: the check clears it when the probe finds quota.
  list[0].exhausted_until = agents::now_secs() + 3600;
  ASSERT_TRUE(store().set_accounts(list));

  auto c = cx();
  settings::accounts::refresh_accounts(*view_, false, 0, c);
  EXPECT_TRUE(view_->switches.accounts_checking);
  ASSERT_TRUE(until([&] { return !view_->switches.accounts_checking; }));
  const int64_t now = agents::now_secs();
  auto spent = stored(2);
  EXPECT_EQ(spent->exhausted_until, std::optional<int64_t>(4102444800));
  EXPECT_EQ(stored(1)->exhausted_until, std::nullopt);
  EXPECT_FALSE(spent->needs_login);
  EXPECT_TRUE(stored(3)->needs_login);
  EXPECT_EQ(view_->notices.settings_notice, "Needs sign-in: Lapsed.");
  EXPECT_FALSE(view_->notices.settings_notice->success);
  EXPECT_TRUE(win_->text("acct-status-2").starts_with("Out of quota · back in "))
      << win_->text("acct-status-2");
  EXPECT_EQ(win_->text("acct-status-3"), "Needs sign-in");

  // Default runs next. A rate limit of the moment leaves it usable; when it fails on its limit
  // with a full window, the turn is refused naming the one that comes back first.
  auto pick = agents::accounts::pick_account(store(), "claude");
  ASSERT_TRUE(std::holds_alternative<Account>(pick));
  EXPECT_EQ(std::get<Account>(pick).label, "Default");
  EXPECT_EQ(
      agents::accounts::classify_engine_error(
          store(), 1,
          "API Error: Server is temporarily limiting requests (not your usage limit) \u00b7 This request "
          "would exceed your account's rate limit. Please try again later."),
      std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Account>(agents::accounts::pick_account(store(), "claude")));
  agents::accounts::apply_rate_limit_reading(
      store(), 1,
      vn::Json{{"status", "allowed_warning"},
               {"unifiedWindows", {{"five_hour", {{"utilization", 1.0}, {"resetsAt", now + 600}}}}}});
  EXPECT_EQ(agents::accounts::classify_engine_error(store(), 1, "You've hit your limit"),
            std::optional<std::string>("limit"));
  EXPECT_EQ(stored(1)->exhausted_until, std::optional<int64_t>(now + 600));
  pick = agents::accounts::pick_account(store(), "claude");
  ASSERT_TRUE(std::holds_alternative<agents::accounts::Refusal>(pick));
  EXPECT_TRUE(std::get<agents::accounts::Refusal>(pick).text.starts_with(
      "Every Claude Code account is out of quota. "))
      << std::get<agents::accounts::Refusal>(pick).text;
  // Codex accounts are not asked: the Codex account stays usable for Codex runs.
  pick = agents::accounts::pick_account(store(), "codex");
  ASSERT_TRUE(std::holds_alternative<Account>(pick));
  EXPECT_EQ(std::get<Account>(pick).label, "Codex 1");
}

// Without claude nothing could be asked: the check's notice says that the program is missing, not
// that an account needs a sign-in.
TEST_F(Accounts, ACheckWithoutClaudeSaysItIsMissing) {
  env_.set("PATH", (tmp_.path() / "nocodex").string());
  auto c = cx();
  settings::accounts::refresh_accounts(*view_, false, 0, c);
  ASSERT_TRUE(until([&] { return !view_->switches.accounts_checking; }));
  EXPECT_EQ(view_->notices.settings_notice, std::string(settings::accounts::kNoClaude));
  EXPECT_FALSE(view_->notices.settings_notice->success);
  EXPECT_EQ(win_->text("settings-notice"), settings::accounts::kNoClaude);
}

TEST_F(Accounts, TheComposersRequestsAreCarriedOutByTheNextFrame) {
  // /login: the user's own login signs in without a folder of its own.
  view_->core.page = view::page::Workspace{};
  view_->notices.pending_sign_in = 1;
  win_->window().refresh();
  win_->draw();
  EXPECT_FALSE(view_->notices.pending_sign_in);
  ASSERT_TRUE(until([&] { return running_for(1); }));
  EXPECT_EQ(login()->pty->program(), "claude");
  EXPECT_EQ(login()->pty->args(), (std::vector<std::string>{"auth", "login"}));

  // /accounts add codex: the accounts page opens and the new account's login replaces the other.
  view_->notices.pending_add_account = "codex";
  win_->window().refresh();
  ASSERT_TRUE(until([&] { return running_for(2); }));
  EXPECT_FALSE(view_->notices.pending_add_account);
  EXPECT_EQ(view::page_name(view_->core.page), "settings");
  EXPECT_EQ(stored(2)->label, "Codex 1");
  // The user's own login is never removed by a cancel.
  EXPECT_TRUE(stored(1));

  // /accounts add claude me: the account is called what the user named it.
  view_->notices.pending_add_account = "claude";
  view_->notices.pending_add_account_name = "me";
  win_->window().refresh();
  ASSERT_TRUE(until([&] { return running_for(3); }));
  EXPECT_EQ(stored(3)->label, "me");
  EXPECT_EQ(view_->notices.pending_add_account_name, "");
}

// Our reading of `claude auth status` held to the real program: signed out in an empty folder.
TEST(RealClaude, AuthStatusOfAnEmptyFolderReadsAsSignedOut) {
  if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  vn::TempDir tmp = *vn::TempDir::create();
  test::ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
      .set("HOME", tmp.path().string())
      .set("ANTHROPIC_API_KEY", std::nullopt)
      .set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  Account a;
  a.id = 2;
  a.label = "Empty";
  a.kind = "claude";
  a.dir = tmp.path() / "account";
  ASSERT_TRUE(create_private_dir(*a.dir));

  // The real output is one JSON object whose "loggedIn" is a boolean.
  vn::process::Command cmd({"claude", "auth", "status"});
  cmd.set_env("CLAUDE_CONFIG_DIR", a.dir->string());
  auto ran = vn::process::run(std::move(cmd), {.timeout = 60s});
  ASSERT_TRUE(ran) << ran.error().full();
  auto parsed = vn::Json::parse(ran->out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << ran->out;
  ASSERT_TRUE(parsed.contains("loggedIn") && parsed["loggedIn"].is_boolean()) << ran->out;

  EXPECT_FALSE(settings::accounts::account_logged_in(a));
  auto checks = settings::accounts::check_accounts_job({a});
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(checks[0].logged_in);
  EXPECT_EQ(checks[0].email, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(checks[0].reading));
}

}  // namespace
}  // namespace vendrel::settings
