#include "vn_term/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "vn_base/channel.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_term/shell.hpp"
#include "vn_term/terminal.hpp"

extern char** environ;

namespace vn_term::pty {

namespace {

using Env = std::vector<std::string>;

void set_var(Env& env, std::string_view name, std::string_view value) {
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

std::string get_var(const Env& env, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  }
  return {};
}

vn::Status set_size(int fd, uint16_t cols, uint16_t rows) {
  struct winsize ws {};
  // The program is told the size the terminal model keeps.
  ws.ws_col = std::min(cols, terminal::kMaxCols);
  ws.ws_row = std::min(rows, terminal::kMaxRows);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return vn::fail(vn::last_os_error());
  return {};
}

vn::Result<vn::Fd> dup_fd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return vn::fail(vn::last_os_error());
  return vn::Fd(d);
}

}  // namespace

// ---- reader

PtyReader::PtyReader(vn::Fd fd) : fd_(std::move(fd)) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

vn::Result<std::optional<size_t>> PtyReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    // The master side reports EIO once every holder of the terminal has gone: end of file.
    if (errno == EIO) return std::optional<size_t>(0);
    return vn::fail(vn::last_os_error());
  }
}

bool PtyReader::spin_for_output(std::chrono::nanoseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // What the terminal holds, counted without waiting for a worker under way (as a read would).
    int held = 0;
    if (::ioctl(fd_.get(), FIONREAD, &held) != 0) return false;
    if (held > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Between looks the core goes to whatever else is ready on it (the program writing, the
    // kernel worker, the window's thread): a wait that kept the core took their time, and a
    // stream went no faster for it.
    sched_yield();
  }
}

// ---- writer

struct PtyWriter::Impl {
  vn::Fd fd;
  vn::Fd stop_r, stop_w;
  vn::Sender<std::string> tx;
  std::atomic<bool> closed{false};
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Writes everything, waiting for room; false when the terminal is gone or the writer stops.
  bool write_out(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stop_r.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
        if (p[1].revents) return false;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void run(vn::Receiver<std::string> rx) {
    while (auto chunk = rx.recv()) {
      if (stopping.load()) return;
      const bool written = write_out(*chunk);
      {
        std::lock_guard lock(mu);
        queued -= chunk->size();
      }
      if (!written) {
        closed.store(true);
        return;
      }
    }
  }

  // Writes what the terminal takes at once, straight from the caller, when nothing is queued
  // before it (a key then reaches the program without waking the thread); the rest is queued.
  bool write(std::string_view data) {
    std::lock_guard lock(mu);
    while (queued == 0 && !data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // no room, or an error the thread meets and reports
      }
    }
    if (data.empty()) return true;
    if (!tx.send(std::string(data))) return false;
    queued += data.size();
    return true;
  }

  std::mutex mu;
  size_t queued = 0;  // bytes handed to the thread that it has not written yet
};

PtyWriter::PtyWriter(vn::Fd fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = std::move(fd);
  int flags = ::fcntl(impl_->fd.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(impl_->fd.get(), F_SETFL, flags | O_NONBLOCK);
  if (auto pipe = vn::make_pipe()) {
    impl_->stop_r = std::move(pipe->first);
    impl_->stop_w = std::move(pipe->second);
  }
  auto [tx, rx] = vn::channel<std::string>();
  impl_->tx = std::move(tx);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, rx = std::move(rx)]() mutable { impl->run(std::move(rx)); });
}

PtyWriter::PtyWriter(PtyWriter&&) noexcept = default;
PtyWriter& PtyWriter::operator=(PtyWriter&& o) noexcept {
  if (this != &o) {
    this->~PtyWriter();
    new (this) PtyWriter(std::move(o));
  }
  return *this;
}

PtyWriter::~PtyWriter() {
  if (!impl_) return;
  impl_->stopping.store(true);
  if (impl_->stop_w) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop_w.get(), &b, 1);
  }
  impl_->tx = {};
  if (impl_->thread.joinable()) impl_->thread.join();
}

vn::Status PtyWriter::write(std::string_view bytes) {
  if (!impl_ || impl_->closed.load()) return vn::fail("pty closed");
  if (bytes.empty()) return {};
  if (!impl_->write(bytes)) return vn::fail("pty closed");
  return {};
}

vn::Status PtyWriter::flush() {
  if (!impl_ || impl_->closed.load()) return vn::fail("pty closed");
  return {};
}

// ---- child

struct PtyChild::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<vn::process::ExitStatus> status;
};

PtyChild::PtyChild(pid_t pid)
    : pid_(pid), start_(vn::process::start_time(pid).value_or(0)), state_(std::make_shared<State>()) {
  // The start time is read before the reaper runs: until then the program is at least a zombie.
  std::thread([pid, state = state_] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) {
        st = 0;
        break;
      }
    }
    vn::process::release_group(pid);
    {
      std::lock_guard lock(state->mu);
      state->status = vn::process::ExitStatus::from_wait_status(st);
    }
    state->cv.notify_all();
  }).detach();
}

PtyChild::PtyChild(PtyChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), start_(std::exchange(o.start_, 0)), state_(std::move(o.state_)) {}

PtyChild& PtyChild::operator=(PtyChild&& o) noexcept {
  if (this != &o) {
    this->~PtyChild();
    new (this) PtyChild(std::move(o));
  }
  return *this;
}

