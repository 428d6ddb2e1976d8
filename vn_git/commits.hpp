// Operations that change a worktree or read its history: staging, discarding, committing, the
// log, how far a branch is ahead and behind, merging a lane's commits and applying a patch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_git/path.hpp"

namespace vn_git {

// One commit of a log.
struct LogEntry {
  std::string hash;     // the full hash
  std::string subject;  // the first line of the message
  std::string author;   // the author's name
  int64_t time = 0;     // committer time, Unix seconds

  bool operator==(const LogEntry&) const = default;
};

// `git add -- <paths...>`, each path literally (see git_paths).
vn::Status stage(const std::filesystem::path& worktree, const std::vector<GitPath>& paths);

// `git restore --staged -- <paths...>`, each path literally.
vn::Status unstage(const std::filesystem::path& worktree, const std::vector<GitPath>& paths);

// An untracked path (relative to the worktree) is deleted from disk: a folder with its untracked
// files (`git clean -f -d`; ignored files in it stay), a symbolic link as the link itself. A
// tracked path is restored from the index. Only that path: "notes*" never takes
// "notes-important" along. A path that is absolute, climbs out of the worktree or passes
// through a symbolic link is refused.
vn::Status discard(const std::filesystem::path& worktree, const GitPath& path, bool untracked);

// Commits with the trimmed message and returns the new commit's short hash. When nothing is
// staged, everything (untracked files included) is staged first; otherwise only what is staged
// is committed. An empty message fails with "write a commit message first".
vn::Result<std::string> commit(const std::filesystem::path& worktree, const std::string& message);

// The files a commit changed as (status letter, path) pairs; the new path for a rename.
vn::Result<std::vector<std::pair<std::string, GitPath>>> commit_files(const std::filesystem::path& repo,
                                                                      const std::string& revision);

// At most `count` commits of the revision range, newest first.
vn::Result<std::vector<LogEntry>> log(const std::filesystem::path& repo, const std::string& range,
                                      uint64_t count);

// (ahead, behind): commits only HEAD has, and commits only `base` has. Any failure gives (0, 0).
std::pair<uint32_t, uint32_t> ahead_behind(const std::filesystem::path& worktree, const std::string& base);

// Merges the branch's commits that HEAD lacks with a merge commit "Merge <branch>" and returns
// how many there were; 0 merges nothing. A failed merge is aborted before its error is returned.
vn::Result<uint32_t> merge_commits(const std::filesystem::path& worktree, const std::string& branch);

// After a failed three-way apply: each unmerged path gets our side back (what it held before
// the apply) in the worktree and the index. Returns those paths; none when git cannot list them.
std::vector<GitPath> keep_ours(const std::filesystem::path& worktree);

// The patch of everything a worktree holds against HEAD, untracked files included (they are
// added with intent to add first), as git's bytes with binary files: what apply_patch takes.
vn::Result<std::string> worktree_patch(const std::filesystem::path& worktree);

// Applies a patch text (nothing when it is blank): a plain apply, then a three-way one when the
// plain one fails; only the last attempt's error is returned.
vn::Status apply_patch(const std::filesystem::path& worktree, const std::string& patch);

}  // namespace vn_git
