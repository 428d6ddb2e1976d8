// The accounts page drawn headless from stored accounts: the cards, which account runs next, the
// states, the quota bars with their fill, colour, number and reset, and the refresh button while
// a check runs.
#include "vendrel/settings/accounts_page.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings {
namespace {

using namespace std::chrono_literals;
using vn_core::accounts::Account;

class AccountsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    view_->core.page = view::page::Settings{};
    now_ = agents::now_secs();
  }
  void store(std::vector<Account> list) { ASSERT_TRUE(view_->core.store.set_accounts(list)); }
  Account account(int64_t id, std::string label, std::string kind, bool own_folder = true) {
    Account a;
    a.id = id;
    a.label = std::move(label);
    a.kind = std::move(kind);
    if (own_folder) a.dir = std::filesystem::path("/nonexistent/accounts") / std::to_string(id);
    return a;
  }
  vn_ui::TestWindow& win() {
    if (!win_) win_.emplace(app_, view_);
    win_->window().refresh();
    return *win_;
  }
  static uint32_t rgb(vn_ui::Rgba c) {
    auto byte = [](float f) { return static_cast<uint32_t>(f * 255.0f + 0.5f); };
    return byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
  }

  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn_ui::TestWindow> win_;
  int64_t now_ = 0;
};

TEST_F(AccountsPage, TheUsersOwnLoginAloneRunsNextWithEmptyBarsUntilItNeedsASignIn) {
  // An empty list reads as the user's own login, "Default".
  auto& w = win();
  EXPECT_EQ(w.text("accounts-title"), "Accounts");
  EXPECT_EQ(w.texts("acct-badge-1"), std::vector<std::string>{"CC"});
  EXPECT_EQ(w.text("acct-label-1"), "Default");
  EXPECT_EQ(w.text("acct-kind-1"), "Claude Code · your normal login");
  EXPECT_TRUE(w.exists("acct-next-1"));
  // Nothing has asked `claude` about it yet.
  EXPECT_EQ(w.text("acct-status-1"), "Not checked yet");
  view_->switches.accounts_checked.insert(1);
  win();
  EXPECT_EQ(w.text("acct-status-1"), "Connected");
  EXPECT_FALSE(w.exists("acct-rm-1"));
  EXPECT_FALSE(w.exists("acct-login-1"));
  EXPECT_EQ(w.text("quota-1-five_hour-used"), "—");
  EXPECT_EQ(w.text("quota-1-seven_day-used"), "—");
  EXPECT_EQ(w.bounds("quota-1-five_hour-fill").size.width, 0);

  auto user = account(1, "Default", "claude", false);
  user.needs_login = true;
  store({user});
  win();
  EXPECT_EQ(w.text("acct-status-1"), "Needs sign-in");
  EXPECT_TRUE(w.exists("acct-login-1"));
  EXPECT_FALSE(w.exists("acct-next-1"));
  EXPECT_FALSE(w.exists("quota-1-five_hour"));
}

TEST_F(AccountsPage, AQuotaBarFillsAndColoursByUseAndEmptiesAfterItsReset) {
  struct Case {
    double utilization;
    int64_t resets_in;
    float fill;
    uint32_t color;  // of the fill, where there is one
    std::string used;
    bool reset_text;
  };
  const Case cases[] = {
      {0.3, 3630, 48, accounts_color::kNext, "30%", true},
      {0.75, 3600, 120, accounts_color::kNeedsSignIn, "75%", true},
      {0.9, 3600, 144, accounts_color::kOutOfQuota, "90%", true},
      {1.2, 3600, 160, accounts_color::kOutOfQuota, "120%", true},
      {0.8, -10, 0, accounts_color::kNext, "0%", false},
  };
  std::vector<Account> list{account(1, "Default", "claude", false)};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto a = account(static_cast<int64_t>(i) + 2, fmt::format("A{}", i), "claude");
    a.windows["five_hour"] = {cases[i].utilization, now_ + cases[i].resets_in, "allowed"};
    list.push_back(a);
  }
  store(list);
  auto& w = win();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = fmt::format("quota-{}-five_hour", i + 2);
    w.scroll_into_view(id);
    EXPECT_NEAR(w.bounds(id + "-fill").size.width, c.fill, 0.5) << c.utilization;
    EXPECT_EQ(w.bounds(id + "-track").size.width, 160);
    if (c.fill > 2) {
      EXPECT_EQ(rgb(w.color_of(id + "-fill")), c.color) << c.utilization;
    }
    EXPECT_EQ(w.text(id + "-used"), c.used);
    EXPECT_EQ(w.exists(id + "-reset"), c.reset_text) << c.utilization;
    // The weekly window is not known yet.
    EXPECT_EQ(w.text(fmt::format("quota-{}-seven_day-used", i + 2)), "—");
  }
  EXPECT_EQ(w.text("quota-2-five_hour-reset"), "resets in 1h 00m");
}

