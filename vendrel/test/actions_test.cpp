// UI actions: how the action text is cut into a name and arguments, and the actions the
// dispatcher runs so far.
#include "vendrel/app/actions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/action_reply.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/text.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::app::actions {
namespace {

using view::AppView;

TEST(ActionText, NameEndsAtTheFirstSpaceAndArgumentsAreTrimmed) {
  const std::pair<std::string_view, Split> cases[] = {
      {"toggle_sidebar", {"toggle_sidebar", ""}},
      {"chat hello  world ", {"chat", "hello  world"}},
      {"chat   spaced", {"chat", "spaced"}},
      {"chat\thi there", {"chat\thi", "there"}},  // a tab does not split
      {"decide 12 \u00a0allow\u3000", {"decide", "12 \u00a0allow"}},
      {"chat ", {"chat", ""}},
  };
  for (const auto& [text, split] : cases) EXPECT_EQ(split_action(text), split) << text;
}

// This is the cut between an id and the free text after it. Runs of spaces within the rest
// survive, so "echo  a   b" comes through unchanged, and text without a space gives an empty rest,
// not a failure.
TEST(ActionText, FirstAndRestSplitAtTheFirstSpaceOnly) {
  const std::pair<std::string_view, FirstRest> cases[] = {
      {"12 yes", {"12", "yes"}},
      {"12", {"12", ""}},
      {"", {"", ""}},
      {"3 echo  a   b", {"3", "echo  a   b"}},
      {"3 ", {"3", ""}},
      {"3\tx y", {"3\tx", "y"}},
  };
  for (const auto& [args, split] : cases) EXPECT_EQ(first_rest(args), split) << args;
}

TEST(ActionText, WordsSplitAtRunsOfUnicodeWhiteSpace) {
  using W = std::vector<std::string_view>;
  const std::pair<std::string_view, W> cases[] = {
      {"", W{}},
      {"   ", W{}},
      {"plan", W{"plan"}},
      {"plan now", W{"plan", "now"}},
      {" a\t\tb\nc ", W{"a", "b", "c"}},
      {"a\u00a0b\u2003c\u3000d", W{"a", "b", "c", "d"}},
      {"\u00e9t\u00e9 \u00e0", W{"\u00e9t\u00e9", "\u00e0"}},
  };
  for (const auto& [args, words_expected] : cases) EXPECT_EQ(vn::words(args), words_expected) << args;
}

TEST(ActionReplies, TheFirstLineCountsAndAReplyDroppedUnansweredSaysSo) {
  std::vector<std::string> got;
  // The sink writes to `got` by reference, so `got` is declared before the replies and outlives
  // them; a reply may still send its fallback while it is being destroyed.
  auto sink = [&](std::string line) { got.push_back(std::move(line)); };
  {
    app::actions::ActionReply reply(sink, "error given up");
    // Copies share one answered state. The copy's error() uses up the single answer, so the ok()
    // on the original is dropped and answered() on the original turns true.
    const app::actions::ActionReply copy = reply;
    EXPECT_FALSE(reply.answered());
    copy.error("too late");
    reply.ok();
    EXPECT_TRUE(reply.answered());
  }
  // Compared after the block has ended, so it also shows that destroying an answered reply adds no
  // fallback line.
  EXPECT_EQ(got, (std::vector<std::string>{"error too late"}));

  got.clear();
  // Declared outside the block so that it is still there to be called once the replies are gone.
  app::actions::ActionReply::Weak deadline;
  {
    app::actions::ActionReply reply(sink, "error given up");
    // The weak handle does not count as an owner. If it did, the fallback would not go out at the
    // end of this block, because `deadline` lives on.
    deadline = reply.weak();
    const app::actions::ActionReply kept_by_a_job = reply;
    EXPECT_TRUE(got.empty());
  }
  // The last copy went without a line: the fallback, once; the deadline has nothing left to say.
  EXPECT_EQ(got, (std::vector<std::string>{"error given up"}));
  deadline("error still running");
  EXPECT_EQ(got, (std::vector<std::string>{"error given up"}));

  got.clear();
  app::actions::ActionReply reply(sink, "error given up");
  // While the reply is alive the weak handle can answer for it, and its line goes out as given,
  // whereas error() puts "error " in front. The ok() that follows comes second and is dropped.
  reply.weak()("error still running");
  reply.ok();
  EXPECT_EQ(got, (std::vector<std::string>{"error still running"}));
}

// Runs action texts through the dispatcher against an in-memory store and a drawn window. Each
// test gets its own view, so ids, selection and switches do not carry over between tests, though
// they do between the rows of a table inside one test.
class Actions : public ::testing::Test {
 protected:
  Actions() {
    // EXPECT and not ASSERT, because ASSERT returns from the function and does not compile in a
    // constructor.
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
  }
  // Takes the reply first and then flushes the app's effects, so what the action queued has been
  // applied by the time a test looks at the view.
  std::string run(std::string_view text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = test::run_action(app, *view, text, cx);
    app.app().flush_effects();
    return reply;
  }
  // Whether the action asked for a new frame.
  bool redraw_requested() { return win->window().needs_frame(); }

