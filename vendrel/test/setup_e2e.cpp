// The setup page in the real workbench: the first launch's check, an install in the page's
// terminal followed by a check, and the restart that picks up what was installed. The tools are
// fakes on a PATH of their own; the user's shell is a fake login shell that runs its command.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/app_fixture.hpp"
#include "support/app_state.hpp"
#include "support/test_env.hpp"
#include "vendrel/settings/setup.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// Fake tools in `dir`: everything the workbench needs but `claude`, unless `with_claude`.
void write_tools(const fs::path& dir, bool with_claude) {
  write_script(dir / "login-shell", "shift\nexec /bin/sh -c \"$1\"\n");
  write_script(dir / "git", "exit 0\n");
  write_script(dir / "npx", "exit 0\n");
  write_script(dir / "node", "echo v20.11.0\n");
  write_script(dir / "python3.12", "echo 'Python 3.12.1'\n");
  write_script(dir / "scaffex", "exit 0\n");
  if (with_claude) {
    write_script(
        dir / "claude",
        "case \"$1\" in --version) echo '2.1.0 (Claude Code)';; auth) echo '{\"loggedIn\": true}';; esac\n");
  }
}

AppOptions options_for(const fs::path& tools, bool first_launch) {
  return {.first_launch = first_launch,
          .env = {{"PATH", tools.string()}, {"SHELL", (tools / "login-shell").string()}}};
}

TEST(SetupFirstLaunch, AMissingClaudeOffersTheSetupPageWithoutTakingTheWindow) {
  auto tools = vn::TempDir::create("vn-setup-tools");
  ASSERT_TRUE(tools) << tools.error();
  write_tools(tools->path(), false);
  auto app = App::start(options_for(tools->path(), true));
  ASSERT_TRUE(app) << app.error();
  auto state = (*app)->wait_until([](const vn::Json& s) { return s["setup"]["items"].is_array(); }, 30s);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(setup_item(*state, "claude"));
  EXPECT_TRUE((*setup_item(*state, "claude"))["detail"].is_null());
  // The user may be at work by now: the page is offered in the header, not switched to.
  EXPECT_EQ((*state)["screen"], "workspace");
  EXPECT_EQ((*state)["setup"]["offer"], true);
  auto clicked = (*app)->click("setup-offer");
  ASSERT_TRUE(clicked) << clicked.error();
  state = (*app)->wait_until([](const vn::Json& s) { return s["screen"] == "settings_setup"; }, 30s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["setup"]["offer"], false);
}

TEST(SetupFirstLaunch, WithEverythingPresentTheWorkspaceStays) {
  auto tools = vn::TempDir::create("vn-setup-tools");
  ASSERT_TRUE(tools) << tools.error();
  write_tools(tools->path(), true);
  auto app = App::start(options_for(tools->path(), true));
  ASSERT_TRUE(app) << app.error();
  auto state = (*app)->wait_until([](const vn::Json& s) { return s["setup"]["items"].is_array(); }, 30s);
  ASSERT_TRUE(state) << state.error();
  for (const char* id : {"git", "claude", "claude-login", "node", "python", "scaffex"}) {
    ASSERT_TRUE(setup_item(*state, id)) << id;
    EXPECT_FALSE((*setup_item(*state, id))["detail"].is_null()) << id;
  }
  EXPECT_EQ((*state)["screen"], "workspace");
  EXPECT_EQ((*state)["setup"]["offer"], false);
  // The next launch checks nothing by itself.
  ASSERT_TRUE((*app)->restart(options_for(tools->path(), true)));
  state = (*app)->state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE((*state)["setup"]["items"].is_null());
}

std::string cmdline(pid_t pid) {
  return vn::read_file(fmt::format("/proc/{}/cmdline", pid)).value_or("");
}

