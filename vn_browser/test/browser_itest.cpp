// The agent browser against the real Docker engine and the real image: a started browser opens a
// test site served here, and every page action, the capture, the live view and the removal of the
// container are checked on it. Skipped, with the reason, where no engine runs (scripts/test.sh
// starts one as root through scripts/agent_browser.sh).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <ranges>
#include <thread>

#include "support/docker.hpp"
#include "support/http_site.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_browser/browser.hpp"
#include "vn_browser/docker.hpp"
#include "vn_browser/testing.hpp"

using namespace std::chrono_literals;
using vn::Json;
using vn_browser::Browser;
using vn_browser::test::browser_start_lock;
using vn_browser::test::container_exists;
using vn_browser::test::engine_missing;
using vn_browser::test::HttpSite;
using vn_browser::test::owned_containers;
using vn_browser::test::run_text;

namespace {

#define REQUIRE_ENGINE()                                   \
  do {                                                     \
    if (auto why = engine_missing()) GTEST_SKIP() << *why; \
  } while (0)

// A container id of this test process, so that parallel runs never share one.
std::string unique_id(std::string_view what) {
  return fmt::format("t{}-{}", ::getpid(), what);
}

// An owner key of this test process alone.
std::string unique_owner(std::string_view what) {
  return fmt::format("test{}-{}", ::getpid(), what);
}

template <typename F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The host's address as the container sees it: what "localhost" reaches inside the browser.
std::string host_address(const Browser& b) {
  std::string line = run_text({"docker", "exec", b.name(), "getent", "hosts", "host.docker.internal"});
  return line.substr(0, line.find_first_of(" \t"));
}

const char* kIndex = R"(<!doctype html>
<html><head><title>Test site</title><meta name="viewport" content="width=device-width"></head><body>
<h1>Welcome</h1>
<p id="intro">Plain text for reading.</p>
<img alt="dot" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==">
<form id="f">
  <label for="user">User name</label><input id="user" name="username" value="old">
  <label for="pw">Password</label><input id="pw" name="pw" type="password">
  <input id="card" name="card-number" placeholder="Card">
  <button type="submit">Sign in</button>
</form>
<p id="out"></p>
<a href="/redirect">Go elsewhere</a>
<script>
  const user = document.getElementById('user');
  user.addEventListener('change', () => { document.body.dataset.changed = user.value; });
  document.getElementById('f').addEventListener('submit', (e) => {
    e.preventDefault();
    document.getElementById('out').textContent = 'hello ' + user.value;
  });
  console.log('hello from the page', 42);
  console.warn('careful');
  fetch('/missing');
  setTimeout(() => { throw new Error('boom'); }, 0);
</script>
</body></html>
)";

std::map<std::string, std::string> site_pages() {
  return {
      {"/", HttpSite::reply(200, "OK", "text/html", kIndex)},
      {"/redirect", HttpSite::reply(302, "Found", "text/plain", "", "Location: /landed\r\n")},
      {"/landed", HttpSite::reply(200, "OK", "text/html", "<p>Landed here</p>")},
  };
}

// PNG signature and the IHDR's width and height.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

// Starts a browser while no other test process of this build starts one: Chromium's start is
// heavy, and several at once on a loaded machine could outlast the start's 30 s wait.
vn::Result<std::shared_ptr<Browser>> start_browser(const std::string& id) {
  vn::Fd lock = browser_start_lock(std::filesystem::read_symlink("/proc/self/exe").parent_path());
  return Browser::start(id);
}

}  // namespace

TEST(BrowserImage, IsBuiltOnceAndThenOnlyInspected) {
  REQUIRE_ENGINE();
  auto built = vn_browser::ensure_image();
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE(run_text({"docker", "image", "inspect", vn_browser::kImage, "--format", "{{.Id}}"}).empty());
}

