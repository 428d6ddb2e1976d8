// The changed files of every session, refreshed with real git after the window's first frame.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>

#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::app {
namespace {

// Shuts out the machine's global and system git settings and gives a fixed identity, so commits
// work where no git user is set up and a local setting cannot change the outcome. An ASSERT here
// returns from this helper alone: the test is marked failed but its next step still runs.
void frame_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  vn::process::Command cmd({"git"});
  for (auto& a : args) cmd.arg(std::move(a));
  cmd.dir(dir)
      .set_env("GIT_CONFIG_GLOBAL", "/dev/null")
      .set_env("GIT_CONFIG_NOSYSTEM", "1")
      .set_env("GIT_AUTHOR_NAME", "t")
      .set_env("GIT_AUTHOR_EMAIL", "t@example.com")
      .set_env("GIT_COMMITTER_NAME", "t")
      .set_env("GIT_COMMITTER_EMAIL", "t@example.com");
  auto out = vn::process::run(cmd);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->status.code, 0) << out->err;
}

// Replaces the file's whole content. The stream is a temporary, closed at the end of the
// statement, so the text is on disk before the next git command reads it.
void frame_write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(RepairAfterFirstFrame, ExpiresCardsAndRefreshesChangesOfEverySession) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const auto repo = tmp->path() / "repo";
  std::filesystem::create_directories(repo);
  frame_git(repo, {"init", "-q", "-b", "main"});
  frame_write(repo / "a.txt", "one\ntwo\nthree\n");
  frame_git(repo, {"add", "-A"});
  frame_git(repo, {"commit", "-q", "-m", "start"});
  // Replacing "two" with "2" counts as one line deleted and one added, and "four" is the second
  // addition.
  frame_write(repo / "a.txt", "one\n2\nthree\nfour\n");  // 2 added, 1 deleted
  frame_write(repo / "new.txt", "x\ny\nz\n");            // untracked: 3 added

  auto store = vn_core::store::Store::in_memory();
  ASSERT_TRUE(store);
  int64_t project = *store->add_project(repo, "repo", "main");
  int64_t bot = store->bots()->front().id;
  // Four sessions for four situations: `live` and `last` share the real repository, `gone` names a
  // folder that is never created, and `unset` has no worktree at all. The wait further down looks
  // only at `last`, so the checks on the others count on its turn coming after theirs.
  int64_t live = *store->create_session(project, bot, "live", "t", "main", "main", repo, "claude");
  int64_t gone =
      *store->create_session(project, bot, "gone", "t", "b", "main", tmp->path() / "missing", "claude");
  int64_t unset = *store->create_session(project, bot, "unset", "t", "b", "main", "", "claude");
  int64_t last = *store->create_session(project, bot, "last", "t", "main", "main", repo, "claude");
  ASSERT_TRUE(store->set_session_status(live, vn_core::store::SessionStatus::Running));
  // Its engine was at work.
  ASSERT_TRUE(store->add_message(live, "bot", "delegated", vn::Json{{"status", "running"}}));

  vn_ui::TestApp app;
  // The store moves into the view here; from now on it is reached through view->core.store, and
  // the ids taken before stay good.
  auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  auto card = view->core.store.add_message(last, "system", "approval", vn::Json{{"status", "pending"}});
  ASSERT_TRUE(card);
  // Session statuses are settled before there is a window. The list returned is what the second
  // step, after the first frame, works through.
  auto sessions = repair_sessions_after_restart(view->core.store);
  // Planted leftovers: the entry for `gone` must outlive a read that fails, while the cached diff
  // must be dropped by the refresh.
  view->panels.session_changes[gone] = {{"M", "stale", 1, 1}};
  view->panels.diff_cache["stale"] = "diff";
  // Set before the window draws, or the first frame would pass without it. The list is captured by
  // value, so the callback owns its copy.
  view->on_first_frame = [sessions](view::AppView& v, vn_ui::Context& cx) {
    finish_repair_in_turn(v, sessions, cx);
  };
  vn_ui::TestWindow win(app, view);

  win.draw();
  // The changed files and the card's expiry are separate results, so the wait asks for both and
  // does not rely on which comes first.
  ASSERT_TRUE(app.run_until([&] {
    return view->panels.session_changes.count(last) == 1 &&
           view->core.store.message(*card)->body["status"] == "expired";
  }));

  const std::vector<vn_git::Change> expected = {{"M", "a.txt", 2, 1}, {"?", "new.txt", 3, 0}};
  EXPECT_EQ(view->panels.session_changes[live], expected);
  EXPECT_EQ(view->panels.session_changes[last], expected);
  // A worktree that is gone, or none at all, reads nothing: the list known before stays (a read that
  // fails is never taken for "no changes"), and a session without one gets none.
  EXPECT_EQ(view->panels.session_changes[gone], (std::vector<vn_git::Change>{{"M", "stale", 1, 1}}));
  // Asked with count, because indexing would itself create an empty entry for the session.
  EXPECT_EQ(view->panels.session_changes.count(unset), 0u);
  EXPECT_TRUE(view->panels.diff_cache.empty());
  EXPECT_EQ(view->core.store.session(live)->status, vn_core::store::SessionStatus::Failed);
}

