// The session's agent browser without Docker: a fake start (a browser over a fake CDP peer, or a
// failure), limits of 0 s, the tool calls with their one reply each, the steps card and the panel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "support/fake_cdp.hpp"
#include "support/session_view.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/browser/browser.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::browser {
namespace {

using namespace std::chrono_literals;
using agents::ToolResult;
using vn_core::store::Store;

// Starts that the test lets through one at a time, oldest first: each start waits for release(), then fails
// with `failure` or returns a browser over the fake CDP peer. The factory holds the state it
// shares with the test, so a start still waiting when a test ends early (a failed assertion) is
// let through without touching a gone object.
class FakeStarts {
 public:
  FakeStarts() {
    set_browser_factory([s = s_](const std::string& id) -> vn::Result<std::shared_ptr<vn_browser::Browser>> {
      std::unique_lock lock(s->mu);
      // Let through in the order they came.
      const int turn = static_cast<int>(s->ids.size());
      s->ids.push_back(id);
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released > turn; });
      if (s->failure) return vn::fail("{}", *s->failure);
      // A peer of its own for each browser: a peer serves one connection.
      auto cdp = std::make_shared<vn_browser::test::FakeCdp>();
      s->peers.push_back(cdp);
      lock.unlock();
      auto made = vn_browser::Browser::connect("vn-browser-fake-" + id, cdp->ws_url(), 0, false);
      if (made) {
        std::lock_guard relock(s->mu);
        s->made.push_back(*made);
      }
      return made;
    });
  }
  ~FakeStarts() {
    {
      std::lock_guard lock(s_->mu);
      s_->released = 1000;
    }
    s_->cv.notify_all();
    set_browser_factory(nullptr);
  }
  FakeStarts(const FakeStarts&) = delete;
  FakeStarts& operator=(const FakeStarts&) = delete;
  void release(std::optional<std::string> failure = std::nullopt) {
    std::lock_guard lock(s_->mu);
    s_->failure = std::move(failure);
    ++s_->released;
    s_->cv.notify_all();
  }
  size_t starts() {
    std::lock_guard lock(s_->mu);
    return s_->ids.size();
  }
  std::vector<std::weak_ptr<vn_browser::Browser>> made() {
    std::lock_guard lock(s_->mu);
    return s_->made;
  }

 private:
  struct State {
    std::vector<std::shared_ptr<vn_browser::test::FakeCdp>> peers;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ids;
    std::vector<std::weak_ptr<vn_browser::Browser>> made;
    int released = 0;
    std::optional<std::string> failure;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class SessionBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limits start at their defaults as variables that exist: a case that changes one while
    // the browser's threads run (and read the environment to start processes) then replaces a
    // value, which never moves the environment's array under a reader, as adding a name can.
    ::setenv("VN_BROWSER_IDLE_SECS", "300", 1);
    ::setenv("VN_BROWSER_DONE_SECS", "60", 1);
    ::setenv("VN_LIVE_TIMEOUT_SECS", "600", 1);
    ::setenv("VN_AGENT_BROWSER", "1", 1);
    register_with_agents();
    auto made = test::session_view("Codex · gpt");
    ASSERT_TRUE(made) << made.error();
    view_ = made->view;
    bot_ = made->bot;
    session_ = made->session;
    auto [tx, rx] = vn::channel<agents::AgentEvent>();
    view_->core.agents_tx = std::make_shared<agents::AgentSender>(std::move(tx));
    agents::agent_event_loop(view_, std::move(rx), app_.app());
  }
  void TearDown() override {
    ::unsetenv("VN_AGENT_BROWSER");
    for (const char* name : {"VN_BROWSER_IDLE_SECS", "VN_BROWSER_DONE_SECS", "VN_LIVE_TIMEOUT_SECS"}) ::unsetenv(name);
  }

  Store& store_() { return view_->core.store; }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), nullptr, view_.get()); }
  SessionBrowser& record() { return session_browser(*view_, session_); }

  // A call as the agents channel brings it; the receiver of its reply.
  vn::ReplyReceiver<ToolResult> call(std::string tool, vn::Json args = vn::Json::object(),
                                     std::string scope = "") {
    auto [reply, answer] = vn::reply_channel<ToolResult>();
    auto c = cx();
    agents::handle_agent_event(*view_,
                               agents::event::ToolCall{scope.empty() ? fmt::format("bot/{}", session_) : scope,
                                                       std::move(tool), std::move(args), std::move(reply)},
                               c);
    return std::move(answer);
  }
  // Waits on the loop for the reply; "<none>" when the sender went without one.
  std::string reply_text(vn::ReplyReceiver<ToolResult>& answer) {
    std::optional<ToolResult> got;
    bool closed = false;
    app_.run_until(
        [&] {
          if (auto r = answer.recv_timeout(0ms)) {
            got = std::move(*r);
            return true;
          } else if (r.error().kind() == vn::ErrorKind::Closed) {
            closed = true;
            return true;
          }
          return false;
        },
        20s);
    if (closed) return "<none>";
    if (!got) return "<timeout>";
    if (*got) return "ok " + (*got)->dump();
    return got->error();
  }
  std::vector<std::string> events_of(std::string_view kind) {
    std::vector<std::string> out;
    auto events = store_().events(session_);
    for (const auto& e : *events) {
      if (e.kind == kind) out.push_back(e.text);
    }
    return out;
  }
  bool wait_state(BrowserState state) {
    return app_.run_until([&] { return record().state == state; }, 20s);
  }

  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  int64_t bot_ = 0;
  int64_t session_ = 0;
};

