#include "vn_git/git.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <thread>

#include "vn_base/text.hpp"
#include "vn_git/internal.hpp"

namespace vn_git {

namespace fs = std::filesystem;

namespace internal {

vn::Result<vn::process::Output> run_raw(const fs::path& folder, const Call& call) {
  vn::process::Command cmd({"git"});
  if (call.paths) {
    // Each path is the name of one file or folder, never a pattern or pathspec magic. A glob or
    // case-folding setting of the caller's environment would clash with it: git refuses to mix
    // them.
    cmd.argv.emplace_back("--literal-pathspecs");
    for (const char* name : {"GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"})
      cmd.unset_env(name);
  }
  cmd.argv.insert(cmd.argv.end(), {"-C", folder.string()});
  cmd.argv.insert(cmd.argv.end(), call.args.begin(), call.args.end());
  if (call.paths) {
    cmd.argv.emplace_back("--");
    for (const auto& path : *call.paths) cmd.argv.push_back(path.bytes());
  }
  // A read never takes the index lock to refresh stat data: a background status or diff would
  // otherwise make a stage or commit started at the same moment fail on "index.lock: File exists".
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  // Its own group, so that a kill at the time limit reaches hooks, ssh and credential helpers
  // too; with no controlling terminal, git cannot stop to prompt on one.
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  return vn::process::run(std::move(cmd), {.input = call.input, .timeout = call.timeout});
}

std::string describe(const Call& call) {
  std::string joined = fmt::format("{}", fmt::join(call.args, " "));
  if (call.paths) {
    joined += " --";
    for (const auto& path : *call.paths) joined += " " + path.label();
  }
  return joined;
}

vn::Error timeout_error(std::string_view what, std::chrono::milliseconds timeout) {
  return vn::Error(
      fmt::format("{}: timed out after {:g} s", what, static_cast<double>(timeout.count()) / 1000.0),
      vn::ErrorKind::Timeout);
}

namespace {

// Another git in the same repository (an engine's, the user's terminal, a background diff that
// refreshes the index) holds the index lock for a moment. Git fails such a call before it
// changes anything, so it is safe to run it again.
bool index_locked(const vn::process::Output& out) {
  return !out.status.success() && out.err.find("index.lock': File exists") != std::string::npos;
}

constexpr auto kLockWait = std::chrono::seconds(3);

// The last line of `text` that holds more than blanks, trimmed; empty when there is none.
std::string last_line(std::string_view text) {
  std::string_view rest = vn::trim(text);
  const size_t nl = rest.find_last_of('\n');
  return std::string(vn::trim(nl == std::string_view::npos ? rest : rest.substr(nl + 1)));
}

}  // namespace

vn::Result<std::string> run_bytes(const fs::path& folder, const Call& call) {
  auto out = run_raw(folder, call);
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  for (auto pause = std::chrono::milliseconds(20);
       out && index_locked(*out) && std::chrono::steady_clock::now() + pause < give_up; pause *= 2) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(400)));
    out = run_raw(folder, call);
  }
  if (!out) return vn::fail(std::move(out.error()).context(fmt::format("run git {}", describe(call))));
  if (out->timed_out) return vn::fail(timeout_error(fmt::format("git {}", describe(call)), call.timeout));
  if (!out->status.success()) {
    std::string err(vn::trim(vn::lossy_utf8(out->err)));
    // Some refusals go to standard output alone ("nothing to commit, working tree clean" after
    // "On branch main"): its last line says why.
    if (err.empty()) err = last_line(vn::lossy_utf8(out->out));
    // A git killed by a signal says nothing; its status is then the only reason there is.
    if (err.empty()) err = out->status.describe();
    return vn::fail("git {}: {}", describe(call), err);
  }
  return std::move(out->out);
}

vn::Result<std::string> run(const fs::path& folder, const Call& call) {
  auto out = VN_TRY(run_bytes(folder, call));
  return vn::lossy_utf8(out);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    size_t nul = text.find('\0');
    pieces.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return pieces;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::vector<fs::path> parse_worktree_list(std::string_view out) {
  std::vector<fs::path> folders;
  for (std::string_view piece : split_nul(out)) {
    if (piece.starts_with("worktree ")) folders.emplace_back(std::string(piece.substr(9)));
  }
  return folders;
}

}  // namespace internal

