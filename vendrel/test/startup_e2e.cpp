// The workbench starts: the real executable on a private screen, read back through its control
// socket. The store is seeded with what a run that died mid-way leaves behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "support/app_fixture.hpp"
#include "support/test_env.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

// Ids of what the seed wrote, for the tests to find it again.
struct Seeded {
  std::map<std::string, int64_t> sessions;  // by name
  std::map<std::string, int64_t> cards;     // message ids by a name of the case
};
Seeded seeded;

void seed_a_crashed_run(vn_core::store::Store& store) {
  auto project = store.add_project("/nonexistent/repo", "repo", "main");
  auto bot = store.create_bot("Dispatcher", "dispatcher");
  ASSERT_TRUE(project && bot);
  const std::pair<const char*, SessionStatus> sessions[] = {
      {"was-running", SessionStatus::Running},   {"was-asking", SessionStatus::NeedsApproval},
      {"was-starting", SessionStatus::Starting}, {"was-ready", SessionStatus::Ready},
      {"was-failed", SessionStatus::Failed},
  };
  for (const auto& [name, status] : sessions) {
    auto id = store.create_session(*project, *bot, name, "a task", std::string("vn/") + name, "main",
                                   "/nonexistent/repo/.worktrees/" + std::string(name), "Claude Code");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(store.set_session_status(*id, status));
    seeded.sessions[name] = *id;
  }
  const int64_t s = seeded.sessions["was-running"];
  const std::tuple<const char*, const char*, const char*> cards[] = {
      {"approval-pending", "approval", "pending"}, {"approval-running", "approval", "running"},
      {"hands-pending", "needs_hands", "pending"}, {"pr-running", "pr_confirm", "running"},
      {"pr-denied", "pr_confirm", "denied"},       {"run-starting", "delegated", "starting"},
      {"run-running", "delegated", "running"},     {"run-background", "delegated", "background"},
      {"run-done", "delegated", "done"},           {"text-pending", "text", "pending"},
  };
  for (const auto& [name, kind, status] : cards) {
    vn::Json body = {{"engine", "Claude Code"}, {"status", status}, {"steps", vn::Json::array()}};
    auto id = store.add_message(s, "bot", kind, body);
    ASSERT_TRUE(id) << id.error();
    seeded.cards[name] = *id;
  }
  // An engine that waited for an approval; the session that was starting had only its bot at work.
  ASSERT_TRUE(store.add_message(seeded.sessions["was-asking"], "bot", "delegated",
                                vn::Json{{"engine", "Claude Code"}, {"status", "running"}}));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(s)));
}

class Startup : public AppTest<Startup> {
 public:
  static AppOptions app_options() { return {.seed = seed_a_crashed_run}; }
};

const vn::Json* find_by_id(const vn::Json& list, int64_t id) {
  for (const auto& item : list) {
    if (item.value("id", int64_t{-1}) == id) return &item;
  }
  return nullptr;
}

TEST_F(Startup, TheStateDocumentDescribesTheWindow) {
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(state->is_object());
  EXPECT_EQ((*state)["window"], "main");
  EXPECT_EQ((*state)["pid"], app().pid());
  EXPECT_EQ((*state)["selected"], seeded.sessions["was-running"]);
  EXPECT_EQ((*state)["breadcrumb"], "repo / was-running");
  // The keys come in their fixed order, first to last.
  ASSERT_GE(state->size(), 2u);
  EXPECT_EQ(state->begin().key(), "window");
  EXPECT_EQ((--state->end()).key(), "pid");
}

TEST_F(Startup, ActivateAndUnknownLines) {
  auto conn = app().connect();
  ASSERT_TRUE(conn) << conn.error();
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"activate", "ok"},
      {"activate and more words", "ok"},
      {"hello", "error unknown command"},
      {"action", "error unknown command"},
      {"action no_such_action", "error unknown action no_such_action"},
      {"action set_setup abc make", "error invalid id abc"},
  };
  for (const auto& c : cases) {
    auto reply = conn->ask(c.line);
    ASSERT_TRUE(reply) << c.line << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.line;
  }
}