namespace {

void drive_a_test_site(const std::shared_ptr<Browser>& b) {
  EXPECT_NE(b->vnc_port(), 0);
  EXPECT_EQ(b->current_url(), "about:blank");

  std::string host = host_address(*b);
  ASSERT_FALSE(host.empty());
  HttpSite site(site_pages(), host);
  std::string base = fmt::format("http://localhost:{}", site.port());

  auto landed = b->navigate(base + "/");
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_EQ(*landed, base + "/");

  // Console lines, the uncaught exception and the 404 arrive as the page runs.
  ASSERT_TRUE(eventually([&] {
    auto lines = b->console();
    return std::ranges::any_of(
        lines, [](auto& l) { return l.level == "error" && l.text.starts_with("Error: boom"); });
  })) << "no exception line";
  auto lines = b->console();
  EXPECT_TRUE(std::ranges::count(lines, vn_browser::ConsoleLine{"log", "hello from the page 42"}) == 1);
  EXPECT_TRUE(std::ranges::count(lines, vn_browser::ConsoleLine{"warning", "careful"}) == 1);
  ASSERT_TRUE(eventually([&] {
    auto reqs = b->requests();
    return std::ranges::any_of(
        reqs, [&](auto& r) { return r.url == base + "/missing" && r.status == 404 && r.ms; });
  })) << "no 404 for /missing";
  for (const auto& r : b->requests()) {
    EXPECT_FALSE(r.url.starts_with("data:")) << r.url;
    if (r.url == base + "/") {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.method, "GET");
      EXPECT_FALSE(r.request_id.empty());
      ASSERT_TRUE(r.ms);
      EXPECT_GE(*r.ms, 0);
    }
  }

  // Reading, typing and clicking.
  auto text = b->read_page(4000);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("Plain text for reading."), std::string::npos) << *text;
  auto cut = b->read_page(7);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "Welcome");

  auto typed = b->type_text("User name", "alice");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(b->evaluate("document.getElementById('user').value").value_or(Json()), "alice");
  EXPECT_EQ(b->evaluate("document.body.dataset.changed").value_or(Json()), "alice");

  struct Refusal {
    const char* field;
    const char* text;
  } refusals[] = {
      {"#pw", "needs_human: #pw is a password, code or payment field"},
      {"Card", "needs_human: Card is a password, code or payment field"},
      {"no such field", "no field matches no such field"},
  };
  for (const auto& r : refusals) {
    auto refused = b->type_text(r.field, "secret");
    ASSERT_FALSE(refused) << r.field;
    EXPECT_EQ(refused.error().full(), r.text);
  }
  EXPECT_EQ(b->evaluate("document.getElementById('pw').value").value_or(Json()), "");

  auto clicked = b->click("Sign in");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ(*clicked, "Sign in");
  EXPECT_EQ(b->evaluate("document.getElementById('out').textContent").value_or(Json()), "hello alice");
  auto nothing = b->click("Nothing on this page says this");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().full(), "nothing matches Nothing on this page says this");

  auto thrown = b->evaluate("(() => { throw new TypeError('bad input'); })()");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().full().starts_with("TypeError: bad input")) << thrown.error();

  // A screenshot decodes as a PNG of the page.
  auto shots = vn::TempDir::create("vn-shots");
  ASSERT_TRUE(shots);
  auto shot = vn_browser::shot_path(shots->path() / "s1", 1);
  auto taken = b->screenshot(shot);
  ASSERT_TRUE(taken) << taken.error();
  auto png = vn::read_file(shot);
  ASSERT_TRUE(png);
  auto size = png_size(*png);
  ASSERT_TRUE(size) << "not a PNG";
  EXPECT_GT(size->first, 0u);
  EXPECT_GT(size->second, 0u);

  // Phone and back.
  ASSERT_TRUE(b->set_mobile(true));
  EXPECT_EQ(b->evaluate("innerWidth").value_or(Json()), 390);
  EXPECT_NE(b->evaluate("navigator.userAgent").value_or(Json()).get<std::string>().find("iPhone"),
            std::string::npos);
  ASSERT_TRUE(b->set_mobile(false));
  // Cleared, the page takes the window's size again when the browser resizes it, a little later
  // on a loaded machine.
  Json width;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    width = b->evaluate("innerWidth").value_or(Json());
    if (width != 390) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(width, 390);
  EXPECT_EQ(b->evaluate("navigator.userAgent").value_or(Json()).get<std::string>().find("iPhone"),
            std::string::npos);

  // A redirect ends on its final address; a refused connection is reported.
  auto redirected = b->navigate(base + "/redirect");
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(*redirected, base + "/landed");
  auto refused = b->navigate("http://localhost:1/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full().starts_with("could not open http://localhost:1/: net::ERR_"))
      << refused.error();

  auto procs = b->processes();
  for (const char* p : {"Xvfb", "chromium"}) {
    EXPECT_TRUE(std::ranges::any_of(procs, [&](auto& q) { return q.starts_with(p); })) << p;
  }
}

