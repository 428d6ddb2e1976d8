// The setup page without a display: its rows, its check runs, the actions of its items and the
// install terminal on a real pseudo-terminal, against fake tools on a temporary PATH.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/action_reply.hpp"
#include "support/test_env.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::write_file;
using test::write_script;
using view::AppView;

SetupItem make_item(std::string_view id, bool required, std::optional<std::string> detail,
                    std::optional<ItemAction> action = std::nullopt) {
  return {.id = id,
          .title = id,
          .why = "needed for tests",
          .required = required,
          .detail = std::move(detail),
          .action = std::move(action)};
}

ItemAction run_action(std::string label, std::string command) {
  return {std::move(label), action::Run{std::move(command)}};
}

class SetupPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-setup-page");
    ASSERT_TRUE(dir) << dir.error();
    tmp_ = std::move(*dir);
    fs::create_directories(root() / "home");
    env_.set("PATH", bin().string())
        .set("HOME", (root() / "home").string())
        .set("SHELL", (bin() / "login-shell").string())
        .set("VN_RESOURCES", (root() / "res").string())
        .set("VN_DATA_DIR", (root() / "data").string());
    // The user's shell: "-lc COMMAND" runs the command (a login shell's profile could change PATH).
    write_script(bin() / "login-shell", "shift\nexec /bin/sh -c \"$1\"\n");
    write_script(bin() / "git", "exit 0\n");
    write_script(bin() / "npx", "exit 0\n");
    // Every check run asks node for its version once.
    write_script(bin() / "node", "echo run >> '" + (root() / "node-calls").string() + "'\necho v20.1.0\n");
    auto store = vn_core::store::Store::in_memory();
    ASSERT_TRUE(store) << store.error();
    view_ = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    view_->core.page = view::page::SettingsSetup{};
    win_ = std::make_unique<vn_ui::TestWindow>(app_, view_);
  }
  void TearDown() override {
    // The terminal's shell goes with the view.
    win_.reset();
    view_.reset();
  }

  fs::path root() const { return tmp_.path(); }
  fs::path bin() const { return root() / "bin"; }
  AppView& v() { return *view_; }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }
  size_t node_calls() const {
    auto text = vn::read_file(root() / "node-calls").value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void show(std::vector<SetupItem> items) {
    v().dialogs.setup_items = std::make_shared<const std::vector<SetupItem>>(std::move(items));
    win_->window().refresh();
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return app_.run_until(done, limit);
  }
  std::string action(std::string_view text) {
    auto c = cx();
    return test::run_action(app_, v(), text, c);
  }
  bool finished() const { return view_->dialogs.install_run && view_->dialogs.install_run->finished; }
  std::string tail() const {
    if (!view_->dialogs.install_run) return {};
    std::string out;
    for (const auto& line : view_->dialogs.install_run->view->tail_lines(14)) out += line + "\n";
    return out;
  }

  vn::TempDir tmp_;
  ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<AppView> view_;
  std::unique_ptr<vn_ui::TestWindow> win_;
};

TEST_F(SetupPage, ChecksRunInTheBackgroundOneAtATime) {
  // Before any report, while a run is under way: the items and the button both say so.
  v().switches.setup_checking = true;
  EXPECT_EQ(win_->text("setup-waiting"), "Checking\u2026");
  EXPECT_EQ(win_->text("setup-recheck"), "Checking\u2026");
  // The projects come with the report: none is said to be missing before it is in.
  EXPECT_EQ(win_->text("setup-projects"), "PROJECTS IN SCAFFEX\nChecking\u2026");
  v().switches.setup_checking = false;
  win_->window().refresh();
  EXPECT_EQ(win_->text("setup-recheck"), "Re-check");

  // Two presses in quick succession: the second finds the first run under way and starts nothing.
  EXPECT_EQ(action("setup_recheck"), "ok");
  EXPECT_TRUE(v().switches.setup_checking);
  EXPECT_EQ(action("setup_recheck"), "ok");
  ASSERT_TRUE(wait([&] { return v().dialogs.setup_items != nullptr; }));
  EXPECT_FALSE(v().switches.setup_checking);
  EXPECT_TRUE(app_.run_until_idle());
  EXPECT_EQ(node_calls(), 1u);
  EXPECT_EQ(win_->text("setup-recheck"), "Re-check");
  EXPECT_FALSE(win_->exists("setup-waiting"));
  EXPECT_EQ(win_->find_all("setup-item-").size(), 9u);
  EXPECT_EQ(win_->text("setup-detail-git"), (bin() / "git").string());
  // Once it has ended, the next press runs the checks again.
  win_->click("setup-recheck");
  ASSERT_TRUE(wait([&] { return !v().switches.setup_checking; }));
  EXPECT_EQ(node_calls(), 2u);
}

