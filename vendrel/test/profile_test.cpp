// The bot profile over an in-memory store: opening, the draft's setters and chips, saving (what
// is trimmed, what a failed save keeps), discarding, closing, the memories and their ages, the
// MCP server entries typed into "profile.mcp", and the page drawn from the draft.
#include "vendrel/settings/profile.hpp"

#include <gtest/gtest.h>

#include "support/action_reply.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings::profile {
namespace {

using view::AppView;
using Json = vn::Json;

class Profile : public ::testing::Test {
 protected:
  Profile() {
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    bot = *view->core.store.create_bot("Ada", "Engineer");
    other = *view->core.store.create_bot("Bo", "");
    // Bots as plain as they come: no model, no engines, nothing to ask about.
    for (int64_t id : {bot, other}) {
      auto b = *view->core.store.bot(id);
      b.model.clear();
      b.engines.clear();
      b.ask_before.clear();
      EXPECT_TRUE(view->core.store.save_bot(b));
    }
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
  }
  std::string run(std::string_view text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = test::run_action(app, *view, text, cx);
    app.app().flush_effects();
    return reply;
  }
  void submit(std::string_view id, std::string text) {
    // Enter on the field itself: its own handler takes the text.
    // Without an open profile there is no field to press Enter in.
    auto field = view::find_field(*view, id);
    if (!field) return;
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    field->set_text(std::move(text), cx);
    cx.focus(field->focus_handle);
    win->draw();
    ASSERT_TRUE(win->key("enter")) << id;
    app.app().flush_effects();
  }
  void set_text(std::string_view id, std::string text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    view::find_field(*view, id)->set_text(std::move(text), cx);
  }
  void refresh() { win->window().refresh(); }
  vn_core::store::Bot stored(int64_t id) { return *view->core.store.bot(id); }
  std::vector<std::string> profile_fields() {
    std::vector<std::string> ids;
    for (const auto& f : view->core.fields)
      if (f.id.starts_with("profile.")) ids.push_back(f.id);
    return ids;
  }
  std::optional<std::string> notice() {
    return view->dialogs.bot_draft ? view->dialogs.bot_draft->notice : std::nullopt;
  }

  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  int64_t bot = 0;
  int64_t other = 0;
};

const std::vector<std::string> kFields = {"profile.name", "profile.role", "profile.instructions",
                                          "profile.memory", "profile.mcp"};

TEST_F(Profile, OpeningLoadsTheBotIntoFreshFieldsAndAnUnknownBotChangesNothing) {
  view->dialogs.login = std::make_shared<settings::LoginTerminal>();  // a sign-in being prepared
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  EXPECT_EQ(view::page_name(view->core.page), fmt::format("bot_profile:{}", bot));
  EXPECT_FALSE(view->dialogs.login);  // opening the profile cancelled it
  EXPECT_EQ(profile_fields(), kFields);
  EXPECT_EQ(view::find_field(*view, "profile.name")->text, "Ada");
  EXPECT_EQ(view::find_field(*view, "profile.role")->text, "Engineer");
  EXPECT_EQ(view::find_field(*view, "profile.memory")->text, "");
  EXPECT_EQ(view::find_field(*view, "profile.mcp")->placeholder->c_str(),
            std::string("name http://host/mcp  or  name command args…  then Enter"));

  // An edited draft survives the attempt to open a bot that is not there.
  ASSERT_EQ(run("profile_model opus"), "ok");
  EXPECT_EQ(run("open_profile 999"), "ok");
  EXPECT_EQ(view->notices.add_project_error, "bot 999 not found");
  EXPECT_EQ(view::page_name(view->core.page), fmt::format("bot_profile:{}", bot));
  ASSERT_TRUE(view->dialogs.bot_draft);
  EXPECT_EQ(view->dialogs.bot_draft->bot.model, "opus");

  // Another bot's profile replaces the draft, its fields and the page in one step.
  ASSERT_EQ(run(fmt::format("open_profile {}", other)), "ok");
  EXPECT_EQ(view->dialogs.bot_draft->bot.id, other);
  EXPECT_EQ(view::find_field(*view, "profile.name")->text, "Bo");
  EXPECT_EQ(profile_fields(), kFields);

  // Without an id (or with one that is no number): the header's bot, the first of the store
  // while no session is selected.
  for (const char* action : {"open_profile", "open_profile first"}) {
    ASSERT_EQ(run(action), "ok");
    EXPECT_EQ(view->dialogs.bot_draft->bot.id, view->core.store.bots()->front().id) << action;
  }
}

TEST_F(Profile, WithoutAnOpenProfileTheSettersFailAndDiscardAndCloseSucceed) {
  for (const char* action : {"profile_save", "profile_model opus", "profile_engine Codex", "profile_direct",
                             "profile_ask deploy"}) {
    EXPECT_EQ(run(action), "error bot profile is not open") << action;
  }
  EXPECT_EQ(run("profile_discard"), "ok");
  view->core.page = view::page::Settings{};
  EXPECT_EQ(run("close_profile"), "ok");
  EXPECT_EQ(view::page_name(view->core.page), "workspace");
}

TEST_F(Profile, SaveTrimsNameAndRoleKeepsInstructionsAndStoresTheChipsAsEdited) {
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  set_text("profile.name", "  Ada Lovelace \t");
  set_text("profile.role", " Senior engineer ");
  set_text("profile.instructions", "\n  Keep it short.  \n");
  ASSERT_EQ(run("profile_model haiku"), "ok");
  ASSERT_EQ(run("profile_engine Codex"), "ok");
  ASSERT_EQ(run("profile_engine Claude Code"), "ok");
  ASSERT_EQ(run("profile_engine not-in-the-catalogue"), "ok");
  ASSERT_EQ(run("profile_ask deploy"), "ok");
  ASSERT_EQ(run("profile_ask git push"), "ok");
  ASSERT_EQ(run("profile_ask deploy"), "ok");  // twice: gone again
  ASSERT_EQ(run("profile_direct"), "ok");
  EXPECT_EQ(stored(bot).model, "");  // nothing reaches the store before Save

  ASSERT_EQ(run("profile_save"), "ok");
  EXPECT_EQ(notice(), "Saved");
  const auto saved = stored(bot);
  EXPECT_EQ(saved.name, "Ada Lovelace");
  EXPECT_EQ(saved.role, "Senior engineer");
  EXPECT_EQ(saved.instructions, "\n  Keep it short.  \n");
  EXPECT_EQ(saved.model, "haiku");
  EXPECT_EQ(saved.engines, (std::vector<std::string>{"Codex", "Claude Code", "not-in-the-catalogue"}));
  EXPECT_EQ(saved.ask_before, (std::vector<std::string>{"git push"}));
  EXPECT_TRUE(saved.direct);
  // The fields keep what was typed.
  EXPECT_EQ(view::find_field(*view, "profile.name")->text, "  Ada Lovelace \t");

  // A setter clears the notice; a second toggle of an engine removes it where it stands.
  ASSERT_EQ(run("profile_engine Claude Code"), "ok");
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_EQ(view->dialogs.bot_draft->bot.engines,
            (std::vector<std::string>{"Codex", "not-in-the-catalogue"}));
}

TEST_F(Profile, AFailedSaveKeepsTheDraftAndDiscardBringsBackTheStoredBot) {
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  set_text("profile.name", "   ");
  set_text("profile.role", "Reviewer");
  ASSERT_EQ(run("profile_model opus"), "ok");
  EXPECT_EQ(run("profile_save"), "error a bot needs a name");
  EXPECT_EQ(notice(), "Not saved: a bot needs a name");
  ASSERT_TRUE(view->dialogs.bot_draft);
  EXPECT_EQ(view->dialogs.bot_draft->bot.model, "opus");
  EXPECT_EQ(view::find_field(*view, "profile.role")->text, "Reviewer");
  EXPECT_EQ(stored(bot).name, "Ada");

  // A failed save of a new name shows that name in the header with the reason.
  set_text("profile.name", "Grace");
  view->dialogs.bot_draft->bot.id = 999;  // as if the bot had been deleted meanwhile
  EXPECT_EQ(run("profile_save"), "error bot 999 not found");
  refresh();
  EXPECT_EQ(win->text("profile-name"), "Grace");
  EXPECT_EQ(win->text("profile-notice"), "Not saved: bot 999 not found");
  EXPECT_EQ(view::find_field(*view, "profile.name")->text, "Grace");

  // Discard reloads from the store; the other bot's draft comes back as stored.
  ASSERT_EQ(run(fmt::format("open_profile {}", other)), "ok");
  set_text("profile.name", "Changed");
  ASSERT_EQ(run("profile_direct"), "ok");
  ASSERT_EQ(run("profile_discard"), "ok");
  EXPECT_EQ(notice(), "Changes discarded");
  EXPECT_EQ(view::find_field(*view, "profile.name")->text, "Bo");
  EXPECT_FALSE(view->dialogs.bot_draft->bot.direct);
}

TEST_F(Profile, CloseDropsTheDraftAndTheFieldsAndTheStateDocumentShowsTheDraft) {
  auto state = [&] { return Json::parse(view->state_json()); };
  EXPECT_TRUE(state()["profile_draft"].is_null());
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  ASSERT_EQ(run("profile_model sonnet"), "ok");
  submit("profile.mcp", "x");
  auto s = state();
  EXPECT_EQ(s["profile_draft"]["name"], "Ada");
  EXPECT_EQ(s["profile_draft"]["model"], "sonnet");
  EXPECT_EQ(s["profile_notice"], kMcpHint);
  ASSERT_EQ(run("close_settings"), "ok");
  EXPECT_TRUE(state()["profile_draft"].is_null());
  EXPECT_TRUE(state()["profile_notice"].is_null());
  EXPECT_TRUE(profile_fields().empty());
  EXPECT_EQ(view::page_name(view->core.page), "workspace");
}

TEST(ProfileMcp, TheTypedTextMakesAUrlOrACommandServer) {
  const std::pair<std::string_view, std::optional<Json>> cases[] = {
      {"docs https://d.example/mcp extra",
       Json{
           {"type", "http"}, {"name", "docs"}, {"url", "https://d.example/mcp"}, {"headers", Json::array()}}},
      {"  local\thttp://127.0.0.1:9/mcp ", Json{{"type", "http"},
                                                {"name", "local"},
                                                {"url", "http://127.0.0.1:9/mcp"},
                                                {"headers", Json::array()}}},
      {"fs npx -y server",
       Json{{"name", "fs"}, {"command", "npx"}, {"args", {"-y", "server"}}, {"env", Json::array()}}},
      {"x\u00a0ftp://host",
       Json{{"name", "x"}, {"command", "ftp://host"}, {"args", Json::array()}, {"env", Json::array()}}},
      {"y http:/x",
       Json{{"name", "y"}, {"command", "http:/x"}, {"args", Json::array()}, {"env", Json::array()}}},
      {"fs", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_mcp_entry(text);
    EXPECT_EQ(got, want) << text;
    // The keys keep their order.
    if (got && want) {
      EXPECT_EQ(got->dump(), want->dump()) << text;
    }
  }
}

TEST_F(Profile, McpEntriesReplaceTheirNamesakeAtTheEndAndRemoveDropsThem) {
  submit("profile.mcp", "fs npx server");  // no profile open: nothing at all
  EXPECT_FALSE(view->dialogs.bot_draft);
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  submit("profile.mcp", "fs npx -y server");
  submit("profile.mcp", "docs https://d.example/mcp");
  ASSERT_EQ(run("profile_model opus"), "ok");  // a notice set below is cleared by the next entry
  submit("profile.mcp", "fs");
  EXPECT_EQ(notice(), kMcpHint);
  submit("profile.mcp", "fs uvx other");
  EXPECT_EQ(notice(), std::nullopt);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : view->dialogs.bot_draft->bot.mcp_servers) out.push_back(s["name"]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"docs", "fs"}));
  EXPECT_EQ(view->dialogs.bot_draft->bot.mcp_servers[1]["command"], "uvx");

  refresh();
  EXPECT_EQ(win->texts("mcp-row-docs"),
            (std::vector<std::string>{"docs", "https://d.example/mcp", "Remove"}));
  EXPECT_EQ(win->texts("mcp-row-fs")[1], "uvx other");
  win->scroll_into_view("mcp-rm-docs");
  win->click("mcp-rm-docs");
  EXPECT_EQ(names(), (std::vector<std::string>{"fs"}));
  EXPECT_TRUE(stored(bot).mcp_servers.empty());  // only Save stores them
  ASSERT_EQ(run("profile_save"), "ok");
  EXPECT_EQ(stored(bot).mcp_servers.size(), 1u);
}