// Chromium's DevTools answer the workbench's user through `docker exec` and nobody else: no port of
// the container's outside its loopback, no port published on this machine, whether asked from
// another container on Docker's default bridge or by another local user (uid 65534).
void devtools_only_for_the_workbench(const std::shared_ptr<Browser>& b) {
  const std::string id = b->container_id();
  auto version = vn_browser::devtools_get(id, "/json/version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_NE(version->find("webSocketDebuggerUrl"), std::string::npos) << *version;

  const std::string address =
      run_text({"docker", "inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", id});
  ASSERT_FALSE(address.empty());
  std::vector<std::string> targets = {address + ":9222", address + ":9223", address + ":6080"};
  // "6080/tcp -> 127.0.0.1:49153": the live view's port alone, on this machine's loopback.
  const std::string published = run_text({"docker", "port", id});
  for (auto line : std::views::split(std::string_view(published), '\n')) {
    std::string_view l(line.begin(), line.end());
    if (l.empty()) continue;
    EXPECT_TRUE(l.starts_with("6080/tcp -> 127.0.0.1:")) << l;
    targets.emplace_back(l.substr(l.find("-> ") + 3));
  }

  std::string script;
  for (const auto& target : targets) {
    script += fmt::format(
        // The request's sender stays a while: Chromium drops a connection whose writer has ended.
        "echo '== {0}'; (printf 'GET /json/version HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n'; sleep 1) | "
        "socat -T 4 - TCP:{0},connect-timeout=3 2>&1; ",
        target);
  }
  auto other =
      vn::process::run(vn::process::Command({"docker", "run", "--rm", "--network", "bridge", "--entrypoint",
                                             "sh", vn_browser::kImage, "-c", script + "echo '== done'"}),
                       {.timeout = 120s});
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->out.find("== done"), std::string::npos) << other->out << other->err;
  EXPECT_EQ(other->out.find("webSocketDebuggerUrl"), std::string::npos) << other->out;
  EXPECT_EQ(other->out.find("Browser"), std::string::npos) << other->out;

  if (::getuid() != 0) return;  // only root can act as another user here
  for (const auto& target : targets) {
    auto got = vn::process::run(
        vn::process::Command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s",
                              "-m", "5", "http://" + target + "/json/version"}),
        {.timeout = 60s});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->out.find("webSocketDebuggerUrl"), std::string::npos) << target << ": " << got->out;
  }
  // Nor can that user ask Docker to run anything in the container.
  auto exec = vn::process::run(vn::process::Command({"setpriv", "--reuid=65534", "--regid=65534",
                                                     "--clear-groups", "docker", "exec", id, "true"}),
                               {.timeout = 60s});
  ASSERT_TRUE(exec) << exec.error();
  EXPECT_FALSE(exec->status.success());
}

void live_view_gated_by_its_password(const std::shared_ptr<Browser>& b) {
  auto url = b->live_start();
  ASSERT_TRUE(url) << url.error();
  auto password = b->live();
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 16u);
  EXPECT_EQ(password->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}/vnc.html?autoconnect=1&resize=scale&password={}"
                              "&path=websockify%3Ftoken%3D{}",
                              b->vnc_port(), *password, *password));
  auto page = vn_browser::http_get(b->vnc_port(), "/vnc.html");
  ASSERT_TRUE(page) << page.error();

  // No process on this machine shows the password among its arguments.
  std::string all = run_text({"ps", "-eo", "args"});
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find(*password), std::string::npos);

  // The bridge admits the VNC stream only with the password as its token.
  namespace beast = boost::beast;
  auto greeting = [&](const std::string& target) -> std::string {
    try {
      boost::asio::io_context ioc;
      beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
      boost::asio::ip::tcp::resolver resolver(ioc);
      boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(b->vnc_port())));
      ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "binary");
      }));
      ws.handshake(fmt::format("127.0.0.1:{}", b->vnc_port()), target);
      beast::flat_buffer buf;
      ws.read(buf);
      return beast::buffers_to_string(buf.data());
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  };
  EXPECT_TRUE(greeting("/websockify?token=" + *password).starts_with("RFB 003.")) << "no VNC greeting";
  EXPECT_TRUE(greeting("/websockify?token=0000000000000000").starts_with("refused: "));
  EXPECT_TRUE(greeting("/websockify").starts_with("refused: "));

  auto again = b->live_start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(b->live(), password);

  ASSERT_TRUE(b->live_stop());
  EXPECT_FALSE(b->live());
  EXPECT_TRUE(eventually([&] { return !vn_browser::http_get(b->vnc_port(), "/vnc.html"); }));
  // Stopping with nothing running is no error.
  EXPECT_TRUE(b->live_stop());
}

