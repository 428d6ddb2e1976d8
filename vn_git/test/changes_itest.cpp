#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/repo.hpp"
#include "vn_base/fd.hpp"
#include "vn_git/changes.hpp"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using vn_git::Change;
using vn_git::DiffSource;
using vn_git::WorkFile;
using vn_git::testing::Repo;

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB2 = 2 * 1024 * 1024;

// A session branch "session" off "main", with committed and uncommitted work of every kind,
// while "main" has moved on by a commit of its own.
class GitChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("old.txt", "one\ntwo\nthree\n");
    repo.write("-x", "keep\nold line\n");
    repo.write("bin.dat", std::string("\0\1\2binary", 9));
    repo.write("tracked-gone", "a\nb\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "session"});
    repo.git({"checkout", "-q", "main"});
    repo.write("main-only.txt", "later\n");
    repo.commit_all("main moves on");
    repo.git({"checkout", "-q", "session"});

    repo.git({"mv", "old.txt", "new.txt"});
    repo.commit_all("rename");

    repo.write("-x", "keep\nnew line\n");
    repo.write("bin.dat", std::string("\0\1\3binary!", 10));
    repo.write("new\nline", "staged\n");
    repo.git({"add", "--", "new\nline"});
    repo.git({"rm", "-q", "--cached", "tracked-gone"});
    repo.write("\xCE\xB1\xCE\xB2\xCE\xB3.txt", "a\nb");
    repo.write("q\"uote", "x\n");
    repo.write("tab\tname", "x\n");
    repo.write("u/two", "a\nb");
    repo.write("u/one", "a\n");
    repo.write("u/empty", "");
    repo.write("u/nul", std::string("a\0b\n", 4));
    repo.write("u/at-limit", std::string(kMiB2, '\n'));
    repo.write("u/under-limit", std::string(kMiB2 - 1, '\n'));
    fs::create_symlink("two", repo / "u/link");
    fs::create_symlink("nowhere", repo / "u/dangling");
  }

  Repo repo;
};

TEST_F(GitChanges, ChangesAgainstTheMergeBaseWithLineCounts) {
  auto list = vn_git::changes(repo.path(), "main");
  ASSERT_TRUE(list) << fmt::format("{:#}", list.error());
  // Files git lists (a move is a deletion and an addition; main's own commit is not here),
  // then the untracked files, all with names exactly as on disk.
  std::vector<Change> want{
      {"M", "-x", 1, 1},
      {"M", "bin.dat", 0, 0},
      {"A", "new\nline", 1, 0},
      {"A", "new.txt", 3, 0},
      {"D", "old.txt", 0, 3},
      {"D", "tracked-gone", 0, 2},
      {"?", "q\"uote", 1, 0},
      {"?", "tab\tname", 1, 0},
      {"?", "u/at-limit", 0, 0},
      {"?", "u/dangling", 0, 0},
      {"?", "u/empty", 0, 0},
      {"?", "u/link", 2, 0},
      {"?", "u/nul", 0, 0},
      {"?", "u/one", 1, 0},
      {"?", "u/two", 2, 0},
      {"?", "u/under-limit", static_cast<uint32_t>(kMiB2 - 1), 0},
      {"?", "\xCE\xB1\xCE\xB2\xCE\xB3.txt", 2, 0},
  };
  EXPECT_THAT(*list, ElementsAreArray(want));
}

TEST_F(GitChanges, BaseThatIsGoneMeansHead) {
  auto list = vn_git::changes(repo.path(), "no-such-branch");
  ASSERT_TRUE(list) << fmt::format("{:#}", list.error());
  std::vector<vn_git::GitPath> paths;
  for (const auto& c : *list)
    if (c.status != "?") paths.push_back(c.path);
  // The committed move is part of HEAD now; only the uncommitted work shows.
  EXPECT_THAT(paths, ElementsAreArray({"-x", "bin.dat", "new\nline", "tracked-gone"}));
}

TEST_F(GitChanges, WorkStatusGivesEachEntryUnquoted) {
  repo.commit_all("everything");
  // A staged move from a name shorter than a status entry, followed by more entries.
  repo.write("a", "same content\n");
  repo.write("long-source", "other content\n");
  repo.write("zz", "1\n");
  repo.write("mm", "1\n");
  repo.commit_all("more");
  repo.git({"mv", "a", "bcdefgh.txt"});
  repo.git({"mv", "long-source", "long-target"});
  repo.write("zz", "2\n");
  repo.write("mm", "2\n");
  repo.git({"add", "mm"});
  repo.write("mm", "3\n");
  repo.write("-x", "changed\n");
  repo.write("new\nline", "changed\n");
  repo.git({"add", "--", "new\nline"});
  repo.write("d/\xCE\xB1", "untracked\n");
  repo.write("d/sub/deep", "untracked\n");

  auto status = vn_git::work_status(repo.path());
  ASSERT_TRUE(status) << fmt::format("{:#}", status.error());
  std::vector<WorkFile> want{
      {"-x", ' ', 'M'},        {"bcdefgh.txt", 'R', ' '}, {"long-target", 'R', ' '}, {"mm", 'M', 'M'},
      {"new\nline", 'M', ' '}, {"zz", ' ', 'M'},          {"d/sub/deep", ' ', '?'},  {"d/\xCE\xB1", ' ', '?'},
  };
  EXPECT_THAT(*status, UnorderedElementsAreArray(want));
}

