#include "vn_git/commits.hpp"

#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "vn_base/text.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/git.hpp"
#include "vn_git/internal.hpp"

namespace vn_git {

namespace fs = std::filesystem;

namespace {

// Decimal digits with one leading "+" or "-".
std::optional<int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A path of the worktree that deleting cannot take outside it: relative, not climbing out or
// naming the worktree itself, and not passing through a symbolic link on the way.
bool inside_worktree(const fs::path& worktree, const fs::path& path) {
  if (path.empty() || path.is_absolute()) return false;
  fs::path norm = path.lexically_normal();
  if (norm.empty() || norm == "." || *norm.begin() == "..") return false;
  fs::path walk = worktree;
  for (const auto& part : norm.parent_path()) {
    walk /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walk, ec))) return false;
  }
  return true;
}

}  // namespace

vn::Status stage(const fs::path& worktree, const std::vector<GitPath>& paths) {
  VN_TRY(git_paths(worktree, {"add"}, paths));
  return {};
}

vn::Status unstage(const fs::path& worktree, const std::vector<GitPath>& paths) {
  VN_TRY(git_paths(worktree, {"restore", "--staged"}, paths));
  return {};
}

vn::Status discard(const fs::path& worktree, const GitPath& path, bool untracked) {
  if (!untracked) {
    VN_TRY(git_paths(worktree, {"restore"}, {path}));
    return {};
  }
  if (!inside_worktree(worktree, fs::path(path.bytes())))
    return vn::fail("refusing to delete {}: not a path inside the worktree", path.label());
  fs::path target = path.under(worktree);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    // Only what git lists as untracked goes: ignored files inside the folder (an .env, a
    // node_modules) stay, as "-x" is never given.
    VN_TRY(git_paths(worktree, {"clean", "-f", "-d"}, {path}));
    return {};
  }
  if (::unlink(target.c_str()) != 0) return vn::fail(vn::last_os_error());
  return {};
}

vn::Result<std::string> commit(const fs::path& worktree, const std::string& message) {
  std::string text(vn::trim(message));
  if (text.empty()) return vn::fail("write a commit message first");
  auto status = VN_TRY(work_status(worktree));
  bool staged = std::ranges::any_of(status, [](const WorkFile& f) { return f.index != ' '; });
  if (!staged) VN_TRY(git(worktree, {"add", "-A"}));
  VN_TRY(git(worktree, {"commit", "-m", text}));
  auto hash = VN_TRY(git(worktree, {"rev-parse", "--short", "HEAD"}));
  return std::string(vn::trim(hash));
}

vn::Result<std::vector<std::pair<std::string, GitPath>>> commit_files(const fs::path& repo,
                                                                      const std::string& revision) {
  auto out = VN_TRY(
      git_bytes(repo, {"show", "--name-status", "-z", "--format=", "--end-of-options", revision, "--"}));
  return internal::parse_commit_files(out);
}

vn::Result<std::vector<LogEntry>> log(const fs::path& repo, const std::string& range, uint64_t count) {
  auto out = VN_TRY(git(repo, {"log", fmt::format("-{}", count), "--format=%H%x1f%s%x1f%an%x1f%ct",
                               "--end-of-options", range, "--"}));
  return internal::parse_log(out);
}

std::pair<uint32_t, uint32_t> ahead_behind(const fs::path& worktree, const std::string& base) {
  auto out = git(worktree, {"rev-list", "--left-right", "--count", fmt::format("HEAD...{}", base)});
  if (!out) return {0, 0};
  return internal::parse_left_right(*out);
}

