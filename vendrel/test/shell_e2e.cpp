// The session shell in the running workbench: a real login zsh on a real pseudo-terminal,
// typed into through the control socket and read back through the state document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/app_fixture.hpp"
#include "support/app_state.hpp"
#include "support/test_env.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// The session's worktree and a folder with a stand-in for the desktop's opener.
struct Folders {
  // The other three paths are built from this one, so it has to stay the first member: members are
  // initialised in the order they are declared.
  vn::TempDir dir = *vn::TempDir::create("shell-e2e");
  fs::path worktree = dir.path() / "worktree";
  fs::path bin = dir.path() / "bin";
  fs::path opened = dir.path() / "opened.txt";
  Folders() {
    fs::create_directories(worktree);
    fs::create_directories(bin);
    std::ofstream(worktree / "marker-file.txt") << "x\n";
    fs::path opener = bin / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string() << "'\n";
    // The script is run as a program and so needs its execute bit, which a file written through a
    // stream doesn't get.
    fs::permissions(opener, fs::perms::owner_all);
  }
};

// Built at the first call and kept until the process ends, so the options, the seed and the tests
// all work with the same folders.
Folders& folders() {
  static Folders f;
  return f;
}

// Written by seed and read by the tests, which need the id for their actions and for the expected
// screen name. It stays 0 if seeding stops early.
int64_t g_session = 0;

// Each ASSERT leaves the function at the first failure, so the id is published only once the
// session exists.
void seed(vn_core::store::Store& store) {
  auto project = store.add_project(folders().worktree, "app", "main");
  auto bots = store.bots();
  ASSERT_TRUE(project && bots && !bots->empty());
  auto id = store.create_session(*project, bots->front().id, "shell-work", "a task", "vn/shell-work", "main",
                                 folders().worktree, "Claude Code");
  ASSERT_TRUE(id) << id.error();
  g_session = *id;
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*id)));
}

class ShellE2e : public AppTest<ShellE2e> {
 public:
  static AppOptions app_options() {
    std::string path = folders().bin.string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin");
    return {.seed = seed,
            .prepare =
                [](const App& app) {
                  // A fixed prompt keeps the pane's text predictable, and with a .zshrc present
                  // zsh doesn't start its first-use setup, which would wait for keys.
                  std::ofstream(app.home() / ".zshrc") << "PS1='$ '\nHISTFILE=~/.zsh_history\n";
                },
            .env = {{"SHELL", zsh_path()}, {"PATH", path}}};
  }

 protected:
  // Tells one opening from two, which a mere presence check cannot. A state without an events
  // array counts as 0.
  static size_t count_events_starting(const vn::Json& s, std::string_view prefix) {
    if (!s["events"].is_array()) return 0;
    return std::count_if(s["events"].begin(), s["events"].end(), [&](const vn::Json& e) {
      return e.is_string() && e.get<std::string>().starts_with(prefix);
    });
  }
  // Looks for the text inside each line by itself, so text split over two lines of the tail is not
  // found.
  static bool tail_has(const vn::Json& s, std::string_view text) {
    const auto& tail = s["shell"]["tail"];
    if (!tail.is_array()) return false;
    return std::any_of(tail.begin(), tail.end(), [&](const vn::Json& line) {
      return line.is_string() && line.get<std::string>().find(text) != std::string::npos;
    });
  }
  // Opens the selected session's shell and waits for its first prompt.
  void open_shell() {
    ASSERT_EQ(*app().send(fmt::format("action open_shell {}", g_session)), "ok");
    auto ready = app().wait_until(
        [](const vn::Json& s) {
          // An ended shell fails the exit check, so a reopening isn't taken as ready on the old
          // shell's state.
          return s["screen"] == fmt::format("shell:{}", g_session) && s["shell"].is_object() &&
                 s["shell"]["exit"] == false && s["shell"]["cwd"].is_string();
        },
        20s);
    ASSERT_TRUE(ready) << ready.error();
  }
};

