// The settings navigation over an in-memory store: its entries and what is lit, the advisor
// state and the Setup mark, and what each entry does to an open bot profile.
#include "vendrel/settings/settings_nav.hpp"

#include <gtest/gtest.h>

#include "support/action_reply.hpp"
#include "support/test_env.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/profile.hpp"
#include "vendrel/settings/setup.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings {
namespace {

using view::AppView;

TEST(SettingsNav, AdvisorStateReadsOffOnlyForZeroAndTheModelOtherwise) {
  using O = std::optional<std::string>;
  struct Case {
    O on, model;
    std::string_view want;
  };
  const Case cases[] = {
      {O(), O(), "fable"},     {O("0"), O("opus"), "off"},        {O("1"), O(""), "fable"},
      {O("no"), O(), "fable"}, {O("false"), O("haiku"), "haiku"}, {O("00"), O("gpt-x"), "gpt-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(advisor_state(c.on, c.model), c.want) << c.on.value_or("-");
}

// The mark says what the page's rows say: a missing sign-in is as missing as a missing tool.
TEST(SettingsNav, SetupMarkCountsEveryRequiredItemAndNoOptionalOne) {
  struct Item {
    std::string_view id;
    bool required;
    std::optional<std::string> detail;
  };
  using Items = std::vector<Item>;
  const std::pair<Items, bool> cases[] = {
      {{}, true},
      {{{"git", true, "2.39"}, {"claude-login", true, std::nullopt}}, false},
      {{{"git", true, "2.39"}, {"claude-login", true, "signed in"}}, true},
      {{{"git", true, std::nullopt}}, false},
      {{{"gh", false, std::nullopt}, {"git", true, "2.39"}}, true},
      {{{"claude-login", true, std::nullopt}, {"node", true, std::nullopt}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(setup_mark_ok(cases[i].first), cases[i].second) << i;
}

class Nav : public ::testing::Test {
 protected:
  Nav() {
    // The Engines entry fetches the agent list into the data folder: a private one, and an
    // address that refuses at once.
    env.set("VN_DATA_DIR", (data.path() / "data").string()).set("VN_ACP_REGISTRY_URL", "https://127.0.0.1:1/r.json");
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    ada = *view->core.store.create_bot("Ada", "");
    bo = *view->core.store.create_bot("Bo", "");
    for (int64_t id : {ada, bo}) {
      auto b = *view->core.store.bot(id);
      b.model = id == bo ? "haiku" : "";
      EXPECT_TRUE(view->core.store.save_bot(b));
    }
    view->core.page = view::page::Settings{};
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
  }
  std::string run(std::string_view text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = test::run_action(app, *view, text, cx);
    app.app().flush_effects();
    return reply;
  }
  void refresh() { win->window().refresh(); }
  std::vector<std::string> lit() {
    std::vector<std::string> ids;
    auto entries = win->find_all("nav-");
    entries.push_back(win->get("settings-back"));
    for (const auto& e : entries) {
      // Inside the padding, left of the contents: the row's own background.
      const vn_ui::Point p{e.bounds.left() + 4, e.bounds.center().y};
      if (win->color_at(p) == vn_ui::Rgba(view::color::kSelected)) ids.push_back(e.id);
    }
    return ids;
  }
  size_t profile_fields() {
    size_t n = 0;
    for (const auto& f : view->core.fields) n += f.id.starts_with("profile.");
    return n;
  }

  vn::TempDir data = *vn::TempDir::create("vn-nav");
  test::ScopedEnv env;
  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  int64_t ada = 0;
  int64_t bo = 0;
};

// The Setup entry claims nothing before a check has answered: "checking" while one runs, "not
// checked" before any has, then the report's mark.
TEST_F(Nav, TheSetupEntryClaimsNothingBeforeACheckHasAnswered) {
  using setup::SetupItem;
  const auto report = [](bool git_found) {
    return std::make_shared<const std::vector<SetupItem>>(std::vector<SetupItem>{
        {.id = "git", .required = true, .detail = git_found ? std::optional<std::string>("/usr/bin/git")
                                                            : std::nullopt}});
  };
  struct Case {
    std::shared_ptr<const std::vector<SetupItem>> items;
    bool checking;
    std::vector<std::string> texts;
    uint32_t mark;
  };
  const Case cases[] = {
      {nullptr, true, {"…", "Setup", "checking"}, view::color::kDim},
      {nullptr, false, {"…", "Setup", "not checked"}, view::color::kDim},
      {report(true), true, {"✓", "Setup"}, view::color::kGreen},
      {report(true), false, {"✓", "Setup"}, view::color::kGreen},
      {report(false), false, {"✗", "Setup"}, view::color::kError},
      // Every tool there, the Claude sign-in not: the page's row says ✗, and so does the entry.
      {std::make_shared<const std::vector<SetupItem>>(std::vector<SetupItem>{
           {.id = "git", .required = true, .detail = "/usr/bin/git"},
           {.id = "claude-login", .required = true, .detail = std::nullopt}}),
       false,
       {"✗", "Setup"},
       view::color::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.texts[0], c.checking));
    view->dialogs.setup_items = c.items;
    view->switches.setup_checking = c.checking;
    refresh();
    EXPECT_EQ(win->texts("nav-setup"), c.texts);
    EXPECT_EQ(win->text_color_of("setup-mark"), vn_ui::Rgba(c.mark));
  }
}

TEST_F(Nav, EntriesShowTheirCountsAndOnlyTheCurrentPageIsLit) {
  ASSERT_TRUE(view->core.store.set_kv("advisor:model", "opus"));
  std::vector<vn_core::accounts::Account> accounts(3);
  for (size_t i = 0; i < accounts.size(); ++i) {
    accounts[i].id = static_cast<int64_t>(i + 1);
    accounts[i].kind = "claude";
    accounts[i].label = fmt::format("A{}", i);
  }
  ASSERT_TRUE(view->core.store.set_accounts(accounts));
  refresh();
  EXPECT_EQ(win->texts("settings-back"), (std::vector<std::string>{"‹", "Settings"}));
  EXPECT_EQ(win->texts(fmt::format("nav-bot-{}", bo)), (std::vector<std::string>{"B", "Bo", "haiku"}));
  EXPECT_EQ(win->texts("nav-accounts")[1], "Claude Code & Codex");
  EXPECT_EQ(win->texts("nav-accounts")[2], "3");
  EXPECT_EQ(win->texts("nav-setup"), (std::vector<std::string>{"…", "Setup", "not checked"}));
  EXPECT_EQ(win->texts("nav-engines")[2], std::to_string(view->core.known_engines.size()));
  EXPECT_EQ(win->text("advisor-state"), "opus");
  EXPECT_EQ(lit(), std::vector<std::string>{"nav-accounts"});

  ASSERT_EQ(run(fmt::format("open_profile {}", bo)), "ok");
  refresh();
  EXPECT_EQ(lit(), std::vector<std::string>{fmt::format("nav-bot-{}", bo)});
  win->click(fmt::format("nav-bot-{}", ada));
  EXPECT_EQ(view::page_name(view->core.page), fmt::format("bot_profile:{}", ada));
  refresh();
  EXPECT_EQ(lit(), std::vector<std::string>{fmt::format("nav-bot-{}", ada)});

  // The advisor entry follows the switch as it is stored.
  win->click("nav-advisor");
  win->click("adv-on");
  refresh();
  EXPECT_EQ(win->text("advisor-state"), "off");
  EXPECT_EQ(lit(), std::vector<std::string>{"nav-advisor"});
  win->click("adv-on");
  EXPECT_EQ(view->core.store.get_kv("advisor:on").value_or(std::nullopt), std::optional<std::string>("1"));
}

// A switch writes the opposite of what it showed when drawn, even when the store changed behind
// the page since: the click does what the user saw.
TEST_F(Nav, ASwitchWritesTheOppositeOfWhatItShowed) {
  for (const auto& [id, key] : {std::pair{"adv-on", "advisor:on"}, std::pair{"notify-on", "notify:on"}}) {
    SCOPED_TRACE(id);
    win->click("nav-advisor");
    ASSERT_TRUE(view->core.store.set_kv(key, "1"));
    refresh();
    EXPECT_EQ(win->text(std::string(id) + "/box"), "✓");
    // Changed behind the page, which still shows the switch on.
    ASSERT_TRUE(view->core.store.set_kv(key, "0"));
    win->click(id);
    EXPECT_EQ(view->core.store.get_kv(key).value_or(std::nullopt), std::optional<std::string>("0"));
  }
}

TEST_F(Nav, LeavingAProfileThroughAnEntryDropsItsUnsavedEdits) {
  struct Case {
    const char* entry;
    const char* page;
    size_t fields_left;
    bool cancels_sign_in;
  };
  const Case cases[] = {
      {"nav-accounts", "settings", 0, false},        {"nav-advisor", "settings_advisor", 0, false},
      {"nav-engines", "settings_engines", 0, false}, {"nav-mcp", "settings_mcp", 0, false},
      {"nav-setup", "settings_setup", 5, false},     {"settings-back", "workspace", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(run(fmt::format("open_profile {}", ada)), "ok");
    ASSERT_EQ(run("profile_model opus"), "ok");
    // A sign-in still being prepared: only the back entry ends it.
    view->dialogs.login = std::make_shared<LoginTerminal>();
    refresh();
    win->click(c.entry);
    EXPECT_EQ(view::page_name(view->core.page), c.page);
    EXPECT_FALSE(view->dialogs.bot_draft);
    EXPECT_EQ(profile_fields(), c.fields_left);
    EXPECT_EQ(view->core.store.bot(ada)->model, "");
    EXPECT_EQ(view->dialogs.login == nullptr, c.cancels_sign_in);
    view->dialogs.login.reset();
    if (c.page != std::string_view("workspace")) {
      refresh();
      EXPECT_TRUE(win->exists("settings-nav"));
    }
  }
}

}  // namespace
}  // namespace vendrel::settings
