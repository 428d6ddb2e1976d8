// Repositories inside a plain folder, with the cache's clock given by the test.
#include "vendrel/code/repositories.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vn_base/fs.hpp"

namespace vendrel::code::gitpanel {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using std::chrono::milliseconds;

TEST(Repositories, FoldersHoldingGitAreListedSortedAndCachedForFiveSeconds) {
  auto dir = vn::TempDir::create("repos-test");
  ASSERT_TRUE(dir);
  const fs::path root = dir->path();
  fs::create_directories(root / "b" / ".git");
  fs::create_directories(root / "a");
  std::ofstream(root / "a" / ".git") << "gitdir: elsewhere\n";
  fs::create_directories(root / "c");
  fs::create_directories(root / "Z" / ".git");
  std::ofstream(root / "file") << "x";

  RepoCache cache;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(find_repositories(cache, root, t0), (Names{"Z", "a", "b"}));

  const std::pair<milliseconds, Names> cases[] = {
      {milliseconds(4999), Names{"Z", "a", "b"}},     // still fresh
      {milliseconds(-1), Names{"Z", "a", "b", "d"}},  // a clock before the read: read again
      {milliseconds(5000), Names{"Z", "a", "b", "d"}},
  };
  for (const auto& [after, names] : cases) {
    RepoCache fresh;
    find_repositories(fresh, root / "", t0);  // with a trailing separator: the same entry
    fs::create_directories(root / "d" / ".git");
    EXPECT_EQ(find_repositories(fresh, root, t0 + after), names) << after.count();
    fs::remove_all(root / "d");
  }
  EXPECT_EQ(find_repositories(cache, root / "missing", t0), Names{});
}

}  // namespace
}  // namespace vendrel::code::gitpanel
