/*
 * Starts child programs, feeds and reads their streams, waits for them within limits and stops
 * them. `run` chooses the streams, `Child::spawn` settles the environment and the program's path
 * and starts it, and `communicate` moves the data in one poll loop and then reaps the child. A
 * Child answers for its pid until `reaped_` is set; after that it sends no signal, because the
 * kernel may have given the number to another process. The PATH for lookups and for children may
 * come from a future that is still waiting for the login shell, so building an environment can
 * block.
 */
#include "vn_base/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vn_base/orphans.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"

extern char** environ;

namespace vn::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// How long `run` keeps reading after the child has ended, for output still on its way.
constexpr auto kDrainGrace = std::chrono::seconds(2);

// A folder usually has its execute bit set and would pass access() too, hence the test for a
// regular file. stat() follows links, so a link to a program counts.
bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Names set by set_own_env; written only before threads start, read afterwards.
std::vector<std::string>& own_env_names() {
  static std::vector<std::string> names;
  return names;
}

// The mutex guards the future's handle, which one thread may replace while another copies it. It
// is not held while waiting for the value.
struct PendingPath {
  std::mutex mutex;
  std::shared_future<std::string> path;
};

PendingPath& pending_path() {
  static PendingPath pending;
  return pending;
}

// The pending PATH, waited for; none when there is none.
std::optional<std::string> known_pending_path() {
  std::shared_future<std::string> path;
  {
    // Only the copy is made under the lock: waiting inside it would block path_pending and
    // set_pending_path for as long as the shell takes.
    std::lock_guard lock(pending_path().mutex);
    path = pending_path().path;
  }
  if (!path.valid()) return std::nullopt;
  // The login shell may take seconds to answer: the window's thread never waits for it.
  if (path.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    expect_off_window_thread("wait for the login shell's PATH");
  // Blocks until the value is there, and throws if the future holds an exception.
  return path.get();
}

// Starts from the inherited entries, or from none with env_clear, and applies the command's own on
// top. Old entries of a key go first, so it never appears twice, and a key without a value is just
// removed. The prefix includes '=': setting LANG leaves LANGUAGE alone.
std::vector<std::string> build_env(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.env_clear) env = inherited_env();
  for (const auto& [key, value] : cmd.env) {
    std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// Falls back to kDefaultPath whatever `key` is, so it suits PATH only. An entry "PATH=" counts as
// present and gives an empty string.
std::string env_value(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      return e.substr(key.size() + 1);
  }
  return kDefaultPath;
}

// Opens a pidfd for waiting with a time limit; -1 where the kernel has none.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // Fails the way an older kernel would, so callers need only one fallback for both cases.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// Changes this process's environment but notes the name, so that inherited_env keeps the variable
// from children. A variable of that name that was there from the start is kept from them too.
void set_own_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
  auto& names = own_env_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::vector<std::string> inherited_env() {
  const auto& names = own_env_names();
  const auto pending = known_pending_path();
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The '=' must follow the name directly: a noted name "VN" hides "VN=1" but not "VN_X=1".
    bool own = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return entry.size() > n.size() && entry.starts_with(n) && entry[n.size()] == '=';
    });
    // The process's own PATH gives way to the pending one, which is added once after the loop.
    if (pending && entry.starts_with("PATH=")) continue;
    if (!own) env.emplace_back(entry);
  }
  if (pending) env.push_back("PATH=" + *pending);
  return env;
}

// A thread already waiting holds a copy of the earlier future and still gets that one's value.
void set_pending_path(std::shared_future<std::string> path) {
  std::lock_guard lock(pending_path().mutex);
  pending_path().path = std::move(path);
}