TEST(BrowserSwitches, EnvironmentReadings) {
  struct Case {
    const char* value;
    uint64_t secs;
  };
  const Case cases[] = {{nullptr, 300}, {"letters", 300}, {"-5", 300}, {"", 300}, {"+", 300},
                        {"+20", 20},    {"20", 20},       {"0", 0},    {" 20", 300}, {"2.5", 300},
                        {"99999999999999999999999", 300}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VN_BROWSER_IDLE_SECS", c.value, 1);
    } else {
      ::unsetenv("VN_BROWSER_IDLE_SECS");
    }
    EXPECT_EQ(idle_limit_secs(), c.secs) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VN_BROWSER_IDLE_SECS");

  const std::pair<const char*, bool> switches[] = {{"1", true},   {"true", false}, {"yes", false},
                                                   {"1 ", false}, {"01", false},   {nullptr, false}};
  for (const auto& [value, on] : switches) {
    if (value) {
      ::setenv("VN_AGENT_BROWSER", value, 1);
    } else {
      ::unsetenv("VN_AGENT_BROWSER");
    }
    EXPECT_EQ(agent_browser_enabled(), on) << (value ? value : "unset");
  }
  ::unsetenv("VN_AGENT_BROWSER");

  EXPECT_EQ(limit_words(300), "5 minutes");
  EXPECT_EQ(limit_words(600), "10 minutes");
  EXPECT_EQ(limit_words(60), "1 minute");
  EXPECT_EQ(limit_words(90), "90 seconds");
  EXPECT_EQ(limit_words(1), "1 second");
  EXPECT_EQ(limit_words(0), "0 seconds");

  const auto t = Clock::now();
  EXPECT_FALSE(longer_than(t, t + 300s, 300));
  EXPECT_TRUE(longer_than(t, t + 300s + 1ns, 300));
  EXPECT_FALSE(longer_than(t + 1s, t, 0));  // a clock behind the stored time counts as none
  // Limits beyond what the clock's units hold (about 9.2e9 s) never fire at once.
  for (uint64_t huge : {uint64_t{10'000'000'000}, kMaxLimitSecs, UINT64_MAX}) {
    EXPECT_FALSE(longer_than(t, t + 300s, huge)) << huge;
    EXPECT_FALSE(longer_than(t, t + 24h * 3650, huge)) << huge;
  }
  EXPECT_TRUE(longer_than(t, t + 24h * 3650, 3600));
  for (const char* value : {"10000000000", "18446744073709551615"}) {
    ::setenv("VN_BROWSER_IDLE_SECS", value, 1);
    const uint64_t limit = idle_limit_secs();
    EXPECT_EQ(limit, kMaxLimitSecs) << value;
    EXPECT_FALSE(longer_than(t, t + 24h * 3650, limit)) << value;
  }
  ::unsetenv("VN_BROWSER_IDLE_SECS");
}

TEST(BrowserTexts, ArgumentsStepsPathsAndWarnings) {
  auto args = vn::Json::parse(R"({"url":" http://x/ ","target":"Save","field":"#q","text":"hi","n":3})");
  EXPECT_EQ(string_arg(args, "url"), " http://x/ ");
  EXPECT_EQ(string_arg(args, "n"), "");
  EXPECT_EQ(string_arg(vn::Json::array(), "url"), "");
  EXPECT_EQ(step_words("browser_navigate", args), (std::pair<std::string, std::string>{"Navigate", " http://x/ "}));
  EXPECT_EQ(step_words("browser_click", args), (std::pair<std::string, std::string>{"Click", "\"Save\""}));
  EXPECT_EQ(step_words("browser_type", args), (std::pair<std::string, std::string>{"Type", "#q \u2190 hi"}));
  EXPECT_EQ(step_words("browser_read_page", args), (std::pair<std::string, std::string>{"Read", ""}));
  EXPECT_EQ(step_words("browser_check", args),
            (std::pair<std::string, std::string>{"Check", "network and console"}));
  EXPECT_EQ(step_words("browser_fly", args), (std::pair<std::string, std::string>{"Browser", ""}));

  EXPECT_EQ(request_path("http://127.0.0.1:8080/a/b?q=1"), "/a/b?q=1");
  EXPECT_EQ(request_path("http://host"), "http://host");
  EXPECT_EQ(request_path("http://host/"), "/");
  EXPECT_EQ(request_path("data:x"), "data:x");

  std::vector<vn_browser::ConsoleLine> lines = {{"log", "a"},   {"info", "b"}, {"warning", "c"}, {"debug", "d"},
                                                 {"error", "e"}, {"", "f"},     {"assert", "g"}};
  std::vector<vn_browser::ConsoleLine> kept = {{"warning", "c"}, {"error", "e"}, {"", "f"}, {"assert", "g"}};
  EXPECT_EQ(warning_lines(lines), kept);
}

TEST_F(SessionBrowserTest, ACallWhileStoppedStartsTheBrowserAndRunsOnceItIsUp) {
  FakeStarts starts;
  auto first = call("browser_check");
  auto second = call("browser_read_page");
  EXPECT_EQ(record().state, BrowserState::Starting);
  EXPECT_EQ(record().queued.size(), 2u);
  // Starting twice writes no second event and starts no second thread.
  {
    auto c = cx();
    start_browser(*view_, session_, c);
  }
  ASSERT_TRUE(app_.run_until([&] { return starts.starts() == 1; }));
  starts.release();
  ASSERT_TRUE(wait_state(BrowserState::Headless));
  const std::string checked = reply_text(first);
  EXPECT_TRUE(checked.starts_with("ok {\"url\":")) << checked;
  (void)reply_text(second);
  EXPECT_EQ(starts.starts(), 1u);
  EXPECT_EQ(events_of("browser").front(), "Browser starting (headless)");
  EXPECT_EQ(events_of("browser")[1], "Browser running headless");
  ASSERT_TRUE(app_.run_until([&] { return events_of("browser").size() == 4; }));

  // Both steps gathered in one card, each call took a shot number though neither took a shot.
  auto cards = store_().messages_of_kinds(session_, {"browser_steps"});
  ASSERT_TRUE(cards && cards->size() == 1);
  ASSERT_EQ(cards->front().body["steps"].size(), 2u);
  EXPECT_EQ(cards->front().body["steps"][0]["actor"], "Ada");
  EXPECT_EQ(cards->front().body["steps"][0]["shot"], nullptr);
  EXPECT_EQ(record().shot_count, 2u);

  // The bot's stop removes the browser and replies; a second stop writes no event.
  auto stop = call("browser_stop");
  EXPECT_EQ(reply_text(stop), R"(ok {"stopped":true})");
  EXPECT_EQ(record().state, BrowserState::Stopped);
  EXPECT_EQ(record().browser, nullptr);
  auto again = call("browser_stop");
  EXPECT_EQ(reply_text(again), R"(ok {"stopped":true})");
  EXPECT_EQ(events_of("browser").back(),
            "Browser stopped: the bot finished the browser work. Container, display and profile removed.");
  const auto written = events_of("browser");
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const std::string& t) { return t.starts_with("Browser stopped"); }),
            1);
}

