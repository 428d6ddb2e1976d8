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

// A window over an in-memory store with one session in `folder`.
struct Bench {
  explicit Bench(const std::filesystem::path& folder)
      : view(std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now())),
        win(app, view) {
    auto& s = view->core.store;
    auto project = s.add_project(folder, "app", "main");
    auto bots = s.bots();
    EXPECT_TRUE(project && bots && !bots->empty());
    session = s.create_session(*project, bots->front().id, "s", "t", "vn/s", "main", folder, "Claude Code");
    EXPECT_TRUE(session);
    win.draw();
  }
  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view;
  vn_ui::TestWindow win;
  vn::Result<int64_t> session = 0;
};

TEST(ShellKeys, AnOpenedShellTakesCtrlLettersAndTheWindowKeepsCtrlShift) {
  auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
  ASSERT_TRUE(zsh) << "zsh is not installed";
  ::setenv("SHELL", zsh->c_str(), 1);
  auto tmp = vn::TempDir::create("shell-keys");
  ASSERT_TRUE(tmp);

  Bench bench(tmp->path());
  auto& [app, view, win, session] = bench;
  ASSERT_TRUE(session);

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

    Bench bench(tmp->path());
    auto& [app, view, win, session] = bench;
    ASSERT_TRUE(session);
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

// A shell that cannot start leaves no empty place: the pane's place names the program and why, the
// same sentence as the reply; a shell that starts later takes the place again.
TEST(ShellKeys, AShellThatCannotStartSaysWhichAndWhyInThePanesPlace) {
  const auto before = vn::env_var("SHELL", false);
  auto tmp = vn::TempDir::create("shell-fails");
  ASSERT_TRUE(tmp);
  const std::filesystem::path not_executable = tmp->path() / "plain-file";
  ASSERT_TRUE(vn::write_file_atomic(not_executable, "echo never\n"));
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/zsh", "No such file or directory"},
      {not_executable.string(), "Permission denied"},
  };

  Bench bench(tmp->path());
  auto& [app, view, win, session] = bench;
  ASSERT_TRUE(session);
  vn_ui::Context cx(app.app(), &win.window(), view.get());
  for (const auto& [program, why] : cases) {
    SCOPED_TRACE(program);
    ::setenv("SHELL", program.c_str(), 1);
    const std::string text = fmt::format("The shell {} could not start: {}", program, why);
    EXPECT_EQ(view->run_ui_action(fmt::format("open_shell {}", *session), cx), "error " + text);
    app.app().flush_effects();
    win.draw();
    EXPECT_EQ(view::page_name(view->core.page), fmt::format("shell:{}", *session));
    ASSERT_TRUE(win.exists("shell-error"));
    EXPECT_EQ(win.text("shell-error"), text);
  }

  auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
  ASSERT_TRUE(zsh) << "zsh is not installed";
  ::setenv("SHELL", zsh->c_str(), 1);
  EXPECT_EQ(view->run_ui_action(fmt::format("open_shell {}", *session), cx), "ok");
  app.app().flush_effects();
  win.draw();
  EXPECT_TRUE(view->panels.shells.contains(*session));
  EXPECT_FALSE(win.exists("shell-error"));
  EXPECT_EQ(win.text("shell-name"), "zsh");
  if (before) {
    ::setenv("SHELL", before->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

// A shell that starts but ends at once (a program that is no shell) is no success: its page stays,
// and the pane's place says that it ended and with what status, as for one that cannot start.
TEST(ShellKeys, AShellThatEndsAtOnceSaysSoWithItsExitStatus) {
  const auto before = vn::env_var("SHELL", false);
  auto tmp = vn::TempDir::create("shell-ends");
  ASSERT_TRUE(tmp);
  const std::pair<const char*, const char*> cases[] = {
      {"/bin/false", "exit status: 1"},
      {"/bin/true", "exit status: 0"},
  };

  Bench bench(tmp->path());
  auto& [app, view, win, session] = bench;
  ASSERT_TRUE(session);
  vn_ui::Context cx(app.app(), &win.window(), view.get());
  for (const auto& [program, status] : cases) {
    SCOPED_TRACE(program);
    ::setenv("SHELL", program, 1);
    view->panels.shell_errors.erase(*session);
    EXPECT_EQ(view->run_ui_action(fmt::format("open_shell {}", *session), cx), "ok");
    ASSERT_TRUE(app.run_until([&] {
      win.draw();
      return view->panels.shell_errors.contains(*session);
    }));
    win.draw();
    EXPECT_EQ(view::page_name(view->core.page), fmt::format("shell:{}", *session));
    const std::string text = fmt::format("The shell {} ended at once: {}", program, status);
    EXPECT_EQ(win.text("shell-error"), text);
    EXPECT_TRUE(view->panels.shells.at(*session)->exited);
    // The activity, after "Shell opened in …", says so too.
    auto events = view->core.store.events(*session);
    ASSERT_TRUE(events && events->size() >= 2);
    EXPECT_EQ(events->back().text, text);
    EXPECT_TRUE((*events)[events->size() - 2].text.starts_with("Shell opened in ")) << (*events)[events->size() - 2].text;
  }
  if (before) {
    ::setenv("SHELL", before->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

}  // namespace
}  // namespace vendrel::terminal