// Looks without waiting. False means either that no PATH was announced or that it has arrived.
bool path_pending() {
  std::lock_guard lock(pending_path().mutex);
  const auto& path = pending_path().path;
  return path.valid() && path.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Gives an empty string when there is no PATH at all, unlike the lookup in spawn, which then uses
// kDefaultPath.
std::string search_path() {
  if (auto pending = known_pending_path()) return std::move(*pending);
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// Gives the program's standard output only if it ended in time with status 0 and printed valid
// UTF-8; anything else is an error whose text says which of these failed.
Result<std::string> probe(const std::optional<std::filesystem::path>& dir, std::string_view program,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  Command cmd({std::string(program)});
  for (const auto& a : args) cmd.arg(a);
  if (dir) cmd.dir(*dir);
  // Its own group: a login shell or script that starts children of its own is stopped whole.
  cmd.new_group = true;
  // Takes effect only together with new_group: spawn registers the group when both are set.
  cmd.stop_if_orphaned = true;
  RunOptions opts;
  opts.timeout = limit;
  // Standard error is not wanted; drained and dropped so that a chatty program never blocks.
  opts.on_stderr = [](std::string_view) { return true; };
  auto out = run(std::move(cmd), opts);
  if (!out) return fail("cannot start: {}", out.error().message());
  // Has to be asked before the status: a child stopped at the limit was killed, and its status
  // would speak of a signal instead of the time.
  if (out->timed_out) {
    // A limit of 2000 ms reads "2 s", one of 1500 ms stays "1500 ms".
    const auto ms = limit.count();
    return fail(Error(ms % 1000 == 0 ? fmt::format("no answer within {} s", ms / 1000)
                                             : fmt::format("no answer within {} ms", ms),
                              ErrorKind::Timeout));
  }
  if (!out->status.success()) return fail(Error(out->status.describe()));
  if (!is_valid_utf8(out->out)) return fail("printed text that is not UTF-8");
  return std::move(out->out);
}

// Searches only the absolute folders of the search path, so the answer does not depend on the
// current folder: "/usr/bin::bin:/opt" is cut down to "/usr/bin:/opt". A name with a slash is
// refused, because find_program would take it as a path.
std::optional<std::string> which(std::string_view name) {
  const std::string path = search_path();
  if (name.empty() || name.find('/') != std::string_view::npos || !is_valid_utf8(path)) return std::nullopt;
  std::string absolute;
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(':', start), path.size());
    if (end > start && path[start] == '/') {
      if (!absolute.empty()) absolute += ':';
      absolute.append(path, start, end - start);
    }
    start = end + 1;
  }
  // An empty list must not reach find_program, which reads an empty part as the current folder.
  if (absolute.empty()) return std::nullopt;
  auto found = find_program(name, absolute);
  if (!found) return std::nullopt;
  return lossy_utf8(found->native());
}

// Fills either the code or the signal and leaves the other at its default; describe() takes signal
// 0 to mean a normal exit.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  // Numbers without a short name, such as real-time signals, give an empty string, and describe()
  // then prints the bare number.
  if (!abbrev) return {};
  return std::string("SIG") + abbrev;
}

std::string ExitStatus::describe() const {
  // Gives for example "exit status: 3" or "signal: 9 (SIGKILL)".
  if (signal == 0) return fmt::format("exit status: {}", code);
  std::string name = signal_name(signal);
  std::string out =
      name.empty() ? fmt::format("signal: {}", signal) : fmt::format("signal: {} ({})", signal, name);
  if (core_dumped) out += " (core dumped)";
  return out;
}

