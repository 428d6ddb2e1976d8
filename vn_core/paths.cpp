#include "vn_core/paths.hpp"

#include <cstdlib>

namespace vn_core::paths {

std::filesystem::path data_dir() {
  if (const char* dir = std::getenv("VN_DATA_DIR")) return std::filesystem::path(dir);
  // A relative or empty XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / "vendrel";
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".local/share/vendrel";
  return std::filesystem::path("/tmp") / ".local/share/vendrel";
}

}  // namespace vn_core::paths
