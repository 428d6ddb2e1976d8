// The editor pane with editors on real terminals: a small stand-in that records its arguments and
// quits on its key, and the real nano and micro. Opening, refusing, closing, and the rule that an
// editor holding unsaved edits is asked to quit and never killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "support/code_panels.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/code/file_tree.hpp"
#include "vn_base/process.hpp"

namespace vendrel::code::editor {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_file;

TEST(EditorRules, ImagesByExtensionInAnyCase) {
  const std::pair<std::string, bool> cases[] = {
      {"/w/a.png", true},   {"/w/a.PNG", true},      {"/w/a.JpEg", true}, {"/w/a.jpg", true},
      {"/w/a.gif", true},   {"/w/a.webp", true},     {"/w/a.svg", false}, {"/w/a.bmp", false},
      {"/w/.png", false},   {"/w/png", false},       {"/w/..", false},    {"/w/a.tar.png", true},
      {"/w/x.png/", false}, {"/w/a.png.txt", false},
  };
  for (const auto& [path, image] : cases) EXPECT_EQ(is_image_path(path), image) << path;
}

TEST(EditorRules, OnlyTheFirstEightThousandBytesDecideBinary) {
  auto dir = *vn::TempDir::create("vn-bin");
  auto with_zero_at = [&](size_t at, size_t size) {
    std::string bytes(size, 'a');
    if (at < size) bytes[at] = '\0';
    fs::path p = dir.path() / fmt::format("f{}-{}", at, size);
    write_file(p, bytes);
    return p;
  };
  const fs::path at_7999 = with_zero_at(7999, 9000);
  EXPECT_EQ(binary_refusal(at_7999), fmt::format("{} is a binary file, not text.", at_7999.string()));
  EXPECT_EQ(binary_refusal(with_zero_at(8000, 9000)), std::nullopt);
  EXPECT_EQ(binary_refusal(with_zero_at(0, 1)).has_value(), true);
  EXPECT_EQ(binary_refusal(with_zero_at(10, 0)), std::nullopt);     // empty
  EXPECT_EQ(binary_refusal(dir.path() / "missing"), std::nullopt);  // the editor says why
  EXPECT_EQ(binary_refusal(dir.path()), std::nullopt);              // a folder
  // A 64 MiB file with its only zero byte at the end is read no further than the probe.
  fs::path big = dir.path() / "big.log";
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << chunk;
    out.put('\0');
  }
  EXPECT_EQ(binary_refusal(big), std::nullopt);
}