TEST_F(SetupPage, RowsShowWhatWasFoundAndOfferWhatIsMissing) {
  auto claude = make_item("claude", true, "2.1.0 \u00b7 restart Tarrowind to use it");
  claude.off_path = true;
  auto node = make_item("node", true, "node ? \u00b7 /bin/npx", run_action("Install Node.js", "true"));
  node.problem = "node --version: no answer within 10 s";
  // Installed, but its engine does not answer: not said to be missing.
  auto docker = make_item("docker", false, std::nullopt);
  docker.problem = "docker version: Cannot connect to the Docker daemon";
  show({make_item("git", true, std::nullopt, run_action("Install git", "true")), claude, node,
        make_item("gh", false, std::nullopt, run_action("Install gh", "true")), docker});

  struct Row {
    const char* id;
    const char* mark;
    uint32_t mark_color;
    std::string detail;
    std::optional<std::string> button;
  };
  const Row rows[] = {
      {"git", "\u2717", view::color::kError, "missing \u00b7 needed for tests", "Install git"},
      {"claude", "\u2713", view::color::kGreen, "2.1.0 \u00b7 restart Tarrowind to use it", std::nullopt},
      // A found item never offers its action.
      {"node", "\u2713", view::color::kGreen, "node ? \u00b7 /bin/npx", std::nullopt},
      {"gh", "\u25cb", view::color::kDim, "missing \u00b7 needed for tests", "Install gh"},
      {"docker", "\u25cb", view::color::kDim, "installed, not working \u00b7 needed for tests", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const auto texts = win_->texts(fmt::format("setup-item-{}", r.id));
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], r.mark);
    EXPECT_EQ(texts[1], r.id);
    EXPECT_EQ(texts[2],
              std::string_view(r.id) == "gh" || std::string_view(r.id) == "docker" ? "optional" : "required");
    EXPECT_EQ(win_->text(fmt::format("setup-detail-{}", r.id)), r.detail);
    EXPECT_EQ(win_->exists(fmt::format("setup-{}", r.id)), r.button.has_value());
    if (r.button) {
      EXPECT_EQ(win_->text(fmt::format("setup-{}", r.id)), *r.button);
    }
  }
  EXPECT_EQ(win_->text("setup-problem-node"), "node --version: no answer within 10 s");
  // A tool found only off PATH: the restart offer.
  EXPECT_EQ(win_->text("setup-restart-offer"), "Installed: restart Tarrowind to use it.\nRestart Tarrowind");
  // No projects yet, no notice.
  EXPECT_EQ(win_->text("setup-projects"),
            "PROJECTS IN SCAFFEX\nNo projects yet: add a folder or repo, Tarrowind offers to register it.");
  EXPECT_FALSE(win_->exists("setup-notice"));

  v().dialogs.setup_extra = {{"app", 4, std::string("acme/app")}, {"tool", 9, std::nullopt}};
  v().notices.setup_notice = "unknown tool x";
  win_->window().refresh();
  EXPECT_EQ(win_->texts("setup-project-4"), (std::vector<std::string>{"\u2713", "app", "acme/app"}));
  EXPECT_EQ(win_->texts("setup-project-9"), (std::vector<std::string>{"\u25cb", "tool", "not registered"}));
  EXPECT_EQ(win_->text("setup-notice"), "unknown tool x");
  // Without a tool off PATH there is nothing to restart for.
  show({make_item("git", true, "/usr/bin/git")});
  EXPECT_FALSE(win_->exists("setup-restart-offer"));
}

