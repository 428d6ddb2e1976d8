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

namespace {

namespace fs = std::filesystem;
namespace proc = vn::process;
namespace secrets = vn_core::secrets;

class PrivateBus {
 public:
  // Starts the bus and, with `keyring`, the keyring daemon; points this process at the bus.
  static vn::Result<PrivateBus> start(bool keyring) {
    PrivateBus bus;
    bus.dir_ = VN_TRY(vn::TempDir::create("vn-keyring"));
    const fs::path& d = bus.dir_.path();
    VN_TRY(vn::write_file_atomic(d / "bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                                             (d / "bus").string())));
    proc::Command daemon(
        {"dbus-daemon", "--config-file=" + (d / "bus.conf").string(), "--nofork", "--print-address=1"});
    daemon.out = proc::Stdio::Pipe;
    daemon.err = proc::Stdio::Inherit;
    bus.daemon_ = VN_TRY_CTX(proc::Child::spawn(daemon), "start dbus-daemon");
    vn::Fd out = bus.daemon_.take_stdout();
    vn::LineReader lines(out.get());
    auto address = VN_TRY(lines.next());
    if (!address || address->empty()) return vn::fail("dbus-daemon printed no address");
    bus.address_ = *address;

    if (keyring) {
      fs::create_directories(d / "home/.local/share");
      fs::create_directories(d / "run");
      fs::permissions(d / "run", fs::perms::owner_all);
      proc::Command k({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
      k.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address_)
          .set_env("HOME", (d / "home").string())
          .set_env("XDG_DATA_HOME", (d / "home/.local/share").string())
          .set_env("XDG_RUNTIME_DIR", (d / "run").string());
      k.in = proc::Stdio::Pipe;
      k.out = proc::Stdio::Null;
      k.err = proc::Stdio::Inherit;
      bus.keyring_ = VN_TRY_CTX(proc::Child::spawn(k), "start gnome-keyring-daemon");
      {
        // The login keyring's password, read up to end of file.
        vn::Fd in = bus.keyring_.take_stdin();
        VN_TRY(vn::write_all(in.get(), "test-password"));
      }
      auto waited = VN_TRY(proc::run(proc::Command({"gdbus", "wait", "--address", bus.address_, "--timeout",
                                                    "30", "org.freedesktop.secrets"}),
                                     {.timeout = std::chrono::seconds(40)}));
      if (!waited.status.success())
        return vn::fail("the keyring never appeared on the bus: {} {}", waited.status.describe(), waited.err);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address_.c_str(), 1);
    return bus;
  }

  const std::string& address() const { return address_; }
  proc::Child& keyring() { return keyring_; }

  // Counts the keyring's entries with these attributes, as another Secret Service client sees them.
  int count_entries(const std::string& account) const {
    proc::Command c({"secret-tool", "search", "--all", "service", "vendrel", "account", account});
    c.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
    auto r = proc::run(c, {.timeout = std::chrono::seconds(30)});
    if (!r) return -1;
    int n = 0;
    size_t at = 0;
    while (at < r->out.size()) {
      size_t eol = r->out.find('\n', at);
      if (eol == std::string::npos) eol = r->out.size();
      if (r->out[at] == '[') ++n;
      at = eol + 1;
    }
    return n;
  }

 private:
  vn::TempDir dir_;
  proc::Child keyring_;  // declared after the bus so that it stops first
  proc::Child daemon_;
  std::string address_;
};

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
