// Slash completion in the composer: the command list read once per slash episode, the
// suggestions as the user types, completion by Tab and by the slash_pick action.
#include "vendrel/composer/slash.hpp"

#include <gtest/gtest.h>

#include "support/action_reply.hpp"
#include "support/test_env.hpp"
#include "vendrel/composer/composer_view.hpp"
#include "vendrel/view/input.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::view {
namespace {

namespace fs = std::filesystem;

// A view that draws nothing but the fields registered in its core, over a store kept in memory, so
// that a test sees the composer without the rest of the workbench.
class SlashHost : public AppView {
 public:
  SlashHost() : AppView(std::move(*vn_core::store::Store::in_memory()), std::chrono::steady_clock::now()) {}
  // Counts the draws of the window's root. A field that redraws alone leaves it unchanged, which
  // is how a test tells the two kinds of redraw apart.
  int renders = 0;
  vn_ui::Element render(vn_ui::Context&) override {
    ++renders;
    auto root = vn_ui::div().id("root").size_full().flex_col();
    for (const auto& entry : core.fields) root.child(vn_ui::div().id("host-" + entry.id).child(entry.field));
    return root;
  }
};

class Slash : public ::testing::Test {
 protected:
  // HOME points at the temporary folder before any text is typed, so the two files written here
  // are the user's own commands in the lists the tests expect: "commit" from a command file,
  // "review" from a skill.
  Slash() : host(std::make_shared<SlashHost>()), win(app, host, {800, 600}) {
    test::write_file(home.path() / ".claude" / "commands" / "commit.md", "---\ndescription: Commit\n---\n");
    test::write_file(home.path() / ".claude" / "skills" / "review" / "SKILL.md", "---\nname: review\n---\n");
    env.set("HOME", home.path().string());
  }

  vn_ui::Context cx() { return vn_ui::Context(app.app(), &win.window(), host.get()); }

  std::shared_ptr<view::input::TextField> composer() {
    auto c = cx();
    auto f = view::input::TextField::create(*host, "chat.input", "Message", false, c,
                                            composer::chat_field_handlers());
    // Typed text and keys go to the focused element, so without this the tests' input would not
    // reach the field.
    c.focus(f->focus_handle);
    win.draw();
    return f;
  }

  // Types as the input method commits, then lets the list load.
  void type(std::string_view text) {
    win.type(text);
    // The list loads in the background: suggestions read before the flag falls could lack the
    // commands from files. A failed ASSERT here leaves only this helper, and the test goes on.
    ASSERT_TRUE(app.run_until([&] { return !host->core.slash_loading; }));
    win.draw();
  }

  std::vector<std::string> suggestions() {
    std::vector<std::string> out;
    for (const auto& s : composer::slash_suggestions(*host)) out.push_back(s.name);
    return out;
  }

  std::string action(std::string_view text) {
    auto c = cx();
    auto reply = test::run_action(app, *host, text, c);
    // Effects the action queued are run before the draw, so the caller sees their result.
    app.app().flush_effects();
    win.draw();
    return reply;
  }

