/*
 * Gives the tests temporary repositories, a checked way to run git and scoped changes to the
 * environment. Repo's git commands go through git_ok, which records a failure with GoogleTest but
 * still returns, so a test carries on after it. The child processes inherit the environment
 * prepared by the static object below.
 */
#include "support/repo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "vn_base/process.hpp"

namespace vn_git::testing {

namespace fs = std::filesystem;

namespace {

// Set before main, while the process has one thread: git in every test sees only this identity
// and none of the machine's configuration.
struct Identity {
  // LC_ALL=C keeps git's messages in English, which the tests compare word for word.
  Identity() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
    ::setenv("LC_ALL", "C", 1);
    // Inherited from a git hook, for example, these would outrank the folder given with -C and
    // point the tests at another repository.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"})
      ::unsetenv(name);
  }
} identity;

}  // namespace

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env) {
  vn::process::Command cmd({"git", "-C", dir.string()});
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  auto out = vn::process::run(std::move(cmd), {.timeout = std::chrono::seconds(60)});
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  if (!out) {
    ADD_FAILURE() << "git" << joined << ": " << fmt::format("{:#}", out.error());
    return {};
  }
  // A non-zero exit or a timeout arrives as a result, not as an error, so both are checked here.
  if (!out->status.success() || out->timed_out) ADD_FAILURE() << "git" << joined << ": " << out->err;
  return out->out;
}

Repo::Repo(bool init) {
  auto dir = vn::TempDir::create("vn-git-test");
  if (!dir) throw std::runtime_error(fmt::format("{:#}", dir.error()));
  dir_ = std::move(*dir);
  // Last, because git runs in the folder that dir_ now holds.
  if (init) git({"init", "-q", "-b", "main"});
}

void Repo::write(const std::string& rel, const std::string& content) const {
  fs::path p = path() / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A missing file reads as "", just like an empty one; exists tells them apart.
std::string Repo::read(const std::string& rel) const {
  std::ifstream in(path() / rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Repo::exists(const std::string& rel) const {
  // Does not follow links, so a dangling one counts as existing.
  return fs::symlink_status(path() / rel).type() != fs::file_type::not_found;
}

std::string Repo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  // --allow-empty lets a test commit without writing a file first.
  git({"commit", "-q", "--allow-empty", "-m", message});
  return head();
}

std::string Repo::head() const {
  std::string h = git({"rev-parse", "HEAD"});
  while (!h.empty() && h.back() == '\n') h.pop_back();
  return h;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer. An unset variable leaves old_ empty,
  // so the destructor unsets it again instead of leaving it set to "".
  if (const char* old = ::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace vn_git::testing

namespace vn_git {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of their types.
void PrintTo(const Change& c, std::ostream* os) {
  *os << "{" << c.status << " \"" << c.path << "\" +" << c.added << " -" << c.deleted << "}";
}
void PrintTo(const WorkFile& f, std::ostream* os) {
  *os << "{'" << f.index << f.worktree << "' \"" << f.path << "\"}";
}
}  // namespace vn_git