TEST(SetupInstall, AnInstallIsCheckedAndTheRestartUsesIt) {
  auto tools = vn::TempDir::create("vn-setup-tools");
  ASSERT_TRUE(tools) << tools.error();
  const fs::path bin = tools->path() / "bin";
  write_tools(bin, false);
  // npm installs Claude Code under the prefix it is given, as the registry's package does.
  write_script(
      tools->path() / "claude-payload",
      "case \"$1\" in --version) echo '2.3.0 (Claude Code)';; auth) echo '{\"loggedIn\": false}';; esac\n");
  write_script(bin / "npm", "echo \"$@\" > \"$HOME/npm-args\"\n/bin/mkdir -p \"$4/bin\"\n/bin/cp '" +
                                (tools->path() / "claude-payload").string() +
                                "' \"$4/bin/claude\"\necho 'added 1 package'\n");
  auto started = App::start(options_for(bin, false));
  ASSERT_TRUE(started) << started.error();
  App& app = **started;

  ASSERT_EQ(app.ask("action open_setup"), "ok");
  auto state = app.wait_until([](const vn::Json& s) { return s["setup"]["items"].is_array(); }, 30s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["screen"], "settings_setup");
  ASSERT_TRUE(setup_item(*state, "claude"));
  EXPECT_EQ((*setup_item(*state, "claude"))["action"]["command"], settings::setup::kClaudeInstall);

  ASSERT_EQ(app.ask("action setup_install claude"), "ok");
  state = app.wait_until([](const vn::Json& s) { return s["setup"]["install"]["finished"] == true; }, 30s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["setup"]["install"]["label"], "Install Claude Code");
  EXPECT_EQ((*state)["setup"]["install"]["exit"], "exit status: 0");
  EXPECT_EQ(vn::read_file(app.home() / "npm-args").value_or(""),
            fmt::format("install -g --prefix {}/.local @anthropic-ai/claude-code\n", app.home().string()));
  // The page checks again after the install: claude is there, in a folder this run's PATH lacks.
  state = app.wait_until(
      [](const vn::Json& s) {
        const auto* claude = setup_item(s, "claude");
        return claude && (*claude)["off_path"] == true && s["setup"]["checking"] == false;
      },
      30s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*setup_item(*state, "claude"))["detail"],
            "2.3.0 (Claude Code) \u00b7 restart Tarrowind to use it");
  const auto& tail = (*state)["setup"]["install"]["tail"];
  ASSERT_TRUE(tail.is_array() && tail.size() >= 2) << state->dump();
  EXPECT_EQ(tail[0], "$ " + std::string(settings::setup::kClaudeInstall));
  EXPECT_EQ(tail[1], "added 1 package");
  // A page with found and missing items, the finished install and the restart offer.
  EXPECT_TRUE(app.screenshot(app.artifact_dir() / "setup_page.png"));

  // Restart, with a real click on the button (the window sits at the screen's top left).
  ASSERT_EQ(app.ask("action setup_close"), "ok");
  state = app.wait_until([](const vn::Json& s) { return s["setup"]["checking"] == false; }, 30s);
  ASSERT_TRUE(state) << state.error();
  const pid_t old_pid = app.pid();
  const std::string old_cmdline = cmdline(old_pid);
  ASSERT_FALSE(old_cmdline.empty());
  auto clicked = app.click("setup-restart");
  ASSERT_TRUE(clicked) << clicked.error();

  EXPECT_TRUE(wait_for([&] { return !app.running(); }, 30s)) << "the old workbench did not quit";
  state = app.wait_until([&](const vn::Json& s) { return s["pid"].is_number() && s["pid"] != old_pid; }, 30s);
  ASSERT_TRUE(state) << state.error() << "\n" << app.stderr_text();
  const pid_t new_pid = (*state)["pid"].get<pid_t>();
  // The new workbench is killed with its group however the test ends.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(-pid, SIGKILL);
      wait_for([&] { return process_gone(pid); }, 10s);
    }
  } reaper{new_pid};
  EXPECT_EQ(cmdline(new_pid), old_cmdline);

  // It built its PATH afresh: what was installed is now on it.
  ASSERT_EQ(app.ask("action open_setup"), "ok");
  state = app.wait_until(
      [](const vn::Json& s) {
        const auto* claude = setup_item(s, "claude");
        return claude && s["setup"]["checking"] == false && !(*claude)["detail"].is_null();
      },
      30s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*setup_item(*state, "claude"))["off_path"], false);
  EXPECT_EQ((*setup_item(*state, "claude"))["detail"], "2.3.0 (Claude Code)");
}

// A workbench whose program file was replaced since it started (an update, a rebuild) cannot start
// itself again: the restart says so and the window stays, rather than quitting for good.
TEST(SetupRestart, AProgramReplacedSinceTheStartIsNotRestartedAndTheWindowStays) {
  auto tools = vn::TempDir::create("vn-setup-tools");
  ASSERT_TRUE(tools) << tools.error();
  const fs::path bin = tools->path() / "bin";
  write_tools(bin, false);
  const fs::path program = tools->path() / "vendrel";
  fs::copy_file(vendrel_binary(), program);
  AppOptions options = options_for(bin, false);
  options.binary = program;
  // Claude Code in ~/.local/bin, off this run's PATH: the page offers the restart.
  options.prepare = [](const App& app) {
    write_script(app.home() / ".local" / "bin" / "claude", "echo '2.3.0 (Claude Code)'\n");
  };
  auto started = App::start(options);
  ASSERT_TRUE(started) << started.error();
  App& app = **started;
  ASSERT_EQ(app.ask("action open_setup"), "ok");
  auto state = app.wait_until(
      [](const vn::Json& s) {
        const auto* claude = setup_item(s, "claude");
        return claude && (*claude)["off_path"] == true && s["setup"]["checking"] == false;
      },
      30s);
  ASSERT_TRUE(state) << state.error();
  const pid_t pid = app.pid();

  // A new build takes the program's place.
  fs::remove(program);
  fs::copy_file(vendrel_binary(), program);
  auto clicked = app.click("setup-restart");
  ASSERT_TRUE(clicked) << clicked.error();
  state = app.wait_until([](const vn::Json& s) { return s["setup"]["notice"].is_string(); }, 30s);
  ASSERT_TRUE(state) << state.error() << "\n" << app.stderr_text();
  EXPECT_EQ((*state)["setup"]["notice"],
            fmt::format("Tarrowind cannot restart itself: its program {} was replaced or removed since it "
                        "started. Quit it and start it again.",
                        program.string()));
  EXPECT_TRUE(app.running());
  EXPECT_EQ((*state)["pid"], pid);
}

}  // namespace
}  // namespace vendrel::test
