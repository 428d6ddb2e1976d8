#include "vn_base/orphans.hpp"

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/orphans_internal.hpp"

namespace vn::process {

namespace detail {

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: children are reaped until the very end
  return *r;
}

void write_some(int fd, std::string_view text) {
  if (fd < 0) return;
  // One write of a short line: appended whole, and never mixed with another thread's line in
  // the pipe. A full pipe (a stopped guardian) drops the line; the record still holds it.
  while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace detail

using detail::Registry;
using detail::registry;
using detail::write_some;
using detail::guardian_container_line;
using detail::remove_guarded_containers;
using detail::tell_containers;

namespace {

// ---- What the guardian runs too: only async-signal-safe calls, no allocation.

bool parse_number(const char*& p, const char* end, uint64_t& out) {
  const char* begin = p;
  uint64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9' && value < UINT64_MAX / 10) value = value * 10 + (*p++ - '0');
  out = value;
  return p != begin;
}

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

// What /proc/PID/stat tells of a process: its state (field 3), parent (4), group (5), session (6),
// flags (9) and start time (22).
struct ProcStat {
  uint64_t parent = 0, group = 0, session = 0, start = 0;
  bool zombie = false;
  bool kernel = false;  // a kernel thread (flags, field 9)
};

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

// Whether the group `group` still runs under the leader that had `start`: the leader is that
// process, or it is gone and the group's processes all started no earlier than it did (a group id
// is never given again while a process of the group runs).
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

// A session or group set apart, by its id and its leader's start time.
struct ApartEntry {
  uint64_t id;
  uint64_t start;
};
constexpr size_t kApartEntries = 1024;
// How many processes one sweep keeps track of, and how often it looks again at most.
constexpr size_t kSweepReached = 2048;
constexpr int kSweepPasses = 64;
constexpr int kUnsettledLooks = 5;
// "VN_WORK_MARK=" and a mark: hex digits and '-'.
constexpr size_t kMarkChars = 64;
constexpr size_t kMarkEntryChars = 96;
static_assert(kMarkVar.size() + 1 + kMarkChars <= kMarkEntryChars);

struct MarkSweep {
  const char* want = nullptr;  // the environment entry: kMarkVar, '=' and the mark
  size_t len = 0;
  bool prefix = false;  // the mark followed by '-' and more counts too
  // The last look found a process whose environment read empty: one in the middle of an exec
  // shows none until its new image is set up.
  bool unsettled = false;
  const ApartEntry* apart = nullptr;
  size_t apart_count = 0;
  // The processes signalled so far: neither signalled nor counted again.
  struct Reached {
    uint64_t pid, start;
  } reached[kSweepReached];
  size_t reached_count = 0;
};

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

// ---- The workbench's side.

void tell(Registry& r, std::string_view line, bool guardian_only = false) {
  if (!guardian_only) {
    write_some(r.file, line);
    ++r.lines;
  }
  write_some(r.guardian, line);
}

std::string add_line(uint64_t group, uint64_t start) {
  return fmt::format("+{} {}\n", group, start);
}

// This process's own mark: random, made the first time it is asked for in this process.
const std::string& own_mark(Registry& r) {
  if (r.mark_of != ::getpid()) {
    r.mark = hex_encode(random_bytes(16));
    r.mark_of = ::getpid();
  }
  return r.mark;
}

// The lines of the record before its groups: the mark and the sessions set apart.
std::string work_lines(Registry& r) {
  std::string text = fmt::format("={}\n", own_mark(r));
  for (const auto& [id, start] : r.apart) text += fmt::format("~{} {}\n", id, start);
  return text;
}

// Writes the groups that still run into a fresh record once the old one holds mostly lines of
// groups that have ended.
void compact(Registry& r) {
  if (r.lines <= 64 + 4 * r.groups.size() + r.apart.size()) return;
  for (auto it = r.groups.begin(); it != r.groups.end();) {
    if (group_is_gone(it->first)) {
      tell(r, fmt::format("-{}\n", it->first), true);
      it = r.groups.erase(it);
    } else {
      ++it;
    }
  }
  if (r.file < 0) {
    r.lines = 0;
    return;
  }
  std::string text = work_lines(r);
  for (const auto& [group, start] : r.groups) text += add_line(group, start);
  const std::filesystem::path fresh = r.path.string() + ".new";
  Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !write_all(fd.get(), text) || ::rename(fresh.c_str(), r.path.c_str()) != 0) {
    // The old record stays; it only grows.
    ::unlink(fresh.c_str());
    return;
  }
  ::close(r.file);
  r.file = fd.release();
  r.lines = r.groups.size() + r.apart.size() + 1;
}

// Sends `sig` to the processes that carry `mark` (with `prefix`, any of its work's marks),
// outside the sessions set apart: once, or until none is left (SIGKILL).
size_t sweep_marked(std::string_view mark, bool prefix, int sig, bool until_none) {
  if (mark.empty() || mark.size() > kMarkChars || !valid_mark(mark.data(), mark.data() + mark.size()))
    return 0;
  std::vector<ApartEntry> apart;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [id, start] : r.apart) apart.push_back({id, start});
  }
  auto sweep = std::make_unique<MarkSweep>();
  char want[kMarkEntryChars];
  sweep->want = want;
  sweep->len = mark_entry(mark.data(), mark.size(), want);
  sweep->prefix = prefix;
  sweep->apart = apart.data();
  sweep->apart_count = apart.size();
  return until_none ? kill_marked_all(*sweep) : signal_marked_pass(*sweep, sig);
}

}  // namespace

