#include "processes.hpp"

#include <charconv>
#include <filesystem>
#include <string>
#include <thread>

#include "vn_base/fs.hpp"

namespace vn_engine::testing {

namespace {

struct Stat {
  char state = '?';
  pid_t group = -1;
};

// State and process group from /proc/PID/stat ("pid (comm) state ppid pgrp ...").
std::optional<Stat> read_stat(pid_t pid) {
  auto text = vn::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  Stat st;
  st.state = (*text)[close + 2];
  // Skip the state and the parent's pid.
  size_t pos = close + 2;
  for (int field = 0; field < 2; ++field) {
    pos = text->find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  std::from_chars(text->data() + pos, text->data() + text->size(), st.group);
  return st;
}

}  // namespace

std::optional<pid_t> process_group_of(pid_t pid) {
  auto st = read_stat(pid);
  if (!st || st->state == 'Z') return std::nullopt;
  return st->group;
}

std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = 0;
    auto name = entry.path().filename().string();
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    auto st = read_stat(pid);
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
