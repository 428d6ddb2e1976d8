// The whole workbench for end-to-end tests: the real `vendrel` executable on a private X server,
// with its own HOME, XDG folders, data folder, cache folder and control socket, driven through
// the socket's line protocol.
//
//   class Startup : public vendrel::test::AppTest<Startup> {};   // one app for the whole file
//   TEST_F(Startup, ShowsTheWorkspace) {
//     auto state = app().state();
//     ASSERT_TRUE(state) << state.error();
//     EXPECT_EQ((*state)["screen"], "workspace");
//     auto done = app().wait_until([](const vn::Json& s) { return s["selected"] == 3; });
//   }
//
// A suite that needs a prepared store or extra variables gives them in a static app_options():
//
//   static vendrel::test::AppOptions app_options() {
//     return {.seed = [](vn_core::store::Store& store) { ... }};
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/screen.hpp"

namespace vendrel::test {

// The exit code of an end-to-end executable whose cases skipped (none failed): CTest shows it as
// skipped, and CI fails on it.
inline constexpr int kSkippedExitCode = 77;

using namespace std::chrono_literals;

struct AppOptions {
  // Runs on the data folder's store before the app starts (the store is closed again first).
  std::function<void(vn_core::store::Store&)> seed;
  // Leaves the store without "setup:seen", so that the app checks its tools as on a first launch
  // (and may open the setup page). Otherwise the store is marked as past its first launch.
  bool first_launch = false;
  // Runs with the folders made, before the app starts (to put files in HOME, the data folder...).
  std::function<void(const class App&)> prepare;
  // Extra variables for the app (a nullopt value removes one).
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The app chooses its control socket's place itself (neither VN_CONTROL_SOCKET nor
  // XDG_RUNTIME_DIR is set): the fixture then looks for it in the data folder.
  bool default_socket = false;
  // How long start() waits for the control socket.
  std::chrono::milliseconds start_limit = 30s;
  // The private screen; the window is 1440 by 900.
  int screen_width = 1600;
  int screen_height = 1000;
  // An X server to use instead of a private one (a benchmark that runs other programs beside the
  // app on the same server).
  std::optional<std::string> display;
  // The program to start instead of the workbench just built (a copy that a test replaces).
  std::optional<std::filesystem::path> binary;
};

// The workbench just built.
std::filesystem::path vendrel_binary();

// The variables under which the real `claude` answers from the fake model at `model_url`, offline
// and without the settings of the account running the tests; callers add PATH.
std::vector<std::pair<std::string, std::optional<std::string>>> offline_claude_env(
    std::string_view model_url);

// Whether a line the app printed is a complaint of GLib about how it was used: a critical (a
// failed assertion) of any library, or a warning of GLib's own domains (such as a handler
// disconnected by an id the instance no longer has). Such a line fails the test that ran the app.
bool glib_complaint(std::string_view line);

// One connection to the control socket, kept open across lines.
class Connection {
 public:
  Connection() = default;
  explicit Connection(vn::Fd fd);
  // Writes one line (a line feed is added) and reads the reply line.
  vn::Result<std::string> ask(std::string_view line);
  // Writes raw bytes, for partial lines and odd input.
  vn::Status write(std::string_view bytes);
  // The next reply line; an error at end of input or after the read limit.
  vn::Result<std::string> read_line();
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return fd_.valid(); }

 private:
  vn::Fd fd_;
  std::unique_ptr<vn::LineReader> reader_;
};

class App {
 public:
  // Makes the folders, seeds the store, starts the app and waits for its control socket.
  static vn::Result<std::unique_ptr<App>> start(AppOptions options = {});
  // Kills the app with its process group.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // One line on a fresh connection, and its reply.
  vn::Result<std::string> send(std::string_view line) const;
  // The same, with a reply that never came read as "(no reply: why)", for a test's expectations.
  std::string ask(std::string_view line) const;
  // A click of the mouse on the middle of the element `id` on the screen. The state can run ahead
  // of the drawn frame: the element is waited for (at most 10 s).
  vn::Status click(std::string_view id) const;
  // The state document.
  vn::Result<vn::Json> state() const;
  // Polls the state document until `done` holds for it; gives that document, or an error with
  // the last one seen once `limit` has passed.
  vn::Result<vn::Json> wait_until(const std::function<bool(const vn::Json&)>& done,
                                  std::chrono::milliseconds limit = 10s) const;
  // A connection to hold open (several lines, or none at all).
  vn::Result<Connection> connect() const;
  // A token of the app's MCP endpoint that opens the caller key `key` ("bot/7") alone, through
  // the test hook the app has when started by this fixture.
  vn::Result<std::string> mcp_token(std::string_view key) const;
  // "http://127.0.0.1:{port}/mcp/{key}" of the running app; an error while it has no endpoint.
  vn::Result<std::string> mcp_url(std::string_view key) const;
  // The HTTP status of a ping to "/mcp/{key}" with `token` as its bearer token: 200 when the
  // token opens that key, 401 when it does not.
  vn::Result<int> mcp_status(std::string_view key, std::string_view token) const;

