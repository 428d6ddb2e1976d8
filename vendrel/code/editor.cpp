/*
 * Runs the editor pane: decides how a path is shown, starts a terminal editor and gets it to leave
 * before something else takes its place. Openings pass through `close_editor`, whose continuation
 * `start_opening` sets an image, or checks the file in the background and then calls
 * `start_terminal` on the main thread. The view's dialogs hold the shared state: a diff, an image
 * and one `EditorPane`. Delayed callbacks compare themselves with that slot before acting. An
 * editor's end is noticed by its exit callback, the quit deadline or the next close, and the first
 * of them empties the slot through `finish_close`.
 */
#include "vendrel/code/editor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/diff_pane.hpp"
#include "vendrel/code/file_tree.hpp"
#include "vendrel/view/watch.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"
#include "vn_core/paths.hpp"

namespace vendrel::code::editor {

namespace fs = std::filesystem;

namespace {

using view::AppView;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

constexpr uint32_t kPaneBg = 0x0b0c0e;
constexpr uint32_t kHeaderBg = 0x0e1013;
constexpr uint32_t kBorder = 0x1c1f24;
constexpr std::string_view kFileIcon = "\uf15b";

// How long the shell may take to say whether micro is on the search path.
constexpr std::chrono::seconds kLookupLimit{10};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded and other bytes compare as they are, so the result does not depend on
    // the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The last name of a program text ("/usr/bin/nano" -> "nano").
std::string_view base_name(std::string_view program) {
  size_t slash = program.rfind('/');
  // A text ending in "/" gives an empty name.
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

// The words of `text` split on runs of white space.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    // `next_char` moves `pos` past the whole character, so its start is kept first: in "nano -l"
    // the space is at 4 and the word is the four bytes before it. Quotes have no special meaning
    // and do not hold words together.
    size_t at = pos;
    bool space = vn::is_white_space(vn::next_char(text, pos));
    if (space && in_word) {
      out.emplace_back(text.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  // A word that runs to the end has no space after it to close it.
  if (in_word) out.emplace_back(text.substr(start));
  return out;
}

// The pane empties: the ended editor's record goes, its session's changes are read again, and
// what waited for the pane runs.
void finish_close(AppView& v, vn_ui::Context& cx) {
  // Moving the pointer out empties the slot before anything else happens: a second call finds null
  // and returns, so `then` cannot run twice for one pane.
  auto pane = std::move(v.dialogs.editor);
  if (!pane) return;
  AfterClose then = std::move(pane->then);
  if (pane->terminal) {
    // Read before the reset, which destroys the record that holds it.
    const int64_t session = pane->terminal->session;
    pane->terminal.reset();
    view::refresh_session_changes(v, session, cx);
  }
  cx.notify();
  // Last, because it may open something new in the slot that was just emptied.
  if (then) then(v, cx);
}

// The editor was asked to quit `request` ago: gone, the pane empties; still there, it keeps the
// pane and the pane says why.
void quit_deadline(AppView& v, const std::weak_ptr<EditorPane>& weak, uint64_t request, vn_ui::Context& cx) {
  // The timer is not cancelled when the editor ends, so it acts only for the pane still in the
  // slot and for the request that set it. The weak pointer keeps a waiting timer from holding a
  // closed pane alive.
  auto pane = weak.lock();
  if (!pane || v.dialogs.editor != pane || !pane->terminal || !pane->quitting ||
      pane->quit_request != request)
    return;
  // The process can have ended before its exit callback has had its turn. The pane is closed here,
  // and that callback then finds its editor gone from the slot and returns.
  if (pane->terminal->process.child().try_wait()) {
    finish_close(v, cx);
    return;
  }
  // The waiting opening is dropped, so quitting the editor later only empties the pane. With
  // `quitting` cleared, the next close sends the quit key again under a new number.
  pane->quitting = false;
  pane->then = nullptr;
  pane->notice =
      fmt::format("{} is still open, maybe with unsaved edits: save or discard them there, then quit it.",
                  base_name(pane->terminal->program));
  // The keyboard goes to the editor, where the user has to answer its prompt.
  cx.focus(pane->terminal->view->focus_handle());
  cx.notify();
}

// Starts the chosen editor on its terminal in the pane's slot.
std::expected<void, std::string> start_terminal(AppView& v, EditorPane& pane, int64_t session,
                                                const fs::path& path, const EditorCommand& command,
                                                vn_ui::Context& cx) {
  // A worktree removed from the disk: the editor would not even start in it.
  if (auto s = v.core.store.session(session); s && view::worktree_missing(*s)) {
    return std::unexpected(fmt::format("The worktree {} is gone.", vn::lossy_utf8(s->worktree.native())));
  }
  vn_term::pty::PtyConfig config;
  config.shell = command.program;
  config.args = command.args;
  config.env = {{"TERM", "xterm-256color"}};
  // A bare name such as "notes.txt" has an empty parent; the folder is then left at the config's
  // default.
  if (fs::path parent = path.parent_path(); !parent.empty()) config.cwd = parent;
  config.shell_integration = false;
  // `pane` is not touched until the `emplace` near the end, so each failure return leaves it
  // without a terminal and the caller can clear the slot.
  auto pty = vn_term::pty::PtySession::spawn(config, kEditorCols, kEditorRows);
  if (!pty) return std::unexpected(fmt::format("{:#}", pty.error()));
  auto reader = pty->take_reader();
  if (!reader) return std::unexpected(fmt::format("{:#}", reader.error()));
  auto writer = pty->take_writer();
  if (!writer) return std::unexpected(fmt::format("{:#}", writer.error()));
  // Shared because the view is given it and the pane's record keeps it too: `close_editor` sends
  // the quit key through the record's copy.
  terminal::SharedPtyWriter shared(std::make_unique<vn_term::pty::PtyWriter>(std::move(*writer)));

  auto term = terminal::create_terminal_view(cx, shared, std::move(*reader), pty->resizer(), nullptr);
  // The view reports the end from inside its drawing: the pane changes at the next turn.
  const vn_term::view::TerminalView* ended = term.get();
  // `ended` is only compared with the view in the slot, not followed, since that view may be gone
  // when the callback runs.
  auto exited =
      cx.on_main(&v, [ended](AppView& self, vn_ui::Context& ecx) { on_editor_exit(self, ended, ecx); });
  vn_ui::App* app = &cx.app();
  term->set_exit_callback([app, exited]() mutable { app->post([exited]() mutable { exited(); }); });
  cx.focus(term->focus_handle());
  // The view gives the terminal its real size once laid out. An editor that read the first size
  // and set up its resize handler only after that change would keep drawing for the old size,
  // with its prompts below the pane's last row: a second and a later nudge make it read the size
  // again (a resize signal is ignored by programs that do not handle it). None once the editor
  // has been sent its quit key: an editor can wedge in its own shutdown when a resize comes in
  // the middle of it (micro does), and would then never end.
  for (auto delay : {kResizeNudge, kResizeNudge * 5}) {
    auto nudge = cx.on_main(&v, [ended](AppView& self, vn_ui::Context&) {
      const auto& pane = self.dialogs.editor;
      if (pane && pane->terminal && pane->terminal->view.get() == ended && !pane->quitting) {
        (void)pane->terminal->process.child().signal(SIGWINCH);
      }
    });
    // With `kResizeNudge` at 300 ms the two run 0.3 and 1.5 seconds after the start. Each finds
    // the editor through the slot again, so one that was replaced meanwhile gets no signal.
    cx.after(delay, [nudge]() mutable { nudge(); });
  }
  agents::save_event(v, session, "link", fmt::format("Opened {} in the editor", vn::lossy_utf8(path.native())), cx);
  // The record takes over the view, the process and the writer, so `term`, `pty` and `shared` must
  // not be used after this. From here on the pane counts as shown.
  pane.terminal.emplace(
      EditorTerminal{path, command.program, std::move(term), std::move(*pty), std::move(shared), session});
  cx.notify();
  return {};
}

// Expects an empty pane, which holds because it runs as the continuation of `close_editor`.
void start_opening(AppView& v, int64_t session, const fs::path& path, EditorOpened on_done,
                   vn_ui::Context& cx) {
  // Tested before the binary check, which would refuse image files for the zero bytes they
  // commonly hold.
  if (is_image_path(path)) {
    v.dialogs.editor_image = std::make_pair(session, path.native());
    cx.notify();
    if (on_done) on_done(v, {}, cx);
    return;
  }
  // The slot is filled before the check starts, still without a terminal. This marks the opening
  // as under way, and a close or another opening cancels it by changing the slot.
  auto pane = std::make_shared<EditorPane>();
  v.dialogs.editor = pane;
  std::optional<std::string> vn_editor = vn::env_var("VN_EDITOR", false);
  cx.spawn_background(
      [path, vn_editor]() -> std::expected<EditorCommand, std::string> {
        // The file is tested first, so a refused one costs no search for an editor. `find_micro`
        // may wait for a shell for up to ten seconds, which is why both run in the background.
        if (auto refusal = binary_refusal(path)) return std::unexpected(*refusal);
        return choose_editor(vn_editor, find_micro, path.native());
      },
      cx.on_main(&v,
                 [pane, session, path, on_done = std::move(on_done)](
                     AppView& self, std::expected<EditorCommand, std::string> chosen, vn_ui::Context& mcx) {
                   // Closed, or replaced by another opening, while the file was being checked.
                   if (self.dialogs.editor != pane || pane->terminal) return;
                   // A refused file and a failed start end in the same value, so one path below
                   // handles both.
                   std::expected<void, std::string> started =
                       chosen ? start_terminal(self, *pane, session, path, *chosen, mcx)
                              : std::unexpected(chosen.error());
                   if (!started) {
                     // Cleared before `on_done` runs, which therefore sees an empty pane after a
                     // failure.
                     self.dialogs.editor.reset();
                     mcx.notify();
                   }
                   if (on_done) on_done(self, started, mcx);
                 }));
}

Element terminal_kind(AppView& v, EditorPane& pane, vn_ui::Context& cx) {
  const EditorTerminal& term = *pane.terminal;
  auto header =
      pane_header()
          .child(text(std::string(kFileIcon)).flex_none().font_mono().text_color(view::color::kDim))
          .child(pane_title(title_for(v, term.session, term.path)))
          .child(text(key_hint(term.program)).id("editor-hint").flex_none().text_xs().text_color(view::color::kDim));
  // This mark and the notice below do not show together: a quit request clears the notice before
  // it sets `quitting`, and the deadline clears `quitting` before it sets the notice.
  if (pane.quitting) {
    header.child(text("closing…").id("editor-quitting").flex_none().text_xs().text_color(view::color::kDim));
  }
  if (pane.notice) {
    header.child(
        text(*pane.notice).id("editor-notice").min_w(0).truncate().text_xs().text_color(view::color::kAmber));
  }
  header.child(close_button(v, cx));
  auto body = div()
                  .id("editor-term")
                  .flex_row()
                  .flex_1()
                  .min_h(0)
                  .child(div().flex_1().min_w(0).h_full().child(term.view));
  return pane_frame(std::move(header), std::move(body));
}

}  // namespace

bool is_image_path(const fs::path& path) {
  const std::string& s = path.native();
  std::string_view name = s;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A dot at 0 starts a hidden name, so ".png" is no image. ".." needs its own test because its
  // last dot is at 1. "shot.PNG" passes on with "PNG", and "photo." with an empty extension that
  // matches nothing.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  std::string_view ext = name.substr(dot + 1);
  static constexpr std::array<std::string_view, 5> kImages = {"png", "jpg", "jpeg", "gif", "webp"};
  for (auto e : kImages) {
    if (ascii_iequal(ext, e)) return true;
  }
  return false;
}

std::optional<std::string> binary_refusal(const fs::path& path) {
  // `O_NONBLOCK` keeps a named pipe without a writer from blocking the open, and `O_NOCTTY` keeps
  // a terminal device from becoming the controlling terminal.
  vn::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::array<char, kBinaryProbe> buf;
  size_t got = 0;
  // One read may return less than was asked for, so reading goes on until the buffer is full or
  // the file ends: a file of 20 bytes leaves `got` at 20.
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // a folder, a device: left to the editor
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The buffer is not initialised, so only the `got` bytes that were read may be searched. An
  // empty file holds no zero byte and counts as text.
  if (std::string_view(buf.data(), got).find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("{} is a binary file, not text.", vn::lossy_utf8(path.native()));
}

EditorCommand choose_editor(const std::optional<std::string>& vn_editor,
                            const std::function<std::optional<std::string>()>& find_micro_fn,
                            const std::string& file_arg) {
  if (vn_editor && vn::is_valid_utf8(*vn_editor)) {
    auto words = split_words(*vn_editor);
    if (!words.empty()) {
      // "nano -l" gives the program "nano" and the arguments "-l" and the file. The file is added
      // after the split, so a space in its name does not break it in two.
      EditorCommand c{words.front(), {words.begin() + 1, words.end()}};
      c.args.push_back(file_arg);
      return c;
    }
  }
  // Reached when VN_EDITOR gave no words, so the search, which may start a shell, is skipped when
  // the user has chosen. An empty function counts as not found.
  if (auto micro = find_micro_fn ? find_micro_fn() : std::nullopt) {
    return {*micro, {"-softwrap", "true", "-ruler", "true", file_arg}};
  }
  // Taken without looking whether it is installed.
  return {"nano", {file_arg}};
}

// Goes from cheap to costly: two file lookups come before a shell is started.
std::optional<std::string> find_micro() {
  if (auto bundled = vn_core::paths::resource_path("bin/micro")) return bundled->string();
  // With an error code a failed lookup counts as absent instead of throwing.
  std::error_code ec;
  if (fs::exists("/usr/local/bin/micro", ec)) return "/usr/local/bin/micro";
  // `command` is built into the shell, so it has to be run through `sh`.
  vn::process::Command sh({"sh", "-c", fmt::format("command -v {}", "micro")});
  sh.new_group = true;
  auto out = vn::process::run(std::move(sh), {.timeout = kLookupLimit});
  // The shell must have started, ended in time and reported success. The answer is the bare name,
  // not the path that the shell printed.
  if (out && !out->timed_out && out->status.success()) return "micro";
  return std::nullopt;
}

std::string key_hint(std::string_view program) {
  // Matches the ending because `find_micro` can return a full path such as "/usr/local/bin/micro".
  if (program.size() >= 5 && program.ends_with("micro")) return "Ctrl+S save · Ctrl+Q close";
  if (program == "nano") return "^O save · ^X close · install micro for Ctrl+S";
  return {};
}

std::optional<std::string> quit_key(std::string_view program) {
  std::string_view name = base_name(program);
  // Ctrl with a letter sends the letter's low five bits: Q is 0x51 and gives 0x11, X is 0x58 and
  // gives 0x18. The last name is compared, so a full path finds its key too.
  if (name == "micro") return std::string("\x11");
  if (name == "nano") return std::string("\x18");
  // `close_editor` then sends the program nothing and leaves quitting it to the user.
  return std::nullopt;
}

void open_editor(AppView& v, int64_t session_id, const fs::path& path, vn_ui::Context& cx,
                 EditorOpened on_done) {
  // The lambda is `mutable` because it moves `on_done` onwards, which is sound as a continuation
  // runs at most once. If the running editor stays, the lambda is dropped and `on_done` with it.
  close_editor(v, cx,
               [session_id, path, on_done = std::move(on_done)](AppView& self, vn_ui::Context& ccx) mutable {
                 start_opening(self, session_id, path, std::move(on_done), ccx);
               });
}

void open_path_in_editor(AppView& v, int64_t session_id, const fs::path& path, vn_ui::Context& cx) {
  std::error_code ec;
  // Tested before `open_editor`, so a missing file leaves what the pane shows in place.
  if (!fs::exists(path, ec)) {
    agents::add_system_message(v, session_id, fmt::format("File not found: {}", vn::lossy_utf8(path.native())),
                               cx);
    cx.notify();
    return;
  }
  open_editor(v, session_id, path, cx,
              [session_id](AppView& self, const std::expected<void, std::string>& opened, vn_ui::Context& ecx) {
                if (opened) return;
                agents::add_system_message(self, session_id, fmt::format("Could not open the editor: {}", opened.error()),
                                           ecx);
              });
}

void open_in_editor(AppView& v, int64_t session_id, const std::string& rel, vn_ui::Context& cx) {
  auto session = v.core.store.session(session_id);
  if (!session) return;
  // `rel` must be relative: joining an absolute path with `/` would replace the worktree.
  open_editor(v, session_id, session->worktree / rel, cx);
}

void close_editor(AppView& v, vn_ui::Context& cx, AfterClose then) {
  v.dialogs.open_diff.reset();
  v.dialogs.editor_image.reset();
  // A copy of the pointer, so the pane outlives the emptying of its slot in `finish_close`.
  auto pane = v.dialogs.editor;
  if (!pane || !pane->terminal || pane->terminal->process.child().try_wait()) {
    // Nothing runs: a file still being checked is not opened; an ended editor's record goes.
    if (pane) pane->then = std::move(then);
    // Both branches run `then` before this function returns: the first from the pane, where it has
    // just been stored, the second directly.
    if (pane) {
      finish_close(v, cx);
    } else {
      cx.notify();
      if (then) then(v, cx);
    }
    return;
  }
  EditorTerminal& term = *pane->terminal;
  auto key = quit_key(term.program);
  // Without a known key nothing is sent and no deadline is set. What was to be opened is dropped,
  // so once the user quits the editor the pane just empties.
  if (!key) {
    pane->then = nullptr;
    pane->notice = fmt::format("{} is still open: quit it there first, so that no unsaved edit is lost.",
                               base_name(term.program));
    cx.focus(term.view->focus_handle());
    cx.notify();
    return;
  }
  // The latest request is what opens once the editor has gone.
  pane->then = std::move(then);
  // While the editor is quitting, another close only replaces `then`. A second quit key would land
  // in whatever prompt the editor is showing, and the deadline stays as first set. Asking for file
  // A and then B during the wait opens only B.
  if (!pane->quitting) {
    pane->notice.reset();
    if (!term.writer.write(*key) || !term.writer.flush()) {
      // Its terminal is closing: the end is on its way and empties the pane.
      cx.notify();
      return;
    }
    // Set only after the key has gone out; it also stops the resize nudges of `start_terminal`.
    pane->quitting = true;
    const uint64_t request = ++pane->quit_request;
    std::weak_ptr<EditorPane> weak = pane;
    auto deadline = cx.on_main(
        &v, [weak, request](AppView& self, vn_ui::Context& dcx) { quit_deadline(self, weak, request, dcx); });
    cx.after(kQuitWait, [deadline]() mutable { deadline(); });
  }
  cx.notify();
}

// Has the two parameters that `cx.handler` is given in `close_button`, and passes no `then`, so
// nothing follows the close.
void on_close_click(AppView& v, vn_ui::Context& cx) {
  close_editor(v, cx);
}

void on_editor_exit(AppView& v, const vn_term::view::TerminalView* ended, vn_ui::Context& cx) {
  auto& pane = v.dialogs.editor;
  // The exit is posted and can arrive after the pane was emptied or given to another editor; both
  // cases end here.
  if (!pane || !pane->terminal || pane->terminal->view.get() != ended) return;
  // `pane` refers to the slot itself, which this call empties, so it must not be used afterwards.
  finish_close(v, cx);
}

// The header keeps its own height and the body takes the rest, which needs the body to ask for
// `flex_1` as the diff, image and terminal bodies do.
Element pane_frame(Element header, Element body) {
  return div()
      .id("editor-pane")
      .flex_col()
      .flex_1()
      .min_w(view::kEditorPaneMinWidth)
      .min_h(0)
      .border_l()
      .border_color(kBorder)
      .bg(kPaneBg)
      .child(std::move(header))
      .child(std::move(body));
}

Element pane_header() {
  return div()
      .id("editor-header")
      .flex_row()
      .flex_none()
      .items_center()
      .gap(8)
      .h(36)
      .px(12)
      .border_b()
      .border_color(kBorder)
      .bg(kHeaderBg)
      .whitespace_nowrap();
}

// Takes the free width, which pushes what follows it to the right, and may shrink to nothing, so a
// long title is cut before its fixed neighbours are.
Element pane_title(std::string title) {
  return text(std::move(title))
      .id("editor-title")
      .flex_1()
      .min_w(0)
      .truncate()
      .font_mono()
      .text_size(12.5f)
      .font_medium()
      .text_color(view::color::kText);
}

Element close_button(AppView& v, vn_ui::Context& cx) {
  return div()
      .id("editor-close")
      .flex_none()
      .px(6)
      .text_color(view::color::kDim)
      .cursor_pointer()
      .hover([](vn_ui::Style& s) { s.text_color(view::color::kText); })
      .on_click(cx.handler(&v, &on_close_click))
      .child(text("✕"));
}

std::string title_for(const AppView& v, int64_t session_id, const fs::path& path) {
  if (auto session = v.core.store.session(session_id); session && !session->worktree.empty()) {
    const std::string root = code::files::dir_key(session->worktree);
    const std::string full = code::files::dir_key(path);
    // The "/" after the root is required, or "/w/app2/x" would count as inside "/w/app". The root
    // "/" already ends in one and is exempt. A path equal to the root is not inside and is shown
    // whole.
    if (full.size() > root.size() && full.starts_with(root) && (root == "/" || full[root.size()] == '/')) {
      // For the root "/w/app" and the path "/w/app/src/a.c" the cut is at 6 + 1 = 7, which leaves
      // "src/a.c".
      return vn::lossy_utf8(std::string_view(full).substr(root == "/" ? 1 : root.size() + 1));
    }
  }
  return vn::lossy_utf8(path.native());
}

bool pane_shown(const AppView& v) {
  // An editor slot without a terminal is a file still being checked and does not count. These
  // conditions have to stay the same as those of `render_editor_pane`.
  return v.dialogs.open_diff || v.dialogs.editor_image || (v.dialogs.editor && v.dialogs.editor->terminal);
}

// `editor_state_json` tests the kinds in the same order, so the state names the kind that is
// drawn; change both together.
std::optional<Element> render_editor_pane(AppView& v, vn_ui::Context& cx) {
  if (v.dialogs.open_diff) return render_diff_kind(v, v.dialogs.open_diff, cx);
  if (v.dialogs.editor_image)
    return render_image_kind(v, v.dialogs.editor_image->first, v.dialogs.editor_image->second, cx);
  if (v.dialogs.editor && v.dialogs.editor->terminal) return terminal_kind(v, *v.dialogs.editor, cx);
  return std::nullopt;
}

vn::Json editor_state_json(const AppView& v) {
  if (const auto& d = v.dialogs.open_diff) {
    // "empty" is also true while loading, as the text arrives with git's answer, so it means
    // something only once "loading" is false.
    return vn::Json{{"kind", "diff"},          {"session", d->session},
                    {"path", d->path.label()}, {"source", source_label(d->source)},
                    {"loading", d->loading},   {"empty", vn::trim(d->text).empty()}};
  }
  if (const auto& img = v.dialogs.editor_image) {
    return vn::Json{{"kind", "image"}, {"session", img->first}, {"path", vn::lossy_utf8(img->second)}};
  }
  if (const auto& pane = v.dialogs.editor) {
    // Reported although no pane is drawn yet, which tells an opening under way from an empty pane.
    if (!pane->terminal) return vn::Json{{"kind", "opening"}};
    const EditorTerminal& t = *pane->terminal;
    // "running" asks the process itself, so it can be false while the record still waits for its
    // exit callback.
    return vn::Json{{"kind", "editor"},
                    {"session", t.session},
                    {"path", vn::lossy_utf8(t.path.native())},
                    {"program", t.program},
                    {"running", !t.process.child().try_wait().has_value()},
                    {"quitting", pane->quitting},
                    {"notice", pane->notice ? vn::Json(*pane->notice) : vn::Json()},
                    {"tail", t.view->tail_lines(12)}};
  }
  return nullptr;
}

}  // namespace vendrel::code::editor
