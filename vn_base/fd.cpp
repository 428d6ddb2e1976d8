#include "vn_base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vn {

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error().context("create pipe"));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

Status write_all(int fd, std::string_view data) {
  struct stat st {};
  bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (!data.empty()) {
    ssize_t n =
        socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_some(int fd, size_t max) {
  std::string out(max, '\0');
  for (;;) {
    ssize_t n = ::read(fd, out.data(), max);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

Result<std::string> read_line_within(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return fail(last_os_error());
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail("ended before a whole line");
    if (c == '\n') return line;
    line += c;
  }
}

Result<std::string> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::optional<std::string>> LineReader::next() {
  // A line may hold max_line_ bytes and then a "\r" that is not part of it.
  auto give_up = [this]() -> Result<std::optional<std::string>> {
    too_long_ = true;
    buf_ = std::string();
    start_ = scan_ = 0;
    return fail(too_long());
  };
  auto take = [this](size_t end) {
    std::string line = buf_.substr(start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  if (too_long_) return fail(too_long());
  for (;;) {
    auto pos = buf_.find('\n', scan_);
    if (pos != std::string::npos) {
      // Lines are taken from the front without moving the rest; the consumed prefix is
      // dropped once per read below, so a chunk of many short lines costs one copy, not one each.
      std::string line = take(pos);
      if (line.size() > max_line_) return give_up();
      start_ = scan_ = pos + 1;
      return std::optional<std::string>(std::move(line));
    }
    scan_ = buf_.size();
    if (buf_.size() - start_ > max_line_ + 1) return give_up();
    if (eof_) {
      if (start_ == buf_.size()) return std::optional<std::string>();
      std::string line = take(buf_.size());
      if (line.size() > max_line_) return give_up();
      buf_.clear();
      start_ = scan_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    char chunk[65536];
    // Never more than one byte past the longest line (and its "\r") is held.
    size_t room = std::min(sizeof chunk, max_line_ + 2 - buf_.size());
    ssize_t n = ::read(fd_, chunk, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0)
      eof_ = true;
    else
      buf_.append(chunk, static_cast<size_t>(n));
  }
}

Error LineReader::too_long() const {
  return Error(fmt::format("a line over {} bytes", max_line_));
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

namespace {
// Every program that writes to pipes through this file (child processes among them) ignores
// SIGPIPE from its start, before any thread exists: a child that closes its input early then
// gives EPIPE instead of killing the whole program.
[[maybe_unused]] const bool sigpipe_ignored_at_start = (ignore_sigpipe(), true);
}  // namespace

}  // namespace vn