namespace {

std::optional<std::string> trimmed_output(const fs::path& folder, const std::vector<std::string>& args) {
  auto out = git(folder, args);
  if (!out) return std::nullopt;
  std::string text(vn::trim(*out));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

vn::Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) {
  return internal::run(folder, {.args = args, .timeout = timeout});
}

vn::Result<std::string> git_bytes(const fs::path& folder, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  return internal::run_bytes(folder, {.args = args, .timeout = timeout});
}

vn::Result<std::string> git_paths(const fs::path& folder, const std::vector<std::string>& args,
                                  const std::vector<GitPath>& paths, std::chrono::milliseconds timeout) {
  return internal::run(folder, {.args = args, .paths = paths, .timeout = timeout});
}

vn::Result<bool> is_branch_name(const fs::path& repo, const std::string& name) {
  // Refused before git sees it: as an argument, git would read it as one of its options.
  if (name.empty() || name.starts_with('-')) return false;
  // git fails the same way for a folder it cannot change into as for a bad name: a folder that is
  // gone is an error, never a verdict on the name.
  std::error_code ec;
  if (!fs::is_directory(repo, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return vn::fail("{}: {}", repo.string(), ec.message());
  }
  auto out =
      internal::run_raw(repo, {.args = {"check-ref-format", "--branch", name}, .timeout = kGitTimeout});
  if (!out) return vn::fail(std::move(out.error()).context("run git check-ref-format"));
  if (out->timed_out) return vn::fail(internal::timeout_error("git check-ref-format", kGitTimeout));
  if (!out->status.success()) return false;
  // "--branch" expands "@{-1}" and the like into another branch's name: only a name that comes
  // back unchanged is the name itself.
  std::string_view printed = out->out;
  if (printed.ends_with('\n')) printed.remove_suffix(1);
  return printed == name;
}

vn::Status add_worktree(const fs::path& repo, const fs::path& worktree, const std::string& branch,
                        const std::string& base) {
  if (branch.empty() || branch.starts_with('-')) return vn::fail("{} is not a branch name", branch);
  // git hands the base to `git branch` as it is, where a leading "-" would make it an option.
  if (base.empty() || base.starts_with('-')) return vn::fail("{} is not a revision", base);
  const bool existed = branch_exists(repo, branch);
  auto added = git(repo, {"worktree", "add", "-b", branch, "--end-of-options", worktree.native(), base});
  if (!added) {
    // git may have made the branch before the checkout failed: a branch it made goes again, so
    // that the same name can be sent again.
    if (!existed && branch_exists(repo, branch))
      (void)git(repo, {"branch", "-D", "--end-of-options", branch});
    return vn::fail(std::move(added.error()));
  }
  return {};
}

vn::Status restore_worktree(const fs::path& repo, const fs::path& worktree, const std::string& branch) {
  if (branch.empty() || branch.starts_with('-')) return vn::fail("{} is not a branch name", branch);
  if (!branch_exists(repo, branch)) return vn::fail("the branch {} no longer exists", branch);
  VN_TRY(git(repo, {"worktree", "prune"}));
  VN_TRY(git(repo, {"worktree", "add", "--end-of-options", worktree.native(), branch}));
  return {};
}

vn::Status remove_worktree(const fs::path& repo, const fs::path& worktree, const std::string& branch) {
  VN_TRY(git(repo, {"worktree", "remove", "--force", "--end-of-options", worktree.native()}));
  VN_TRY(git(repo, {"branch", "-D", "--end-of-options", branch}));
  return {};
}

bool branch_exists(const fs::path& repo, const std::string& branch) {
  return git(repo, {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)}).has_value();
}

std::optional<std::string> current_branch(const fs::path& repo) {
  return trimmed_output(repo, {"branch", "--show-current"});
}

bool is_linked_worktree(const fs::path& repo) {
  auto out = git(repo, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!out) return false;
  auto lines = internal::split_lines(*out);
  return lines.size() == 2 && lines[0] != lines[1];
}

bool has_commits(const fs::path& repo) {
  auto out = git(repo, {"rev-list", "-n", "1", "--all"});
  return out && !vn::trim(*out).empty();
}

std::string base_branch(const fs::path& repo) {
  // A linked worktree is a checkout of its own branch: work started from it starts there.
  if (is_linked_worktree(repo)) {
    if (auto own = current_branch(repo)) return *own;
  }
  if (auto out = git(repo, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}))
    return std::string(vn::trim(*out));
  for (const char* name : {"main", "master"}) {
    if (git(repo, {"rev-parse", "--verify", "--quiet", name})) return name;
  }
  return "HEAD";
}

std::vector<fs::path> worktree_folders(const fs::path& repo) {
  auto out = git_bytes(repo, {"worktree", "list", "--porcelain", "-z"});
  if (!out) return {};
  return internal::parse_worktree_list(*out);
}

vn::Result<bool> init_submodules(const fs::path& worktree) {
  std::error_code ec;
  if (!fs::exists(worktree / ".gitmodules", ec)) return false;
  VN_TRY(git(worktree, {"submodule", "update", "--init", "--recursive"}));
  return true;
}

std::optional<std::string> remote_url(const fs::path& repo, const std::string& name) {
  return trimmed_output(repo, {"remote", "get-url", name});
}

bool is_tracked(const fs::path& repo, const GitPath& path) {
  return git_paths(repo, {"ls-files", "--error-unmatch"}, {path}).has_value();
}

}  // namespace vn_git