TEST_F(SessionBrowserTest, AStopWhileStartingWinsAndEveryCallIsAnsweredOnce) {
  FakeStarts starts;
  auto queued = call("browser_check");
  ASSERT_TRUE(app_.run_until([&] { return starts.starts() == 1; }));
  {
    auto c = cx();
    stop_browser(*view_, session_, "stopped by you", c);
  }
  EXPECT_EQ(reply_text(queued), "browser stopped: stopped by you");
  // The browser that arrives after the stop is not kept: nothing holds it once it is removed.
  starts.release();
  ASSERT_TRUE(app_.run_until([&] { return starts.made().size() == 1; }));
  ASSERT_TRUE(app_.run_until([&] { return starts.made()[0].expired(); }, 20s));
  EXPECT_EQ(record().state, BrowserState::Stopped);
  EXPECT_EQ(record().browser, nullptr);
  EXPECT_TRUE(record().queued.empty());

  // A failed start answers each waiting call with its error, in order, and the next call tries again.
  auto a = call("browser_click", vn::Json::parse(R"({"target":"Go"})"));
  auto b = call("browser_check");
  ASSERT_TRUE(app_.run_until([&] { return starts.starts() == 2; }));
  starts.release("docker run: no space left");
  EXPECT_EQ(reply_text(a), "browser could not start: docker run: no space left");
  EXPECT_EQ(reply_text(b), "browser could not start: docker run: no space left");
  EXPECT_EQ(events_of("error").back(), "Browser could not start: docker run: no space left");
  EXPECT_EQ(record().state, BrowserState::Stopped);
  auto c = call("browser_check");
  EXPECT_EQ(record().state, BrowserState::Starting);
  ASSERT_TRUE(app_.run_until([&] { return starts.starts() == 3; }));
  starts.release();
  const std::string third = reply_text(c);
  EXPECT_TRUE(third.starts_with("ok ")) << third;
}