// A refused restart says why right under the button and inside the window, not past the
// projects, under the status bar.
TEST_F(SetupPage, ARefusedRestartSaysWhyUnderTheButtonInsideTheWindow) {
  std::vector<SetupItem> items;
  for (const char* id : {"git", "claude", "claude-login", "node", "adapter", "gh", "docker", "python", "scaffex"})
    items.push_back(make_item(id, true, "found"));
  items[1].off_path = true;
  v().dialogs.setup_extra = {{"app", 4, std::string("acme/app")}, {"tool", 9, std::nullopt}, {"web", 11, std::nullopt}};
  v().notices.setup_notice =
      "Tarrowind cannot restart itself: its program /opt/vendrel was replaced or removed since it started. Quit it "
      "and start it again.";
  show(std::move(items));
  const auto notice = win_->get("setup-notice");
  EXPECT_EQ(notice.visible_bounds, notice.bounds);
  EXPECT_LE(notice.bounds.bottom(), win_->bounds("status-bar").top());
  const vn_ui::Bounds offer = win_->bounds("setup-restart-offer");
  EXPECT_GE(notice.bounds.top(), offer.bottom());
  EXPECT_LE(notice.bounds.top(), offer.bottom() + 24);
  // A failure in the warning colour.
  EXPECT_EQ(win_->text_color_of("setup-notice"), vn_ui::Rgba(view::color::kAmber));
}

