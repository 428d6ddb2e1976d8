// Repositories inside a plain folder.
#include "vendrel/code/repositories.hpp"

#include <algorithm>
#include <system_error>

#include "vn_base/text.hpp"

namespace vendrel::code::gitpanel {

namespace fs = std::filesystem;

// Looks one level deep. A failed step ends the loop instead of throwing, and the names found
// before it are still returned.
std::vector<std::string> repo_subdirs(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate code per probe: an entry that cannot be looked at is passed over without ending
    // the listing.
    std::error_code sec;
    // Follows links, as the repository behind a linked folder counts too.
    if (fs::exists(it->path() / ".git", sec)) names.push_back(vn::lossy_utf8(it->path().filename().native()));
  }
  return names;
}

std::vector<std::string> find_repositories(RepoCache& cache, const fs::path& folder,
                                           std::chrono::steady_clock::time_point now) {
  // "a/b/" and "a/b" are one folder.
  fs::path key = folder;
  if (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
  // Held during the disk read too, so a second caller for the same folder waits and then finds the
  // fresh entry.
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    // `now` is taken before the lock, so it can be older than the stored read; such a negative age
    // reads again, as does exactly five seconds.
    const auto age = now - it->second.read;
    if (age >= std::chrono::steady_clock::duration::zero() && age < kRepoCacheLife) return it->second.names;
  }
  std::vector<std::string> names = repo_subdirs(folder);
  std::stable_sort(names.begin(), names.end());
  cache.entries[key] = {now, names};
  return names;
}

}  // namespace vendrel::code::gitpanel
