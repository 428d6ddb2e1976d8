// The Files tab's tree on real temp folders: what a listing leaves out, how entries sort, the
// change markers, the folder keys, and the tree drawn headless with its clicks, its refresh, its
// loading rows and its row cap.
#include "vendrel/code/file_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/code_panels.hpp"

namespace vendrel::code::files {
namespace {

namespace fs = std::filesystem;
using test::PanelTest;
using test::write_file;

std::vector<std::string> names(const std::vector<DirEntryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

const DirEntryRow* find_raw(const std::vector<DirEntryRow>& rows, std::string_view raw) {
  for (const auto& r : rows) {
    if (r.raw == raw) return &r;
  }
  return nullptr;
}

class Folder : public ::testing::Test {
 protected:
  Folder() : dir(*vn::TempDir::create("vn-tree")) {}
  void file(const std::string& rel) { write_file(dir.path() / rel, "x\n"); }
  vn::TempDir dir;
};

TEST_F(Folder, HiddenNamesStayOutAtEveryDepthAndOnlyByExactBytes) {
  const std::string hidden[] = {".git",      "dist",       ".next",        "build",          "target",
                                ".DS_Store", ".worktrees", "node_modules", ".vn-attachments"};
  for (const auto& name : hidden) {
    fs::create_directories(dir.path() / name);
    fs::create_directories(dir.path() / "src" / name);
  }
  file("src/.DS_Store.txt");
  fs::create_directories(dir.path() / "Target");
  fs::create_directories(dir.path() / "BUILD");
  file("dist.js");

  auto top = names(read_dir_listing(dir.path()));
  EXPECT_EQ(top, (std::vector<std::string>{"BUILD", "src", "Target", "dist.js"}));
  auto inner = names(read_dir_listing(dir.path() / "src"));
  EXPECT_EQ(inner, (std::vector<std::string>{".DS_Store.txt"}));
  for (const auto& name : hidden) EXPECT_TRUE(is_hidden_name(name)) << name;
  EXPECT_FALSE(is_hidden_name("Build"));
  EXPECT_FALSE(is_hidden_name(".gitignore"));
}

TEST_F(Folder, LinksAreFollowedForTheKindAndOddNamesKeepTheirBytes) {
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "to-folder");
  file("plain.txt");
  fs::create_symlink(dir.path() / "plain.txt", dir.path() / "to-file");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const std::string odd = "caf\xe9-\xff.txt";  // Latin-1 bytes: not UTF-8
  write_file(dir.path() / odd, "x");

  auto rows = read_dir_listing(dir.path());
  struct Case {
    std::string raw;
    bool is_dir;
  };
  const Case cases[] = {{"real", true},     {"to-folder", true}, {"plain.txt", false},
                        {"to-file", false}, {"dangling", false}, {odd, false}};
  for (const auto& c : cases) {
    const DirEntryRow* row = find_raw(rows, c.raw);
    ASSERT_TRUE(row) << c.raw;
    EXPECT_EQ(row->is_dir, c.is_dir) << c.raw;
  }
  const DirEntryRow* shown = find_raw(rows, odd);
  EXPECT_EQ(shown->name, "caf\uFFFD-\uFFFD.txt");
  // The bytes make the path: the file is reachable through it.
  EXPECT_TRUE(fs::exists(dir.path() / shown->raw));
  // Folders first: the two folder entries lead.
  EXPECT_TRUE(rows[0].is_dir && rows[1].is_dir);
  EXPECT_FALSE(rows[2].is_dir);
}

TEST_F(Folder, FoldersFirstThenLowerCasedNamesAndTiesKeepTheListingOrder) {
  for (const char* f : {"b", "A", "c", "ab", "\xc3\x89lan", "zeta"}) file(f);
  fs::create_directories(dir.path() / "Z");
  // "É" lower-cases to "é", whose UTF-8 bytes sort after every ASCII letter.
  EXPECT_EQ(names(read_dir_listing(dir.path())),
            (std::vector<std::string>{"Z", "A", "ab", "b", "c", "zeta", "\xc3\x89lan"}));

  // Names equal once lower-cased keep the order the folder gave them.
  vn::TempDir twins = *vn::TempDir::create("vn-tree");
  write_file(twins.path() / "readme", "1");
  write_file(twins.path() / "README", "2");
  EXPECT_EQ(names(read_dir_listing(twins.path())), names(list_dir_entries(twins.path())));

  EXPECT_TRUE(dir_entry_less({"Z", true, "Z"}, {"a", false, "a"}));
  EXPECT_FALSE(dir_entry_less({"a", false, "a"}, {"Z", true, "Z"}));
  EXPECT_TRUE(dir_entry_less({"a", false, "a"}, {"ab", false, "ab"}));
  EXPECT_FALSE(dir_entry_less({"README", false, "README"}, {"readme", false, "readme"}));
  EXPECT_FALSE(dir_entry_less({"readme", false, "readme"}, {"README", false, "README"}));
}

TEST(Folders, AFolderThatCannotBeOpenedListsNothing) {
  EXPECT_TRUE(read_dir_listing("/no/such/folder").empty());
}

TEST(DirKey, PathsCompareComponentByComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/w/src/", "/w/src"},
      {"/w//src", "/w/src"},
      {"/w/./src/.", "/w/src"},
      {"/", "/"},
      {"//", "/"},
      {"/w/../x", "/w/../x"},
      {"./a/b", "./a/b"},
      {"a/./b", "a/b"},
      {"/w/\xff", "/w/\xff"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(dir_key(in), key) << in;
}

TEST(Marks, FilesByTheirLetterAndFoldersByWhatLiesUnderThem) {
  const StatusMap status = status_map({{"M", "src/a.rs", 1, 1},
                                       {"?", "new.txt", 1, 0},
                                       {"A", "added.txt", 1, 0},
                                       {"D", "gone/only.txt", 0, 1},
                                       {"R", "moved.txt", 0, 0},
                                       {"T", "typed", 0, 0},
                                       {"MM", "odd", 0, 0},
                                       {"A", "twice", 0, 0},
                                       {"D", "twice", 0, 0},
                                       {"M", "srcfoo/x", 0, 0}});
  const StatusMark none{"", 0xc9cdd3}, added{"A", 0x5bd08f}, deleted{"D", 0xf2797b}, changed{"M", 0xf0b04a},
      inside{"•", 0xf0b04a};
  const std::pair<std::string, StatusMark> files[] = {
      {"src/a.rs", changed},      {"new.txt", added},     {"added.txt", added},
      {"gone/only.txt", deleted}, {"moved.txt", changed}, {"typed", changed},
      {"odd", changed},           {"twice", deleted},     {"README", none},
  };
  for (const auto& [rel, mark] : files) EXPECT_EQ(file_mark(status, rel), mark) << rel;
  const std::pair<std::string, StatusMark> folders[] = {
      {"src", inside}, {"gone", inside}, {"srcfoo", inside}, {"sr", none}, {"src/a.rs", none}, {"docs", none},
  };
  for (const auto& [rel, mark] : folders) EXPECT_EQ(folder_mark(status, rel), mark) << rel;
  EXPECT_EQ(folder_mark({}, "src"), none);
  EXPECT_EQ(file_mark({}, "src/a.rs"), none);
}

TEST(RowIds, OddBytesStayApartInTheIds) {
  EXPECT_EQ(row_id("src/a.rs"), "file-src/a.rs");
  EXPECT_EQ(row_id("a\xff"), "file-a\uFFFD#61ff");
  EXPECT_NE(row_id("a\xff"), row_id("a\xfe"));
}

class Tree : public PanelTest {
 protected:
  // The window drew the empty worktree when it opened: the files the test made show once the
  // listings are read again.
  void SetUp() override {
    clear_dir_cache(*view);
    cx().notify();
  }
  // The tree's row of a relative path. Row ids hold the path's "/", which the harness's id paths
  // would read as nesting, so rows are looked up by their whole id.
  std::optional<vn_ui::ElementInfo> row(std::string_view rel) {
    for (auto& e : win->find_all(row_id(rel))) {
      if (e.id == row_id(rel)) return e;
    }
    return std::nullopt;
  }
  std::vector<std::string> row_texts(std::string_view rel) {
    auto r = row(rel);
    return r ? r->texts : std::vector<std::string>{"(no row " + std::string(rel) + ")"};
  }
  void click_row(std::string_view rel) {
    auto r = row(rel);
    ASSERT_TRUE(r) << rel;
    win->click_at(r->visible_bounds.center());
  }
  // Draws until the tree's listings have landed.
  void settle() {
    ASSERT_TRUE(draw_until([&] { return win->find_all("loading-file-").empty(); }));
  }
};

TEST_F(Tree, FirstDrawLoadsThenRowsWithMarkersFoldingAndTheRefresh) {
  write_file(worktree / "src" / "a.rs", "fn main() {}\n");
  write_file(worktree / "src" / "lib" / "x.rs", "");
  write_file(worktree / "README", "hi\n");
  write_file(worktree / "node_modules" / "p.js", "");
  view->panels.session_changes[session] = {{"M", "src/a.rs", 1, 0}, {"?", "README", 1, 0}};

  win->draw();
  // The first frame reads nothing itself: the root's listing is on its way.
  ASSERT_TRUE(view->panels.dir_listings.contains(dir_key(worktree)));
  settle();
  EXPECT_EQ(row_texts("src"), (std::vector<std::string>{"▸", "\uf07b", "src", "•"}));
  EXPECT_EQ(row_texts("README"), (std::vector<std::string>{"", "\uf15b", "README", "A"}));
  EXPECT_FALSE(row("node_modules").has_value());
  EXPECT_FALSE(row("src/a.rs").has_value());

  click_row("src");
  settle();
  EXPECT_TRUE(view->panels.expanded_dirs.contains(dir_key(worktree / "src")));
  EXPECT_EQ(row_texts("src").front(), "▾");
  EXPECT_EQ(row_texts("src/a.rs"), (std::vector<std::string>{"", "\uf15b", "a.rs", "M"}));
  // Inside the folder, its folder comes before its file.
  EXPECT_LT(row("src/lib")->bounds.top(), row("src/a.rs")->bounds.top());
  EXPECT_LT(row("src")->bounds.top(), row("src/lib")->bounds.top());

  // A file made behind the tree's back shows after the refresh control, not before.
  write_file(worktree / "src" / "b.rs", "");
  click_row("src");
  click_row("src");
  settle();
  EXPECT_FALSE(row("src/b.rs").has_value());
  win->click("files-refresh");
  settle();
  EXPECT_TRUE(row("src/b.rs").has_value());

  click_row("src");
  settle();
  EXPECT_FALSE(row("src/a.rs").has_value());
  EXPECT_FALSE(view->panels.expanded_dirs.contains(dir_key(worktree / "src")));
}

TEST_F(Tree, OpenDirUnfoldsTheFolderWhateverItsSpelling) {
  write_file(worktree / "docs" / "guide.md", "");
  EXPECT_EQ(action("open_dir docs/"), "ok");
  settle();
  EXPECT_TRUE(row("docs/guide.md").has_value());
  EXPECT_EQ(view->switches.right_tab, view::RightTab::Files);
}

TEST_F(Tree, AtMostSixHundredEntriesInSortedOrderAndNothingAfterThem) {
  for (int i = 0; i < 10000; ++i) std::ofstream(worktree / fmt::format("f{:05}", i)).put('x');
  fs::create_directories(worktree / "zz-last");
  write_file(worktree / "zz-last" / "inner", "");
  view->panels.expanded_dirs.insert(dir_key(worktree / "zz-last"));
  settle();

  std::vector<TreeRow> rows;
  size_t counter = 0;
  auto c = cx();
  collect_tree_rows(*view, worktree, 0, worktree, {}, counter, rows, c);
  ASSERT_EQ(rows.size(), kMaxTreeRows);
  // The folder sorts first and brings its child; then files up to the cap.
  EXPECT_EQ(rows[0].rel, "zz-last");
  EXPECT_EQ(rows[1].rel, "zz-last/inner");
  EXPECT_EQ(rows[2].rel, "f00000");
  EXPECT_EQ(rows.back().rel, "f00597");
  EXPECT_TRUE(row("f00000").has_value());
}

TEST_F(Tree, ClickingAFileThatIsGoneSaysSoInTheSession) {
  write_file(worktree / "soon-gone.txt", "");
  settle();
  fs::remove(worktree / "soon-gone.txt");
  click_row("soon-gone.txt");
  settle();
  ASSERT_FALSE(notes().empty());
  EXPECT_EQ(notes().back(), fmt::format("File not found: {}", (worktree / "soon-gone.txt").string()));
  EXPECT_FALSE(view->dialogs.editor);
}

TEST_F(Tree, AListingThatLandsAfterAClearIsNotKept) {
  write_file(worktree / "a.txt", "");
  win->draw();
  auto first = view->panels.dir_listings.at(dir_key(worktree));
  clear_dir_cache(*view);
  settle();
  // The tree read the folder again; the listing asked for before the clear is nobody's.
  ASSERT_TRUE(view->panels.dir_listings.contains(dir_key(worktree)));
  EXPECT_NE(view->panels.dir_listings.at(dir_key(worktree)), first);
  EXPECT_TRUE(row("a.txt").has_value());
}

}  // namespace
}  // namespace vendrel::code::files