// A missing item either offers its action or says what to do; the sign-in without `claude` and
// the companion tool without a kit to install it from say why and what.
TEST_F(SetupPage, EveryMissingItemSaysWhatToDo) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::map<std::string, std::string> hints;  // the hints expected, by item
  };
  const std::string no_kit =
      "required for autopilot runs (spec, checks, review); everything else works without it. This install "
      "has "
      "no scaffex kit to install it from: install scaffex yourself so that it is on PATH or in ~/.local/bin, "
      "then press Re-check";
  const Case cases[] = {
      {"no claude, no kit",
       [] {},
       {{"claude-login", "install Claude Code first, then sign in here"}, {"scaffex", no_kit}}},
      {"a kit but no Python, and no npx",
       [&] {
         write_file(root() / "res" / "scaffex-kit" / "scaffex.py", "");
         fs::remove(bin() / "npx");
       },
       {{"claude-login", "install Claude Code first, then sign in here"},
        {"adapter", "install Node.js first (it brings npx), then prepare it here"},
        {"scaffex", "install Python 3.11 or newer first, then install scaffex here"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(action("setup_recheck"), "ok");
    ASSERT_TRUE(wait([&] { return !v().switches.setup_checking && v().dialogs.setup_items; }));
    win_->window().refresh();
    std::map<std::string, std::string> hints;
    for (const auto& item : *v().dialogs.setup_items) {
      const std::string id(item.id);
      if (item.detail) continue;
      const bool button = win_->exists("setup-" + id);
      const bool hint = win_->exists("setup-hint-" + id);
      EXPECT_NE(button, hint) << id << ": a missing item offers its action or says what to do";
      if (hint) {
        hints[id] = win_->text("setup-hint-" + id);
        // A long hint wraps inside its row.
        EXPECT_LE(win_->bounds("setup-hint-" + id).right(), win_->bounds("setup-item-" + id).right()) << id;
      }
    }
    EXPECT_EQ(hints, c.hints);
  }
}

// The state document gives each item as its row shows it: Docker ready with no hint when this
// machine's real engine answers, and no hint for a tool that was found (scaffex on PATH while this
// install has no kit to install it from).
TEST_F(SetupPage, TheStateDocumentGivesTheHintsTheRowsShow) {
  const auto docker = vn::process::find_program("docker", "/usr/bin:/usr/local/bin:/bin");
  if (!docker) GTEST_SKIP() << "no docker program here";
  if (auto engine = vn::process::probe(std::nullopt, docker->string(), {"version", "--format", "{{.Server.Version}}"}, 20s);
      !engine)
    GTEST_SKIP() << "the Docker engine does not answer (scripts/agent_browser.sh up starts it): " << fmt::format("{:#}", engine.error());
  fs::create_symlink(*docker, bin() / "docker");
  write_script(bin() / "scaffex", "exit 0\n");
  EXPECT_EQ(action("setup_recheck"), "ok");
  ASSERT_TRUE(wait([&] { return !v().switches.setup_checking && v().dialogs.setup_items; }));
  win_->window().refresh();

  const vn::Json doc = setup_state_json(v());
  ASSERT_EQ(doc["items"].size(), 9u);
  for (const auto& item : doc["items"]) {
    const std::string id = item["id"];
    SCOPED_TRACE(id);
    const bool shown = win_->exists("setup-hint-" + id);
    EXPECT_EQ(shown, !item["hint"].is_null()) << item.dump();
    if (shown && item["hint"].is_string()) {
      EXPECT_EQ(win_->text("setup-hint-" + id), item["hint"]);
    }
  }
  const auto& d = doc["items"][6];
  ASSERT_EQ(d["id"], "docker");
  EXPECT_EQ(d["detail"], (bin() / "docker").string());
  EXPECT_EQ(d["hint"], nullptr);
  EXPECT_EQ(d["problem"], nullptr);
  EXPECT_EQ(win_->texts("setup-item-docker").front(), "\u2713");
  EXPECT_EQ(doc["items"][8]["hint"], nullptr);
}

// The note under the page names only what this install's resources folder really holds.
TEST_F(SetupPage, TheResourcesNoteSaysWhatThisInstallBundles) {
  struct Case {
    std::vector<std::string> present;  // made in the resources folder before the page is drawn
    const char* note;
  };
  const Case cases[] = {
      {{}, "Nothing is bundled with this install: every tool comes from PATH."},
      {{"icons"}, "Nothing is bundled with this install: every tool comes from PATH."},
      {{"node/bin/node"}, "Bundled with this install: Node.js. Everything else comes from PATH."},
      {{"node/bin/node", "scaffex-kit/scaffex.py"},
       "Bundled with this install: Node.js, the scaffex kit. Everything else comes from PATH."},
  };
  show({make_item("git", true, "/usr/bin/git")});
  for (const auto& c : cases) {
    fs::remove_all(root() / "res");
    for (const auto& file : c.present) write_file(root() / "res" / file, "");
    win_->window().refresh();
    EXPECT_EQ(win_->text("setup-resources"), c.note);
  }
}

TEST_F(SetupPage, ActionsThatCannotRunSayWhy) {
  // Before the first report no item is known.
  EXPECT_EQ(action("setup_install git"), "error unknown tool git");
  show({make_item("docker", false, std::nullopt),
        make_item("demo", true, std::nullopt, run_action("Install demo", "true"))});
  EXPECT_EQ(action("setup_install nope"), "error unknown tool nope");
  EXPECT_EQ(action("setup_install docker"), "error nothing to install");
  EXPECT_EQ(setup_state_json(v())["install_error"], nullptr);
}

// An install whose shell does not run it says so beside the button that started it, inside the
// window at its smallest size, however long the list under it: a shell that cannot start, and one
// that ends before it ran the command (a program that is no shell), which leaves no terminal that
// would read as the command's own failure.
TEST_F(SetupPage, AnInstallWhoseShellDoesNotRunItSaysWhyBesideItsButton) {
  win_->resize({1024, 640});
  std::vector<SetupItem> items{make_item("demo", true, std::nullopt, run_action("Install demo", "echo installed"))};
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) items.push_back(make_item(id, false, std::nullopt));
  show(std::move(items));
  const std::string missing = (root() / "no-such-shell").string();
  struct Case {
    std::string shell;
    std::string text;
  };
  const Case cases[] = {
      {missing, fmt::format("The shell {} could not start: No such file or directory", missing)},
      {"/bin/false", "The shell /bin/false ended before it ran the install: exit status: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    env_.set("SHELL", c.shell);
    v().dialogs.install_error.reset();
    win_->click("setup-demo");
    ASSERT_TRUE(wait([&] { return v().dialogs.install_error && !v().dialogs.install_run; }));
    win_->window().refresh();
    win_->draw();
    EXPECT_EQ(win_->text("setup-install-error-demo"), c.text);
    const auto error = win_->get("setup-install-error-demo");
    EXPECT_EQ(error.visible_bounds, error.bounds);
    const auto row = win_->bounds("setup-item-demo");
    EXPECT_GE(error.bounds.top(), row.top());
    EXPECT_LE(error.bounds.bottom(), row.bottom());
    EXPECT_FALSE(win_->exists("setup-notice"));
    EXPECT_FALSE(win_->exists("setup-install"));
    const vn::Json doc = setup_state_json(v());
    EXPECT_EQ(doc["install_error"], (vn::Json{{"item", "demo"}, {"text", c.text}}));
    EXPECT_EQ(doc["install"], nullptr);
  }
  // Through the control socket the reply says it too, and the window shows it at its next frame.
  env_.set("SHELL", missing);
  EXPECT_EQ(action("setup_install demo"), "error " + cases[0].text);
  win_->draw();
  EXPECT_EQ(win_->text("setup-install-error-demo"), cases[0].text);

  // A shell that runs the command takes the place back.
  env_.set("SHELL", (bin() / "login-shell").string());
  win_->click("setup-demo");
  EXPECT_EQ(v().dialogs.install_error, nullptr);
  win_->window().refresh();
  EXPECT_FALSE(win_->exists("setup-install-error-demo"));
  ASSERT_TRUE(wait([&] { return finished(); }));
  win_->window().refresh();
  EXPECT_EQ(win_->text("setup-run-status"), "exit status: 0");
}

// In the window the terminal's frame is on screen before the shell has ended: the page has
// scrolled down to the terminal by then. When the shell then ends without running the install,
// the page comes back to the row, whose reason is what the user must read.
TEST_F(SetupPage, AnInstallWhoseShellEndsLateBringsItsReasonBackIntoView) {
  win_->resize({1024, 640});
  std::vector<SetupItem> items{
      make_item("demo", true, std::nullopt, run_action("Install demo", "echo installed"))};
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"})
    items.push_back(make_item(id, false, std::nullopt));
  show(std::move(items));
  // A shell that never gets to the command, and ends only once the terminal has been drawn.
  const fs::path go = root() / "go";
  write_script(bin() / "late-shell",
               "while [ ! -e '" + go.string() + "' ]; do /bin/sleep 0.02; done\nexit 1\n");
  env_.set("SHELL", (bin() / "late-shell").string());
  win_->click("setup-demo");
  win_->draw();
  ASSERT_TRUE(win_->exists("setup-install"));
  // The page went down to the terminal, and the row with it out of view.
  const auto row_before = win_->get("setup-item-demo");
  EXPECT_NE(row_before.visible_bounds, row_before.bounds);

  write_file(go, "");
  ASSERT_TRUE(wait([&] { return v().dialogs.install_error && !v().dialogs.install_run; }));
  win_->draw();
  EXPECT_EQ(win_->text("setup-install-error-demo"),
            fmt::format("The shell {} ended before it ran the install: exit status: 1",
                        (bin() / "late-shell").string()));
  for (const char* id : {"setup-install-error-demo", "setup-demo"}) {
    SCOPED_TRACE(id);
    const auto e = win_->get(id);
    EXPECT_TRUE(e.visible);
    EXPECT_EQ(e.visible_bounds, e.bounds);
  }
}

TEST_F(SetupPage, ARunActionRunsInTheTerminalAndTheChecksFollowItsEnd) {
  show({make_item("demo", true, std::nullopt,
                  run_action("Install demo", "printf 'hello from the install\\n'; exit 3"))});
  EXPECT_EQ(action("setup_install  demo "), "ok");
  ASSERT_TRUE(v().dialogs.install_run);
  EXPECT_EQ(win_->text("setup-run-label"), "Install demo");
  ASSERT_TRUE(wait([&] { return finished(); }));
  ASSERT_TRUE(wait([&] { return tail().find("hello from the install") != std::string::npos; }));
  // The command shows before its output.
  EXPECT_TRUE(tail().starts_with("$ printf 'hello from the install\\n'; exit 3\nhello from the install\n"))
      << tail();
  EXPECT_EQ(v().dialogs.install_run->exit->describe(), "exit status: 3");
  win_->window().refresh();
  EXPECT_EQ(win_->text("setup-run-status"), "exit status: 3");
  EXPECT_EQ(win_->text("setup-run-close"), "Close");
  // The end of the install started a check run, which replaces the items with the real ones.
  ASSERT_TRUE(wait([&] { return v().dialogs.setup_items->size() == 9; }));
  ASSERT_TRUE(wait([&] { return !v().switches.setup_checking; }));

  const size_t runs = node_calls();
  win_->click("setup-run-close");
  EXPECT_EQ(v().dialogs.install_run, nullptr);
  EXPECT_FALSE(win_->exists("setup-term"));
  ASSERT_TRUE(wait([&] { return !v().switches.setup_checking; }));
  EXPECT_EQ(node_calls(), runs + 1);
}

// An install started from a row far down the page brings its terminal into view, and its command
// stays in the terminal's header after the output has scrolled the terminal's own copy away.
TEST_F(SetupPage, AnInstallComesIntoViewAndKeepsItsCommandInTheHeader) {
  win_->resize({1440, 600});
  static constexpr const char* kIds[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<SetupItem> items;
  for (const char* id : kIds) items.push_back(make_item(id, false, std::nullopt));
  // It waits for the test to look at the page first: its end starts a check that replaces the rows.
  const fs::path go = root() / "go";
  const std::string command = "while [ ! -e '" + go.string() +
                              "' ]; do /bin/sleep 0.02; done; i=0; while [ $i -lt 40 ]; do i=$((i+1)); echo "
                              "line $i; done; exit 1";
  items.push_back(make_item("demo", true, std::nullopt, run_action("Install demo", command)));
  show(std::move(items));
  win_->scroll_into_view("setup-demo");
  win_->click("setup-demo");
  win_->draw();
  const auto page = win_->bounds("setup-page");
  const auto term = win_->bounds("setup-term");
  EXPECT_GE(term.top(), page.top());
  EXPECT_LE(term.bottom(), page.bottom());

  write_file(go, "");
  ASSERT_TRUE(wait([&] { return finished() && tail().find("line 40") != std::string::npos; }));
  win_->window().refresh();
  EXPECT_EQ(win_->text("setup-run-status"), "exit status: 1");
  EXPECT_EQ(tail().find("$ while"), std::string::npos) << tail();
  EXPECT_EQ(win_->text("setup-run-command"), "$ " + command);
  const auto header = win_->bounds("setup-run-command");
  EXPECT_LE(header.right(), win_->bounds("setup-install").right());
}

// Without SHELL an install runs in the user's login shell as the password database names it,
// never in a shell the user may not have chosen (or have).
TEST_F(SetupPage, WithoutShellTheInstallRunsInTheUsersLoginShell) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_shell && *pw->pw_shell);
  const std::string shell = pw->pw_shell;
  env_.set("SHELL", std::nullopt);
  // The shell reports what it is: /proc gives the program the terminal runs.
  show({make_item("demo", true, std::nullopt,
                  run_action("Install demo", "echo \"shell=$(/bin/readlink /proc/$$/exe)\""))});
  win_->click("setup-demo");
  ASSERT_TRUE(wait([&] { return finished() && tail().find("shell=/") != std::string::npos; }));
  EXPECT_NE(tail().find("shell=" + fs::canonical(shell).string() + "\n"), std::string::npos) << tail();
  EXPECT_EQ(v().dialogs.install_run->exit->describe(), "exit status: 0");
}

TEST_F(SetupPage, StopEndsTheInstallEvenWhenItIgnoresTheHangUp) {
  const fs::path pid_file = root() / "pid";
  show({make_item("demo", true, std::nullopt,
                  run_action("Install demo", "trap '' HUP; echo $$ > '" + pid_file.string() +
                                                 "'; while :; do /bin/sleep 1; done"))});
  win_->click("setup-demo");
  ASSERT_TRUE(wait([&] { return vn::read_file(pid_file).value_or("").ends_with("\n"); }));
  const pid_t pid = std::stoi(*vn::read_file(pid_file));
  EXPECT_EQ(win_->text("setup-run-close"), "Stop");
  EXPECT_EQ(win_->text("setup-run-status"), "running\u2026");
  win_->click("setup-run-close");
  EXPECT_EQ(v().dialogs.install_run, nullptr);
  // Stopping is an end of the install too: the checks run again.
  EXPECT_TRUE(wait([&] { return node_calls() == 1; }));
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(pid); }, 20s));
}

