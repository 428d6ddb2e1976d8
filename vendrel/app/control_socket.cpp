#include "vendrel/app/control_socket.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "vn_base/text.hpp"

namespace vendrel::app {

struct ControlRequestAccess {
  static std::shared_ptr<std::atomic<int>> state(const ControlRequest& r) { return r.state_; }
};

namespace {

namespace fs = std::filesystem;
using Clock = ControlRequest::Clock;

constexpr int kQueued = 0;
constexpr int kClaimed = 1;
constexpr int kAbandoned = 2;

// The connections being served. Past the cap, a new connection makes room by closing the one that
// has waited longest for its client's next command; one whose command is running stays.
struct Slots {
  struct Entry {
    int fd = -1;
    Clock::time_point idle_since;
    bool busy = false;
  };
  std::mutex mu;
  std::list<Entry> open;

  std::list<Entry>::iterator add(int fd) {
    std::lock_guard lock(mu);
    return open.insert(open.end(), Entry{.fd = fd, .idle_since = Clock::now()});
  }
  void remove(std::list<Entry>::iterator it) {
    std::lock_guard lock(mu);
    open.erase(it);
  }
  void set_busy(std::list<Entry>::iterator it, bool busy) {
    std::lock_guard lock(mu);
    it->busy = busy;
    if (!busy) it->idle_since = Clock::now();
  }
  // Shuts the longest idle connection down (its reader then sees the end and its thread ends)
  // while `max` or more are open. Connections already shut do not count, and one whose client has
  // sent bytes its thread has not read yet is not idle: on a loaded machine a connection's thread
  // may start well after its client wrote its command, and shutting it then reset the client.
  void make_room(size_t max) {
    std::lock_guard lock(mu);
    if (static_cast<size_t>(std::ranges::count_if(open, [](const Entry& e) { return e.fd >= 0; })) < max)
      return;
    auto oldest = open.end();
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (it->busy || it->fd < 0) continue;
      int pending = 0;
      if (::ioctl(it->fd, FIONREAD, &pending) == 0 && pending > 0) continue;
      if (oldest == open.end() || it->idle_since < oldest->idle_since) oldest = it;
    }
    if (oldest == open.end()) return;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->fd = -1;  // shut already; its thread removes the entry
  }
};

// A reply is one line whatever its message holds: a line break inside it would be read by the
// client as the reply to its next command.
std::string one_line(std::string reply) {
  for (char& c : reply) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return reply;
}

// Waits for the reply to a request already queued and gives the line to write back.
std::string await_reply(vn::ReplyReceiver<std::string>& receiver,
                        const std::shared_ptr<std::atomic<int>>& state, Clock::time_point deadline) {
  auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto reply = receiver.recv_timeout(left);
  if (reply) return std::move(*reply);
  if (reply.error().is_timeout()) {
    int expected = kQueued;
    if (state->compare_exchange_strong(expected, kAbandoned) || expected == kAbandoned)
      return "error timeout";
    // The control loop took the command just in time and is running it: its reply will come
    // (or the main thread goes away, which drops the sender).
    reply = receiver.recv();
    if (reply) return std::move(*reply);
    return "error app closed";
  }
  // The sender was dropped without a reply: either the control loop dropped the request at its
  // deadline, or the loop itself is gone.
  return state->load() == kAbandoned ? "error timeout" : "error app closed";
}

std::string answer(std::string_view line, const vn::Sender<ControlRequest>& queue,
                   std::chrono::milliseconds wait) {
  auto command = vn_core::control::parse(line);
  if (!command) return "error unknown command";
  auto [sender, receiver] = vn::reply_channel<std::string>();
  auto deadline = Clock::now() + wait;
  ControlRequest request(std::move(*command), std::move(sender), deadline);
  auto state = ControlRequestAccess::state(request);
  if (!queue.send(std::move(request))) return "error app closed";
  return await_reply(receiver, state, deadline);
}

void serve_connection(vn::Fd conn, vn::Sender<ControlRequest> queue, const ServeOptions& options,
                      Slots& slots, std::list<Slots::Entry>::iterator slot) {
  // A client that says nothing for the idle limit is let go: the read times out.
  const auto idle = std::chrono::duration_cast<std::chrono::microseconds>(options.idle_limit);
  timeval limit{.tv_sec = static_cast<time_t>(idle.count() / 1000000),
                .tv_usec = static_cast<suseconds_t>(idle.count() % 1000000)};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  vn::LineReader reader(conn.get());
  while (true) {
    auto line = reader.next();
    // A read error (the idle limit among them), the peer's end, or a line that is not UTF-8 ends
    // the connection.
    if (!line || !*line || !vn::is_valid_utf8(**line)) return;
    slots.set_busy(slot, true);
    std::string reply = one_line(answer(**line, queue, options.reply_wait));
    reply += '\n';
    (void)vn::write_all(conn.get(), reply);
    slots.set_busy(slot, false);
  }
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

vn::Result<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty()) return vn::fail("socket path is empty");
  if (text.size() >= sizeof addr.sun_path) return vn::fail("socket path too long: {}", text);
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

}  // namespace

