// The store opened on a thread of its own while GTK starts: what the window's thread takes is what
// opening the store on that thread would have given.
#include <gtest/gtest.h>

#include <fstream>

#include "vendrel/app/main.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::app {
namespace {

using vn_core::store::Store;

TEST(StoreOpening, TakesWhatOpeningOnTheWindowThreadGives) {
  struct Case {
    const char* name;
    // Prepares the data folder and returns the store's path in it.
    std::filesystem::path (*prepare)(const std::filesystem::path& dir);
    bool opens;
    size_t projects;
  };
  const Case cases[] = {
      {"no store yet: made with its first bot",
       [](const std::filesystem::path& dir) { return dir / "vendrel.db"; }, true, 0},
      {"a store of an earlier run: opened as it was",
       [](const std::filesystem::path& dir) {
         auto path = dir / "vendrel.db";
         auto earlier = Store::open(path);
         EXPECT_TRUE(earlier);
         EXPECT_TRUE(earlier->add_project("/tmp/repo", "repo", "main"));
         return path;
       },
       true, 1},
      {"the data folder is a file: the store's error",
       [](const std::filesystem::path& dir) {
         std::ofstream(dir / "data") << "not a folder";
         return dir / "data" / "vendrel.db";
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = vn::TempDir::create();
    ASSERT_TRUE(dir);
    const auto path = c.prepare(dir->path());
    StoreOpening opening(path);
    EXPECT_EQ(opening.path(), path);
    auto store = opening.take();
    ASSERT_EQ(store.has_value(), c.opens) << (store ? "" : store.error().full());
    if (!c.opens) {
      // The same words as the store gives when opened on the window's thread.
      auto direct = Store::open(path);
      ASSERT_FALSE(direct);
      EXPECT_EQ(store.error().full(), direct.error().full());
      continue;
    }
    EXPECT_EQ(store->path(), path);
    auto bots = store->bots();
    ASSERT_TRUE(bots);
    ASSERT_EQ(bots->size(), 1u);
    EXPECT_EQ((*bots)[0].name, "Dev Bot");
    auto projects = store->projects();
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->size(), c.projects);
  }
}

TEST(StoreOpening, TakenOnceAndEndsWithoutBeingTaken) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "vendrel.db";
  {
    StoreOpening opening(path);
    ASSERT_TRUE(opening.take());
    auto again = opening.take();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "the store was taken already");
  }
  {
    // A start that ends before its window opens (GTK cannot start) waits for the opening and
    // closes the store: it is there, whole, for the next start.
    StoreOpening never_taken(dir->path() / "second.db");
  }
  auto second = Store::open(dir->path() / "second.db");
  ASSERT_TRUE(second);
  auto bots = second->bots();
  ASSERT_TRUE(bots);
  EXPECT_EQ(bots->size(), 1u);
}

}  // namespace
}  // namespace vendrel::app
