#include "vendrel/app/path_import.hpp"

#include <cstdlib>
#include <unordered_set>

#include "vendrel/settings/setup.hpp"
#include "vn_base/text.hpp"

namespace vendrel::app {
namespace {

// Splits at every ':' (empty pieces included).
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t colon = text.find(':');
    pieces.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return pieces;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> marker_path(std::string_view output) {
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.starts_with(kPathMarker)) {
      line.remove_prefix(kPathMarker.size());
      if (line.empty()) return std::nullopt;
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> login_shell_path(const std::string& shell, std::chrono::seconds limit) {
  auto out = settings::setup::run_with_timeout(
      std::nullopt, shell, {"-ilc", "printf '\\n__TARROWIND_PATH__%s\\n' \"$PATH\""}, limit);
  if (!out) return std::nullopt;
  return marker_path(*out);
}

std::string build_path(const PathSources& sources) {
  std::vector<std::string> candidates = sources.bundle_dirs;
  if (sources.login_shell) {
    if (auto shell_path = login_shell_path(*sources.login_shell, sources.shell_limit)) {
      for (auto entry : split_colons(*shell_path)) candidates.emplace_back(entry);
    }
  }
  std::string tail = sources.old_path;
  tail += ':';
  for (size_t i = 0; i < sources.extra_dirs.size(); ++i) {
    if (i) tail += ':';
    tail += sources.extra_dirs[i];
  }
  for (auto entry : split_colons(tail)) candidates.emplace_back(entry);

  std::string path;
  std::unordered_set<std::string_view> kept;
  for (const auto& entry : candidates) {
    if (entry.empty() || entry.front() != '/' || !kept.insert(entry).second) continue;
    if (!path.empty()) path += ':';
    path += entry;
  }
  return path;
}

void import_path() {
  if (std::getenv("TARROWIND_PATH_READY")) return;
  PathSources sources;
  for (const char* dir : {"node/bin", "bin"}) {
    if (auto found = settings::setup::resource_path(dir))
      sources.bundle_dirs.push_back(vn::lossy_utf8(found->native()));
  }
  if (!std::getenv("TERM")) {
    const char* shell = std::getenv("SHELL");
    sources.login_shell = shell ? shell : "/bin/zsh";
  }
  if (const char* old = std::getenv("PATH"); old && vn::is_valid_utf8(old)) sources.old_path = old;
  sources.extra_dirs = settings::setup::extra_path_dirs();
  std::string path = build_path(sources);
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("TARROWIND_PATH_READY", "1", 1);
}

}  // namespace vendrel::app