Below groups_below(pid_t group) {
  struct Proc {
    uint64_t parent = 0, group = 0, session = 0, start = 0;
  };
  std::map<uint64_t, Proc> procs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    const char* p = name.c_str();
    uint64_t pid = 0;
    if (!parse_number(p, name.c_str() + name.size(), pid) || *p != '\0') continue;
    ProcStat st;
    if (!read_proc_stat(pid, st) || st.zombie) continue;
    procs[pid] = {st.parent, st.group, st.session, st.start};
  }
  const auto own = static_cast<uint64_t>(group);
  std::multimap<uint64_t, uint64_t> children;
  // Each process followed, as what it is to the work: of the work's own group, of a command (a
  // group a process of the work's own started apart, and what stays in its session), or apart (a
  // session a command's process made for itself, and all below it).
  enum class Part { Own, Command, Apart };
  std::vector<std::pair<uint64_t, Part>> todo;
  for (const auto& [pid, proc] : procs) {
    children.emplace(proc.parent, pid);
    if (proc.group == own) todo.emplace_back(pid, Part::Own);
  }
  std::map<uint64_t, uint64_t> commands, apart;  // group or session -> earliest start seen
  auto note = [](std::map<uint64_t, uint64_t>& into, uint64_t id, uint64_t start) {
    auto [at, added] = into.emplace(id, start);
    if (!added) at->second = std::min(at->second, start);
  };
  std::set<uint64_t> seen;
  for (const auto& [pid, part] : todo) seen.insert(pid);
  while (!todo.empty()) {
    const auto [pid, part] = todo.back();
    todo.pop_back();
    const Proc& parent = procs[pid];
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      const uint64_t child = it->second;
      if (!seen.insert(child).second) continue;
      const Proc& c = procs[child];
      Part is = part;
      if (c.group == own) {
        is = Part::Own;
      } else if (part == Part::Own) {
        is = Part::Command;
      } else if (part == Part::Command && c.session != parent.session) {
        is = Part::Apart;
      }
      if (is == Part::Command && c.group != 0) note(commands, c.group, c.start);
      if (is == Part::Apart && c.session != 0 && c.session != parent.session) note(apart, c.session, c.start);
      todo.emplace_back(child, is);
    }
  }
  // The leader's own start time when it still runs, as the record keeps it.
  auto listed = [&](const std::map<uint64_t, uint64_t>& found, bool sessions) {
    std::vector<GroupOf> out;
    for (const auto& [id, earliest] : found) {
      auto leader = procs.find(id);
      const bool leads =
          leader != procs.end() && (sessions ? leader->second.session : leader->second.group) == id;
      out.push_back({static_cast<pid_t>(id), leads ? leader->second.start : earliest});
    }
    return out;
  };
  return {listed(commands, false), listed(apart, true)};
}

bool signal_group_if_ours(const GroupOf& group, int sig) {
  if (group.group <= 0) return false;
  return signal_if_ours(static_cast<uint64_t>(group.group), group.start, sig);
}