// A start's result belongs to its own attempt: stopped and started again while the first start
// still ran, the record takes only the second start's browser; the first one's is removed.
TEST_F(SessionBrowserTest, AStartsResultGoesOnlyToItsOwnAttempt) {
  FakeStarts starts;
  {
    auto c = cx();
    start_browser(*view_, session_, c);
  }
  ASSERT_TRUE(app_.run_until([&] { return starts.starts() == 1; }));
  {
    auto c = cx();
    stop_browser(*view_, session_, "stopped by you", c);
    start_browser(*view_, session_, c);
  }
  ASSERT_TRUE(app_.run_until([&] { return starts.starts() == 2; }));
  EXPECT_EQ(record().state, BrowserState::Starting);
  // The first attempt's browser arrives while the second is still starting.
  starts.release();
  ASSERT_TRUE(app_.run_until([&] { return starts.made().size() == 1; }));
  ASSERT_TRUE(app_.run_until([&] { return starts.made()[0].expired(); }, 20s));
  EXPECT_EQ(record().state, BrowserState::Starting);
  EXPECT_EQ(record().browser, nullptr);
  starts.release();
  ASSERT_TRUE(wait_state(BrowserState::Headless));
  ASSERT_EQ(starts.made().size(), 2u);
  EXPECT_EQ(record().browser, starts.made()[1].lock());
}

// The control socket's browser actions refuse a session id that is not a number, as the other
// actions do, and start nothing.
TEST_F(SessionBrowserTest, BrowserActionsRefuseAnIdThatIsNotANumber) {
  FakeStarts starts;
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"browser_start", "", "error invalid id "},
      {"browser_start", "abc", "error invalid id abc"},
      {"browser_stop", "-", "error invalid id -"},
      {"browser_live", "", "error invalid id "},
      {"browser_done", "x", "error invalid id x"},
      {"browser_mobile", "on", "error invalid id on"},
      {"browser_tool", "browser_check {}", "error invalid id browser_check"},
      {"issue_fix", "1x 2", "error invalid id 1x"},
      {"issue_fix", "1", "error invalid id "},
  };
  for (const auto& k : cases) {
    std::optional<std::string> line;
    auto c = cx();
    EXPECT_TRUE(run_browser_action(*view_, k.name, k.args, c, [&](std::string l) { line = std::move(l); }));
    EXPECT_EQ(line, std::optional<std::string>(k.reply)) << k.name << " " << k.args;
  }
  EXPECT_EQ(starts.starts(), 0u);
  EXPECT_EQ(find_browser(*view_, 0), nullptr);
  std::optional<std::string> line;
  auto c = cx();
  EXPECT_FALSE(
      run_browser_action(*view_, "browser_fly", "1", c, [&](std::string l) { line = std::move(l); }));
  EXPECT_FALSE(line);
}

