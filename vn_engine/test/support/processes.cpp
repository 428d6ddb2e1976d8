/*
 * Reads process state from /proc and builds the group queries on it: listing the pids, reading
 * each one's stat, and keeping those in the group that are not zombies. Nothing is cached, so
 * every answer is a fresh snapshot, and a process may vanish between the listing and the read.
 */
#include "processes.hpp"

#include <charconv>
#include <filesystem>
#include <string>
#include <thread>

#include "vn_base/fs.hpp"

namespace vn_engine::testing {

std::optional<ProcessStat> process_stat(pid_t pid) {
  // "pid (comm) state ppid pgrp ...": the command name may hold spaces and parentheses.
  auto text = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The last parenthesis ends the name: in "7 (a) b) S 1 7" the state is S, parent 1, group 7.
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcessStat st;
  st.state = (*text)[close + 2];
  const char* at = text->data() + close + 3;
  const char* end = text->data() + text->size();
  while (at < end && *at == ' ') ++at;
  // from_chars does not skip leading spaces, hence the loops before each number.
  at = std::from_chars(at, end, st.parent).ptr;
  while (at < end && *at == ' ') ++at;
  std::from_chars(at, end, st.group);
  return st;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = 0;
    auto name = entry.path().filename().string();
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "12" is kept, "self" is not.
    if (err == std::errc() && end == name.data() + name.size()) out.push_back(pid);
  }
  return out;
}

std::optional<pid_t> process_group_of(pid_t pid) {
  auto st = process_stat(pid);
  if (!st || st->state == 'Z') return std::nullopt;
  return st->group;
}

std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    auto st = process_stat(pid);
    if (st && st->group == group && st->state != 'Z') out.push_back(pid);
  }
  return out;
}

bool wait_until_gone(pid_t group, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!live_members(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vn_engine::testing
