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

struct PathCase {
  const char* what;
  std::optional<std::string> socket, runtime, tmpdir;
  std::string want;
};

TEST(ControlSocketPath, PrefersTheVariableThenThePrivateRuntimeFolder) {
  const std::string own = fmt::format("vendrel-{}", ::geteuid());
  const std::vector<PathCase> cases = {
      {"variable wins", "/x/y.sock", "/run/user/1", "/var/t", "/x/y.sock"},
      {"empty variable is the empty path", "", "/run/user/1", "/var/t", ""},
      {"relative variable unchanged", "rel.sock", std::nullopt, std::nullopt, "rel.sock"},
      {"runtime folder", std::nullopt, "/run/user/1", "/var/t", "/run/user/1/vendrel-control.sock"},
      {"relative runtime folder is ignored", std::nullopt, "run", "/var/t",
       "/var/t/" + own + "/vendrel-control.sock"},
      {"empty runtime folder is ignored", std::nullopt, "", "/var/t",
       "/var/t/" + own + "/vendrel-control.sock"},
      {"temporary folder", std::nullopt, std::nullopt, "/var/t", "/var/t/" + own + "/vendrel-control.sock"},
      {"empty TMPDIR", std::nullopt, std::nullopt, "", "/tmp/" + own + "/vendrel-control.sock"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "/tmp/" + own + "/vendrel-control.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv socket("VN_CONTROL_SOCKET", c.socket);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(vn_core::control::socket_path().string(), c.want);
  }
}

// Without a runtime folder the socket's folder is ours alone: made 0700, and one found there
// already is used only when it is a real folder of this user closed to others.
TEST(ControlSocketPath, TheTemporaryFolderGetsAPrivateFolderOfOursNoOneElsesMayStandIn) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  ScopedEnv socket("VN_CONTROL_SOCKET", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp->path().string());
  const auto folder = vn_core::control::private_temp_folder();
  ASSERT_EQ(folder.parent_path(), tmp->path());

  struct Case {
    const char* what;
    std::function<void()> before;  // what stands at the folder's name before the start
    std::string error;             // empty: the socket path is given
  };
  const auto name = folder.native();
  const std::vector<Case> cases = {
      {"nothing there", [] {}, ""},
      {"our own private folder", [&] { ::mkdir(name.c_str(), 0700); }, ""},
      {"our folder open to others",
       [&] {
         ::mkdir(name.c_str(), 0700);
         ::chmod(name.c_str(), 0777);
       },
       name + " is open to other users (mode 777)"},
      {"a file", [&] { (void)vn::write_file_atomic(folder, "x", 0600); }, name + " is not a folder"},
      {"a link to a private folder",
       [&] {
         ::mkdir((name + "-real").c_str(), 0700);
         ::symlink((name + "-real").c_str(), name.c_str());
       },
       name + " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::remove_all(name + "-real", ec);
    c.before();
    auto path = vn_core::control::prepare_socket_path();
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().full();
      EXPECT_EQ(*path, folder / "vendrel-control.sock");
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().full(), c.error);
    }
  }

  // A folder of another user (made so by root) is refused even when closed to others.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
  ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
  auto path = vn_core::control::prepare_socket_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().full(), name + " belongs to another user (uid 65534)");
}

}  // namespace
