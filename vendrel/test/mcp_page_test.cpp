// The MCP views headless: the `claude mcp list` grammar on lines the real claude printed, the
// add-server form's checks, and the dialog's rows with removal.
#include "vendrel/settings/mcp_page.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "vendrel/composer/composer.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_core/sqlite.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings::mcp_page {
namespace {

// Printed by claude 2.1.345 for a user configuration with a working stdio server (arguments
// holding " - "), an HTTP server with nothing listening, a missing program and an HTTP server
// whose client registration was refused.
constexpr std::string_view kReading =
    "Checking MCP server health…\n"
    "\n"
    "files: node /tmp/mcpcap/srv.cjs a - b - ✔ Connected\n"
    "remote: http://127.0.0.1:9/mcp (HTTP) - ✘ Failed to connect — ECONNREFUSED: Unable to connect. Is the "
    "computer able to access the url?\n"
    "broken: /nonexistent/prog - ✘ Failed to connect — ENOENT: no such file or directory, posix_spawn "
    "'/nonexistent/prog'\r\n"
    "needsauth: http://127.0.0.1:33601/mcp (HTTP) - ✘ Failed to connect — Dynamic Client Registration "
    "rejected "
    "(HTTP 400): {\"error\":\"bad registration\"}";

// The reading holds a heading, a blank line and four servers, so the size check also shows that
// the first two yield nothing.
TEST(McpList, LinesOfARealReadingAndOfEachNameFormBecomeRows) {
  auto lines = listed_lines(kReading);
  ASSERT_EQ(lines.size(), 4u);
  // The target itself contains " - ", so the line must be cut at its last " - ": "node
  // /tmp/mcpcap/srv.cjs a - b" on the left and "✔ Connected" on the right. Cutting at the first
  // one would leave "b - ✔ Connected" as the status.
  EXPECT_EQ(lines[0].target, "node /tmp/mcpcap/srv.cjs a - b");
  EXPECT_EQ(lines[0].status, "✔ Connected");
  // This line ends in "\r\n" in the reading; the expected status shows that the carriage return is
  // dropped with the newline.
  EXPECT_EQ(lines[2].status,
            "✘ Failed to connect — ENOENT: no such file or directory, posix_spawn '/nonexistent/prog'");
  EXPECT_EQ(lines[3].raw_name, "needsauth");
  struct Case {
    std::string line;
    McpRow row;
  };
  const std::vector<Case> cases = {
      {lines[0].line, {"files", "", "Command", "User", "ok", false}},
      {lines[1].line, {"remote", "", "Web", "User", "fail", false}},
      {lines[2].line, {"broken", "", "Command", "User", "fail", false}},
      {"plugin:tools:fetch: uvx some-server - Needs authentication",
       {"fetch", "Provided by the tools plugin", "Command", "Plugin", "auth", false}},
      {"plugin:solo: x - ✔ Connected",
       {"solo", "Provided by the solo plugin", "Command", "Plugin", "ok", false}},
      {"claude.ai Docs: https://docs.example/mcp - Needs authentication ✔",
       {"Docs", "", "Web", "claude.ai", "ok", false}},
      {"claude.aiX: y - ✗", {"claude.aiX", "", "Command", "User", "fail", false}},
      {"h: Https://x - ✔", {"h", "", "Command", "User", "ok", false}},
      {"claude could not run: spawn claude: No such file or directory",
       {"claude could not run", "", "Command", "User", "fail", false}},
  };
  // Every case goes through both steps, cutting the text and then classifying the result, and the
  // whole row is compared, so a change to one field shows up here.
  for (const auto& c : cases) {
    auto parsed = listed_lines(c.line);
    ASSERT_EQ(parsed.size(), 1u) << c.line;
    EXPECT_EQ(classify_line(parsed[0]), c.row) << c.line;
  }
  // Neither a heading, a notice without ": " nor an empty reading gives a row.
  EXPECT_TRUE(listed_lines("No MCP servers configured. Use `claude mcp add` to add a server.\n").empty());
  // This heading does contain ": ", so it has to be recognised by how it starts rather than by the
  // missing separator.
  EXPECT_TRUE(listed_lines("Checking: something\n\n").empty());
  // Without " - " the rest of the line is the target and the status stays empty; the line is not
  // dropped.
  auto no_dash = listed_lines("x: just a target");
  ASSERT_EQ(no_dash.size(), 1u);
  EXPECT_EQ(no_dash[0].target, "just a target");
  EXPECT_EQ(no_dash[0].status, "");
}

TEST(McpForm, ChecksRunInOrderAndSecretsTakeTheirShape) {
  // Presets are addressed by their position below (0 takes a GitHub token, 1 is sentry, 4 gitlab,
  // 6 filesystem). Inserting or moving one in the list means renumbering these cases.
  const auto& p = presets();
  struct Case {
    size_t preset;
    std::string name, target;
    std::vector<std::string> secrets;
    std::string want;  // the error, or empty
  };
  const std::vector<Case> cases = {
      {0, "a b", "https://x", {"t"}, "Give the server a name without spaces."},
      {0, "a\u00a0b", "https://x", {"t"}, "Give the server a name without spaces."},
      {0, "   ", "https://x", {"t"}, "Give the server a name without spaces."},
      {0, "gh", " ", {"t"}, "Give the server's URL."},
      {5, "pw", "", {}, "Give the command that starts the server."},
      {7, "c", "ftp://x", {""}, "The URL must start with http:// or https://."},
      {7, "c", "HTTPS://x", {""}, "The URL must start with http:// or https://."},
      {0, "gh", "https://x", {" "}, fmt::format("Fill in: {}.", p[0].secret_fields[0].label)},
      {8, "c", "run", {"NOEQUALS"}, "Env var must be KEY=value."},
      {8, "c", "\"\"", {""}, ""},
  };
  for (const auto& c : cases) {
    // A successful result is turned into an empty string, so a case whose want is empty demands
    // that the input be accepted.
    auto got = read_add_server(p[c.preset], c.name, c.target, c.secrets, false);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.name << " " << c.target;
  }
  // The name is trimmed, and the bare token becomes "Bearer ghp_1". The secret's key,
  // "header:Authorization", carries the kind and the name; the server entry itself lists just the
  // header's name, never the token.
  auto gh = read_add_server(p[0], "  gh ", "https://x/mcp/", {"ghp_1"}, false);
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->server.name, "gh");
  EXPECT_EQ(gh->secrets,
            (std::vector<std::pair<std::string, std::string>>{{"header:Authorization", "Bearer ghp_1"}}));
  EXPECT_EQ(gh->server.headers, std::vector<std::string>{"Authorization"});
  // A token typed with its "Bearer " prefix is left as it is instead of getting a second one. The
  // last argument is the scope and comes back as global.
  auto kept = read_add_server(p[0], "gh", "https://x", {"Bearer z"}, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->secrets[0].second, "Bearer z");
  EXPECT_TRUE(kept->global);
  // Two fields are passed and the second is blank, so a single variable name reaches the server
  // entry.
  auto gl = read_add_server(p[4], "gitlab", p[4].default_target, {"glpat-1", ""}, false);
  ASSERT_TRUE(gl);
  EXPECT_EQ(gl->server.env, std::vector<std::string>{"GITLAB_PERSONAL_ACCESS_TOKEN"});
  EXPECT_EQ(gl->server.command, "npx");
  // The command line is split with shell-like quoting, so 'a b' is one argument. The variable is
  // cut at the first "=": the key is trimmed to "FOO", while the value keeps its leading space and
  // its own "=", giving " bar=baz".
  auto env = read_add_server(p[8], "c", "run 'a b'", {"FOO = bar=baz"}, false);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->secrets, (std::vector<std::pair<std::string, std::string>>{{"env:FOO", " bar=baz"}}));
  EXPECT_EQ(env->server.args, std::vector<std::string>{"a b"});
  // No secret is typed for this preset. The entry is marked for OAuth and already names the
  // Authorization header that the later sign-in has to fill.
  auto sentry = read_add_server(p[1], "sentry", p[1].default_target, {}, false);
  ASSERT_TRUE(sentry);
  EXPECT_TRUE(sentry->server.oauth);
  EXPECT_EQ(sentry->server.headers, std::vector<std::string>{"Authorization"});
  EXPECT_EQ(preset_index("filesystem"), 6u);
  // An unknown name falls back to the first preset instead of failing, so a mistyped name selects
  // preset 0.
  EXPECT_EQ(preset_index("nope"), 0u);
}