PtyChild::~PtyChild() {
  if (pid_ <= 0 || !state_ || try_wait()) return;
  ::kill(-pid_, SIGHUP);
  ::kill(-pid_, SIGCONT);
  // A program may take the hang-up and never end (one wedged in its own shutdown ignores it),
  // and what it started in its group may ignore it: whatever of the group is left after the
  // grace is killed. The group is matched by its leader's start time, so a later group given the
  // same id once this one has gone is never reached.
  if (start_ == 0) return;
  std::thread([group = vn::process::GroupOf{pid_, start_}] {
    std::this_thread::sleep_for(kHangupGrace);
    (void)vn::process::signal_group_if_ours(group, SIGKILL);
  }).detach();
}

std::optional<vn::process::ExitStatus> PtyChild::try_wait() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->status;
}

std::optional<vn::process::ExitStatus> PtyChild::wait_timeout(std::chrono::milliseconds timeout) const {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

vn::Status PtyChild::signal(int sig) const {
  if (pid_ <= 0 || try_wait()) return vn::fail(vn::errno_error(ESRCH));
  if (::kill(-pid_, sig) != 0) return vn::fail(vn::last_os_error());
  return {};
}

// ---- resize

vn::Status Resizer::resize(uint16_t cols, uint16_t rows) const {
  std::lock_guard lock(master_->mu);
  auto r = set_size(master_->fd.get(), cols, rows);
  if (!r) return vn::fail(std::move(r.error()).context("resize pty"));
  return {};
}

// ---- session

std::string shell_program(const PtyConfig& config) {
  if (config.shell) return *config.shell;
  if (auto sh = vn::env_var("SHELL", false); sh && vn::is_valid_utf8(*sh)) return *sh;
  return "/bin/zsh";
}

vn::Result<PtySession> PtySession::spawn(const PtyConfig& config, uint16_t cols, uint16_t rows) {
  // Everything the child needs is prepared here: posix_spawn runs nothing of ours in the child.
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m < 0) return vn::fail(vn::last_os_error().context("open pty"));
  auto master = std::make_shared<SharedMaster>();
  master->fd.reset(m);
  char slave_name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, slave_name, sizeof slave_name) != 0) {
    return vn::fail(vn::last_os_error().context("open pty"));
  }
  if (auto r = set_size(m, cols, rows); !r) return vn::fail(std::move(r.error()).context("open pty"));

  std::string program = shell_program(config);

  Env env;
  for (auto& e : vn::process::inherited_env()) env.emplace_back(std::move(e));

  std::vector<std::string> args = config.args;
  if (args.empty() && !config.shell) args.push_back("-l");

  std::optional<std::filesystem::path> cwd = config.cwd;
  if (!cwd) {
    if (const char* home = ::getenv("HOME"); home && *home) cwd = std::filesystem::path(home);
  }

  set_var(env, "TERM", "xterm-256color");
  set_var(env, "COLORTERM", "truecolor");
  set_var(env, "TERM_PROGRAM", "vendrel");
  std::optional<std::string> nonce;
  if (config.shell_integration) {
    auto integration = shell::integration_env(program);
    if (!integration) {
      std::fprintf(stderr, "%s\n",
                   fmt::format("shell integration disabled: {:#}", integration.error()).c_str());
    } else if (!integration->empty()) {
      for (const auto& [k, v] : *integration) set_var(env, k, v);
      nonce = vn::hex_encode(vn::random_bytes(16));
      set_var(env, shell::kAskNonceVar, *nonce);
    }
  }
  for (const auto& [k, v] : config.env) set_var(env, k, v);

  std::string path = program;
  if (!program.empty() && program.find('/') == std::string::npos) {
    std::string search = get_var(env, "PATH");
    if (search.empty()) search = "/usr/local/bin:/usr/bin:/bin";
    auto found = vn::process::find_program(program, search);
    if (!found) return vn::fail(vn::errno_error(ENOENT).context("spawn shell"));
    path = found->string();
  }

  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};
  // A new session, then the terminal opened as standard input: it becomes the controlling terminal.
  posix_spawn_file_actions_addopen(&fa, 0, slave_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  if (auto guardian = vn::process::ensure_guardian(); !guardian)
    fmt::print(stderr, "no guardian for the shell: {:#}\n", guardian.error());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return vn::fail(vn::errno_error(rc).context("spawn shell"));
  // The shell's group ends with the workbench, however that ends.
  vn::process::register_group(pid);

  PtySession session(master, PtyChild(pid));
  session.ask_nonce_ = std::move(nonce);
  session.program_ = program;
  session.args_ = args;
  auto reader = dup_fd(m);
  if (!reader) return vn::fail(std::move(reader.error()).context("pty reader"));
  auto writer = dup_fd(m);
  if (!writer) return vn::fail(std::move(writer.error()).context("pty writer"));
  session.reader_.emplace(std::move(*reader));
  session.writer_.emplace(std::move(*writer));
  return session;
}

vn::Status PtySession::kill() {
  if (auto r = child_.signal(SIGHUP); !r) return vn::fail(std::move(r.error()).context("kill shell"));
  (void)child_.signal(SIGCONT);
  return {};
}

vn::Result<PtyReader> PtySession::take_reader() {
  if (!reader_) return vn::fail("pty reader taken");
  PtyReader r = std::move(*reader_);
  reader_.reset();
  return r;
}

vn::Result<PtyWriter> PtySession::take_writer() {
  if (!writer_) return vn::fail("pty writer taken");
  PtyWriter w = std::move(*writer_);
  writer_.reset();
  return w;
}

}  // namespace vn_term::pty