TEST(EditorRules, EditorChoiceHintsAndQuitKeys) {
  auto micro_at = [](std::optional<std::string> where) { return [where] { return where; }; };
  struct Case {
    std::optional<std::string> vn_editor;
    std::optional<std::string> micro;
    EditorCommand command;
  };
  const Case cases[] = {
      {"code --wait", "micro", {"code", {"--wait", "/w/f"}}},
      {"  vim  ", std::nullopt, {"vim", {"/w/f"}}},
      {"   ", "micro", {"micro", {"-softwrap", "true", "-ruler", "true", "/w/f"}}},
      {"", std::nullopt, {"nano", {"/w/f"}}},
      {"bad\xff", std::nullopt, {"nano", {"/w/f"}}},
      {std::nullopt, "/opt/micro", {"/opt/micro", {"-softwrap", "true", "-ruler", "true", "/w/f"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_editor(c.vn_editor, micro_at(c.micro), "/w/f"), c.command)
        << c.vn_editor.value_or("(unset)");
  }

  const std::pair<std::string, std::string> hints[] = {
      {"micro", "Ctrl+S save · Ctrl+Q close"},
      {"/usr/local/bin/micro", "Ctrl+S save · Ctrl+Q close"},
      {"nano", "^O save · ^X close · install micro for Ctrl+S"},
      {"/usr/bin/nano", ""},
      {"vim", ""},
      {"icro", ""},
  };
  for (const auto& [program, hint] : hints) EXPECT_EQ(key_hint(program), hint) << program;

  EXPECT_EQ(quit_key("micro"), "\x11");
  EXPECT_EQ(quit_key("/usr/local/bin/micro"), "\x11");
  EXPECT_EQ(quit_key("/tmp/x/nano"), "\x18");
  EXPECT_EQ(quit_key("vim"), std::nullopt);
}

class Pane : public test::PanelTest {
 protected:
  void SetUp() override {
    bin = tmp.path() / "bin";
    fs::create_directories(bin);
    fake = test::write_fake_editor(bin);
    env.set("VN_EDITOR", fake.string());
  }
  EditorPane* pane() { return view->dialogs.editor.get(); }
  bool running() { return pane() && pane()->terminal; }
  // Whether the editor's screen shows `text`.
  bool shows(std::string_view text) {
    if (!running()) return false;
    auto lines = pane()->terminal->view->tail_lines(60);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  std::string screen() {
    std::string out;
    if (running()) {
      for (const auto& l : pane()->terminal->view->tail_lines(60)) out += l + "\n";
    }
    return out;
  }
  bool write_keys(std::string_view keys) {
    return running() && pane()->terminal->writer.write(keys) && pane()->terminal->writer.flush();
  }
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string text = read_text(bin / "args.txt");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  pid_t editor_pid() { return running() ? pane()->terminal->process.child().pid() : -1; }
  // Opens and waits for the editor's first screen.
  void open(const fs::path& file) {
    auto c = cx();
    open_path_in_editor(*view, session, file, c);
    ASSERT_TRUE(draw_until([&] { return shows("FAKE EDITOR"); })) << "the editor did not start";
  }

  test::ScopedEnv env;
  fs::path bin, fake;
};

TEST_F(Pane, AFileOpensInTheEditorWithItsBytesAndClosesWhenTheEditorQuits) {
  const std::string odd = "caf\xe9.txt";
  write_file(worktree / "src" / odd, "text\n");
  open(worktree / "src" / odd);
  EXPECT_EQ(args(), (std::vector<std::string>{(worktree / "src" / odd).string()}));
  EXPECT_EQ(pane()->terminal->program, fake.string());
  EXPECT_EQ(win->text("editor-title"), "src/caf\uFFFD.txt");
  EXPECT_EQ(win->text("editor-hint"), "");  // a path to an editor has no hint
  EXPECT_TRUE(win->exists("editor-term"));
  auto events = view->core.store.events(session);
  ASSERT_TRUE(events && !events->empty());
  EXPECT_EQ(events->back().text, fmt::format("Opened {}/src/caf\uFFFD.txt in the editor", worktree.string()));

  const pid_t pid = editor_pid();
  view->panels.dir_listings["/sentinel"] = std::make_shared<code::files::DirListing>();
  win->click("editor-close");
  ASSERT_TRUE(draw_until([&] { return !view->dialogs.editor; }));
  EXPECT_FALSE(win->exists("editor-pane"));
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(pid); }, std::chrono::seconds(5)));
  // Closing read the session's changes again, which empties the tree's listings.
  EXPECT_FALSE(view->panels.dir_listings.contains("/sentinel"));
}