TEST_F(SetupPage, ANewInstallReplacesARunningOne) {
  const fs::path pid_file = root() / "first";
  const fs::path go = root() / "go";
  show({make_item("one", true, std::nullopt,
                  run_action("Install one", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 60")),
        make_item("two", true, std::nullopt,
                  run_action("Install two", "while [ ! -e '" + go.string() +
                                                "' ]; do /bin/sleep 0.02; done; echo second"))});
  win_->click("setup-one");
  ASSERT_TRUE(wait([&] { return vn::read_file(pid_file).value_or("").ends_with("\n"); }));
  const pid_t first = std::stoi(*vn::read_file(pid_file));
  win_->click("setup-two");
  EXPECT_EQ(win_->text("setup-run-label"), "Install two");
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(first); }, 20s));
  write_file(go, "");
  ASSERT_TRUE(wait([&] { return tail().find("second\n") != std::string::npos; }));
  EXPECT_EQ(tail().find("/bin/sleep 60"), std::string::npos) << tail();
  // The replaced run's end is not taken for the new one's.
  ASSERT_TRUE(wait([&] { return finished(); }));
  EXPECT_EQ(v().dialogs.install_run->label, "Install two");
  EXPECT_EQ(v().dialogs.install_run->exit->describe(), "exit status: 0");
}

