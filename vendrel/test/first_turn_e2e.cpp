// A new user's first task in the running workbench when the bot cannot answer: the real `claude`
// installed and never signed in, or no `claude` at all after the accounts page was opened. The
// session ends failed (never ready to review), and the conversation and Activity name the same,
// true cause.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/app_fixture.hpp"
#include "support/bot_support.hpp"
#include "support/git_repo.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// A repository with one commit on "main" (its real path: the workbench lists it so).
fs::path make_repo(const fs::path& dir) {
  init_repo(dir);
  return fs::canonical(dir);
}

// Adds the repository, sends a first task and waits until its bot's turn is over; the state then.
vn::Result<vn::Json> first_task(App& app, const fs::path& repo) {
  if (auto r = app.ask("action add_project " + repo.string()); r != "ok") return vn::fail("add_project: {}", r);
  auto state = app.state();
  if (!state) return state;
  const int64_t project = (*state)["projects"][0]["id"].get<int64_t>();
  for (const std::string& line : {fmt::format("action new_task {}", project),
                                 std::string("action set_field task.text Add a price list"),
                                 std::string("action set_field task.branch feat/prices"),
                                 std::string("action task_send")}) {
    if (auto r = app.ask(line); r != "ok") return vn::fail("{}: {}", line, r);
  }
  return app.wait_until(
      [](const vn::Json& s) {
        return s["sessions"].size() == 1 && s["bots_thinking"].empty() &&
               s["sessions"][0]["status"] != "starting" && s["messages"].is_array() && s["messages"].size() >= 2;
      },
      std::chrono::seconds(120));
}

std::vector<std::string> system_notes(const vn::Json& state) {
  std::vector<std::string> out;
  for (const auto& m : state["messages"]) {
    if (m["role"] == "system") out.push_back(m["body"].value("text", ""));
  }
  return out;
}

bool has(const vn::Json& list, std::string_view text) {
  return std::ranges::any_of(list, [&](const vn::Json& e) { return e == text; });
}

// The first task's session ended failed, with one system note in the conversation that starts
// with `note`, `event` in Activity, and no word of quota in either.
void expect_failed_with(const vn::Json& state, std::string_view note, std::string_view event) {
  EXPECT_EQ(state["sessions"][0]["status"], "failed");
  const auto notes = system_notes(state);
  ASSERT_EQ(notes.size(), 1u) << state["messages"].dump();
  EXPECT_TRUE(notes[0].starts_with(note)) << notes[0];
  EXPECT_TRUE(has(state["events"], event)) << state["events"].dump();
  EXPECT_FALSE(has(state["events"], "No account with quota")) << state["events"].dump();
}

TEST(FirstTurn, ClaudeNeverSignedInLeavesTheSessionFailedWithTheCauseInActivity) {
  if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
  const char* path = std::getenv("PATH");
  AppOptions options;
  options.env = {{"PATH", vn_bot_test::real_claude().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"ANTHROPIC_API_KEY", std::nullopt},
                 {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                 {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
                 {"CLAUDE_CONFIG_DIR", std::nullopt},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                 {"IS_SANDBOX", "1"}};
  auto app = App::start(options);
  ASSERT_TRUE(app) << app.error();
  auto state = first_task(**app, make_repo((*app)->root() / "work" / "shop"));
  ASSERT_TRUE(state) << state.error() << "\n" << (*app)->stderr_text();
  expect_failed_with(*state, "No Claude Code account is logged in.", "No Claude Code account is logged in");
}

TEST(FirstTurn, NoClaudeAfterTheAccountsPageSaysClaudeIsMissing) {
  auto app = App::start();
  ASSERT_TRUE(app) << app.error();
  // The accounts page asks claude about every account; with none to ask it says so.
  ASSERT_EQ((*app)->ask("action open_settings"), "ok");
  auto checked = (*app)->wait_until([](const vn::Json& s) { return s["settings_notice"].is_string(); },
                                    std::chrono::seconds(60));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE((*checked)["settings_notice"].get<std::string>().starts_with("Claude Code is not installed"))
      << (*checked)["settings_notice"];
  ASSERT_EQ((*app)->ask("action close_settings"), "ok");

  auto state = first_task(**app, make_repo((*app)->root() / "work" / "shop"));
  ASSERT_TRUE(state) << state.error() << "\n" << (*app)->stderr_text();
  expect_failed_with(*state, "Bot error: Claude Code (claude) was not found", "Bot could not run");
}

}  // namespace
}  // namespace vendrel::test