void register_group(const GroupOf& found) {
  if (found.group <= 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.guardian < 0 && r.file < 0) return;
  const auto group = static_cast<uint64_t>(found.group);
  r.groups[group] = found.start;
  tell(r, add_line(group, found.start));
  compact(r);
}

size_t signal_registered_groups(int sig) {
  std::map<uint64_t, uint64_t> groups;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    groups = r.groups;
  }
  size_t reached = 0;
  for (const auto& [group, start] : groups) {
    if (signal_if_ours(group, start, sig)) ++reached;
  }
  std::string mark;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    mark = own_mark(r);
  }
  return reached + sweep_marked(mark, true, sig, false);
}

std::string new_mark() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return fmt::format("{}-{}", own_mark(r), ++r.marks);
}

void set_apart(const GroupOf& session) {
  if (session.group <= 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto id = static_cast<uint64_t>(session.group);
  auto [at, added] = r.apart.try_emplace(id, session.start);
  if (!added) {
    if (at->second == session.start) return;
    at->second = session.start;
  }
  if (r.guardian < 0 && r.file < 0) return;
  tell(r, fmt::format("~{} {}\n", id, session.start));
  compact(r);
}

size_t signal_marked(std::string_view mark, int sig) {
  return sweep_marked(mark, false, sig, false);
}

size_t kill_marked(std::string_view mark) {
  return sweep_marked(mark, false, SIGKILL, true);
}

std::optional<uint64_t> start_time(pid_t pid) {
  uint64_t group = 0, start = 0;
  if (pid <= 0 || !read_stat(static_cast<uint64_t>(pid), group, start)) return std::nullopt;
  return start;
}

namespace {

// This same program, started again with kGuardianArg and the pipe's read end as descriptor 3.
// The parent waits only until the new program is executed, not for it to load. The pipe holds
// what it is told meanwhile, and its end, should this process end first.
Result<pid_t> spawn_guardian(int read_end) {
  // Moved above 3 first: a descriptor duplicated onto itself would keep its close-on-exec flag.
  Fd in(::fcntl(read_end, F_DUPFD_CLOEXEC, 10));
  if (!in) return fail(last_os_error().context("start the guardian"));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in.get(), 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char self[] = "/proc/self/exe";
  std::string arg(kGuardianArg);
  char* argv[] = {self, arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errno_error(rc).context("start the guardian"));
  return pid;
}

Result<pid_t> start_guardian_locked(Registry& r, GuardianStart how);

// Watches the guardian's end of the pipe: when the guardian ends (killed by someone, or it
// crashed), its end closes, and another guardian is started and told every group, mark, session
// set apart and container on the list, so that this process never runs unguarded for longer than
// the start of a program. A write end whose reader has gone reports an error to poll.
void watch_guardian() {
  Registry& r = registry();
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(r.mu);
      fd = r.guardian;
    }
    if (fd < 0) break;
    pollfd p{fd, 0, 0};
    const int n = ::poll(&p, 1, 1000);
    if (n <= 0 || !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
    std::lock_guard lock(r.mu);
    if (r.guardian != fd) continue;  // replaced meanwhile
    const pid_t gone = r.pid;
    ::close(r.guardian);
    r.guardian = -1;
    // The guardian is this process's child: reaped here, or it stays a zombie.
    if (gone > 0) {
      int status = 0;
      while (::waitpid(gone, &status, 0) < 0 && errno == EINTR) {
      }
    }
    auto again = start_guardian_locked(r, static_cast<GuardianStart>(r.how));
    if (again) {
      std::fprintf(stderr, "the guardian (process %d) ended; another was started (process %d)\n", static_cast<int>(gone),
                   static_cast<int>(*again));
    } else {
      std::fprintf(stderr, "the guardian (process %d) ended, and no other could start: %s\n", static_cast<int>(gone),
                   again.error().full().c_str());
      r.watched = false;
      return;
    }
  }
  std::lock_guard lock(r.mu);
  r.watched = false;
}

Result<pid_t> start_guardian_locked(Registry& r, GuardianStart how) {
  auto [read_end, write_end] = VN_TRY(make_pipe());
  pid_t pid = -1;
  if (how == GuardianStart::Spawn) {
    pid = VN_TRY(spawn_guardian(read_end.get()));
  } else {
    pid = ::fork();
    if (pid < 0) return fail(last_os_error().context("fork the guardian"));
    if (pid == 0) guardian_main(read_end.get());
  }
  read_end.reset();
  ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) | O_NONBLOCK);
  r.guardian = write_end.release();
  r.pid = pid;
  r.how = static_cast<int>(how);
  r.later = false;
  tell(r, work_lines(r), true);
  for (const auto& [group, start] : r.groups) tell(r, add_line(group, start), true);
  tell_containers(r);
  if (!r.watched) {
    r.watched = true;
    // Lives as long as the process: nothing stops it but the guardian's pipe gone for good.
    std::thread(watch_guardian).detach();
  }
  return pid;
}

}  // namespace

