// Project MCP servers of the composer against the real Secret Service: a private session bus
// with an unlocked gnome-keyring-daemon. Adding a server stores its secret there, replacing it
// leaves no secret of the old server behind, and removing it deletes the rest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "vendrel/app/view.hpp"
#include "vendrel/composer/composer.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/secrets.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::workspace {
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

 private:
  vn::TempDir dir_;
  proc::Child keyring_;  // declared after the bus so that it stops first
  proc::Child daemon_;
  std::string address_;
};

TEST(ComposerKeyring, AddReplaceAndRemoveKeepTheKeyringInStep) {
  auto bus = PrivateBus::start(true);
  ASSERT_TRUE(bus) << fmt::format("{:#}", bus.error());
  use_secret_store(nullptr);

  vn_ui::TestApp app;
  vn::TempDir tmp = *vn::TempDir::create();
  auto view =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  const auto& store = view->core.store;
  const int64_t project = *store.add_project(tmp.path(), "shop", "main");
  const int64_t bot = *store.create_bot("Ada", "");
  view->core.selected = *store.create_session(project, bot, "s", "t", "", "main", tmp.path(), "");
  vn_ui::Context cx(app.app(), nullptr, view.get());
  auto account = [&](std::string_view key) {
    return vn_core::mcp_servers::secret_account(project, "gh", key);
  };

  send_composer_message(*view,
                        R"(/mcp add gh https://a.example --header "Authorization: Bearer one" )"
                        R"(--header "X-Team: blue")",
                        cx);
  EXPECT_EQ(secrets::get(account("header:Authorization")), std::optional<std::string>("Bearer one"));
  EXPECT_EQ(secrets::get(account("header:X-Team")), std::optional<std::string>("blue"));

  send_composer_message(*view, R"(/mcp add gh https://b.example --header "Authorization: Bearer two")", cx);
  EXPECT_EQ(secrets::get(account("header:Authorization")), std::optional<std::string>("Bearer two"));
  EXPECT_EQ(secrets::get(account("header:X-Team")), std::nullopt) << "the replaced server's secret stayed";

  send_composer_message(*view, "/mcp remove gh", cx);
  EXPECT_EQ(secrets::get(account("header:Authorization")), std::nullopt);
  EXPECT_TRUE(store.project_mcp(project)->empty());

  // No secret value reached the conversation or the store's own text.
  const auto messages = *store.messages(*view->core.selected);
  for (const auto& m : messages) {
    const std::string text = vn::dump_json(m.body);
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
    EXPECT_EQ(text.find("blue"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vendrel::workspace
