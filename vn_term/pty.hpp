// A program (as a rule the user's shell) on a pseudo-terminal: its output reader, its input writer,
// a resize handle and the child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/process.hpp"

namespace vn_term::pty {

struct PtyConfig {
  std::vector<std::string> args;
  // Added to the environment in order, after the terminal's own variables.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> shell;
  std::optional<std::filesystem::path> cwd;
  bool shell_integration = false;
};

// Where a pane's input goes: keys, pastes, replies to the program's queries.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual vn::Status write(std::string_view bytes) = 0;
  virtual vn::Status flush() = 0;
};

// The program's output, read by one thread. The descriptor is non-blocking: wait with poll.
class PtyReader {
 public:
  explicit PtyReader(vn::Fd fd);
  int fd() const { return fd_.get(); }
  // Bytes read into `buf`; 0 at end of file (the program and everything holding its terminal
  // have gone), nullopt when nothing is there yet.
  vn::Result<std::optional<size_t>> read(std::span<char> buf);
  // Looks, for at most `limit` and without sleeping, until the terminal holds output for the next
  // read: true when it does, false when the time ran out or the terminal cannot say. Between looks
  // the core goes to anything else ready to run on it.
  //
  // The terminal hands a reader at most 4 KiB a read, then has a kernel worker move the program's
  // next output in. A read that finds the terminal empty while that worker is under way sleeps
  // until the worker is done, and waking the reader again costs more than the move itself (another
  // CPU interrupted; in a virtual machine, a trip out to the host). While a program writes faster
  // than it is read, a short wait here takes the worker's output without that sleep.
  bool spin_for_output(std::chrono::nanoseconds limit) const;

 private:
  vn::Fd fd_;
};

// Writes to the program on a thread of its own, in order, so that a program that stops reading
// its input never blocks the caller. Bytes still queued when the writer is dropped are dropped.
class PtyWriter : public ByteWriter {
 public:
  explicit PtyWriter(vn::Fd fd);
  PtyWriter(PtyWriter&&) noexcept;
  PtyWriter& operator=(PtyWriter&&) noexcept;
  ~PtyWriter() override;

  // Writes what the terminal takes at once straight from the caller when nothing is queued before
  // it, and queues the rest for the writer thread, in order; fails once the program's terminal is
  // closed.
  vn::Status write(std::string_view bytes) override;
  // Everything written is already on its way.
  vn::Status flush() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How long a program hung up by dropping its handle has to end before its process group is killed.
inline constexpr std::chrono::milliseconds kHangupGrace{2000};

// The started program. It is reaped as soon as it ends; dropping the handle of a program that
// still runs hangs its terminal up (SIGHUP to its process group), as closing a terminal does, and
// kills (SIGKILL) what of that group still runs kHangupGrace later: a program that handles the
// hang-up and then does not end (a wedged editor) and the helpers it started in its group.
class PtyChild {
 public:
  explicit PtyChild(pid_t pid);
  PtyChild(PtyChild&&) noexcept;
  PtyChild& operator=(PtyChild&&) noexcept;
  ~PtyChild();

  pid_t pid() const { return pid_; }
  std::optional<vn::process::ExitStatus> try_wait() const;
  std::optional<vn::process::ExitStatus> wait_timeout(std::chrono::milliseconds timeout) const;
  // Sends `sig` to the program's process group.
  vn::Status signal(int sig) const;

 private:
  struct State;
  pid_t pid_ = -1;
  // The program's start time: tells its group from a later one with the same id.
  uint64_t start_ = 0;
  std::shared_ptr<State> state_;
};

// The master side, shared by the session and its resize handles.
struct SharedMaster {
  std::mutex mu;
  vn::Fd fd;
};

class Resizer {
 public:
  explicit Resizer(std::shared_ptr<SharedMaster> master) : master_(std::move(master)) {}
  vn::Status resize(uint16_t cols, uint16_t rows) const;

 private:
  std::shared_ptr<SharedMaster> master_;
};

// The program `PtySession::spawn` starts for the configuration: its shell, else $SHELL (when it is
// UTF-8), else /bin/zsh.
std::string shell_program(const PtyConfig& config);

class PtySession {
 public:
  // Opens a terminal of `cols` by `rows` cells and starts the program on it.
  static vn::Result<PtySession> spawn(const PtyConfig& config, uint16_t cols, uint16_t rows);

  PtySession(PtySession&&) noexcept = default;
  PtySession& operator=(PtySession&&) noexcept = default;

  // Asks the program to end (a hang-up to its process group).
  vn::Status kill();

  // Each can be taken once: "pty reader taken" / "pty writer taken" afterwards.
  vn::Result<PtyReader> take_reader();
  vn::Result<PtyWriter> take_writer();

  Resizer resizer() const { return Resizer(master_); }
  const PtyChild& child() const { return child_; }
  // The nonce the shell's command marks and questions carry, when the shell runs with the
  // integration.
  const std::optional<std::string>& ask_nonce() const { return ask_nonce_; }
  // The program, arguments and folder it was started with.
  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  PtySession(std::shared_ptr<SharedMaster> master, PtyChild child)
      : master_(std::move(master)), child_(std::move(child)) {}

  std::shared_ptr<SharedMaster> master_;
  PtyChild child_;
  std::optional<PtyReader> reader_;
  std::optional<PtyWriter> writer_;
  std::optional<std::string> ask_nonce_;
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace vn_term::pty
