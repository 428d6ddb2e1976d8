// The root view without a window system: its start values, the selection restored at start,
// ids as the control lines write them, page names, the header bot and the first frame.
#include "vendrel/view/view.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vendrel/app/main.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::view {
namespace {

using vn_core::store::Store;

// The store is moved out of the result, so the caller owns it and each view or test works on the
// store it asked for.
Store memory_store() {
  auto store = Store::in_memory();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// The view takes ownership of the store, so tests reach it afterwards only through v->core.store.
// It is handed out as a shared_ptr because TestWindow takes the view that way.
std::shared_ptr<AppView> new_view() {
  return std::make_shared<AppView>(memory_store(), std::chrono::steady_clock::now());
}

TEST(AppView, StartsOnTheWorkspaceWithBothPanelsAndTheFilesTab) {
  auto v = new_view();
  EXPECT_EQ(page_name(v->core.page), "workspace");
  EXPECT_TRUE(v->switches.sidebar);
  EXPECT_TRUE(v->switches.right_panel);
  EXPECT_EQ(v->switches.right_tab, RightTab::Files);
  EXPECT_FALSE(v->switches.show_browser);
  // selected and first_frame_ms are optionals, so these checks ask that no value is held at all. A
  // selection or a time of 0 would fail them too.
  EXPECT_FALSE(v->core.selected);
  EXPECT_FALSE(v->core.mcp_server);
  EXPECT_FALSE(v->core.first_frame_ms);
}

TEST(ParseId, AcceptsSignedDecimalsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> id;
  };
  // The table pins both edges of int64_t: the largest and smallest values parse, and the next
  // number outward on each side gives nullopt instead of wrapping. One leading sign is allowed,
  // but it needs digits after it, and blanks are not trimmed.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The quotes in the message make an empty text or a stray blank visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(parse_id(c.text), c.id) << "'" << c.text << "'";
}

TEST(PageName, NamesEveryPageAsTheStateDocumentDoes) {
  // The path of a review is written as it is, blank included, and an empty path keeps its colon.
  // So "review:2:" still reads as a review of session 2 with no file chosen.
  const std::pair<Page, std::string> cases[] = {
      {page::Workspace{}, "workspace"},
      {page::BotProfile{3}, "bot_profile:3"},
      {page::Review{2, "src/a b.rs"}, "review:2:src/a b.rs"},
      {page::Review{2, ""}, "review:2:"},
      {page::Shell{-4}, "shell:-4"},
      {page::Settings{}, "settings"},
      {page::SettingsAdvisor{}, "settings_advisor"},
      {page::SettingsMcp{}, "settings_mcp"},
      {page::SettingsSetup{}, "settings_setup"},
      {page::SettingsEngines{}, "settings_engines"},
      {page::Inbox{}, "inbox"},
  };
  for (const auto& [p, name] : cases) EXPECT_EQ(page_name(p), name);
}

TEST(RestoredSelection, KeepsOnlyANumberNamingAStoredSession) {
  Store store = memory_store();
  auto project = store.add_project("/tmp/p", "p", "main");
  ASSERT_TRUE(project);
  auto bot = store.create_bot("Dev Bot", "engineer");
  ASSERT_TRUE(bot);
  auto session = store.create_session(*project, *bot, "s", "task", "b", "main", "/tmp/p/wt", "claude");
  ASSERT_TRUE(session);
  const std::string id = std::to_string(*session);
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> selected;
  };
  // The absent case has to come first: the loop only writes the key and never removes it, so a
  // later nullopt row would read the value of the row before it. "999" and the negated id are
  // well-formed numbers that name no session, while the long row of nines does not fit int64_t.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {id, *session},           {"+" + id, *session},
      {id + " ", std::nullopt},     {"abc", std::nullopt},    {"", std::nullopt},
      {"999", std::nullopt},        {"-" + id, std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_TRUE(store.set_kv("selected_session", *c.value));
    }
    EXPECT_EQ(app::restored_selection(store), c.selected) << c.value.value_or("(absent)");
  }
}