void closed_connection_fails_a_waiting_call(const std::shared_ptr<Browser>& b) {
  auto waiting = std::async(std::launch::async,
                            [&] { return b->evaluate("new Promise(() => { window.vnWaiting = true; })"); });
  ASSERT_TRUE(eventually([&] { return b->evaluate("window.vnWaiting === true").value_or(Json()) == true; }));
  // Chromium goes with its container.
  ASSERT_TRUE(vn_browser::run_docker({"rm", "-f", b->name()}));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Runtime.evaluate: browser connection closed");
  auto later = b->current_url();
  EXPECT_EQ(later, "");
  auto call = b->call("Page.reload", Json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().full(), "browser connection closed");
  EXPECT_TRUE(b->processes().empty());
}

}  // namespace

// One browser through a whole session: the test site, the live view, and the loss of its
// container (each start is costly, so the three share one).
TEST(RealBrowser, DrivesAPageShowsTheLiveViewAndLosesItsContainer) {
  REQUIRE_ENGINE();
  const std::string owner = unique_owner("drive");
  vn_browser::set_owner(owner);
  std::string id = unique_id("session");
  auto started = start_browser(id);
  ASSERT_TRUE(started) << started.error();
  auto b = *started;
  EXPECT_TRUE(b->name().starts_with(fmt::format("vn-browser-{}-{}-", owner, id))) << b->name();
  EXPECT_EQ(run_text({"docker", "inspect", "-f",
                      fmt::format("{{{{index .Config.Labels \"{}\"}}}}", vn_browser::kOwnerLabel),
                      b->container_id()}),
            owner);
  {
    SCOPED_TRACE("test site");
    drive_a_test_site(b);
  }
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("devtools");
    devtools_only_for_the_workbench(b);
  }
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("live view");
    live_view_gated_by_its_password(b);
  }
  if (HasFatalFailure()) return;
  SCOPED_TRACE("closed connection");
  closed_connection_fails_a_waiting_call(b);
}

TEST(RealBrowser, DroppingOnTheWindowThreadLeavesTheRemovalToAnotherThread) {
  REQUIRE_ENGINE();
  auto started = start_browser(unique_id("drop"));
  ASSERT_TRUE(started) << started.error();
  std::string name = (*started)->name();
  ASSERT_TRUE(container_exists(name));

  static std::vector<std::string> blocked;
  auto previous =
      vn::set_window_thread_guard_handler([](std::string_view what) { blocked.emplace_back(what); });
  {
    vn::WindowThreadScope window;
    started->reset();
  }
  vn::set_window_thread_guard_handler(previous);
  EXPECT_TRUE(blocked.empty()) << blocked.front();
  EXPECT_TRUE(eventually([&] { return !container_exists(name); })) << name << " is still there";
}

