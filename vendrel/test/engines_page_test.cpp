// The Engines page headless: the search, the cards, the install refusals and the removal guard. Nothing here
// starts a process: the page state is made directly, the refusals come before any job.
#include "vendrel/settings/engines_page.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::settings::engines_page {
namespace {

namespace fs = std::filesystem;
namespace reg = vn_core::acp_registry;
using view::AppView;

// Builds a registry entry that ships through npx only. Tests that need another kind reset `npx`
// and fill `binary` or `uvx` themselves, so an agent taken as is counts as installable with npx.
reg::Agent agent(std::string id, std::string name, std::string description = "",
                 std::vector<std::string> authors = {}) {
  reg::Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.version = "1.0.0";
  a.description = std::move(description);
  a.authors = std::move(authors);
  // Reads `a.id`, not the parameter: `id` has been moved from by now. For "busy" the package is
  // "@acme/busy".
  a.distribution.npx = reg::Package{.package = "@acme/" + a.id, .args = {}, .env = {}};
  return a;
}

TEST(EnginesPage, SearchMatchesIdNameDescriptionAndAuthorsTrimmedAndInAnyCase) {
  const std::vector<reg::Agent> agents = {agent("gemini-cli", "Gemini CLI", "Google's agent", {"Google"}),
                                          agent("opencode", "OpenCode", "The open source agent", {"SST", "Dax"}),
                                          agent("qwen", "Qwen Code", "Alibaba's assistant")};
  // Reduces the result to ids, in the order shown_agents returns them, so each check covers both
  // which agents match and their order.
  auto ids = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const auto* a : shown_agents(agents, q)) out.push_back(a->id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(""), (V{"gemini-cli", "opencode", "qwen"}));
  EXPECT_EQ(ids("  GEMINI "), V{"gemini-cli"});
  // Matches through the descriptions of the first two; Qwen's says "assistant", which does not
  // contain "agent".
  EXPECT_EQ(ids("agent"), (V{"gemini-cli", "opencode"}));
  // One query may reach over two authors: "SST" and "Dax" are separate entries in the list.
  EXPECT_EQ(ids("sst dax"), V{"opencode"});
  // A query may also span fields: "cli" is in the id and name, "google's" only in the description.
  EXPECT_EQ(ids("cli google's"), V{"gemini-cli"});
  EXPECT_EQ(ids("alibaba's assistant"), V{"qwen"});
  EXPECT_EQ(ids("claude"), V{});
}

// Holds a real AppView on an in-memory store with a test window on the Engines page. A test
// normally calls page() first, then changes the returned state or uses search(), and reads the
// drawn elements back by id.
class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-engines-page");
    ASSERT_TRUE(dir) << dir.error();
    tmp_ = std::move(*dir);
    // Set before the store and the view are made, so that whatever reads these variables finds the
    // temp folder. PATH names a folder that SetUp does not create, which keeps tools installed on
    // the machine from changing the results.
    env_.set("VN_DATA_DIR", (tmp_.path() / "data").string())
        .set("XDG_CONFIG_HOME", (tmp_.path() / "config").string())
        .set("HOME", tmp_.path().string())
        .set("PATH", (tmp_.path() / "bin").string());
    auto store = vn_core::store::Store::in_memory();
    ASSERT_TRUE(store) << store.error();
    view_ = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    // Chosen before the window exists, so the window has the Engines page to show from the start.
    view_->core.page = view::page::SettingsEngines{};
    win_ = std::make_unique<vn_ui::TestWindow>(app_, view_);
  }
  AppView& v() { return *view_; }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }
  // The page as the first opening leaves it, with `agents` as its registry, without a fetch.
  EnginesPageState& page(std::vector<reg::Agent> agents) {
    // Tests keep the returned reference and write to it directly. Such a change shows only after
    // the next window refresh.
    auto& state = make_page_state(v());
    state.registry = std::move(agents);
    state.note = "Loaded from the ACP registry just now.";
    auto c = cx();
    // The search field has to exist before search() is called, which looks it up by this id and
    // dereferences the result.
    view::input::TextField::create(v(), "engines.search", "Search agents, e.g. gemini", false, c);
    win_->window().refresh();
    return state;
  }
  void search(std::string text) {
    auto c = cx();
    view::find_field(v(), "engines.search")->set_text(std::move(text), c);
    win_->window().refresh();
  }
  // A run in progress in a new session whose run message names `engine`; its message id.
  int64_t running(std::string_view engine) {
    // The run is recorded in two places: a stored message that carries the engine's name, and an
    // entry in `main_runs` from the session to that message. The guards under test need both to
    // tell which engine is busy.
    auto& store = v().core.store;
    auto project = store.add_project(tmp_.path(), "p", "main");
    auto bot = store.create_bot("Dispatcher", "");
    auto session = store.create_session(*project, *bot, "s", "t", "b", "main", tmp_.path(), "");
    auto message = store.add_message(*session, "bot", "delegated", {{"engine", engine}, {"status", "running"}});
    EXPECT_TRUE(message) << message.error();
    v().runs.main_runs[*session] = *message;
    return *message;
  }
  // Lies under the VN_DATA_DIR set in SetUp, so records written here are the ones the page's own
  // code works on.
  fs::path engines() const { return tmp_.path() / "data" / "engines"; }

  // Members are destroyed in reverse order: the window goes before the view and the app it was
  // built from, and the temp folder goes last.
  vn::TempDir tmp_;
  test::ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<AppView> view_;
  std::unique_ptr<vn_ui::TestWindow> win_;
};