TEST_F(SetupPage, AnInstallGoesOnWhenThePageClosesAndIsReportedWhenItEnds) {
  const fs::path go = root() / "go";
  show({make_item("demo", true, std::nullopt,
                  run_action("Install demo",
                             "while [ ! -e '" + go.string() + "' ]; do /bin/sleep 0.02; done; echo done"))});
  win_->click("setup-demo");
  v().core.page = view::page::Workspace{};
  win_->window().refresh();
  win_->draw();
  EXPECT_FALSE(win_->exists("setup-term"));
  write_file(go, "");
  ASSERT_TRUE(wait([&] { return finished(); }));
  EXPECT_EQ(v().dialogs.install_run->exit->describe(), "exit status: 0");
  ASSERT_TRUE(wait([&] { return v().dialogs.setup_items->size() == 9; }));
  // Back on the page, the terminal and its output are still there.
  v().core.page = view::page::SettingsSetup{};
  win_->window().refresh();
  EXPECT_EQ(win_->text("setup-run-status"), "exit status: 0");
  EXPECT_NE(tail().find("done"), std::string::npos);
}

TEST_F(SetupPage, OpenHandsTheAddressToTheDesktopAndReapsTheOpener) {
  const fs::path opened = root() / "opened";
  write_script(bin() / "xdg-open", "echo \"$$ $1\" > '" + opened.string() + ".tmp'; /bin/mv '" +
                                       opened.string() + ".tmp' '" + opened.string() + "'\n");
  show({make_item("gh", false, std::nullopt,
                  ItemAction{"Download gh", action::Open{"https://cli.github.com/"}})});
  win_->click("setup-gh");
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(opened); }, 20s));
  const std::string line = *vn::read_file(opened);
  EXPECT_EQ(line.substr(line.find(' ') + 1), "https://cli.github.com/\n");
  const pid_t opener = std::stoi(line);
  // Reaped, not left a zombie.
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(fmt::format("/proc/{}", opener)); }, 20s));
  EXPECT_FALSE(v().notices.setup_notice);
}

