// Where the workbench keeps its own state.
#pragma once

#include <filesystem>
#include <optional>

namespace vn_core::paths {

// The data folder: VN_DATA_DIR exactly as set (even when empty), else $XDG_DATA_HOME/vendrel when
// XDG_DATA_HOME is an absolute path, else .local/share/vendrel in the home folder (HOME, else the
// password database's). Looks at the environment on every call; neither creates nor checks the
// folder (the store and the data folder's lock use it only when it is the user's own and no one
// else can write it: vn::make_own_folder).
std::filesystem::path data_dir();
// Where installed engines are kept: the data folder's "engines".
std::filesystem::path engines_dir();

// The folder of the files that ship with the workbench: VN_RESOURCES when set (as it is, whether or
// not it exists); else share/vendrel beside the executable's folder (<exe>/../share/vendrel); else
// the source tree's resources folder; each of the last two only when it exists as a folder.
std::optional<std::filesystem::path> resources_dir();

// `relative` under resources_dir(), when it exists (file or folder, links followed).
std::optional<std::filesystem::path> resource_path(const std::filesystem::path& relative);

}  // namespace vn_core::paths