TEST(ProfileMemory, AgesReadInWholeUnits) {
  const std::pair<int64_t, std::string_view> cases[] = {
      {-5, "just now"},    {0, "just now"},      {59, "just now"},
      {60, "1 min ago"},   {3599, "59 min ago"}, {3600, "1 h ago"},
      {86399, "23 h ago"}, {86400, "1 d ago"},   {9 * 86400 + 1, "9 d ago"},
  };
  for (const auto& [age, want] : cases) EXPECT_EQ(memory_age(1'000'000 - age, 1'000'000), want) << age;
}

TEST_F(Profile, AMemoryIsStoredAtOnceAndABlankOneIsRefused) {
  submit("profile.memory", "ignored without a profile");
  EXPECT_TRUE(view->core.store.memory(bot)->empty());
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  refresh();
  EXPECT_EQ(win->text("memory-empty"), "Nothing remembered yet.");
  ASSERT_EQ(run("profile_model opus"), "ok");
  submit("profile.memory", "  The shop runs on port 8080  ");
  const auto memories = *view->core.store.memory(bot);
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].text, "The shop runs on port 8080");
  EXPECT_EQ(view->dialogs.bot_draft->bot.model, "opus");  // the draft is not involved
  refresh();
  EXPECT_EQ(win->texts(fmt::format("memory-{}", memories[0].id)),
            (std::vector<std::string>{"The shop runs on port 8080", "just now"}));
  submit("profile.memory", "   ");
  EXPECT_EQ(view->notices.add_project_error, "empty memory");
  EXPECT_EQ(view->core.store.memory(bot)->size(), 1u);
}

