// Real git repositories for the code panels' tests: made with the git command line, each with
// its own committer identity in its local configuration (so that the workbench's commits in it
// work too).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {

// Runs git in `dir`; a failure fails the test. Returns the trimmed output.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"});
  auto out = vn_git::git(dir, args);
  EXPECT_TRUE(out) << fmt::format("{:#}", out.error());
  return out ? std::string(vn::trim(*out)) : std::string();
}

inline void put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(vn::write_file_atomic(file, text));
}

// A repository on "main" with one commit of README, its identity set.
inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  git_in(dir, {"config", "user.name", "Test"});
  git_in(dir, {"config", "user.email", "test@example.invalid"});
  put(dir / "README", "hi\n");
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "first"});
}

// A bare repository at `bare` cloned from the repository `source`, and a clone of it at `clone`
// (so that origin/HEAD exists), its identity set.
inline void clone_through_bare(const std::filesystem::path& source, const std::filesystem::path& bare,
                               const std::filesystem::path& clone) {
  std::filesystem::create_directories(bare.parent_path());
  git_in(bare.parent_path(), {"clone", "-q", "--bare", source.string(), bare.string()});
  std::filesystem::create_directories(clone.parent_path());
  git_in(clone.parent_path(), {"clone", "-q", bare.string(), clone.string()});
  git_in(clone, {"config", "user.name", "Test"});
  git_in(clone, {"config", "user.email", "test@example.invalid"});
}

// A bare repository at `bare` holding "main" (from a scratch repository), and a clone of it at
// `clone` on a new branch `branch` with one commit of its own.
inline void bare_and_clone(const std::filesystem::path& bare, const std::filesystem::path& clone,
                           const std::string& branch) {
  const auto scratch = bare.parent_path() / (bare.filename().string() + ".scratch");
  init_repo(scratch);
  clone_through_bare(scratch, bare, clone);
  git_in(clone, {"checkout", "-q", "-b", branch});
  put(clone / "feature.txt", "new\n");
  git_in(clone, {"add", "-A"});
  git_in(clone, {"commit", "-q", "-m", "add feature"});
}

}  // namespace vendrel::test
