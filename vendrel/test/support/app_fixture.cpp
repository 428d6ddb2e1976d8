#include "support/app_fixture.hpp"

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <atomic>
#include <thread>

#include "support/app_processes.hpp"
#include "support/docker.hpp"
#include "support/test_env.hpp"

// The executable the fixture starts: the build's own vendrel (a file the build writes).
extern const char vn_vendrel_binary[];

namespace vendrel::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An end-to-end file runs as one CTest test, which CTest would count as passed when its cases
// skipped (the node peers missing, say). A run in which a case skipped and none failed ends with
// exit code 77 instead, which the build declares as the skip code of these tests. The exit runs
// the destructors of static objects: a peer a file keeps in one (a fake model server, a test site)
// is stopped, and does not hold CTest's output pipe open after the test has ended.
class SkipStatus : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.skipped_test_count() > 0 && unit.failed_test_count() == 0) std::exit(kSkippedExitCode);
  }
};
const bool skip_status_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipStatus);
  return true;
}();

// A reply that takes longer than this means the app hangs; the test fails instead of waiting.
constexpr int kReadLimitSecs = 30;

vn::Result<vn::Fd> connect_unix(const fs::path& path) {
  vn::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return vn::fail(vn::last_os_error().context("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return vn::fail("socket path too long: {}", path.native());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return vn::fail(vn::last_os_error().context(fmt::format("connect {}", path.native())));
  }
  timeval tv{.tv_sec = kReadLimitSecs, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request to 127.0.0.1:`port` on a connection of its own; everything the server answered.
vn::Result<std::string> http_exchange(uint16_t port, std::string_view request) {
  vn::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return vn::fail(vn::last_os_error().context("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return vn::fail(vn::last_os_error().context(fmt::format("connect 127.0.0.1:{}", port)));
  timeval tv{.tv_sec = kReadLimitSecs, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  VN_TRY(vn::write_all(fd.get(), request));
  return vn::read_to_end(fd.get());
}

}  // namespace

bool glib_complaint(std::string_view line) {
  // Criticals of any library are failed assertions; warnings of GLib's own domains (its object
  // system above all) are misuse. Toolkit warnings about the machine (a theme, an icon) are not,
  // and neither is what the web view's own processes print ("(WebKitWebProcess:2): ..."): their
  // GLib is the web engine's, which the app does not drive.
  if (line.starts_with("(WebKit")) return false;
  return line.find("-CRITICAL **") != std::string_view::npos ||
         line.find("GLib-GObject-WARNING **") != std::string_view::npos ||
         line.find("GLib-WARNING **") != std::string_view::npos;
}

// The app's standard output and error, read by a thread of their own.
struct App::Output {
  std::mutex mu;
  std::string err;
  // Set once both streams have ended: everything the app wrote is in `err`.
  std::atomic<bool> ended{false};
  std::jthread reader;
};

fs::path store_path(const fs::path& data_dir) {
  return data_dir / "vendrel.db";
}

Connection::Connection(vn::Fd fd)
    : fd_(std::move(fd)), reader_(std::make_unique<vn::LineReader>(fd_.get())) {}

std::vector<std::pair<std::string, std::optional<std::string>>> offline_claude_env(
    std::string_view model_url) {
  return {
      {"ANTHROPIC_BASE_URL", std::string(model_url)},
      {"ANTHROPIC_API_KEY", "sk-test-offline"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"IS_SANDBOX", "1"},
      {"CLAUDE_CONFIG_DIR", std::nullopt},
  };
}

vn::Status Connection::write(std::string_view bytes) {
  if (!fd_) return vn::fail("not connected");
  return vn::write_all(fd_.get(), bytes);
}

vn::Result<std::string> Connection::read_line() {
  if (!reader_) return vn::fail("not connected");
  auto line = reader_->next();
  if (!line) return vn::fail(std::move(line.error()).context("read the reply"));
  if (!*line) return vn::fail("the app closed the connection");
  return std::move(**line);
}

vn::Result<std::string> Connection::ask(std::string_view line) {
  std::string text(line);
  text += '\n';
  VN_TRY(write(text));
  return read_line();
}

vn::Result<std::unique_ptr<App>> App::start(AppOptions options) {
  std::unique_ptr<App> app(new App());
  VN_TRY(app->launch(options));
  return app;
}

vn::Status App::launch(const AppOptions& options) {
  tmp_ = VN_TRY(vn::TempDir::create("vn-e2e"));
  const fs::path& root = tmp_.path();
  home_ = root / "home";
  data_ = root / "data";
  default_socket_ = options.default_socket;
  socket_ = default_socket_ ? data_ / "vendrel-control.sock" : root / "run" / "vendrel-control.sock";
  // The data folder is left to the store, which makes it as the app does.
  for (const char* dir : {"home", "config", "share", "cache", "state", "run", "vn-cache"}) {
    std::error_code ec;
    fs::create_directories(root / dir, ec);
    if (ec) return vn::fail("create {}: {}", (root / dir).native(), ec.message());
  }
  ::chmod((root / "run").c_str(), 0700);

  if (options.seed || !options.first_launch) {
    auto store = VN_TRY_CTX(vn_core::store::Store::open(store_path(data_)), "open the store to seed it");
    if (!options.first_launch) VN_TRY_CTX(store.set_kv("setup:seen", "1"), "mark the first launch as past");
    if (options.seed) options.seed(store);
  }
  if (options.prepare) options.prepare(*this);

  if (options.display) {
    screen_.display = *options.display;
  } else {
    screen_ =
        VN_TRY_CTX(vn_ui::start_private_screen(options.screen_width, options.screen_height), "start Xvfb");
  }
  return spawn_app(options);
}

std::filesystem::path vendrel_binary() {
  return vn_vendrel_binary;
}

vn::process::Command App::app_command(const AppOptions& options) const {
  const fs::path& root = tmp_.path();
  vn::process::Command cmd({options.binary ? options.binary->string() : std::string(vn_vendrel_binary)});
  cmd.new_group = true;
  cmd.in = vn::process::Stdio::Null;
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Pipe;
  cmd.cwd = home_;
  cmd.set_env("HOME", home_.string())
      .set_env("XDG_CONFIG_HOME", (root / "config").string())
      .set_env("XDG_DATA_HOME", (root / "share").string())
      .set_env("XDG_CACHE_HOME", (root / "cache").string())
      .set_env("XDG_STATE_HOME", (root / "state").string())
      .set_env("XDG_RUNTIME_DIR", (root / "run").string())
      .set_env("VN_DATA_DIR", data_.string())
      .set_env("VN_CACHE_DIR", (root / "vn-cache").string())
      .set_env("VN_CONTROL_SOCKET", socket_.string())
      .set_env("VN_CONFIG", (root / "config" / "vendrel" / "config.toml").string())
      // The test's PATH stands; no login shell is asked for another.
      .set_env("TARROWIND_PATH_READY", "1")
      // The test hooks: tokens of the MCP endpoint for the callers a test plays.
      .set_env("VN_TEST_HOOKS", "1")
      .set_env("DISPLAY", screen_.display)
      .set_env("GDK_BACKEND", "x11")
      .set_env("GSK_RENDERER", "cairo")
      .set_env("GTK_A11Y", "none")
      .set_env("NO_AT_BRIDGE", "1")
      .unset_env("WAYLAND_DISPLAY");
  // With a display and no session bus (a test run outside dbus-run-session), GLib in the app and
  // libdbus in what it starts would each launch a bus of their own, which outlives the test: an
  // address that names no bus keeps them from it. A suite's own bus comes in its options.
  if (!vn::env_var("DBUS_SESSION_BUS_ADDRESS")) cmd.set_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  if (default_socket_) cmd.unset_env("VN_CONTROL_SOCKET").unset_env("XDG_RUNTIME_DIR");
  for (const auto& [name, value] : options.env) {
    if (value)
      cmd.set_env(name, *value);
    else
      cmd.unset_env(name);
  }
  return cmd;
}

vn::Status App::spawn_app(const AppOptions& options, bool wait) {
  // The earlier run's reader is stopped here, while this thread still holds its output: left to end
  // by itself (an app that had exited, restarted), the reader held the last reference, and the
  // output's end then joined the reader's own thread from inside it (a deadlock error, and abort).
  if (output_) output_->reader = std::jthread();
  vn::process::Command cmd = app_command(options);
  child_ = VN_TRY_CTX(vn::process::Child::spawn(cmd), "start {}", vn_vendrel_binary);

  output_ = std::make_shared<Output>();
  output_->reader = std::jthread(
      [out = output_, o = child_.take_stdout(), e = child_.take_stderr()](std::stop_token stop) mutable {
        char buf[8192];
        while (!stop.stop_requested() && (o || e)) {
          pollfd fds[2] = {{o ? o.get() : -1, POLLIN, 0}, {e ? e.get() : -1, POLLIN, 0}};
          if (::poll(fds, 2, 100) <= 0) continue;
          for (int i = 0; i < 2; ++i) {
            vn::Fd& fd = i == 0 ? o : e;
            if (!fd || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got <= 0) {
              fd.reset();
              continue;
            }
            // Standard output is kept with standard error: both are for a person reading a failure.
            std::lock_guard lock(out->mu);
            out->err.append(buf, static_cast<size_t>(got));
          }
        }
        out->ended = !o && !e;
      });

  if (!wait) return {};
  // The socket answers once the app has bound it; until then connecting fails.
  auto deadline = Clock::now() + options.start_limit;
  while (true) {
    if (auto fd = connect_unix(socket_)) return {};
    auto status = child_.try_wait();
    if (status && *status) {
      // Its last words may still be on their way through the pipe: the reader gets them to the end
      // of the streams (unless something the app started holds them open).
      wait_for([out = output_] { return out->ended.load(); }, 10s);
      return vn::fail("the app ended ({}) before its control socket answered; it printed:\n{}",
                      (*status)->describe(), stderr_text());
    }
    if (Clock::now() >= deadline) {
      return vn::fail("no control socket at {} after {} ms; the app printed:\n{}", socket_.native(),
                      options.start_limit.count(), stderr_text());
    }
    std::this_thread::sleep_for(20ms);
  }
}

vn::Result<vn::process::Output> App::run_again(std::chrono::milliseconds limit,
                                               const AppOptions& options) const {
  vn::process::Command cmd = app_command(options);
  return vn::process::run(std::move(cmd), {.timeout = limit});
}

vn::Status App::kill_hard() {
  if (child_.pid() <= 0 || child_.reaped()) return vn::fail("the app is not running");
  if (::kill(child_.pid(), SIGKILL) != 0) return vn::fail(vn::last_os_error().context("kill the app"));
  VN_TRY(child_.wait());
  if (output_) output_->reader = std::jthread();
  return {};
}

vn::Status App::end_screen(int sig) {
  if (screen_.server.pid() <= 0 || screen_.server.reaped()) return vn::fail("no private X server runs");
  if (::kill(screen_.server.pid(), sig) != 0) return vn::fail(vn::last_os_error().context("end Xvfb"));
  VN_TRY(screen_.server.wait());
  return {};
}

vn::Status App::restart(const AppOptions& options) {
  if (child_.pid() > 0 && !child_.reaped()) VN_TRY(kill_hard());
  // The X server was ended under the last run: a fresh one of the same size.
  if (screen_.server.pid() > 0 && screen_.server.reaped())
    screen_ = VN_TRY_CTX(vn_ui::start_private_screen(options.screen_width, options.screen_height), "start Xvfb");
  // The killed app's socket file goes before the new app starts: until then the new one answers
  // nothing on it, while the old listener may outlive the app by a few milliseconds in a child it
  // forked just before (until that child executes its program), and a request it took would be
  // reset then.
  std::error_code ec;
  fs::remove(socket_, ec);
  // What the earlier run printed stays readable after the new one's.
  std::string earlier = stderr_text();
  VN_TRY(spawn_app(options));
  std::lock_guard lock(output_->mu);
  output_->err.insert(0, earlier + "--- restarted ---\n");
  return {};
}

vn::Status App::spawn_again(const AppOptions& options) {
  std::string earlier = stderr_text();
  // What the earlier one prints from now on is not read.
  if (output_) output_->reader = std::jthread();
  previous_.push_back(std::move(child_));
  VN_TRY(spawn_app(options, false));
  std::lock_guard lock(output_->mu);
  output_->err.insert(0, earlier + "--- started again ---\n");
  return {};
}

App::~App() {
  if (child_.pid() > 0 && !child_.reaped()) {
    child_.kill(SIGKILL);
    (void)child_.wait();
  }
  if (output_) output_->reader = std::jthread();
  // GLib's warnings and criticals say the app misused a GLib object (a handler disconnected
  // twice, a reference dropped too often): any one fails the test that drove it.
  if (const std::string said = stderr_text(); !said.empty()) {
    std::vector<std::string> complaints;
    for (size_t at = 0; at < said.size();) {
      const size_t end = std::min(said.find('\n', at), said.size());
      const std::string_view line(said.data() + at, end - at);
      if (glib_complaint(line)) complaints.emplace_back(line);
      at = end + 1;
    }
    if (!complaints.empty())
      ADD_FAILURE() << "GLib complained while the app ran:\n"
                    << fmt::format("{}", fmt::join(complaints, "\n"));
  }
  // A session bus launched for the app or for something it started carries the app's data folder
  // in its environment, and would run on long after the test: there must be none.
  if (!data_.empty()) {
    std::vector<Process> buses;
    for (Process& p : all_processes()) {
      const bool bus = p.command.starts_with("dbus-daemon ") || p.command.starts_with("/usr/bin/dbus-daemon ") ||
                       p.command.starts_with("dbus-launch ") || p.command.starts_with("/usr/bin/dbus-launch ");
      if (bus && carries_data_dir(p, data_)) buses.push_back(std::move(p));
    }
    if (!buses.empty()) {
      ADD_FAILURE() << "session buses were launched for the app and outlive it:" << listing(buses);
      for (const Process& p : buses) ::kill(p.pid, SIGKILL);
    }
  }
}

vn::Result<Connection> App::connect() const {
  return Connection(VN_TRY(connect_unix(socket_)));
}

vn::Result<std::string> App::send(std::string_view line) const {
  auto conn = VN_TRY(connect());
  return vn::with_context(conn.ask(line), "{}", line);
}

std::string App::ask(std::string_view line) const {
  auto reply = send(line);
  return reply ? *reply : fmt::format("(no reply: {:#})", reply.error());
}

vn::Status App::click(std::string_view id) const {
  std::string point;
  const auto deadline = Clock::now() + 10s;
  while (!(point = ask(fmt::format("action test_point {}", id))).starts_with("ok ")) {
    if (Clock::now() >= deadline) return vn::fail("no point to click for {}: {}", id, point);
    std::this_thread::sleep_for(10ms);
  }
  int x = 0, y = 0;
  if (std::sscanf(point.c_str(), "ok %d %d", &x, &y) != 2) return vn::fail("test_point {}: {}", id, point);
  auto clicked = VN_TRY(vn::process::run(
      vn::process::Command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
          .set_env("DISPLAY", display())));
  if (!clicked.status.success()) return vn::fail("xdotool: {}", clicked.err);
  return {};
}

vn::Result<std::string> App::mcp_token(std::string_view key) const {
  auto reply = VN_TRY(send(fmt::format("action test_mcp_token {}", key)));
  if (!reply.starts_with("ok ")) return vn::fail("no MCP token for {}: {}", key, reply);
  return reply.substr(3);
}

vn::Result<int> App::mcp_status(std::string_view key, std::string_view token) const {
  auto doc = VN_TRY(state());
  if (!doc["mcp_port"].is_number_integer()) return vn::fail("the MCP endpoint is not running");
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto answer = VN_TRY(
      http_exchange(doc["mcp_port"].get<uint16_t>(),
                    fmt::format("POST /mcp/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                key, token, body.size(), body)));
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return vn::fail("no HTTP answer: {}", answer);
  return std::stoi(answer.substr(9, 3));
}

vn::Result<std::string> App::mcp_url(std::string_view key) const {
  auto doc = VN_TRY(state());
  if (!doc["mcp_port"].is_number_integer()) return vn::fail("the MCP endpoint is not running");
  return fmt::format("http://127.0.0.1:{}/mcp/{}", doc["mcp_port"].get<int>(), key);
}

vn::Result<vn::Json> App::state() const {
  auto text = VN_TRY(send("state"));
  return vn::with_context(vn::parse_json(text), "the state document {}", text.substr(0, 200));
}

vn::Result<vn::Json> App::wait_until(const std::function<bool(const vn::Json&)>& done,
                                     std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  vn::Result<vn::Json> last = vn::fail("no state read yet");
  while (true) {
    last = state();
    if (last && done(*last)) return last;
    if (Clock::now() >= deadline) {
      std::string seen = last ? vn::dump_json(*last) : last.error().full();
      return vn::fail("the state did not come within {} ms; the last one: {}", limit.count(), seen);
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::string App::stderr_text() const {
  if (!output_) return {};
  std::lock_guard lock(output_->mu);
  return output_->err;
}

bool App::running() {
  auto status = child_.try_wait();
  return status && !*status;
}

vn::Status App::screenshot(const fs::path& file) const {
  auto out = vn::process::run(
      vn::process::Command({"import", "-display", screen_.display, "-window", "root", file.string()}),
      {.timeout = std::chrono::seconds(30)});
  if (!out) return vn::fail(std::move(out.error()).context("import"));
  if (!out->status.success()) return vn::fail("import: {}: {}", out->status.describe(), out->err);
  return {};
}

fs::path App::artifact_dir() const {
  if (auto build = vn::env_var("VN_BUILD_DIR")) return *build;
  return tmp_.path();
}

vn::Result<vn::Fd> start_session_browser(const App& app, int64_t session) {
  std::error_code ec;
  const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  vn::Fd lock = vn_browser::test::browser_start_lock(build / "vn_browser");
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string reply = app.ask(fmt::format("action browser_start {}", session));
    if (reply != "ok") return vn::fail("browser_start {}: {}", session, reply);
    auto started = VN_TRY(app.wait_until(
        [](const vn::Json& s) {
          return s["browser"]["mode"] == "headless" || s["browser"]["mode"] == "stopped";
        },
        120s));
    if (started["browser"]["mode"] == "headless") return lock;
    why = started["events"].back().get<std::string>();
  }
  return vn::fail("the browser did not start: {}", why);
}

}  // namespace vendrel::test
