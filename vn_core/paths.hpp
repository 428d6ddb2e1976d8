// Where the workbench keeps its own state.
#pragma once

#include <filesystem>

namespace vn_core::paths {

// The data folder: VN_DATA_DIR exactly as set (even when empty), else $XDG_DATA_HOME/vendrel when
// XDG_DATA_HOME is an absolute path, else HOME/.local/share/vendrel, else the same relative path
// under /tmp. Looks at the environment on every call; neither creates nor checks the folder.
std::filesystem::path data_dir();

}  // namespace vn_core::paths