TEST_F(Pane, UnsavedEditsKeepTheEditorAndWhatWasToOpenWaits) {
  write_file(worktree / "a.txt", "original\n");
  write_file(worktree / "b.txt", "other\n");
  open(worktree / "a.txt");
  const pid_t pid = editor_pid();
  ASSERT_TRUE(write_keys("e"));
  ASSERT_TRUE(draw_until([&] { return shows("EDITED"); }));

  // Resize signals so far (the pane's first layout may send one): the reminders of the pane's
  // size are not among them yet, and none comes once the editor is asked to quit.
  const std::string winches = read_text(bin / "winch.txt");

  // The reply waits for the file to open; it does not, so it says so once the wait is over.
  auto reply = std::make_shared<std::optional<std::string>>();
  {
    auto c = cx();
    app::actions::run_ui_action(*view, "open_file b.txt", c, test::reply_into(reply));
  }
  ASSERT_TRUE(draw_until([&] { return shows("Save modified buffer?"); }));
  EXPECT_TRUE(pane()->quitting);
  EXPECT_EQ(*reply, std::nullopt);
  app.advance(kQuitWait);
  win->draw();
  EXPECT_EQ(*reply, std::optional<std::string>(test::kUnanswered));
  // Still the first file's editor, alive, with its edits; the second file did not open.
  ASSERT_TRUE(running());
  EXPECT_EQ(editor_pid(), pid);
  EXPECT_FALSE(test::process_gone(pid));
  EXPECT_EQ(pane()->terminal->path, worktree / "a.txt");
  EXPECT_EQ(win->text("editor-notice"),
            "nano is still open, maybe with unsaved edits: save or discard them there, then quit it.");
  EXPECT_EQ(args(), (std::vector<std::string>{(worktree / "a.txt").string()}));

  // The same for the close button and for a diff.
  win->click("editor-close");
  app.advance(kQuitWait);
  EXPECT_EQ(action("file_diff work a.txt"), "ok");
  app.advance(kQuitWait);
  win->draw();
  EXPECT_TRUE(running());
  EXPECT_FALSE(view->dialogs.open_diff);
  EXPECT_EQ(read_text(worktree / "a.txt"), "original\n");

  // Saved, it quits when asked; the pane empties.
  ASSERT_TRUE(write_keys("s"));
  ASSERT_TRUE(draw_until([&] { return shows("SAVED"); }));
  EXPECT_EQ(read_text(bin / "winch.txt"), winches);
  win->click("editor-close");
  ASSERT_TRUE(draw_until([&] { return !view->dialogs.editor; }));
  EXPECT_EQ(read_text(worktree / "a.txt"), "saved\n");
}

TEST_F(Pane, WhatTheEditorLeavesRunningGoesWithTheView) {
  // An editor that takes the hang-up and runs on, as one wedged in its own shutdown does, with a
  // helper it started in its group that ignores it too.
  test::write_script(bin / "stuck", R"SH(trap '' HUP
sleep 300 &
echo $! > "$(dirname "$0")/helper.txt"
printf 'STUCK EDITOR\r\n'
while :; do sleep 1; done
)SH");
  env.set("VN_EDITOR", (bin / "stuck").string());
  write_file(worktree / "a.txt", "a\n");
  auto c = cx();
  open_path_in_editor(*view, session, worktree / "a.txt", c);
  ASSERT_TRUE(draw_until([&] { return shows("STUCK EDITOR"); }));
  const pid_t editor = editor_pid();
  const pid_t helper = std::stoi(read_text(bin / "helper.txt"));
  ASSERT_FALSE(test::process_gone(helper));

  ASSERT_TRUE(close_window());
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(editor) && test::process_gone(helper); },
                             vn_term::pty::kHangupGrace + std::chrono::seconds(20)))
      << "editor " << (test::process_gone(editor) ? "gone" : "running") << ", helper "
      << (test::process_gone(helper) ? "gone" : "running");
}

TEST_F(Pane, ASecondFileReplacesAQuitEditor) {
  write_file(worktree / "a.txt", "a\n");
  write_file(worktree / "b.txt", "b\n");
  open(worktree / "a.txt");
  const pid_t first = editor_pid();
  auto c = cx();
  open_path_in_editor(*view, session, worktree / "b.txt", c);
  ASSERT_TRUE(draw_until(
      [&] { return running() && pane()->terminal->path == worktree / "b.txt" && shows("FAKE EDITOR"); }));
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(first); }, std::chrono::seconds(5)));
  EXPECT_EQ(args(), (std::vector<std::string>{(worktree / "a.txt").string(), (worktree / "b.txt").string()}));
  EXPECT_EQ(win->text("editor-title"), "b.txt");
}

