// Real git repositories in private temporary folders for the vn_git tests. Linking this file
// fixes the author and committer identity and shuts out the machine's git configuration.
#pragma once

#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vn_base/fs.hpp"
#include "vn_git/changes.hpp"

namespace vn_git::testing {

// Runs git in `dir` with the test identity and fails the test when it fails; returns its output.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {});

// A repository on branch "main" in a fresh temporary folder.
class Repo {
 public:
  // `init` false gives an empty folder that is not a repository.
  explicit Repo(bool init = true);
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& rel) const { return path() / rel; }

  std::string git(const std::vector<std::string>& args) const { return git_ok(path(), args); }
  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  // Stages everything and commits; returns the new commit's full hash.
  std::string commit_all(const std::string& message) const;
  std::string head() const;

 private:
  vn::TempDir dir_;
};

// Sets an environment variable for the scope and puts back the old value after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vn_git::testing

namespace vn_git {
// How GoogleTest shows these in a failed expectation.
void PrintTo(const Change& c, std::ostream* os);
void PrintTo(const WorkFile& f, std::ostream* os);
}  // namespace vn_git