TEST_F(Startup, WhatADeadRunLeftIsRepairedAtStart) {
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  const std::map<std::string, std::string> statuses = {
      {"was-running", "failed"}, {"was-asking", "failed"}, {"was-starting", "ready"},
      {"was-ready", "ready"},    {"was-failed", "failed"},
  };
  for (const auto& [name, status] : statuses) {
    const vn::Json* session = find_by_id((*state)["sessions"], seeded.sessions[name]);
    ASSERT_TRUE(session) << name;
    EXPECT_EQ((*session)["status"], status) << name;
  }
  const std::map<std::string, std::string> cards = {
      {"approval-pending", "expired"}, {"approval-running", "expired"}, {"hands-pending", "expired"},
      {"pr-running", "expired"},       {"pr-denied", "denied"},         {"run-starting", "failed"},
      {"run-running", "failed"},       {"run-background", "failed"},    {"run-done", "done"},
      {"text-pending", "pending"},
  };
  for (const auto& [name, status] : cards) {
    const vn::Json* card = find_by_id((*state)["messages"], seeded.cards[name]);
    ASSERT_TRUE(card) << name;
    EXPECT_EQ((*card)["body"]["status"], status) << name;
    // The body keeps its key order.
    EXPECT_EQ(vn::dump_json((*card)["body"]).substr(0, 10), "{\"engine\":") << name;
  }
  // One event for the session that was running; none for the one that was ready.
  EXPECT_EQ((*state)["events"], vn::Json::array({"Tarrowind restarted while the engine was running"}));
}

TEST_F(Startup, AClientHoldingItsConnectionDoesNotLockOthersOut) {
  auto idle = app().connect();
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_TRUE(idle->write("sta"));  // half a line, then silence
  for (int i = 0; i < 3; ++i) {
    auto reply = app().send("activate");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "ok");
  }
  auto rest = idle->ask("te");
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_TRUE(rest->starts_with("{\"window\":\"main\"")) << rest->substr(0, 100);
}

TEST_F(Startup, TheSocketIsPrivate) {
  struct stat st {};
  ASSERT_EQ(::lstat(app().socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try the socket as another user (setuid in a child)";
  // Another user may not even connect; the folders are opened to everyone so that nothing but
  // the socket itself stands in the way.
  for (fs::path p = app().socket_path().parent_path(); p != p.parent_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    ::chmod(p.c_str(), 0755);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes: 0 refused, 1 answered, 2 could not become another user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, app().socket_path().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(0);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::write(fd, "activate\n", 9);
    char buf[16];
    ::_exit(::read(fd, buf, sizeof buf) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another user was answered; 2: the child could not setuid";
  ::chmod(app().socket_path().parent_path().c_str(), 0700);
  ::chmod(app().root().c_str(), 0700);
}

TEST_F(Startup, ScreenshotOfTheFirstWindow) {
  auto drawn = app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); });
  ASSERT_TRUE(drawn) << drawn.error();
  const fs::path shot = app().artifact_dir() / "vendrel_startup.png";
  auto taken = app().screenshot(shot);
  ASSERT_TRUE(taken) << taken.error();
  std::printf("screenshot: %s\n", shot.c_str());
  // The 1440 by 900 window sits at the screen's top left over the black root window: its
  // corners show the window's background, and just past them the screen is bare.
  auto pixels = vn::process::run(
      vn::process::Command({"convert", shot.string(), "-format",
                            "%[hex:p{0,0}] %[hex:p{1439,899}] %[hex:p{1440,0}] %[hex:p{0,900}]", "info:-"}));
  ASSERT_TRUE(pixels && pixels->status.success()) << (pixels ? pixels->err : pixels.error().full());
  std::istringstream words(pixels->out);
  std::string top_left, bottom_right, right_of, below;
  words >> top_left >> bottom_right >> right_of >> below;
  EXPECT_NE(top_left, "000000");
  EXPECT_EQ(top_left, bottom_right);
  EXPECT_EQ(right_of, "000000");
  EXPECT_EQ(below, "000000");
}

// The archive library (and the compressors, XML and Unicode libraries it needs) is loaded the
// first time an engine's archive is read, not at every start: loading it cost the first frame.
TEST_F(Startup, TheArchiveLibraryWaitsForTheFirstArchive) {
  auto drawn = app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); });
  ASSERT_TRUE(drawn) << drawn.error();
  std::ifstream maps(fmt::format("/proc/{}/maps", app().pid()));
  ASSERT_TRUE(maps) << "no memory map of the workbench";
  size_t lines = 0;
  for (std::string line; std::getline(maps, line); ++lines) {
    EXPECT_EQ(line.find("libarchive"), std::string::npos) << line;
  }
  EXPECT_GT(lines, 0u);
}