TEST_F(Pane, RefusalsBecomeTheSessionsNotesAndStartNothing) {
  std::string bytes = "MZ";
  bytes.push_back('\0');
  write_file(worktree / "tool.bin", bytes);
  auto c = cx();
  open_path_in_editor(*view, session, worktree / "tool.bin", c);
  ASSERT_TRUE(draw_until([&] { return !view->dialogs.editor && !notes().empty(); }));
  EXPECT_EQ(notes().back(), fmt::format("Could not open the editor: {}/tool.bin is a binary file, not text.",
                                        worktree.string()));
  EXPECT_FALSE(fs::exists(bin / "args.txt"));

  // An editor that cannot start says why, in the same place.
  env.set("VN_EDITOR", (bin / "no-such-editor").string());
  write_file(worktree / "t.txt", "t\n");
  // Asked through the control socket, the reply says it instead of a note.
  const std::string reply = action("open_file t.txt");
  EXPECT_TRUE(reply.starts_with("error spawn shell: ")) << reply;
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_FALSE(view->dialogs.editor);

  view->core.selected.reset();
  EXPECT_EQ(action("open_file t.txt"), "error no session");
}

TEST_F(Pane, AnImageIsShownScaledToFitWithoutAnEditorAndOpensInTheDesktopsViewer) {
  auto convert = vn::process::run(
      vn::process::Command({"convert", "-size", "4000x1000", "xc:red", (worktree / "wide.PNG").string()}));
  ASSERT_TRUE(convert && convert->status.success());
  auto c = cx();
  open_editor(*view, session, worktree / "wide.PNG", c);
  win->draw();
  ASSERT_TRUE(view->dialogs.editor_image);
  EXPECT_FALSE(view->dialogs.editor);
  EXPECT_EQ(win->text("editor-title"), "wide.PNG");
  EXPECT_EQ(win->text("image-open"), "open ↗");
  auto body = win->bounds("image-body");
  auto image = win->bounds("image-preview");
  EXPECT_GE(image.left(), body.left());
  EXPECT_LE(image.right(), body.right());
  EXPECT_GE(image.top(), body.top());
  EXPECT_LE(image.bottom(), body.bottom());
  EXPECT_FALSE(fs::exists(bin / "args.txt"));

  // "open ↗" hands the image to the desktop's opener (a stand-in here that records it).
  test::write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened.txt\"\n");
  env.set("PATH", fmt::format("{}:{}", bin.string(), vn::env_var("PATH").value_or("/usr/bin:/bin")));
  win->click("image-open");
  EXPECT_TRUE(
      test::wait_for([&] { return read_text(bin / "opened.txt") == (worktree / "wide.PNG").string() + "\n"; },
                     std::chrono::seconds(10)))
      << read_text(bin / "opened.txt");

  // An image outside the worktree is named by its whole path; closing empties the pane.
  const fs::path outside = tmp.path() / "elsewhere.gif";
  open_editor(*view, session, outside, c);
  win->draw();
  EXPECT_EQ(win->text("editor-title"), outside.string());
  win->click("editor-close");
  win->draw();
  EXPECT_FALSE(win->exists("editor-pane"));
  EXPECT_FALSE(view->dialogs.editor_image);
}

// The real editors: typing makes an unsaved edit; asked to quit, twice, they keep it and run on.
class RealEditor : public Pane, public ::testing::WithParamInterface<std::optional<std::string>> {
 protected:
  // The editor draws for the pane's size, its last row included (nano's key help, micro's
  // status line), once reminded of it; and it has taken a key sent after the reminders, one that
  // only shows where the cursor is (nano's ^C, micro's End), sent again until it shows. A key
  // that comes while the editor still handles the reminders' resize is lost (nano), and a quit
  // key then wedges micro in its own shutdown, where it never ends.
  bool ready() {
    app.advance(kResizeNudge * 5);
    const bool nano = GetParam().has_value();
    if (!draw_until([&] { return shows(nano ? "^X Exit" : "| unix |"); }, std::chrono::seconds(5)))
      return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!write_keys(nano ? "\x03" : "\x1bOF")) return false;
      if (draw_until([&] { return shows(nano ? "[ line " : "(1,14)"); }, std::chrono::seconds(2)))
        return true;
    }
    return false;
  }
};

