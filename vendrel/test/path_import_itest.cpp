// The PATH import against real login shells whose start-up files greet and change PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.hpp"
#include "vendrel/app/path_import.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::app {
namespace {

namespace fs = std::filesystem;

TEST(LoginShellPath, RealShellsPrintTheirPathAfterTheirGreeting) {
  struct Case {
    std::string shell;
    // Start-up files in HOME (and ZDOTDIR for zsh).
    std::vector<std::pair<std::string, std::string>> files;
  };
  // Each shell gets one entry put in front by its login file and one added behind by its
  // interactive file, so the two ends of the result show that both were read. A login bash does
  // not read .bashrc by itself, hence the line that sources it.
  const Case cases[] = {
      {"/usr/bin/zsh",
       {{".zprofile", "export PATH=\"/from/profile:$PATH\"\n"},
        {".zshrc", "echo 'Welcome to zsh'\nprint -P '%F{green}ready%f'\nexport PATH=\"$PATH:/from/rc\"\n"}}},
      {"/bin/bash",
       {{".bash_profile", "export PATH=\"/from/profile:$PATH\"\n. ~/.bashrc\n"},
        {".bashrc", "echo 'Welcome to bash'\nexport PATH=\"$PATH:/from/rc\"\n"}}},
  };
  for (const auto& c : cases) {
    // A missing shell fails the test, yet the loop still tries the other one.
    if (!fs::exists(c.shell)) {
      ADD_FAILURE() << c.shell << " is not installed";
      continue;
    }
    auto home = vn::TempDir::create("vn-login");
    ASSERT_TRUE(home);
    for (const auto& [name, text] : c.files) test::write_file(home->path() / name, text);
    test::ScopedEnv env;
    // zsh prefers ZDOTDIR to HOME, so an inherited value would bypass the files written above.
    env.set("HOME", home->path().string())
        .set("ZDOTDIR", home->path().string())
        .set("PATH", "/usr/bin:/bin")
        .set("ENV", std::nullopt)
        .set("BASH_ENV", std::nullopt);
    auto path = login_shell_path(c.shell, kLoginShellLimit);
    ASSERT_TRUE(path) << c.shell;
    EXPECT_TRUE(path->starts_with("/from/profile:")) << c.shell << ": " << *path;
    EXPECT_TRUE(path->ends_with(":/from/rc")) << c.shell << ": " << *path;
    // Searched for anywhere, since system-wide start-up files may rearrange the middle.
    EXPECT_NE(path->find("/usr/bin"), std::string::npos) << c.shell << ": " << *path;
  }
}

}  // namespace
}  // namespace vendrel::app
