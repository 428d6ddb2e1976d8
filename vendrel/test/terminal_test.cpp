// The session shell's side of the workbench without a shell: the prompt a question from the shell
// becomes, the activity text of finished commands, the shared writer, and what questions and
// clicked links leave in the session.
#include "vendrel/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/action_reply.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::terminal {
namespace {

using view::AppView;
using vn_term::view::BlockContext;

TEST(ShellPrompt, QuestionAloneWithoutABlockAndWithTheBlocksContextOtherwise) {
  EXPECT_EQ(shell_prompt("why?", std::nullopt), "why?");
  BlockContext failed{.output = "a\r\nb\n", .cwd = "/w", .command = "make", .exit = 2};
  EXPECT_EQ(shell_prompt("why did it fail", failed),
            "why did it fail\n\nContext from the session shell, last command block:\ncwd: /w\ncommand: make\n"
            "exit: 2\noutput (last lines):\na\nb\n");
  // Unknown folder, command and status read as empty, empty and "?".
  BlockContext bare{.output = "x", .cwd = std::nullopt, .command = std::nullopt, .exit = std::nullopt};
  EXPECT_EQ(shell_prompt("q", bare),
            "q\n\nContext from the session shell, last command block:\ncwd: \ncommand: \nexit: ?\n"
            "output (last lines):\nx");
}

TEST(ShellPrompt, OnlyTheLastSixtyLinesOfTheOutputGo) {
  std::string output;
  for (int i = 1; i <= 75; ++i) output += "line " + std::to_string(i) + "\r\n";
  output += "tail";
  BlockContext block{.output = output, .cwd = "/w", .command = "seq", .exit = 0};
  std::string prompt = shell_prompt("q", block);
  std::string lines = prompt.substr(prompt.find("output (last lines):\n") + 21);
  EXPECT_TRUE(lines.starts_with("line 17\n")) << lines.substr(0, 40);
  EXPECT_TRUE(lines.ends_with("line 75\ntail"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 59);
  EXPECT_EQ(lines.find('\r'), std::string::npos);
}

TEST(ShellActivity, AMissingExitStatusNeverReadsAsSuccess) {
  EXPECT_EQ(command_event_text("ls", 0), "$ ls (exit 0)");
  EXPECT_EQ(command_event_text("false", 1), "$ false (exit 1)");
  EXPECT_EQ(command_event_text("kill -9 $$", -9), "$ kill -9 $$ (exit -9)");
  EXPECT_EQ(command_event_text("ls", std::nullopt), "$ ls (exit ?)");
}

TEST(LinkPaths, HomeRelativeAndFullPathsResolve) {
  struct Case {
    std::string_view path, home, base, full;
  };
  const Case cases[] = {
      {"~/notes.md", "/home/u", "/w", "/home/u/notes.md"},
      {"/etc/hosts", "/home/u", "/w", "/etc/hosts"},
      {"src/a.cpp", "/home/u", "/w/sub", "/w/sub/src/a.cpp"},
      {"./a", "/home/u", "/w", "/w/./a"},
      {"~/x", "", "/w", "/x"},                     // no HOME: "~/" under an empty home
      {"~user/x", "/home/u", "/w", "/w/~user/x"},  // only "~/" is the home folder
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_link_path(c.path, c.home, c.base), c.full) << c.path;
}

// Records what reaches the terminal.
struct ByteRecorder : vn_term::pty::ByteWriter {
  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  std::shared_ptr<int> flushes = std::make_shared<int>(0);
  bool fail = false;
  vn::Status write(std::string_view b) override {
    if (fail) return vn::fail("terminal closed");
    bytes->append(b);
    return {};
  }
  vn::Status flush() override {
    ++*flushes;
    return {};
  }
};

TEST(SharedPtyWriter, CopiesWriteThroughTheOneWriterAndPassItsFailures) {
  auto recorder = std::make_unique<ByteRecorder>();
  auto bytes = recorder->bytes;
  auto flushes = recorder->flushes;
  ByteRecorder* raw = recorder.get();
  SharedPtyWriter writer(std::move(recorder));
  SharedPtyWriter copy = writer;
  ASSERT_TRUE(writer.write("ls"));
  ASSERT_TRUE(copy.write("\x1b[A\n"));
  ASSERT_TRUE(copy.flush());
  EXPECT_EQ(*bytes, "ls\x1b[A\n");
  EXPECT_EQ(*flushes, 1);
  raw->fail = true;
  auto failed = writer.write("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "terminal closed");
}

TEST(TerminalTheme, BaseColoursReplacedInBothTablesAndTheRestKept) {
  auto theme = terminal_theme();
  auto defaults = vn_term::colors::ColorPalette::default_palette();
  EXPECT_EQ(theme.font_family, "JetBrainsMono Nerd Font Mono");
  EXPECT_EQ(theme.cols, 100);
  EXPECT_EQ(theme.rows, 30);
  EXPECT_EQ(theme.palette.indexed[1], vn_term::colors::hex_to_hsla(0xf2797b));
  EXPECT_EQ(theme.palette.ansi[15], vn_term::colors::hex_to_hsla(0xe6e8eb));
  EXPECT_EQ(theme.palette.indexed[6], theme.palette.indexed[14]);
  EXPECT_EQ(theme.palette.background, vn_term::colors::hex_to_hsla(0x0b0c0e));
  for (size_t i = 16; i < 256; ++i) EXPECT_EQ(theme.palette.indexed[i], defaults.indexed[i]) << i;
  EXPECT_FALSE(theme.ask_nonce);
}

class ShellSession : public ::testing::Test {
 protected:
  ShellSession() {
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    auto& s = view->core.store;
    auto project = s.add_project(tmp.path(), "app", "main");
    auto bots = s.bots();
    EXPECT_TRUE(project && bots && !bots->empty());
    session =
        *s.create_session(*project, bots->front().id, "s", "t", "vn/s", "main", tmp.path(), "Claude Code");
    win->draw();
  }
  vn_ui::Context cx() { return vn_ui::Context(app.app(), &win->window(), view.get()); }
  std::string action(std::string_view text) {
    auto c = cx();
    return test::run_action(app, *view, text, c);
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto list = view->core.store.events(session);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& e : *list) out.push_back(e.kind + " " + e.text);
    }
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    auto list = view->core.store.messages(session);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& m : *list) out.push_back(m.role + " " + m.body.dump());
    }
    return out;
  }

  vn::TempDir tmp = *vn::TempDir::create("shell-session");
  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  int64_t session = 0;
};

