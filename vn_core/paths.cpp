#include "vn_core/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "vn_base/fs.hpp"

// The source tree's resources folder of the build that made this executable (a file the build writes).
extern const char vn_source_resources[];

namespace vn_core::paths {

std::filesystem::path data_dir() {
  if (const char* dir = std::getenv("VN_DATA_DIR")) return std::filesystem::path(dir);
  // A relative or empty XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / "vendrel";
  // Without HOME, the home folder the password database gives: a path under /tmp could be another
  // user's.
  return vn::home_dir() / ".local/share/vendrel";
}

std::filesystem::path engines_dir() { return data_dir() / "engines"; }

namespace {

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> resources_dir() {
  if (const char* set = std::getenv("VN_RESOURCES")) return std::filesystem::path(set);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path installed = exe.parent_path().parent_path() / "share" / "vendrel";
    if (is_dir(installed)) return installed;
  }
  std::filesystem::path source = vn_source_resources;
  if (!source.empty() && is_dir(source)) return source;
  return std::nullopt;
}

std::optional<std::filesystem::path> resource_path(const std::filesystem::path& relative) {
  auto dir = resources_dir();
  if (!dir) return std::nullopt;
  std::filesystem::path path = *dir / relative;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

}  // namespace vn_core::paths