ControlRequest::ControlRequest(vn_core::control::ControlCommand command, vn::ReplySender<std::string> reply,
                               Clock::time_point deadline)
    : command(std::move(command)),
      reply(std::move(reply)),
      deadline(deadline),
      state_(std::make_shared<std::atomic<int>>(kQueued)) {}

bool ControlRequest::expired() {
  int expected = kQueued;
  if (Clock::now() >= deadline || !reply.is_wanted()) {
    state_->compare_exchange_strong(expected, kAbandoned);
    return state_->load() != kClaimed;
  }
  if (state_->compare_exchange_strong(expected, kClaimed)) return false;
  return expected == kAbandoned;
}

vn::Result<vn::Fd> bind_control_socket(const fs::path& path) {
  // The final path must fit too, or no client could connect to it.
  VN_TRY(unix_address(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return vn::fail("{} exists and is not a socket", path.native());
  }

  // Bound inside a private folder, made 0600 there and only then moved into place: no other user
  // can reach it between bind and chmod, and the umask of a process with threads stays untouched.
  fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string folder_template = (parent / ".vendrel-sock-XXXXXX").native();
  if (!::mkdtemp(folder_template.data())) {
    return vn::fail(vn::last_os_error().context(fmt::format("create a folder in {}", parent.native())));
  }
  fs::path folder = folder_template;
  fs::path staged = folder / "s";
  auto cleanup = [&] {
    ::unlink(staged.c_str());
    ::rmdir(folder.c_str());
  };
  auto staged_addr = unix_address(staged);
  if (!staged_addr) {
    cleanup();
    return std::unexpected(std::move(staged_addr.error()));
  }

  vn::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    cleanup();
    return vn::fail(vn::last_os_error().context("create socket"));
  }
  auto step = [&](int rc, std::string what) -> vn::Status {
    if (rc == 0) return {};
    auto err = vn::last_os_error().context(std::move(what));
    cleanup();
    return std::unexpected(std::move(err));
  };
  VN_TRY(step(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*staged_addr), sizeof *staged_addr),
              fmt::format("bind {}", path.native())));
  VN_TRY(step(::chmod(staged.c_str(), 0600), fmt::format("chmod {}", path.native())));
  VN_TRY(step(::listen(fd.get(), 64), fmt::format("listen on {}", path.native())));
  // Replaces a stale socket of an earlier run in the same step.
  VN_TRY(step(::rename(staged.c_str(), path.c_str()), fmt::format("move the socket to {}", path.native())));
  ::rmdir(folder.c_str());
  return fd;
}

void serve_control_socket(vn::Fd listener, vn::Sender<ControlRequest> queue, ServeOptions options) {
  auto slots = std::make_shared<Slots>();
  const size_t max = std::max<size_t>(options.max_connections, 1);
  while (true) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) return;
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    vn::Fd conn(fd);
    if (!same_user(conn.get())) continue;
    // Every connection is taken and answered; an idle one makes room past the cap.
    slots->make_room(max);
    auto slot = slots->add(conn.get());
    std::thread([conn = std::move(conn), queue, slots, slot, options]() mutable {
      serve_connection(std::move(conn), std::move(queue), options, *slots, slot);
      slots->remove(slot);
    }).detach();
  }
}

vn::Result<vn::Receiver<ControlRequest>> start_control_socket() {
  auto path = VN_TRY(vn_core::control::prepare_socket_path());
  auto listener = VN_TRY(bind_control_socket(path));
  auto [sender, receiver] = vn::channel<ControlRequest>();
  std::thread(serve_control_socket, std::move(listener), std::move(sender), ServeOptions{}).detach();
  return std::move(receiver);
}

}  // namespace vendrel::app
