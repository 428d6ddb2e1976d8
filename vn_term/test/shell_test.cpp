/*
 * Tests integration_env() and zsh_dir() against real folders on disk: the variables handed to the
 * shell, the files written for it, and the cache folders that are refused. Each test first makes a
 * CacheDir, which points VN_CACHE_DIR into a temporary folder and clears ZDOTDIR; the test then
 * changes the environment or the folder, calls one of the two functions, and compares the pairs,
 * files or error it gets. The environment, working directory and umask belong to the whole
 * process, so a test that makes no CacheDir would see what an earlier one left set.
 */
#include "vn_term/shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "vn_base/fs.hpp"

namespace fs = std::filesystem;
using namespace vn_term::shell;

namespace {

// `tmp` must stay declared before `cache`, whose initializer reads its path. The cache folder is
// only named here, not created, so a test can tell whether the code under test made it.
struct CacheDir {
  vn::TempDir tmp = *vn::TempDir::create("vn-shell-test");
  fs::path cache = tmp.path() / "cache";
  CacheDir() {
    ::setenv("VN_CACHE_DIR", cache.c_str(), 1);
    ::unsetenv("ZDOTDIR");
  }
  fs::path dir() const { return cache / "shell" / "zsh"; }
};

TEST(ShellIntegration, OnlyAProgramNamedZshIsIntegrated) {
  CacheDir c;
  // The last path component must be exactly "zsh": "zsh5" and "zsh-5.9" fail on the extra
  // characters, and "/bin/zsh/" has nothing after its last slash. Such a program gives an empty
  // list, not an error.
  for (const char* program : {"/bin/bash", "/usr/bin/zsh5", "zsh-5.9", "/bin/zsh/", "", "sh"}) {
    SCOPED_TRACE(program);
    auto env = integration_env(program);
    ASSERT_TRUE(env) << fmt::format("{:#}", env.error());
    EXPECT_TRUE(env->empty());
  }
  EXPECT_FALSE(fs::exists(c.cache));  // nothing was touched on disk
  for (const char* program : {"/bin/zsh", "zsh", "/opt/tools/bin/zsh"}) {
    SCOPED_TRACE(program);
    auto env = integration_env(program);
    ASSERT_TRUE(env) << fmt::format("{:#}", env.error());
    EXPECT_EQ(env->size(), 2u);
  }
}

TEST(ShellIntegration, FilesLandInTheCacheFolderAndNameTheVariables) {
  CacheDir c;
  auto env = integration_env("/usr/bin/zsh");
  ASSERT_TRUE(env) << fmt::format("{:#}", env.error());
  EXPECT_EQ(*env, (EnvPairs{{"ZDOTDIR", c.dir().string()},
                            {"VN_SHELL_INTEGRATION", (c.dir() / "vendrel.zsh").string()}}));
  EXPECT_EQ(*vn::read_file(c.dir() / ".zshenv"), zshenv_text());
  EXPECT_EQ(*vn::read_file(c.dir() / "vendrel.zsh"), script_text());

  // The user's own ZDOTDIR (even an empty one) is handed on.
  for (const char* user : {"/home/u/.config/zsh", ""}) {
    ::setenv("ZDOTDIR", user, 1);
    // A ZDOTDIR that is set but empty still adds the third pair; only an unset one, as in the call
    // above, leaves two.
    auto with_user = integration_env("zsh");
    ASSERT_TRUE(with_user);
    ASSERT_EQ(with_user->size(), 3u);
    EXPECT_EQ((*with_user)[2], (std::pair<std::string, std::string>{"VN_USER_ZDOTDIR", user}));
  }
}

TEST(ShellIntegration, CacheFolderComesFromTheEnvironment) {
  CacheDir c;
  fs::path home = c.tmp.path() / "home", xdg = c.tmp.path() / "xdg";
  struct Case {
    // nullopt means the variable is unset for that row, which differs from setting it to an empty
    // string.
    const char* what;
    std::optional<std::string> vn_cache_dir, xdg_cache_home;
    fs::path want;
  } cases[] = {
      {"VN_CACHE_DIR wins", c.cache.string(), xdg.string(), c.cache},
      {"XDG_CACHE_HOME", std::nullopt, xdg.string(), xdg / "vendrel"},
      {"a relative XDG_CACHE_HOME is ignored", std::nullopt, "rel", home / ".cache" / "vendrel"},
      {"HOME", std::nullopt, std::nullopt, home / ".cache" / "vendrel"},
  };
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Both variables are set or cleared for each row; otherwise the VN_CACHE_DIR from CacheDir or
    // from the first row would win in the later ones.
    auto set = [](const char* name, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("VN_CACHE_DIR", k.vn_cache_dir);
    set("XDG_CACHE_HOME", k.xdg_cache_home);
    auto dir = zsh_dir();
    ASSERT_TRUE(dir) << fmt::format("{:#}", dir.error());
    EXPECT_EQ(*dir, k.want / "shell" / "zsh");
    // zsh_dir() writes the files as well as naming their folder.
    EXPECT_TRUE(fs::is_regular_file(*dir / "vendrel.zsh"));
  }
}

TEST(ShellIntegration, RelativeCacheFolderIsHandedOnAbsolute) {
  CacheDir c;
  // The shell starts in another folder: a relative ZDOTDIR would miss the files there.
  fs::path old_cwd = fs::current_path();
  fs::current_path(c.tmp.path());
  ::setenv("VN_CACHE_DIR", "rel cache", 1);
  auto env = integration_env("zsh");
  // Restored before the first ASSERT, which returns from the test on failure and would leave later
  // tests running in the temporary folder.
  fs::current_path(old_cwd);
  ASSERT_TRUE(env) << fmt::format("{:#}", env.error());
  fs::path want = c.tmp.path() / "rel cache" / "shell" / "zsh";
  EXPECT_EQ(*env, (EnvPairs{{"ZDOTDIR", want.string()},
                            {"VN_SHELL_INTEGRATION", (want / "vendrel.zsh").string()}}));
  EXPECT_EQ(*vn::read_file(want / ".zshenv"), zshenv_text());
}

TEST(ShellIntegration, FilesAreWrittenOnlyWhenTheirTextDiffers) {
  CacheDir c;
  auto dir = zsh_dir();
  ASSERT_TRUE(dir) << fmt::format("{:#}", dir.error());
  fs::path env_file = *dir / ".zshenv", script = *dir / "vendrel.zsh";
  // Two days back, so that a rewrite shows as a changed time however coarse the file system's
  // clock is.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(env_file, old_time);
  ASSERT_TRUE(vn::write_file_atomic(script, "# changed by hand\n"));
  // Has to follow the write above, which gives the file a fresh time of its own.
  fs::last_write_time(script, old_time);

  ASSERT_TRUE(zsh_dir());
  EXPECT_EQ(fs::last_write_time(env_file), old_time);  // current: left alone
  EXPECT_NE(fs::last_write_time(script), old_time);
  EXPECT_EQ(*vn::read_file(script), script_text());
}

TEST(ShellIntegration, UnusableCacheFolderIsAnError) {
  CacheDir c;
  ASSERT_TRUE(vn::write_file_atomic(c.tmp.path() / "plain-file", "x"));
  ::setenv("VN_CACHE_DIR", (c.tmp.path() / "plain-file").c_str(), 1);
  auto env = integration_env("zsh");
  ASSERT_FALSE(env);
  // The message names the whole folder that was to be created, while the system's reason is kept
  // apart as the cause.
  EXPECT_EQ(env.error().message(),
            fmt::format("create {}", (c.tmp.path() / "plain-file/shell/zsh").string()));
  EXPECT_EQ(env.error().cause(), "Not a directory");
}

// A user whose umask lets the group write (002, usual where each user has a group of their own)
// still gets the integration: the cache folder is made the user's alone.
TEST(ShellIntegration, ACacheFolderMadeUnderAGroupUmaskIsTheUsersAlone) {
  CacheDir c;
  // Under 002 a folder requested with 0777 would come out as 0775, writable by the group, which is
  // a mode the next test expects to be refused. The old mask is put back before any ASSERT can
  // return.
  const mode_t before = ::umask(002);
  auto env = integration_env("zsh");
  ::umask(before);
  ASSERT_TRUE(env) << fmt::format("{:#}", env.error());
  struct stat st {};
  ASSERT_EQ(::stat(c.cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(c.dir() / "vendrel.zsh"));
}

// The shell runs the files in the cache folder: they come only from a folder of the user's own
// that no one else can write, and nothing is written into any other.
TEST(ShellIntegration, ACacheFolderOthersCanWriteIsRefused) {
  CacheDir c;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // 0: this user's (the tests run as root where owners are changed)
    // A format string whose {} becomes the cache folder's path; being chosen at run time, it needs
    // fmt::runtime below.
    std::string refused;
  } cases[] = {
      {"writable by all", 0777, 0, "{} is open to other users (mode 777)"},
      {"writable by its group", 0770, 0, "{} is open to other users (mode 770)"},
      {"another user's", 0755, 65534, "{} belongs to another user (uid 65534)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Only root can give a folder away, so this row is skipped for other users.
    if (k.owner != 0 && ::geteuid() != 0) continue;
    fs::remove_all(c.cache);
    ASSERT_EQ(::mkdir(c.cache.c_str(), 0700), 0);
    // mkdir() filters its mode through the umask (0777 under 022 gives 0755), so chmod() sets the
    // exact bits.
    ASSERT_EQ(::chmod(c.cache.c_str(), k.mode), 0);
    if (k.owner != 0) {
      ASSERT_EQ(::chown(c.cache.c_str(), k.owner, k.owner), 0);
    }
    auto env = integration_env("zsh");
    ASSERT_FALSE(env);
    EXPECT_EQ(fmt::format("{:#}", env.error()), fmt::format(fmt::runtime(k.refused), c.cache.string()));
    EXPECT_FALSE(fs::exists(c.dir() / "vendrel.zsh"));
  }
}

}  // namespace
