// The git runner and the operations on worktrees, branches and remotes. Every repository
// operation of the program runs the `git` command line through `vn_git::git`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vn_base/error.hpp"

namespace vn_git {

// How long one git run may take before it is killed with its process group. Hooks (a
// pre-commit test suite) and large checkouts take minutes; a git that outlives this is hung.
inline constexpr std::chrono::milliseconds kGitTimeout = std::chrono::minutes(10);

// Runs `git -C <folder> <args...>` with standard input from the null device and returns its
// standard output as UTF-8 (invalid sequences become U+FFFD), untrimmed. Standard output and
// error are drained together while git runs. Errors: "run git {}" (git cannot be started; the
// system error is the cause) and "git {}: {}" (git failed; its trimmed standard error, or the
// exit status when it printed nothing, or "timed out after {} s" with kind Timeout), the
// arguments joined with single spaces.
vn::Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = kGitTimeout);

// `git worktree add -b <branch> <path> <base>` in the repository.
vn::Status add_worktree(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                        const std::string& branch, const std::string& base);

// `git worktree remove --force <path>`, then `git branch -D <branch>`. A failed removal is
// returned at once and leaves the branch in place.
vn::Status remove_worktree(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                           const std::string& branch);

// Whether refs/heads/<branch> exists; any failure reads as false.
bool branch_exists(const std::filesystem::path& repo, const std::string& branch);

// The checked-out branch; none on a detached HEAD or any failure.
std::optional<std::string> current_branch(const std::filesystem::path& repo);

// The branch new work starts from: origin's default branch as "origin/<name>", else "main",
// else "master", else "HEAD". Never fails.
std::string base_branch(const std::filesystem::path& repo);

// The URL of a remote, trimmed; none when git fails or prints nothing.
std::optional<std::string> remote_url(const std::filesystem::path& repo, const std::string& name);

// Whether git tracks the path (relative to the repository folder); any failure reads as false.
bool is_tracked(const std::filesystem::path& repo, const std::string& path);

}  // namespace vn_git