  // Members are destroyed in reverse order, so the window goes before the view and the app it was
  // built from.
  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
};

TEST_F(Actions, UnknownNamesAreRefusedExactly) {
  // Names are case-sensitive, and the reply repeats the name without its arguments. In the third
  // call the tab does not separate, so the whole text is the name and the right tab stays as it
  // was.
  EXPECT_EQ(run("Chat hi"), "error unknown action Chat");
  EXPECT_EQ(run("no_such_action 1 2"), "error unknown action no_such_action");
  EXPECT_EQ(run("right_tab\tgit"), "error unknown action right_tab\tgit");
  EXPECT_EQ(view->switches.right_tab, view::RightTab::Files);
}

TEST_F(Actions, RightTabChoosesGitActivityOrFiles) {
  // The rows build on each other: "right_tab Git" and the bare "right_tab" each follow an activity
  // row, so Files there shows that an unknown or missing word switches back to Files instead of
  // leaving the tab alone.
  const std::pair<std::string_view, view::RightTab> cases[] = {
      {"right_tab git", view::RightTab::Git},     {"right_tab activity", view::RightTab::Activity},
      {"right_tab Git", view::RightTab::Files},   {"right_tab activity", view::RightTab::Activity},
      {"right_tab", view::RightTab::Files},       {"right_tab  git ", view::RightTab::Git},
      {"right_tab files", view::RightTab::Files},
  };
  for (const auto& [text, tab] : cases) {
    // Drawing uses up any pending frame request, so the one checked below comes from this action.
    win->draw();
    EXPECT_EQ(run(text), "ok");
    EXPECT_EQ(view->switches.right_tab, tab) << text;
    EXPECT_TRUE(redraw_requested()) << text;
  }
}

TEST_F(Actions, SetSetupStoresTheScriptOfTheNamedProject) {
  auto& store = view->core.store;
  int64_t project = *store.add_project("/src/app", "app", "main");
  const std::string id = std::to_string(project);
  // The script is the rest of the text after the id, with the double space and the && kept.
  EXPECT_EQ(run("set_setup " + id + " npm ci &&  make"), "ok");
  EXPECT_EQ(store.projects()->front().setup_script, "npm ci &&  make");
  // A leading plus still parses as the same id, and a missing script clears the stored one instead
  // of being refused.
  EXPECT_EQ(run("set_setup +" + id), "ok");
  EXPECT_EQ(store.projects()->front().setup_script, "");
}

TEST_F(Actions, AnIdThatIsNoNumberIsRefusedInsteadOfActingOnZero) {
  auto& store = view->core.store;
  int64_t project = *store.add_project("/src/app", "app", "main");
  // A known script to begin with, so an action that hit the wrong project or wrote an empty script
  // would show at the end.
  ASSERT_TRUE(store.set_project_setup(project, "keep"));
  // The whole word must be a number, so "1x" fails. The twenty nines exceed the largest int64_t,
  // 9223372036854775807, and are refused instead of wrapping or being capped. A missing id leaves
  // the reply ending in a space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"set_setup abc make", "error invalid id abc"},
      {"set_setup", "error invalid id "},
      {"set_setup 1x make", "error invalid id 1x"},
      {"set_setup 99999999999999999999 make", "error invalid id 99999999999999999999"},
  };
  for (const auto& [text, reply] : cases) EXPECT_EQ(run(text), reply);
  EXPECT_EQ(store.projects()->front().setup_script, "keep");
}

TEST_F(Actions, NewTaskWithoutAProjectOpensForTheFirstProjectOfTheList) {
  auto& store = view->core.store;
  EXPECT_EQ(run("new_task"), "error no project");
  // With no id given, the project that comes first in the list is used, here the one added first.
  int64_t first = *store.add_project("/src/first", "first", "main");
  int64_t second = *store.add_project("/src/second", "second", "main");
  int64_t bot = *store.create_bot("Dev Bot", "dispatcher");
  // The selected session's project does not choose: the list's first one does.
  view->core.selected = *store.create_session(second, bot, "s", "task", "vn/s", "main", "/src/second", "Claude Code");
  // ASSERT because the lines after it dereference the dialog.
  ASSERT_EQ(run("new_task"), "ok");
  ASSERT_TRUE(view->dialogs.task_dialog);
  EXPECT_EQ(view->dialogs.task_dialog->project, first);
  // An explicit id wins over both the list order and the dialog that is already open.
  ASSERT_EQ(run("new_task " + std::to_string(second)), "ok");
  EXPECT_EQ(view->dialogs.task_dialog->project, second);
}