// Secrets kept in memory, so that no test touches the desktop's keyring.
class MemorySecrets final : public settings::mcp_servers::SecretStore {
 public:
  // The refusal applies to writes alone: remove and the reads made through the fixture's backend
  // still work while refuse is set.
  vn::Status set(std::string_view account, std::string_view value) const override {
    if (refuse) return vn::fail("{}", *refuse);
    values[std::string(account)] = std::string(value);
    return {};
  }
  void remove(std::string_view account) const override { values.erase(std::string(account)); }
  // Mutable because the interface's set and remove are const. There is no lock, so the tests fill
  // the map before any work is started and read it after run_until_idle.
  mutable std::map<std::string, std::string> values;
  // The keyring's refusal of every write, while set.
  std::optional<std::string> refuse;
};

// Sets up a view with an in-memory store, one project named "shop" and one selected session.
// Secrets take two routes to the same map: the settings code writes through the SecretStore, the
// view reads through the SecretBackend, so a test can check what was written and also plant values
// for the view to find.
class McpDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings code keeps this pointer to a fixture member, so TearDown has to clear it before
    // the fixture is destroyed.
    settings::mcp_servers::use_secret_store(&secrets_);
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    auto backend = std::make_shared<vn_core::mcp_servers::SecretBackend>();
    // Looks in the live map at every call, so values a test plants later are seen too. It captures
    // the fixture, which therefore has to outlive each use of the view.
    backend->get = [this](std::string_view account) -> std::optional<std::string> {
      auto it = secrets_.values.find(std::string(account));
      if (it == secrets_.values.end()) return std::nullopt;
      return it->second;
    };
    view_->core.secrets = backend;
    auto& store = view_->core.store;
    project_ = *store.add_project(dir_.path(), "shop", "main");
    const int64_t bot = *store.create_bot("Ada", "");
    session_ = *store.create_session(project_, bot, "s", "t", "", "main", dir_.path(), "");
    // The page takes its project from the selected session; without one it asks for a session to
    // be opened instead of listing servers.
    view_->core.selected = session_;
  }
  void TearDown() override { settings::mcp_servers::use_secret_store(nullptr); }
  // The window is made at the first call and is bound to the view held at that moment, so anything
  // that replaces view_ must run earlier. Each call also redraws, which makes changes to the view
  // made before it visible.
  vn_ui::TestWindow& win() {
    if (!win_) win_.emplace(app_, view_);
    win_->window().refresh();
    return *win_;
  }

  // Members are destroyed in reverse order: the window goes before the view and the app it was
  // made from, and the map of secrets outlives the view whose backend reads it.
  MemorySecrets secrets_;
  vn::TempDir dir_ = *vn::TempDir::create();
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn_ui::TestWindow> win_;
  int64_t project_ = 0;
  int64_t session_ = 0;
};