void run_guardian_if_asked(int argc, char** argv) {
  if (argc == 2 && argv[1] == kGuardianArg) guardian_main(3);
}

Result<pid_t> start_guardian(GuardianStart how) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.guardian >= 0) return fail("a guardian runs already");
  return start_guardian_locked(r, how);
}

void start_guardian_later() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.guardian < 0) r.later = true;
}

Result<std::optional<pid_t>> ensure_guardian() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.guardian >= 0) return std::optional<pid_t>(r.pid);
  if (!r.later) return std::optional<pid_t>();
  // Asked for once: a guardian that cannot start is not tried again before each group.
  r.later = false;
  return std::optional<pid_t>(VN_TRY(start_guardian_locked(r, GuardianStart::Spawn)));
}

Status keep_record(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(last_os_error().context(fmt::format("open {}", path.native())));
  std::string text = work_lines(r);
  for (const auto& [group, start] : r.groups) text += add_line(group, start);
  VN_TRY(write_all(fd.get(), text));
  if (r.file >= 0) ::close(r.file);
  r.file = fd.release();
  r.path = path;
  r.lines = r.groups.size() + r.apart.size() + 1;
  return {};
}

void register_group(pid_t pgid) {
  auto start = start_time(pgid);
  if (!start) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.guardian < 0 && r.file < 0) return;
  const auto group = static_cast<uint64_t>(pgid);
  r.groups[group] = *start;
  tell(r, add_line(group, *start));
  compact(r);
}

void release_group(pid_t pgid) {
  if (pgid <= 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto group = static_cast<uint64_t>(pgid);
  if (!r.groups.contains(group) || !group_is_gone(group)) return;
  r.groups.erase(group);
  tell(r, fmt::format("-{}\n", group));
  compact(r);
}

Result<size_t> kill_recorded_groups(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().is_not_found()) return size_t{0};
    return fail(std::move(text.error()));
  }
  std::map<uint64_t, uint64_t> groups;
  std::vector<std::string_view> marks;
  std::vector<ApartEntry> apart;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short by a crash
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty()) continue;
    const char* p = line.data() + 1;
    const char* line_end = line.data() + line.size();
    if (line[0] == '=') {
      if (valid_mark(p, line_end)) marks.push_back(line.substr(1));
      continue;
    }
    uint64_t group = 0, start = 0;
    if (!parse_number(p, line_end, group)) continue;
    if (line[0] == '-' && p == line_end) {
      groups.erase(group);
    } else if (line[0] == '+' && p < line_end && *p++ == ' ' && parse_number(p, line_end, start) &&
               p == line_end) {
      groups[group] = start;
    } else if (line[0] == '~' && p < line_end && *p++ == ' ' && parse_number(p, line_end, start) &&
               p == line_end) {
      apart.push_back({group, start});
    }
  }
  size_t killed = 0;
  for (const auto& [group, start] : groups) {
    if (kill_group_if_ours(group, start)) ++killed;
  }
  for (std::string_view mark : marks) {
    auto sweep = std::make_unique<MarkSweep>();
    char want[kMarkEntryChars];
    sweep->want = want;
    sweep->len = mark_entry(mark.data(), mark.size(), want);
    sweep->prefix = true;
    sweep->apart = apart.data();
    sweep->apart_count = apart.size();
    killed += kill_marked_all(*sweep);
  }
  return killed;
}

}  // namespace vn::process
