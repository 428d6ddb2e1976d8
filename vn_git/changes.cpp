#include "vn_git/changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vn_base/fd.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"
#include "vn_git/internal.hpp"

namespace vn_git {

namespace fs = std::filesystem;

namespace {

// Untracked files this large or larger are not read to count their lines.
constexpr size_t kCountLimit = 2 * 1024 * 1024;

// The merge base of `base` and HEAD, or "HEAD" when git finds none (a base that is gone). In a
// repository without a commit yet, the empty tree: everything in it is new.
std::string base_revision(const fs::path& folder, const std::string& base) {
  if (auto out = git(folder, {"merge-base", "--end-of-options", base, "HEAD"}))
    return std::string(vn::trim(*out));
  if (!git(folder, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}) &&
      git(folder, {"symbolic-ref", "--quiet", "HEAD"})) {
    if (auto empty = git(folder, {"hash-object", "-t", "tree", "/dev/null"}))
      return std::string(vn::trim(*empty));
  }
  return "HEAD";
}

// Lines of an untracked file: its "\n" bytes, plus one for a last line without one. Anything
// that is not a readable regular file under the limit, or holds a NUL byte, counts 0.
uint32_t count_lines(const fs::path& file) {
  // Opened before it is examined, and without blocking, so that a FIFO swapped in cannot hang us.
  vn::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return 0;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) >= kCountLimit)
    return 0;
  std::string data;
  while (true) {
    auto chunk = vn::read_some(fd.get());
    if (!chunk) return 0;
    if (chunk->empty()) break;
    data += *chunk;
    if (data.size() >= kCountLimit) return 0;  // grew while we read it
  }
  if (data.empty() || data.find('\0') != std::string::npos) return 0;
  auto lines = static_cast<uint32_t>(std::ranges::count(data, '\n'));
  return data.ends_with('\n') ? lines : lines + 1;
}

struct Counts {
  uint32_t added = 0;
  uint32_t deleted = 0;
};

// One file of `diff --raw --numstat -z`, with its name-status letter and its line counts.
struct DiffEntry {
  char status;
  GitPath path;
};

struct DiffOutput {
  // In git's order.
  std::vector<DiffEntry> entries;
  // By path; a later count for a path replaces an earlier one.
  std::unordered_map<GitPath, Counts> counts;
};

// `diff --raw --numstat -z` prints the raw records first, ":<modes> <ids> <status>" followed by
// the path (the old and the new path for a rename or copy) as pieces of their own, then the
// numstat records, "added\tdeleted\tpath" (or "added\tdeleted\t" followed by the old and the new
// path). git prints "-" counts for files it does not count in lines.
DiffOutput parse_diff(std::string_view out) {
  DiffOutput result;
  auto pieces = internal::split_nul(out);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.starts_with(':')) {
      size_t space = piece.rfind(' ');
      std::string_view status =
          space == std::string_view::npos ? std::string_view() : piece.substr(space + 1);
      size_t paths = !status.empty() && (status[0] == 'R' || status[0] == 'C') ? 2 : 1;
      if (i + paths >= pieces.size()) break;
      std::string_view path = pieces[i + paths];
      i += paths;
      // git always prints an ASCII letter here; anything else is not a change we can name.
      if (status.empty() || static_cast<unsigned char>(status[0]) >= 0x80) continue;
      result.entries.push_back(DiffEntry{status[0], GitPath(path)});
      continue;
    }
    size_t t1 = piece.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view path = piece.substr(t2 + 1);
    if (path.empty()) {
      if (i + 2 >= pieces.size()) break;
      path = pieces[i + 2];
      i += 2;
    }
    Counts c{internal::parse_u32(piece.substr(0, t1)).value_or(0),
             internal::parse_u32(piece.substr(t1 + 1, t2 - t1 - 1)).value_or(0)};
    result.counts.insert_or_assign(GitPath(path), c);
  }
  return result;
}

