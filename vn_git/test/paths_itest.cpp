// Paths from rows, engines and users reach git as the names of exactly those files: no pattern
// matching, and no decoding of names that are not UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/repo.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/commits.hpp"
#include "vn_git/git.hpp"

using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using vn_git::Change;
using vn_git::GitPath;
using vn_git::WorkFile;
using vn_git::testing::Repo;
using vn_git::testing::ScopedEnv;

namespace fs = std::filesystem;

namespace {

std::vector<WorkFile> paths_status_of(const Repo& repo) {
  auto s = vn_git::work_status(repo.path());
  if (!s) ADD_FAILURE() << fmt::format("{:#}", s.error());
  return s.value_or(std::vector<WorkFile>{});
}

// "[ab].txt" is a glob that matches a.txt and b.txt; "notes*" one that matches notes-important.
class GlobNames : public ::testing::Test {
 protected:
  GlobNames() {
    for (const char* name : {"[ab].txt", "a.txt", "b.txt"}) repo.write(name, "committed\n");
    repo.commit_all("one");
    for (const char* name : {"[ab].txt", "a.txt", "b.txt"}) repo.write(name, "changed\n");
    repo.write("notes*/todo.txt", "mine\n");
    repo.write("notes-important/draft.txt", "keep me\n");
  }
  Repo repo;
};

TEST_F(GlobNames, StagingAndUnstagingTouchOnlyTheNamedFile) {
  ASSERT_TRUE(vn_git::stage(repo.path(), {"[ab].txt"}));
  EXPECT_THAT(paths_status_of(repo),
              UnorderedElementsAre(WorkFile{"[ab].txt", 'M', ' '}, WorkFile{"a.txt", ' ', 'M'},
                                   WorkFile{"b.txt", ' ', 'M'}, WorkFile{"notes*/todo.txt", ' ', '?'},
                                   WorkFile{"notes-important/draft.txt", ' ', '?'}));
  ASSERT_TRUE(vn_git::stage(repo.path(), {"a.txt"}));
  ASSERT_TRUE(vn_git::unstage(repo.path(), {"[ab].txt"}));
  EXPECT_THAT(paths_status_of(repo),
              UnorderedElementsAre(WorkFile{"[ab].txt", ' ', 'M'}, WorkFile{"a.txt", 'M', ' '},
                                   WorkFile{"b.txt", ' ', 'M'}, WorkFile{"notes*/todo.txt", ' ', '?'},
                                   WorkFile{"notes-important/draft.txt", ' ', '?'}));
  // A pattern that names no file is no file.
  EXPECT_FALSE(vn_git::stage(repo.path(), {"*.txt"}));
  EXPECT_FALSE(vn_git::is_tracked(repo.path(), "*.txt"));
  EXPECT_TRUE(vn_git::is_tracked(repo.path(), "[ab].txt"));
}

TEST_F(GlobNames, DiscardingOneRowLeavesTheFilesItsNameWouldMatch) {
  ASSERT_TRUE(vn_git::discard(repo.path(), "[ab].txt", false));
  // The untracked folder's row, as the Git tab collapses it.
  ASSERT_TRUE(vn_git::discard(repo.path(), "notes*", true));
  EXPECT_EQ(repo.read("[ab].txt"), "committed\n");
  EXPECT_EQ(repo.read("a.txt"), "changed\n");
  EXPECT_EQ(repo.read("b.txt"), "changed\n");
  EXPECT_FALSE(repo.exists("notes*"));
  EXPECT_EQ(repo.read("notes-important/draft.txt"), "keep me\n");
}

TEST_F(GlobNames, TheCallersPathspecSettingsChangeNothing) {
  // Either setting of the environment would make git read the names as patterns, or refuse to
  // mix them with literal ones.
  for (const char* setting : {"GIT_GLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"}) {
    ScopedEnv env(setting, "1");
    ASSERT_TRUE(vn_git::stage(repo.path(), {"[ab].txt"})) << setting;
    ASSERT_TRUE(vn_git::unstage(repo.path(), {"[ab].txt"})) << setting;
    EXPECT_THAT(paths_status_of(repo), ::testing::Contains(WorkFile{"a.txt", ' ', 'M'})) << setting;
    auto diff = vn_git::file_diff(repo.path(), "[ab].txt", vn_git::DiffSource::Worktree{});
    ASSERT_TRUE(diff) << fmt::format("{:#}", diff.error());
    EXPECT_NE(diff->find("+++ b/[ab].txt"), std::string::npos) << setting;
    EXPECT_EQ(diff->find("a.txt"), std::string::npos) << *diff;
  }
}

// Names that are not UTF-8; the two Latin-1 ones both decode to "caf\uFFFD.txt".
const std::vector<std::string> kOddNames = {
    "caf\xe9.txt",         // Latin-1 é
    "caf\xe8.txt",         // Latin-1 è
    "\xff\xfe-bom.txt",    // bytes that never start UTF-8
    "half-\xc3.txt",       // a sequence cut short
    "dir-\x80/inner.txt",  // a stray continuation byte in a folder's name
};

TEST(OddNames, StayBytesFromGitsOutputToTheCommandThatActsOnThem) {
  Repo repo;
  for (const auto& name : kOddNames) repo.write(name, "one\n");
  repo.commit_all("one");
  for (const auto& name : kOddNames) repo.write(name, "one\ntwo\nthree\n");
  repo.write("caf\xe9-new.txt", "1\n2\n");
  ASSERT_EQ(GitPath(kOddNames[0]).label(), GitPath(kOddNames[1]).label());

  // Every name is its own entry with its own bytes, and its lines are counted.
  std::vector<WorkFile> want_status;
  std::vector<Change> want_changes;
  for (const auto& name : kOddNames) {
    want_status.push_back(WorkFile{name, ' ', 'M'});
    want_changes.push_back(Change{"M", name, 2, 0});
  }
  want_status.push_back(WorkFile{"caf\xe9-new.txt", ' ', '?'});
  want_changes.push_back(Change{"?", "caf\xe9-new.txt", 2, 0});
  EXPECT_THAT(paths_status_of(repo), UnorderedElementsAreArray(want_status));
  auto changes = vn_git::changes(repo.path(), "main");
  ASSERT_TRUE(changes) << fmt::format("{:#}", changes.error());
  EXPECT_THAT(*changes, UnorderedElementsAreArray(want_changes));

  for (const auto& name : kOddNames) {
    auto diff = vn_git::diff(repo.path(), "main", name);
    ASSERT_TRUE(diff) << GitPath(name);
    EXPECT_NE(diff->find("+three"), std::string::npos) << GitPath(name);
  }
  auto untracked = vn_git::diff(repo.path(), "main", "caf\xe9-new.txt");
  ASSERT_TRUE(untracked);
  EXPECT_NE(untracked->find("+2"), std::string::npos) << *untracked;

  // Staging one of the two that look alike stages that one; discarding the other restores it.
  ASSERT_TRUE(vn_git::stage(repo.path(), {kOddNames[0]}));
  ASSERT_TRUE(vn_git::discard(repo.path(), kOddNames[1], false));
  ASSERT_TRUE(vn_git::discard(repo.path(), "caf\xe9-new.txt", true));
  EXPECT_EQ(repo.read(kOddNames[1]), "one\n");
  EXPECT_FALSE(repo.exists("caf\xe9-new.txt"));
  auto status = paths_status_of(repo);
  EXPECT_THAT(status, ::testing::Contains(WorkFile{kOddNames[0], 'M', ' '}));
  EXPECT_EQ(std::ranges::count_if(status, [](const WorkFile& f) { return f.index != ' '; }), 1);
  EXPECT_EQ(status.size(), kOddNames.size() - 1);

  auto hash = vn_git::commit(repo.path(), "just the one");
  ASSERT_TRUE(hash) << fmt::format("{:#}", hash.error());
  auto files = vn_git::commit_files(repo.path(), *hash);
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, UnorderedElementsAre(std::pair<std::string, GitPath>{"M", kOddNames[0]}));
}