  // The order of these members matters: the window is built from the app and the host and so comes
  // after both, and it is destroyed before them.
  vn::TempDir home = *vn::TempDir::create("slash-home");
  test::ScopedEnv env;
  vn_ui::TestApp app;
  std::shared_ptr<SlashHost> host;
  vn_ui::TestWindow win;
};

TEST_F(Slash, TheListIsReadOncePerEpisodeAndNarrowsAsTheUserTypes) {
  auto f = composer();
  type("/");
  // Six built-in names come first, then the two from the files under HOME.
  EXPECT_EQ(suggestions(), (std::vector<std::string>{"mcp", "mcp add", "accounts", "accounts add",
                                                     "accounts refresh", "mcp remove", "commit", "review"}));
  type("co");
  // Names that begin with the query first, then those that hold it.
  EXPECT_EQ(suggestions(),
            (std::vector<std::string>{"commit", "accounts", "accounts add", "accounts refresh"}));

  // A command added meanwhile shows only once the composer has left the slash state.
  test::write_file(home.path() / ".claude" / "commands" / "compose.md", "");
  // The text is now "/com", which "compose" also matches, yet it is missing because the list dates
  // from the first "/".
  type("m");
  EXPECT_EQ(suggestions(), std::vector<std::string>{"commit"});
  EXPECT_TRUE(win.key("ctrl-backspace"));
  EXPECT_EQ(f->text, "");
  // Emptying the field ends the episode and drops the list, so the next "/" reads the folders
  // again.
  EXPECT_TRUE(host->core.slash_commands.empty());
  type("/com");
  EXPECT_EQ(suggestions(), (std::vector<std::string>{"commit", "compose"}));

  // Arguments after a space end the suggestions; so does a text not starting with "/".
  type("mit now");
  EXPECT_EQ(suggestions(), std::vector<std::string>{});
  auto c = cx();
  f->set_text("x/commit", c);
  EXPECT_EQ(suggestions(), std::vector<std::string>{});
}

TEST_F(Slash, TheSelectedSessionsWorktreeAddsItsProjectCommands) {
  fs::path worktree = home.path() / "repo";
  test::write_file(worktree / ".claude" / "commands" / "deploy.md", "");
  auto& store = host->core.store;
  auto project = store.add_project(worktree, "repo", "main");
  auto bot = store.create_bot("Dispatcher", "dispatcher");
  ASSERT_TRUE(project && bot);
  auto session = store.create_session(*project, *bot, "s", "task", "vn/s", "main", worktree, "Claude Code");
  ASSERT_TRUE(session);
  // Selected before the "/" is typed, since the list is read only once, at the start of the
  // episode.
  host->core.selected = *session;
  composer();
  type("/dep");
  EXPECT_EQ(suggestions(), std::vector<std::string>{"deploy"});
}

TEST_F(Slash, TabAndSlashPickComplete) {
  auto f = composer();
  struct Case {
    std::string before;
    std::string key_or_action;
    std::string after;
  };
  // A completion replaces the whole text with "/", the name and a space: Tab takes the first
  // suggestion and changes nothing when there is none, while slash_pick takes the name it is
  // given, even an empty one, which gives "/ ".
  const Case cases[] = {
      {"/co", "tab", "/commit "},
      {"/zzz", "tab", "/zzz"},
      {"", "tab", ""},
      {"/commit now", "tab", "/commit now"},
      {"anything at all", "slash_pick review", "/review "},
      {"/co", "slash_pick", "/ "},
  };
  for (const auto& k : cases) {
    auto c = cx();
    // Typing adds to what the field holds, so the previous case's result has to go first.
    f->set_text("", c);
    type(k.before);
    if (k.key_or_action == "tab") {
      EXPECT_TRUE(win.key("tab"));
    } else {
      EXPECT_EQ(action(k.key_or_action), "ok");
    }
    EXPECT_EQ(f->text, k.after) << k.before << " + " << k.key_or_action;
  }
}

TEST_F(Slash, PlainTypingRedrawsTheComposerAloneAndSlashTypingTheWindow) {
  auto f = composer();
  // Read after the composer's first draw, which renders the host too.
  const int before = host->renders;
  type("hello");
  // The bar at the end is the caret, drawn as part of the text.
  EXPECT_EQ(win.text("host-chat.input/chat.input/text"), "hello\u258f");
  EXPECT_EQ(host->renders, before);
  auto c = cx();
  f->set_text("", c);
  type("/co");
  EXPECT_GT(host->renders, before);
  // Leaving the slash state drops the suggestions, which the window shows.
  const int with_suggestions = host->renders;
  EXPECT_TRUE(win.key("ctrl-backspace"));
  win.draw();
  EXPECT_GT(host->renders, with_suggestions);
}

TEST_F(Slash, WithoutAComposerNothingIsSuggestedOrCompleted) {
  EXPECT_EQ(composer::chat_input_text(host->core.fields), "");
  // The action still answers "ok" without a field, and it must not create one.
  EXPECT_EQ(action("slash_pick review"), "ok");
  EXPECT_TRUE(host->core.fields.empty());
  EXPECT_EQ(suggestions(), std::vector<std::string>{});
}

TEST_F(Slash, TheStateDocumentListsTheFirstEightNames) {
  for (const char* name : {"alpha", "beta", "gamma"}) {
    test::write_file(home.path() / ".claude" / "commands" / (std::string(name) + ".md"), "");
  }
  composer();
  type("/");
  // Three more files make eleven names. With eight or fewer, the resize below would not cut
  // anything and the limit would go untested.
  ASSERT_GT(suggestions().size(), 8u);
  auto state = vn::parse_json(host->state_json());
  ASSERT_TRUE(state);
  auto expected = suggestions();
  expected.resize(8);
  EXPECT_EQ((*state)["slash_suggestions"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ((*state)["fields"]["chat.input"], "/");
}

}  // namespace
}  // namespace vendrel::view