TEST_F(ShellSession, AQuestionIsStoredAsTypedAndBlanksAreNoQuestion) {
  EXPECT_EQ(action(fmt::format("shell_ask {}  why did it fail ", session)), "ok");
  // The question is stored as typed and goes to the bot, which cannot start in a view without
  // the workbench's MCP server: the conversation says so.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"(user {"text":"# why did it fail","from":"shell"})",
                            R"(system {"text":"The bot could not start: MCP server unavailable."})"}));
  EXPECT_EQ(events(), std::vector<std::string>{"shell Asked from the shell: why did it fail"});
  EXPECT_EQ(action(fmt::format("shell_ask {} \u00a0 \t", session)), "ok");
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(action("shell_ask x why"), "error invalid id x");
}

TEST_F(ShellSession, ClickedPathsOpenFoldersOrReportMissingFiles) {
  std::filesystem::create_directories(tmp.path() / "src" / "deep");
  EXPECT_EQ(action(fmt::format("open_link {} src/deep", session)), "ok");
  EXPECT_TRUE(view->panels.expanded_dirs.contains((tmp.path() / "src/deep").string()));
  EXPECT_EQ(view->switches.right_tab, view::RightTab::Files);

  EXPECT_EQ(action(fmt::format("open_link {} src/missing.cpp", session)), "ok");
  EXPECT_EQ(messages(), std::vector<std::string>{fmt::format(R"(system {{"text":"File not found: {}"}})",
                                                             (tmp.path() / "src/missing.cpp").string())});
  // The shell's working folder wins over the worktree, which has no "inner".
  std::filesystem::create_directories(tmp.path() / "src" / "inner");
  auto c = cx();
  view->open_link_or_path(session, vn_term::links::Path{"inner"}, (tmp.path() / "src").string(), c);
  EXPECT_TRUE(view->panels.expanded_dirs.contains((tmp.path() / "src/inner").string()));
  EXPECT_EQ(messages().size(), 1u);

  EXPECT_EQ(action(fmt::format("open_link {} nothing-here", session)),
            "error not a link or file: nothing-here");
}

TEST_F(ShellSession, OpeningTheShellOfAMissingSessionCreatesNothing) {
  EXPECT_EQ(action("open_shell 999"), "error session 999: Query returned no rows");
  EXPECT_TRUE(view->panels.shells.empty());
  EXPECT_EQ(view::page_name(view->core.page), "workspace");
}