TEST_F(ShellE2e, CommandsRunInTheWorktreeAndBecomeActivity) {
  open_shell();
  auto state = app().state();
  ASSERT_TRUE(state);
  // The count is exact, so this test needs an app in which no shell was opened earlier.
  EXPECT_EQ(count_events_starting(*state, "Shell opened in "), 1u);
  EXPECT_TRUE(has_event(*state, "Shell opened in " + folders().worktree.string()));
  EXPECT_EQ((*state)["shell"]["cwd"], folders().worktree.string());

  ASSERT_EQ(*app().send("send ls\\n"), "ok");
  auto listed = app().wait_until(
      [](const vn::Json& s) { return tail_has(s, "marker-file.txt") && has_event(s, "$ ls (exit 0)"); });
  ASSERT_TRUE(listed) << listed.error();

  ASSERT_EQ(*app().send("send cd /tmp\\n"), "ok");
  auto moved = app().wait_until([](const vn::Json& s) { return s["shell"]["cwd"] == "/tmp"; });
  ASSERT_TRUE(moved) << moved.error();
  const fs::path shot = app().artifact_dir() / "vendrel_shell.png";
  auto taken = app().screenshot(shot);
  ASSERT_TRUE(taken) << taken.error();
  std::printf("screenshot: %s\n", shot.c_str());

  ASSERT_EQ(*app().send("send ls /no/such/folder\\n"), "ok");
  // GNU ls exits with 2 when a folder named on its command line cannot be read.
  auto failed =
      app().wait_until([](const vn::Json& s) { return has_event(s, "$ ls /no/such/folder (exit 2)"); });
  ASSERT_TRUE(failed) << failed.error();

  // Opening the running shell again shows the same pane: no second start.
  ASSERT_EQ(*app().send("action open_shell"), "ok");
  state = app().state();
  ASSERT_TRUE(state);
  EXPECT_EQ(count_events_starting(*state, "Shell opened in "), 1u);
}

TEST_F(ShellE2e, AQuestionAtThePromptBecomesTheUsersMessage) {
  open_shell();
  // The event drops the leading "# ", while the stored message checked below keeps it.
  ASSERT_EQ(*app().send("send # why did it fail\\n"), "ok");
  auto asked = app().wait_until(
      [](const vn::Json& s) { return has_event(s, "Asked from the shell: why did it fail"); });
  ASSERT_TRUE(asked) << asked.error();
  auto store = vn_core::store::Store::open(store_path(app().data_dir()));
  ASSERT_TRUE(store);
  auto message = store->last_message(g_session, "user", "text");
  ASSERT_TRUE(message && *message);
  // Compared as dumped text, so the order of the keys and the spacing count too.
  EXPECT_EQ((*message)->body.dump(), R"({"text":"# why did it fail","from":"shell"})");
}

TEST_F(ShellE2e, WebLinksGoToTheOpener) {
  ASSERT_EQ(*app().send(fmt::format("action open_link {} https://example.test/a?b=1", g_session)), "ok");
  auto opened = app().wait_until(
      [](const vn::Json& s) { return has_event(s, "Opened https://example.test/a?b=1 in the browser"); });
  ASSERT_TRUE(opened) << opened.error();
  // The event may show before the script has written its line, so the file is polled.
  EXPECT_TRUE(wait_for(
      [] {
        auto text = vn::read_file(folders().opened);
        return text && *text == "https://example.test/a?b=1\n";
      },
      10s));
}

// Last: it ends the shell.
TEST_F(ShellE2e, ExitReturnsToTheWorkspaceAndTheNextOpeningStartsANewShell) {
  open_shell();
  ASSERT_EQ(*app().send("send exit\\n"), "ok");
  auto ended = app().wait_until(
      [](const vn::Json& s) { return s["screen"] == "workspace" && s["shell"]["exit"] == true; }, 20s);
  ASSERT_TRUE(ended) << ended.error();
  auto before = app().state();
  ASSERT_TRUE(before);
  // Earlier tests may have opened shells in the same app, so the check is relative: 1 before must
  // become 2, while a reused pane would leave it at 1.
  size_t opened = count_events_starting(*before, "Shell opened in ");
  open_shell();
  auto after = app().state();
  ASSERT_TRUE(after);
  EXPECT_EQ(count_events_starting(*after, "Shell opened in "), opened + 1);
}

}  // namespace
}  // namespace vendrel::test
