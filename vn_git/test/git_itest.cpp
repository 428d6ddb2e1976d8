/*
 * Checks vn_git's calls against real git in temporary repositories and, where a test needs output,
 * a delay or a failure on demand, against a shell script named `git` found through PATH. The
 * runner tests pin down what comes back from one command: untrimmed standard output, or an error
 * that spells out the arguments. The worktree and branch tests make a change through one call and
 * read it back through others or from the file system. Every test builds its own folders, but PATH
 * belongs to the whole process, so tests that replace it cannot share a process with others
 * running at the same moment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/repo.hpp"
#include "vn_base/fd.hpp"
#include "vn_git/git.hpp"

using namespace std::chrono_literals;
using vn_git::testing::Repo;
using vn_git::testing::ScopedEnv;

namespace fs = std::filesystem;

namespace {

// A folder holding a stand-in `git` script, to be put first on PATH.
fs::path fake_git(const Repo& dir, const std::string& body) {
  dir.write("bin/git", "#!/bin/sh\n" + body + "\n");
  // A file written through a stream is not executable, and a PATH search passes over such a file.
  fs::permissions(dir / "bin/git", fs::perms::owner_all);
  return dir / "bin";
}

TEST(GitRunner, ReturnsStandardOutputAndLeavesWarningsOut) {
  Repo repo;
  repo.write("f", "x\n");
  std::string head = repo.commit_all("one");
  // checkout prints "Switched to a new branch" on standard error only.
  auto out = vn_git::git(repo.path(), {"checkout", "-b", "side"});
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(*out, "");
  auto rev = vn_git::git(repo.path(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(rev);
  // The new branch starts at the same commit, so the hash is still `head`; commit_all stripped its
  // newline, which is added back here.
  EXPECT_EQ(*rev, head + "\n");  // untrimmed
}

TEST(GitRunner, FailureNamesTheArgumentsAndGitsMessage) {
  Repo repo;
  // git also looks for a repository in the parent folders, so this case needs a temporary folder
  // that lies outside any repository.
  Repo plain(false);
  struct Case {
    const Repo* dir;
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {&repo,
       {"rev-parse", "--verify", "nope"},
       "git rev-parse --verify nope: fatal: Needed a single revision"},
      // Arguments are joined unquoted: one argument with a space reads as two.
      {&repo, {"log", "no such"}, "git log no such: fatal: "},
      {&plain, {"status"}, "git status: fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    auto out = vn_git::git(c.dir->path(), c.args);
    ASSERT_FALSE(out) << c.prefix;
    EXPECT_TRUE(out.error().message().starts_with(c.prefix)) << out.error().message();
    // git's own message is part of the one error, with no cause below it; a git that cannot start
    // gives a separate cause instead.
    EXPECT_EQ(out.error().chain().size(), 1u);
  }
}

TEST(GitRunner, GitThatCannotStartIsARunError) {
  Repo repo;
  Repo empty_bin(false);
  // Set after both folders exist: Repo's constructor runs `git init`, which would no longer be
  // found. With an empty folder as the whole PATH, the search ends in ENOENT, whose text is the
  // cause expected below.
  ScopedEnv path("PATH", empty_bin.path().string());
  auto out = vn_git::git(repo.path(), {"status", "--short"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "run git status --short");
  EXPECT_EQ(out.error().cause(), "No such file or directory");
  // The answers that swallow failures give their negative answer.
  EXPECT_FALSE(vn_git::branch_exists(repo.path(), "main"));
  EXPECT_EQ(vn_git::base_branch(repo.path()), "HEAD");
}

TEST(GitRunner, PassesFolderAndArgumentsAsGivenWithNullInput) {
  Repo bin(false);
  // Prints each argument on its own line, then whatever arrives on standard input.
  ScopedEnv path("PATH", fake_git(bin, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done; cat").string() +
                             ":" + vn::env_var("PATH").value_or(""));
  // The folder does not exist, so the call succeeds only if it is handed to git as the value of -C
  // and not entered first. If the test's own standard input were passed on, `cat` could wait on it
  // until the 10 s ran out.
  auto out = vn_git::git("/some dir", {"commit", "-m", "two words", "-x"}, 10s);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  // "two words" on one line shows that no shell split it, and nothing after "-x" shows that `cat`
  // met the end of input at once.
  EXPECT_EQ(*out, "-C\n/some dir\ncommit\n-m\ntwo words\n-x\n");
}

TEST(GitRunner, ChattyStandardErrorNeverBlocksGit) {
  Repo bin(false);
  // 4 MiB on standard error before anything on standard output: a runner that reads the two
  // one after the other would deadlock on the full pipe.
  ScopedEnv path("PATH",
                 fake_git(bin, "head -c 4194304 /dev/zero >&2; echo done").string() + ":/usr/bin:/bin");
  // The limit turns a deadlock into a failed test instead of a run that hangs.
  auto out = vn_git::git(bin.path(), {"status"}, 60s);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(*out, "done\n");
}

TEST(GitRunner, HungGitIsKilledAtTheTimeLimit) {
  Repo bin(false);
  // `exec` puts sleep in the shell's place, so the process killed is the one that sleeps. A sleep
  // left behind as the shell's child would keep the output pipes open.
  ScopedEnv path("PATH", fake_git(bin, "exec sleep 600").string() + ":/usr/bin:/bin");
  auto out = vn_git::git(bin.path(), {"fetch", "origin"}, 200ms);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_timeout());
  EXPECT_EQ(out.error().message(), "git fetch origin: timed out after 0.2 s");
}

TEST(GitRunner, SilentFailureGivesTheExitStatus) {
  Repo bin(false);
  // PATH needs no system folders here: `exit` is built into the shell, and the script names
  // /bin/sh in full.
  ScopedEnv path("PATH", fake_git(bin, "exit 3").string());
  auto out = vn_git::git(bin.path(), {"status"});
  ASSERT_FALSE(out);
  // With nothing on standard error to quote, the exit status stands where git's message would.
  EXPECT_EQ(out.error().message(), "git status: exit status: 3");
}

TEST(GitWorktrees, AddAndRemoveWithTheirBranch) {
  Repo repo;
  repo.write("f", "x\n");
  repo.commit_all("one");
  fs::path wt = repo / ".worktrees/feat-x";
  ASSERT_TRUE(vn_git::add_worktree(repo.path(), wt, "feat/x", "main"));
  EXPECT_TRUE(fs::exists(wt / "f"));
  EXPECT_EQ(vn_git::current_branch(wt), "feat/x");
  EXPECT_TRUE(vn_git::branch_exists(repo.path(), "feat/x"));

  // The branch is taken now: a second worktree on it fails with git's message.
  auto again = vn_git::add_worktree(repo.path(), repo / ".worktrees/other", "feat/x", "main");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with(fmt::format(
      "git worktree add -b feat/x --end-of-options {} main: ", (repo / ".worktrees/other").string())))
      << again.error().message();
  EXPECT_NE(again.error().message().find("fatal: a branch named 'feat/x' already exists"), std::string::npos);

  // An untracked file makes git refuse a plain `worktree remove`, so the removal below depends on
  // --force.
  repo.write(".worktrees/feat-x/dirty", "uncommitted\n");
  // The worktree has to go before its branch, since git does not delete a branch that is checked
  // out in one.
  ASSERT_TRUE(vn_git::remove_worktree(repo.path(), wt, "feat/x"));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(vn_git::branch_exists(repo.path(), "feat/x"));
}

TEST(GitWorktrees, FailedRemovalKeepsTheBranch) {
  Repo repo;
  repo.commit_all("one");
  // No worktree has this branch checked out, so git would let it be deleted; it survives because
  // the failed removal ends the call first.
  repo.git({"branch", "keep"});
  fs::path missing = repo / ".worktrees/none";
  auto out = vn_git::remove_worktree(repo.path(), missing, "keep");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with(
      fmt::format("git worktree remove --force --end-of-options {}: ", missing.string())))
      << out.error().message();
  EXPECT_TRUE(vn_git::branch_exists(repo.path(), "keep"));
}

TEST(GitWorktrees, PathThatIsNotUtf8IsCreatedUnderItsOwnName) {
  Repo repo;
  repo.commit_all("one");
  fs::path wt = repo / ".worktrees/bad\xff";
  ASSERT_TRUE(vn_git::add_worktree(repo.path(), wt, "bad", "HEAD"));
  EXPECT_TRUE(fs::exists(wt));
  // EF BF BD is U+FFFD, the character a lossy decoding puts in place of the byte FF.
  EXPECT_FALSE(fs::exists(repo / ".worktrees/bad\xEF\xBF\xBD"));
  ASSERT_TRUE(vn_git::remove_worktree(repo.path(), wt, "bad"));
  EXPECT_FALSE(fs::exists(wt));
}

TEST(GitBranches, BaseBranchPrefersOriginHeadThenMainThenMaster) {
  // A bare repository whose default branch is "trunk", and a clone of it.
  Repo bare(false);
  vn_git::testing::git_ok(bare.path(), {"init", "-q", "--bare", "-b", "trunk"});
  Repo seed;
  seed.write("f", "x\n");
  seed.commit_all("one");
  // Pushed before the clone is made, so that the clone finds a commit on "trunk" and records it as
  // origin/HEAD.
  seed.git({"push", "-q", bare.path().string(), "main:trunk"});
  Repo parent(false);
  vn_git::testing::git_ok(parent.path(), {"clone", "-q", bare.path().string(), "clone"});
  fs::path clone = parent / "clone";

  Repo master_only;
  // Before the first commit this merely renames the unborn branch, so "main" never exists here.
  master_only.git({"checkout", "-q", "-b", "master"});
  master_only.commit_all("one");
  Repo both;
  both.commit_all("one");
  both.git({"branch", "master"});
  // HEAD names "main" here, but without a commit there is no such branch to find, hence "HEAD"
  // below.
  Repo unborn;
  Repo plain(false);

  struct Case {
    fs::path dir;
    std::string want;
  } cases[] = {
      {clone, "origin/trunk"}, {master_only.path(), "master"}, {both.path(), "main"},
      {unborn.path(), "HEAD"}, {plain.path(), "HEAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(vn_git::base_branch(c.dir), c.want) << c.dir;

  // The address comes back without the newline that git prints after it.
  EXPECT_EQ(vn_git::remote_url(clone, "origin"), bare.path().string());
  EXPECT_EQ(vn_git::remote_url(clone, "upstream"), std::nullopt);
}

TEST(GitBranches, QuestionsOutsideARepositoryAnswerNegatively) {
  Repo plain(false);
  // The file exists, so is_tracked answers false for want of a repository, not of a file.
  plain.write("f", "x\n");
  EXPECT_EQ(vn_git::current_branch(plain.path()), std::nullopt);
  EXPECT_EQ(vn_git::remote_url(plain.path(), "origin"), std::nullopt);
  EXPECT_FALSE(vn_git::branch_exists(plain.path(), "main"));
  EXPECT_FALSE(vn_git::is_tracked(plain.path(), "f"));
}

TEST(GitBranches, CurrentBranchIsNoneOnADetachedHead) {
  Repo repo;
  repo.commit_all("one");
  EXPECT_EQ(vn_git::current_branch(repo.path()), "main");
  // HEAD stays on the same commit, so the changed answer comes from the detaching alone.
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(vn_git::current_branch(repo.path()), std::nullopt);
}

TEST(GitBranches, IsTrackedReadsEveryNameAsAPath) {
  Repo repo;
  repo.write("-x", "1\n");
  repo.write("sp ace", "1\n");
  repo.write("dir/inner", "1\n");
  repo.commit_all("one");
  // Written after the commit, which stages everything it finds.
  repo.write("untracked", "1\n");
  struct Case {
    std::string path;
    bool tracked;
  } cases[] = {
      {"-x", true}, {"sp ace", true}, {"dir/inner", true}, {"untracked", false}, {"missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vn_git::is_tracked(repo.path(), c.path), c.tracked) << c.path;
  EXPECT_TRUE(vn_git::branch_exists(repo.path(), "main"));
  // The start of an existing name is not a match.
  EXPECT_FALSE(vn_git::branch_exists(repo.path(), "mai"));
}

}  // namespace