TEST_F(ShellSession, OnlyFinishedCommandsWithACommandAndRealQuestionsLeaveActivity) {
  namespace ev = vn_term::view::terminal_event;
  const vn_term::view::TerminalEvent events_in[] = {
      ev::CommandStarted{"make"},
      ev::CommandFinished{.exit = 0, .command = std::nullopt},
      ev::CommandFinished{.exit = std::nullopt, .command = "make"},
      ev::CommandFinished{.exit = 130, .command = "sleep 9"},
      ev::CwdChanged{"/tmp"},
      ev::Ask{"   "},
  };
  for (const auto& e : events_in) {
    auto c = cx();
    on_shell_event(*view, session, e, c);
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"shell $ make (exit ?)", "shell $ sleep 9 (exit 130)"}));
  EXPECT_TRUE(messages().empty());
}

// A finished command's write to the store waits for the disk: the pane's frame with the prompt is
// put on screen first, and the events follow in the order the pane gave them.
TEST_F(ShellSession, APanesEventsReachTheSessionInOrderOnceTheirFrameIsOnScreen) {
  namespace ev = vn_term::view::terminal_event;
  using std::chrono::milliseconds;
  auto waiting = std::make_shared<ShellEventsWaiting>();
  auto handler = shell_event_handler(session, waiting);
  auto c = cx();
  handler(*view, ev::CommandFinished{.exit = 0, .command = "make"}, c);
  handler(*view, ev::CommandFinished{.exit = 2, .command = "make test"}, c);
  EXPECT_TRUE(events().empty());
  win->window().repaint();
  win->draw();
  // Not inside the frame's own handling: at the loop's next turn.
  EXPECT_TRUE(events().empty());
  app.run_until_idle();
  EXPECT_EQ(events(), (std::vector<std::string>{"shell $ make (exit 0)", "shell $ make test (exit 2)"}));

  // Without a frame (a hidden window), the time limit sends them, once.
  handler(*view, ev::CommandFinished{.exit = 1, .command = "false"}, c);
  app.advance(kShellEventsWait - milliseconds(1));
  EXPECT_EQ(events().size(), 2u);
  app.advance(milliseconds(1));
  EXPECT_EQ(events(), (std::vector<std::string>{"shell $ make (exit 0)", "shell $ make test (exit 2)",
                                                "shell $ false (exit 1)"}));
  win->window().repaint();
  win->draw();
  app.run_until_idle();
  EXPECT_EQ(events().size(), 3u);

  // The window closes before the frame: they are sent at once, and not again later.
  handler(*view, ev::CommandFinished{.exit = 0, .command = "exit"}, c);
  send_waiting_shell_events(*view, session, *waiting, c);
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(events().back(), "shell $ exit (exit 0)");
  app.advance(kShellEventsWait);
  EXPECT_EQ(events().size(), 4u);
}

// The shell wrote a command's end and its prompt apart: the frames drawn before the prompt came
// show none, and the events wait for a frame drawn after it (or the time limit).
TEST_F(ShellSession, AFinishedCommandsEventsWaitForAFrameWithItsPrompt) {
  namespace ev = vn_term::view::terminal_event;
  using std::chrono::milliseconds;
  auto awaiting = std::make_shared<std::atomic<bool>>(true);
  auto waiting = std::make_shared<ShellEventsWaiting>();
  waiting->awaiting_prompt = awaiting;
  auto handler = shell_event_handler(session, waiting);
  auto c = cx();
  handler(*view, ev::CommandFinished{.exit = 0, .command = "make"}, c);
  for (int frame = 0; frame < 2; ++frame) {
    win->window().repaint();
    win->draw();
    app.run_until_idle();
    EXPECT_TRUE(events().empty());
  }
  awaiting->store(false);
  win->window().repaint();
  win->draw();
  app.run_until_idle();
  EXPECT_EQ(events(), (std::vector<std::string>{"shell $ make (exit 0)"}));

  // A prompt that never comes: the time limit sends them.
  awaiting->store(true);
  handler(*view, ev::CommandFinished{.exit = 1, .command = "false"}, c);
  win->window().repaint();
  win->draw();
  app.run_until_idle();
  EXPECT_EQ(events().size(), 1u);
  app.advance(kShellEventsWait);
  EXPECT_EQ(events(), (std::vector<std::string>{"shell $ make (exit 0)", "shell $ false (exit 1)"}));
  // Sent, they wait for no frame any more: the next frame leaves nothing behind.
  win->window().repaint();
  win->draw();
  app.run_until_idle();
  EXPECT_EQ(win->window().presented_waits(), 0u);
}

}  // namespace
}  // namespace vendrel::terminal