TEST_F(Actions, AnOptionalIdThatIsNoNumberMeansTheActionsOwnDefault) {
  auto& store = view->core.store;
  int64_t first = *store.add_project("/src/first", "first", "main");
  int64_t second = *store.add_project("/src/second", "second", "main");
  int64_t bot = *store.create_bot("Dev", "engineer");
  // A path that does not exist, so opening a shell there is refused before one starts, and the
  // reply can be compared with the path in it.
  const std::string gone = "/nonexistent/vn-actions/.worktrees/s";
  int64_t session = *store.create_session(second, bot, "s", "t", "b", "main", gone, "claude");
  struct Case {
    std::string text;
    std::optional<int64_t> selected;
    std::string reply;
    std::optional<int64_t> dialog_project;  // the task dialog's project afterwards, if any
  };
  // In contrast to set_setup, text that is no number counts here as no id at all. A well-formed id
  // that matches nothing, such as 999, is still an error and does not fall back to the first
  // project.
  const Case cases[] = {
      {"new_task abc", std::nullopt, "ok", first},
      {"new_task 1x", std::nullopt, "ok", first},
      {"new_task " + std::to_string(second), std::nullopt, "ok", second},
      {"new_task 999", std::nullopt, "error project not found", std::nullopt},
      // The selected session's shell: its worktree is gone, which is how the pane refuses it.
      {"open_shell abc", session, fmt::format("error The worktree {} is gone.", gone), std::nullopt},
      {"open_shell", session, fmt::format("error The worktree {} is gone.", gone), std::nullopt},
      // No session selected: session 0, which the store does not have.
      {"open_shell abc", std::nullopt, "error session 0: Query returned no rows", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one view, so a dialog left by the row before would pass for one this row
    // opened.
    view->dialogs.task_dialog.reset();
    view->core.selected = c.selected;
    EXPECT_EQ(run(c.text), c.reply) << c.text;
    // Checks both directions: a row without an expected project must leave no dialog. ASSERT,
    // since the next step dereferences it.
    ASSERT_EQ(view->dialogs.task_dialog != nullptr, c.dialog_project.has_value()) << c.text;
    if (c.dialog_project) {
      EXPECT_EQ(view->dialogs.task_dialog->project, *c.dialog_project) << c.text;
    }
    // A refused open_shell must not leave an entry for a shell that did not start.
    EXPECT_TRUE(view->panels.shells.empty()) << c.text;
  }
}

TEST_F(Actions, ChatWithNoSessionToGoToSaysSoInsteadOfOk) {
  auto& store = view->core.store;
  int64_t project = *store.add_project("/src/app", "app", "main");
  int64_t bot = *store.create_bot("Dev", "engineer");
  int64_t session = *store.create_session(project, bot, "s", "t", "b", "main", "/src/app", "claude");
  // One session exists but is not selected, and chat does not fall back to it. The check below
  // shows that the text was not stored there either.
  EXPECT_EQ(run("chat hello"), "error no session selected");
  EXPECT_TRUE(store.messages(session)->empty());
  // "/login" needs no session: it opens the accounts page.
  EXPECT_EQ(run("chat /login"), "ok");
  EXPECT_EQ(view::page_name(view->core.page), "settings");
}

TEST_F(Actions, SelectSessionAnswersOkOnlyForASessionTheStoreHolds) {
  auto& store = view->core.store;
  int64_t project = *store.add_project("/src/app", "app", "main");
  int64_t bot = *store.create_bot("Dev", "engineer");
  int64_t session = *store.create_session(project, bot, "s", "t", "b", "main", "/src/app", "claude");
  // One session was created, so an id two above it belongs to none.
  const std::string missing = std::to_string(session + 2);
  EXPECT_EQ(run("select_session " + missing), "error no session " + missing);
  EXPECT_EQ(view->core.selected, std::nullopt);
  EXPECT_EQ(store.get_kv("selected_session")->value_or("<none>"), "<none>");
  EXPECT_EQ(run("select_session " + std::to_string(session)), "ok");
  EXPECT_EQ(view->core.selected, session);
  // A refused id leaves the selection as it was.
  EXPECT_EQ(run("select_session " + missing), "error no session " + missing);
  EXPECT_EQ(view->core.selected, session);
}

TEST_F(Actions, OpenLinkNamesTheTextAsGivenWhenItIsNeitherLinkNorFile) {
  // The reply keeps the rest exactly as it follows the id: with three spaces after the 3, one
  // separates and two remain, so three stand after "file:". In the last row the id is checked
  // before the link, so a valid link does not help.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"open_link 3 nothing-here", "error not a link or file: nothing-here"},
      {"open_link 3   nothing-here", "error not a link or file:   nothing-here"},
      {"open_link 3", "error not a link or file: "},
      {"open_link x https://example.com", "error invalid id x"},
  };
  for (const auto& [text, reply] : cases) EXPECT_EQ(run(text), reply) << text;
}