  // What the app printed on standard error so far.
  std::string stderr_text() const;
  // Whether the app still runs.
  bool running();
  // Kills the app alone with SIGKILL, as a crash would (its children are left to its guardian),
  // and waits for it to end.
  vn::Status kill_hard();
  // Ends the private X server under the app with `sig` (a logout ends it) and waits for the
  // server to end. The next restart starts a fresh one.
  vn::Status end_screen(int sig);
  // Starts the app again on the same folders (no seed, no prepare) and waits for its control
  // socket; kills the running one first.
  vn::Status restart(const AppOptions& options = {});
  // Starts the app once more on the same folders without stopping the one running (which may be
  // closing, and is left to end on its own: it is killed with this App at the latest), and waits
  // for nothing. pid() and stderr_text() are the new one's from now on.
  vn::Status spawn_again(const AppOptions& options = {});
  pid_t pid() const { return child_.pid(); }
  // Runs the executable once more on the same folders and variables (a second start) and waits
  // at most `limit` for it to end; its output comes back with its status.
  vn::Result<vn::process::Output> run_again(std::chrono::milliseconds limit, const AppOptions& options = {}) const;

  // A picture of the whole private screen, as PNG.
  vn::Status screenshot(const std::filesystem::path& file) const;
  // Where screenshots of a test are best kept: $VN_BUILD_DIR, else this app's temp folder.
  std::filesystem::path artifact_dir() const;

  const std::filesystem::path& root() const { return tmp_.path(); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_dir() const { return data_; }
  const std::filesystem::path& socket_path() const { return socket_; }
  const std::string& display() const { return screen_.display; }

 private:
  App() = default;
  vn::Status launch(const AppOptions& options);
  vn::Status spawn_app(const AppOptions& options, bool wait = true);
  vn::process::Command app_command(const AppOptions& options) const;

  vn::TempDir tmp_;
  std::filesystem::path home_, data_, socket_;
  bool default_socket_ = false;
  vn_ui::PrivateScreen screen_;
  vn::process::Child child_;
  std::vector<vn::process::Child> previous_;
  struct Output;
  std::shared_ptr<Output> output_;
};

// The data folder's store path of an app's folders.
std::filesystem::path store_path(const std::filesystem::path& data_dir);

// Starts the agent browser of `session` in the running app while no other test process of the
// build starts one (Chromium's start is heavy; the browser component's tests take the same lock),
// and starts it again where a start on a loaded machine outlasted its limit, three times at most.
// Gives the lock, held until it closes, once the browser runs headless; else why it did not.
vn::Result<vn::Fd> start_session_browser(const App& app, int64_t session);

// Start one app for a test file and share it among its tests. `Suite` may define a static
// app_options() to prepare it.
template <typename Suite>
class AppTest : public ::testing::Test {
 public:
  static AppOptions app_options() { return {}; }

 protected:
  static void SetUpTestSuite() {
    auto started = App::start(Suite::app_options());
    if (started) {
      app_ = std::move(*started);
    } else {
      start_error_ = started.error().full();
    }
  }
  static void TearDownTestSuite() { app_.reset(); }
  void SetUp() override { ASSERT_TRUE(app_) << "the app did not start: " << start_error_; }
  void TearDown() override {
    // A failing test shows what the app printed, which often says why.
    if (app_ && HasFailure())
      std::fprintf(stderr, "the app's standard error so far:\n%s\n", app_->stderr_text().c_str());
  }
  static App& app() { return *app_; }
  static std::string ask(std::string_view line) { return app_->ask(line); }
  // Whether the app started (for a suite's own SetUpTestSuite that goes on after it).
  static bool app_started() { return app_ != nullptr; }

 private:
  static inline std::unique_ptr<App> app_;
  static inline std::string start_error_;
};

}  // namespace vendrel::test
