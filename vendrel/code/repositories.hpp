// The git repositories side by side inside a plain folder, read at most once per folder every
// five seconds.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vendrel::code::gitpanel {

// How long a folder's list is served before the folder is read again.
inline constexpr std::chrono::seconds kRepoCacheLife{5};

// Folder → when it was read and the names found then. Shared by every caller; safe from any
// thread.
struct RepoCache {
  struct Entry {
    std::chrono::steady_clock::time_point read;
    std::vector<std::string> names;
  };
  std::mutex mutex;
  std::map<std::filesystem::path, Entry> entries;
};

// The names of the folder's entries that hold a `.git` (a folder or a file), in listing order;
// empty when the folder cannot be listed.
std::vector<std::string> repo_subdirs(const std::filesystem::path& folder);

// The repositories inside the folder, sorted by byte order, from the cache while the folder was
// read less than five seconds before `now`.
std::vector<std::string> find_repositories(RepoCache& cache, const std::filesystem::path& folder,
                                           std::chrono::steady_clock::time_point now);

}  // namespace vendrel::code::gitpanel
