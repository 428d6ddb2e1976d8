// The editor pane beside the workspace page: a text editor on a terminal, an image, or one file's
// diff (diff_pane.hpp). Opening a file checks it on the background pool (images are shown, files
// with a zero byte in their first 8,000 bytes refused) and starts the editor (`VN_EDITOR`, else
// micro, else nano) on a terminal of its own.
//
// A running editor is never killed to make room: closing the pane, or opening something else in
// it, asks the editor to quit with its own quit key and waits for it. An editor that is still
// running after that (its file has unsaved edits) keeps the pane, which says so, and what was to
// be opened is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/terminal/terminal.hpp"
#include "vn_base/json.hpp"
#include "vn_term/pty.hpp"
#include "vn_term/view.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::code::editor {

// The editor running in the pane.
struct EditorTerminal {
  // What the header names: the file being edited.
  std::filesystem::path path;
  // The program exactly as started: it picks the key hint and the quit key.
  std::string program;
  vn_ui::Entity<vn_term::view::TerminalView> view;
  vn_term::pty::PtySession process;
  terminal::SharedPtyWriter writer;
  int64_t session = 0;
};

// What runs on the main thread once the pane is empty.
using AfterClose = std::function<void(view::AppView&, vn_ui::Context&)>;

// The pane's editor slot (the view's `dialogs.editor`): a file being checked before its editor
// starts, or the editor itself and where asking it to quit stands.
struct EditorPane {
  std::optional<EditorTerminal> terminal;
  // The editor was sent its quit key and has not ended yet; the request's number.
  bool quitting = false;
  uint64_t quit_request = 0;
  // The opening that waits for the editor to end.
  AfterClose then;
  // Shown in the header: the editor did not quit when asked.
  std::optional<std::string> notice;
};

// How long an editor asked to quit has before the pane gives up and says it still runs.
inline constexpr std::chrono::milliseconds kQuitWait{3000};
// The editor's terminal.
inline constexpr uint16_t kEditorCols = 90;
inline constexpr uint16_t kEditorRows = 40;
// When an editor is reminded of its terminal's size after its start (and again five times later).
inline constexpr std::chrono::milliseconds kResizeNudge{300};
// How many leading bytes the binary test reads.
inline constexpr size_t kBinaryProbe = 8000;

// Whether the last name's extension (after its last ".", a leading "." not counting) is png,
// jpg, jpeg, gif or webp in any ASCII case.
bool is_image_path(const std::filesystem::path& path);

// Reads at most kBinaryProbe bytes: the error "{} is a binary file, not text." when they hold a
// zero byte; nothing when they do not or the file cannot be read (the editor then says why).
std::optional<std::string> binary_refusal(const std::filesystem::path& path);

// The program and its arguments, the file last.
struct EditorCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const EditorCommand&) const = default;
};

// `vn_editor` (VN_EDITOR) when set, valid UTF-8 and not blank: its words, the first the program;
// else micro ("-softwrap true -ruler true") when `find_micro` gives where it is; else nano.
EditorCommand choose_editor(const std::optional<std::string>& vn_editor,
                            const std::function<std::optional<std::string>()>& find_micro,
                            const std::string& file_arg);

// Where micro is: the resources' bin/micro, /usr/local/bin/micro, else "micro" when `sh -c
// 'command -v micro'` finds it. Runs a process: off the main thread.
std::optional<std::string> find_micro();

// The header's key hint for the program: micro's, nano's, or "" for anything else.
std::string key_hint(std::string_view program);
// The key that makes the program quit (Ctrl+Q for micro, Ctrl+X for nano); none for editors
// whose quit key is not known.
std::optional<std::string> quit_key(std::string_view program);

// What opening a file came to: shown (the image, or the editor started), or the refusal or
// failed start.
using EditorOpened =
    std::function<void(view::AppView&, const std::expected<void, std::string>&, vn_ui::Context&)>;

// Opens `path` in the pane for the session: closes what the pane shows first (see above), then
// shows an image, or checks the file and starts the editor. The outcome goes to `on_done` on the
// main thread. An opening given up first (the editor in the pane stays open, or the pane was
// closed or given another file while this one was checked) never calls it.
void open_editor(view::AppView& view, int64_t session_id, const std::filesystem::path& path,
                 vn_ui::Context& cx, EditorOpened on_done = {});

// A file row or a clicked path: "File not found: {}" when it is gone, else `open_editor` with
// "Could not open the editor: {}" as the session's note on a refusal.
void open_path_in_editor(view::AppView& view, int64_t session_id, const std::filesystem::path& path,
                         vn_ui::Context& cx);

// The edit buttons: opens the session's worktree joined with `rel`; failures are dropped.
void open_in_editor(view::AppView& view, int64_t session_id, const std::string& rel, vn_ui::Context& cx);

// Empties the pane: the diff and image go at once; a running editor is asked to quit and the pane
// empties when it has (its session's changed files are then read again). `then` runs once the
// pane is empty, and not at all when the editor stays.
void close_editor(view::AppView& view, vn_ui::Context& cx, AfterClose then = {});

// The close button.
void on_close_click(view::AppView& view, vn_ui::Context& cx);
// The editor's terminal has ended: the pane empties when `ended` is still its editor.
void on_editor_exit(view::AppView& view, const vn_term::view::TerminalView* ended, vn_ui::Context& cx);

// The pane frame's parts, shared by its kinds.
vn_ui::Element pane_frame(vn_ui::Element header, vn_ui::Element body);
vn_ui::Element pane_header();
vn_ui::Element pane_title(std::string title);
vn_ui::Element close_button(view::AppView& view, vn_ui::Context& cx);
// A path as the header shows it: relative to the session's worktree when it lies inside, else
// whole; invalid UTF-8 replaced.
std::string title_for(const view::AppView& view, int64_t session_id, const std::filesystem::path& path);

// The pane for the workspace page: the diff, else the image, else the editor; nothing when empty.
std::optional<vn_ui::Element> render_editor_pane(view::AppView& view, vn_ui::Context& cx);
// Whether `render_editor_pane` draws a pane.
bool pane_shown(const view::AppView& view);

// What the state document says of the pane: null when empty, else its kind and what it shows
// (for the editor, the last 12 non-empty lines of its screen too).
vn::Json editor_state_json(const view::AppView& view);

}  // namespace vendrel::code::editor
