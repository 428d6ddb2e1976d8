// The code panels in the running workbench, driven through the control socket: a folder of the
// Files tab opened, a file in the editor pane (a stand-in editor that records what it was given),
// a staged diff in its place once the editor has quit, the pane closed, a binary file refused;
// screenshots of the Files tab with the editor and with the diff.
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_fixture.hpp"
#include "support/app_state.hpp"
#include "support/code_panels.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// The repository and the stand-in editor live as long as the test file's app.
const vn::TempDir& folder() {
  static vn::TempDir dir = *vn::TempDir::create("vn-code-e2e");
  return dir;
}
fs::path repo() {
  return folder().path() / "shop";
}
fs::path bin() {
  return folder().path() / "bin";
}

void git_ok(std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid"});
  auto out = vn_git::git(repo(), args);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
}

class FilesPanel : public AppTest<FilesPanel> {
 public:
  static AppOptions app_options() {
    fs::create_directories(repo() / "src");
    git_ok({"init", "-q", "-b", "main"});
    write_file(repo() / "README.md", "# Shop\n");
    write_file(repo() / "src" / "a.txt", "one\n");
    write_file(repo() / "src" / "b.txt", "bee\n");
    git_ok({"add", "-A"});
    git_ok({"commit", "-q", "-m", "first"});
    write_file(repo() / "src" / "a.txt", "two\n");
    git_ok({"add", "src/a.txt"});
    std::string bytes =
        "\x7f"
        "ELF";
    bytes.push_back('\0');
    write_file(repo() / "tool.bin", bytes);
    fs::create_directories(bin());
    const fs::path editor = write_fake_editor(bin());
    return {.seed =
                [](vn_core::store::Store& store) {
                  auto project = store.add_project(repo(), "shop", "main");
                  auto bot = store.create_bot("Dev Bot", "engineer");
                  ASSERT_TRUE(project && bot);
                  ASSERT_TRUE(store.create_session(*project, *bot, "Price list", "t", "main", "main", repo(),
                                                   "claude"));
                },
            .env = {{"VN_EDITOR", editor.string()}}};
  }
};

TEST_F(FilesPanel, FileEditorDiffAndCloseThroughTheSocket) {
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ((*state)["sessions"].size(), 1u);
  const int64_t session = (*state)["sessions"][0]["id"].get<int64_t>();
  EXPECT_EQ((*state)["editor"], nullptr);
  EXPECT_EQ(ask("action file_diff staged src/a.txt"), "error usage: file_diff work|staged|<sha> <path>");

  EXPECT_EQ(ask(fmt::format("action select_session {}", session)), "ok");
  EXPECT_EQ(ask("action open_dir src"), "ok");
  EXPECT_EQ(ask("action open_file README.md"), "ok");
  const std::string readme = (repo() / "README.md").string();
  // The reply came once the file was checked and its editor started.
  auto started = app().state();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE((*started)["editor"].is_object()) << started->dump();
  EXPECT_EQ((*started)["editor"]["kind"], "editor");
  EXPECT_EQ((*started)["editor"]["path"], readme);
  auto editing = app().wait_until([&](const vn::Json& s) {
    return s["editor"].is_object() && s["editor"]["kind"] == "editor" &&
           has_event(s, fmt::format("Opened {} in the editor", readme)) &&
           s["editor"]["tail"].dump().find("FAKE EDITOR") != std::string::npos;
  });
  ASSERT_TRUE(editing) << editing.error();
  EXPECT_EQ((*editing)["editor"]["path"], readme);
  EXPECT_EQ((*editing)["editor"]["program"], (bin() / "nano").string());
  EXPECT_EQ((*editing)["editor"]["running"], true);
  ASSERT_TRUE(
      wait_for([&] { return read_text(bin() / "args.txt") == readme + "\n"; }, std::chrono::seconds(10)))
      << read_text(bin() / "args.txt");
  EXPECT_TRUE(app().screenshot(app().artifact_dir() / "code_panels_files_editor.png"));

  // The diff takes the pane once the editor has quit on its key.
  EXPECT_EQ(ask("action file_diff staged src/a.txt"), "ok");
  auto diff = app().wait_until([](const vn::Json& s) {
    return s["editor"].is_object() && s["editor"]["kind"] == "diff" && s["editor"]["loading"] == false;
  });
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ((*diff)["editor"]["path"], "src/a.txt");
  EXPECT_EQ((*diff)["editor"]["source"], "staged");
  EXPECT_EQ((*diff)["editor"]["empty"], false);
  EXPECT_TRUE(app().screenshot(app().artifact_dir() / "code_panels_files_diff.png"));

  EXPECT_EQ(ask("action close_editor"), "ok");
  auto closed = app().wait_until([](const vn::Json& s) { return s["editor"].is_null(); });
  ASSERT_TRUE(closed) << closed.error();

  // A binary file is refused once it has been checked off the window's thread: the reply waits
  // for that and says why.
  EXPECT_EQ(ask("action open_file tool.bin"),
            fmt::format("error {} is a binary file, not text.", (repo() / "tool.bin").string()));
  auto refused = app().state();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->at("editor").is_null());
  EXPECT_EQ(read_text(bin() / "args.txt"), readme + "\n");
}

}  // namespace
}  // namespace vendrel::test
