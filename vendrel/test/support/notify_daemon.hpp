// A desktop notification daemon for end-to-end tests: a private session bus, and Debian's dunst
// on it, read back with `dunstctl`. The bus comes first (the workbench is started with its
// address); dunst follows on the workbench's X screen.
//
//   auto desk = NotifyDaemon::start_bus();                  // before the app
//   options.env.push_back({"DBUS_SESSION_BUS_ADDRESS", desk->address()});
//   ... start the app ...
//   desk->start_dunst(app.display());
//   auto shown = desk->wait_for([](const auto& list) { return !list.empty(); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace vendrel::test {

// One notification as the daemon's history keeps it.
struct ShownNotification {
  std::string app;
  std::string summary;
  std::string body;
  int64_t id = 0;
};

class NotifyDaemon {
 public:
  // A private dbus-daemon on a socket in a temp folder.
  static vn::Result<std::unique_ptr<NotifyDaemon>> start_bus();
  // Starts dunst on the bus and the given X display, and waits until it answers.
  vn::Status start_dunst(const std::string& display);

  const std::string& address() const { return address_; }
  // dunstctl's standard output, or the error it gave.
  vn::Result<std::string> dunstctl(const std::vector<std::string>& args) const;
  // The closed notifications the daemon keeps, newest first (one still displayed is not in it:
  // `dunstctl close-all` moves it there).
  vn::Result<std::vector<ShownNotification>> history() const;
  // Polls the history until `done` holds for it; that history, or an error with the last one.
  vn::Result<std::vector<ShownNotification>> wait_for(
      const std::function<bool(const std::vector<ShownNotification>&)>& done,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How many notifications are displayed now.
  vn::Result<int> displayed() const;
  // Polls until `count` notifications are displayed.
  vn::Status wait_displayed(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  NotifyDaemon() = default;
  vn::TempDir tmp_;
  std::string address_;
  vn::process::Child bus_;
  vn::process::Child dunst_;
};

}  // namespace vendrel::test
