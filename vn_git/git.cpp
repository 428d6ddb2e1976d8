#include "vn_git/git.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vn_base/text.hpp"
#include "vn_git/internal.hpp"

namespace vn_git {

namespace fs = std::filesystem;

namespace internal {

vn::Result<vn::process::Output> run_raw(const fs::path& folder, const std::vector<std::string>& args,
                                        const std::optional<std::string>& input,
                                        std::chrono::milliseconds timeout) {
  vn::process::Command cmd({"git", "-C", folder.string()});
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Its own group, so that a kill at the time limit reaches hooks, ssh and credential helpers
  // too; with no controlling terminal, git cannot stop to prompt on one.
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  return vn::process::run(std::move(cmd), {.input = input, .timeout = timeout});
}

vn::Error timeout_error(std::string_view what, std::chrono::milliseconds timeout) {
  return vn::Error(
      fmt::format("{}: timed out after {:g} s", what, static_cast<double>(timeout.count()) / 1000.0),
      vn::ErrorKind::Timeout);
}

vn::Result<std::string> run(const fs::path& folder, const std::vector<std::string>& args,
                            const std::optional<std::string>& input, std::chrono::milliseconds timeout) {
  std::string joined = fmt::format("{}", fmt::join(args, " "));
  auto out = run_raw(folder, args, input, timeout);
  if (!out) return vn::fail(std::move(out.error()).context(fmt::format("run git {}", joined)));
  if (out->timed_out) return vn::fail(timeout_error(fmt::format("git {}", joined), timeout));
  if (!out->status.success()) {
    std::string err(vn::trim(vn::lossy_utf8(out->err)));
    // A git killed by a signal says nothing; its status is then the only reason there is.
    if (err.empty()) err = out->status.describe();
    return vn::fail("git {}: {}", joined, err);
  }
  return vn::lossy_utf8(out->out);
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

}  // namespace internal

namespace {

// Paths that become arguments are text: bytes that are not UTF-8 are replaced.
std::string path_arg(const fs::path& path) {
  return vn::lossy_utf8(path.native());
}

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
  return internal::run(folder, args, std::nullopt, timeout);
}

vn::Status add_worktree(const fs::path& repo, const fs::path& worktree, const std::string& branch,
                        const std::string& base) {
  VN_TRY(git(repo, {"worktree", "add", "-b", branch, path_arg(worktree), base}));
  return {};
}

vn::Status remove_worktree(const fs::path& repo, const fs::path& worktree, const std::string& branch) {
  VN_TRY(git(repo, {"worktree", "remove", "--force", path_arg(worktree)}));
  VN_TRY(git(repo, {"branch", "-D", branch}));
  return {};
}

bool branch_exists(const fs::path& repo, const std::string& branch) {
  return git(repo, {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)}).has_value();
}

std::optional<std::string> current_branch(const fs::path& repo) {
  return trimmed_output(repo, {"branch", "--show-current"});
}

std::string base_branch(const fs::path& repo) {
  if (auto out = git(repo, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}))
    return std::string(vn::trim(*out));
  for (const char* name : {"main", "master"}) {
    if (git(repo, {"rev-parse", "--verify", "--quiet", name})) return name;
  }
  return "HEAD";
}

std::optional<std::string> remote_url(const fs::path& repo, const std::string& name) {
  return trimmed_output(repo, {"remote", "get-url", name});
}

bool is_tracked(const fs::path& repo, const std::string& path) {
  return git(repo, {"ls-files", "--error-unmatch", "--", path}).has_value();
}

}  // namespace vn_git
