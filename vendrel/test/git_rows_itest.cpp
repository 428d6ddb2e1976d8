// The Git tab's rows act on the file they show and on no other: names that git would read as
// patterns, and names that are not UTF-8 (two of which are drawn alike).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/code/git_panel.hpp"
#include "vendrel/code/scm.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::code::gitpanel {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::put;
using view::AppView;

// Ids hold paths with "/" and bytes that are not UTF-8: elements are found by their whole id.
std::optional<vn_ui::ElementInfo> row_by_id(vn_ui::TestWindow& win, std::string_view id) {
  for (auto& e : win.find_all(id)) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

class GitRows : public ::testing::Test {
 protected:
  GitRows() {
    auto made = vn::TempDir::create("git-rows");
    EXPECT_TRUE(made);
    tmp = std::move(*made);
    repo = fs::canonical(tmp.path()) / "repo";
    test::init_repo(repo);
    for (const char* name : {"[ab].txt", "a.txt", "b.txt"}) put(repo / name, "committed\n");
    git_in(repo, {"add", "-A"});
    git_in(repo, {"commit", "-q", "-m", "files"});
    for (const char* name : {"[ab].txt", "a.txt", "b.txt"}) put(repo / name, "changed\n");
    // Enough files for "notes*" to be one folder row.
    for (size_t i = 0; i < kCollapseUntracked; ++i) put(repo / fmt::format("notes*/n{}.txt", i), "n\n");
    put(repo / "notes-important/draft.txt", "keep me\n");
    put(repo / kLatin1E, "e acute\n");
    put(repo / kLatin1E2, "e grave\n");

    auto store = vn_core::store::Store::in_memory();
    EXPECT_TRUE(store);
    v = std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
    v->switches.right_tab = view::RightTab::Git;
    const int64_t bot = *v->core.store.create_bot("Dev Bot", "dispatcher");
    const int64_t project = *v->core.store.add_project(repo, "repo", "main");
    session = *v->core.store.create_session(project, bot, "s", "task", "main", "main", repo, "Claude Code");
    win = std::make_unique<vn_ui::TestWindow>(app, v);
    show();
  }
  // Draws the tab once its status and summary are read.
  void show() {
    v->core.selected = session;
    win->window().refresh();
    win->draw();
    ASSERT_TRUE(app.run_until(
        [&] { return v->panels.git_status.contains(session) && v->panels.git_summary.contains(session); }));
    win->draw();
  }
  void click(const std::string& id) {
    auto e = row_by_id(*win, id);
    ASSERT_TRUE(e) << id;
    win->click_at(e->visible_bounds.center());
  }
  // Clicks and waits for the write it queued, then for the tab read again.
  void write(const std::string& id) {
    click(id);
    ASSERT_TRUE(app.run_until([&] {
      auto& q = panel_state(*v).writes[session];
      return !q.running && q.waiting.empty();
    }));
    show();
  }
  // git's status as its bytes.
  std::string status() {
    auto out = vn_git::git_bytes(repo, {"-c", "core.quotePath=false", "status", "--porcelain"});
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
  }

  static constexpr const char* kLatin1E = "caf\xe9.txt";
  static constexpr const char* kLatin1E2 = "caf\xe8.txt";

  vn::TempDir tmp;
  fs::path repo;
  vn_ui::TestApp app;
  std::shared_ptr<AppView> v;
  std::unique_ptr<vn_ui::TestWindow> win;
  int64_t session = 0;
};

TEST_F(GitRows, StagingAndDiscardingARowTouchOnlyItsFile) {
  write("scm-stage-w-[ab].txt");
  click("scm-discard-w-notes*/");
  write("scm-discard-w-notes*/");
  EXPECT_FALSE(fs::exists(repo / "notes*"));
  EXPECT_EQ(vn::read_file(repo / "notes-important/draft.txt").value_or(""), "keep me\n");
  EXPECT_EQ(status(), fmt::format("M  [ab].txt\n M a.txt\n M b.txt\n?? {}\n?? {}\n?? notes-important/\n",
                                  kLatin1E2, kLatin1E));
  EXPECT_EQ(v->notices.git_notice, "Discarded notes*/");
}

TEST_F(GitRows, NamesThatAreNotUtf8KeepRowsOfTheirOwn) {
  const std::string e = kLatin1E, e2 = kLatin1E2;
  // Two rows, drawn alike, each with the bytes of its own file.
  for (const auto& name : {e, e2}) {
    auto row = row_by_id(*win, "scm-name-w-" + name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->texts.front(), "caf\uFFFD.txt");
  }
  write("scm-stage-w-" + e);
  click("scm-discard-w-" + e2);
  write("scm-discard-w-" + e2);
  EXPECT_FALSE(fs::exists(repo / e2));
  EXPECT_TRUE(fs::exists(repo / e));
  EXPECT_NE(status().find(fmt::format("A  {}\n", e)), std::string::npos) << status();
  // The session's changes count the staged file's line under its own name.
  ASSERT_TRUE(app.run_until([&] {
    auto it = v->panels.session_changes.find(session);
    return it != v->panels.session_changes.end() &&
           std::ranges::any_of(it->second, [&](const vn_git::Change& c) { return c.path == e; });
  }));
  for (const auto& c : v->panels.session_changes[session]) {
    if (c.path == e) {
      EXPECT_EQ((std::pair{c.status, c.added}), (std::pair<std::string, uint32_t>{"A", 1}));
    }
    EXPECT_NE(c.path, e2);
  }
}

}  // namespace
}  // namespace vendrel::code::gitpanel