// With the store in a file, the cards are found on the background pool and repaired on the main
// thread in batches; a card written after the repair began is not the last run's.
TEST(RepairAfterFirstFrame, RepairsTheCardsOfEverySessionInBatchesFromTheBackground) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  auto store = vn_core::store::Store::open(tmp->path() / "data" / "vendrel.db");
  ASSERT_TRUE(store);
  const int64_t project = *store->add_project(tmp->path(), "repo", "main");
  const int64_t bot = store->bots()->front().id;
  std::vector<int64_t> cards;
  for (int i = 0; i < 300; ++i) {
    // No worktree is given, so git has nothing to read and only the cards matter here.
    const int64_t s = *store->create_session(project, bot, "s", "t", fmt::format("b{}", i), "main", "", "claude");
    (void)store->add_message(s, "bot", "text", vn::Json{{"text", "hello"}});
    // Card 0 is a running engine and must end as failed, card 1 a pending approval that must
    // expire, and so on in turn.
    cards.push_back(*store->add_message(s, "system", i % 2 ? "approval" : "delegated",
                                        vn::Json{{"status", i % 2 ? "pending" : "running"}}));
  }
  // Guards the premise: with a batch size of 300 or more, one batch would take every card and the
  // test would show nothing about batching.
  ASSERT_GT(cards.size(), kCardRepairBatch);

  vn_ui::TestApp app;
  auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  auto sessions = repair_sessions_after_restart(view->core.store);
  ASSERT_EQ(sessions.size(), 300u);
  int64_t late = 0;
  view->on_first_frame = [&](view::AppView& v, vn_ui::Context& cx) {
    finish_repair_in_turn(v, sessions, cx);
    // Same kind and status as the cards that do expire, and in a session under repair: only being
    // written after the repair began sets it apart.
    late = *v.core.store.add_message(sessions.front().id, "system", "approval", vn::Json{{"status", "pending"}});
  };
  vn_ui::TestWindow win(app, view);
  win.draw();
  auto status = [&](int64_t id) { return view->core.store.message(id)->body["status"].get<std::string>(); };
  // Either end state ends the wait; which card got which is checked by index afterwards.
  ASSERT_TRUE(app.run_until([&] {
    return std::ranges::all_of(cards, [&](int64_t id) { return status(id) == "expired" || status(id) == "failed"; });
  }));
  for (size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(status(cards[i]), i % 2 ? "expired" : "failed") << i;
  EXPECT_EQ(status(late), "pending");
}

}  // namespace
}  // namespace vendrel::app
