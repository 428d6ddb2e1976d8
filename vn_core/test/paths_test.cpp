#include "vn_core/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or unsets a variable for one scope, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, DataDirFollowsTheEnvironment) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt vn_data_dir, xdg_data_home, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/srv/state", "/x/data", "/home/u", "/srv/state"},
      {"relative/dir", std::nullopt, "/home/u", "relative/dir"},
      {"", "/x/data", "/home/u", ""},
      {std::nullopt, "/x/data", "/home/u", "/x/data/vendrel"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/vendrel"},
      {std::nullopt, "not/absolute", "/home/u", "/home/u/.local/share/vendrel"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/vendrel"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/.local/share/vendrel"},
      {std::nullopt, "/x/data", std::nullopt, "/x/data/vendrel"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("VN_DATA_DIR", c.vn_data_dir), b("XDG_DATA_HOME", c.xdg_data_home), h("HOME", c.home);
    EXPECT_EQ(vn_core::paths::data_dir().string(), c.expected)
        << "VN_DATA_DIR=" << c.vn_data_dir.value_or("(unset)")
        << " XDG_DATA_HOME=" << c.xdg_data_home.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
  }
}

}  // namespace