TEST_F(Page, CardsShowTheKindTheChecksumWarningAndWhatCanBeDone) {
  // Taking the key of the machine running the test makes the "bare" binary below available on any
  // platform.
  const std::string here = reg::platform_key();
  auto unsigned_binary = agent("bare", "Bare");
  unsigned_binary.distribution.npx.reset();
  unsigned_binary.distribution.binary =
      std::map<std::string, reg::Binary>{{here, reg::Binary{.archive = "https://x/bare.tar.gz", .cmd = "bare"}}};
  auto elsewhere = agent("mac-only", "Mac only");
  elsewhere.distribution.npx.reset();
  // Has a checksum but no build under this machine's key, so its card must report the platform and
  // not a missing checksum.
  elsewhere.distribution.binary = std::map<std::string, reg::Binary>{
      {"darwin-aarch64", reg::Binary{.archive = "https://x/m.zip", .cmd = "m", .sha256 = "ab"}}};
  auto python = agent("py", "Py agent");
  python.distribution.npx.reset();
  python.distribution.uvx = reg::Package{.package = "py-agent"};
  // Seven agents, one for each card state; the subtitle check below expects this count.
  auto& s = page({agent("claude-acp", "Claude Code"), agent("npx-one", "Npx one", "", {"Ann", "Bo"}),
                  unsigned_binary, elsewhere, python, agent("kept", "Kept"), agent("busy", "Busy")});
  // Installed and installing agents are tied to their cards by id: "kept" gets Remove, and "busy"
  // gets neither button.
  s.installed.push_back({.id = "kept", .name = "Kept", .version = "1", .command = "npx"});
  s.installing.insert("busy");
  win_->window().refresh();

  struct Case {
    std::string card;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"eng-card-claude-acp", {"C", "Claude Code", "1.0.0", "npx", "", "built in as Claude Code"}},
      {"eng-card-npx-one", {"N", "Npx one", "1.0.0", "npx", "", "Ann, Bo", "Install"}},
      {"eng-card-bare", {"B", "Bare", "1.0.0", "binary", "no checksum published", "", "Install"}},
      {"eng-card-mac-only", {"M", "Mac only", "1.0.0", "not for this computer", "", "no build for this computer"}},
      {"eng-card-kept", {"K", "Kept", "1.0.0", "npx", "", "installed", "Remove"}},
      {"eng-card-busy", {"B", "Busy", "1.0.0", "npx", "", "installing…"}},
  };
  // Compares the card's whole text list in drawing order, so an extra or missing button label or
  // warning fails too.
  for (const auto& c : cases) EXPECT_EQ(win_->texts(c.card), c.texts) << c.card;
  // Only the kind at index 3 and the last text are compared exactly; the uv install hint is
  // searched for in the card's joined text.
  auto py = win_->texts("eng-card-py");
  EXPECT_EQ(py[3], "not for this computer");
  EXPECT_EQ(py.back(), "needs uv");
  EXPECT_NE(win_->text("eng-card-py").find("pipx install uv"), std::string::npos);
  EXPECT_TRUE(win_->exists("eng-add-npx-one"));
  EXPECT_TRUE(win_->exists("eng-rm-kept"));
  EXPECT_FALSE(win_->exists("eng-add-claude-acp"));
  EXPECT_EQ(win_->text("engines-subtitle"),
            "Coding agents that speak ACP, from the official registry (7). Install one and every bot can "
            "delegate to it.");

  // With uvx found the Python agent offers its install.
  s.uvx_available = true;
  win_->window().refresh();
  EXPECT_EQ(win_->texts("eng-card-py")[3], "uvx");
  EXPECT_TRUE(win_->exists("eng-add-py"));
}