// An app of its own: its socket path holds the socket of a run that was killed.
TEST(StartupStaleSocket, AStaleSocketIsReplaced) {
  AppOptions options;
  options.prepare = [](const App& app) {
    vn::Fd old(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, app.socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closed without a listen: whoever connects is refused, as after a crash.
  };
  auto app = App::start(options);
  ASSERT_TRUE(app) << app.error();
  auto reply = (*app)->send("activate");
  ASSERT_TRUE(reply) << reply.error() << "\n" << (*app)->stderr_text();
  EXPECT_EQ(*reply, "ok");
  EXPECT_EQ((*app)->stderr_text().find("control socket disabled"), std::string::npos)
      << (*app)->stderr_text();
}

// Started from the desktop (no TERM), the workbench asks the user's login shell for its PATH: the
// window answers before the shell has, and an engine whose program only the shell's PATH holds is
// found once it has.
TEST(StartupLoginShell, TheWindowDoesNotWaitForTheLoginShellsPath) {
  auto dir = vn::TempDir::create("vn-login-shell");
  ASSERT_TRUE(dir);
  const fs::path tools = dir->path() / "tools";
  const fs::path gate = dir->path() / "gate";
  fs::create_directories(tools);
  write_script(tools / "vn-late-engine", "exit 0\n");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The shell answers once the test writes a line into its pipe.
  write_script(dir->path() / "login-shell",
               fmt::format("read line < {}\nprintf '\\n__TARROWIND_PATH__{}:%s\\n' \"$PATH\"\n", gate.string(),
                           tools.string()));
  AppOptions options;
  options.env = {{"TARROWIND_PATH_READY", std::nullopt},
                 {"TERM", std::nullopt},
                 {"SHELL", (dir->path() / "login-shell").string()}};
  options.prepare = [](const App& app) {
    const fs::path config = app.root() / "config" / "vendrel" / "config.toml";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[[engines]]\nname = \"Late\"\ncommand = \"vn-late-engine\"\n";
  };
  auto app = App::start(options);
  ASSERT_TRUE(app) << app.error();
  auto late_installed = [](const vn::Json& s) {
    for (const auto& e : s["engines"]) {
      if (e["name"] == "Late") return e["installed"] == true;
    }
    return false;
  };
  auto before = (*app)->state();
  ASSERT_TRUE(before) << before.error() << "\n" << (*app)->stderr_text();
  EXPECT_FALSE(late_installed(*before)) << before->dump();

  vn::Fd writer;
  ASSERT_TRUE(wait_for(
      [&] {
        writer = vn::Fd(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return bool(writer);
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(::write(writer.get(), "go\n", 3), 3);
  writer.reset();
  auto after = (*app)->wait_until(late_installed, std::chrono::seconds(30));
  EXPECT_TRUE(after) << after.error() << "\n" << (*app)->stderr_text();
}

// With no display to open the window on, the workbench says which display it tried and how to run
// it, and ends with status 1 (no window, no socket left behind).
TEST(StartupNoDisplay, TheMessageNamesTheDisplayTriedAndWhatToDo) {
  auto dir = vn::TempDir::create("vn-no-display");
  ASSERT_TRUE(dir);
  const std::string unserved = ":4242";
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X4242")) << "display " << unserved << " is served here";
  const std::string how = ". Run it in a desktop session, or without one under a virtual X server: xvfb-run -a vendrel";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Tarrowind could not open its window: no display is set (DISPLAY and WAYLAND_DISPLAY are empty)" + how},
      {unserved, "Tarrowind could not open its window: nothing answers on X display :4242" + how},
  };
  for (const auto& [display, said] : cases) {
    const fs::path root = dir->path() / (display ? "x" : "none");
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    vn::process::Command cmd({vendrel_binary().string()});
    cmd.set_env("HOME", root.string())
        .set_env("XDG_CONFIG_HOME", (root / "config").string())
        .set_env("XDG_DATA_HOME", (root / "share").string())
        .set_env("XDG_CACHE_HOME", (root / "cache").string())
        .set_env("XDG_STATE_HOME", (root / "state").string())
        .set_env("XDG_RUNTIME_DIR", (root / "run").string())
        .set_env("VN_DATA_DIR", (root / "data").string())
        .set_env("VN_CACHE_DIR", (root / "vn-cache").string())
        .set_env("VN_CONTROL_SOCKET", (root / "run" / "control.sock").string())
        .set_env("TARROWIND_PATH_READY", "1")
        .set_env("DBUS_SESSION_BUS_ADDRESS", "disabled:")
        .unset_env("WAYLAND_DISPLAY")
        .unset_env("GDK_BACKEND");
    if (display) {
      cmd.set_env("DISPLAY", *display);
    } else {
      cmd.unset_env("DISPLAY");
    }
    cmd.new_group = true;
    vn::process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto ran = vn::process::run(std::move(cmd), options);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->status.code, 1) << ran->status.describe();
    EXPECT_NE(ran->err.find(said + "\n"), std::string::npos) << ran->err;
    EXPECT_FALSE(fs::exists(root / "run" / "control.sock"));
  }
}

}  // namespace
}  // namespace vendrel::test