TEST_F(SetupPage, SignInGoesToTheAccountsWithTheUsersOwnLogin) {
  vn_core::accounts::Account work{.id = 5, .label = "work", .kind = "claude", .dir = "/tmp/acct-work"};
  vn_core::accounts::Account own{.id = 7, .label = "me", .kind = "claude"};
  ASSERT_TRUE(v().core.store.set_accounts({work, own}));
  show({make_item("claude-login", true, std::nullopt, ItemAction{"Sign in\u2026", action::SignIn{}})});
  EXPECT_EQ(win_->text("setup-claude-login"), "Sign in\u2026");
  win_->click("setup-claude-login");
  EXPECT_EQ(view::page_name(v().core.page), "settings");
  EXPECT_EQ(v().notices.pending_sign_in, std::optional<int64_t>(7));
}

TEST_F(SetupPage, TheFirstLaunchOffersThePageOnlyForAMissingRequiredToolAndLeavesTheUserWhereTheyAre) {
  struct Case {
    const char* name;
    std::vector<SetupItem> items;
    bool offers;
  };
  const Case cases[] = {
      {"all found",
       {make_item("git", true, "/usr/bin/git"), make_item("claude-login", true, "signed in")},
       false},
      {"only the sign-in missing",
       {make_item("git", true, "/usr/bin/git"), make_item("claude-login", true, std::nullopt)},
       false},
      {"an optional tool missing", {make_item("gh", false, std::nullopt)}, false},
      {"git missing",
       {make_item("git", true, std::nullopt), make_item("claude-login", true, std::nullopt)},
       true},
  };
  for (const auto& c : cases) {
    v().switches.setup_offer = false;
    v().core.page = view::page::Workspace{};
    auto context = cx();
    apply_startup_setup_report(v(), SetupReport{c.items, {}}, context);
    // The page the user is on stays; the header offers the setup page instead.
    EXPECT_EQ(view::page_name(v().core.page), "workspace") << c.name;
    EXPECT_EQ(v().dialogs.setup_items->size(), c.items.size()) << c.name;
    win_->window().refresh();
    EXPECT_EQ(win_->exists("setup-offer"), c.offers) << c.name;
  }
  EXPECT_EQ(win_->texts("setup-offer"), (std::vector<std::string>{"\u2717", "Tools missing"}));
  // The header keeps its buttons inside the window, the offer among them.
  for (const char* id : {"setup-offer", "open-settings", "search"}) {
    EXPECT_LE(win_->bounds(id).right(), 1440) << id;
    EXPECT_GE(win_->bounds(id).left(), 0) << id;
  }
  EXPECT_LE(win_->bounds("setup-offer").right(), win_->bounds("open-settings").left());
  // A narrower window where the header fits without the offer fits it with the offer too.
  win_->resize({1100, 700});
  for (const char* id : {"setup-offer", "open-settings", "search"})
    EXPECT_LE(win_->bounds(id).right(), 1100) << id;
  win_->resize({1440, 900});
  win_->click("setup-offer");
  EXPECT_EQ(view::page_name(v().core.page), "settings_setup");
  EXPECT_FALSE(win_->exists("setup-offer"));
}

