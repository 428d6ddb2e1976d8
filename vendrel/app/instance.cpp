/*
 * Claims a data folder for one process with an flock on a file inside it, and uses that file's
 * text to tell later starts who holds it. lock_data_folder either returns the locked descriptor or
 * reads the holder's record; mark_closing appends a line to that record, and lock_after_closing
 * polls for as long as the line is there. activate_running takes the socket path from such a
 * record and asks the holder to come forward. The lock alone decides ownership; the text is just
 * information and may be incomplete when read.
 */
#include "vendrel/app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vendrel::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The third line of the lock file, written as the window closes.
constexpr std::string_view kClosingLine = "closing\n";

// Reads without holding the lock, so the record may be half written. A line counts only once its
// line end is there, and parsing stops at the first one missing: "4312\n/run/a" gives the pid 4312
// and no socket.
RunningWorkbench read_holder(const fs::path& file) {
  RunningWorkbench holder;
  std::string text = vn::read_file(file).value_or("");
  std::string_view rest(text);
  // "PID\nSOCKET\n"
  size_t end = rest.find('\n');
  if (end == std::string_view::npos) return holder;
  std::string_view pid_text = rest.substr(0, end);
  pid_t pid = 0;
  auto [at, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // The whole line must be a number: "12x" leaves the pid unset, though the socket line is still
  // read. Zero and negative values are refused because kill() takes them to mean process groups.
  if (ec == std::errc() && at == pid_text.data() + pid_text.size() && pid > 0) holder.pid = pid;
  rest.remove_prefix(end + 1);
  end = rest.find('\n');
  if (end == std::string_view::npos) return holder;
  if (end > 0) holder.socket = fs::path(std::string(rest.substr(0, end)));
  rest.remove_prefix(end + 1);
  holder.closing = rest.starts_with(kClosingLine);
  return holder;
}

}  // namespace

vn::Result<std::variant<vn::Fd, RunningWorkbench>> lock_data_folder(const fs::path& data_dir,
                                                                    const fs::path& socket) {
  // Not in a folder another user owns or can write: that user could hold the lock, or leave a
  // record of process groups for this workbench to stop.
  VN_TRY(vn::make_own_folder(data_dir));
  const fs::path file = data_dir / kLockFile;
  // There is no O_TRUNC, as the file may hold another process's record until the lock is won.
  // O_CLOEXEC matters because an flock lasts while any copy of its descriptor is open: a program
  // started from here would otherwise keep the folder locked.
  vn::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return vn::fail(vn::last_os_error().context(fmt::format("open {}", file.native())));
  // The kernel drops the lock when its holder dies, so a file left by a crash does not block the
  // next start.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return read_holder(file);
    return vn::fail(vn::last_os_error().context(fmt::format("lock {}", file.native())));
  }
  const std::string text = fmt::format("{}\n{}\n", ::getpid(), socket.native());
  // Emptying comes first, so that no tail of a longer earlier record, such as its closing line,
  // survives behind the new text.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text.data(), text.size(), 0) < 0)
    return vn::fail(vn::last_os_error().context(fmt::format("write {}", file.native())));
  return fd;
}

// `lock` is the descriptor from lock_data_folder, and it stays open and locked here. A second call
// adds a second line, which read_holder does not mind.
vn::Status mark_closing(int lock) {
  struct stat st {};
  if (::fstat(lock, &st) != 0) return vn::fail(vn::last_os_error().context("read the lock file"));
  // Added at the end in one write: a reader sees the first two lines whole either way.
  if (::pwrite(lock, kClosingLine.data(), kClosingLine.size(), st.st_size) < 0)
    return vn::fail(vn::last_os_error().context("write the lock file"));
  return {};
}

vn::Result<std::variant<vn::Fd, RunningWorkbench>> lock_after_closing(const fs::path& data_dir,
                                                                      const fs::path& socket,
                                                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The deadline is checked after each attempt, so even a zero limit tries once. With 120 ms the
  // attempts fall at about 0, 50, 100 and 150 ms.
  while (true) {
    auto claimed = lock_data_folder(data_dir, socket);
    if (!claimed || std::holds_alternative<vn::Fd>(*claimed)) return claimed;
    if (!std::get<RunningWorkbench>(*claimed).closing || Clock::now() >= deadline) return claimed;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

vn::Status activate_running(const fs::path& socket, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that addr{} already supplies: where sun_path
  // has 108 bytes, 107 fit and 108 are refused.
  if (socket.empty() || socket.native().size() >= sizeof addr.sun_path)
    return vn::fail("no usable control socket: {}", socket.native());
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  const auto deadline = Clock::now() + limit;
  vn::Error last("no answer");
  while (Clock::now() < deadline) {
    // Each attempt gets a new socket. It is non-blocking so that a full queue fails the connect at
    // once instead of holding this call past its deadline.
    vn::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return vn::fail(vn::last_os_error().context("socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // Nothing listens yet (a workbench still starting) or its queue is full: try again soon.
      last = vn::last_os_error().context(fmt::format("connect {}", socket.native()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Only connecting is repeated. Once connected, a failed write, a missing reply or an answer
    // other than "ok" ends the call.
    VN_TRY(vn::write_all(fd.get(), "activate\n"));
    // Rounded up and kept to at least 1 ms, so 0.4 ms left waits 1 ms, and a deadline just passed
    // never gives a zero or negative wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto reply = vn::read_line_within(fd.get(), std::max(left, std::chrono::milliseconds(1)));
    if (!reply) return vn::fail(std::move(reply.error()).context(fmt::format("activate on {}", socket.native())));
    if (vn::trim(*reply) != "ok") return vn::fail("activate on {}: answered {}", socket.native(), *reply);
    return {};
  }
  return vn::fail(std::move(last));
}

}  // namespace vendrel::app
