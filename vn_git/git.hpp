// The git runner and the operations on worktrees, branches and remotes. Every repository
// operation of the program runs the `git` command line through `vn_git::git`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_git/path.hpp"

namespace vn_git {

// How long one git run may take before it is killed with its process group. Hooks (a
// pre-commit test suite) and large checkouts take minutes; a git that outlives this is hung.
inline constexpr std::chrono::milliseconds kGitTimeout = std::chrono::minutes(10);

// Runs `git -C <folder> <args...>` with standard input from the null device and returns its
// standard output as UTF-8 (invalid sequences become U+FFFD), untrimmed. Standard output and
// error are drained together while git runs. Errors: "run git {}" (git cannot be started; the
// system error is the cause) and "git {}: {}" (git failed; its trimmed standard error, else the
// last line of its standard output, where some refusals go, else the exit status when it printed
// nothing, or "timed out after {} s" with kind Timeout), the arguments joined with single spaces.
vn::Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = kGitTimeout);

// `git` with the standard output exactly as git wrote it: for output that holds paths or file
// contents (a patch), which must not be decoded.
vn::Result<std::string> git_bytes(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = kGitTimeout);

// `git` for a command that takes paths: runs `git --literal-pathspecs -C <folder> <args...> --
// <paths...>`, each path as its bytes and naming exactly that file or folder ("[ab].txt" is
// never a.txt, "notes*" never notes-important), whatever the caller's environment says about
// pathspecs. Every path that comes from a row, an engine or the user reaches git this way.
vn::Result<std::string> git_paths(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  const std::vector<GitPath>& paths,
                                  std::chrono::milliseconds timeout = kGitTimeout);

// Whether git takes `name` as the name of a new branch: not empty, not beginning with "-", and
// given back unchanged by `git check-ref-format --branch` (which expands "@{-1}" into another
// branch's name). An error only when git cannot run, or `repo` is not a folder (gone from the
// disk): then nothing is known about the name.
vn::Result<bool> is_branch_name(const std::filesystem::path& repo, const std::string& name);

// `git worktree add -b <branch> --end-of-options <path> <base>` in the repository. A branch or
// base beginning with "-" is refused before git runs. When git fails after it made the branch
// (a checkout into a folder in use), the branch is deleted again; one that existed before stays.
vn::Status add_worktree(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                        const std::string& branch, const std::string& base);

// Checks an existing branch out again at `worktree`, a folder that was removed from the disk
// behind git's back: `git worktree prune` (git forgets the worktrees whose folders are gone), then
// `git worktree add --end-of-options <path> <branch>`. A branch that is empty, begins with "-" or
// does not exist is refused before git runs.
vn::Status restore_worktree(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                            const std::string& branch);

// `git worktree remove --force <path>`, then `git branch -D <branch>` (both after
// `--end-of-options`). A failed removal is returned at once and leaves the branch in place.
vn::Status remove_worktree(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                           const std::string& branch);

// Whether refs/heads/<branch> exists; any failure reads as false.
bool branch_exists(const std::filesystem::path& repo, const std::string& branch);

// The checked-out branch; none on a detached HEAD or any failure.
std::optional<std::string> current_branch(const std::filesystem::path& repo);

// Whether the folder is a linked worktree of another repository (made by `git worktree add`).
bool is_linked_worktree(const std::filesystem::path& repo);

// Whether any ref of the repository names a commit; false for a new repository (and on failure).
bool has_commits(const std::filesystem::path& repo);

// The branch new work starts from: in a linked worktree its own checked-out branch; else
// origin's default branch as "origin/<name>", else "main", else "master", else "HEAD". Never
// fails.
std::string base_branch(const std::filesystem::path& repo);

// The folders of the repository's worktrees as git has them registered (a removed folder git
// still lists included), the main one first; empty on failure.
std::vector<std::filesystem::path> worktree_folders(const std::filesystem::path& repo);

// `git submodule update --init --recursive` in a worktree that has a `.gitmodules` file: true
// when it ran, false when there are no submodules. Takes as long as the clones take.
vn::Result<bool> init_submodules(const std::filesystem::path& worktree);

// The URL of a remote, trimmed; none when git fails or prints nothing.
std::optional<std::string> remote_url(const std::filesystem::path& repo, const std::string& name);

// Whether git tracks the path (relative to the repository folder); any failure reads as false.
bool is_tracked(const std::filesystem::path& repo, const GitPath& path);

}  // namespace vn_git