vn::Result<uint32_t> merge_commits(const fs::path& worktree, const std::string& branch) {
  auto out = VN_TRY(git(worktree, {"rev-list", "--count", fmt::format("HEAD..{}", branch)}));
  uint32_t count = internal::parse_u32(vn::trim(out)).value_or(0);
  if (count == 0) return 0;
  auto merged = git(worktree, {"merge", "--no-ff", "--no-edit", "-m", fmt::format("Merge {}", branch),
                               "--end-of-options", branch});
  if (!merged) {
    // git tells of conflicts on standard output only, so its error may be no more than "exit
    // status: 1": the files it stopped on say why.
    std::vector<std::string> conflicted;
    if (auto unmerged = git_bytes(worktree, {"diff", "--name-only", "--diff-filter=U", "-z"})) {
      for (std::string_view piece : internal::split_nul(*unmerged)) {
        if (!piece.empty()) conflicted.push_back(GitPath(piece).label());
      }
    }
    (void)git(worktree, {"merge", "--abort"});
    if (conflicted.empty()) return vn::fail(std::move(merged.error()));
    // The command as the error names it: a branch name holds no ": ".
    std::string why = merged.error().message();
    why = why.substr(0, why.find(": "));
    return vn::fail("{}: conflict in {}", why, fmt::join(conflicted, ", "));
  }
  return count;
}

std::vector<GitPath> keep_ours(const fs::path& worktree) {
  std::vector<GitPath> paths;
  auto unmerged = git_bytes(worktree, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!unmerged) return paths;
  for (std::string_view piece : internal::split_nul(*unmerged)) {
    if (!piece.empty()) paths.emplace_back(piece);
  }
  for (const auto& path : paths) {
    (void)git_paths(worktree, {"checkout", "--ours"}, {path});
    (void)git_paths(worktree, {"add"}, {path});
  }
  return paths;
}

vn::Result<std::string> worktree_patch(const fs::path& worktree) {
  VN_TRY(git(worktree, {"add", "-A", "-N", "."}));
  return git_bytes(worktree, {"diff", "--binary", "HEAD"});
}

vn::Status apply_patch(const fs::path& worktree, const std::string& patch) {
  if (vn::trim(patch).empty()) return {};
  // The patch goes to git on standard input, as bytes: no file of it lands anywhere.
  if (internal::run(worktree, {.args = {"apply", "--whitespace=nowarn"}, .input = patch})) return {};
  VN_TRY(internal::run(worktree, {.args = {"apply", "--3way", "--whitespace=nowarn"}, .input = patch}));
  return {};
}

namespace internal {

std::vector<std::pair<std::string, GitPath>> parse_commit_files(std::string_view out) {
  // "-z" pieces: a status, then its path, or the old and the new path for a rename or copy.
  std::vector<std::pair<std::string, GitPath>> files;
  auto pieces = split_nul(out);
  for (size_t i = 0; i < pieces.size();) {
    // A format of "" may still leave the line end that would have followed the header.
    std::string_view status = vn::trim(pieces[i]);
    if (status.empty()) {
      ++i;
      continue;
    }
    size_t paths = (status[0] == 'R' || status[0] == 'C') ? 2 : 1;
    if (i + paths >= pieces.size()) break;
    files.emplace_back(std::string(1, status[0]), GitPath(pieces[i + paths]));
    i += paths + 1;
  }
  return files;
}

std::vector<LogEntry> parse_log(std::string_view out) {
  std::vector<LogEntry> entries;
  for (std::string_view line : split_lines(out)) {
    std::vector<std::string_view> fields;
    for (size_t start = 0; fields.size() < 4;) {
      size_t sep = line.find('\x1f', start);
      fields.push_back(line.substr(start, sep - start));
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
    if (fields.size() < 4) continue;
    auto time = parse_i64(fields[3]);
    if (!time) continue;
    entries.push_back(
        LogEntry{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), *time});
  }
  return entries;
}

std::pair<uint32_t, uint32_t> parse_left_right(std::string_view out) {
  std::vector<uint32_t> numbers;
  std::string_view rest = out;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  while (numbers.size() < 2) {
    size_t start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(kSpace);
    if (auto n = parse_u32(rest.substr(0, end))) numbers.push_back(*n);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (numbers.size() < 2) return {0, 0};
  return {numbers[0], numbers[1]};
}

}  // namespace internal

}  // namespace vn_git