TEST(GitStatus, CleanRepositoryHasNoEntries) {
  Repo repo;
  repo.write("f", "x\n");
  repo.commit_all("one");
  auto status = vn_git::work_status(repo.path());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->empty());
  auto list = vn_git::changes(repo.path(), "main");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// A status read must never take the index lock: a stage or commit started while a background
// refresh runs would otherwise fail on "index.lock: File exists".
TEST(GitStatus, ReadingLeavesTheIndexUnwritten) {
  Repo repo;
  repo.write("f", "x\n");
  repo.commit_all("one");
  // A tracked file whose stat data no longer matches the index: a plain "git status" would
  // refresh the index and write it back.
  const fs::path index = repo / ".git/index";
  fs::last_write_time(index, fs::last_write_time(index) - std::chrono::hours(1));
  const auto stale = fs::last_write_time(index);
  fs::last_write_time(repo / "f", fs::file_time_type::clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(vn_git::work_status(repo.path()));
  EXPECT_EQ(fs::last_write_time(index), stale);
}

TEST(GitStatus, OutsideARepositoryIsTheRunnersError) {
  Repo plain(false);
  auto status = vn_git::work_status(plain.path());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), ::testing::StartsWith("git status --porcelain=v1 -z -uall: fatal: "));
  auto list = vn_git::changes(plain.path(), "main");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(),
              ::testing::StartsWith("git diff --raw --numstat --no-renames -z HEAD --: "));
}

TEST_F(GitChanges, DiffAgainstTheBaseOrAgainstNothing) {
  struct Case {
    std::string path;
    std::vector<std::string> has;
  } cases[] = {
      {"-x", {"--- a/-x", "-old line", "+new line"}},
      // Committed on the branch, so only the diff against the merge base shows it.
      {"new.txt", {"new file mode", "+one", "+three"}},
      {"\xCE\xB1\xCE\xB2\xCE\xB3.txt", {"--- /dev/null", "+a", "+b"}},
      {"u/one", {"--- /dev/null", "+++ b/u/one", "+a"}},
  };
  for (const auto& c : cases) {
    auto text = vn_git::diff(repo.path(), "main", c.path);
    ASSERT_TRUE(text) << c.path << ": " << fmt::format("{:#}", text.error());
    for (const auto& part : c.has) EXPECT_THAT(*text, HasSubstr(part)) << c.path;
    EXPECT_THAT(*text, ::testing::Not(HasSubstr("main-only"))) << c.path;
  }
  // Neither tracked nor on disk: nothing to show, and no error.
  auto none = vn_git::diff(repo.path(), "main", "no/such/file");
  ASSERT_TRUE(none) << fmt::format("{:#}", none.error());
  EXPECT_EQ(*none, "");
}

TEST(GitDiff, FileDiffFromEachSource) {
  Repo repo;
  repo.write("f", "1\n");
  std::string first = repo.commit_all("one");
  repo.write("f", "2\n");
  repo.git({"add", "f"});
  repo.write("f", "3\n");
  repo.write("-u", "untracked\n");

  struct Case {
    std::string path;
    DiffSource source;
    std::vector<std::string> has;
  } cases[] = {
      {"f", DiffSource::Staged{}, {"-1", "+2"}},
      {"f", DiffSource::Worktree{}, {"-2", "+3"}},
      {"f", DiffSource::Commit{first}, {"new file mode", "+1"}},
      {"-u", DiffSource::Worktree{}, {"--- /dev/null", "+untracked"}},
  };
  for (const auto& c : cases) {
    auto text = vn_git::file_diff(repo.path(), c.path, c.source);
    ASSERT_TRUE(text) << fmt::format("{:#}", text.error());
    for (const auto& part : c.has)
      EXPECT_THAT(*text, HasSubstr(part)) << c.path << " " << c.source.source.index();
  }
  auto staged_untracked = vn_git::file_diff(repo.path(), "-u", DiffSource::Staged{});
  ASSERT_TRUE(staged_untracked);
  EXPECT_EQ(*staged_untracked, "");

  auto bad = vn_git::file_diff(repo.path(), "f", DiffSource::Commit{"nope"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("git show --format= --end-of-options nope -- f: fatal: "));
  // An option in place of the revision is refused as a revision: git writes no file for it.
  const std::string out = (repo.path() / "written").string();
  EXPECT_FALSE(vn_git::file_diff(repo.path(), "f", DiffSource::Commit{"--output=" + out}));
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