TEST_F(Actions, SwitchEngineRepliesWithTheSwitchsOutcome) {
  auto& store = view->core.store;
  int64_t project = *store.add_project("/src/app", "app", "main");
  int64_t bot = *store.create_bot("Dev", "engineer");
  const std::string id =
      std::to_string(*store.create_session(project, bot, "s", "t", "b", "main", "/src/app", "Codex · gpt"));
  // The id is checked before the engine name, and the name is trimmed before it is looked up and
  // repeated in the reply.
  const std::pair<std::string, std::string_view> cases[] = {
      {"switch_engine x Codex", "error invalid id x"},
      {"switch_engine " + id + "   Nope  ", "error unknown engine Nope"},
      {"switch_engine " + id + " Codex", "ok"},
  };
  for (const auto& [text, reply] : cases) EXPECT_EQ(run(text), reply) << text;
  // The session was created with "Codex · gpt"; switching it to Codex answers ok and leaves no
  // switch pending.
  EXPECT_TRUE(view->runs.engine_switches.empty());
}

TEST_F(Actions, OpenDirOpensTheFolderInTheSelectedWorktreeAndShowsTheFiles) {
  auto& store = view->core.store;
  int64_t project = *store.add_project("/src/app", "app", "main");
  int64_t bot = *store.create_bot("Dev", "engineer");
  int64_t session =
      *store.create_session(project, bot, "s", "t", "b", "main", "/src/app/.worktrees/s", "claude");
  // Starts on another tab so that the change to Files can be seen. It happens even with no session
  // selected, when there is no worktree to expand a folder in.
  view->switches.right_tab = view::RightTab::Git;
  EXPECT_EQ(run("open_dir src"), "ok");
  EXPECT_TRUE(view->panels.expanded_dirs.empty());  // no session selected
  EXPECT_EQ(view->switches.right_tab, view::RightTab::Files);

  view->core.selected = session;
  EXPECT_EQ(run("open_dir src/lib"), "ok");
  // The folder is recorded as a full path below the session's worktree, not below the project's
  // own /src/app.
  EXPECT_EQ(view->panels.expanded_dirs, std::unordered_set<std::string>{"/src/app/.worktrees/s/src/lib"});
}

TEST_F(Actions, BrowserViewExistsOnlyWithTheAgentBrowserSwitchedOn) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string_view reply;
    bool shown;
  };
  // Exactly "1" switches it on; even "1 " with a trailing space does not. While it is off, the
  // action answers as if its name did not exist.
  const Case cases[] = {
      {nullptr, "error unknown action view_browser", false},
      {"0", "error unknown action view_browser", false},
      {"", "error unknown action view_browser", false},
      {"1 ", "error unknown action view_browser", false},
      {"1", "ok", true},
  };
  // The variable is changed between runs of one process, so the dispatcher has to read it at each
  // call; a value remembered from the first row would fail the last.
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("VN_AGENT_BROWSER", c.env, 1);
    } else {
      ::unsetenv("VN_AGENT_BROWSER");
    }
    view->switches.show_browser = false;
    EXPECT_EQ(run("view_browser"), c.reply) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(view->switches.show_browser, c.shown);
  }
  ::unsetenv("VN_AGENT_BROWSER");
  // The last row left the browser showing, so this sees view_term hide it, and that works with the
  // variable unset again.
  EXPECT_EQ(run("view_term"), "ok");
  EXPECT_FALSE(view->switches.show_browser);
}

TEST_F(Actions, OpenAdvisorAndTheMcpFormSwitch) {
  EXPECT_EQ(run("open_advisor"), "ok");
  EXPECT_EQ(view::page_name(view->core.page), "settings_advisor");
  EXPECT_EQ(run("mcp_dialog_add"), "ok");
  EXPECT_TRUE(view->switches.mcp_adding);
}

}  // namespace
}  // namespace vendrel::app::actions
