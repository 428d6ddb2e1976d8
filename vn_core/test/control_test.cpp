#include "vn_core/control.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/scoped_env.hpp"
#include "vn_base/fs.hpp"

namespace {

using vn_core::control::ControlCommand;
using Cmd = std::optional<ControlCommand>;

Cmd send(std::string text) {
  return ControlCommand{ControlCommand::Send{std::move(text)}};
}
Cmd action(std::string text) {
  return ControlCommand{ControlCommand::Action{std::move(text)}};
}
const Cmd kState = ControlCommand{ControlCommand::State{}};
const Cmd kActivate = ControlCommand{ControlCommand::Activate{}};

TEST(ControlParse, ReadsEachLineForm) {
  const std::vector<std::pair<std::string, Cmd>> cases = {
      {"state", kState},
      {"state with anything after", kState},
      {"State", std::nullopt},
      {"STATE", std::nullopt},
      {"activate", kActivate},
      {"activate now please", kActivate},
      {"action select_session", action("select_session")},
      {"action   select_session  42  7  ", action("select_session  42  7")},
      {"action \u00a0open_settings\u3000", action("open_settings")},
      {"action", std::nullopt},
      {"action    ", std::nullopt},
      {"send", send("")},
      {"send ", send("")},
      {"send hello world", send("hello world")},
      {"send  two", send(" two")},
      {"send a\\nb\\tc\\e[1m", send("a\nb\tc\x1b[1m")},
      {"send\tx", std::nullopt},  // only a space separates the word
      {" state", std::nullopt},   // the empty word
      {"", std::nullopt},
      {"quit", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(vn_core::control::parse(line), want);
  }
}

TEST(ControlUnescape, ReplacesKnownEscapesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\\\\", "\\"},
      {"\\e", "\x1b"},
      {"\\n\\r\\t", "\n\r\t"},
      {"\\q", "\\q"},
      {"\\N", "\\N"},
      {"end\\", "end\\"},
      {"\\", "\\"},
      {"\\\\n", "\\n"},     // escapes do not chain
      {"\\\\\\n", "\\\n"},  // an escaped backslash, then a line feed
      {"\\é", "\\é"},
      {"a\\\\\\", "a\\\\"},  // escaped backslash, then a lone final one
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(vn_core::control::unescape(in), want);
  }
}

// The folders a test gives the workbench: a runtime folder, a home folder (both 0700) and a data
// folder not made yet, all in a private temp folder.
struct Folders {
  vn::TempDir tmp = *vn::TempDir::create();
  std::string run = (tmp.path() / "run").native();
  std::string home = (tmp.path() / "home").native();
  std::string data = (tmp.path() / "home" / "data").native();
  Folders() {
    ::mkdir(run.c_str(), 0700);
    ::mkdir(home.c_str(), 0700);
  }
};

struct PathCase {
  const char* what;
  std::optional<std::string> socket, runtime;
  std::function<void(const Folders&)> before;  // what stands in the folders before the start
  std::function<std::string(const Folders&)> want;
};

// Without the variable, the socket goes where no other user can create names: the runtime folder,
// else the data folder, else the home folder, each only when it is this user's alone and the path
// fits a socket address; else nowhere.
TEST(ControlSocketPath, GoesWhereOnlyThisUserCanCreateNames) {
  const std::string sock = "/vendrel-control.sock";
  const std::string long_name(120, 'd');
  const std::vector<PathCase> cases = {
      {"variable wins", "/x/y.sock", "/run/user/1", [](auto&) {}, [](auto&) { return std::string("/x/y.sock"); }},
      {"empty variable is the empty path", "", "/run/user/1", [](auto&) {}, [](auto&) { return std::string(); }},
      {"relative variable unchanged", "rel.sock", std::nullopt, [](auto&) {},
       [](auto&) { return std::string("rel.sock"); }},
      {"runtime folder", std::nullopt, "", [](auto&) {}, [&](const Folders& f) { return f.run + sock; }},
      {"no runtime folder: the data folder, made later", std::nullopt, std::nullopt, [](auto&) {},
       [&](const Folders& f) { return f.data + sock; }},
      {"relative runtime folder is ignored", std::nullopt, "run", [](auto&) {},
       [&](const Folders& f) { return f.data + sock; }},
      {"runtime folder open to others", std::nullopt, "", [](const Folders& f) { ::chmod(f.run.c_str(), 0777); },
       [&](const Folders& f) { return f.data + sock; }},
      {"data folder writable by its group", std::nullopt, std::nullopt,
       [](const Folders& f) {
         ::mkdir(f.data.c_str(), 0700);
         ::chmod(f.data.c_str(), 0770);
       },
       [](const Folders& f) { return f.home + "/.vendrel-control.sock"; }},
      {"data folder is a file", std::nullopt, std::nullopt,
       [](const Folders& f) { (void)vn::write_file_atomic(f.data, "x", 0600); },
       [](const Folders& f) { return f.home + "/.vendrel-control.sock"; }},
      {"data folder too long for a socket address", std::nullopt, std::nullopt,
       [&](const Folders&) { ::setenv("VN_DATA_DIR", ("/tmp/" + long_name).c_str(), 1); },
       [](const Folders& f) { return f.home + "/.vendrel-control.sock"; }},
      {"nowhere", std::nullopt, std::nullopt,
       [](const Folders& f) {
         ::mkdir(f.data.c_str(), 0777);
         ::chmod(f.data.c_str(), 0777);
         ::chmod(f.home.c_str(), 0777);
       },
       [](auto&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folders f;
    ScopedEnv socket("VN_CONTROL_SOCKET", c.socket);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime && c.runtime->empty() ? f.run : c.runtime);
    ScopedEnv home("HOME", f.home);
    ScopedEnv data("VN_DATA_DIR", f.data);
    c.before(f);
    EXPECT_EQ(vn_core::control::socket_path().string(), c.want(f));
    auto prepared = vn_core::control::prepare_socket_path();
    if (c.want(f).empty() && !c.socket) {
      ASSERT_FALSE(prepared);
      EXPECT_TRUE(prepared.error().full().starts_with(
          "no folder that only this user can write has room for it: XDG_RUNTIME_DIR is not set; "))
          << prepared.error().full();
      EXPECT_NE(prepared.error().full().find(f.data + " is open to other users (mode 777)"), std::string::npos);
    } else {
      ASSERT_TRUE(prepared) << prepared.error().full();
      EXPECT_EQ(prepared->string(), c.want(f));
    }
  }
}

// A folder that another local user made first at any name in the temporary folder does not matter
// any more; one that another user owns in the places themselves is passed over.
TEST(ControlSocketPath, AFolderOfAnotherUserIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  Folders f;
  ScopedEnv socket("VN_CONTROL_SOCKET", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", f.tmp.path().string());
  ScopedEnv home("HOME", f.home);
  ScopedEnv data("VN_DATA_DIR", f.data);
  // Taken first by uid 65534, as the old place was.
  const auto taken = f.tmp.path() / fmt::format("vendrel-{}", ::geteuid());
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  auto path = vn_core::control::prepare_socket_path();
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(*path, std::filesystem::path(f.data) / "vendrel-control.sock");
  struct stat st {};
  ASSERT_EQ(::stat(f.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The data folder made by another user, closed to others: not ours, so the home folder.
  std::filesystem::remove_all(f.data);
  ASSERT_EQ(::mkdir(f.data.c_str(), 0700), 0);
  ASSERT_EQ(::chown(f.data.c_str(), 65534, 65534), 0);
  path = vn_core::control::prepare_socket_path();
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(*path, std::filesystem::path(f.home) / ".vendrel-control.sock");
  // The runtime folder of another user is passed over too.
  const auto run = f.tmp.path() / "run";
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  ScopedEnv other_run("XDG_RUNTIME_DIR", run.string());
  EXPECT_EQ(vn_core::control::socket_path(), std::filesystem::path(f.home) / ".vendrel-control.sock");
}

}  // namespace
