/*
 * Checks how the data folder and the resource folder are derived from environment variables. Each
 * test sets the variables through scoped objects and asks for the paths while those are still
 * alive, then compares the result with a path worked out by hand.
 */
#include "vn_core/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/passwd_home.hpp"
#include "support/scoped_env.hpp"
#include "vn_base/fs.hpp"

namespace {

TEST(Paths, DataDirFollowsTheEnvironment) {
  using Opt = std::optional<std::string>;
  // Without HOME, never a place under /tmp that another user may have made first.
  const std::string home = passwd_home() + "/.local/share/vendrel";
  struct Case {
    Opt vn_data_dir, xdg_data_home, home;
    std::string expected;
  };
  // An unset variable, nullopt, differs from an empty one. An empty VN_DATA_DIR still wins and
  // gives an empty path, and a relative one is used as it stands. XDG_DATA_HOME is passed over for
  // HOME when it is empty or not absolute. Only the paths derived from the last two get the
  // vendrel folder added.
  const std::vector<Case> cases = {
      {"/srv/state", "/x/data", "/home/u", "/srv/state"},
      {"relative/dir", std::nullopt, "/home/u", "relative/dir"},
      {"", "/x/data", "/home/u", ""},
      {std::nullopt, "/x/data", "/home/u", "/x/data/vendrel"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/vendrel"},
      {std::nullopt, "not/absolute", "/home/u", "/home/u/.local/share/vendrel"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/vendrel"},
      {std::nullopt, std::nullopt, std::nullopt, home},
      {std::nullopt, std::nullopt, "", home},
      {std::nullopt, "/x/data", std::nullopt, "/x/data/vendrel"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("VN_DATA_DIR", c.vn_data_dir), b("XDG_DATA_HOME", c.xdg_data_home), h("HOME", c.home);
    EXPECT_EQ(vn_core::paths::data_dir().string(), c.expected)
        << "VN_DATA_DIR=" << c.vn_data_dir.value_or("(unset)")
        << " XDG_DATA_HOME=" << c.xdg_data_home.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
  }
}

TEST(Paths, ResourcesComeFromTheVariableFirst) {
  auto dir = vn::TempDir::create("vn-res");
  ASSERT_TRUE(dir);
  const std::filesystem::path tmp = dir->path();
  std::filesystem::create_directories(tmp / "res/node/bin");
  {
    ScopedEnv res("VN_RESOURCES", (tmp / "res").string());
    EXPECT_EQ(vn_core::paths::resources_dir(), tmp / "res");
    // The name is joined to the resource folder and returned only if the result exists. Nothing is
    // searched for deeper down: "bin" exists under node but not directly under res, so it gives
    // nothing.
    EXPECT_EQ(vn_core::paths::resource_path("node/bin"), tmp / "res/node/bin");
    EXPECT_EQ(vn_core::paths::resource_path("bin"), std::nullopt);
  }
  // The variable wins even when it names nothing; then no resource exists.
  ScopedEnv res("VN_RESOURCES", (tmp / "nowhere").string());
  EXPECT_EQ(vn_core::paths::resources_dir(), tmp / "nowhere");
  EXPECT_EQ(vn_core::paths::resource_path("node/bin"), std::nullopt);
}

}  // namespace
