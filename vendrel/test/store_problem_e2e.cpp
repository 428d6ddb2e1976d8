// The real workbench when its store cannot be opened: a data folder that cannot be made (under a
// regular file: the tests run as root, for whom permission bits stop no write) and a store file
// that is not a database. The window shows why; nothing is kept in memory as if it were stored,
// no project, session, worktree or branch is made, and a damaged file is left byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/app_fixture.hpp"
#include "support/git_repo.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// What a new user would do first; each step must be refused with the problem.
void try_to_work(const App& app, const fs::path& repo, const std::string& problem) {
  for (const std::string& action :
       {"add_project " + repo.string(), std::string("new_task"), std::string("set_field task.text Do it"),
        std::string("task_send"), std::string("chat hello")}) {
    EXPECT_EQ(app.ask("action " + action), "error " + problem) << action;
  }
  auto state = app.state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["screen"], "store_unavailable");
  EXPECT_EQ((*state)["error"], problem);
  EXPECT_EQ((*state)["projects"], vn::Json::array());
  EXPECT_EQ((*state)["sessions"], vn::Json::array());
  EXPECT_EQ((*state)["task_dialog"], vn::Json());
  // The repository has its one branch and no worktree.
  EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main");
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
  EXPECT_EQ(git_in(repo, {"worktree", "list", "--porcelain"}).find("worktree", 1), std::string::npos);
}

TEST(StoreProblem, ADataFolderThatCannotBeMadeIsShownAndNothingIsStarted) {
  auto outside = vn::TempDir::create("vn-store-problem");
  ASSERT_TRUE(outside) << outside.error();
  const fs::path blocker = outside->path() / "blocker";
  ASSERT_TRUE(vn::write_file_atomic(blocker, "a file where a folder should be"));
  const fs::path repo = outside->path() / "repo";
  init_repo(repo);
  const fs::path data = blocker / "vendrel";

  auto app = App::start({.env = {{"VN_DATA_DIR", data.string()}}});
  ASSERT_TRUE(app) << app.error();
  const std::string problem = fmt::format("Tarrowind cannot open its store {}: create {}: Not a directory",
                                          (data / "vendrel.db").string(), data.string());
  try_to_work(**app, repo, problem);
  EXPECT_NE((*app)->stderr_text().find("store unavailable: create"), std::string::npos) << (*app)->stderr_text();
  EXPECT_TRUE((*app)->running());
  EXPECT_TRUE((*app)->screenshot((*app)->artifact_dir() / "store_problem.png"));
  EXPECT_EQ(vn::read_file(blocker).value_or(""), "a file where a folder should be");
}

// A data folder that another user made first (open to all, as one under /tmp would be) is not
// used: no store, no lock and no record of process groups go into it, and the window says why.
TEST(StoreProblem, ADataFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  auto outside = vn::TempDir::create("vn-store-problem");
  ASSERT_TRUE(outside) << outside.error();
  const fs::path repo = outside->path() / "repo";
  init_repo(repo);
  const fs::path data = outside->path() / "share" / "vendrel";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);

  auto app = App::start({.env = {{"VN_DATA_DIR", data.string()}}});
  ASSERT_TRUE(app) << app.error();
  const std::string problem =
      fmt::format("Tarrowind cannot open its store {}: {} belongs to another user (uid 65534)",
                  (data / "vendrel.db").string(), data.string());
  try_to_work(**app, repo, problem);
  EXPECT_NE((*app)->stderr_text().find(fmt::format("cannot lock the data folder: {} belongs to another user",
                                                   data.string())),
            std::string::npos)
      << (*app)->stderr_text();
  EXPECT_EQ(std::distance(fs::directory_iterator(data), {}), 0);
}

TEST(StoreProblem, AStoreFileThatIsNoDatabaseIsLeftAsItIs) {
  auto outside = vn::TempDir::create("vn-store-problem");
  ASSERT_TRUE(outside) << outside.error();
  const fs::path repo = outside->path() / "repo";
  init_repo(repo);
  std::string damaged = "SQLite format 3";  // a header that promises a database, then nothing of one
  damaged += std::string(200, '\x7f');
  const fs::path data = outside->path() / "data";
  fs::create_directories(data);
  ASSERT_TRUE(vn::write_file_atomic(data / "vendrel.db", damaged, 0600));

  auto app = App::start({.env = {{"VN_DATA_DIR", data.string()}}});
  ASSERT_TRUE(app) << app.error();
  auto state = (*app)->state();
  ASSERT_TRUE(state) << state.error();
  const std::string problem = (*state)["error"].is_string() ? (*state)["error"].get<std::string>() : "";
  EXPECT_TRUE(problem.starts_with(fmt::format("Tarrowind cannot open its store {}: ", (data / "vendrel.db").string())))
      << state->dump();
  try_to_work(**app, repo, problem);
  app->reset();  // the workbench is gone: nothing it did afterwards can touch the file
  EXPECT_EQ(vn::read_file(data / "vendrel.db").value_or(""), damaged);
  // Nothing beside it either (no journal of a write that was attempted).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename().string());
  EXPECT_NE(std::ranges::find(names, "vendrel.db"), names.end());
  for (const auto& name : names) EXPECT_FALSE(name.starts_with("vendrel.db-")) << name;
}

}  // namespace
}  // namespace vendrel::test
