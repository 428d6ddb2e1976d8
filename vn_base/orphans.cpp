// The workbench's side of the guardian: the registry of groups, marks and sessions set apart it
// tells the guardian and keeps in the record, starting the guardian and another when it ends, and
// the sweeps the workbench itself makes.
#include "vn_base/orphans.hpp"

#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
using detail::tell_containers;
using detail::ApartEntry;
using detail::guardian_main;
using detail::MarkSweep;
using detail::ProcStat;
using detail::group_is_gone;
using detail::kill_group_if_ours;
using detail::kill_marked_all;
using detail::kMarkChars;
using detail::kMarkEntryChars;
using detail::mark_entry;
using detail::parse_number;
using detail::read_proc_stat;
using detail::read_stat;
using detail::signal_if_ours;
using detail::signal_marked_pass;
using detail::valid_mark;

namespace {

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
      // Tried again before the next group starts (ensure_guardian), whose caller then hears why
      // none could start, rather than that group running unguarded without a word.
      r.later = true;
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
