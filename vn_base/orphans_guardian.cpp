// The guardian's side: what the process that outlives the workbench runs, and the reads of /proc
// the workbench shares with it. Only async-signal-safe calls and no allocation here: the guardian
// may be a fork of a threaded process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vn_base/orphans.hpp"
#include "vn_base/orphans_internal.hpp"

namespace vn::process::detail {

bool parse_number(const char*& p, const char* end, uint64_t& out) {
  const char* begin = p;
  uint64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9' && value < UINT64_MAX / 10) value = value * 10 + (*p++ - '0');
  out = value;
  return p != begin;
}

namespace {

// "/proc/PID/LEAF" into `out` (LEAF: "stat", "environ").
void proc_path(uint64_t pid, const char* leaf, char (&out)[48]) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  int i = 0;
  for (const char* s = "/proc/"; *s; ++s) out[i++] = *s;
  while (n > 0) out[i++] = digits[--n];
  out[i++] = '/';
  for (const char* s = leaf; *s && i < 47; ++s) out[i++] = *s;
  out[i] = '\0';
}

}  // namespace

bool read_proc_stat(uint64_t pid, ProcStat& out) {
  char path[48];
  proc_path(pid, "stat", path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  const char* end = buf + n;
  // The command name in parentheses may hold blanks and parentheses: the fields from the third
  // on follow the last ')'.
  const char* p = end;
  while (p > buf && p[-1] != ')') --p;
  if (p == buf) return false;
  int field = 2;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    ++field;
    if (field == 3) out.zombie = *p == 'Z';
    if (field == 4 && !parse_number(p, end, out.parent)) return false;
    if (field == 5 && !parse_number(p, end, out.group)) return false;
    if (field == 6 && !parse_number(p, end, out.session)) return false;
    if (field == 9) {
      uint64_t flags = 0;
      if (!parse_number(p, end, flags)) return false;
      out.kernel = (flags & 0x00200000) != 0;  // PF_KTHREAD
    }
    if (field == 22) return parse_number(p, end, out.start);
    while (p < end && *p != ' ') ++p;
  }
  return false;
}

// The process group and the start time of a process.
bool read_stat(uint64_t pid, uint64_t& group, uint64_t& start) {
  ProcStat st;
  if (!read_proc_stat(pid, st)) return false;
  group = st.group;
  start = st.start;
  return true;
}

namespace {

// Calls `f` with the id of every process in /proc, allocating nothing (the guardian runs it).
// False when /proc cannot be read.
template <typename F>
bool each_process(F&& f) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      const char* name_end = name;
      while (*name_end) ++name_end;
      uint64_t pid = 0;
      if (parse_number(name, name_end, pid) && name == name_end) f(pid);
    }
  }
  ::close(dir);
  return true;
}

// Whether the group `group` still runs under the leader that had `start`: the leader is that
// process, or it is gone and the group's processes all started no earlier than it did (a group id
// is never given again while a process of the group runs).
bool group_is_ours(uint64_t group, uint64_t start) {
  uint64_t of = 0, started = 0;
  if (read_stat(group, of, started)) return started == start && of == group;
  bool found = false, later = true;
  if (!each_process([&](uint64_t pid) {
        if (read_stat(pid, of, started) && of == group) {
          found = true;
          if (started < start) later = false;
        }
      })) {
    return false;
  }
  return found && later;
}

}  // namespace

bool signal_if_ours(uint64_t group, uint64_t start, int sig) {
  if (group == 0 || group > INT_MAX || !group_is_ours(group, start)) return false;
  return ::kill(-static_cast<pid_t>(group), sig) == 0;
}

bool kill_group_if_ours(uint64_t group, uint64_t start) {
  return signal_if_ours(group, start, SIGKILL);
}

bool group_is_gone(uint64_t group) {
  return ::kill(-static_cast<pid_t>(group), 0) != 0 && errno == ESRCH;
}

// ---- Marked work, found by the mark in the processes' environments.

namespace {

constexpr size_t kApartEntries = 1024;
// How often a sweep looks again at most.
constexpr int kSweepPasses = 64;
constexpr int kUnsettledLooks = 5;
static_assert(kMarkVar.size() + 1 + kMarkChars <= kMarkEntryChars);

}  // namespace