// The first match in the order of `path_var` wins. A name with a slash is not searched for, only
// checked as it stands.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_var) {
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(std::string(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string dir(path_var.substr(start, end - start));
    // An empty part means the current folder, as in a shell: "/bin:" tries /bin and then ".".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

// Everything that can fail beforehand, such as the lookup and the pipes, is done before the
// process exists. The program is searched for in the PATH the child will get, not in ours.
Result<Child> Child::spawn(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return fail("no program to run");
  std::vector<std::string> env = build_env(cmd);

  std::string program = cmd.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program, env_value(env, "PATH"));
    if (!found) return fail(errno_error(ENOENT));
    program = found->string();
  } else if (cmd.cwd && program[0] != '/') {
    program = (*cmd.cwd / program).string();
  }

  if (cmd.in == Stdio::Stdout || cmd.out == Stdio::Stdout)
    return fail("only standard error can follow standard output");
  // The first comparison is true when just one of input and output is a socket; one socket has to
  // serve both.
  if ((cmd.in == Stdio::Socket) != (cmd.out == Stdio::Socket) || cmd.err == Stdio::Socket)
    return fail("a socket is standard input and output together");

  Child child;
  // The child gets in_r, out_w and err_w; the other ends become ours. As locals, the child's ends
  // close here when spawn returns. If we kept out_w open, reading the output would never reach its
  // end.
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (cmd.in == Stdio::Socket) {
    // The child's end serves as its input and its output; ours is kept as its input's.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(last_os_error());
    in_w = Fd(ends[0]);
    in_r = Fd(ends[1]);
  }
  if (cmd.in == Stdio::Pipe) {
    auto p = VN_TRY(make_pipe());
    in_r = std::move(p.first);
    in_w = std::move(p.second);
  }
  if (cmd.out == Stdio::Pipe) {
    auto p = VN_TRY(make_pipe());
    out_r = std::move(p.first);
    out_w = std::move(p.second);
  }
  if (cmd.err == Stdio::Pipe) {
    auto p = VN_TRY(make_pipe());
    err_r = std::move(p.first);
    err_w = std::move(p.second);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Frees both objects on every way out below, so it is made only after both have been
  // initialised.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // Only records what the child will do to its streams; nothing happens until posix_spawn runs the
  // list in this order.
  auto setup = [&](Stdio mode, const Fd& end, int target, int null_flags) {
    switch (mode) {
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&fa, end.get(), target);
        break;
      case Stdio::Socket:
        // Uses in_r whatever `end` is: for the output, the out_w passed in is empty in this mode.
        posix_spawn_file_actions_adddup2(&fa, in_r.get(), target);
        break;
      case Stdio::Inherit:
        break;
      case Stdio::Stdout:
        // After standard output is in place, so that both share its pipe or file.
        posix_spawn_file_actions_adddup2(&fa, 1, target);
        break;
    }
  };
  setup(cmd.in, in_r, 0, O_RDONLY);
  setup(cmd.out, out_w, 1, O_WRONLY);
  setup(cmd.err, err_w, 2, O_WRONLY);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // actions instead of whatever this thread and process have set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session makes the child leader of a group whose id is its own pid. Child::kill and
  // register_group rely on that when they use the pid as a group id.
  if (cmd.new_group) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  // The pointers borrow from cmd.argv and `env`, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The guardian exists before the group does: however this process ends, the group ends too.
  if (cmd.new_group && cmd.stop_if_orphaned) {
    // A missing guardian is reported but does not stop the start.
    if (auto guardian = ensure_guardian(); !guardian)
      fmt::print(stderr, "no guardian for the process groups: {:#}\n", guardian.error());
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) {
    // A working folder that is missing fails with the same system text as a missing program;
    // only the latter is kind NotFound, so that callers never report a program as missing
    // because its folder was.
    if (rc == ENOENT && cmd.cwd) {
      struct stat st {};
      if (::stat(cmd.cwd->c_str(), &st) != 0) return fail(Error(errno_text(rc)));
    }
    return fail(errno_error(rc));
  }

  child.pid_ = pid;
  child.group_ = cmd.new_group;
  // From here on dropping the Child kills and reaps the process.
  child.reaped_ = false;
  // A group working for us ends with this process, however it ends.
  if (cmd.new_group && cmd.stop_if_orphaned) register_group(pid);
  child.in_ = std::move(in_w);
  child.out_ = std::move(out_r);
  child.err_ = std::move(err_r);
  return child;
}

// The source is left with pid -1 and marked reaped, so that its destructor does not kill the child
// that has moved on.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Runs the destructor first, so a child still running in the target is killed and reaped
    // before the new one takes its place. Without the test for self-assignment that would destroy
    // the child being moved.
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

// Closes our ends, kills the child, with its group if it has one, and waits without a limit so
// that no zombie stays behind.
Child::~Child() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (!reaped_ && pid_ > 0) {
    kill(SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (group_) release_group(pid_);
  }
}

// Reaps the child and keeps its status, so further calls give the same answer. After detach_reaped
// no status is kept, and the call fails.
Result<ExitStatus> Child::wait() {
  if (!reaped_) expect_off_window_thread(fmt::format("wait for child {}", pid_));
  if (reaped_) {
    if (status_) return *status_;
    return fail("child already waited for");
  }
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno == EINTR) continue;
    return fail(last_os_error().context("wait for child"));
  }
  reaped_ = true;
  if (group_) release_group(pid_);
  status_ = ExitStatus::from_wait_status(st);
  return *status_;
}

// An empty result means still running. It is also what a child given to detach_reaped yields, as
// nobody keeps its status.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return status_;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return fail(last_os_error().context("wait for child"));
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  if (group_) release_group(pid_);
  status_ = ExitStatus::from_wait_status(st);
  return status_;
}

namespace {

// Waits until the child behind `pidfd` may have ended (or a few ms without one) or `deadline`
// passes; false once it has passed.
bool wait_for_exit_until(const Fd& pidfd, Clock::time_point deadline) {
  // Rounds down to whole milliseconds, and the poll below adds one so as not to wake early: with
  // 12.7 ms left it waits up to 13. Less than 1 ms left counts as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  } else {
    // With no pidfd to wake us, the caller looks again at least every few milliseconds.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
  }
  return true;
}

}  // namespace

