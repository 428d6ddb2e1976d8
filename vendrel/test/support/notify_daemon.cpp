/*
 * Runs a private session bus and a dunst on it, and reads dunst's state by running dunstctl
 * against that bus. Starting the bus yields the object, whose temp folder holds the socket and
 * later dunst's configuration; dunst is started separately, once an X display is known. Both
 * starts return only after the new process has answered a call. The waiting methods repeat a query
 * every 50 ms and report the last error or state seen when time runs out.
 */
#include "support/notify_daemon.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "support/test_env.hpp"
#include "vn_base/json.hpp"
#include "vn_base/text.hpp"

namespace vendrel::test {

using namespace std::chrono_literals;

vn::Result<std::unique_ptr<NotifyDaemon>> NotifyDaemon::start_bus() {
  std::unique_ptr<NotifyDaemon> d(new NotifyDaemon());
  d->tmp_ = VN_TRY(vn::TempDir::create("vn-notify"));
  // Choosing the socket path here means the address is known without reading the daemon's output,
  // which is discarded.
  d->address_ = "unix:path=" + (d->tmp_.path() / "bus").string();
  // With --nofork the spawned child is the bus itself, not a parent that exits and leaves it
  // behind.
  vn::process::Command bus({"dbus-daemon", "--session", "--nofork", "--address=" + d->address_});
  bus.out = bus.err = vn::process::Stdio::Null;
  d->bus_ = VN_TRY_CTX(vn::process::Child::spawn(bus), "start dbus-daemon");
  // The bus is up once its socket answers a call.
  bool up = test::wait_for(
      [&] {
        // The bus answers ListNames itself, so this works before any other service is connected.
        vn::process::Command ping({"dbus-send", "--bus=" + d->address_, "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.ListNames"});
        auto out = vn::process::run(ping, {.timeout = 5s});
        return out && out->status.success();
      },
      10s, 50ms);
  if (!up) return vn::fail("the private session bus did not answer");
  return d;
}

vn::Status NotifyDaemon::start_dunst(const std::string& display) {
  const auto rc = tmp_.path() / "dunstrc";
  // Notifications stay up until closed, so that a slow test still finds one to read or click.
  std::ofstream(rc) << "[global]\n[urgency_low]\ntimeout = 0\n[urgency_normal]\ntimeout = 0\n";
  vn::process::Command dunst({"dunst", "-config", rc.string()});
  dunst.set_env("DISPLAY", display).set_env("DBUS_SESSION_BUS_ADDRESS", address_);
  // What dunst looks up under HOME then comes from the temp folder and not from the user's own.
  dunst.set_env("HOME", tmp_.path().string());
  dunst.out = dunst.err = vn::process::Stdio::Null;
  dunst_ = VN_TRY_CTX(vn::process::Child::spawn(dunst), "start dunst");
  // A plain query that changes nothing; it succeeds once dunst is reachable on the bus.
  if (!test::wait_for([&] { return dunstctl({"is-paused"}).has_value(); }, 20s, 50ms))
    return vn::fail("dunst did not answer");
  return {};
}

vn::Result<std::string> NotifyDaemon::dunstctl(const std::vector<std::string>& args) const {
  vn::process::Command cmd({"dunstctl"});
  for (const auto& a : args) cmd.arg(a);
  cmd.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
  auto out = VN_TRY(vn::process::run(cmd, {.timeout = 5s}));
  if (!out.status.success()) return vn::fail("dunstctl {} failed: {}", fmt::join(args, " "), out.err);
  return out.out;
}

vn::Result<std::vector<ShownNotification>> NotifyDaemon::history() const {
  auto doc = VN_TRY(vn::parse_json(VN_TRY(dunstctl({"history"}))));
  std::vector<ShownNotification> out;
  // dunstctl wraps its values: the list is the first element of "data", and each field of an entry
  // is an object with its value under "data" again.
  const vn::Json* list = vn::json_at(doc, "/data/0");
  if (!list || !list->is_array()) return vn::fail("unexpected history: {}", doc.dump());
  for (const auto& n : *list) {
    // A missing field becomes an empty text or 0 and does not fail the whole history.
    out.push_back({vn::json_at(n, "/appname/data") ? n["appname"]["data"].get<std::string>() : "",
                   vn::json_at(n, "/summary/data") ? n["summary"]["data"].get<std::string>() : "",
                   vn::json_at(n, "/body/data") ? n["body"]["data"].get<std::string>() : "",
                   vn::json_at(n, "/id/data") ? n["id"]["data"].get<int64_t>() : 0});
  }
  return out;
}

vn::Result<std::vector<ShownNotification>> NotifyDaemon::wait_for(
    const std::function<bool(const std::vector<ShownNotification>&)>& done,
    std::chrono::milliseconds limit) const {
  vn::Result<std::vector<ShownNotification>> last = std::vector<ShownNotification>{};
  // A failed query skips `done` and polling goes on, so a passing error does not end the wait.
  // `last` keeps the newest result for the messages below.
  if (test::wait_for([&] { return (last = history()) && done(*last); }, limit, 50ms)) return last;
  if (!last) return std::unexpected(last.error());
  std::string seen;
  for (const auto& n : *last) seen += fmt::format("\n  [{}] {} | {} | {}", n.id, n.app, n.summary, n.body);
  return vn::fail("the history never showed what was waited for; it holds:{}", seen);
}

vn::Result<int> NotifyDaemon::displayed() const {
  auto text = VN_TRY(dunstctl({"count", "displayed"}));
  // The output is a line of text: "2\n" is trimmed and read as 2.
  return std::atoi(std::string(vn::trim(text)).c_str());
}

vn::Status NotifyDaemon::wait_displayed(int count, std::chrono::milliseconds limit) const {
  vn::Result<int> last = 0;
  // The count must match exactly, so with 3 displayed a wait for 2 goes on until one closes.
  if (test::wait_for([&] { return (last = displayed()) && *last == count; }, limit, 50ms)) return {};
  if (!last) return std::unexpected(last.error());
  return vn::fail("{} notifications displayed, not {}", *last, count);
}

}  // namespace vendrel::test
