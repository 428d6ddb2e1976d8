// Owned file descriptors and the few blocking I/O helpers built on them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vn_base/error.hpp"

namespace vn {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe: {read end, write end}.
Result<std::pair<Fd, Fd>> make_pipe();

// Writes everything (retrying on EINTR and short writes). Sockets are written with
// MSG_NOSIGNAL; SIGPIPE is ignored process-wide anyway, so a closed peer gives EPIPE.
Status write_all(int fd, std::string_view data);
// Reads up to `max` bytes; an empty string means end of file.
Result<std::string> read_some(int fd, size_t max = 65536);
// Reads until end of file.
Result<std::string> read_to_end(int fd);
// Reads one line (without its "\n") within `limit`, a byte at a time so that nothing after the
// line is taken from `fd` (for a child that announces itself on its first line). Fails with
// "timed out" after the limit and "ended before a whole line" at end of file.
Result<std::string> read_line_within(int fd, std::chrono::milliseconds limit);

// The longest line LineReader takes by default: a peer that writes more without a line feed is
// broken or hostile, and holding its output would only grow memory.
inline constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

// Splits a byte stream into lines ("\n", a trailing "\r" removed).
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}
  // The next line, or nullopt at end of file (a last line without "\n" is still returned). A
  // line of more than `max_line` bytes fails with "a line over {max_line} bytes" as soon as that
  // many bytes wait without a line feed, holding no more than about that much; every later call
  // fails the same way.
  Result<std::optional<std::string>> next();

 private:
  Error too_long() const;

  int fd_;
  size_t max_line_;
  bool too_long_ = false;
  std::string buf_;
  size_t start_ = 0;  // where the next line begins in buf_
  size_t scan_ = 0;   // where the search for "\n" resumes
  bool eof_ = false;
};

// Ignores SIGPIPE for the whole process. Done already when the program starts, for every
// program linked with this file; calling it again (first thing in main) is harmless.
void ignore_sigpipe();

}  // namespace vn
