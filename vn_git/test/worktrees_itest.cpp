// Branch names checked before git takes them, worktrees that leave no stray branch behind, and
// the repositories a new worktree starts from: without commits, linked, with submodules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/repo.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/git.hpp"

using ::testing::ElementsAre;
using vn_git::Change;
using vn_git::testing::Repo;
using vn_git::testing::ScopedEnv;

namespace fs = std::filesystem;

namespace {

TEST(GitBranchNames, OnlyANameGitKeepsAsItIsIsABranchName) {
  Repo repo;
  repo.commit_all("one");
  repo.git({"checkout", "-q", "-b", "previous"});
  repo.git({"checkout", "-q", "main"});
  const std::pair<std::string, bool> cases[] = {
      {"feat/a", true},   {"FEAT/A", true},   {"fix-\xc3\xa9", true}, {"", false},
      {"-D", false},      {"--force", false}, {"a..b", false},        {"x.lock", false},
      {"feat/ a", false}, {"a~1", false},     {"a:b", false},         {"refs/heads/../x", false},
      {"@{-1}", false},  // git would turn it into "previous"
  };
  for (const auto& [name, valid] : cases) {
    auto got = vn_git::is_branch_name(repo.path(), name);
    ASSERT_TRUE(got) << name << ": " << got.error();
    EXPECT_EQ(*got, valid) << name;
  }
}

TEST(GitBranchNames, AFolderThatIsGoneSaysNothingAboutTheName) {
  Repo repo;
  repo.commit_all("one");
  const fs::path gone = repo / "moved-away";
  const fs::path file = repo / "a-file";
  repo.write("a-file", "not a folder\n");
  for (const fs::path& folder : {gone, file}) {
    for (const std::string name : {"feat/a", "a..b"}) {
      auto got = vn_git::is_branch_name(folder, name);
      ASSERT_FALSE(got) << folder << " " << name << " read as " << *got;
      EXPECT_NE(got.error().message().find(folder.string()), std::string::npos) << got.error();
    }
  }
}

TEST(GitWorktrees, ABranchOrBaseThatReadsAsAnOptionNeverReachesGit) {
  Repo repo;
  repo.commit_all("one");
  repo.git({"branch", "release"});
  // Run by git, "-b -D <path> release" would make `git branch -D release` of it.
  for (const auto& [branch, base] :
       std::vector<std::pair<std::string, std::string>>{{"-D", "release"}, {"ok", "--force"}, {"ok", "-D"}}) {
    auto r = vn_git::add_worktree(repo.path(), repo / ".worktrees/x", branch, base);
    ASSERT_FALSE(r) << branch << " " << base;
    EXPECT_FALSE(r.error().message().starts_with("git ")) << r.error();
  }
  EXPECT_TRUE(vn_git::branch_exists(repo.path(), "release"));
  EXPECT_FALSE(vn_git::branch_exists(repo.path(), "ok"));
  EXPECT_FALSE(fs::exists(repo / ".worktrees/x"));
}

TEST(GitWorktrees, AFailedCheckoutTakesTheNewBranchBackAndKeepsAnOldOne) {
  Repo repo;
  repo.commit_all("one");
  // git makes the branch, then finds the folder in use.
  repo.write(".worktrees/busy/file", "someone's\n");
  auto r = vn_git::add_worktree(repo.path(), repo / ".worktrees/busy", "feat/busy", "main");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("already exists"), std::string::npos) << r.error();
  EXPECT_FALSE(vn_git::branch_exists(repo.path(), "feat/busy"));
  EXPECT_EQ(repo.read(".worktrees/busy/file"), "someone's\n");

  // A branch that was there before the call is never taken.
  repo.git({"branch", "mine"});
  ASSERT_FALSE(vn_git::add_worktree(repo.path(), repo / ".worktrees/busy", "mine", "main"));
  EXPECT_TRUE(vn_git::branch_exists(repo.path(), "mine"));
}

TEST(GitWorktrees, RegisteredFoldersIncludeOnesThatAreGone) {
  Repo repo;
  repo.commit_all("one");
  const fs::path wt = fs::canonical(repo.path()) / ".worktrees/a";
  ASSERT_TRUE(vn_git::add_worktree(repo.path(), wt, "a", "main"));
  fs::remove_all(wt);
  EXPECT_THAT(vn_git::worktree_folders(repo.path()), ElementsAre(fs::canonical(repo.path()), wt));
  EXPECT_TRUE(vn_git::worktree_folders(repo / "nowhere").empty());
}