TEST_F(Page, TheListFiltersAsTheSearchChangesAndSaysWhenNothingMatches) {
  page({agent("gemini-cli", "Gemini CLI"), agent("opencode", "OpenCode")});
  search("  GEM ");
  EXPECT_TRUE(win_->exists("eng-card-gemini-cli"));
  EXPECT_FALSE(win_->exists("eng-card-opencode"));
  search(" Nothing Here ");
  // The message quotes the query as it was matched, trimmed and lower-cased, not as typed.
  EXPECT_EQ(win_->text("engines-empty"), "No agent matches \"nothing here\".");
  // No list yet: the note is the message; loading says so.
  page_state(v())->registry.reset();
  page_state(v())->note =
      "No agent list yet: the ACP registry could not be reached. Check the connection and press Refresh.";
  win_->window().refresh();
  EXPECT_EQ(win_->text("engines-empty"), page_state(v())->note);
  // Said once: the line above the list then keeps only its own sentence.
  EXPECT_EQ(win_->text("engines-note"),
            "Autopilot runs (spec, checks, review) need Claude Code; other engines run tasks with the normal "
            "approval cards.");
  const std::string whole = win_->text("engines-page");
  size_t said = 0;
  // Moves on by one character after each hit until find returns npos, so `said` counts every
  // occurrence on the page.
  for (size_t at = whole.find("No agent list yet"); at != std::string::npos;
       at = whole.find("No agent list yet", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << whole;
  // The note from above is still set; loading must take precedence over it.
  page_state(v())->loading = true;
  win_->window().refresh();
  EXPECT_EQ(win_->text("engines-empty"), "Loading the agent list…");
  EXPECT_EQ(win_->text("engines-refresh"), "Loading…");
}

TEST_F(Page, InstallsAreRefusedInTheirOrderBeforeAnyJobStarts) {
  auto c = cx();
  // Has to run before page(): with no page state yet, the install is refused before the id is even
  // looked up.
  EXPECT_EQ(start_engine_install(v(), "x", c), "open Settings → Engines first");
  auto unsigned_binary = agent("bare", "Bare");
  unsigned_binary.distribution.npx.reset();
  unsigned_binary.distribution.binary = std::map<std::string, reg::Binary>{
      {reg::platform_key(), reg::Binary{.archive = "https://x/bare.tar.gz", .cmd = "bare"}}};
  // The names are chosen to collide: "taken" uses the name of the built-in Codex, and "twin"
  // shares "Same" with "busy". "codex-acp" is called "Codex CLI", which is no existing engine's
  // name, so its refusal has to come from the id.
  auto& s = page({agent("claude-acp", "Claude"), agent("codex-acp", "Codex CLI"), agent("taken", "Codex"),
                  agent("busy", "Same"), agent("twin", "Same"), agent("run", "Runner"), unsigned_binary});
  v().core.known_engines = agents::known_engines().engines;
  s.installing.insert("busy");
  // Runs refer to an engine by name, so this blocks the agent whose id is "run".
  running("Runner");

  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"nope", "no agent nope in the registry"},
      {"claude-acp", "Claude is built in as Claude Code"},
      {"codex-acp", "Codex CLI is built in as Codex"},
      {"run", "Runner is running in a session; stop it there first."},
      {"twin", "another engine named Same is being installed"},
      {"taken", "an engine named Codex already exists (built in or in config.toml)"},
      {"bare",
       "Bare publishes no checksum for its download, so it cannot be verified; press \"Install unverified\" on "
       "its card to install it anyway."},
  };
  for (const auto& k : cases) {
    auto c2 = cx();
    EXPECT_EQ(start_engine_install(v(), k.id, c2), k.want) << k.id;
  }
  // No refused agent may be left in the set, or its card would show "installing…" with no job
  // behind it.
  EXPECT_TRUE(s.installing == std::set<std::string>{"busy"});
  // The checksum refusal turns the card's button into the explicit confirmation.
  win_->window().refresh();
  EXPECT_FALSE(win_->exists("eng-add-bare"));
  EXPECT_EQ(win_->text("eng-add-unchecked-bare"), "Install unverified");
  EXPECT_TRUE(win_->exists("eng-warn-bare"));
  // A second click on Install for an agent being installed does nothing.
  auto c3 = cx();
  // nullopt means there is no refusal to show, so a repeated click is not reported as an error.
  EXPECT_EQ(start_engine_install(v(), "busy", c3), std::nullopt);
  EXPECT_EQ(s.notice, std::nullopt);
}