TEST_F(SetupPage, TheFirstLaunchCheckRunsOnceAndReadsTheProjectsWithTheTools) {
  // A project in the sidebar: the first report lists it, so the page never says there is none.
  const fs::path repo = root() / "shop";
  fs::create_directories(repo);
  const int64_t project = *v().core.store.add_project(repo, "shop", "main");
  v().core.page = view::page::Workspace{};
  auto c = cx();
  start_first_launch_check(v(), c);
  EXPECT_EQ(v().core.store.get_kv("setup:seen").value_or(std::nullopt), std::optional<std::string>("1"));
  // Under way like a run the user starts: the page says "Checking…" and a Re-check waits for it.
  EXPECT_TRUE(v().switches.setup_checking);
  ASSERT_TRUE(wait([&] { return v().dialogs.setup_items != nullptr; }));
  // No claude on this PATH: a required tool is missing, which is offered, not shown.
  EXPECT_EQ(view::page_name(v().core.page), "workspace");
  EXPECT_TRUE(v().switches.setup_offer);
  EXPECT_FALSE(v().switches.setup_checking);
  const size_t runs = node_calls();
  start_first_launch_check(v(), c);
  EXPECT_TRUE(app_.run_until_idle());
  EXPECT_EQ(node_calls(), runs);

  // An install that ends (or a registration) while a check runs: that check may have looked
  // before the change, so another follows it.
  v().switches.setup_offer = false;
  start_setup_checks(v(), c);
  ASSERT_TRUE(v().switches.setup_checking);
  check_setup_after_change(v(), c);
  ASSERT_TRUE(wait([&] { return !v().switches.setup_checking; }));
  EXPECT_TRUE(app_.run_until_idle());
  EXPECT_EQ(node_calls(), 3 * runs) << "no check ran after the change";

  v().core.page = view::page::SettingsSetup{};
  win_->window().refresh();
  EXPECT_EQ(win_->texts(fmt::format("setup-project-{}", project)),
            (std::vector<std::string>{"\u25cb", "shop", "not registered"}));
  EXPECT_EQ(win_->text("setup-projects").find("No projects yet"), std::string::npos);
}

}  // namespace
}  // namespace vendrel::settings::setup
