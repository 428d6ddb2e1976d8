#include "vn_base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(Fs, AtomicWriteReplacesAndSetsMode) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  auto p = dir->path() / "token";
  ASSERT_TRUE(vn::write_file_atomic(p, "one", 0600));
  ASSERT_TRUE(vn::write_file_atomic(p, "two", 0600));
  EXPECT_EQ(vn::read_file(p).value(), "two");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(vn::write_file_atomic(dir->path() / "pub", "x", 0644));
  ASSERT_EQ(::stat((dir->path() / "pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the two files: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir->path()), {}), 2);
}

TEST(Fs, ErrorsAndTempDirCleanup) {
  std::filesystem::path kept;
  {
    auto dir = vn::TempDir::create("vn-test");
    ASSERT_TRUE(dir);
    kept = dir->path();
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto missing = vn::read_file(kept / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    auto bad = vn::write_file_atomic(kept / "no-dir" / "f", "x");
    ASSERT_FALSE(bad);
    EXPECT_NE(fmt::format("{:#}", bad.error()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
