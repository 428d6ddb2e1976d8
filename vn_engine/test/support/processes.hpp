// Looks at processes through /proc, for tests that check what an engine leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace vn_engine::testing {

// What /proc/PID/stat says of a process.
struct ProcessStat {
  char state = '?';  // 'Z' for a zombie waiting for its reaper
  pid_t parent = 0;
  pid_t group = -1;
};
// The stat of a process; none when it is gone.
std::optional<ProcessStat> process_stat(pid_t pid);
// Every process /proc lists, by pid.
std::vector<pid_t> all_pids();
// The process group of a live process; none when it is gone.
std::optional<pid_t> process_group_of(pid_t pid);
// The processes of a group that still run (zombies waiting for a reaper do not count).
std::vector<pid_t> live_members(pid_t group);
// Waits until no process of the group runs; false when some still do at the deadline.
bool wait_until_gone(pid_t group, std::chrono::milliseconds timeout);

}  // namespace vn_engine::testing
