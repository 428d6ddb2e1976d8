// The agent browser end to end: the real `claude` as the bot, answered by the fake model, drives a
// session's browser in the real Docker engine and image through the workbench's MCP endpoint
// (navigate to a test site on this machine, check, read, ask for a human); the user opens the live
// view (a second window of this program), hands the browser back (the bot is told) and stops it
// (no container left). The steps run in order and build on each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/app_processes.hpp"
#include "support/app_state.hpp"
#include "support/bot_support.hpp"
#include "support/docker.hpp"
#include "support/http_site.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_browser/browser.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_browser::test::engine_missing;
using vn_browser::test::HttpSite;
using vn_browser::test::owned_containers;
using vn_browser::test::run_text;

constexpr const char* kPage =
    "<!doctype html><html><head><title>Test shop</title></head><body>"
    "<h1>Hello from the test site</h1><button id=go>Go</button>"
    "<script>console.log('page loaded'); console.error('price missing');"
    "fetch('/api/missing');</script></body></html>";

// Polls `done` (which may run a program) with a pause between looks until it holds or `limit`
// passes. The limits are generous: under a full build, docker and X clients take seconds each.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  return wait_for(done, limit, 100ms);
}

struct Shared {
  std::optional<std::string> engine_missing;
  std::unique_ptr<HttpSite> site;
  std::unique_ptr<vn_bot_test::FakeModel> model;
  vn::TempDir work;
  int64_t session = 0;
  std::string base;
  // The app's variables, for its restarts.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};
Shared& shared() {
  static Shared s;
  return s;
}

// The bot's side of the conversation, one answer per step.
vn::Json bot_script(const std::string& base) {
  return vn::Json::array({
      bot_answer({{"user", "check the shop page"}}, {tool_use("browser_navigate", {{"url", base + "/"}})}),
      bot_answer({{"tool_result", true}, {"user", "localhost"}},
                 {tool_use("browser_check", vn::Json::object())}),
      bot_answer({{"tool_result", true}, {"user", "requests"}},
                 {tool_use("browser_read_page", vn::Json::object())}),
      bot_answer({{"tool_result", true}, {"user", "Hello from the test site"}},
                 {tool_use("browser_request_human", {{"reason", "Sign in with your account"}})}),
      bot_answer({{"tool_result", true}, {"user", "waiting_for_user"}},
                 {text_block("Waiting for you to sign in.")}),
      bot_answer({{"user", "handed the browser back"}}, {text_block("Thanks, I take it from here.")}),
  });
}

class BrowserE2e : public AppTest<BrowserE2e> {
 public:
  static AppOptions app_options() {
    auto& s = shared();
    s.engine_missing = engine_missing();
    // The site listens where the container reaches this machine: Docker's bridge gateway, which the
    // browser's "localhost" points at.
    std::string gateway = vn_browser::test::bridge_gateway();
    if (gateway.empty()) gateway = "127.0.0.1";
    s.site = std::make_unique<HttpSite>(
        std::map<std::string, std::string>{{"/", HttpSite::reply(200, "OK", "text/html", kPage)}}, gateway);
    s.base = fmt::format("http://localhost:{}", s.site->port());
    if (auto model = vn_bot_test::FakeModel::start(bot_script(s.base))) s.model = std::move(*model);
    s.work = *vn::TempDir::create("vn-browser-e2e");
    const fs::path repo = s.work.path() / "shop";
    fs::create_directories(repo);
    (void)vn_git::git(repo, {"init", "-q", "-b", "main"});
    AppOptions options;
    options.env = real_claude_env(s.model.get());
    options.env.emplace_back("VN_AGENT_BROWSER", "1");
    // The steps take their time on a loaded machine: the watchdog's limits must not end the
    // browser or the live view between them (their own tests run with limits of 0 s).
    for (const char* limit : {"VN_BROWSER_IDLE_SECS", "VN_BROWSER_DONE_SECS", "VN_LIVE_TIMEOUT_SECS"})
      options.env.emplace_back(limit, "3600");
    options.start_limit = 120s;
    s.env = options.env;
    options.seed = [repo](vn_core::store::Store& store) {
      auto project = store.add_project(repo, "shop", "main");
      auto bot = store.create_bot("Ada", "");
      auto session = store.create_session(*project, *bot, "shop", "task", "", "main", repo, "");
      shared().session = session ? *session : 0;
      (void)store.set_kv("selected_session", std::to_string(shared().session));
    };
    return options;
  }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (shared().engine_missing) GTEST_SKIP() << *shared().engine_missing;
    if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
    ASSERT_TRUE(shared().model) << "the fake model did not start";
  }
  void TearDown() override {
    if (HasFailure()) {
      auto state = app().state();
      std::fprintf(stderr, "the last state:\n%s\n", state ? vn::dump_json(*state).c_str() : "?");
    }
    AppTest::TearDown();
  }
  // The key this workbench's containers carry: its user's and its data folder's.
  static std::string owner() {
    std::error_code ec;
    return vn_browser::owner_key(::getuid(), fs::weakly_canonical(app().data_dir(), ec));
  }
  static AppOptions restart_options() {
    AppOptions options;
    options.env = shared().env;
    options.start_limit = 120s;
    return options;
  }
  static bool model_was_asked(std::string_view text) {
    for (const auto& r : shared().model->message_requests()) {
      if (vn::dump_json(r).find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(BrowserE2e, TheBotDrivesTheBrowserAndTheUserTakesOverAndHandsItBack) {
  const int64_t session = shared().session;
  EXPECT_EQ(ask(fmt::format("action select_session {}", session)), "ok");
  // The bot then finds the browser warm.
  auto lock = start_session_browser(app(), session);
  ASSERT_TRUE(lock) << lock.error();

  EXPECT_EQ(ask("action chat check the shop page"), "ok");

  // The bot's four calls: a steps card with the navigation's screenshot, and the hand-over card.
  auto asked = app().wait_until(
      [](const vn::Json& s) {
        return last_of_kind(s, "needs_hands").is_object() && s["bots_thinking"].empty() &&
               s["browser"]["mode"] == "headless";
      },
      240s);
  ASSERT_TRUE(asked) << asked.error();
  const vn::Json steps = last_of_kind(*asked, "browser_steps");
  ASSERT_TRUE(steps.is_object());
  const vn::Json& list = steps["body"]["steps"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["verb"], "Navigate");
  EXPECT_EQ(list[0]["target"], shared().base + "/");
  EXPECT_EQ(list[0]["ok"], true) << list.dump();
  ASSERT_TRUE(list[0]["shot"].is_string());
  EXPECT_TRUE(fs::exists(list[0]["shot"].get<std::string>()));
  EXPECT_EQ(list[1]["verb"], "Check");
  EXPECT_EQ(list[2]["verb"], "Read");
  EXPECT_EQ(list[0]["actor"], "Ada");
  EXPECT_EQ((*asked)["browser"]["shot"], list[0]["shot"]);
  EXPECT_EQ((*asked)["browser"]["waiting_human"], "Sign in with your account");
  // A container of this workbench's own, named after its key and the session.
  ASSERT_TRUE((*asked)["browser"]["container"].is_string());
  const std::string name = (*asked)["browser"]["container"].get<std::string>();
  EXPECT_TRUE(name.starts_with(fmt::format("vn-browser-{}-s{}-", owner(), session))) << name;
  EXPECT_EQ(owned_containers(owner()), std::vector<std::string>{name});
  EXPECT_GE((*asked)["browser"]["requests"].get<int>(), 2);
  EXPECT_EQ(last_of_kind(*asked, "needs_hands")["body"].dump(),
            R"({"reason":"Sign in with your account","status":"pending"})");
  EXPECT_TRUE(has_event(*asked, "Needs your hands: Sign in with your account"));
  // The bot read what the page says and saw the failed request and the console error.
  EXPECT_TRUE(model_was_asked("Hello from the test site"));
  EXPECT_TRUE(model_was_asked("price missing"));

  // The panel with the Network tab.
  EXPECT_EQ(ask("action view_browser"), "ok");
  auto drawn = app().wait_until([](const vn::Json& s) { return s["view"] == "browser"; }, 60s);
  ASSERT_TRUE(drawn) << drawn.error();
  ASSERT_TRUE(app().screenshot(app().artifact_dir() / "browser_panel.png"));

  // The live view: a second window of this program, the password nowhere on its command line.
  // Its VNC server and noVNC have 10 s to answer; on a loaded machine a start that outlasts them
  // is tried again.
  auto live_failures = [](const vn::Json& s) {
    return s["events"].is_array() ? std::ranges::count_if(s["events"],
                                                          [](const vn::Json& e) {
                                                            return e.is_string() && e.get<std::string>().starts_with(
                                                                                        "Live view could not start");
                                                          })
                                  : 0;
  };
  vn::Result<vn::Json> live = vn::fail("the live view was not asked for");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = app().state();
    ASSERT_TRUE(before) << before.error();
    const auto failures = live_failures(*before);
    // "ok" once the view has started in the container, its error when it did not, "error still
    // running" when that takes longer than the socket waits for a reply.
    const std::string opened = ask(fmt::format("action browser_live {}", session));
    if (opened != "ok" && opened != "error still running") {
      live = vn::fail("browser_live: {}", opened);
      continue;
    }
    if (opened == "ok") {
      auto now = app().state();
      ASSERT_TRUE(now) << now.error();
      EXPECT_EQ((*now)["browser"]["mode"], "live") << "answered before the live view opened";
    }
    live = app().wait_until(
        [&](const vn::Json& s) {
          return (s["browser"]["mode"] == "live" && s["browser"]["live_window"].is_number()) ||
                 live_failures(s) > failures;
        },
        120s);
    ASSERT_TRUE(live) << live.error();
    if ((*live)["browser"]["mode"] == "live") break;
  }
  ASSERT_EQ((*live)["browser"]["mode"], "live") << vn::dump_json(*live);
  EXPECT_EQ((*live)["browser"]["live_url"], true);
  const pid_t window = (*live)["browser"]["live_window"].get<pid_t>();
  auto cmdline = vn::read_file(fmt::format("/proc/{}/cmdline", window));
  ASSERT_TRUE(cmdline);
  std::vector<std::string> argv;
  for (auto part : std::views::split(std::string_view(*cmdline), '\0')) argv.emplace_back(part.begin(), part.end());
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[1], "--live-view");
  EXPECT_EQ(argv[2], "-");
  EXPECT_EQ(cmdline->find("password"), std::string::npos);
  auto windows = [] {
    return run_text({"xwininfo", "-display", app().display(), "-root", "-tree"});
  };
  const bool shown = poll_until([&] { return windows().find("live view") != std::string::npos; }, 120s);
  EXPECT_TRUE(shown) << windows();
  // The noVNC page loaded and connected through websockify to the VNC server (port 5900 in the
  // container), which took the password.
  auto connected = [&name] {
    std::string tables = run_text({"docker", "exec", name, "cat", "/proc/net/tcp", "/proc/net/tcp6"});
    for (auto line : std::views::split(std::string_view(tables), '\n')) {
      std::string_view l(line.begin(), line.end());
      // local address ":170C" (5900), state 01 (established)
      if (l.find(":170C ") != std::string_view::npos && l.find(" 01 ") != std::string_view::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(poll_until(connected, 180s)) << "no noVNC client connected";
  // A moment for the first picture of the remote screen.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(app().screenshot(app().artifact_dir() / "browser_live_view.png"));

  // Done: the window goes (and is reaped), the card is done, the bot is told where the page is.
  EXPECT_EQ(ask(fmt::format("action browser_done {}", session)), "ok");
  auto back = app().wait_until(
      [](const vn::Json& s) {
        const vn::Json hands = last_of_kind(s, "needs_hands");
        return s["browser"]["mode"] == "headless" && hands.is_object() && hands["body"]["status"] == "done" &&
               has_event(s, "Live view closed: back to headless");
      },
      60s);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["browser"]["waiting_human"], nullptr);
  auto told = app().wait_until(
      [](const vn::Json&) {
        return model_was_asked("The user finished in the live view and handed the browser back. Current page: " +
                               shared().base + "/");
      },
      120s);
  EXPECT_TRUE(told) << told.error();
  EXPECT_TRUE(poll_until([&] { return !fs::exists(fmt::format("/proc/{}", window)); }, 60s))
      << "the live-view window " << window << " is still there";

  // Stopped: no container is left, and no child of the workbench is left unreaped.
  auto quiet = app().wait_until([](const vn::Json& s) { return s["bots_thinking"].empty(); }, 120s);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(ask(fmt::format("action browser_stop {}", session)), "ok");
  auto stopped = app().wait_until([](const vn::Json& s) { return s["browser"]["mode"] == "stopped"; }, 60s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(has_event(*stopped, "Browser stopped: stopped by you. Container, display and profile removed."));
  // Gone once Docker answers and lists no such container (a failed `docker ps` is no answer).
  const bool gone = poll_until(
      [&name] {
        auto out = vn::process::run(
            vn::process::Command({"docker", "ps", "-a", "-q", "--filter", fmt::format("name=^{}$", name)}),
            {.timeout = 60s});
        return out && out->status.success() && vn::trim(out->out).empty();
      },
      180s);
  EXPECT_TRUE(gone) << name << " is still there";
  std::vector<pid_t> left;
  EXPECT_TRUE(poll_until(
      [&] {
        left = zombies_of(app().pid());
        return left.empty();
      },
      60s))
      << fmt::format("{}", fmt::join(left, ", "));
}

// Killed outright (kill -9) with a browser running, the workbench's guardian removes its container;
// the next start removes what carries this workbench's key and no browser of it made (left when the
// guardian died too), and nothing of another workbench's.
TEST_F(BrowserE2e, AKilledWorkbenchsBrowserGoesWithItAndTheNextStartSweepsStrays) {
  const int64_t session = shared().session;
  auto lock = start_session_browser(app(), session);
  ASSERT_TRUE(lock) << lock.error();
  auto running = owned_containers(owner());
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);

  ASSERT_TRUE(app().kill_hard());
  const auto killed = std::chrono::steady_clock::now();
  const bool gone = poll_until(
      [] {
        auto left = owned_containers(owner());
        return left && left->empty();
      },
      60s);
  EXPECT_TRUE(gone) << running->front() << " outlived the killed workbench";
  std::fprintf(stderr, "the container was gone %lld ms after the kill\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - killed)
                                          .count()));
  lock->reset();

  // Left by a run whose guardian was killed too, and one of another workbench's.
  const std::string stray = fmt::format("vn-e2e-stray-{}", ::getpid());
  const std::string others = fmt::format("vn-e2e-others-{}", ::getpid());
  ASSERT_FALSE(
      run_text({"docker", "create", "--name", stray, "--label",
                fmt::format("{}={}", vn_browser::kOwnerLabel, owner()), "debian:bookworm-slim", "true"})
          .empty());
  ASSERT_FALSE(
      run_text({"docker", "create", "--name", others, "--label",
                fmt::format("{}=someone-else", vn_browser::kOwnerLabel), "debian:bookworm-slim", "true"})
          .empty());
  ASSERT_TRUE(app().restart(restart_options()));
  const bool swept = poll_until(
      [] {
        auto left = owned_containers(owner());
        return left && left->empty();
      },
      60s);
  EXPECT_TRUE(swept) << stray << " was not removed by the next start";
  EXPECT_FALSE(owned_containers("someone-else").value_or(std::vector<std::string>()).empty());
  (void)run_text({"docker", "rm", "-f", others});
}

// SIGTERM (a logout) while a browser starts: its container, made by then, does not stay.
TEST_F(BrowserE2e, ASigtermWhileABrowserStartsLeavesNoContainer) {
  const int64_t session = shared().session;
  std::error_code ec;
  const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  vn::Fd lock = vn_browser::test::browser_start_lock(build / "vn_browser");
  EXPECT_EQ(ask(fmt::format("action browser_start {}", session)), "ok");
  // As soon as Docker lists the container.
  ASSERT_TRUE(poll_until(
      [] { return !owned_containers(owner()).value_or(std::vector<std::string>()).empty(); }, 120s));
  auto state = app().state();
  if (state)
    std::fprintf(stderr, "the browser was %s at the SIGTERM\n", (*state)["browser"]["mode"].dump().c_str());
  ASSERT_EQ(::kill(app().pid(), SIGTERM), 0);
  ASSERT_TRUE(poll_until([] { return !app().running(); }, 60s)) << "the workbench did not end";
  const bool gone = poll_until(
      [] {
        auto left = owned_containers(owner());
        return left && left->empty();
      },
      60s);
  EXPECT_TRUE(gone) << "a container outlived the workbench";
}

}  // namespace
}  // namespace vendrel::test
