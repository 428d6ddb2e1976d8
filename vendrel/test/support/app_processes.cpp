/*
 * Reads processes from /proc and filters them by ancestry or by the VN_DATA_DIR variable. The two
 * tree queries each take one snapshot through all_processes, build a pid-to-parent map from it and
 * test its entries against that map. Zombies are looked up by a scan of their own, since the
 * snapshot drops them.
 */
#include "support/app_processes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "support/processes.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::test {

namespace fs = std::filesystem;
using vn_engine::testing::all_pids;
using vn_engine::testing::process_stat;

std::vector<Process> all_processes() {
  std::vector<Process> out;
  for (pid_t pid : all_pids()) {
    auto st = process_stat(pid);
    // A process can end between the listing of pids and this read, so a missing stat just skips
    // it.
    if (!st || st->state == 'Z') continue;
    Process p{.pid = pid, .parent = st->parent};
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    p.command = vn::read_file(dir / "cmdline").value_or("");
    std::ranges::replace(p.command, '\0', ' ');
    // An unreadable file leaves the field empty but keeps the process, which ancestry can still
    // match.
    p.environment = vn::read_file(dir / "environ").value_or("");
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Whether `p`'s parent chain in `parent` (pid to parent pid) leads to `root`.
bool below(const Process& p, const std::map<pid_t, pid_t>& parent, pid_t root) {
  // With parents 30→20→10 and root 10, pid 30 climbs to 20, then 10, and matches. The root itself
  // doesn't count, and an unknown parent becomes 0, which ends the climb.
  for (pid_t up = p.parent; up > 1;) {
    if (up == root) return true;
    auto it = parent.find(up);
    up = it == parent.end() ? 0 : it->second;
  }
  return false;
}

std::map<pid_t, pid_t> parents(const std::vector<Process>& all) {
  std::map<pid_t, pid_t> parent;
  for (const auto& p : all) parent[p.pid] = p.parent;
  return parent;
}

}  // namespace

std::vector<Process> descendants(pid_t root) {
  std::vector<Process> all = all_processes();
  const auto parent = parents(all);
  std::vector<Process> out;
  for (auto& p : all) {
    if (below(p, parent, root)) out.push_back(std::move(p));
  }
  return out;
}

bool carries_data_dir(const Process& p, const fs::path& data) {
  // The closing NUL keeps /tmp/a from matching /tmp/ab.
  const std::string mark = "VN_DATA_DIR=" + data.string() + std::string(1, '\0');
  return p.environment.starts_with(mark) ||
         p.environment.find(std::string(1, '\0') + mark) != std::string::npos;
}

std::vector<Process> processes_of_app(pid_t root, const fs::path& data) {
  std::vector<Process> all = all_processes();
  const auto parent = parents(all);
  std::vector<Process> out;
  for (auto& p : all) {
    // An orphan's parent chain no longer reaches root, so its inherited environment identifies it.
    if (p.pid != root && (below(p, parent, root) || carries_data_dir(p, data))) out.push_back(std::move(p));
  }
  return out;
}

std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    auto st = process_stat(pid);
    if (st && st->state == 'Z' && st->parent == parent) out.push_back(pid);
  }
  return out;
}

std::string listing(const std::vector<Process>& list) {
  std::string out;
  for (const auto& p : list) out += fmt::format("\n  {} {}", p.pid, p.command);
  return out;
}

std::string hide(std::string text, std::string_view secret) {
  // An empty secret would be found at position 0 forever.
  for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;)
    text.replace(at, secret.size(), "<secret>");
  return text;
}

}  // namespace vendrel::test
