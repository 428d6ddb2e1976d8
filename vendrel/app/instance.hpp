// One workbench per data folder. The first start takes a lock on a file in the data folder and
// holds it for as long as it runs; a later start on the same folder finds the first through the
// control socket it wrote there, brings its window to the front and ends, so that two workbenches
// never repair, record or serve the same folder's state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"

namespace vendrel::app {

// The lock file's name in the data folder.
inline constexpr const char* kLockFile = "vendrel.lock";
// The record of process groups in the data folder (vn_base/orphans.hpp).
inline constexpr const char* kGroupsFile = "process-groups";

// How long a second start waits for the first to answer "activate".
inline constexpr std::chrono::seconds kActivateWait{5};
// How long a restarted workbench waits for the one it replaces to let go of the data folder.
inline constexpr std::chrono::seconds kRestartWait{30};
// How long a start waits for a workbench that is closing (its window gone, its process still
// ending its work) to let go of the data folder before it opens its own window.
inline constexpr std::chrono::seconds kClosingWait{15};

// What the workbench holding a data folder's lock wrote there.
struct RunningWorkbench {
  std::optional<pid_t> pid;
  std::filesystem::path socket;  // empty when it wrote none yet
  // Its window is closed: it lets go of the folder as soon as its work has ended.
  bool closing = false;
};

// Takes the lock of the data folder (made with mode 0700 when missing) on its lock file (made
// 0600), held until the descriptor is closed, and writes this process's pid and `socket` into
// it. When another process holds the lock, what that one wrote.
vn::Result<std::variant<vn::Fd, RunningWorkbench>> lock_data_folder(const std::filesystem::path& data_dir,
                                                                    const std::filesystem::path& socket);

// Notes in the lock file held on `lock` that this workbench is closing, so that a start meanwhile
// waits for it instead of asking a window that is gone to come forward.
vn::Status mark_closing(int lock);

// Takes the lock of the data folder once the workbench holding it, which is closing, lets go of
// it; gives what holds it when `limit` passes first or when the holder is no longer closing (a
// new workbench took the folder meanwhile).
vn::Result<std::variant<vn::Fd, RunningWorkbench>> lock_after_closing(const std::filesystem::path& data_dir,
                                                                      const std::filesystem::path& socket,
                                                                      std::chrono::milliseconds limit);

// Sends "activate" on the control socket and waits for its "ok", connecting again while nothing
// listens yet (a workbench still starting), for at most `limit` in all.
vn::Status activate_running(const std::filesystem::path& socket, std::chrono::milliseconds limit);

}  // namespace vendrel::app