// A number that names no session is refused by every browser action and tool call before anything
// is started for it: no record, and no container (a `docker` first on PATH notes each of its runs).
// The store's own session still gets its browser the same way.
TEST_F(SessionBrowserTest, AnIdThatNamesNoSessionStartsNoContainer) {
  auto dir = vn::TempDir::create("vn-no-session");
  ASSERT_TRUE(dir);
  const auto log = dir->path() / "docker.log";
  test::write_script(dir->path() / "bin" / "docker",
                     fmt::format("printf '%s\\n' \"$*\" >> '{}'\n"
                                 "[ \"$1\" = image ] && echo sha256:0 && exit 0\n"
                                 "echo 'no container here' >&2\nexit 1\n",
                                 log.string()));
  test::ScopedEnv env;
  env.set("PATH", (dir->path() / "bin").string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin"));
  struct Case {
    const char* name;
    const char* args;
    int64_t id;
  } cases[] = {
      {"browser_start", "987654", 987654},
      {"browser_start", "0", 0},
      {"browser_start", "-1", -1},
      {"browser_tool", R"(987655 browser_navigate {"url":"http://localhost:3000/"})", 987655},
      {"browser_tool", "987656 browser_check", 987656},
      {"browser_live", "987657", 987657},
      {"browser_mobile", "987658 on", 987658},
      {"browser_stop", "987659", 987659},
      {"browser_done", "987659", 987659},
      {"issue_fix", "987660 1", 987660},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.name, k.args));
    std::optional<std::string> line;
    auto c = cx();
    EXPECT_TRUE(run_browser_action(*view_, k.name, k.args, c, [&](std::string l) { line = std::move(l); }));
    EXPECT_EQ(line, fmt::format("error no session {}", k.id));
    EXPECT_EQ(find_browser(*view_, k.id), nullptr);
  }
  // The bot's and an engine's tool calls for such a session are refused the same way.
  auto engine =
      call("browser_navigate", vn::Json::parse(R"({"url":"http://localhost:3000/"})"), "engine/987661/Codex");
  EXPECT_EQ(reply_text(engine), "no session 987661");
  auto human = call("browser_request_human", vn::Json::parse(R"({"reason":"log in"})"), "engine/987662/Codex");
  EXPECT_EQ(reply_text(human), "no session 987662");
  EXPECT_TRUE(view_->panels.browsers.empty());

  // The session of the store starts: its start reaches `docker run`, which fails here.
  std::optional<std::string> line;
  {
    auto c = cx();
    run_browser_action(*view_, "browser_start", std::to_string(session_), c,
                       [&](std::string l) { line = std::move(l); });
  }
  EXPECT_EQ(line, "ok");
  ASSERT_TRUE(app_.run_until([&] { return !events_of("error").empty(); }, 30s));
  EXPECT_TRUE(events_of("error").front().starts_with("Browser could not start: ")) << events_of("error").front();
  const std::string runs = vn::read_file(log).value_or("");
  EXPECT_NE(runs.find(fmt::format("-s{}-", session_)), std::string::npos) << runs;
  for (const char* id : {"-s987654-", "-s987655-", "-s987656-", "-s987661-", "-s987662-", "-s0-", "-s-1-"})
    EXPECT_EQ(runs.find(id), std::string::npos) << id << " in:\n" << runs;
}

// The hand-back's stop and a quick re-open's start reach the container in the order they were
// asked for, however long the stop takes; "browser_live" answers once the view's start has ended,
// with its error when it failed.
TEST_F(SessionBrowserTest, TheLiveViewsStopAndTheNextStartTakeTurns) {
  auto dir = vn::TempDir::create("vn-live-turns");
  ASSERT_TRUE(dir);
  const auto log = dir->path() / "log";
  // A stop that takes a while; a start that is logged and fails.
  test::write_script(
      dir->path() / "bin" / "docker",
      fmt::format("case \"$*\" in\n"
                  "  *live-stop.sh*) sleep 1; echo stop >>'{0}' ;;\n"
                  "  *live-start.sh*) cat >/dev/null; echo start >>'{0}'; echo 'no display' >&2; exit 1 ;;\n"
                  "esac\n",
                  log.string()));
  test::ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", (dir->path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

  vn_browser::test::FakeCdp peer;
  auto browser = vn_browser::Browser::connect("vn-browser-fake-turns", peer.ws_url(), 0, false);
  ASSERT_TRUE(browser) << browser.error();
  record().state = BrowserState::Live;
  record().browser = *browser;
  record().live_since = Clock::now();
  record().live_url = "http://127.0.0.1:1/vnc.html";

  std::optional<std::string> line;
  {
    auto c = cx();
    close_live_view(*view_, session_, true, c);
    ASSERT_EQ(record().state, BrowserState::Headless);
    EXPECT_TRUE(run_browser_action(*view_, "browser_live", fmt::format("{}", session_), c,
                                   [&](std::string l) { line = std::move(l); }));
  }
  EXPECT_FALSE(line) << "answered before the live view's start ended";
  ASSERT_TRUE(app_.run_until([&] { return line.has_value(); }, 30s));
  EXPECT_EQ(*line, "error docker exec: no display");
  EXPECT_EQ(vn::read_file(log).value_or(""), "stop\nstart\n");
  EXPECT_EQ(record().state, BrowserState::Headless);
  EXPECT_EQ(events_of("error").back(), "Live view could not start: docker exec: no display");
}

TEST_F(SessionBrowserTest, TheWatchdogsLimitsAndTheirWords) {
  FakeStarts starts;
  auto start = [&] {
    auto c = cx();
    start_browser(*view_, session_, c);
    starts.release();
    return wait_state(BrowserState::Headless);
  };
  auto tick = [&] { app_.advance(5s); };

  // Idle with a limit of 0: the first tick stops it, in words made from the limit.
  ::setenv("VN_BROWSER_IDLE_SECS", "0", 1);
  ASSERT_TRUE(start());
  // A pending hand-over keeps it however long nobody acts.
  auto hands = call("browser_request_human", vn::Json::parse(R"({"reason":"  the code  "})"));
  EXPECT_EQ(reply_text(hands),
            R"(ok {"waiting_for_user":true,"note":"End your turn now; you will get a message when the user is done."})");
  tick();
  EXPECT_EQ(record().state, BrowserState::Headless);
  record().waiting_human.reset();
  tick();
  EXPECT_EQ(record().state, BrowserState::Stopped);
  EXPECT_EQ(events_of("browser").back(),
            "Browser stopped: idle for 0 seconds. Container, display and profile removed.");

  // Task done with a limit of 0, idle far away: stopped once the bot's turn has ended.
  ::setenv("VN_BROWSER_IDLE_SECS", "+20", 1);
  ::setenv("VN_BROWSER_DONE_SECS", "0", 1);
  ASSERT_TRUE(start());
  tick();
  EXPECT_EQ(record().state, BrowserState::Headless);
  mark_task_done(*view_, session_);
  ASSERT_TRUE(record().done_at.has_value());
  tick();
  EXPECT_EQ(record().state, BrowserState::Stopped);
  EXPECT_EQ(events_of("browser").back(), "Browser stopped: task finished. Container, display and profile removed.");

  // A live view open longer than its limit closes, in words made from the limit; the browser
  // stays headless. (The container's live view is the fake's, so only the hand-back is seen.)
  ::setenv("VN_BROWSER_DONE_SECS", "600", 1);
  ::setenv("VN_BROWSER_IDLE_SECS", "600", 1);
  ::setenv("VN_LIVE_TIMEOUT_SECS", "0", 1);
  ASSERT_TRUE(start());
  record().state = BrowserState::Live;
  record().live_since = Clock::now();
  record().live_url = "http://127.0.0.1:1/vnc.html";
  tick();
  EXPECT_EQ(record().state, BrowserState::Headless);
  EXPECT_FALSE(record().live_url.has_value());
  ASSERT_TRUE(app_.run_until([&] { return events_of("browser").back().starts_with("Live view closed"); }, 20s));
  EXPECT_EQ(events_of("browser").back(), "Live view closed after 0 seconds untouched");
  auto hands_cards = store_().messages_of_kinds(session_, {"needs_hands"});
  ASSERT_EQ(hands_cards->size(), 1u);
  EXPECT_EQ(hands_cards->front().body.dump(), R"({"reason":"the code","status":"timeout"})");
}

TEST_F(SessionBrowserTest, StepsGatherInOneCardUntilAnotherMessageComesBetween) {
  auto step = [&](ToolResult result, std::optional<std::filesystem::path> shot) {
    auto [reply, answer] = vn::reply_channel<ToolResult>();
    BrowserStep s;
    s.tool = "browser_type";
    s.actor = "Codex";
    s.verb = "Type";
    s.target = "#pw \u2190 x";
    s.url = "http://127.0.0.1/login";
    s.shot = std::move(shot);
    s.result = std::move(result);
    s.reply = std::move(reply);
    s.session = session_;
    auto c = cx();
    apply_browser_step(*view_, std::move(s), c);
    auto got = answer.try_recv();
    if (!got) return std::string("<none>");
    return *got ? "ok " + (*got)->dump() : got->error();
  };
  EXPECT_EQ(step(vn::Json::object({{"typed", true}}), std::filesystem::path("/tmp/1.png")), R"(ok {"typed":true})");
  const std::string refusal = "needs_human: #pw is a password, code or payment field";
  EXPECT_EQ(step(std::unexpected(refusal), std::nullopt),
            refusal + " \u2014 call browser_request_human with the reason, then end your turn.");
  EXPECT_EQ(record().url, "http://127.0.0.1/login");
  EXPECT_EQ(record().last_shot, std::filesystem::path("/tmp/1.png"));
  EXPECT_GT(record().last_shot_at, 0u);

  (void)store_().add_message(session_, "bot", "text", vn::Json::object({{"text", "between"}}));
  (void)step(std::unexpected(std::string("nothing matches Go")), std::nullopt);

  auto cards = *store_().messages_of_kinds(session_, {"browser_steps"});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].body.dump(),
            R"({"steps":[{"actor":"Codex","verb":"Type","target":"#pw ← x","ok":true,"error":null,"shot":"/tmp/1.png"},)"
            R"({"actor":"Codex","verb":"Type","target":"#pw ← x","ok":false,"error":")" +
                refusal + R"(","shot":null}]})");
  EXPECT_EQ(cards[1].body["steps"].size(), 1u);
  EXPECT_EQ(events_of("browser"),
            (std::vector<std::string>{"Type #pw \u2190 x", "Type #pw \u2190 x (failed)", "Type #pw \u2190 x (failed)"}));
}

