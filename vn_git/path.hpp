// A path inside a repository as git names it: bytes, not text.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vn_git {

// A path relative to a repository or worktree, held as the bytes git printed for it in `-z`
// output (never quoted, not necessarily UTF-8). These bytes go back to git and to the file
// system unchanged, so a name that is not UTF-8 still names its own file; only `label()`
// decodes them, for drawing. Any text converts to a path (a path typed by the user is its
// UTF-8 bytes); a path never turns into text by itself.
class GitPath {
 public:
  GitPath() = default;
  GitPath(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
  GitPath(std::string_view bytes) : bytes_(bytes) {}        // NOLINT(google-explicit-constructor)
  GitPath(const char* bytes) : bytes_(bytes) {}             // NOLINT(google-explicit-constructor)

  // The bytes, for git's argument lists, file names and keys.
  const std::string& bytes() const { return bytes_; }
  // The path as text to show: each byte sequence that is not UTF-8 becomes U+FFFD, so two
  // paths may share a label; keep telling them apart by their bytes.
  std::string label() const;
  // The file or folder under `root`, by its bytes.
  std::filesystem::path under(const std::filesystem::path& root) const { return root / bytes_; }

  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const GitPath&, const GitPath&) = default;
  friend std::strong_ordering operator<=>(const GitPath&, const GitPath&) = default;

 private:
  std::string bytes_;
};

// How GoogleTest and streams show a path: its bytes with the ones that are not printable ASCII
// as "\xNN", so that two paths with the same label still print apart.
std::ostream& operator<<(std::ostream& os, const GitPath& path);

}  // namespace vn_git

template <>
struct std::hash<vn_git::GitPath> {
  size_t operator()(const vn_git::GitPath& p) const noexcept { return std::hash<std::string>{}(p.bytes()); }
};
