// The new-task dialog driven by its UI actions on an in-memory store and a real repository.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/action_reply.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vn_base/fs.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::sessions {
namespace {

namespace fs = std::filesystem;
using view::AppView;

// Letters are lowered and each run of other characters becomes one dash, with none left at the
// ends: in the second case the slash and the non-ASCII letter together give the single dash before
// `b`. A name without a letter or digit gives an empty folder name, which the dialog refuses.
TEST(TaskNames, WorktreeFolderNameKeepsLettersAndDigits) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"feat/Login Page", "feat-login-page"},
      {"Feature/\u00c4B__x", "feature-b-x"},
      {"--a..b--", "a-b"},
      {"v2.0", "v2-0"},
      {"_", ""},
      {"", ""},
  };
  for (const auto& [branch, folder] : cases) EXPECT_EQ(worktree_folder_name(branch), folder) << branch;
}

// Runs of blanks count as one separator, and the ellipsis appears when words were dropped: six
// words stay as they are, a seventh brings it. An empty first line gives the default title, even
// when a later line has text.
TEST(TaskNames, SessionTitleIsTheFirstSixWordsOfTheFirstLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"one two three four five six", "one two three four five six"},
      {"one two three four five six seven", "one two three four five six…"},
      {"  fix   the\tbug \r\nand more words here", "fix the bug"},
      {"\nsecond line only", "New session"},
      {"   ", "New session"},
  };
  for (const auto& [task, title] : cases) EXPECT_EQ(session_title(task), title) << task;
}

std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
  // The identity goes in front of the subcommand, where git expects `-c`, so commits work on a
  // machine without a configured user.
  args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"});
  auto out = vn_git::git(dir, args);
  // gtest evaluates the streamed message only when the check fails, so `error()` is not read on a
  // successful result.
  EXPECT_TRUE(out) << fmt::format("{:#}", out.error());
  return out ? *out : std::string();
}

// Replaces what the file held, which the fixture uses to change a tracked file after the commit.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent needs
// another one showing that the file has content.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own in-memory store, window and temporary repository. Tests act through
// `send`, which returns the action's reply, and then `settle`, which waits for the background work
// that makes the branch and worktree.
class TaskDialogTest : public ::testing::Test {
 protected:
  TaskDialogTest() {
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    view = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->draw();
    auto dir = vn::TempDir::create("task-test");
    EXPECT_TRUE(dir);
    tmp = std::move(*dir);
    // Canonical, so that expected paths still match resolved ones when the temporary folder is
    // reached through a symlink.
    repo = fs::canonical(tmp.path()) / "app";
    fs::create_directories(repo);
    git_ok(repo, {"init", "-q", "-b", "main"});
    write(repo / ".gitignore", ".env\n");
    write(repo / ".env.example", "KEY=example\n");
    write(repo / "README", "hi\n");
    // Committed before the `.env` files below exist, so the first commit holds just `.gitignore`,
    // `.env.example` and `README`. The writes that follow give one file of each kind: tracked but
    // modified, ignored, and untracked.
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "first"});
    write(repo / ".env.example", "KEY=changed locally\n");  // tracked: never copied over
    write(repo / ".env", "SECRET=1\n");                     // ignored: copied
    write(repo / ".env.local", "LOCAL=1\n");                // untracked: copied
    project = *view->core.store.add_project(repo, "app", "main");
  }
  // Runs one UI action as the window would and flushes the queued effects, so the caller sees the
  // state after them.
  std::string run(std::string_view text) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    std::string reply = test::run_action(app, *view, text, cx);
    app.app().flush_effects();
    return reply;
  }
  // Opens the dialog, fills it and sends it; the reply of the send.
  std::string send(const std::string& task, const std::string& branch, const std::string& base = "") {
    EXPECT_EQ(run(fmt::format("new_task {}", project)), "ok");
    EXPECT_EQ(run("set_field task.text " + task), "ok");
    EXPECT_EQ(run("set_field task.branch " + branch), "ok");
    // An empty `base` leaves the field as the dialog filled it, which is how a test gets the
    // project's own base branch.
    if (!base.empty()) {
      EXPECT_EQ(run("set_field task.base " + base), "ok");
    }
    return run("task_send");
  }
  // Waits for the background half of a send: the dialog closes or shows an error.
  std::optional<std::string> settle() {
    // An error counts once `working` is off. A closed dialog gives nullopt, meaning the send
    // succeeded; if the wait runs out, the expectation fails and the dialog's present error is
    // returned.
    EXPECT_TRUE(app.run_until([&] {
      return !view->dialogs.task_dialog ||
             (!view->dialogs.task_dialog->working && view->dialogs.task_dialog->error);
    }));
    if (view->dialogs.task_dialog) return view->dialogs.task_dialog->error;
    return std::nullopt;
  }
  vn_core::store::Store& store() { return view->core.store; }

  // Members are destroyed in reverse order, so the window and the view go before the app they were
  // built on.
  vn_ui::TestApp app;
  std::shared_ptr<AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  vn::TempDir tmp;
  fs::path repo;
  int64_t project = 0;
};

