#include "vn_base/orphans.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "vn_base/fs.hpp"

namespace vn::process {

namespace {

std::string& own_mark() {
  static std::string mark;
  return mark;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mark a process carries in the environment it was started with, or empty.
std::string carried_mark(pid_t pid) {
  std::string environ = read_small_file(fmt::format("/proc/{}/environ", pid));
  const std::string prefix = std::string(kParentMarkVar) + "=";
  size_t at = 0;
  while (at < environ.size()) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    std::string_view entry(environ.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    at = end + 1;
  }
  return {};
}

}  // namespace

std::string mark_of(pid_t pid) {
  std::string stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // After ')' come fields 3 (state) onwards; the start time is field 22.
  int field = 2;
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == 22) return fmt::format("{}:{}", pid, rest.substr(at, end - at));
    at = end;
  }
  return {};
}

void mark_group_children() {
  own_mark() = mark_of(::getpid());
}

const std::string& parent_mark() {
  return own_mark();
}

bool mark_is_live(std::string_view mark) {
  auto colon = mark.find(':');
  if (colon == std::string_view::npos) return true;  // not a mark of ours: leave it alone
  auto parent = parse_pid(mark.substr(0, colon));
  return !parent || mark_of(*parent) == mark;
}

Result<size_t> kill_orphans() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return fail("cannot list /proc: {}", ec.message());
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  size_t killed = 0;
  for (const auto& entry : it) {
    auto pid = parse_pid(entry.path().filename().native());
    if (!pid || *pid == self) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string mark = carried_mark(*pid);
    if (mark.empty() || mark == own_mark()) continue;
    if (mark_is_live(mark)) continue;  // its parent still runs
    if (::getpgid(*pid) == *pid) ::kill(-*pid, SIGKILL);
    if (::kill(*pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace vn::process