TEST(CommandLine, OnlyAFirstLiveViewArgumentOpensTheLiveView) {
  using Args = std::vector<std::string>;
  // The flag counts only as the first argument and only in this exact spelling. Without an address
  // it opens about:blank, but an address given as an empty string is kept empty, and arguments
  // after the address are ignored.
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {Args{}, std::nullopt},
      {Args{"--live-view"}, "about:blank"},
      {Args{"--live-view", "http://127.0.0.1:6080/vnc.html"}, "http://127.0.0.1:6080/vnc.html"},
      {Args{"--live-view", "http://a", "extra"}, "http://a"},
      {Args{"--live-view", ""}, ""},
      {Args{"--verbose", "--live-view", "http://a"}, std::nullopt},
      {Args{"--live-view=http://a"}, std::nullopt},
      {Args{"--Live-View"}, std::nullopt},
  };
  for (const auto& [args, url] : cases)
    EXPECT_EQ(app::live_view_url(args), url) << ::testing::PrintToString(args);
}

TEST(AppView, HeaderBotIsTheSelectedSessionsBotElseTheFirst) {
  auto v = new_view();
  Store& store = v->core.store;
  // A new store holds one bot of its own.
  const std::string first = store.bots()->front().name;
  EXPECT_EQ(v->header_bot()->name, first);
  auto second = store.create_bot("Second", "helper");
  ASSERT_TRUE(second);
  // Adding a bot does not move the header: with nothing selected the first bot still stands there.
  EXPECT_EQ(v->header_bot()->name, first);
  auto project = store.add_project("/tmp/p", "p", "main");
  ASSERT_TRUE(project);
  auto session = store.create_session(*project, *second, "s", "t", "b", "main", "/tmp/p/wt", "claude");
  ASSERT_TRUE(session);
  // Only the selection changes here, and the session belongs to the second bot, so the name must
  // come from the session and not from the order of the bots.
  v->core.selected = *session;
  EXPECT_EQ(v->header_bot()->name, "Second");
  // A selection whose session is gone falls back to the first bot.
  v->core.selected = *session + 100;
  EXPECT_EQ(v->header_bot()->name, first);
}

TEST(AppView, FirstFrameIsMeasuredOnceOnScreenAndRunsItsHookAfterTheFrame) {
  vn_ui::TestApp app;
  auto v = std::make_shared<AppView>(memory_store(), std::chrono::steady_clock::now());
  int hook_runs = 0;
  // An optional tells a hook that never ran from one that ran and saw 0 ms.
  std::optional<uint64_t> ms_seen_by_hook;
  // The hook copies the measured time as it stands when it runs. The comparison further down
  // therefore proves that the measurement was in place before the hook was called. It is set
  // before the window exists, so no frame can come ahead of it.
  v->on_first_frame = [&](AppView& self, vn_ui::Context&) {
    ++hook_runs;
    ms_seen_by_hook = self.core.first_frame_ms;
  };
  vn_ui::TestWindow win(app, v);
  // Rendered and painted is not yet on screen: nothing is measured until the window says so.
  win.window().draw();
  ASSERT_TRUE(app.run_until_idle());
  EXPECT_FALSE(v->core.first_frame_ms);
  EXPECT_EQ(hook_runs, 0);
  // Presenting takes the measurement at once, but the hook does not run inside this call. It has
  // run only after a further draw and after the app's pending work is done.
  win.window().mark_presented();
  ASSERT_TRUE(v->core.first_frame_ms);
  EXPECT_EQ(hook_runs, 0);
  win.draw();
  ASSERT_TRUE(v->core.first_frame_ms);
  const uint64_t first = *v->core.first_frame_ms;
  ASSERT_TRUE(app.run_until_idle());
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(ms_seen_by_hook, first);
  // A second frame on screen must neither measure again nor repeat the hook.
  win.window().refresh();
  win.draw();
  ASSERT_TRUE(app.run_until_idle());
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(v->core.first_frame_ms, first);
  // With no session selected the title falls back to the application's name.
  EXPECT_EQ(win.text("header-title"), "Tarrowind");
}

}  // namespace
}  // namespace vendrel::view
