// Files written whole or not at all, private temporary folders, and environment lookups.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"

namespace vn {

// Reads a whole file. A missing file fails with kind NotFound.
Result<std::string> read_file(const std::filesystem::path& path);

// Whether a regular file is there (links followed); false when it cannot be looked at.
bool is_file(const std::filesystem::path& path);

// Writes `data` to a new temporary file in the same folder (created with mode 0600, widened
// to `mode` afterwards only when `mode` is wider), flushes it and renames it over `path`.
// Readers see the old contents or the new, never a half-written file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Opens `relative` beneath the folder open at `dir` in one step, following no symbolic link at
// any level (the last one's included), magic links of /proc neither, and never leaving the folder:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or
// open_beneath_walk where the kernel has no openat2. `flags` and `mode` are open(2)'s (O_CLOEXEC
// is always added); "" and "." name the folder itself. Fails with "{relative} leads out of its
// folder" for an absolute path or a ".." part, "{level} is a symbolic link" naming the first
// level that is one, else with the system's error.
Result<Fd> open_beneath(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);
// The same without openat2: each level opened from the one before with O_NOFOLLOW.
Result<Fd> open_beneath_walk(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// A private folder made with mkdtemp (mode 0700), removed with its contents when dropped.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix = "vendrel");
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder on disk and forgets it.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// An environment variable's value; unset and (when `non_empty`) empty both give nullopt.
std::optional<std::string> env_var(const char* name, bool non_empty = true);
// HOME, else the password database's home folder.
std::filesystem::path home_dir();

// Whether `folder` may hold this user's own files: a folder that belongs to this user (the
// effective uid) and that no other user can write (neither the group's nor the others' write bit).
// A link there is followed only when the link itself belongs to this user or to root: another
// user's link could be pointed elsewhere at any time. A missing folder passes when `missing_ok`.
// The error names the folder and why it is refused.
Status check_own_folder(const std::filesystem::path& folder, bool missing_ok = false);
// Whether no other user can move `folder` away or put another in its place: each folder above it
// belongs to this user or to root, and one that others can write has the sticky bit (as /tmp
// has: each user may then move only their own entries). Looked at as the kernel resolves the path:
// every folder passed through and every link on the way (which belongs to this user or to root),
// the way to where each link leads included, and ".." taken from where the path has got to, not
// from its text. The error names the folder at fault and why.
Status check_own_parents(const std::filesystem::path& folder);
// check_own_folder(), with the folder made first when it is missing: its parents as
// create_directories makes them, the folder itself 0700.
Status make_own_folder(const std::filesystem::path& folder);
// The user's login shell: SHELL when it is set, not empty and valid UTF-8, else the shell the
// password database gives this user, else "/bin/sh".
std::string login_shell();

// Unix seconds now.
int64_t unix_now();

}  // namespace vn