TEST_F(Page, RemovalWaitsForTheRunsOfTheEngineAndThenTakesItOutOfTheBots) {
  auto& s = page({agent("runner", "Runner")});
  // Written to disk before known_engines() is read below; otherwise Runner would not be among the
  // known engines.
  ASSERT_TRUE(reg::add_installed_in(engines(), {.id = "runner", .name = "Runner", .version = "1", .command = "npx"}));
  auto bot = *v().core.store.create_bot("Dev", "");
  auto b = *v().core.store.bot(bot);
  // Two engines, so the check at the end can tell dropping Runner from emptying the list.
  b.engines = {"Claude Code", "Runner"};
  ASSERT_TRUE(v().core.store.save_bot(b));
  const int64_t run = running("Runner");
  v().core.known_engines = agents::known_engines().engines;
  ASSERT_EQ(v().core.known_engines.back().spec.name, "Runner");

  auto c = cx();
  EXPECT_EQ(remove_engine(v(), "runner", c), "Runner is running in a session; stop it there first.");
  // The refusal must leave the record on disk untouched.
  EXPECT_EQ(reg::load_installed_in(engines()).size(), 1u);
  // A parallel run counts as much as a main run.
  v().runs.main_runs.clear();
  // Keyed by message id, with a null value: the engine's name has to be found through the stored
  // message.
  v().runs.parallel_runs[run] = nullptr;
  EXPECT_EQ(remove_engine(v(), "runner", c), "Runner is running in a session; stop it there first.");
  v().runs.parallel_runs.clear();

  EXPECT_EQ(remove_engine(v(), "runner", c), std::nullopt);
  EXPECT_TRUE(reg::load_installed_in(engines()).empty());
  EXPECT_EQ(s.notice, "Removed Runner.");
  EXPECT_TRUE(s.installed.empty());
  EXPECT_EQ(v().core.store.bot(bot)->engines, std::vector<std::string>{"Claude Code"});
  // Runner was the last entry; what remains are the engines known without any installed record.
  EXPECT_EQ(v().core.known_engines.size(), 2u);
  // Nothing recorded under the id: no notice.
  EXPECT_EQ(remove_engine(v(), "runner", c), std::nullopt);
  // The earlier "Removed Runner." must be gone as well, not left standing after a call that
  // removed nothing.
  EXPECT_EQ(s.notice, std::nullopt);
}

}  // namespace
}  // namespace vendrel::settings::engines_page
