// The PATH import at start: fake login shells stand in for the user's.
#include "vendrel/app/path_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/test_env.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process_path.hpp"

namespace vendrel::app {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::write_script;

class PathImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-path");
    ASSERT_TRUE(dir);
    tmp_ = std::move(*dir);
  }
  // A fake login shell: a script with this body.
  std::string shell(const std::string& name, const std::string& body) {
    fs::path file = tmp_.path() / name;
    write_script(file, body);
    return file.string();
  }
  void TearDown() override {
    // What an import left pending is this process's for every later test.
    if (importing_) importing_->join();
    vn::process::set_pending_path({});
  }
  vn::TempDir tmp_;
  std::optional<std::jthread> importing_;
};

TEST(MarkerPath, OnlyTheFirstMarkerLineCounts) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"\n__TARROWIND_PATH__/usr/bin:/bin\n", "/usr/bin:/bin"},
      {"Welcome back!\n__TARROWIND_PATH__ is a greeting\n\n__TARROWIND_PATH__/opt/x\n", " is a greeting"},
      {"motd __TARROWIND_PATH__/not/at/start\n__TARROWIND_PATH__/a\n", "/a"},
      {"\n__TARROWIND_PATH__\n__TARROWIND_PATH__/later\n", std::nullopt},
      {"no marker at all\n", std::nullopt},
      {"", std::nullopt},
      {"__TARROWIND_PATH__/no/line/end", "/no/line/end"},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_path(c.output), c.path) << c.output;
}

TEST_F(PathImport, SourcesAreJoinedInOrderWithAbsoluteFirstOccurrencesOnly) {
  // Noise from start-up files comes before the marker, and the PATH holds relative, empty and
  // duplicate entries.
  std::string login = shell("login", R"(echo "Good morning"
printf '\n__TARROWIND_PATH__%s\n' "/shell/bin:.::relative/bin:/usr/bin:/shell/bin"
)");
  PathSources sources{
      .bundle_dirs = {"/res/node/bin", "/res/bin"},
      .login_shell = login,
      .old_path = "/usr/local/sbin:/usr/bin:.:/bin:",
      .extra_dirs = {"/home/u/.local/bin", "/usr/bin"},
  };
  EXPECT_EQ(build_path(sources),
            "/res/node/bin:/res/bin:/shell/bin:/usr/bin:/usr/local/sbin:/bin:/home/u/.local/bin");

  // Without a login shell (TERM set), the same minus the shell's entries.
  sources.login_shell.reset();
  EXPECT_EQ(build_path(sources), "/res/node/bin:/res/bin:/usr/local/sbin:/usr/bin:/bin:/home/u/.local/bin");
}

TEST_F(PathImport, AShellThatFailsGivesNoEntries) {
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"exits-nonzero", "printf '\\n__TARROWIND_PATH__/shell/bin\\n'; exit 1\n"},
      {"no-marker", "echo /shell/bin\n"},
      {"empty-remainder", "printf '\\n__TARROWIND_PATH__\\n'\n"},
  };
  for (const auto& c : cases) {
    PathSources sources{.login_shell = shell(c.name, c.body), .old_path = "/usr/bin"};
    EXPECT_EQ(build_path(sources), "/usr/bin") << c.name;
  }
  PathSources missing{.login_shell = (tmp_.path() / "no-such-shell").string(), .old_path = "/usr/bin"};
  EXPECT_EQ(build_path(missing), "/usr/bin");
}

TEST_F(PathImport, AHangingShellIsKilledAtTheLimitWithItsChildren) {
  const fs::path pid_file = tmp_.path() / "child.pid";
  std::string login = shell("hangs", "sleep 1000 &\necho $! > " + pid_file.string() + "\nwait\n");
  PathSources sources{
      .login_shell = login, .shell_limit = std::chrono::seconds(1), .old_path = "/usr/bin:/bin"};
  EXPECT_EQ(build_path(sources), "/usr/bin:/bin");
  std::ifstream in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(child); }, std::chrono::seconds(10)));
}

TEST_F(PathImport, TheShellIsAskedWithTheMarkerCommand) {
  // The arguments the shell receives, one per line.
  const fs::path args_file = tmp_.path() / "args";
  std::string login =
      shell("records", "printf '%s\\n' \"$@\" > " + args_file.string() + "\nshift\neval \"$1\"\n");
  PathSources sources{.login_shell = login, .old_path = ""};
  ScopedEnv env;
  env.set("PATH", "/from/login:/usr/bin:/bin");
  EXPECT_EQ(build_path(sources), "/from/login:/usr/bin:/bin");
  std::ifstream in(args_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "-ilc\nprintf '\\n__TARROWIND_PATH__%s\\n' \"$PATH\"\n");
}

