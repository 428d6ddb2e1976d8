// Secrets against a real Secret Service: each test runs its own private session bus (no service
// files, so nothing is started behind our back) and, where asked, an unlocked gnome-keyring-daemon
// with its keyrings in a temporary home.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/secrets.hpp"
#include "vn_core/test/support/private_bus.hpp"

namespace {

namespace secrets = vn_core::secrets;

using vn_core::test::PrivateBus;


TEST(Secrets, StoresReadsReplacesAndDeletesInTheKeyring) {
  auto bus = PrivateBus::start(true);
  ASSERT_TRUE(bus) << fmt::format("{:#}", bus.error());

  struct Case {
    std::string account;
    std::string value;
    std::string read_back;
  };
  const std::vector<Case> cases = {
      {"mcp/1/github/header:Authorization", "Bearer abc123", "Bearer abc123"},
      {"mcp/global/café ☕/env:API_KEY", "ünïcödé value", "ünïcödé value"},
      {"empty", "", ""},
      {"trailing", "token\n\n\n", "token"},
      {"crlf", "token\r\n", "token\r"},
      {"inner", "line one\nline two \n", "line one\nline two "},
      {"json", R"({"access_token":"a","refresh_token":null})",
       R"({"access_token":"a","refresh_token":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(secrets::get(c.account), std::nullopt);
    auto stored = secrets::set(c.account, c.value);
    ASSERT_TRUE(stored) << fmt::format("{:#}", stored.error());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(secrets::get(c.account), std::optional<std::string>(c.read_back));
    EXPECT_EQ(bus->count_entries(c.account), 1);
  }

  // Storing again replaces the one entry.
  ASSERT_TRUE(secrets::set("mcp/1/github/header:Authorization", "Bearer second"));
  EXPECT_EQ(secrets::get("mcp/1/github/header:Authorization"), "Bearer second");
  EXPECT_EQ(bus->count_entries("mcp/1/github/header:Authorization"), 1);

  // Account names are matched whole: a name that extends another is its own entry.
  ASSERT_TRUE(secrets::set("mcp/1/github/header:Authorization/extra", "other"));
  secrets::remove("mcp/1/github/header:Authorization");
  EXPECT_EQ(secrets::get("mcp/1/github/header:Authorization"), std::nullopt);
  EXPECT_EQ(secrets::get("mcp/1/github/header:Authorization/extra"), "other");
  EXPECT_EQ(bus->count_entries("mcp/1/github/header:Authorization"), 0);

  // Deleting what is not there is quiet, and the others stay.
  secrets::remove("never stored");
  secrets::remove("mcp/1/github/header:Authorization");
  EXPECT_EQ(secrets::get("empty"), "");
}

TEST(Secrets, NoSecretServiceOnTheBus) {
  auto bus = PrivateBus::start(false);
  ASSERT_TRUE(bus) << fmt::format("{:#}", bus.error());
  auto stored = secrets::set("mcp/1/x/env:TOKEN", "secret");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("keychain: no Secret Service"))
      << stored.error().message();
  EXPECT_EQ(stored.error().message().find("secret\""), std::string::npos);
  EXPECT_EQ(secrets::get("mcp/1/x/env:TOKEN"), std::nullopt);
  secrets::remove("mcp/1/x/env:TOKEN");
}

TEST(Secrets, HungSecretServiceIsGivenUpOn) {
  auto bus = PrivateBus::start(true);
  ASSERT_TRUE(bus) << fmt::format("{:#}", bus.error());
  ASSERT_TRUE(secrets::set("kept", "value"));
  // The daemon still owns its name but answers nothing.
  ASSERT_EQ(::kill(bus->keyring().pid(), SIGSTOP), 0);
  // Which limit fires first depends on how loaded the machine is (the ping's, or the D-Bus call's
  // once the request is queued): either way the call fails instead of hanging.
  auto stored = secrets::set("kept", "new value");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("keychain: ")) << stored.error().message();
  EXPECT_EQ(secrets::get("kept"), std::nullopt);
  ASSERT_EQ(::kill(bus->keyring().pid(), SIGCONT), 0);
  // Once it runs again the entry is still there (a request it had queued may have landed).
  auto after = secrets::get("kept");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after == "value" || *after == "new value") << *after;
}

}  // namespace
