// The PATH a desktop launch lacks: rebuilt once, first thing in main, from the tool folders of
// the resources, the user's login shell, the old PATH and the well-known extra folders.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs `shell -ilc` with the command that prints the marker line, within `limit`.
std::optional<std::string> login_shell_path(const std::string& shell, std::chrono::seconds limit);

// The new PATH: the bundle folders, then the login shell's entries, then the old PATH, then the
// extra folders; absolute entries only, the first occurrence of each kept.
std::string build_path(const PathSources& sources);

// Unless TARROWIND_PATH_READY is set (to anything, even empty), sets PATH to build_path() of this
// process's environment (the login shell only when TERM is unset; SHELL, else /bin/zsh) and then
// TARROWIND_PATH_READY to "1". Changes the environment: call it before any thread starts.
void import_path();

}  // namespace vendrel::app
