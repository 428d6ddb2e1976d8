// Pieces shared by the git operations; not for callers outside vn_git.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/process.hpp"
#include "vn_git/git.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/commits.hpp"
#include "vn_git/path.hpp"

namespace vn_git::internal {

// One run of git: `git -C <folder> <args...>`, or with paths `git --literal-pathspecs -C
// <folder> <args...> -- <paths...>`, so that every path names exactly itself: "[ab].txt" is
// that one file and "notes*" that one folder, never a pattern.
struct Call {
  std::vector<std::string> args;
  std::optional<std::vector<GitPath>> paths;
  std::optional<std::string> input;
  std::chrono::milliseconds timeout = kGitTimeout;
};

// Starts the call in its own process group and runs it to its end, feeding `input` on standard
// input (the null device without it). Fails only when git cannot be run; the error is the
// system's, without context.
vn::Result<vn::process::Output> run_raw(const std::filesystem::path& folder, const Call& call);

// The arguments of a call as error texts show them: joined with spaces, paths by their labels.
std::string describe(const Call& call);

// The runner's whole contract over run_raw: "run git {}", "git {}: {}", or the standard output
// as git wrote it (bytes: paths in it stay exact).
vn::Result<std::string> run_bytes(const std::filesystem::path& folder, const Call& call);

// run_bytes with the output decoded as UTF-8 (invalid sequences become U+FFFD).
vn::Result<std::string> run(const std::filesystem::path& folder, const Call& call);

// The error for a git that ran past its time limit.
vn::Error timeout_error(std::string_view what, std::chrono::milliseconds timeout);

// Lines split at "\n" with a "\r" before it removed; a last line without "\n" counts and no
// empty line follows a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// Pieces of NUL-separated output; the empty piece after the final NUL is dropped.
std::vector<std::string_view> split_nul(std::string_view text);

// Decimal digits only, with one leading "+" allowed; none when it does not fit.
std::optional<uint32_t> parse_u32(std::string_view text);

// Readers of git's output, apart from the runs that produce it. Each takes whatever bytes it is
// given: output cut short or not git's at all gives fewer entries, never a crash or a path that
// is not in the output.

// `status --porcelain=v1 -z -uall`.
std::vector<WorkFile> parse_status(std::string_view out);
// `diff --raw --numstat --no-renames -z`: each path once, in git's order, with its line counts.
std::vector<Change> parse_diff_changes(std::string_view out);
// `show --name-status -z --format=`: status letter and path (the new path of a rename or copy).
std::vector<std::pair<std::string, GitPath>> parse_commit_files(std::string_view out);
// `log --format=%H%x1f%s%x1f%an%x1f%ct`.
std::vector<LogEntry> parse_log(std::string_view out);
// `rev-list --left-right --count`: the two numbers, or zeros.
std::pair<uint32_t, uint32_t> parse_left_right(std::string_view out);
// `worktree list --porcelain -z`: the folders.
std::vector<std::filesystem::path> parse_worktree_list(std::string_view out);

}  // namespace vn_git::internal
