// Accounts in the running workbench, driven through its control socket: connecting a Claude Code
// account opens its login on the accounts page, the (fake) login completes, and the state shows
// the account signed in with its quota; a picture of the page with three accounts at three levels
// of use, and one of the demonstration sign-in terminal.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/app_state.hpp"
#include "support/test_env.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// `claude`: a folder is signed in once it holds ".signed" (the user's own login always is);
// `auth login` waits at its prompt; the quota probe reports a use that depends on the folder, so
// that the three accounts draw blue, amber and red bars.
constexpr const char* kFakeClaude = R"SH(
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
if [ "$1" = "auth" ]; then
  case "$2" in
    status)
      if [ -z "$CLAUDE_CONFIG_DIR" ] || [ -f "$dir/.signed" ]; then
        echo '{"loggedIn": true, "authMethod": "claude.ai"}'
      else
        echo '{"loggedIn": false, "authMethod": "none"}'
        exit 1
      fi ;;
    login)
      echo "Opening browser to sign in..."
      printf 'Paste code here if prompted > '
      exec sleep 600 ;;
  esac
  exit 0
fi
case "$(basename "$dir")" in
  2) five=0.8; seven=0.74 ;;
  3) five=0.95; seven=0.91 ;;
  *) five=0.35; seven=0.5 ;;
esac
now=$(date +%s)
echo '{"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"five_hour":{"utilization":'$five',"resetsAt":'$((now + 8000))',"status":"allowed"},"seven_day":{"utilization":'$seven',"resetsAt":'$((now + 300000))',"status":"allowed"}}}}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"ok"}'
)SH";

fs::path& bin_dir() {
  static vn::TempDir tmp = *vn::TempDir::create();
  static fs::path bin = [] {
    write_script(tmp.path() / "bin" / "claude", kFakeClaude);
    return tmp.path() / "bin";
  }();
  return bin;
}

class AccountsE2e : public AppTest<AccountsE2e> {
 public:
  static AppOptions app_options() {
    std::string path = bin_dir().string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin");
    return {.env = {{"PATH", path}, {"ANTHROPIC_API_KEY", std::nullopt}}};
  }

 protected:
  // Connects a Claude Code account, completes its login as the browser would (the folder becomes
  // signed in) and waits until the watch has seen it and its quota has been read.
  static void connect_and_sign_in(int64_t id) {
    ASSERT_EQ(ask("action connect_account claude"), "ok");
    auto opened = app().wait_until(
        [&](const vn::Json& s) {
          return s["screen"] == "settings" && s["login"].is_object() && s["login"]["account"] == id &&
                 s["login"]["exit"] == false;
        },
        20s);
    ASSERT_TRUE(opened) << opened.error();
    const auto* a = account(*opened, id);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["needs_login"], true);
    EXPECT_EQ((*a)["label"], fmt::format("Claude Code {}", id));
    write_file(app().data_dir() / "accounts" / std::to_string(id) / ".signed", "");
    auto done = app().wait_until(
        [&](const vn::Json& s) {
          const auto* a = account(s, id);
          return s["login"].is_null() && a && (*a)["needs_login"] == false &&
                 (*a)["windows"].contains("five_hour");
        },
        30s);
    ASSERT_TRUE(done) << done.error();
  }
};

TEST_F(AccountsE2e, ConnectedAccountsSignInAndShowTheirQuota) {
  EXPECT_EQ(ask("action account_login abc"), "error invalid id abc");
  EXPECT_EQ(ask("action open_settings"), "ok");
  connect_and_sign_in(2);
  if (HasFatalFailure()) return;
  connect_and_sign_in(3);
  if (HasFatalFailure()) return;
  auto state = app().wait_until([&](const vn::Json& s) {
    for (int64_t id : {1, 2, 3}) {
      const auto* a = account(s, id);
      if (!a || !(*a)["windows"].contains("seven_day")) return false;
    }
    return s["settings_notice"] == "All 3 account(s) checked.";
  });
  ASSERT_TRUE(state) << state.error();
  EXPECT_DOUBLE_EQ((*account(*state, 3))["windows"]["five_hour"]["utilization"].get<double>(), 0.95);
  ASSERT_TRUE(app().screenshot(app().artifact_dir() / "accounts_page.png"));

  // The demonstration terminal shows a sign-in prompt; cancelling it closes the box.
  EXPECT_EQ(ask("action login_demo"), "ok");
  auto demo = app().wait_until(
      [](const vn::Json& s) { return s["login"].is_object() && s["login"]["account"] == -1; });
  ASSERT_TRUE(demo) << demo.error();
  ASSERT_TRUE(app().screenshot(app().artifact_dir() / "accounts_login_demo.png"));
  EXPECT_EQ(ask("action cancel_login"), "ok");
  auto closed = app().wait_until([](const vn::Json& s) { return s["login"].is_null(); });
  ASSERT_TRUE(closed) << closed.error();

  // Removing an added account forgets it; the user's own login stays.
  EXPECT_EQ(ask("action remove_account 3"), "ok");
  EXPECT_EQ(ask("action remove_account 1"), "ok");
  auto removed = app().wait_until([&](const vn::Json& s) {
    return !account(s, 3) && account(s, 1) && s["settings_notice"] == "Removed Claude Code 3.";
  });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(app().data_dir() / "accounts" / "3"); }, 10s));

  // A refresh asked for over the socket checks the two that are left; closing leaves the page.
  EXPECT_EQ(ask("action refresh_accounts"), "ok");
  auto refreshed =
      app().wait_until([](const vn::Json& s) { return s["settings_notice"] == "All 2 account(s) checked."; });
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(ask("action close_settings"), "ok");
  auto left = app().wait_until([](const vn::Json& s) { return s["screen"] == "workspace"; });
  ASSERT_TRUE(left) << left.error();
}

}  // namespace
}  // namespace vendrel::test