TEST_F(PathImport, ImportSetsPathAndTheReadyFlagOnce) {
  const fs::path home = tmp_.path() / "home";
  fs::create_directories(home / ".local/bin");
  std::string login = shell("login", "printf '\\n__TARROWIND_PATH__/from/shell:/usr/bin\\n'\n");
  const std::string local_bin = (home / ".local/bin").string();
  const std::string usr_local = fs::is_directory("/usr/local/bin") ? ":/usr/local/bin" : "";

  ScopedEnv env;
  env.set("HOME", home.string())
      .set("VN_RESOURCES", (tmp_.path() / "no-resources").string())
      .set("SHELL", login)
      .set("TERM", std::nullopt)
      .set("PATH", "/usr/bin:/bin")
      .set("TARROWIND_PATH_READY", std::nullopt);
  importing_ = import_path();
  ASSERT_TRUE(importing_);
  // Children get the whole PATH; this process's own holds what was known without the shell.
  EXPECT_EQ(vn::process::search_path(), "/from/shell:/usr/bin:/bin:" + local_bin + usr_local);
  EXPECT_STREQ(std::getenv("PATH"), ("/usr/bin:/bin:" + local_bin + usr_local).c_str());
  EXPECT_STREQ(std::getenv("TARROWIND_PATH_READY"), "1");
  importing_->join();
  importing_.reset();
  vn::process::set_pending_path({});

  // With the flag present, even empty, nothing changes.
  env.set("TARROWIND_PATH_READY", "").set("PATH", ".:/odd");
  EXPECT_FALSE(import_path());
  EXPECT_STREQ(std::getenv("PATH"), ".:/odd");
  EXPECT_STREQ(std::getenv("TARROWIND_PATH_READY"), "");

  // With TERM set the login shell is not asked.
  env.set("TARROWIND_PATH_READY", std::nullopt).set("TERM", "xterm").set("PATH", "/usr/bin");
  EXPECT_FALSE(import_path());
  EXPECT_STREQ(std::getenv("PATH"), ("/usr/bin:" + local_bin + usr_local).c_str());
  EXPECT_FALSE(vn::process::path_pending());

  // Tool folders of the resources come first.
  fs::create_directories(tmp_.path() / "res/bin");
  env.set("TARROWIND_PATH_READY", std::nullopt).set("VN_RESOURCES", (tmp_.path() / "res").string());
  env.set("PATH", "/usr/bin");
  EXPECT_FALSE(import_path());
  EXPECT_STREQ(std::getenv("PATH"),
               ((tmp_.path() / "res/bin").string() + ":/usr/bin:" + local_bin + usr_local).c_str());
}

TEST_F(PathImport, TheStartGoesOnWhileTheLoginShellAnswers) {
  // The shell answers only once the test writes a line into its pipe.
  const fs::path gate = tmp_.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::string login = shell(
      "slow", "read line < " + gate.string() + "\nprintf '\\n__TARROWIND_PATH__/late/bin:/usr/bin\\n'\n");
  ScopedEnv env;
  env.set("HOME", (tmp_.path() / "home").string())
      .set("VN_RESOURCES", (tmp_.path() / "no-resources").string())
      .set("SHELL", login)
      .set("TERM", std::nullopt)
      .set("PATH", "/usr/bin:/bin")
      .set("TARROWIND_PATH_READY", std::nullopt);
  const std::string usr_local = fs::is_directory("/usr/local/bin") ? ":/usr/local/bin" : "";

  // Back before the shell could answer: the PATH known at once is set, the whole one is pending.
  importing_ = import_path();
  ASSERT_TRUE(importing_);
  EXPECT_STREQ(std::getenv("PATH"), ("/usr/bin:/bin" + usr_local).c_str());
  EXPECT_STREQ(std::getenv("TARROWIND_PATH_READY"), "1");
  EXPECT_TRUE(vn::process::path_pending());

  // A child started meanwhile waits for the shell's answer and gets its entries first.
  auto child = std::async(std::launch::async, [] {
    return vn::process::run(vn::process::Command({"sh", "-c", "printf '%s' \"$PATH\""}));
  });
  vn::Fd writer;
  ASSERT_TRUE(test::wait_for(
      [&] {
        writer = vn::Fd(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return bool(writer);
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(::write(writer.get(), "go\n", 3), 3);
  writer.reset();
  const std::string whole = "/late/bin:/usr/bin:/bin" + usr_local;
  auto out = child.get();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->out, whole);
  EXPECT_EQ(vn::process::search_path(), whole);
  EXPECT_FALSE(vn::process::path_pending());
}

}  // namespace
}  // namespace vendrel::app
