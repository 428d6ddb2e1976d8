// Children that outlive a killed parent. A process that is killed outright (SIGKILL, a crash)
// cannot stop the agents it started; they keep running, reparented to init, and may keep editing
// files. Children started in a new process group and asking for it carry a mark naming their parent (its pid
// and start time), and the next start of the parent kills every marked process whose named parent is gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "vn_base/error.hpp"

namespace vn::process {

// The environment variable that carries the mark.
inline constexpr const char* kParentMarkVar = "VN_WORKBENCH_PARENT";

// From now on every child started with `new_group` and `stop_if_orphaned` carries this
// process's mark. Call it once,
// before threads start.
void mark_group_children();
// The mark of this process ("<pid>:<start time in clock ticks>"), or empty when not marking.
const std::string& parent_mark();
// The mark of a running process (pid and start time from /proc), or empty when it is gone.
std::string mark_of(pid_t pid);

// Whether the process a mark names still runs: same pid, same start time (a reused pid is not).
bool mark_is_live(std::string_view mark);

// Kills (SIGKILL, with its process group when it leads one) every process of this user whose
// mark names a parent that no longer runs. Returns how many it killed. Processes that cannot be
// read (another user's, or gone meanwhile) are skipped.
Result<size_t> kill_orphans();

}  // namespace vn::process