TEST(GitWorktrees, ARemovedWorktreeComesBackOnItsBranch) {
  Repo repo;
  repo.commit_all("one");
  const fs::path wt = fs::canonical(repo.path()) / ".worktrees/feat-a";
  ASSERT_TRUE(vn_git::add_worktree(repo.path(), wt, "feat/a", "main"));
  repo.git({"-C", wt.string(), "commit", "-q", "--allow-empty", "-m", "work on a"});
  fs::remove_all(wt);

  ASSERT_TRUE(vn_git::restore_worktree(repo.path(), wt, "feat/a"));
  EXPECT_EQ(vn_git::current_branch(wt), "feat/a");
  EXPECT_EQ(vn_git::git(wt, {"log", "-1", "--format=%s"}).value_or(""), "work on a\n");
  EXPECT_THAT(vn_git::worktree_folders(repo.path()), ElementsAre(fs::canonical(repo.path()), wt));

  // Refused before git runs: a name that reads as an option, no name, a branch that is gone.
  fs::remove_all(wt);
  repo.git({"branch", "gone"});
  repo.git({"branch", "-D", "gone"});
  for (const std::string branch : {"-D", "", "gone"}) {
    auto r = vn_git::restore_worktree(repo.path(), wt, branch);
    ASSERT_FALSE(r) << branch;
    EXPECT_FALSE(r.error().message().starts_with("git ")) << r.error();
    EXPECT_FALSE(fs::exists(wt)) << branch;
  }
  EXPECT_TRUE(vn_git::branch_exists(repo.path(), "main"));
}

TEST(GitBranches, ALinkedWorktreeStartsFromItsOwnBranch) {
  Repo repo;
  repo.commit_all("one");
  const fs::path linked = repo / "linked";
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  EXPECT_TRUE(vn_git::is_linked_worktree(linked));
  EXPECT_FALSE(vn_git::is_linked_worktree(repo.path()));
  EXPECT_EQ(vn_git::base_branch(linked), "side");
  EXPECT_EQ(vn_git::base_branch(repo.path()), "main");
  // Detached, it has no branch of its own: the repository's base as usual.
  repo.git({"-C", linked.string(), "checkout", "-q", "--detach"});
  EXPECT_EQ(vn_git::base_branch(linked), "main");
}

TEST(GitBranches, ARepositoryWithoutACommitShowsEverythingAsNew) {
  Repo repo;
  EXPECT_FALSE(vn_git::has_commits(repo.path()));
  EXPECT_EQ(vn_git::base_branch(repo.path()), "HEAD");
  repo.write("staged.txt", "1\n2\n");
  repo.write("loose.txt", "1\n");
  repo.git({"add", "staged.txt"});
  auto list = vn_git::changes(repo.path(), "HEAD");
  ASSERT_TRUE(list) << list.error();
  EXPECT_THAT(*list, ElementsAre(Change{"A", "staged.txt", 2, 0}, Change{"?", "loose.txt", 1, 0}));
  auto diff = vn_git::diff(repo.path(), "HEAD", "staged.txt");
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->find("+2"), std::string::npos) << *diff;
  repo.commit_all("one");
  EXPECT_TRUE(vn_git::has_commits(repo.path()));
}

TEST(GitSubmodules, AWorktreeGetsItsSubmodulesCheckedOut) {
  // Submodules from local folders are cloned over the file transport, which git allows a
  // submodule only when told to.
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "protocol.file.allow");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "always");
  Repo inner;
  inner.write("inner.txt", "inside\n");
  inner.commit_all("inner");
  Repo lib;
  lib.write("lib.txt", "lib\n");
  lib.git({"submodule", "add", "-q", inner.path().string(), "deep"});
  lib.commit_all("lib");
  Repo repo;
  repo.write("f", "x\n");
  repo.git({"submodule", "add", "-q", lib.path().string(), "lib"});
  repo.commit_all("one");

  const fs::path wt = repo / ".worktrees/s";
  ASSERT_TRUE(vn_git::add_worktree(repo.path(), wt, "s", "main"));
  EXPECT_FALSE(fs::exists(wt / "lib/lib.txt"));
  auto done = vn_git::init_submodules(wt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(fs::exists(wt / "lib/lib.txt"));
  EXPECT_TRUE(fs::exists(wt / "lib/deep/inner.txt"));

  // Without submodules there is nothing to do; a submodule that cannot be cloned is an error.
  Repo plain;
  plain.commit_all("one");
  auto none = vn_git::init_submodules(plain.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  Repo broken;
  broken.git({"update-index", "--add", "--cacheinfo", "160000," + inner.head() + ",mod"});
  broken.git({"config", "-f", ".gitmodules", "submodule.mod.path", "mod"});
  broken.git({"config", "-f", ".gitmodules", "submodule.mod.url", (broken / "gone").string()});
  // Committed as it is: `add -A` would drop the gitlink whose folder is not there.
  broken.git({"add", ".gitmodules"});
  broken.git({"commit", "-q", "-m", "one"});
  const fs::path third = broken / ".worktrees/u";
  ASSERT_TRUE(vn_git::add_worktree(broken.path(), third, "u", "main"));
  EXPECT_FALSE(vn_git::init_submodules(third));
}

}  // namespace
