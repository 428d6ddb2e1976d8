// What changed in a worktree: git's porcelain status, the changed files against a base with
// their line counts, and the diff text of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_git/path.hpp"

namespace vn_git {

// One entry of the porcelain status.
struct WorkFile {
  // Relative to the worktree root, its bytes as on disk; for a rename or copy, the new path.
  GitPath path;
  // git's X column (' ' when the index is unchanged); ' ' for an untracked file.
  char index = ' ';
  // git's Y column; '?' for an untracked file.
  char worktree = ' ';

  bool operator==(const WorkFile&) const = default;
};

// One changed file against a base.
struct Change {
  // The first letter of git's name-status code ("A", "M", "D", "T", "U", ...), or "?" for an
  // untracked file.
  std::string status;
  // Relative to the repository root, its bytes as on disk (never quoted).
  GitPath path;
  // Added lines; an untracked file's line count. 0 for files git does not count in lines.
  uint32_t added = 0;
  uint32_t deleted = 0;

  bool operator==(const Change&) const = default;
};

// Which diff of one file `file_diff` shows.
struct DiffSource {
  // The index against HEAD.
  struct Staged {
    bool operator==(const Staged&) const = default;
  };
  // The worktree against the index; an untracked file shows whole, as added.
  struct Worktree {
    bool operator==(const Worktree&) const = default;
  };
  // What one commit changed.
  struct Commit {
    std::string revision;
    bool operator==(const Commit&) const = default;
  };

  DiffSource(Staged s) : source(s) {}
  DiffSource(Worktree w) : source(w) {}
  DiffSource(Commit c) : source(std::move(c)) {}

  std::variant<Staged, Worktree, Commit> source;
  bool operator==(const DiffSource&) const = default;
};

// `git status --porcelain=v1 -z -uall`, in git's order; every untracked file by itself.
vn::Result<std::vector<WorkFile>> work_status(const std::filesystem::path& worktree);

// The changes of the folder against the merge base of `base` and HEAD (HEAD itself when there is
// none): the files git lists with their line counts, then the untracked files with their line
// counts (0 for a file of 2 MiB or more, with a NUL byte, or unreadable).
vn::Result<std::vector<Change>> changes(const std::filesystem::path& folder, const std::string& base);

// The diff of one path against the merge base of `base` and HEAD; an untracked path is diffed
// against an empty file (and one that does not exist gives empty text).
vn::Result<std::string> diff(const std::filesystem::path& worktree, const std::string& base,
                             const GitPath& path);

// The diff of one path from the given source.
vn::Result<std::string> file_diff(const std::filesystem::path& worktree, const GitPath& path,
                                  const DiffSource& source);

}  // namespace vn_git