// Looks before it waits, so a timeout of 0 is a single look that does not block. A child found
// ended is reaped here; an empty result means the time ran out.
Result<std::optional<ExitStatus>> Child::wait_timeout(std::chrono::milliseconds timeout) {
  if (!reaped_ && timeout.count() > 0) expect_off_window_thread(fmt::format("wait for child {}", pid_));
  auto deadline = Clock::now() + timeout;
  Fd pidfd(reaped_ ? -1 : pidfd_open(pid_));
  for (;;) {
    auto st = VN_TRY(try_wait());
    if (st) return st;
    if (!wait_for_exit_until(pidfd, deadline)) return std::optional<ExitStatus>();
  }
}

// Like wait_timeout, but WNOWAIT leaves the ended child unreaped. Its pid and group id stay taken,
// so kill() can still reach what is left of the group, and wait() must still follow.
Result<std::optional<ExitStatus>> Child::exited_within(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  if (timeout.count() > 0) expect_off_window_thread(fmt::format("wait for child {}", pid_));
  auto deadline = Clock::now() + timeout;
  Fd pidfd(pidfd_open(pid_));
  for (;;) {
    // Cleared on each turn: when nothing has ended, waitid succeeds and leaves si_pid at 0, which
    // is how the test below tells the cases apart.
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (r < 0) return fail(last_os_error().context("wait for child"));
    if (info.si_pid == pid_) {
      ExitStatus s;
      // si_status is the exit code after a normal end and the signal number otherwise.
      if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
        s.core_dumped = info.si_code == CLD_DUMPED;
      }
      return std::optional<ExitStatus>(s);
    }
    if (!wait_for_exit_until(pidfd, deadline)) return std::optional<ExitStatus>();
  }
}

// Does nothing once the child is reaped, as the pid may belong to another process by then. The
// negative pid addresses the whole group.
void Child::kill(int sig) {
  if (reaped_ || pid_ <= 0) return;
  if (group_)
    ::kill(-pid_, sig);
  else
    ::kill(pid_, sig);
}

// Lets the child run on: marking it reaped keeps the destructor from killing it, and a thread
// collects it whenever it ends. The thread holds copies of the pid and the flag, because this
// object may be gone by then.
void Child::detach_reaped() {
  if (reaped_ || pid_ <= 0) return;
  pid_t pid = pid_;
  reaped_ = true;
  std::thread([pid, group = group_] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (group) release_group(pid);
  }).detach();
}

Result<Output> run(Command cmd, const RunOptions& opts) {
  // Only the program is named: the arguments may hold secrets.
  if (on_window_thread())
    expect_off_window_thread(fmt::format("run {}", cmd.argv.empty() ? "" : cmd.argv[0]));
  // Without input the child reads /dev/null, not our own standard input. An empty input still
  // makes a pipe, which communicate closes at once.
  cmd.in = opts.input ? Stdio::Pipe : Stdio::Null;
  cmd.out = Stdio::Pipe;
  if (cmd.err != Stdio::Stdout) cmd.err = Stdio::Pipe;
  auto child = VN_TRY(Child::spawn(cmd));
  return communicate(child, opts);
}

