/*
 * Runs the operations that change a repository (staging, discarding, committing, merging,
 * patching) and those that read its history against real repositories on disk. A test builds a
 * state with plain git commands and file writes, calls the vn_git operation, then checks the
 * outcome from outside through git's output, the files or status_of. Several error checks compare
 * the argument list inside the message, so changing the flags of a git call breaks them. GitMerge
 * prepares a repository with a second branch for the merge tests, and lane_patch makes the diff
 * that one patch test applies in two different states.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/repo.hpp"
#include "vn_base/fd.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/commits.hpp"
#include "vn_git/git.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using vn_git::WorkFile;
using vn_git::testing::Repo;

namespace fs = std::filesystem;

namespace {

// A failed read is recorded without stopping the caller and gives an empty list, so an IsEmpty
// check on it may pass while the test as a whole still fails.
std::vector<WorkFile> status_of(const Repo& repo) {
  auto s = vn_git::work_status(repo.path());
  if (!s) ADD_FAILURE() << fmt::format("{:#}", s.error());
  return s.value_or(std::vector<WorkFile>{});
}

// Takes off final newlines only; a stray space in a commit message stays and still fails the
// comparison.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(GitStaging, StageAndUnstageReadEveryNameAsAPath) {
  Repo repo;
  repo.write("-x", "1\n");
  repo.write("sp ace", "1\n");
  repo.commit_all("one");
  repo.write("-x", "2\n");
  repo.write("sp ace", "2\n");
  repo.write("-new", "n\n");

  // Both names begin with a dash and would be read as options if they did not follow "--". "sp
  // ace" is changed too but not named, which shows that stage takes nothing beyond its list.
  ASSERT_TRUE(vn_git::stage(repo.path(), {"-x", "-new"}));
  EXPECT_THAT(status_of(repo), UnorderedElementsAre(WorkFile{"-x", 'M', ' '}, WorkFile{"-new", 'A', ' '},
                                                    WorkFile{"sp ace", ' ', 'M'}));
  ASSERT_TRUE(vn_git::unstage(repo.path(), {"-x", "-new"}));
  // The two paths go back to different states: "-x" is in HEAD and becomes an unstaged change,
  // while "-new" is not and becomes untracked again.
  EXPECT_THAT(status_of(repo), UnorderedElementsAre(WorkFile{"-x", ' ', 'M'}, WorkFile{"-new", ' ', '?'},
                                                    WorkFile{"sp ace", ' ', 'M'}));

  auto missing = vn_git::stage(repo.path(), {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("git add -- nope: fatal: pathspec 'nope'"));
}

TEST(GitStaging, DiscardDeletesUntrackedAndRestoresTracked) {
  Repo repo;
  repo.write("tracked", "committed\n");
  repo.write("elsewhere/keep", "target of a link\n");
  repo.write(".gitignore", ".env\nnode_modules/\n");
  repo.commit_all("one");
  repo.write("tracked", "changed\n");
  repo.write("dir/a", "1\n");
  repo.write("dir/sub/b", "2\n");
  // Ignored files inside an untracked folder are no untracked changes: discarding keeps them.
  repo.write("dir/.env", "SECRET=1\n");
  repo.write("dir/node_modules/m/index.js", "x\n");
  repo.write("loose", "x\n");
  fs::create_symlink("elsewhere", repo / "link-to-dir");

  struct Case {
    std::string path;
    bool untracked;
    std::string gone;  // what no longer exists afterwards ("" when the path is restored)
  } cases[] = {
      {"dir", true, "dir/a"},
      {"loose", true, "loose"},
      // A link to a folder goes as a link; the folder it leads to stays whole.
      {"link-to-dir", true, "link-to-dir"},
      {"tracked", false, ""},
  };
  for (const auto& c : cases) {
    auto r = vn_git::discard(repo.path(), c.path, c.untracked);
    ASSERT_TRUE(r) << c.path << ": " << fmt::format("{:#}", r.error());
    if (!c.gone.empty()) {
      EXPECT_FALSE(repo.exists(c.gone)) << c.path;
    }
  }
  // Only an untracked file was in this folder, so the emptied folder goes as well, while "dir"
  // stays because it still holds ignored files.
  EXPECT_FALSE(repo.exists("dir/sub"));
  EXPECT_EQ(repo.read("dir/.env"), "SECRET=1\n");
  EXPECT_EQ(repo.read("dir/node_modules/m/index.js"), "x\n");
  EXPECT_EQ(repo.read("elsewhere/keep"), "target of a link\n");
  EXPECT_EQ(repo.read("tracked"), "committed\n");
  // The ignored files left in "dir" are not reported by the status, so the list is empty although
  // the folder still exists.
  EXPECT_THAT(status_of(repo), IsEmpty());

  // A path that is already gone is the system's error, with nothing around it.
  auto missing = vn_git::discard(repo.path(), "loose", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory");
}

TEST(GitStaging, DiscardNeverDeletesOutsideTheWorktree) {
  Repo outer(false);
  outer.write("precious", "keep\n");
  outer.write("wt/inner", "keep\n");
  fs::path wt = outer / "wt";
  vn_git::testing::git_ok(wt, {"init", "-q", "-b", "main"});
  fs::create_symlink(outer.path(), wt / "out");
  // These paths name the worktree itself, climb out of it, start at the file system root, or pass
  // through the "out" link to the parent folder. The link case needs more than a check of the
  // path's text, since "out/precious" has no ".." in it.
  for (const std::string& path : std::vector<std::string>{"", ".", "./", "..", "../precious", "a/../..", "/",
                                                          "out/precious", (outer / "precious").string()}) {
    auto r = vn_git::discard(wt, path, true);
    ASSERT_FALSE(r) << "'" << path << "'";
    EXPECT_THAT(r.error().message(), StartsWith("refusing to delete")) << path;
  }
  EXPECT_EQ(outer.read("precious"), "keep\n");
  EXPECT_EQ(outer.read("wt/inner"), "keep\n");
}

// Another git holding the index for a moment (an engine's, a terminal's) delays a stage and a
// commit; one that keeps it makes them fail with git's own reason, after a bounded wait.
TEST(GitCommit, ABrieflyHeldIndexLockDelaysTheWriteInsteadOfFailingIt) {
  Repo repo;
  repo.write("f", "1\n");
  repo.commit_all("one");
  repo.write("f", "2\n");
  const fs::path lock = repo / ".git/index.lock";
  repo.write(".git/index.lock", "");
  // The lock goes away after 300 ms, so stage passes only if it keeps trying for longer than that.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(lock);
  });
  auto staged = vn_git::stage(repo.path(), {vn_git::GitPath("f")});
  // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  other.join();
  ASSERT_TRUE(staged) << staged.error().full();
  repo.write(".git/index.lock", "");
  other = std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(lock);
  });
  // The stage above succeeded, so "f" is already in the index and the commit has something to
  // record once the lock is gone.
  auto hash = vn_git::commit(repo.path(), "two");
  other.join();
  ASSERT_TRUE(hash) << hash.error().full();
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "two\n");

  // No thread removes the lock this time, so the call has to give up by itself and pass on git's
  // message.
  repo.write(".git/index.lock", "");
  repo.write("f", "3\n");
  auto held = vn_git::stage(repo.path(), {vn_git::GitPath("f")});
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().full(), ::testing::HasSubstr("index.lock': File exists"));
  fs::remove(lock);
}

TEST(GitCommit, BlankMessageIsRefusedAndTouchesNothing) {
  Repo repo;
  repo.write("f", "1\n");
  std::string head = repo.commit_all("one");
  repo.write("f", "2\n");
  for (std::string message : {"", "   ", " \n\t\u2003 "}) {
    auto r = vn_git::commit(repo.path(), message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "write a commit message first");
  }
  EXPECT_EQ(repo.head(), head);
  // "f" is still unstaged: the refusal has to come before the step that stages everything when the
  // index holds no changes.
  EXPECT_THAT(status_of(repo), ElementsAre(WorkFile{"f", ' ', 'M'}));
}

TEST(GitCommit, StagedChangesAloneOrElseEverything) {
  Repo repo;
  repo.write("a", "1\n");
  repo.write("b", "1\n");
  repo.commit_all("one");

  // Something staged: only that goes in.
  repo.write("a", "2\n");
  repo.write("b", "2\n");
  repo.write("u", "new\n");
  repo.git({"add", "a"});
  auto first = vn_git::commit(repo.path(), "  only a \n");
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  EXPECT_EQ(*first, trimmed(repo.git({"rev-parse", "--short", "HEAD"})));
  // trimmed leaves spaces alone, so the blanks around "only a" must already be missing from the
  // commit itself.
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%B"})), "only a");
  auto files = vn_git::commit_files(repo.path(), *first);
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, ElementsAre(Pair("M", "a")));
  EXPECT_THAT(status_of(repo), UnorderedElementsAre(WorkFile{"b", ' ', 'M'}, WorkFile{"u", ' ', '?'}));

  // Nothing staged: everything, untracked files too.
  auto second = vn_git::commit(repo.path(), "the rest");
  ASSERT_TRUE(second) << fmt::format("{:#}", second.error());
  files = vn_git::commit_files(repo.path(), "HEAD");
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, ElementsAre(Pair("M", "b"), Pair("A", "u")));
  EXPECT_THAT(status_of(repo), IsEmpty());

  // Nothing at all: git's own refusal (which it prints on standard output), named by its arguments.
  auto third = vn_git::commit(repo.path(), "empty");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "git commit -m empty: nothing to commit, working tree clean");
}

TEST(GitLog, CommitFilesAndLogReadOddNamesAndMessages) {
  Repo repo;
  repo.write("old name", "same\ncontent\nhere\n");
  repo.write("gone", "gone content\n");
  repo.commit_all("first");
  repo.git({"mv", "old name", "new\nname"});
  repo.git({"rm", "-q", "gone"});
  repo.write("\xCE\xB1\xCE\xB2", "alpha\n");
  repo.write("tab\there", "tab\n");
  repo.git({"add", "-A"});
  // The log reads the committer's date (%ct), so fixing that one makes the time in the expected
  // entry a known number. The body after the blank line must not show up in the subject.
  vn_git::testing::git_ok(repo.path(), {"commit", "-q", "-m", "second: with \"quotes\"\n\nbody line"},
                          {{"GIT_COMMITTER_DATE", "@1700000000 +0000"}});
  std::string second = repo.head();

  auto files = vn_git::commit_files(repo.path(), second);
  ASSERT_TRUE(files) << fmt::format("{:#}", files.error());
  // The move is a single entry under its new name, with no deletion of "old name". The entries are
  // in byte order, which puts the name starting with 0xCE after the ASCII ones.
  EXPECT_THAT(*files, ElementsAre(Pair("D", "gone"), Pair("R", "new\nname"), Pair("A", "tab\there"),
                                  Pair("A", "\xCE\xB1\xCE\xB2")));

  auto entries = vn_git::log(repo.path(), "HEAD", 10);
  ASSERT_TRUE(entries) << fmt::format("{:#}", entries.error());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (vn_git::LogEntry{second, "second: with \"quotes\"", "Test Author", 1700000000}));
  EXPECT_EQ((*entries)[1].subject, "first");

  auto limited = vn_git::log(repo.path(), "HEAD", 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  auto range = vn_git::log(repo.path(), "HEAD~1..HEAD", 50);
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 1u);
  EXPECT_EQ((*range)[0].hash, second);

  auto bad = vn_git::log(repo.path(), "nope..HEAD", 5);
  ASSERT_FALSE(bad);
  EXPECT_THAT(
      bad.error().message(),
      StartsWith("git log -5 --format=%H%x1f%s%x1f%an%x1f%ct --end-of-options nope..HEAD --: fatal: "));
  EXPECT_FALSE(vn_git::commit_files(repo.path(), "nope"));
}

TEST(GitLog, AheadAndBehindTheBase) {
  Repo repo;
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "session"});
  // No file changes before these commits, so the counts below rely on commit_all making a commit
  // even when there is nothing new to record.
  repo.commit_all("s1");
  repo.commit_all("s2");
  repo.git({"checkout", "-q", "main"});
  repo.commit_all("m1");
  repo.git({"checkout", "-q", "session"});

  struct Case {
    // The first number counts commits only HEAD has, the second those only the base has: s1 and s2
    // against m1 give {2, 1}. An unknown base gives zeros, the same as a base level with HEAD.
    std::string base;
    std::pair<uint32_t, uint32_t> want;
  } cases[] = {{"main", {2, 1}}, {"session", {0, 0}}, {"no-such-base", {0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(vn_git::ahead_behind(repo.path(), c.base), c.want) << c.base;
  Repo plain(false);
  EXPECT_EQ(vn_git::ahead_behind(plain.path(), "main"), (std::pair<uint32_t, uint32_t>{0, 0}));
}

// A session worktree and a lane branch off it, as the agents make them.
class GitMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("shared", "one\ntwo\nthree\n");
    repo.commit_all("base");
    // "lane" starts at the base commit and is not checked out, so until a test commits to it there
    // is nothing to merge.
    repo.git({"branch", "lane"});
  }
  Repo repo;
};

TEST_F(GitMerge, NothingNewOnTheLaneMergesNothing) {
  std::string head = repo.head();
  auto n = vn_git::merge_commits(repo.path(), "lane");
  ASSERT_TRUE(n) << fmt::format("{:#}", n.error());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(repo.head(), head);
}

TEST_F(GitMerge, LaneCommitsComeInWithAMergeCommit) {
  repo.git({"checkout", "-q", "lane"});
  repo.write("lane-file", "x\n");
  repo.commit_all("lane 1");
  repo.write("lane-file", "y\n");
  repo.commit_all("lane 2");
  repo.git({"checkout", "-q", "main"});
  repo.write("main-file", "m\n");
  repo.commit_all("main moves");

  auto n = vn_git::merge_commits(repo.path(), "lane");
  ASSERT_TRUE(n) << fmt::format("{:#}", n.error());
  // The count covers the lane's own commits, "lane 1" and "lane 2", and leaves out the merge
  // commit that brings them in.
  EXPECT_EQ(*n, 2u);
  // "Merge lane|" is 11 characters long; the cut drops the parent hashes behind it, which differ
  // from run to run.
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%s|%P"})).substr(0, 11), "Merge lane|");
  EXPECT_EQ(trimmed(repo.git({"rev-list", "--count", "--merges", "HEAD"})), "1");
  EXPECT_EQ(repo.read("lane-file"), "y\n");
}

TEST_F(GitMerge, ConflictIsAbortedAndLeavesACleanTree) {
  repo.git({"checkout", "-q", "lane"});
  repo.write("shared", "one\nLANE\nthree\n");
  repo.commit_all("lane edit");
  repo.git({"checkout", "-q", "main"});
  repo.write("shared", "one\nMAIN\nthree\n");
  // Both branches rewrite line two of the same base, which git cannot merge by itself. The hash is
  // taken after main's edit, so comparing it later shows that the failed merge moved nothing.
  std::string head = repo.commit_all("main edit");

  auto n = vn_git::merge_commits(repo.path(), "lane");
  ASSERT_FALSE(n);
  // git says "CONFLICT" on standard output only: the error names the file itself.
  EXPECT_EQ(n.error().message(), "git merge --no-ff --no-edit -m Merge lane --end-of-options lane: conflict in shared");
  EXPECT_EQ(repo.head(), head);
  // MERGE_HEAD exists while a merge is unfinished; if it were left behind, the next commit would
  // be recorded as that merge.
  EXPECT_FALSE(repo.exists(".git/MERGE_HEAD"));
  EXPECT_THAT(status_of(repo), IsEmpty());
  EXPECT_EQ(repo.read("shared"), "one\nMAIN\nthree\n");
}

TEST_F(GitMerge, MissingBranchIsAnError) {
  auto n = vn_git::merge_commits(repo.path(), "no-such-lane");
  ASSERT_FALSE(n);
  // The message names rev-list because the lane's commits are counted first, so a missing branch
  // fails before any merge starts.
  EXPECT_THAT(n.error().message(), StartsWith("git rev-list --count HEAD..no-such-lane: "));
}

// The patch a lane's uncommitted work travels as: its diff against the lane's HEAD.
std::string lane_patch(const Repo& repo, const std::string& from, const std::string& to) {
  repo.write("shared", from);
  // Committing the old content stores its blob in the repository, and a three-way apply later
  // needs that blob as its base.
  repo.commit_all("before");
  repo.write("shared", to);
  // --full-index writes the whole blob hashes into the patch, so the base can be looked up without
  // relying on a shortened hash.
  std::string patch = repo.git({"diff", "--full-index", "--binary"});
  // Puts the old content back, so the caller gets a repository that the patch has not touched yet.
  repo.git({"checkout", "-q", "--", "shared"});
  return patch;
}

TEST(GitPatch, BlankPatchDoesNothing) {
  Repo repo;
  repo.write("f", "1\n");
  repo.commit_all("one");
  // git apply reports an error for input without a patch, so success here means blank text is
  // handled before git sees it.
  for (std::string patch : {"", " \n\t\n"}) EXPECT_TRUE(vn_git::apply_patch(repo.path(), patch));
  EXPECT_THAT(status_of(repo), IsEmpty());
}

TEST(GitPatch, PlainApplyThenThreeWay) {
  Repo repo;
  std::string base = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\n";
  // The edit is on l9, so the patch carries l6, l7 and l8 as context. Changing l7 further down
  // therefore breaks the plain apply without touching the edited line.
  std::string patch = lane_patch(repo, base, "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nLANE\n");

  // Applies as it stands.
  ASSERT_TRUE(vn_git::apply_patch(repo.path(), patch));
  EXPECT_EQ(repo.read("shared"), "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nLANE\n");
  repo.git({"checkout", "-q", "--", "shared"});

  // The session changed the lines around the edit since: the context no longer matches, and
  // only a three-way apply against the blob the patch names brings both edits together.
  repo.write("shared", "l1\nl2\nl3\nl4\nl5\nl6\nSESSION\nl8\nl9\n");
  // The three-way apply also works on the index and refuses a file that differs from it, so the
  // session's edit is committed first.
  repo.commit_all("session edit");
  ASSERT_TRUE(vn_git::apply_patch(repo.path(), patch));
  EXPECT_EQ(repo.read("shared"), "l1\nl2\nl3\nl4\nl5\nl6\nSESSION\nl8\nLANE\n");
}

TEST(GitPatch, OnlyTheThreeWayErrorReachesTheCaller) {
  Repo repo;
  repo.write("f", "1\n");
  repo.commit_all("one");
  // The removed line does not match the file, so the plain apply fails, and without an index line
  // the patch names no blob for the three-way apply to use.
  std::string patch = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-not what is there\n+2\n";
  auto r = vn_git::apply_patch(repo.path(), patch);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("git apply --3way --whitespace=nowarn: "));
  EXPECT_EQ(repo.read("f"), "1\n");
}

}  // namespace