TEST_F(SessionBrowserTest, AnOutsideAddressWaitsForTheUserAndOpensExactlyWhatWasApproved) {
  FakeStarts starts;
  auto pending_ids = [&] {
    std::vector<int64_t> ids;
    for (const auto& [id, entry] : view_->runs.pending_approvals) ids.push_back(id);
    return ids;
  };
  // Refused: the reply names the trimmed address.
  auto refused = call("browser_navigate", vn::Json::parse(R"({"url":"  https://example.com/a  "})"));
  ASSERT_EQ(pending_ids().size(), 1u);
  EXPECT_EQ(view_->runs.pending_approvals.begin()->second->request.title, "Open https://example.com/a");
  EXPECT_EQ(view_->runs.pending_approvals.begin()->second->request.kind, "fetch");
  {
    auto c = cx();
    ASSERT_TRUE(agents::answer_approval(*view_, pending_ids()[0], "deny", c));
  }
  EXPECT_EQ(reply_text(refused), "The user did not allow opening https://example.com/a");
  EXPECT_EQ(record().state, BrowserState::Stopped);

  // Allowed: the call starts the browser and waits with the approved address, trimmed.
  auto allowed = call("browser_navigate", vn::Json::parse(R"({"url":" https://example.com/b\n"})"));
  ASSERT_EQ(pending_ids().size(), 1u);
  {
    auto c = cx();
    ASSERT_TRUE(agents::answer_approval(*view_, pending_ids()[0], "allow_once", c));
  }
  ASSERT_TRUE(wait_state(BrowserState::Starting));
  ASSERT_EQ(record().queued.size(), 1u);
  EXPECT_EQ(record().queued[0].arguments["url"], "https://example.com/b");
  EXPECT_EQ(record().queued[0].actor, "Ada");

  // A local address runs at once, without asking.
  auto local = call("browser_navigate", vn::Json::parse(R"({"url":" http://localhost:3000/ "})"));
  EXPECT_TRUE(pending_ids().empty());
  ASSERT_EQ(record().queued.size(), 2u);
  EXPECT_EQ(record().queued[1].arguments["url"], "http://localhost:3000/");
  starts.release("no engine");
  EXPECT_EQ(reply_text(allowed), "browser could not start: no engine");
  EXPECT_EQ(reply_text(local), "browser could not start: no engine");
}

TEST_F(SessionBrowserTest, WithTheSwitchOffTheToolsAreAbsentAndRefused) {
  agents::AppToolHandler handler(*view_->core.agents_tx);
  auto names = [&](std::string_view scope) {
    std::vector<std::string> out;
    for (const auto& tool : handler.tools(scope)) out.push_back(tool["name"].get<std::string>());
    return out;
  };
  auto browser_names = [&](const std::vector<std::string>& all) {
    return std::count_if(all.begin(), all.end(), [](const std::string& n) { return n.starts_with("browser_"); });
  };
  EXPECT_EQ(browser_names(names(fmt::format("engine/{}/Codex", session_))), 8);
  ::unsetenv("VN_AGENT_BROWSER");
  EXPECT_EQ(browser_names(names(fmt::format("engine/{}/Codex", session_))), 0);
  for (const char* tool : {"browser_navigate", "browser_click", "browser_type", "browser_read_page", "browser_check",
                           "browser_request_human", "browser_report_issue", "browser_stop"}) {
    auto r = call(tool);
    EXPECT_EQ(reply_text(r),
              "The agent browser is turned off. Ask the engine to verify with Playwright or by calling the endpoints.")
        << tool;
  }
  EXPECT_TRUE(view_->panels.browsers.empty());
  EXPECT_TRUE(store_().messages(session_)->empty());
}

TEST_F(SessionBrowserTest, IssuesAreShownAndSentToTheBot) {
  auto r = call("browser_report_issue", vn::Json::parse(R"({"summary":" Save fails ","evidence":" 500 on /api "})"));
  EXPECT_EQ(reply_text(r), R"(ok {"shown":true})");
  EXPECT_EQ(events_of("error").back(), "Found an issue: Save fails");
  auto issues = *store_().messages_of_kinds(session_, {"issue"});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].body.dump(), R"({"summary":"Save fails","evidence":"500 on /api","status":"open"})");

  auto c = cx();
  EXPECT_EQ(send_issue_to_engine(*view_, session_, 987654, c).has_value(), true);
  EXPECT_EQ(send_issue_to_engine(*view_, session_, issues[0].id, c), std::nullopt);
  EXPECT_EQ(store_().message(issues[0].id)->body["status"], "sent");
  auto texts = *store_().messages_of_kinds(session_, {"text"});
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front().role, "user");
  EXPECT_EQ(texts.front().body.dump(), R"({"text":"Send this issue to an engine to fix."})");
}

TEST_F(SessionBrowserTest, ThePanelDrawsEachState) {
  view_->core.selected = session_;
  view_->switches.show_browser = true;
  vn_ui::TestWindow window(app_, view_);
  window.draw();
  // Never used: stopped, the local badge with about:blank, no capture section.
  EXPECT_EQ(window.text("browser-primary"), "Start headless");
  EXPECT_FALSE(window.exists("browser-stop"));
  EXPECT_EQ(window.text("browser-url"), "about:blank");
  EXPECT_TRUE(window.exists("browser-local"));
  EXPECT_EQ(window.text("browser-title"), "Browser stopped");
  EXPECT_FALSE(window.exists("dt-network"));

  FakeStarts starts;
  window.click("browser-primary");
  window.draw();
  EXPECT_EQ(record().state, BrowserState::Starting);
  EXPECT_FALSE(window.exists("browser-primary"));
  EXPECT_FALSE(window.exists("browser-stop"));
  EXPECT_EQ(window.text("browser-state-text"), "Starting\u2026");
  EXPECT_EQ(window.text("browser-title"), "Waiting for the first page\u2026");

  starts.release();
  ASSERT_TRUE(wait_state(BrowserState::Headless));
  window.draw();
  EXPECT_EQ(window.text("browser-primary"), "Open live view");
  EXPECT_TRUE(window.exists("browser-stop"));
  EXPECT_EQ(window.text("dt-network"), "Network 0");
  EXPECT_EQ(window.text("dt-console"), "Console 0");
  const float desktop = window.bounds("browser-viewport").size.width;
  window.click("vp-mobile");
  window.draw();
  EXPECT_TRUE(record().mobile);
  EXPECT_EQ(window.bounds("browser-viewport").size.width, 390);
  window.click("vp-desktop");
  window.draw();
  EXPECT_EQ(window.bounds("browser-viewport").size.width, desktop);
  window.click("dt-console");
  EXPECT_EQ(record().devtools_tab, 1);
  window.click("browser-stop");
  window.draw();
  EXPECT_EQ(record().state, BrowserState::Stopped);
  EXPECT_EQ(window.text("browser-primary"), "Start headless");
}

// The live view's start waits on Docker on a thread of its own; the window (and its loop) may be
// gone when Docker answers. The answer then finds nothing to land on: it is dropped, and with it
// the browser, instead of being posted to the loop that was.
TEST(LiveViewThreads, AStartThatOutlivesTheWindowIsDropped) {
  auto dir = vn::TempDir::create("vn-live-thread");
  ASSERT_TRUE(dir);
  const auto gate = dir->path() / "gate";
  const auto started = dir->path() / "started";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // `docker exec ... live-start.sh` that says it started, then waits for the test to open the gate.
  test::write_script(dir->path() / "bin" / "docker",
                     fmt::format(": > '{}'\ncat '{}' > /dev/null\necho 'no such container' >&2\nexit 1\n",
                                 started.string(), gate.string()));
  test::ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", (dir->path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

  vn_browser::test::FakeCdp peer;
  std::weak_ptr<vn_browser::Browser> weak;
  {
    auto app = std::make_unique<vn_ui::TestApp>();
    auto store = Store::in_memory();
    ASSERT_TRUE(store);
    auto project = store->add_project("/tmp/p", "p", "main");
    auto bot = store->create_bot("Ada", "");
    auto session = store->create_session(*project, *bot, "s", "task", "feat", "main", "/tmp/p", "");
    ASSERT_TRUE(session);
    auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    auto browser = vn_browser::Browser::connect("vn-browser-fake-live", peer.ws_url(), 0, false);
    ASSERT_TRUE(browser);
    weak = *browser;
    auto& record = session_browser(*view, *session);
    record.state = BrowserState::Headless;
    record.browser = std::move(*browser);
    {
      vn_ui::Context cx(app->app(), nullptr, view.get());
      EXPECT_EQ(open_live_view(*view, *session, cx), std::nullopt);
    }
    ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(started); }, 20s));
    // The window goes while Docker still runs.
    view.reset();
    app.reset();
  }
  {
    vn::Fd open_gate(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(open_gate);
  }
  // Docker failed; the thread's result had nowhere to go and let the browser go with it.
  EXPECT_TRUE(test::wait_for([&] { return weak.expired(); }, 20s));
}

}  // namespace
}  // namespace vendrel::browser