// Opening the page asks `claude` about every account not asked yet since the start: with no
// `claude` installed the user's own login is not called connected, and with a signed-in one it is.
TEST_F(AccountsPage, OpeningThePageChecksTheAccountsAndSaysNothingUntrueBefore) {
  struct Case {
    const char* name;
    std::optional<std::string> claude;  // the script of a fake `claude`, none: not installed
    const char* status;
  };
  const Case cases[] = {
      {"claude missing", std::nullopt, "Needs sign-in"},
      {"claude signed in",
       "if [ \"$1\" = auth ]; then echo '{\"loggedIn\": true}'; exit 0; fi\n"
       "echo '{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"status\":\"allowed\"}}'\n"
       "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}'\n",
       "Connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    vn::TempDir bin = *vn::TempDir::create();
    if (c.claude) test::write_script(bin.path() / "claude", *c.claude);
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    view_->core.page = view::page::Settings{};
    win_.reset();
    auto& w = win();
    EXPECT_EQ(w.text("acct-status-1"), "Not checked yet");
    vn_ui::Context cx(app_.app(), &w.window(), view_.get());
    open_settings(*view_, cx);
    EXPECT_TRUE(view_->switches.accounts_checking);
    ASSERT_TRUE(app_.run_until([&] { return !view_->switches.accounts_checking; }, 20s));
    win();
    EXPECT_EQ(w.text("acct-status-1"), c.status);
    // Checked once, the next opening asks nothing again.
    open_settings(*view_, cx);
    EXPECT_FALSE(view_->switches.accounts_checking);
  }
}

TEST_F(AccountsPage, StatesAndTheNextAccountOfEachKind) {
  auto user = account(1, "Default", "claude", false);
  user.windows["five_hour"] = {0.9, now_ + 600, "allowed"};
  auto fresh = account(2, "Fresh", "claude");
  fresh.windows["five_hour"] = {0.1, now_ + 600, "allowed"};
  auto out = account(3, "Spent", "claude");
  out.exhausted_until = now_ + 2 * 3600 + 30;
  auto both = account(4, "Both", "claude");
  both.exhausted_until = now_ + 600;
  both.needs_login = true;
  auto cx1 = account(5, "Codex 1", "codex");
  store({user, fresh, out, both, cx1});
  auto& w = win();
  // The Claude Code account with most quota left runs next; Codex has its own.
  EXPECT_FALSE(w.exists("acct-next-1"));
  EXPECT_TRUE(w.exists("acct-next-2"));
  EXPECT_TRUE(w.exists("acct-next-5"));
  EXPECT_EQ(w.text("acct-status-3"), "Out of quota · back in 2h 00m");
  EXPECT_EQ(w.text("acct-status-4"), "Needs sign-in");
  EXPECT_TRUE(w.exists("acct-rm-2"));
  EXPECT_FALSE(w.exists("acct-rm-1"));
  // A Codex account never shows bars; a Claude Code one that needs a sign-in neither.
  EXPECT_EQ(w.texts("acct-badge-5"), std::vector<std::string>{"CX"});
  EXPECT_EQ(w.text("acct-kind-5"), "Codex");
  EXPECT_FALSE(w.exists("quota-5-five_hour"));
  EXPECT_FALSE(w.exists("quota-4-five_hour"));
  EXPECT_TRUE(w.exists("quota-3-five_hour"));
}

TEST_F(AccountsPage, ASecondRefreshClickDuringACheckDoesNothing) {
  test::ScopedEnv env;
  vn::TempDir empty = *vn::TempDir::create();
  // No `claude` to ask: a check that did start would end at once and clear the flag.
  env.set("PATH", empty.path().string());
  view_->switches.accounts_checking = true;
  auto& w = win();
  EXPECT_EQ(w.text("accounts-refresh-all"), "Refreshing…");
  w.click("accounts-refresh-all");
  ASSERT_TRUE(app_.run_until_idle(10s));
  EXPECT_TRUE(view_->switches.accounts_checking);

  view_->switches.accounts_checking = false;
  win();
  EXPECT_EQ(w.text("accounts-refresh-all"), "Refresh quota");
  w.click("accounts-refresh-all");
  ASSERT_TRUE(app_.run_until([&] { return !view_->switches.accounts_checking; }, 10s));
  // Its notice says why Default could not be asked: there is no claude to ask.
  EXPECT_EQ(view_->notices.settings_notice, std::string(settings::accounts::kNoClaude));
  win();
  EXPECT_EQ(w.text("settings-notice"), settings::accounts::kNoClaude);
}

}  // namespace
}  // namespace vendrel::settings
