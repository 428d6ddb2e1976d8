// A private session bus for tests that talk to the Secret Service: no service files (nothing is
// started behind the test's back) and, where asked, an unlocked gnome-keyring-daemon keeping its
// keyrings in a temporary home. Starting it points this process at the bus.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace vn_core::test {

class PrivateBus {
 public:
  using Child = vn::process::Child;
  // Starts the bus and, with `keyring`, the keyring daemon; points this process at the bus.
  static vn::Result<PrivateBus> start(bool keyring) {
    PrivateBus bus;
    bus.dir_ = VN_TRY(vn::TempDir::create("vn-keyring"));
    const std::filesystem::path& d = bus.dir_.path();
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
    vn::process::Command daemon(
        {"dbus-daemon", "--config-file=" + (d / "bus.conf").string(), "--nofork", "--print-address=1"});
    daemon.out = vn::process::Stdio::Pipe;
    daemon.err = vn::process::Stdio::Inherit;
    bus.daemon_ = VN_TRY_CTX(vn::process::Child::spawn(daemon), "start dbus-daemon");
    vn::Fd out = bus.daemon_.take_stdout();
    vn::LineReader lines(out.get());
    auto address = VN_TRY(lines.next());
    if (!address || address->empty()) return vn::fail("dbus-daemon printed no address");
    bus.address_ = *address;

    if (keyring) {
      std::filesystem::create_directories(d / "home/.local/share");
      std::filesystem::create_directories(d / "run");
      std::filesystem::permissions(d / "run", std::filesystem::perms::owner_all);
      vn::process::Command k({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
      k.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address_)
          .set_env("HOME", (d / "home").string())
          .set_env("XDG_DATA_HOME", (d / "home/.local/share").string())
          .set_env("XDG_RUNTIME_DIR", (d / "run").string());
      k.in = vn::process::Stdio::Pipe;
      k.out = vn::process::Stdio::Null;
      k.err = vn::process::Stdio::Inherit;
      bus.keyring_ = VN_TRY_CTX(vn::process::Child::spawn(k), "start gnome-keyring-daemon");
      {
        // The login keyring's password, read up to end of file.
        vn::Fd in = bus.keyring_.take_stdin();
        VN_TRY(vn::write_all(in.get(), "test-password"));
      }
      auto waited = VN_TRY(vn::process::run(vn::process::Command({"gdbus", "wait", "--address", bus.address_, "--timeout",
                                                    "30", "org.freedesktop.secrets"}),
                                     {.timeout = std::chrono::seconds(40)}));
      if (!waited.status.success())
        return vn::fail("the keyring never appeared on the bus: {} {}", waited.status.describe(), waited.err);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address_.c_str(), 1);
    return bus;
  }

  const std::string& address() const { return address_; }
  vn::process::Child& keyring() { return keyring_; }

  // Counts the keyring's entries with these attributes, as another Secret Service client sees them.
  int count_entries(const std::string& account) const {
    vn::process::Command c({"secret-tool", "search", "--all", "service", "vendrel", "account", account});
    c.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
    auto r = vn::process::run(c, {.timeout = std::chrono::seconds(30)});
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
  vn::process::Child keyring_;  // declared after the bus so that it stops first
  vn::process::Child daemon_;
  std::string address_;
};

}  // namespace vn_core::test