TEST(OddNames, ALanePatchCarriesNamesAndContentsByteForByte) {
  Repo repo;
  repo.write("latin1.txt", "caf\xe9\n");
  repo.commit_all("one");
  const fs::path lane = repo / ".worktrees/lane";
  ASSERT_TRUE(vn_git::add_worktree(repo.path(), lane, "lane", "main"));
  auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  write(lane / "latin1.txt", "caf\xe9\nna\xefve\n");
  write(lane / "new-\xe9.txt", "\xe9t\xe9\n");

  auto patch = vn_git::worktree_patch(lane);
  ASSERT_TRUE(patch) << fmt::format("{:#}", patch.error());
  ASSERT_TRUE(vn_git::apply_patch(repo.path(), *patch));
  EXPECT_EQ(repo.read("latin1.txt"), "caf\xe9\nna\xefve\n");
  EXPECT_EQ(repo.read("new-\xe9.txt"), "\xe9t\xe9\n");
}

TEST(OddNames, ConflictsKeepOurSideOfTheNamedFilesOnly) {
  Repo repo;
  // As a pattern, the conflicted name would also match the other file, whose uncommitted change
  // must survive.
  const std::string odd = "r\xe9sum\xe9 [1].txt";
  const std::string other = "r\xe9sum\xe9 1.txt";
  repo.write(odd, "base\n");
  repo.write(other, "other\n");
  const std::string first = repo.commit_all("one");
  repo.write(odd, "ours\n");
  repo.commit_all("ours");
  const fs::path lane = repo / ".worktrees/lane";
  ASSERT_TRUE(vn_git::add_worktree(repo.path(), lane, "lane", first));
  repo.write(other, "other, not committed\n");
  std::ofstream(lane / odd, std::ios::binary | std::ios::trunc) << "theirs\n";

  auto patch = vn_git::worktree_patch(lane);
  ASSERT_TRUE(patch) << fmt::format("{:#}", patch.error());
  ASSERT_FALSE(vn_git::apply_patch(repo.path(), *patch));
  EXPECT_THAT(vn_git::keep_ours(repo.path()), UnorderedElementsAre(GitPath(odd)));
  EXPECT_EQ(repo.read(odd), "ours\n");
  EXPECT_EQ(repo.read(other), "other, not committed\n");
  EXPECT_THAT(paths_status_of(repo),
              UnorderedElementsAre(WorkFile{other, ' ', 'M'}, WorkFile{".worktrees/lane/", ' ', '?'}));
}

}  // namespace