TEST_F(TaskDialogTest, SendingMakesTheBranchWorktreeSessionAndFirstMessage) {
  ASSERT_EQ(send("Add a login page\nwith details", "feat/Login"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  auto sessions = store().sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const auto& s = sessions->front();
  // The folder name is lowered and dashed, while the branch keeps the spelling the user typed.
  const fs::path wt = repo / ".worktrees" / "feat-login";
  // The name is taken from the first line of the task; the first message below keeps the whole
  // text.
  EXPECT_EQ(s.name, "Add a login page");
  EXPECT_EQ(s.branch, "feat/Login");
  EXPECT_EQ(s.base, "main");  // the base field was left as the project's base
  EXPECT_EQ(s.worktree, wt);
  EXPECT_EQ(s.engine, "Bot decides");
  EXPECT_EQ(view->core.selected, s.id);
  EXPECT_EQ(vn_git::current_branch(wt), std::optional<std::string>("feat/Login"));
  auto messages = store().messages(s.id);
  // The task is the first message, and the bot starts on it: here, in a view without the
  // workbench's MCP server, it says it cannot.
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ(messages->front().role, "user");
  EXPECT_EQ(messages->front().body, (vn::Json{{"text", "Add a login page\nwith details"}}));
  EXPECT_EQ(messages->back().body, (vn::Json{{"text", "The bot could not start: MCP server unavailable."}}));
  std::vector<std::string> events;
  auto stored_events = store().events(s.id);
  ASSERT_TRUE(stored_events);
  for (const auto& e : *stored_events) events.push_back(e.text);
  EXPECT_EQ(events, (std::vector<std::string>{"Task received from you", "Session started in " + wt.string(),
                                              "Copied .env, .env.local"}));
  // The worktree has the committed content, not the project's local edit, because a tracked file
  // comes from the checkout.
  EXPECT_EQ(read(wt / ".env.example"), "KEY=example\n");
  EXPECT_EQ(read(wt / ".env.local"), "LOCAL=1\n");
  EXPECT_FALSE(view->dialogs.task_dialog);

  // A second send goes through the exclude step again, which is what lets the check below show
  // that entries are not repeated.
  ASSERT_EQ(send("Second task", "feat/other"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  const std::string exclude = read(repo / ".git" / "info" / "exclude");
  // The leading slash ties each copied name to the top folder of a checkout. `.env.local` is not
  // in `.gitignore`, so this entry is what hides it from `git status`.
  EXPECT_NE(exclude.find(".worktrees/\n/.env\n/.env.local\n"), std::string::npos) << exclude;
  EXPECT_EQ(exclude.find(".worktrees/"), exclude.rfind(".worktrees/"));  // written once
  EXPECT_EQ(exclude.find(".env.example"), std::string::npos);
  // `git status` in the project sees neither the worktrees nor the copies.
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), " M .env.example\n");
}

TEST_F(TaskDialogTest, RefusedSendsKeepTheDialogWithItsError) {
  ASSERT_EQ(send("first", "taken"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  // Made with git alone, so no session has this branch and the clash shows up in the background
  // check. `taken` above came from a send and has a session.
  git_ok(repo, {"branch", "in-git"});
  struct Case {
    std::string task, branch, base, error;
  };
  // The first case leaves both task and branch empty and expects the complaint about the task,
  // which fixes the order of the checks. The `-x` base is refused by its form, before it could be
  // read as an option.
  const Case cases[] = {
      {"", "", "", "Describe the task first."},
      {"do it", "", "", "Name the new branch."},
      {"do it", "taken", "", "Branch taken already exists. Pick another name."},
      {"do it", "_", "", "Branch _ gives no folder name. Use letters or digits."},
      {"do it", "ok", "-x", "Base branch -x is not a branch name."},
  };
  for (const auto& c : cases) {
    // No `settle` is needed here: these errors are already in the dialog when the send replies.
    // Every send opens the dialog anew, so an earlier error does not carry over.
    EXPECT_EQ(send(c.task, c.branch, c.base), "error " + c.error) << c.branch;
    ASSERT_TRUE(view->dialogs.task_dialog);
    EXPECT_EQ(view->dialogs.task_dialog->error, c.error);
  }
  // Checked by git in the background: the error lands in the dialog, and the reply waits for it.
  const std::pair<std::string, std::string> later[] = {
      {"in-git", "Branch in-git already exists. Pick another name."},
  };
  for (const auto& [branch, error] : later) {
    EXPECT_EQ(send("do it", branch), "error " + error);
    EXPECT_EQ(settle(), std::optional<std::string>(error));
  }
  // The branch name is good and the base is what fails. The checks after it show that a refused
  // send leaves neither a worktree folder nor a session behind.
  EXPECT_EQ(send("do it", "fresh", "no-such-base"), "error Base branch no-such-base not found.");
  EXPECT_EQ(settle(), std::optional<std::string>("Base branch no-such-base not found."));
  EXPECT_FALSE(fs::exists(repo / ".worktrees" / "fresh"));
  EXPECT_EQ(store().sessions()->size(), 1u);
  EXPECT_EQ(run("task_close"), "ok");
  EXPECT_EQ(run("task_worktree"), "error no task dialog");
  EXPECT_EQ(run("task_send"), "error no task dialog open");
}

TEST_F(TaskDialogTest, WithoutItsOwnWorktreeTheSessionWorksInTheProjectFolder) {
  EXPECT_EQ(run(fmt::format("new_task {}", project)), "ok");
  // Switches the dialog's own-worktree choice off. The send then passes without a branch name,
  // which it would otherwise demand, and the session takes the branch the project folder is on.
  EXPECT_EQ(run("task_worktree"), "ok");
  EXPECT_EQ(run("set_field task.text in place"), "ok");
  ASSERT_EQ(run("task_send"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  const auto s = store().sessions()->front();
  EXPECT_EQ(s.worktree, repo);
  EXPECT_EQ(s.branch, "main");
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));

  // A plain folder never gets a worktree; its branch and base are empty.
  const fs::path plain = fs::canonical(tmp.path()) / "notes";
  fs::create_directories(plain);
  int64_t folder = *store().add_project(plain, "notes", "");
  // An empty `.git` folder is enough for `one` to be listed among the dialog's repositories,
  // though the project folder itself is not one.
  fs::create_directories(plain / "one" / ".git");
  EXPECT_EQ(run(fmt::format("new_task {}", folder)), "ok");
  ASSERT_TRUE(view->dialogs.task_dialog);
  // Already off when the dialog opens, so this send needs no `task_worktree` first.
  EXPECT_FALSE(view->dialogs.task_dialog->own_worktree);
  EXPECT_EQ(view->dialogs.task_dialog->repositories, std::vector<std::string>{"one"});
  EXPECT_EQ(run("set_field task.text write notes"), "ok");
  ASSERT_EQ(run("task_send"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  const auto n = store().sessions()->back();
  EXPECT_EQ(n.worktree, plain);
  EXPECT_EQ(n.branch, "");
  EXPECT_EQ(n.base, "");
}

// A base branch that tracks `.env` names as links out of the repository: the secrets of the
// project's own `.env` files never go through them.
TEST_F(TaskDialogTest, EnvCopiesNeverWriteThroughANameTheWorktreeHas) {
  const fs::path outside = fs::canonical(tmp.path()) / "outside";
  write(outside / "bashrc", "ORIGINAL\n");
  const fs::path staging = fs::canonical(tmp.path()) / "staging";
  // The links are committed from a second worktree, so the project's own checkout stays on `main`
  // with its real `.env` files. Removing that worktree later keeps the branch, which the send uses
  // as its base.
  git_ok(repo, {"worktree", "add", "-q", "-b", "hostile", staging.string(), "main"});
  fs::create_symlink(outside / "bashrc", staging / ".env");          // a file outside
  fs::create_symlink(outside / "made-by-copy", staging / ".env.local");  // nothing there yet
  // `-f` is needed because `.gitignore` lists `.env`, and a plain add would refuse it.
  git_ok(staging, {"add", "-f", ".env", ".env.local"});
  git_ok(staging, {"commit", "-q", "-m", "links"});
  git_ok(repo, {"worktree", "remove", "--force", staging.string()});
  write(repo / ".env.production", "TOKEN=2\n");  // untracked here, absent on the branch: copied

  ASSERT_EQ(send("task", "feat/links", "hostile"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  const fs::path wt = repo / ".worktrees" / "feat-links";
  // Two ways of writing through a link are covered: changing the file it points to, and creating
  // the target of a dangling link, for which a plain existence check reports nothing there.
  EXPECT_EQ(read(outside / "bashrc"), "ORIGINAL\n");
  EXPECT_FALSE(fs::exists(outside / "made-by-copy"));
  EXPECT_TRUE(fs::is_symlink(wt / ".env"));
  EXPECT_TRUE(fs::is_symlink(wt / ".env.local"));
  EXPECT_EQ(read(wt / ".env.production"), "TOKEN=2\n");
  // The copy is readable and writable by its owner alone, whatever mode the umask gave the source
  // file.
  EXPECT_EQ(fs::status(wt / ".env.production").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto stored = store().events(store().sessions()->front().id);
  ASSERT_TRUE(stored);
  std::vector<std::string> events;
  for (const auto& e : *stored) events.push_back(e.text);
  EXPECT_NE(std::find(events.begin(), events.end(), "Copied .env.production"), events.end()) << events.size();
  EXPECT_NE(std::find(events.begin(), events.end(), "Not copied, the worktree has its own: .env, .env.local"),
            events.end());
  // Only what was copied is hidden from git.
  const std::string exclude = read(repo / ".git" / "info" / "exclude");
  // The newline in each pattern makes it match a whole name: without it, `/.env` would also be
  // found inside `/.env.production` and the second check would fail.
  EXPECT_NE(exclude.find("/.env.production\n"), std::string::npos) << exclude;
  EXPECT_EQ(exclude.find("/.env\n"), std::string::npos) << exclude;
}

// In a linked worktree `.git` is a file rather than a folder, and git reads `info/exclude` from
// the common folder of the main repository. An entry written anywhere else would have no effect.
TEST_F(TaskDialogTest, ALinkedWorktreeGetsItsExcludeInTheCommonGitFolder) {
  const fs::path linked = fs::canonical(tmp.path()) / "linked";
  git_ok(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  exclude_in_git(linked, ".worktrees/");
  exclude_in_git(linked, ".worktrees/");
  EXPECT_NE(read(repo / ".git" / "info" / "exclude").find(".worktrees/\n"), std::string::npos);
  fs::create_directories(linked / ".worktrees" / "x");
  write(linked / ".worktrees" / "x" / "f", "f\n");
  // The file just written is untracked, so an empty status shows that git really applies the
  // exclude entry in the linked worktree.
  EXPECT_EQ(git_ok(linked, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace vendrel::sessions

namespace vendrel::sessions {
namespace {

// `run_shell_in` gives the result of the run and `setup_events` turns it into event texts. Printed
// output comes before the closing line, a failure carries the script's error output in that line,
// and a silent success leaves the closing line alone.
TEST(SetupScript, ItsOutcomeBecomesTheSessionsEvents) {
  auto dir = vn::TempDir::create("setup-test");
  ASSERT_TRUE(dir);
  // Long enough that these short scripts end by themselves; the same value goes to `setup_events`,
  // which names it when a script was stopped.
  const auto limit = std::chrono::milliseconds(30000);
  struct Case {
    std::string script;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"echo installed; touch made", {"installed", "Setup script finished"}},
      {"echo oops >&2; exit 3", {"Setup script failed: oops"}},
      {"true", {"Setup script finished"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup_events(run_shell_in(c.script, dir->path(), limit), limit), c.events) << c.script;
  }
  EXPECT_TRUE(fs::exists(dir->path() / "made"));  // it ran in the folder given

  // A folder that does not exist keeps the shell from starting, and that too has to end as one
  // readable event.
  const auto missing = run_shell_in("true", dir->path() / "nowhere", limit);
  auto events = setup_events(missing, limit);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("Setup script could not start: ")) << events[0];
}

TEST(SetupScript, AHungScriptIsKilledWithItsChildren) {
  auto dir = vn::TempDir::create("setup-test");
  ASSERT_TRUE(dir);
  // The script leaves a child behind that would hold its output open; the group goes with it.
  const auto limit = std::chrono::milliseconds(300);
  // The shell records the process id of its background `sleep` and then blocks in `wait`, so the
  // run can end only through the 300 ms limit.
  auto run = run_shell_in("sleep 600 & echo $! > child; wait", dir->path(), limit);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(setup_events(run, limit), std::vector<std::string>{"Setup script stopped after 300 ms"});
  std::ifstream in(dir->path() / "child");
  int pid = 0;
  in >> pid;
  // A failed read leaves 0, and as there is no `/proc/0` the check below would then pass without
  // having looked at the child.
  ASSERT_GT(pid, 0);
  // The kill is sent to the group before the run returns; the child may take a moment to go.
  auto running = [&] {
    return fs::exists(fmt::format("/proc/{}", pid)) &&
           read(fmt::format("/proc/{}/stat", pid)).find(") Z") == std::string::npos;
  };
  // Up to 500 looks 10 ms apart give the child about five seconds, and the loop stops as soon as
  // it is gone.
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running()) << "the script's child still runs";
}

TEST_F(TaskDialogTest, TheSetupScriptRunsInTheNewWorktree) {
  // The blanks around the script are there on purpose: the event checked at the end shows it
  // trimmed.
  ASSERT_TRUE(store().set_project_setup(project, "  echo ready > setup-ran  "));
  ASSERT_EQ(send("set up", "feat/setup"), "ok");
  ASSERT_EQ(settle(), std::nullopt);
  const int64_t id = store().sessions()->front().id;
  // The dialog closes before the script is done, so `settle` is not enough and the test waits for
  // the closing event.
  ASSERT_TRUE(app.run_until([&] {
    auto events = store().events(id);
    return events && !events->empty() && events->back().text == "Setup script finished";
  }));
  // The script wrote to a relative path, so finding the file here shows that it ran in the
  // worktree and not in the project folder.
  EXPECT_EQ(read(repo / ".worktrees" / "feat-setup" / "setup-ran"), "ready\n");
  auto events = store().events(id);
  ASSERT_TRUE(events);
  // The script's output went to the file, so no output event stands between the start and the
  // closing line, and the start is the last but one.
  EXPECT_EQ((*events)[events->size() - 2].text, "Running setup: echo ready > setup-ran");
}

}  // namespace
}  // namespace vendrel::sessions
