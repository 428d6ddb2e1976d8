#include "vendrel/app/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "vn_base/text.hpp"

namespace vendrel::main {

struct ControlRequestAccess {
  static std::shared_ptr<std::atomic<int>> state(const ControlRequest& r) { return r.state_; }
};

namespace {

namespace fs = std::filesystem;
using Clock = ControlRequest::Clock;

constexpr int kQueued = 0;
constexpr int kClaimed = 1;
constexpr int kAbandoned = 2;

// Connections being served, bounded.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;
};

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

void serve_connection(vn::Fd conn, vn::Sender<ControlRequest> queue, std::chrono::milliseconds wait) {
  vn::LineReader reader(conn.get());
  while (true) {
    auto line = reader.next();
    // A read error, the peer's end, or a line that is not UTF-8 ends the connection.
    if (!line || !*line || !vn::is_valid_utf8(**line)) return;
    std::string reply = answer(**line, queue, wait);
    reply += '\n';
    (void)vn::write_all(conn.get(), reply);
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
    {
      std::unique_lock lock(slots->mu);
      slots->cv.wait(lock, [&] { return slots->active < max; });
    }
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
    {
      std::lock_guard lock(slots->mu);
      ++slots->active;
    }
    std::thread([conn = std::move(conn), queue, slots, wait = options.reply_wait]() mutable {
      serve_connection(std::move(conn), std::move(queue), wait);
      {
        std::lock_guard lock(slots->mu);
        --slots->active;
      }
      slots->cv.notify_one();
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

}  // namespace vendrel::main