TEST(RealBrowser, AStartThatFailsLateLeavesNoContainer) {
  REQUIRE_ENGINE();
  using vn_browser::testing::StartFault;
  struct Case {
    StartFault fault;
    const char* id;
    const char* text;
  } cases[] = {
      {StartFault::PortLookup, "ports", "docker port: "},
      {StartFault::ChromiumWait, "wait", "Chromium did not start in the browser container"},
      {StartFault::Connect, "connect", "connect to Chromium (CDP)"},
      {StartFault::Enable, "enable", "Page.enableNowhere: "},
  };
  for (const auto& k : cases) {
    vn_browser::testing::set_start_fault(k.fault);
    std::string id = unique_id(k.id);
    auto started = start_browser(id);
    vn_browser::testing::set_start_fault(StartFault::None);
    ASSERT_FALSE(started) << k.id;
    EXPECT_TRUE(started.error().full().starts_with(k.text)) << started.error();
    EXPECT_FALSE(container_exists("vn-browser-" + id)) << k.id;
  }
}

// Two workbenches on one engine (two owner keys) start the same session's browser: each gets a
// container of its own, and dropping one leaves the other running. The sweep at a start removes
// only what carries its own key and no browser of its process made.
TEST(RealBrowser, OwnersKeepTheirOwnContainersAndTheSweepTakesOnlyStrays) {
  REQUIRE_ENGINE();
  const std::string first_owner = unique_owner("first");
  const std::string second_owner = unique_owner("second");
  vn_browser::set_owner(first_owner);
  auto first = start_browser("s1");
  ASSERT_TRUE(first) << first.error();
  vn_browser::set_owner(second_owner);
  auto second = start_browser("s1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*first)->name(), (*second)->name());
  EXPECT_EQ(owned_containers(first_owner), std::vector<std::string>{(*first)->name()});
  EXPECT_EQ(owned_containers(second_owner), std::vector<std::string>{(*second)->name()});

  // Left by an earlier run of the second owner (its guardian killed too), and one of the first's.
  const std::string stray = unique_id("stray");
  const std::string others = unique_id("others");
  ASSERT_FALSE(
      run_text({"docker", "create", "--name", stray, "--label",
                fmt::format("{}={}", vn_browser::kOwnerLabel, second_owner), "debian:bookworm-slim", "true"})
          .empty());
  ASSERT_FALSE(
      run_text({"docker", "create", "--name", others, "--label",
                fmt::format("{}={}", vn_browser::kOwnerLabel, first_owner), "debian:bookworm-slim", "true"})
          .empty());
  auto swept = vn_browser::remove_strays();
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, 1u);
  EXPECT_FALSE(container_exists(stray));
  EXPECT_TRUE(container_exists(others));
  EXPECT_TRUE(container_exists((*second)->name()));
  (void)run_text({"docker", "rm", "-f", others});

  // The second's removal leaves the first's browser working.
  const std::string second_name = (*second)->name();
  second->reset();
  EXPECT_TRUE(eventually([&] { return !container_exists(second_name); })) << second_name;
  EXPECT_TRUE(container_exists((*first)->name()));
  EXPECT_EQ((*first)->current_url(), "about:blank");
  const std::string first_name = (*first)->name();
  first->reset();
  EXPECT_TRUE(eventually([&] { return !container_exists(first_name); })) << first_name;
  // Off the record once each removal has ended (the container leaves Docker's list a little before).
  EXPECT_TRUE(eventually([] {
    return std::ranges::none_of(vn::process::registered_containers(), [](const std::string& name) {
      return name.find("-s1-") != std::string::npos;
    });
  })) << fmt::format("{}", fmt::join(vn::process::registered_containers(), ", "));
  vn_browser::set_owner("");
}

// A process that ends normally while a browser starts (its container made, Chromium not yet
// connected) stops that start and removes its container before it is gone; no guardian here.
TEST(RealBrowser, AnExitDuringAStartRemovesItsContainer) {
  REQUIRE_ENGINE();
  const std::string owner = unique_owner("exit");
  vn::Fd lock = browser_start_lock(std::filesystem::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EXIT(
      {
        vn_browser::set_owner(owner);
        std::thread([] { (void)Browser::start("s9"); }).detach();
        // As soon as Docker lists the container, the process ends.
        eventually([&] { return !owned_containers(owner).value_or(std::vector<std::string>()).empty(); },
                   120s);
        std::exit(owned_containers(owner).value_or(std::vector<std::string>()).empty() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  auto left = owned_containers(owner);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << fmt::format("{}", fmt::join(*left, ", "));
  for (const auto& name : left.value_or(std::vector<std::string>()))
    (void)run_text({"docker", "rm", "-f", name});
}
