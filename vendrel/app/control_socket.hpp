// The server side of the control socket: local programs write one command per line and read one
// reply line per command. Each parsed command travels to the main thread's control loop as a
// ControlRequest on the control queue and its reply comes back on the request's own channel.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vn_base/channel.hpp"
#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"
#include "vn_core/control.hpp"

namespace vendrel::app {

// How long a client waits for the main thread to answer one command.
inline constexpr std::chrono::seconds kControlReplyWait{10};

// The reply at its deadline to a command that started work whose outcome is not known yet (the
// work goes on, and what comes of it shows in the window).
inline constexpr std::string_view kStillRunningReply = "error still running";
// The reply to a command whose work was given up before it had an outcome (replaced by a newer
// request, or the window went away).
inline constexpr std::string_view kGivenUpReply = "error given up before it finished";

class ControlRequest {
 public:
  using Clock = std::chrono::steady_clock;

  ControlRequest(vn_core::control::ControlCommand command, vn::ReplySender<std::string> reply,
                 Clock::time_point deadline);

  vn_core::control::ControlCommand command;
  // Takes the reply line (without its line end), once.
  vn::ReplySender<std::string> reply;
  Clock::time_point deadline;

  // Asked by the control loop just before it runs the command. True when the request must be
  // dropped without running: its deadline has passed or its client no longer waits (it was
  // answered "error timeout"). False claims the request: from then on its client waits for the
  // reply however long the command takes, so "error timeout" always means it did not run.
  bool expired();

 private:
  friend struct ControlRequestAccess;
  enum State : int { kQueued, kClaimed, kAbandoned };
  std::shared_ptr<std::atomic<int>> state_;
};

struct ServeOptions {
  // Connections kept open at once. A connection past it is still served: the one that has waited
  // longest for its client's next command is closed to make room.
  size_t max_connections = 16;
  std::chrono::milliseconds reply_wait = kControlReplyWait;
  // A connection whose client sends nothing for this long is closed.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
};

// Binds a listening Unix-domain socket at `path`, replacing a stale socket file left there by an
// earlier run. The socket is made with mode 0600 inside a fresh 0700 folder beside `path` and
// then renamed into place, so that no other user can connect at any moment; a foreign file at
// `path` that cannot be replaced is an error.
vn::Result<vn::Fd> bind_control_socket(const std::filesystem::path& path);

// Thread body: accepts connections on `listener` forever, each served on a thread of its own that
// runs the commands of its connection in order and writes each reply as one line (line breaks in
// a message become spaces). Idle connections are closed after `idle_limit`, and the longest idle
// one as soon as more than max_connections are open. A peer of another user id (SO_PEERCRED) is
// closed at once. Returns only when the listener fails for good.
void serve_control_socket(vn::Fd listener, vn::Sender<ControlRequest> queue, ServeOptions options = {});

// Binds vn_core::control::prepare_socket_path(), starts the server on a detached thread and gives the
// receiving side of the control queue, for the control loop.
vn::Result<vn::Receiver<ControlRequest>> start_control_socket();

}  // namespace vendrel::app