TEST_P(RealEditor, KeepsUnsavedEditsWhenAskedToQuit) {
  env.set("VN_EDITOR", GetParam());
  env.set("HOME", tmp.path().string());
  env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  write_file(worktree / "notes.txt", "original line\n");
  auto c = cx();
  open_path_in_editor(*view, session, worktree / "notes.txt", c);
  ASSERT_TRUE(draw_until([&] { return shows("original line"); })) << "the editor did not show the file";
  const std::string program = pane()->terminal->program;
  ASSERT_TRUE(ready()) << program << ":\n" << screen();
  // micro found on the search path runs by its bare name; nano as VN_EDITOR names it. Each has
  // its key hint.
  EXPECT_EQ(program, GetParam() ? "nano" : "micro");
  EXPECT_EQ(win->text("editor-hint"),
            GetParam() ? "^O save · ^X close · install micro for Ctrl+S" : "Ctrl+S save · Ctrl+Q close");
  EXPECT_EQ(quit_key(program).has_value(), true) << program;
  // An editor still setting up its terminal may drop keys typed at once: type until they show.
  bool typed = false;
  for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
    ASSERT_TRUE(write_keys("XYZ"));
    typed = draw_until([&] { return shows("XYZ"); }, std::chrono::seconds(2));
  }
  ASSERT_TRUE(typed) << program << ":\n" << screen();
  const pid_t pid = editor_pid();

  // Asked to quit, the editor asks whether to save. (A key that comes while it still redraws
  // after taking the edit can be dropped: asking again is what the close button does.)
  bool asked = false;
  for (int attempt = 0; attempt < 5 && !asked; ++attempt) {
    auto cc = cx();
    close_editor(*view, cc);
    asked = draw_until([&] { return shows("Save modified buffer") || shows("Save changes"); },
                       std::chrono::seconds(3));
    app.advance(kQuitWait);
  }
  ASSERT_TRUE(asked) << program << ":\n" << screen();
  for (int ask = 0; ask < 2; ++ask) {
    if (ask == 1) {
      // Asked again at that question, it runs on too.
      auto cc = cx();
      close_editor(*view, cc);
      EXPECT_FALSE(test::wait_for([&] { return test::process_gone(pid); }, std::chrono::seconds(1)))
          << program;
      app.advance(kQuitWait);
    }
    win->draw();
    ASSERT_TRUE(running()) << program << " ask " << ask;
    EXPECT_FALSE(test::process_gone(pid)) << program << " ask " << ask;
    EXPECT_TRUE(pane()->notice.has_value()) << program;
    EXPECT_EQ(read_text(worktree / "notes.txt"), "original line\n") << program;
  }
  EXPECT_TRUE(shows("XYZ")) << program;
}

TEST_P(RealEditor, QuitsOnItsKeyWithoutEditsAndThePaneEmpties) {
  env.set("VN_EDITOR", GetParam());
  env.set("HOME", tmp.path().string());
  env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  write_file(worktree / "notes.txt", "original line\n");
  EXPECT_EQ(action("open_file notes.txt"), "ok");
  ASSERT_TRUE(draw_until([&] { return shows("original line"); }));
  ASSERT_TRUE(ready()) << screen();
  const pid_t pid = editor_pid();
  // Settled after its resize, the editor quits on the first press of the close button.
  win->click("editor-close");
  ASSERT_TRUE(draw_until([&] { return !view->dialogs.editor; })) << screen();
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(pid); }, std::chrono::seconds(5)));
  EXPECT_EQ(read_text(worktree / "notes.txt"), "original line\n");
}

INSTANTIATE_TEST_SUITE_P(NanoAndMicro, RealEditor,
                         ::testing::Values(std::optional<std::string>("nano"), std::nullopt),
                         [](const auto& info) {
                           return info.param ? std::string("nano") : std::string("micro");
                         });

}  // namespace
}  // namespace vendrel::code::editor
