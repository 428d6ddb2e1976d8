// What the code panels' tests share: a root view on an in-memory store with one session whose
// worktree is a temp folder, drawn in a headless window, and a small editor for the pane.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/action_reply.hpp"
#include "support/processes.hpp"
#include "support/test_env.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_term/pty.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::test {

// A stand-in editor named nano, so the pane sends it nano's quit key (Ctrl+X). It appends each
// argument on a line of args.txt beside itself, writes its pid to pid.txt, puts its terminal in
// raw mode and reads keys: Ctrl+X quits unless "e" made an unsaved edit ("s" saves it, and then
// writes "saved" into the file it was given). Each answer is printed on the screen. Each resize
// signal it gets adds a line to winch.txt (noted once the key being read has come).
inline std::filesystem::path write_fake_editor(const std::filesystem::path& dir) {
  std::filesystem::path script = dir / "nano";
  write_script(script, R"SH(here=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done >> "$here/args.txt"
echo $$ > "$here/pid.txt"
trap 'echo winch >> "$here/winch.txt"' WINCH
stty raw -echo
printf 'FAKE EDITOR\r\n'
dirty=0
while :; do
  k=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n')
  case "$k" in
    18) if [ "$dirty" = 0 ]; then exit 0; fi; printf 'Save modified buffer?\r\n' ;;
    65) dirty=1; printf 'EDITED\r\n' ;;
    73) dirty=0; printf 'saved\n' > "$1"; printf 'SAVED\r\n' ;;
    '') exit 1 ;;
  esac
done
)SH");
  return script;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PanelTest : public ::testing::Test {
 protected:
  PanelTest() {
    auto dir = vn::TempDir::create("vn-panels");
    EXPECT_TRUE(dir);
    tmp = std::move(*dir);
    worktree = tmp.path() / "wt";
    std::filesystem::create_directories(worktree);
    auto s = vn_core::store::Store::in_memory();
    EXPECT_TRUE(s);
    view = std::make_shared<view::AppView>(std::move(*s), std::chrono::steady_clock::now());
    auto& store = view->core.store;
    int64_t project = *store.add_project(worktree.string(), "wt", "");
    int64_t bot = *store.create_bot("Dev Bot", "engineer");
    session = *store.create_session(project, bot, "s", "t", "", "", worktree.string(), "claude");
    view->core.selected = session;
    win = std::make_unique<vn_ui::TestWindow>(app, view);
    win->resize({1600, 900});
  }
  ~PanelTest() override {
    // The view goes before the folders the pane's editor works in, and nothing of the editor's
    // process group outlives it (an editor wedged after the hang-up, a helper it started).
    std::optional<pid_t> editor;
    if (view && view->dialogs.editor && view->dialogs.editor->terminal)
      editor = view->dialogs.editor->terminal->process.child().pid();
    EXPECT_TRUE(close_window()) << "something still holds the view, and with it the pane's editor";
    if (editor) {
      EXPECT_TRUE(wait_for([&] { return vn_engine::testing::live_members(*editor).empty(); },
                           vn_term::pty::kHangupGrace + std::chrono::seconds(20)))
          << "the editor's process group outlived the view";
    }
  }

  // Closes the window, as quitting the workbench does, and lets go of the view: whether the view
  // is gone then (the app's window held it until now).
  bool close_window() {
    std::weak_ptr<view::AppView> held = view;
    if (win) win->window().request_close();
    win.reset();
    view.reset();
    return app.run_until([&] { return held.expired(); }, std::chrono::seconds(10));
  }

  vn_ui::Context cx() { return vn_ui::Context(app.app(), &win->window(), view.get()); }
  // Runs one UI action as the control socket does.
  std::string action(std::string_view line) {
    auto c = cx();
    return test::run_action(app, *view, line, c);
  }
  void redraw() {
    cx().notify();
    win->draw();
  }
  // Draws until `done` holds (the pane's terminal and background work move in real time);
  // false when `limit` passes first.
  // The limit is generous: a real editor can take seconds to start on a busy machine, and only
  // a failing test waits it out.
  bool draw_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      win->draw();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The session's messages' texts, in order.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    if (auto messages = view->core.store.messages(session)) {
      for (const auto& m : *messages) out.push_back(m.body.is_object() ? m.body.value("text", "") : "");
    }
    return out;
  }

  vn::TempDir tmp;
  std::filesystem::path worktree;
  int64_t session = 0;
  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
};

}  // namespace vendrel::test