bool valid_mark(const char* p, const char* end) {
  if (p == end || static_cast<size_t>(end - p) > kMarkChars) return false;
  for (; p < end; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || *p == '-')) return false;
  }
  return true;
}

// Writes kMarkVar, '=' and the mark into `out`; gives its length.
size_t mark_entry(const char* mark, size_t mark_len, char (&out)[kMarkEntryChars]) {
  size_t n = 0;
  for (char c : kMarkVar) out[n++] = c;
  out[n++] = '=';
  for (size_t i = 0; i < mark_len && n < kMarkEntryChars; ++i) out[n++] = mark[i];
  return n;
}

namespace {

// Whether the environment read from `fd` (NUL-ended entries) holds the entry `want`, whole or,
// with `prefix`, followed by '-' and more. `empty` tells whether it read nothing at all.
bool environ_holds(int fd, const char* want, size_t len, bool prefix, bool& empty) {
  char buf[4096];
  size_t at = 0;       // how much of `want` the entry read so far matched
  bool other = false;  // the entry read so far is another one
  empty = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    empty = false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (!other && at == len) {
        if (c == '\0' || (prefix && c == '-')) return true;
        other = true;
      } else if (!other && c == want[at]) {
        ++at;
      } else {
        other = true;
      }
      if (c == '\0') {
        at = 0;
        other = false;
      }
    }
  }
  return !other && at == len;
}

// Whether a process runs in a session or group that `sweep` lists as set apart: the id is its
// session's or group's and still the one listed (its leader runs with the listed start time, or
// is gone and the process started no earlier than it did).
bool in_apart(const ProcStat& st, const MarkSweep& sweep) {
  for (size_t i = 0; i < sweep.apart_count; ++i) {
    const ApartEntry& e = sweep.apart[i];
    if (e.id != st.session && e.id != st.group) continue;
    ProcStat leader;
    if (read_proc_stat(e.id, leader) ? leader.start == e.start : st.start >= e.start) return true;
  }
  return false;
}

// Whether the process, or one it descends from, runs in a session or group set apart.
bool spared(ProcStat st, const MarkSweep& sweep) {
  if (sweep.apart_count == 0) return false;
  for (int depth = 0; depth < 256; ++depth) {
    if (in_apart(st, sweep)) return true;
    if (st.parent <= 1 || !read_proc_stat(st.parent, st)) return false;
  }
  return false;
}

}  // namespace

