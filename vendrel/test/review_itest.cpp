// The review page on a real repository: opened from the Git tab at the first changed file, the
// side-by-side diff read in the background, a git failure shown as an error line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/action_reply.hpp"
#include "support/git_repo.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/code/review.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::code::changes {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::put;

class Review : public ::testing::Test {
 protected:
  Review() {
    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    v = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
    bot = *v->core.store.create_bot("Dev Bot", "dispatcher");
    win = std::make_unique<vn_ui::TestWindow>(app, v);
  }
  int64_t session(const fs::path& worktree) {
    auto project = v->core.store.add_project(worktree, fmt::format("p{}", ++n), "main");
    auto id = v->core.store.create_session(*project, bot, fmt::format("s{}", n), "task", "feat", "main",
                                           worktree, "Claude Code");
    EXPECT_TRUE(id);
    return *id;
  }
  std::string action(const std::string& line) {
    vn_ui::Context cx(app.app(), &win->window(), v.get());
    std::string reply = test::run_action(app, *v, line, cx);
    app.app().flush_effects();
    return reply;
  }

  // Draws (each draw lets background reads land) until `done` holds; false after 20 frames.
  bool draw_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20; ++i) {
      win->window().refresh();
      win->draw();
      if (done()) return true;
    }
    return false;
  }

  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> v;
  std::unique_ptr<vn_ui::TestWindow> win;
  int64_t bot = 0;
  int n = 0;
};

TEST_F(Review, OpensAtTheFirstChangeAndShowsItSideBySide) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = tmp->path() / "repo";
  test::init_repo(repo);
  put(repo / "a.txt", "one\ntwo\nthree\n");
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "-q", "-m", "a"});
  git_in(repo, {"checkout", "-q", "-b", "feat"});
  put(repo / "a.txt", "one\nTWO\nthree\nfour");
  put(repo / "new.txt", "fresh\n");
  const int64_t s = session(repo);
  v->core.selected = s;
  v->switches.right_tab = view::RightTab::Git;
  win->draw();

  // The Git tab's button: no path, so the first changed file once the changes are read again
  // (an empty list read before the edit is not the answer).
  v->panels.session_changes[s] = {};
  const vn_ui::Point at = win->point_on("review-changes");
  win->window().mouse_move({at, std::nullopt, {}});
  win->window().mouse_down({vn_ui::MouseButton::Left, at, {}, 1});
  win->window().mouse_up({vn_ui::MouseButton::Left, at, {}, 1});
  win->window().draw();  // a frame while the changes are still being read
  ASSERT_TRUE(draw_until([&] { return v->panels.diff_cache.contains(diff_key(s, "a.txt")); }));
  win->draw();
  EXPECT_EQ(view::page_name(v->core.page), fmt::format("review:{}:a.txt", s));
  EXPECT_EQ(win->text("review-branches"), "feat vs main");
  const auto rows = win->texts("split-diff");
  // The hunk, a context row, the changed pair, a context row, the added line (its missing
  // newline note is no row).
  ASSERT_GE(rows.size(), 14u);
  EXPECT_TRUE(rows[0].starts_with("@@ -1,3 +1,4 @@"));
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
            (std::vector<std::string>{"1", "one", "1", "one", "2", "two", "2", "TWO", "3", "three", "3",
                                      "three", "", " ", "4", "four"}));

  // Another file by a click; the back button returns to the workspace.
  win->click("review-new.txt");
  ASSERT_TRUE(draw_until([&] { return v->panels.diff_cache.contains(diff_key(s, "new.txt")); }));
  win->draw();
  EXPECT_EQ(win->texts("split-diff").back(), "fresh");
  win->click("review-back");
  EXPECT_EQ(view::page_name(v->core.page), "workspace");
}

TEST_F(Review, TheFirstChangeComesFromAFreshReadNotFromAListThatNamesAFileGoneSince) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = tmp->path() / "repo";
  test::init_repo(repo);
  git_in(repo, {"checkout", "-q", "-b", "feat"});
  put(repo / "prices.txt", "tea 2\n");
  const int64_t s = session(repo);
  v->core.selected = s;
  // Read while an editor's temporary file stood beside the one it was saving.
  vn_git::Change gone;
  gone.status = "?";
  gone.path = ".prices.txt.Xy12ab";
  v->panels.session_changes[s] = {gone};

  EXPECT_EQ(action(fmt::format("review {}", s)), "ok");
  ASSERT_TRUE(draw_until([&] { return !std::get<view::page::Review>(v->core.page).path.empty(); }));
  EXPECT_EQ(view::page_name(v->core.page), fmt::format("review:{}:prices.txt", s));
}

TEST_F(Review, ABranchWithoutChangesSaysSo) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path repo = tmp->path() / "repo";
  test::init_repo(repo);
  put(repo / "a.txt", "one\n");
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "-q", "-m", "a"});
  git_in(repo, {"checkout", "-q", "-b", "feat"});
  const int64_t s = session(repo);
  EXPECT_EQ(action(fmt::format("review {}", s)), "ok");
  // Once the changes are read: the sentence, and no file listed.
  ASSERT_TRUE(draw_until([&] { return win->exists("review-empty"); }));
  EXPECT_TRUE(v->panels.session_changes.contains(s));
  EXPECT_EQ(win->text("review-empty"), "No changes.");
  EXPECT_TRUE(win->texts("review-files").empty());

  // A change made later is listed after the next opening, and the sentence goes.
  put(repo / "a.txt", "two\n");
  EXPECT_EQ(action(fmt::format("review {}", s)), "ok");
  ASSERT_TRUE(draw_until([&] { return win->exists("review-a.txt"); }));
  EXPECT_FALSE(win->exists("review-empty"));
}

TEST_F(Review, AGitFailureIsAnErrorLineAndTheActionReadsItsArguments) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  // A repository that lost the committed content of a file: git fails to diff it.
  git_in(tmp->path(), {"init", "-q", "-b", "main"});
  put(tmp->path() / "src/a b.rs", "x\n");
  git_in(tmp->path(), {"add", "-A"});
  git_in(tmp->path(), {"commit", "-q", "-m", "one"});
  const std::string blob = git_in(tmp->path(), {"rev-parse", "HEAD:src/a b.rs"});
  fs::remove(tmp->path() / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
  put(tmp->path() / "src/a b.rs", "y\n");
  const int64_t s = session(tmp->path());
  EXPECT_EQ(action(fmt::format("review {} src/a b.rs", s)), "ok");
  EXPECT_EQ(view::page_name(v->core.page), fmt::format("review:{}:src/a b.rs", s));
  win->draw();
  ASSERT_TRUE(draw_until([&] { return v->panels.diff_error.has_value(); }));
  win->draw();
  EXPECT_FALSE(win->text("review-error").empty());
  EXPECT_FALSE(win->exists("split-diff"));
  EXPECT_FALSE(v->panels.diff_cache.contains(diff_key(s, "src/a b.rs")));

  EXPECT_EQ(action("review x"), "error invalid id x");
  EXPECT_EQ(action("review 0"), "ok");
  EXPECT_EQ(view::page_name(v->core.page), "review:0:");
  EXPECT_TRUE(win->texts("review-files").empty());
}

}  // namespace
}  // namespace vendrel::code::changes