TEST_F(Profile, ThePageDrawsTheDraftAndItsControlsEditIt) {
  vn_core::store::Bot b = stored(bot);
  b.model = "claude-custom";
  ASSERT_TRUE(view->core.store.save_bot(b));
  view->core.known_engines = {
      {vn_engine::EngineSpec{.name = "Claude Code", .command = "npx", .args = {"-y", "adapter"}}, true},
      {vn_engine::EngineSpec{.name = "Gone", .command = "gone-agent"}, false},
  };
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  // The catalogue is read again in the background; the test's list stands in for it until then.
  refresh();
  EXPECT_EQ(win->text("profile-name"), "Ada");
  // A model that is none of the three selects no chip and is kept.
  auto lit = [&](std::string_view id) {
    const auto b = win->bounds(id);
    return win->color_at({b.left() + 4, b.center().y}) == vn_ui::Rgba(view::color::kSelected);
  };
  for (auto m : kBotModels) EXPECT_FALSE(lit(fmt::format("model-{}", m))) << m;
  win->click("model-opus");
  EXPECT_EQ(view->dialogs.bot_draft->bot.model, "opus");
  refresh();
  EXPECT_TRUE(lit("model-opus"));
  EXPECT_FALSE(lit("model-sonnet"));
  for (const char* id : {"ask-sending messages", "profile-direct"}) {
    win->scroll_into_view(id);
    win->click(id);
  }
  EXPECT_EQ(view->dialogs.bot_draft->bot.ask_before, (std::vector<std::string>{"sending messages"}));
  EXPECT_TRUE(view->dialogs.bot_draft->bot.direct);
  refresh();
  EXPECT_EQ(win->text("profile-direct/box"), "✓");
  win->scroll_into_view("profile-save");
  win->click("profile-save");
  EXPECT_EQ(stored(bot).model, "opus");
  EXPECT_EQ(win->text("profile-notice"), "Saved");
}

