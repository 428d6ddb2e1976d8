// Looks at processes through /proc, for tests that check what an engine leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace vn_engine::testing {

// The process group of a live process; none when it is gone.
std::optional<pid_t> process_group_of(pid_t pid);
// The processes of a group that still run (zombies waiting for a reaper do not count).
std::vector<pid_t> live_members(pid_t group);
// Waits until no process of the group runs; false when some still do at the deadline.
bool wait_until_gone(pid_t group, std::chrono::milliseconds timeout);

}  // namespace vn_engine::testing