vn::Result<std::string> diff_untracked(const fs::path& worktree, const GitPath& path) {
  auto out = internal::run_raw(
      worktree, {.args = {"diff", "--no-index"}, .paths = {{"/dev/null", path}}, .timeout = kGitTimeout});
  if (!out) return vn::fail(std::move(out.error()).context("run git diff --no-index"));
  if (out->timed_out) return vn::fail(internal::timeout_error("git diff --no-index", kGitTimeout));
  // This mode exits with 1 when the sides differ; its output is the answer whatever the status.
  return vn::lossy_utf8(out->out);
}

vn::Result<std::string> diff_worktree(const fs::path& worktree, const GitPath& path) {
  if (is_tracked(worktree, path)) return git_paths(worktree, {"diff"}, {path});
  return diff_untracked(worktree, path);
}

}  // namespace

vn::Result<std::vector<WorkFile>> work_status(const fs::path& worktree) {
  // Paths stay bytes from here to the command that acts on them.
  auto out = VN_TRY(git_bytes(worktree, {"status", "--porcelain=v1", "-z", "-uall"}));
  return internal::parse_status(out);
}

vn::Result<std::vector<Change>> changes(const fs::path& folder, const std::string& base) {
  std::string rev = base_revision(folder, base);
  // One diff run gives both the status letters and the line counts: each run stats the whole
  // worktree. The "--" keeps a file named like the revision from making it ambiguous.
  auto out = VN_TRY(git_bytes(folder, {"diff", "--raw", "--numstat", "--no-renames", "-z", rev, "--"}));
  std::vector<Change> list = internal::parse_diff_changes(out);
  std::unordered_set<GitPath> seen;
  for (const auto& c : list) seen.insert(c.path);

  auto others = VN_TRY(git_bytes(folder, {"ls-files", "--others", "--exclude-standard", "-z"}));
  for (std::string_view piece : internal::split_nul(others)) {
    if (piece.empty()) continue;
    GitPath path(piece);
    if (!seen.insert(path).second) continue;
    uint32_t lines = count_lines(path.under(folder));
    list.push_back(Change{"?", std::move(path), lines, 0});
  }
  return list;
}

vn::Result<std::string> diff(const fs::path& worktree, const std::string& base, const GitPath& path) {
  std::string rev = base_revision(worktree, base);
  if (is_tracked(worktree, path)) return git_paths(worktree, {"diff", "--end-of-options", rev}, {path});
  return diff_untracked(worktree, path);
}

vn::Result<std::string> file_diff(const fs::path& worktree, const GitPath& path, const DiffSource& source) {
  struct Visit {
    const fs::path& worktree;
    const GitPath& path;
    vn::Result<std::string> operator()(const DiffSource::Staged&) const {
      return git_paths(worktree, {"diff", "--cached"}, {path});
    }
    vn::Result<std::string> operator()(const DiffSource::Worktree&) const {
      return diff_worktree(worktree, path);
    }
    vn::Result<std::string> operator()(const DiffSource::Commit& c) const {
      // A revision that starts with "-" is a revision here, never an option of git show.
      return git_paths(worktree, {"show", "--format=", "--end-of-options", c.revision}, {path});
    }
  };
  return std::visit(Visit{worktree, path}, source.source);
}

namespace internal {

std::vector<WorkFile> parse_status(std::string_view out) {
  auto pieces = split_nul(out);
  std::vector<WorkFile> files;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.size() < 4) continue;
    WorkFile f{GitPath(piece.substr(3)), piece[0], piece[1]};
    if (f.index == '?') f = WorkFile{std::move(f.path), ' ', '?'};
    // The source of a rename or copy follows as a piece of its own, whatever its length.
    if (f.index == 'R' || f.index == 'C') ++i;
    files.push_back(std::move(f));
  }
  return files;
}

std::vector<Change> parse_diff_changes(std::string_view out) {
  auto diff = parse_diff(out);
  std::vector<Change> list;
  std::unordered_set<GitPath> seen;
  for (auto& entry : diff.entries) {
    if (!seen.insert(entry.path).second) continue;
    auto c = diff.counts.find(entry.path);
    Counts n = c == diff.counts.end() ? Counts{} : c->second;
    list.push_back(Change{std::string(1, entry.status), std::move(entry.path), n.added, n.deleted});
  }
  return list;
}

}  // namespace internal

}  // namespace vn_git
