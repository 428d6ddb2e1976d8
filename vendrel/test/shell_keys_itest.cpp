// The session shell's pane holds the keyboard once opened: Ctrl+letter goes to the shell, and
// the window's switches answer to their Ctrl+Shift chords. A real zsh on a real terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/action_reply.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::terminal {
namespace {

TEST(ShellKeys, AnOpenedShellTakesCtrlLettersAndTheWindowKeepsCtrlShift) {
  auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
  ASSERT_TRUE(zsh) << "zsh is not installed";
  ::setenv("SHELL", zsh->c_str(), 1);
  auto tmp = vn::TempDir::create("shell-keys");
  ASSERT_TRUE(tmp);

  vn_ui::TestApp app;
  auto store = vn_core::store::Store::in_memory();
  ASSERT_TRUE(store);
  auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  vn_ui::TestWindow win(app, view);
  auto& s = view->core.store;
  auto project = s.add_project(tmp->path(), "app", "main");
  auto bots = s.bots();
  ASSERT_TRUE(project && bots && !bots->empty());
  auto session =
      s.create_session(*project, bots->front().id, "s", "t", "vn/s", "main", tmp->path(), "Claude Code");
  ASSERT_TRUE(session);
  win.draw();

  vn_ui::Context cx(app.app(), &win.window(), view.get());
  ASSERT_EQ(test::run_action(app, *view, fmt::format("open_shell {}", *session), cx), "ok");
  app.app().flush_effects();
  win.draw();
  ASSERT_TRUE(view->panels.shells.contains(*session));
  EXPECT_EQ(view::page_name(view->core.page), fmt::format("shell:{}", *session));

  ASSERT_TRUE(view->switches.sidebar);
  win.key("ctrl-b");
  win.draw();
  EXPECT_TRUE(view->switches.sidebar) << "Ctrl+B belongs to the shell while its pane has the focus";
  win.key("ctrl-shift-b");
  win.draw();
  EXPECT_FALSE(view->switches.sidebar);
  win.key("ctrl-shift-alt-b");
  win.draw();
  EXPECT_FALSE(view->switches.right_panel);
}

// The shell page's header names the shell that runs, whichever the user's shell is.
TEST(ShellKeys, TheHeaderNamesTheUsersShell) {
  const auto before = vn::env_var("SHELL", false);
  for (const char* shell : {"bash", "zsh"}) {
    SCOPED_TRACE(shell);
    auto program = vn::process::find_program(shell, vn::env_var("PATH").value_or("/usr/bin:/bin"));
    ASSERT_TRUE(program) << shell << " is not installed";
    ::setenv("SHELL", program->c_str(), 1);
    auto tmp = vn::TempDir::create("shell-name");
    ASSERT_TRUE(tmp);

    vn_ui::TestApp app;
    auto store = vn_core::store::Store::in_memory();
    ASSERT_TRUE(store);
    auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    vn_ui::TestWindow win(app, view);
    auto& s = view->core.store;
    auto project = s.add_project(tmp->path(), "app", "main");
    auto bots = s.bots();
    ASSERT_TRUE(project && bots && !bots->empty());
    auto session =
        s.create_session(*project, bots->front().id, "s", "t", "vn/s", "main", tmp->path(), "Claude Code");
    ASSERT_TRUE(session);
    win.draw();
    vn_ui::Context cx(app.app(), &win.window(), view.get());
    ASSERT_EQ(view->run_ui_action(fmt::format("open_shell {}", *session), cx), "ok");
    app.app().flush_effects();
    EXPECT_EQ(win.text("shell-name"), shell);
  }
  if (before) {
    ::setenv("SHELL", before->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

}  // namespace
}  // namespace vendrel::terminal