TEST_F(Profile, EngineRowsShowTheirCommandAndToggleInClickOrder) {
  ASSERT_EQ(run(fmt::format("open_profile {}", bot)), "ok");
  // Whatever the background read gives, the rows are those of the list as it stands.
  app.run_until_idle();
  view->core.known_engines = {
      {vn_engine::EngineSpec{.name = "Claude Code", .command = "npx", .args = {"-y", "adapter"}}, true},
      {vn_engine::EngineSpec{.name = "Gone", .command = "gone-agent"}, false},
  };
  view->core.config_problem = "config.toml: line 3: expected a table";
  refresh();
  EXPECT_EQ(win->texts("engine-Claude Code"), (std::vector<std::string>{"Claude Code", "npx -y adapter"}));
  EXPECT_EQ(win->texts("engine-Gone"), (std::vector<std::string>{"Gone", "not installed: gone-agent"}));
  EXPECT_EQ(win->text("profile-config-problem"), "config.toml: line 3: expected a table");
  // The row names the program that is missing, not the adapter's launcher: with npx but no
  // `claude`, Claude Code lacks `claude`.
  {
    vn::TempDir bin = *vn::TempDir::create();
    test::write_script(bin.path() / "npx", "exit 0\n");
    test::ScopedEnv env;
    env.set("PATH", bin.path().string());
    auto claude = agents::known_engines().engines.front();
    ASSERT_EQ(claude.spec.name, "Claude Code");
    view->core.known_engines.front() = claude;
  }
  refresh();
  EXPECT_EQ(win->texts("engine-Claude Code"),
            (std::vector<std::string>{"Claude Code", "not installed: claude"}));
  auto click = [&](std::string_view id) {
    win->scroll_into_view(id);
    win->click(id);
  };
  click("engine-Gone");
  click("engine-Claude Code");
  EXPECT_EQ(view->dialogs.bot_draft->bot.engines, (std::vector<std::string>{"Gone", "Claude Code"}));
  click("engine-Gone");
  EXPECT_EQ(view->dialogs.bot_draft->bot.engines, (std::vector<std::string>{"Claude Code"}));
}

}  // namespace
}  // namespace vendrel::settings::profile