// One look at every process: `sig` to each that carries the mark, is not spared and was not
// reached before. Returns how many it reached.
size_t signal_marked_pass(MarkSweep& sweep, int sig) {
  const auto self = static_cast<uint64_t>(::getpid());
  size_t reached = 0;
  sweep.unsettled = false;
  each_process([&](uint64_t pid) {
    if (pid == self || pid > INT_MAX) return;
    // Held before the environment is read: the signal reaches the process that was read, or
    // none, never another that took its pid meanwhile.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    char path[48];
    proc_path(pid, "environ", path);
    const int env = ::open(path, O_RDONLY | O_CLOEXEC);
    bool empty = false;
    const bool marked = env >= 0 && environ_holds(env, sweep.want, sweep.len, sweep.prefix, empty);
    if (env >= 0) ::close(env);
    ProcStat st;
    if (env >= 0 && empty && read_proc_stat(pid, st) && !st.zombie && !st.kernel) sweep.unsettled = true;
    if (marked && read_proc_stat(pid, st) && !st.zombie) {
      bool before = false;
      for (size_t i = 0; i < sweep.reached_count && !before; ++i)
        before = sweep.reached[i].pid == pid && sweep.reached[i].start == st.start;
      if (!before && !spared(st, sweep)) {
        const bool sent = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u) == 0
                                     : ::kill(static_cast<pid_t>(pid), sig) == 0;
        if (sent) {
          ++reached;
          if (sweep.reached_count < kSweepReached) sweep.reached[sweep.reached_count++] = {pid, st.start};
        }
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  });
  return reached;
}

// SIGKILL to every marked process, looking again while a look found one: what a process started
// before its end is found by the next look (a killed process starts nothing more). A process
// caught in an exec is looked at again a moment later, a few times at most (an environment may
// be empty for good).
size_t kill_marked_all(MarkSweep& sweep) {
  size_t killed = 0;
  int unsettled = 0;
  for (int pass = 0; pass < kSweepPasses; ++pass) {
    const size_t now = signal_marked_pass(sweep, SIGKILL);
    killed += now;
    if (now == 0 && (!sweep.unsettled || ++unsettled > kUnsettledLooks)) break;
    if (now == 0) {
      const struct timespec moment { 0, 1000000 };
      ::nanosleep(&moment, nullptr);
    }
  }
  return killed;
}

namespace {

// What the guardian was told of marked work: the mark and the sessions set apart.
struct GuardedWork {
  char want[kMarkEntryChars];
  size_t len = 0;
  ApartEntry apart[kApartEntries];
  size_t apart_count = 0;
};

// One line from the workbench about marked work: "=MARK" or "~SESSION START". False for any
// other line.
bool guardian_work_line(const char* p, const char* end, GuardedWork& work) {
  if (p == end || (*p != '=' && *p != '~')) return false;
  if (*p++ == '=') {
    if (valid_mark(p, end)) work.len = mark_entry(p, static_cast<size_t>(end - p), work.want);
    return true;
  }
  uint64_t id = 0, start = 0;
  if (!parse_number(p, end, id) || p == end || *p++ != ' ' || !parse_number(p, end, start) || p != end)
    return true;
  for (size_t i = 0; i < work.apart_count; ++i) {
    if (work.apart[i].id == id) {
      work.apart[i].start = start;
      return true;
    }
  }
  // Past the table's end the session is not left alone: its processes end with the work's.
  if (work.apart_count < kApartEntries) work.apart[work.apart_count++] = {id, start};
  return true;
}

struct GuardedGroup {
  uint64_t group;
  uint64_t start;
};
constexpr size_t kGuardedGroups = 4096;

// One line from the workbench: "+GROUP START" or "-GROUP".
void guardian_line(const char* p, const char* end, GuardedGroup* table, size_t& count) {
  if (p == end) return;
  const char op = *p++;
  uint64_t group = 0, start = 0;
  if (!parse_number(p, end, group)) return;
  for (size_t i = 0; i < count; ++i) {
    if (table[i].group == group) {
      table[i] = table[--count];
      break;
    }
  }
  if (op != '+' || p == end || *p++ != ' ' || !parse_number(p, end, start)) return;
  if (count == kGuardedGroups) {
    for (size_t i = 0; i < count;) {
      if (group_is_gone(table[i].group))
        table[i] = table[--count];
      else
        ++i;
    }
  }
  // Still full: the record keeps the group for the next start.
  if (count < kGuardedGroups) table[count++] = {group, start};
}

}  // namespace

// The guardian: in a session of its own, deaf to the signals a terminal or a logout sends, it
// reads the groups on `in` until the workbench's end of the pipe closes, then kills them.
[[noreturn]] void guardian_main(int in) {
  ::setsid();
  ::prctl(PR_SET_NAME, "guardian", 0, 0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the workbench's is held open here but the pipe: not its standard streams (whoever
  // reads them sees their end when the workbench ends), not its lock.
  const int kept = ::fcntl(in, F_DUPFD, 10);
  const int null = ::open("/dev/null", O_RDWR);
  for (int std = 0; std < 3; ++std) {
    if (null >= 0)
      ::dup2(null, std);
    else
      ::close(std);
  }
  ::dup2(kept, 3);
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  if (::chdir("/") != 0) {
  }

  GuardedGroup table[kGuardedGroups];
  size_t count = 0;
  GuardedWork work;
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(3, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t line = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      if (!guardian_container_line(buf + line, buf + i) && !guardian_work_line(buf + line, buf + i, work))
        guardian_line(buf + line, buf + i, table, count);
      line = i + 1;
    }
    for (size_t i = line; i < have; ++i) buf[i - line] = buf[i];
    have -= line;
    if (have == sizeof buf) have = 0;  // no line is that long: not ours
  }
  for (size_t i = 0; i < count; ++i) kill_group_if_ours(table[i].group, table[i].start);
  // Then whatever the marked work started that no group on the table holds.
  if (work.len > 0) {
    MarkSweep sweep;
    sweep.want = work.want;
    sweep.len = work.len;
    sweep.prefix = true;
    sweep.apart = work.apart;
    sweep.apart_count = work.apart_count;
    kill_marked_all(sweep);
  }
  // Last the containers, whose removal waits on the container engine.
  remove_guarded_containers();
  ::_exit(0);
}

}  // namespace vn::process::detail
