// The PATH a desktop launch lacks: rebuilt once, first thing in main, from the tool folders of
// the resources, the user's login shell, the old PATH and the well-known extra folders. The login
// shell answers in the background, while the window opens.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vn_base/process.hpp"

namespace vendrel::app {

// What the login shell prints its PATH after, on a line of its own.
inline constexpr std::string_view kPathMarker = "__TARROWIND_PATH__";
inline constexpr std::chrono::seconds kLoginShellLimit{5};

struct PathSources {
  // Tool folders of the resources (node/bin, bin) that exist.
  std::vector<std::string> bundle_dirs;
  // The login shell to ask for its PATH; absent when none is to be asked (TERM is set).
  std::optional<std::string> login_shell;
  std::chrono::seconds shell_limit = kLoginShellLimit;
  // The PATH the process started with.
  std::string old_path;
  std::vector<std::string> extra_dirs;
};

// The PATH that follows the first line of `output` beginning with the marker; absent when there
// is no such line or nothing follows the marker.
std::optional<std::string> marker_path(std::string_view output);

// Starts `shell -ilc` with the command that prints the marker line, in a process group of its own.
vn::Result<vn::process::Child> start_login_shell(const std::string& shell);
// The PATH a shell from start_login_shell prints, read within `limit` (then its group is killed).
std::optional<std::string> login_shell_answer(vn::process::Child& shell, std::chrono::seconds limit);
// Both: runs the login shell and reads its PATH.
std::optional<std::string> login_shell_path(const std::string& shell, std::chrono::seconds limit);

// The new PATH: the bundle folders, then the login shell's entries (`shell_path`), then the old
// PATH, then the extra folders; absolute entries only, the first occurrence of each kept.
std::string join_path(const PathSources& sources, const std::optional<std::string>& shell_path);
// join_path() with the login shell of `sources` asked, when there is one.
std::string build_path(const PathSources& sources);

// Unless TARROWIND_PATH_READY is set (to anything, even empty), sets PATH to what is known at once
// (the tool folders of the resources, the old PATH and the extra folders) and TARROWIND_PATH_READY
// to "1". When TERM is unset, the login shell (SHELL, else /bin/zsh) is started too, and the
// returned thread reads its answer: until it has, children started through vn::process and
// vn::process::search_path() wait for the whole PATH, which they get from then on (this process's
// own PATH stays as set here). Changes the environment: call it before any thread starts; keep the
// thread until the end (it ends within the shell's time limit).
std::optional<std::jthread> import_path();

}  // namespace vendrel::app