TEST_F(McpDialog, RowsShowEachStateAndRemovalDropsEveryServerOfTheNameWithItsSecrets) {
  vn_core::mcp_servers::McpServer gh{"gh", "http", "https://g", "", {}, {"Authorization"}, {}, false};
  vn_core::mcp_servers::McpServer gh2{"gh", "stdio", "", "run", {}, {}, {"TOKEN"}, false};
  vn_core::mcp_servers::McpServer sentry{"sentry", "http", "https://s", "", {}, {"Authorization"}, {}, true};
  // Two entries share the name "gh", with sentry between them. The dialog keeps this order, so
  // they are rows 0 and 2.
  ASSERT_TRUE(view_->core.store.set_project_mcp(project_, {gh, sentry, gh2}));
  secrets_.values[vn_core::mcp_servers::secret_account(project_, "gh", "header:Authorization")] = "Bearer 1";
  secrets_.values[vn_core::mcp_servers::secret_account(project_, "gh", "env:TOKEN")] = "t";
  // A bare "{}" under the "oauth" key is enough for sentry's row to read "signed" below.
  secrets_.values[vn_core::mcp_servers::secret_account(project_, "sentry", "oauth")] = "{}";
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  open_mcp_dialog(*view_, session_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  // Put in place after the work begun by opening the dialog has come to rest, so that nothing
  // still running can replace it.
  view_->notices.mcp_list = std::string(kReading);
  w.window().refresh();
  // The sign-in state is read off the window's thread, then drawn.
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  w.window().refresh();
  EXPECT_EQ(w.text("mcp-dlg-where"), fmt::format("shop · {}", dir_.path().string()));
  auto rows = dialog_rows(*view_, cx);
  // Three servers of the project come first, then the four lines of the reading: 3 + 4 = 7.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].state, "set");
  EXPECT_EQ(rows[0].detail, "🔒 Authorization");
  EXPECT_EQ(rows[1].state, "signed");
  EXPECT_EQ(rows[2].detail, "🔒 TOKEN");
  EXPECT_EQ(rows[3].state, "ok");
  EXPECT_FALSE(rows[3].own);
  // The number in the id is the row's index. Row 2 belongs to the project and can be removed; row
  // 3 is the first one from claude's list and has no remove button.
  EXPECT_TRUE(w.exists("mcp-dlg-rm-2"));
  EXPECT_FALSE(w.exists("mcp-dlg-rm-3"));
  // A sign-in under way takes precedence over the stored token, so the same row changes from
  // "signed" to "signing".
  view_->notices.mcp_signing_in = "sentry";
  w.window().refresh();
  EXPECT_EQ(dialog_rows(*view_, cx)[1].state, "signing");

  // The click is on the stdio "gh" in row 2, yet removal goes by name: the HTTP "gh" in row 0 and
  // its Authorization secret go as well, leaving sentry alone.
  w.click("mcp-dlg-rm-2");
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(view_->notices.mcp_notice, std::optional<std::string>("Removed gh and its secrets."));
  auto left = *view_->core.store.project_mcp(project_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "sentry");
  EXPECT_EQ(
      secrets_.values.count(vn_core::mcp_servers::secret_account(project_, "gh", "header:Authorization")),
      0u);
  EXPECT_EQ(secrets_.values.count(vn_core::mcp_servers::secret_account(project_, "gh", "env:TOKEN")), 0u);

  // A name no longer listed is not reported as removed.
  remove_server(*view_, project_, "gh", cx);
  EXPECT_EQ(view_->notices.mcp_notice,
            std::optional<std::string>("gh is not in the project's list: nothing was removed."));
}

// The dialog opens without the notice the MCP page (or its own last opening) was left with; what
// it does while open is said there.
TEST_F(McpDialog, TheDialogOpensWithoutTheLastNoticeOfThePage) {
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  // The page was used first: its form is there, and so is what it last said.
  open_mcp_page(*view_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  // With the form already made, opening the dialog has to clear the notice itself; it cannot
  // depend on a fresh form starting without one.
  ASSERT_TRUE(view_->dialogs.mcp_form);
  view_->notices.mcp_notice = "Added github for all projects.";
  view_->core.page = view::page::Workspace{};
  open_mcp_dialog(*view_, session_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  w.window().refresh();
  EXPECT_TRUE(w.exists("mcp-dlg-where"));
  EXPECT_FALSE(w.exists("mcp-dlg-notice"));
  // Removing an unlisted name is a simple way to raise a notice. It also proves that the dialog
  // does draw this element, which gives the absence check above its meaning.
  remove_server(*view_, project_, "gone", cx);
  w.window().refresh();
  EXPECT_EQ(w.text("mcp-dlg-notice"), "gone is not in the project's list: nothing was removed.");
}

// What went wrong with `claude mcp list` is a line of its own under the table, never a server row;
// a listing cut at its time limit keeps the servers it named and says it is incomplete. Each case
// runs the listing job: a `claude` that is not there, and scripts standing in for one that fails
// and one that hangs.
TEST_F(McpDialog, AnErrorOfTheListingIsALineAndACutListingIsMarkedIncomplete) {
  // Writes an executable shell script into the fixture's directory and returns its path, to be
  // passed to the listing job as the program.
  auto script = [&](std::string name, std::string body) {
    const std::filesystem::path path = dir_.path() / name;
    test::write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  struct Case {
    std::string program;
    std::vector<std::string> rows;
    std::optional<std::string> error;  // its start
    bool incomplete;
  };
  // The missing program yields text that classify_line would accept as a server, so the dialog
  // must keep it out of the rows. The failing script prints a good line and then exits with 1: the
  // row stays and the error line carries the exit status and the message from stderr, without its
  // trailing blank line. The hanging script uses exec so that sleep takes the shell's place and
  // there is one process to stop.
  const Case cases[] = {
      {(dir_.path() / "no-claude-here").string(), {}, "claude could not run: ", false},
      {script("failing",
              "echo 'files: node srv.cjs - \u2714 Connected'\necho 'Error: settings unreadable' >&2\n"
              "echo >&2\nexit 1\n"),
       {"files"},
       "claude mcp list failed (exit status: 1): Error: settings unreadable",
       false},
      {script("hanging", "echo 'files: node srv.cjs - \u2714 Connected'\nexec sleep 60\n"),
       {"files"},
       std::nullopt,
       true},
      {script("fine",
              "echo 'Checking MCP server health...'\necho\necho 'files: node srv.cjs - \u2714 Connected'\n"),
       {"files"},
       std::nullopt,
       false},
  };
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  open_mcp_dialog(*view_, session_, cx);
  // Lets the listing started by the opening finish first, so that it cannot replace the result of
  // a case.
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // The result is in the view when this call returns, with no wait for idle. The hanging case
    // uses up its two-second limit here.
    apply_mcp_list(*view_, claude_mcp_list_job(c.program, std::chrono::seconds(2)), cx);
    w.window().refresh();
    std::vector<std::string> rows;
    // The project has no servers of its own in this test, so the rows come from the listing alone.
    for (const McpRow& row : dialog_rows(*view_, cx)) rows.push_back(row.name);
    EXPECT_EQ(rows, c.rows);
    EXPECT_FALSE(w.exists("mcp-dlg-checking"));
    EXPECT_EQ(w.exists("mcp-dlg-list-error"), c.error.has_value());
    if (c.error && w.exists("mcp-dlg-list-error")) {
      // Compares the start only, since the reason after "claude could not run: " comes from the
      // system.
      EXPECT_EQ(w.text("mcp-dlg-list-error").rfind(*c.error, 0), 0u) << w.text("mcp-dlg-list-error");
    }
    EXPECT_EQ(w.exists("mcp-dlg-list-incomplete"), c.incomplete);
    if (c.incomplete && w.exists("mcp-dlg-list-incomplete")) {
      // The 120 s belongs to the wording of the line; it is not taken from the two seconds passed
      // to the job above.
      EXPECT_EQ(w.text("mcp-dlg-list-incomplete"),
                "Incomplete: claude mcp list did not finish within 120 s, so servers may be missing from "
                "this list.");
    }
  }
}

TEST_F(McpDialog, AddingForTheProjectStoresSecretAndServerAndASignInOfARemovedServerStoresNothing) {
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  // Preset 0 is the GitHub one. No scope is chosen, and the notice below shows that the form then
  // adds for the project.
  ensure_mcp_form(*view_, 0, cx);
  view_->dialogs.mcp_form->secret_inputs[0]->set_text("ghp_x", cx);
  submit_add_server(*view_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(view_->notices.mcp_notice,
            std::optional<std::string>(
                "Added github for project shop (1 secret(s) in the Keychain). Its sessions get "
                "it from the next bot turn and engine run."));
  EXPECT_EQ(secrets_.values[vn_core::mcp_servers::secret_account(project_, "github", "header:Authorization")],
            "Bearer ghp_x");
  // The token field is emptied after a successful add, so the secret does not stay in the form.
  EXPECT_EQ(view_->dialogs.mcp_form->secret_inputs[0]->text, "");
  ASSERT_EQ(view_->core.store.project_mcp(project_)->size(), 1u);

  vn_core::oauth::OAuthState state{"https://t/token", "c", std::nullopt, "https://r", "tok", std::nullopt, 5};
  // No server called "gone" is listed, as if it had been removed while the browser was open.
  // Storing its token would leave a secret that belongs to no entry.
  apply_mcp_sign_in(*view_, project_, "gone", state, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(secrets_.values.count(vn_core::mcp_servers::secret_account(project_, "gone", "oauth")), 0u);
  EXPECT_EQ(view_->notices.mcp_notice,
            std::optional<std::string>(
                "Signed in to gone, but it is no longer in the project's list: nothing was stored."));

  // The same state for a listed server is kept as its JSON text under the "oauth" key, and the
  // entry gets its OAuth mark.
  apply_mcp_sign_in(*view_, project_, "github", state, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(secrets_.values[vn_core::mcp_servers::secret_account(project_, "github", "oauth")],
            state.to_json_text());
  EXPECT_TRUE((*view_->core.store.project_mcp(project_))[0].oauth);
}

}  // namespace
}  // namespace vendrel::settings::mcp_page

namespace vendrel::settings::mcp_page {
namespace {

TEST_F(McpDialog, TheWholeFormAndTheProjectsListShowInTheSettingsFrame) {
  vn_core::mcp_servers::McpServer gh{"gh", "http", "https://g", "", {}, {"Authorization"}, {}, false};
  ASSERT_TRUE(view_->core.store.set_project_mcp(project_, {gh}));
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  open_mcp_page(*view_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  w.window().refresh();
  // The frame scrolls the page; nothing inside it may squeeze the form or the lists away.
  for (const char* id : {"mcp-form", "mcp-card-gh"}) {
    auto found = w.find(id);
    ASSERT_TRUE(found) << id;
    EXPECT_TRUE(found->visible) << id;
    EXPECT_GT(found->bounds.size.height, 20) << id;
    // The visible part must be as tall as the element itself; the height check alone would pass
    // for a card that is half cut off.
    EXPECT_EQ(found->visible_bounds.size.height, found->bounds.size.height) << id << " is clipped";
  }
}

// The dialog dims the window to 40 % of its colours (black at 60 %), and the scope hint of "All
// projects" reads as the page's own text.
TEST_F(McpDialog, TheDialogDimsTheWindowAtSixtyPercentAndTheScopeHintsSayWhereSecretsLive) {
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  // A point of the window far from the dialog's card: the header's far left.
  const vn_ui::Point corner{3, 3};
  // Sampled before the dialog opens, since this is the base for the comparison.
  const vn_ui::Rgba below = w.color_at(corner);
  open_mcp_dialog(*view_, session_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  w.window().refresh();
  ASSERT_TRUE(w.exists("mcp-dialog-backdrop"));
  const vn_ui::Rgba dimmed = w.color_at(corner);
  // Black at 60 % leaves 1 - 0.6 = 0.4 of each channel, so a channel of 0.5 becomes 0.2.
  EXPECT_NEAR(dimmed.r, below.r * 0.4f, 1e-4f);
  EXPECT_NEAR(dimmed.g, below.g * 0.4f, 1e-4f);
  EXPECT_NEAR(dimmed.b, below.b * 0.4f, 1e-4f);
  // Closes the dialog so that its backdrop does not lie over the page when the scope button is
  // clicked.
  view_->dialogs.mcp_dialog.reset();

  open_mcp_page(*view_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  w.window().refresh();
  w.scroll_into_view("mcp-scope-global");
  w.click("mcp-scope-global");
  EXPECT_EQ(
      w.text("mcp-scope-hint"),
      "All projects: added to Claude Code (claude mcp add -s user); secrets live in Claude Code's config.");
}

TEST_F(McpDialog, ThePageShowsTheProjectsCardsAndClaudesLinesWithTheirMarks) {
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  open_mcp_page(*view_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  // The reading has no newline at its end, so the added text begins with one to make a fifth line,
  // shown as row 4.
  view_->notices.mcp_list = std::string(kReading) + "\nplugin:tools:fetch: uvx s - ! Limited\n";
  w.window().refresh();
  EXPECT_EQ(w.text("mcp-project-none"), "None for shop yet.");
  // The page shows mark, full name, target and status as they were cut; unlike the dialog's rows
  // it does not shorten "plugin:tools:fetch" to "fetch".
  EXPECT_EQ(w.texts("mcp-cc-0"),
            (std::vector<std::string>{"✔", "files", "node /tmp/mcpcap/srv.cjs a - b", "✔ Connected"}));
  // The line itself has "✘"; the page draws its own "✗" for a failure.
  EXPECT_EQ(w.texts("mcp-cc-1")[0], "✗");
  EXPECT_EQ(w.texts("mcp-cc-4"), (std::vector<std::string>{"!", "plugin:tools:fetch", "uvx s", "! Limited"}));
  EXPECT_EQ(w.text("mcp-refresh"), "Refresh");
  // Set by hand, so that the label can be checked without a reading that really runs.
  view_->switches.mcp_checking = true;
  w.window().refresh();
  EXPECT_EQ(w.text("mcp-refresh"), "Checking…");
  // The button starts a reading in either state; its end replaces the reading and the label.
  const auto before = view_->notices.mcp_list;
  w.scroll_into_view("mcp-refresh");
  w.click("mcp-refresh");
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(60)));
  w.window().refresh();
  // The click runs a real listing. Whether or not claude is installed, its outcome differs from
  // the text planted above.
  EXPECT_NE(view_->notices.mcp_list, before);
  EXPECT_EQ(w.text("mcp-refresh"), "Refresh");
  view_->notices.mcp_list = std::string(kReading);

  vn_core::mcp_servers::McpServer tool{"tool", "stdio", "", "run", {}, {"X-Key"}, {"TOKEN"}, false};
  ASSERT_TRUE(view_->core.store.set_project_mcp(project_, {tool}));
  w.window().refresh();
  // The card names the header first and then the variable, behind one lock. These names come from
  // the server entry, as no secret values are stored for it here.
  EXPECT_NE(w.text("mcp-card-tool").find("🔒 X-Key, TOKEN"), std::string::npos) << w.text("mcp-card-tool");
  view_->core.selected.reset();
  w.window().refresh();
  EXPECT_EQ(w.text("mcp-project-none"), "Open a session to see its project's servers.");
}

// A keyring that refuses the token after a good sign-in: the server is marked as signing in with
// OAuth all the same, so that its row offers "Sign in" again.
TEST_F(McpDialog, AKeyringRefusalAfterASignInStillMarksTheServerAndOffersTheSignInAgain) {
  // Starts with no headers and no OAuth mark, so both can be seen to come from the sign-in.
  vn_core::mcp_servers::McpServer docs{"docs", "http", "https://d", "", {}, {}, {}, false};
  ASSERT_TRUE(view_->core.store.set_project_mcp(project_, {docs}));
  secrets_.refuse = "the keyring is locked";
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  open_mcp_dialog(*view_, session_, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  vn_core::oauth::OAuthState state{"https://t/token", "c", std::nullopt, "https://r", "tok", std::nullopt, 5};
  apply_mcp_sign_in(*view_, project_, "docs", state, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(
      view_->notices.mcp_notice,
      std::optional<std::string>("Signed in, but the Keychain refused the token: the keyring is locked"));
  const auto stored = *view_->core.store.project_mcp(project_);
  ASSERT_EQ(stored.size(), 1u);
  // The mark and the Authorization header are written although the token was refused; without them
  // the row would not know to offer a sign-in.
  EXPECT_TRUE(stored[0].oauth);
  EXPECT_EQ(stored[0].headers, std::vector<std::string>{"Authorization"});
  w.window().refresh();
  // The redraw starts the read of the sign-in state and the wait lets it finish. It finds no
  // token, hence "signin".
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(dialog_rows(*view_, cx)[0].state, "signin");
}

// The same views on a store in a file, which a second connection can make refuse what it is
// asked.
class McpOnDisk : public McpDialog {
 protected:
  void SetUp() override {
    McpDialog::SetUp();
    path_ = dir_.path() / "vendrel.db";
    auto store = vn_core::store::Store::open(path_);
    ASSERT_TRUE(store) << store.error();
    auto backend = view_->core.secrets;
    // Replaces the base fixture's view before any window exists. The new view gets the same secret
    // backend, and the ids are assigned again because they must refer to rows of this file's
    // store.
    view_ = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    view_->core.secrets = backend;
    project_ = *view_->core.store.add_project(dir_.path(), "shop", "main");
    const int64_t bot = *view_->core.store.create_bot("Ada", "");
    session_ = *view_->core.store.create_session(project_, bot, "s", "t", "", "main", dir_.path(), "");
    view_->core.selected = session_;
  }
  // Works through a connection of its own, so the view's store meets the change as if another
  // program had made it. A failed ASSERT here ends this helper, not the calling test.
  void sql(std::string_view statements) {
    auto db = vn_core::sqlite::Connection::open(path_.native());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute_batch(statements));
  }
  // A missing secret reads as "(none)", which tells it apart from one stored as an empty string.
  std::string secret(std::string_view name, std::string_view key) {
    auto it = secrets_.values.find(vn_core::mcp_servers::secret_account(project_, name, key));
    return it == secrets_.values.end() ? std::string("(none)") : it->second;
  }
  std::filesystem::path path_;
};

// A list that cannot be read after a good sign-in is not taken for a removed server: the token is
// kept and the notice says what could not be done.
TEST_F(McpOnDisk, AStoreReadErrorAfterASignInKeepsTheToken) {
  vn_core::mcp_servers::McpServer docs{"docs", "http", "https://d", "", {}, {}, {}, false};
  ASSERT_TRUE(view_->core.store.set_project_mcp(project_, {docs}));
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  // With the column renamed, reading the project's list fails, which is a different answer from a
  // list that lacks the server.
  sql("ALTER TABLE projects RENAME COLUMN mcp_servers TO mcp_servers_away;");
  vn_core::oauth::OAuthState state{"https://t/token", "c", std::nullopt, "https://r", "tok", std::nullopt, 5};
  apply_mcp_sign_in(*view_, project_, "docs", state, cx);
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(secret("docs", "oauth"), state.to_json_text());
  ASSERT_TRUE(view_->notices.mcp_notice);
  // Only the beginning is compared, as the store's own error text follows it.
  EXPECT_TRUE(view_->notices.mcp_notice->starts_with(
      "Signed in to docs, but the project's server list could not be read to mark it: "))
      << *view_->notices.mcp_notice;
}

// Re-adding a server writes the list before it drops the old server's other secrets: a write the
// store refuses leaves the old server listed with every secret it had.
TEST_F(McpOnDisk, ARefusedReAddLeavesTheOldServerWithItsSecrets) {
  vn_core::mcp_servers::McpServer old{"github", "stdio", "", "gh-mcp", {}, {}, {"TOKEN"}, false};
  ASSERT_TRUE(view_->core.store.set_project_mcp(project_, {old}));
  secrets_.values[vn_core::mcp_servers::secret_account(project_, "github", "env:TOKEN")] = "t";
  auto& w = win();
  vn_ui::Context cx(app_.app(), &w.window(), view_.get());
  // Fires for updates of this one column, so reads still succeed; ABORT makes the statement fail
  // and undoes what it changed.
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF mcp_servers ON projects "
      "BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END;");
  // Sets the token on every call, because a successful add empties the field.
  auto add = [&] {
    ensure_mcp_form(*view_, 0, cx);
    view_->dialogs.mcp_form->secret_inputs[0]->set_text("ghp_x", cx);
    submit_add_server(*view_, cx);
    ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  };
  add();
  ASSERT_TRUE(view_->notices.mcp_notice);
  EXPECT_NE(view_->notices.mcp_notice->find("the disk refused the write"), std::string::npos)
      << *view_->notices.mcp_notice;
  auto listed = *view_->core.store.project_mcp(project_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].env, std::vector<std::string>{"TOKEN"});
  // The old server's variable would be lost if its secrets were dropped before the list was
  // written.
  EXPECT_EQ(secret("github", "env:TOKEN"), "t");

  // Once the store takes it, the new server replaces the old one and the old one's secret goes.
  sql("DROP TRIGGER refuse;");
  add();
  listed = *view_->core.store.project_mcp(project_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].headers, std::vector<std::string>{"Authorization"});
  // The new entry uses a header and no variable, so TOKEN belongs to nothing any more and is
  // removed after the list has been written.
  EXPECT_EQ(secret("github", "env:TOKEN"), "(none)");
  EXPECT_EQ(secret("github", "header:Authorization"), "Bearer ghp_x");
}

}  // namespace
}  // namespace vendrel::settings::mcp_page
