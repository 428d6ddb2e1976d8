// Child processes: started with an argument list (no shell unless asked), pipes, environment,
// working folder, time limits, kills of the whole process group, and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"

namespace vn::process {

// Stdout is for standard error only: it goes wherever standard output goes (one pipe for both,
// in the order the child wrote them). Socket is for standard input and output together (set
// both): one end of a Unix stream socket pair is both, the other end is take_stdin()'s, a single
// descriptor to read the child's output from and write its input to.
enum class Stdio { Null, Pipe, Inherit, Stdout, Socket };

// Sets a variable for this process only: children (processes and terminals) start without it.
// Like setenv, call it only before any thread starts.
void set_own_env(const std::string& name, const std::string& value);
// This process's environment as "NAME=value" entries, less what set_own_env set: what a child
// inherits.
std::vector<std::string> inherited_env();

struct Command {
  // argv[0] is the program: a path, or a name searched in the child's PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Start from an empty environment instead of this process's.
  bool env_clear = false;
  // Applied in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The child leads a new session and process group; kill() then reaches its descendants too.
  bool new_group = false;
  // With new_group: the group goes on this process's record of groups (orphans.hpp), so that it
  // dies with this process however that ends. For agents and jobs working for us, never for
  // programs handed to the user (a browser opened by xdg-open).
  bool stop_if_orphaned = false;

  Command() = default;
  explicit Command(std::vector<std::string> args) : argv(std::move(args)) {}
  Command& arg(std::string a) {
    argv.push_back(std::move(a));
    return *this;
  }
  Command& dir(std::filesystem::path d) {
    cwd = std::move(d);
    return *this;
  }
  Command& set_env(std::string k, std::string v) {
    env.emplace_back(std::move(k), std::move(v));
    return *this;
  }
  Command& unset_env(std::string k) {
    env.emplace_back(std::move(k), std::nullopt);
    return *this;
  }
};

struct ExitStatus {
  int code = -1;   // exit code when the child exited
  int signal = 0;  // signal number when a signal ended it
  bool core_dumped = false;

  static ExitStatus from_wait_status(int status);
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when it dumped core.
  std::string describe() const;
};

// The signal's name as "SIGTERM"; "SIG?" style numbers for unknown ones.
std::string signal_name(int sig);

class Child {
 public:
  // Starts the command. A program that cannot be found fails with the system's ENOENT text
  // (kind NotFound).
  static Result<Child> spawn(const Command& cmd);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not yet waited for is killed (with its group) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  bool own_group() const { return group_; }
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Blocks until the child exits.
  Result<ExitStatus> wait();
  // The status if the child has exited, nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout`; nullopt when the child still runs.
  Result<std::optional<ExitStatus>> wait_timeout(std::chrono::milliseconds timeout);
  // How the child ended, once it has, waiting at most `timeout`; nullopt while it still runs. The
  // child is not reaped: its process id (and its group's) stays taken until `wait` or `kill`, so
  // what is left of its group can still be stopped.
  Result<std::optional<ExitStatus>> exited_within(std::chrono::milliseconds timeout);
  // Sends `sig` to the child's process group when it has one, else to the child. Does nothing
  // once the child is reaped.
  void kill(int sig = 9);
  // Hands the child to a thread that reaps it when it exits (for programs left to run, like a
  // browser opener).
  void detach_reaped();

  bool reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
  Fd in_, out_, err_;
};

struct Output {
  ExitStatus status;
  std::string out;  // empty when a sink took standard output
  std::string err;  // empty when a sink took standard error
  bool timed_out = false;
  // How many bytes of the input the child took, and why the rest could not be written (a
  // child that ended before reading it all leaves no error, only the shorter count).
  size_t input_written = 0;
  std::optional<Error> input_error;
};

// Takes output as it arrives; returning false stops reading that stream (its pipe is closed).
using Sink = std::function<bool(std::string_view)>;

struct RunOptions {
  // Bytes written to the child's standard input, which is then closed; without it the child
  // reads the null device.
  std::optional<std::string> input;
  // After this the child (and its group, when it has one) is killed with SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
  // After this long without a byte on standard output or error, the child (and its group) is
  // killed and `timed_out` set, as for `timeout`.
  std::optional<std::chrono::milliseconds> silence;
  // Standard output and error go to these as they arrive instead of into `Output`.
  Sink on_stdout;
  Sink on_stderr;
};

// Runs the command to its end, capturing standard output and error together through poll so
// that a chatty child never blocks on a full pipe. The command's `in`/`out`/`err` are set to
// what `run` needs, except that `err = Stdio::Stdout` is kept: standard error then arrives in
// `Output::out` with standard output. A timed-out child comes back with `timed_out` set and its
// status.
Result<Output> run(Command cmd, const RunOptions& opts = {});

// The same for a child already started (for callers that treat a failed start apart): writes
// the input to the child's stdin pipe when it has one, reads its stdout and stderr pipes until
// they end, and reaps it. Once the child has exited, descendants still holding its pipes are
// waited for only briefly; then what is left of its own group is killed.
Result<Output> communicate(Child& child, const RunOptions& opts = {});

// Runs `program` (a name looked up on PATH, or a path) with `args` in `dir` (the current folder
// when absent), in a process group of its own, its standard error drained and dropped. Gives its
// standard output when it exits by itself with status 0 within `limit`; otherwise the reason: "no
// answer within 10 s" (the group was killed), "cannot start: …", "exit status: 1" or "signal: 9
// (SIGKILL)", "printed text that is not UTF-8". Blocks: never on the window's thread.
Result<std::string> probe(const std::optional<std::filesystem::path>& dir, std::string_view program,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Looks a program up in `path_var` (colon-separated), as exec would.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_var);

}  // namespace vn::process