// Serves all streams from one loop, so that neither side waits on a full pipe the other is not
// emptying. The loop ends when every stream is closed or when the grace after an exit or a time
// limit is over; then the child is reaped.
Result<Output> communicate(Child& child, const RunOptions& opts) {
  if (on_window_thread())
    expect_off_window_thread(fmt::format("wait for the output of child {}", child.pid()));
  Fd in = child.take_stdin();
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  // poll reports room for some bytes, not for a whole chunk. A blocking write could hang here
  // while the child hangs on output that we are not reading.
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

  Output result;
  std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
  if (in && pending.empty()) in.reset();

  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = Clock::now() + *opts.timeout;
  // Once the child has exited (or was killed), descendants of it may still hold the pipes:
  // stop waiting for their end of file after a short grace, so that a dead child never keeps
  // the caller waiting on a grandchild it left behind.
  std::optional<Clock::time_point> drain_until;
  // Becomes readable when the child ends, without reaping it. Where there is none, the loop relies
  // on the streams' end and the limits.
  Fd exited(pidfd_open(child.pid()));
  auto last_output = Clock::now();
  // The earlier of the deadline and the end of the allowed silence.
  auto next_due = [&]() -> std::optional<Clock::time_point> {
    // With a deadline at 10 s, an allowed silence of 3 s and the last output at 4 s, the next
    // limit is at 7 s. Each new output moves it, but never past the deadline.
    std::optional<Clock::time_point> due = deadline;
    if (opts.silence && (!due || last_output + *opts.silence < *due)) due = last_output + *opts.silence;
    return due;
  };

  char buf[65536];
  while (out || err || in) {
    pollfd fds[4];
    int n = 0;
    // An index of -1 means the stream is not polled on this turn, so its handler below is skipped.
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_exit = -1;
    if (out) {
      idx_out = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      idx_err = n;
      fds[n++] = {err.get(), POLLIN, 0};
    }
    if (in) {
      idx_in = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    // An ended child's pidfd stays readable, so polling it during the grace would make every poll
    // return at once.
    if (exited && !drain_until) {
      idx_exit = n;
      fds[n++] = {exited.get(), POLLIN, 0};
    }

    int wait_ms = -1;
    auto now = Clock::now();
    if (drain_until) {
      if (now >= *drain_until) {
        // Still held open after the grace: what is left of the child's own group goes with it
        // (it is not reaped yet, so the group id is still its own).
        child.kill(SIGKILL);
        break;
      }
      // Rounded up: 0.3 ms cut down to 0 would make the loop spin until the moment has passed.
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*drain_until - now).count());
    } else if (auto due = next_due(); due) {
      if (now >= *due) {
        result.timed_out = true;
        // The killed child's last output is still read during the grace. The loop starts over
        // because the list of descriptors above still has the closed input.
        child.kill(SIGKILL);
        in.reset();
        drain_until = now + kDrainGrace;
        continue;
      }
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error().context("poll child output"));
    }
    auto drain = [&](int idx, Fd& fd, std::string& into, const Sink& sink) -> Status {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return {};
      // One read per turn, so a busy stream cannot starve the others. After a hang-up the rest
      // still comes out before read gives 0.
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return {};
        return fail(last_os_error().context("read child output"));
      }
      // Only output resets the silence; input the child accepts does not.
      if (got > 0) last_output = Clock::now();
      if (got == 0) {
        fd.reset();
      } else if (sink) {
        // A sink gets chunks as they arrive, which may split a line or a character. Returning
        // false closes the stream, and further writes by the child fail.
        if (!sink(std::string_view(buf, static_cast<size_t>(got)))) fd.reset();
      } else {
        into.append(buf, static_cast<size_t>(got));
      }
      return {};
    };
    VN_TRY(drain(idx_out, out, result.out, opts.on_stdout));
    VN_TRY(drain(idx_err, err, result.err, opts.on_stderr));
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // May write less than asked. Of 100000 bytes at most 65536 go out on the first turn, and
      // remove_prefix keeps the rest for the next one.
      ssize_t w = ::write(in.get(), pending.data(), std::min<size_t>(pending.size(), 65536));
      if (w < 0) {
        // Not a failure of the whole call: the error is kept in the result and the output is still
        // collected, as a program may end without reading all its input.
        if (errno != EINTR && errno != EAGAIN) {
          // The child closed its input (EPIPE) or the pipe failed.
          result.input_error = last_os_error();
          in.reset();
        }
      } else {
        pending.remove_prefix(static_cast<size_t>(w));
        result.input_written += static_cast<size_t>(w);
        if (pending.empty()) in.reset();
      }
    }
    if (idx_exit >= 0 && fds[idx_exit].revents) {
      // What the child wrote is in the pipes and is read within the grace; nobody reads its
      // input any more (a descendant may, but it is not waited for).
      in.reset();
      exited.reset();
      drain_until = Clock::now() + kDrainGrace;
    }
  }
  // After the break above they may still be open.
  out.reset();
  err.reset();

  if (deadline && !result.timed_out) {
    // Output closed before the deadline; the child may still be running.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // The time left can be negative by now, and 0 makes this a single look.
    auto st = VN_TRY(child.wait_timeout(std::max(left, std::chrono::milliseconds(0))));
    if (!st) {
      result.timed_out = true;
      child.kill(SIGKILL);
    }
  }
  // Reaps the child in every case. After a time limit the status usually shows SIGKILL, so
  // timed_out is what tells the reason.
  result.status = VN_TRY(child.wait());
  return result;
}

}  // namespace vn::process
