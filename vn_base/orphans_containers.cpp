// Containers of a container engine that must not outlive this process: the guardian's list of
// them (a program and the names it was told, kept in memory of its own, no allocation) and the
// workbench's side that tells it.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "vn_base/orphans.hpp"
#include "vn_base/orphans_internal.hpp"

namespace vn::process {

namespace {

constexpr size_t kGuardedContainers = 256;
constexpr size_t kContainerName = 128;
constexpr size_t kContainerProgram = 1024;

struct GuardedContainers {
  char program[kContainerProgram];
  char names[kGuardedContainers][kContainerName];
  size_t count;
};
GuardedContainers g_guarded_containers;

bool same_text(const char* a, const char* p, const char* end) {
  for (; p < end; ++p, ++a) {
    if (*a != *p) return false;
  }
  return *a == '\0';
}

void copy_text(char* to, const char* p, const char* end) {
  while (p < end) *to++ = *p++;
  *to = '\0';
}

void copy_name(char* to, const char* from) {
  while ((*to++ = *from++) != '\0') {
  }
}

// The containers on the guardian's list, told again to a guardian that starts later.
struct ContainerRecord {
  std::string program;
  std::set<std::string, std::less<>> names;
};

ContainerRecord& container_record() {
  static ContainerRecord* c = new ContainerRecord();  // never destroyed, as the registry
  return *c;
}

bool line_safe(std::string_view text, size_t limit) {
  return !text.empty() && text.size() < limit &&
         text.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

}  // namespace

namespace detail {

// One line about containers: "p PROGRAM", "c NAME" (made, or about to be) or "r NAME" (removed).
// False for any other line.
bool guardian_container_line(const char* p, const char* end) {
  if (end - p < 3 || p[1] != ' ' || (p[0] != 'p' && p[0] != 'c' && p[0] != 'r')) return false;
  const char op = p[0];
  p += 2;
  const size_t length = static_cast<size_t>(end - p);
  GuardedContainers& c = g_guarded_containers;
  if (op == 'p') {
    if (length < kContainerProgram) copy_text(c.program, p, end);
    return true;
  }
  if (length >= kContainerName) return true;
  for (size_t i = 0; i < c.count; ++i) {
    if (!same_text(c.names[i], p, end)) continue;
    if (op == 'r') {
      if (i != c.count - 1) copy_name(c.names[i], c.names[c.count - 1]);
      --c.count;
    }
    return true;
  }
  // Full: the newest is not kept; the next start finds it by its label.
  if (op == 'c' && c.count < kGuardedContainers) copy_text(c.names[c.count++], p, end);
  return true;
}

// Runs "PROGRAM rm -f NAME..." for the containers still listed and waits for it (30 s at most).
void remove_guarded_containers() {
  GuardedContainers& c = g_guarded_containers;
  if (c.count == 0 || c.program[0] != '/') return;
  static char rm[] = "rm";
  static char force[] = "-f";
  static char* argv[kGuardedContainers + 4];
  size_t n = 0;
  argv[n++] = c.program;
  argv[n++] = rm;
  argv[n++] = force;
  for (size_t i = 0; i < c.count; ++i) argv[n++] = c.names[i];
  argv[n] = nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(sig, &fallback, nullptr);
    ::execv(c.program, argv);
    ::_exit(127);
  }
  for (int tick = 0; tick < 3000; ++tick) {
    int status;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    struct timespec pause {
      0, 10'000'000
    };
    ::nanosleep(&pause, nullptr);
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

void tell_containers(Registry& r) {
  const ContainerRecord& c = container_record();
  if (c.names.empty()) return;
  write_some(r.guardian, fmt::format("p {}\n", c.program));
  for (const auto& name : c.names) write_some(r.guardian, fmt::format("c {}\n", name));
}

}  // namespace detail

void register_container(std::string_view program, std::string_view name) {
  if (!line_safe(name, kContainerName) || !line_safe(program, kContainerProgram) || !program.starts_with('/'))
    return;
  // The guardian exists before the container does.
  if (auto guardian = ensure_guardian(); !guardian)
    fmt::print(stderr, "no guardian for the containers: {:#}\n", guardian.error());
  detail::Registry& r = detail::registry();
  std::lock_guard lock(r.mu);
  ContainerRecord& c = container_record();
  if (c.program != program) {
    c.program = std::string(program);
    detail::write_some(r.guardian, fmt::format("p {}\n", program));
  }
  if (c.names.emplace(name).second) detail::write_some(r.guardian, fmt::format("c {}\n", name));
}

void release_container(std::string_view name) {
  detail::Registry& r = detail::registry();
  std::lock_guard lock(r.mu);
  ContainerRecord& c = container_record();
  auto it = c.names.find(name);
  if (it == c.names.end()) return;
  c.names.erase(it);
  detail::write_some(r.guardian, fmt::format("r {}\n", name));
}

std::vector<std::string> registered_containers() {
  detail::Registry& r = detail::registry();
  std::lock_guard lock(r.mu);
  const ContainerRecord& c = container_record();
  return {c.names.begin(), c.names.end()};
}

}  // namespace vn::process
