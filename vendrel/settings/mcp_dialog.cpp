// The MCP servers dialog over the window: the project's own servers and Claude Code's for one
// session, their removal, sign-in and connection, and the add-server form under the table.
#include <fmt/format.h>

#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/settings/mcp_servers.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::mcp_page {

using vn_core::mcp_servers::McpServer;
using vn_ui::div;
using vn_ui::Element;
namespace color = view::color;

namespace {

// Clearing the session id is all it takes to close: render_mcp_dialog draws nothing without one.
// The form object stays, and open_mcp_dialog uses it again.
void close_dialog(view::AppView& view, vn_ui::Context& cx) {
  view.dialogs.mcp_dialog.reset();
  cx.notify();
}

// Drops the old notice as well, so a message about an earlier action does not come back when the
// form closes.
void start_adding(view::AppView& view, vn_ui::Context& cx) {
  view.switches.mcp_adding = true;
  view.notices.mcp_notice.reset();
  // The form's first field takes what is typed next.
  if (view.dialogs.mcp_form && view.dialogs.mcp_form->name_input && cx.has_window())
    cx.focus(view.dialogs.mcp_form->name_input->focus_handle);
  cx.notify();
}

// Looks the address up in the store at the time of the click, by project and name. If the list
// cannot be read or the server is gone, url stays empty and is handed on like that.
void sign_in_row(view::AppView& view, int64_t project, std::string name, vn_ui::Context& cx) {
  std::string url;
  if (auto list = view.core.store.project_mcp(project)) {
    for (const auto& s : *list) {
      if (s.name == name) {
        url = s.url;
        break;
      }
    }
  }
  start_mcp_sign_in(view, project, std::move(name), std::move(url), cx);
}

// The dialog's buttons, a pixel lower than other dialogs' to fit its table's rows.
Element button(std::string_view id, std::string_view text, bool primary) {
  // Sets the vertical padding after dialog_button has made its own, so the dialog-wide style holds
  // for everything else.
  return view::dialog_button(id, text, primary).py(5);
}

// Turns the state word of a row into its cell. The words come from dialog_rows for the project's
// servers and from classify_line for Claude's; a new word needs a case here, or it is drawn as a
// failure.
Element status_cell(view::AppView& view, const McpRow& row, size_t index, int64_t project, int64_t session,
                    vn_ui::Context& cx) {
  auto text = [](std::string t, uint32_t c) { return div().text_color(c).child(std::move(t)); };
  // The three check marks say different things: "ok" is the plain mark, "set" comes from
  // dialog_rows for a server without OAuth, and "signed" means a stored sign-in was found.
  if (row.state == "ok") return text("✓", color::kGreen);
  if (row.state == "set") return text("✓ set", color::kGreen);
  if (row.state == "signed") return text("✓ signed in", color::kGreen);
  if (row.state == "signing") return text("signing in…", color::kAmber);
  if (row.state == "reading") return text("…", color::kDim);
  // This Connect button needs only the session, because it opens Claude Code's own /mcp screen in
  // that session's worktree.
  if (row.state == "auth") {
    return button(fmt::format("mcp-connect-{}", index), "Connect", false)
        .on_click(cx.handler(&view, &connect_in_terminal, session));
  }
  // The project's own OAuth servers are signed in by this program, so the handler gets the project
  // and the server's name instead of the session.
  if (row.state == "signin") {
    return button(fmt::format("mcp-signin-{}", index), "Sign in", false)
        .on_click(cx.handler(&view, &sign_in_row, project, row.name));
  }
  // Each state not matched above ends here, so a misspelled word shows up as a failed server and
  // not as an empty cell.
  return text("✗ failed", color::kError);
}

}  // namespace

void open_mcp_dialog(view::AppView& view, int64_t session, vn_ui::Context& cx) {
  // The id stored here is both the switch that shows the dialog and the session whose worktree its
  // header and its Connect button use.
  view.dialogs.mcp_dialog = session;
  view.switches.mcp_adding = false;
  // What the MCP page or an earlier opening last said is not news of this dialog.
  view.notices.mcp_notice.reset();
  // Made once and then kept, so a form left over from an earlier opening or from elsewhere is used
  // as it is.
  if (!view.dialogs.mcp_form) ensure_mcp_form(view, 0, cx);
  // Sign-ins made or dropped elsewhere show: the keyring is read again for this opening.
  forget_signins(view);
  // Comes after forget_signins, so the check and the drawing that follow do not work from
  // remembered sign-ins.
  check_mcp_servers(view, cx);
  cx.notify();
}

// Built anew at each drawing: the project's servers first, in the store's order, then the lines of
// Claude's list once there is one. Row ids in the dialog are made from the position in this
// vector.
std::vector<McpRow> dialog_rows(view::AppView& view, vn_ui::Context& cx) {
  std::vector<McpRow> rows;
  if (auto sp = session_project(view)) {
    if (auto list = view.core.store.project_mcp(sp->id)) {
      for (const McpServer& s : *list) {
        McpRow row;
        row.name = s.name;
        // Marks the row as removable: render_mcp_dialog draws the ✕ with remove_server for rows
        // that have it set.
        row.own = true;
        row.scope = "Project";
        row.kind = s.is_http() ? "Web" : "Command";
        if (s.oauth) {
          row.detail = "OAuth";
          // A sign-in in progress wins over the remembered answer; otherwise the row would offer
          // "Sign in" again while one is already running.
          if (view.notices.mcp_signing_in == s.name) {
            row.state = "signing";
          } else if (auto stored = signed_in(view, sp->id, s.name, cx)) {
            row.state = *stored ? "signed" : "signin";
          } else {
            row.state = "reading";
          }
        } else {
          // Without OAuth there is no sign-in to follow. "set" says that the server is configured,
          // not that it was reached.
          row.state = "set";
          // Header names first, then environment names, joined into one line: headers
          // {"Authorization"} and env {"API_KEY"} give "🔒 Authorization, API_KEY". With neither,
          // the detail stays empty and the row has one line.
          std::vector<std::string> names = s.headers;
          names.insert(names.end(), s.env.begin(), s.env.end());
          if (!names.empty()) row.detail = fmt::format("🔒 {}", fmt::join(names, ", "));
        }
        rows.push_back(std::move(row));
      }
    }
  }
  // No list means that Claude's servers are not known yet, so the project's rows can be on screen
  // before the others arrive.
  if (view.notices.mcp_list) {
    for (const auto& line : listed_lines(*view.notices.mcp_list)) rows.push_back(classify_line(line));
  }
  return rows;
}

void remove_server(view::AppView& view, int64_t project, std::string name, vn_ui::Context& cx) {
  // The result has three outcomes: an error, a success without a value when the name was not in
  // the list, and a success with the accounts whose secrets must now be deleted. The two stars
  // further down reach through both layers.
  auto removed = settings::mcp_servers::remove_project_server(view, project, name);
  if (!removed) {
    view.notices.mcp_notice = fmt::format("Could not remove {}: {:#}", name, removed.error());
  } else if (!*removed) {
    view.notices.mcp_notice = fmt::format("{} is not in the project's list: nothing was removed.", name);
  } else {
    // The keyring may wait for its unlock prompt: the secrets go on the background pool.
    cx.app().spawn_background([secrets = &settings::mcp_servers::current_secrets(), accounts = std::move(**removed)] {
      // The job owns the moved account names but holds only a pointer to the secrets store, so
      // that store has to outlive the job.
      for (const auto& account : accounts) secrets->remove(account);
    });
    // The remembered sign-in is changed at once instead of waiting for the background deletion.
    // Otherwise a server added again under the same name could show as signed in from the old
    // entry.
    if (auto* cache = signins(view)) cache->known[{project, name}] = false;
    view.notices.mcp_notice = fmt::format("Removed {} and its secrets.", name);
  }
  cx.notify();
}

// Runs "claude /mcp" in a terminal that takes the editor's place. The dialog closes first, then
// the open editor, and the terminal starts in the callback of close_editor, so it does not replace
// an editor that is still open.
void connect_in_terminal(view::AppView& view, int64_t session, vn_ui::Context& cx) {
  std::optional<std::filesystem::path> cwd;
  // A session that is no longer in the store leaves cwd empty, and the terminal is then started
  // without a chosen folder.
  if (auto row = view.core.store.session(session)) cwd = row->worktree;
  view.dialogs.mcp_dialog.reset();
  // Session and folder are captured by value, because the callback may run after this function has
  // returned.
  code::editor::close_editor(view, cx, [session, cwd](view::AppView& v, vn_ui::Context& ecx) {
    vn_term::pty::PtyConfig config;
    config.shell = "claude";
    config.args = {"/mcp"};
    config.env = {{"TERM", "xterm-256color"}};
    config.cwd = cwd;
    config.shell_integration = false;
    // Gives nothing back, so each failing step can report and leave the callback in one statement.
    // It captures by reference and must not be kept beyond this callback.
    auto fail = [&](std::string text) {
      v.notices.mcp_notice = std::move(text);
      ecx.notify();
    };
    auto pty = vn_term::pty::PtySession::spawn(config, 100, 40);
    if (!pty) return fail(fmt::format("{:#}", pty.error()));
    // The reader, the writer and the resizer must all be taken while pty is still here; it is
    // moved into the pane at the end.
    auto reader = pty->take_reader();
    if (!reader) return fail("pty reader taken");
    auto writer = pty->take_writer();
    if (!writer) return fail("pty writer taken");
    // Wrapped for sharing because both the terminal view and the pane's EditorTerminal get this
    // writer. The view has to be given it first, since the pane's copy is made by moving from
    // shared.
    terminal::SharedPtyWriter shared(std::make_unique<vn_term::pty::PtyWriter>(std::move(*writer)));
    auto term = terminal::create_terminal_view(ecx, shared, std::move(*reader), pty->resizer(), nullptr);
    // Taken before term is moved into the pane. Moving the owner does not move the view itself, so
    // the address still tells on_editor_exit which terminal ended, even if another one is open by
    // then.
    const vn_term::view::TerminalView* ended = term.get();
    auto exited = ecx.on_main(&v, [ended](view::AppView& self, vn_ui::Context& xcx) {
      code::editor::on_editor_exit(self, ended, xcx);
    });
    // The exit callback runs later, when ecx, a parameter of this callback, can no longer be used.
    // It therefore keeps the App pointer and posts to it, so the editor is not changed from inside
    // the terminal's own callback.
    vn_ui::App* app = &ecx.app();
    term->set_exit_callback([app, exited]() mutable { app->post([exited]() mutable { exited(); }); });
    // Focus and the exit callback have to be set before the pane is filled, as term is empty after
    // the move.
    ecx.focus(term->focus_handle());
    auto pane = std::make_shared<code::editor::EditorPane>();
    pane->terminal.emplace(code::editor::EditorTerminal{"claude /mcp", "claude", std::move(term),
                                                        std::move(*pty), std::move(shared), session});
    // The pane is put into the view only when it is complete. The early returns above leave
    // dialogs.editor untouched.
    v.dialogs.editor = std::move(pane);
    ecx.notify();
  });
  cx.notify();
}

// One choice of a scope picker. A click passes value == 1 to set_scope, so 1 means true and each
// other value false; selected affects the colours alone and has to agree with the stored scope.
vn_ui::Element scope_chip(view::AppView& view, std::string_view id, std::string label, bool selected,
                          uint8_t value, vn_ui::Context& cx) {
  auto c = div()
               .id(std::string(id))
               .rounded(999)
               .border_1()
               .py(4)
               .px(10)
               .cursor_pointer()
               .whitespace_nowrap()
               // At most the width of its row, its label cut with "…" (a long project name).
               .min_w(0)
               .max_w(vn_ui::frac(1))
               .overflow_hidden()
               .on_click(cx.handler(&view, &set_scope, value == 1))
               .child(vn_ui::text(std::move(label)).truncate());
  if (selected)
    return std::move(c)
        .text_color(color::kText)
        .border_color(color::kBlue)
        .bg(vn_ui::rgba(color::kBlue, 0.1f));
  return std::move(c).text_color(color::kLabel).border_color(color::kFieldBorder);
}

vn_ui::Element form_label(std::string_view text) {
  return div().font_weight(500).text_size(12).text_color(color::kLabel).child(std::string(text));
}

// Gives nothing while no session id is stored, so the caller can ask at each drawing. Rows, notes
// and form are read from the view again each time and nothing is kept between drawings.
std::optional<Element> render_mcp_dialog(view::AppView& view, vn_ui::Context& cx) {
  if (!view.dialogs.mcp_dialog) return std::nullopt;
  const int64_t session = *view.dialogs.mcp_dialog;
  const auto project = session_project(view);
  std::string worktree;
  // A path is bytes and need not be valid UTF-8, hence the lossy conversion before it is shown as
  // text. An unknown session leaves the line with the project name and the separator.
  if (auto row = view.core.store.session(session)) worktree = vn::lossy_utf8(row->worktree.native());

  auto header =
      div()
          .flex_row()
          .items_start()
          .justify_between()
          .py(16)
          .px(20)
          .border_b()
          .border_color(color::kSeparator)
          .child(div()
                     .flex_col()
                     .gap(4)
                     .min_w(0)
                     .child(div().id("mcp-dlg-title").font_semibold().text_size(15).child("MCP servers"))
                     .child(div()
                                .id("mcp-dlg-where")
                                .font_family(vn_ui::kMonospaceFont)
                                .text_xs()
                                .text_color(color::kDim)
                                .truncate()
                                .child(fmt::format("{} · {}", project ? project->name : "", worktree))))
          .child(div()
                     .id("mcp-dlg-close")
                     .w(32)
                     .flex()
                     .justify_center()
                     .cursor_pointer()
                     .text_color(color::kDim)
                     .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                     .on_click(cx.handler(&view, &close_dialog))
                     .child("✕"));

  const std::vector<McpRow> rows = dialog_rows(view, cx);
  auto table = div().id("mcp-dlg-table").flex_col().gap(2).flex_shrink_0();
  // The widths 200, 150 and 28 are repeated in each row below; a change here has to be made there
  // too, or the columns no longer line up.
  table.child(div()
                  .flex_row()
                  .py(6)
                  .text_xs()
                  .text_color(color::kDim)
                  .child(div().flex_1().child("Server"))
                  .child(div().w(200).child("Type"))
                  .child(div().w(150).child("Status"))
                  .child(div().w(28)));
  // Shown only when there is nothing else to show. Once the project has servers of its own, their
  // rows appear at once and this line is left out even though Claude's list is still missing.
  if (rows.empty() && !view.notices.mcp_list) {
    table.child(div().id("mcp-dlg-checking").py(8).text_color(color::kDim).child("Checking servers…"));
  }
  // The 0 does not reach remove_server as a real choice: dialog_rows adds removable project rows
  // only when session_project found a project, and the same lookup is used here.
  const int64_t project_id = project ? project->id : 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const McpRow& row = rows[i];
    // The zero minimum width lets the cell become narrower than its text, which the truncation of
    // long names depends on.
    auto name = div().flex_col().min_w(0).child(div().truncate().child(row.name));
    if (!row.detail.empty()) name.child(div().text_xs().text_color(color::kDim).truncate().child(row.detail));
    auto line =
        div()
            .id(fmt::format("mcp-row-{}", i))
            .flex_row()
            .items_center()
            .py(8)
            .border_t()
            .border_color(color::kSeparator)
            .child(
                div()
                    .flex_1()
                    .min_w(0)
                    .flex_row()
                    .items_center()
                    .gap(10)
                    .child(div().font_family(vn_ui::kMonospaceFont).text_color(color::kDim).child("\uf1e6"))
                    .child(std::move(name)))
            .child(div().w(200).text_color(color::kLabel).child(fmt::format("{} · {}", row.kind, row.scope)))
            .child(div().w(150).child(status_cell(view, row, i, project_id, session, cx)));
    // Rows that cannot be removed keep this empty cell, so their status column stays in line with
    // the others.
    auto remove = div().w(28).flex().justify_center();
    if (row.own) {
      remove = std::move(remove)
                   .id(fmt::format("mcp-dlg-rm-{}", i))
                   .cursor_pointer()
                   .text_color(color::kDim)
                   .hover([](vn_ui::Style& s) { s.text_color(color::kError); })
                   .on_click(cx.handler(&view, &remove_server, project_id, row.name))
                   .child("✕");
    }
    table.child(std::move(line).child(std::move(remove)));
  }
  for (auto& note : mcp_list_notes(view, "mcp-dlg-list-error", "mcp-dlg-list-incomplete"))
    table.child(std::move(note));

  // The body is the part that gives way when the card reaches its height limit. It needs both the
  // permission to shrink and the zero minimum height; without them its content would push the
  // footer out instead of scrolling.
  auto body = div()
                  .id("mcp-dlg-body")
                  .flex_col()
                  .gap(16)
                  .px(20)
                  .py(12)
                  .flex_shrink()
                  .min_h(0)
                  .overflow_y_scroll()
                  .child(std::move(table));
  // Form and notice exclude each other: a message set while the form is open is not drawn by this
  // branch and appears once the form is closed, if it is still set.
  if (view.switches.mcp_adding) {
    if (auto form = render_add_server_form(view, cx)) body.child(std::move(*form));
  } else if (view.notices.mcp_notice) {
    body.child(div().id("mcp-dlg-notice").text_color(color::kAmber).child(*view.notices.mcp_notice));
  }

  auto footer = div().flex_row().items_center().justify_end().gap(8).py(14).px(20).border_t().border_color(
      color::kSeparator);
  // The button is missing while the form is open, as it would only open what is already there.
  // Done stays in both cases.
  if (!view.switches.mcp_adding)
    footer.child(button("mcp-dlg-add", "+ Add server", false).on_click(cx.handler(&view, &start_adding)));
  footer.child(button("mcp-dlg-done", "Done", true).on_click(cx.handler(&view, &close_dialog)));

  // At most 780 px tall, and never taller than a dialog may be in a short window: the card shrinks
  // inside a column held to that height, and its body scrolls.
  auto card = view::dialog_card("mcp-dialog", 880)
                  // The column below holds it to the window's share.
                  .max_w(vn_ui::frac(1))
                  .max_h(780)
                  .flex_shrink()
                  .min_h(0)
                  .on_mouse_down(vn_ui::MouseButton::Left, [](const vn_ui::MouseDownEvent&,
                                                              vn_ui::Context& c) { c.stop_propagation(); })
                  .child(std::move(header))
                  .child(std::move(body))
                  .child(std::move(footer));

  // The shares of the window are set on this column and not on the card, because the card already
  // uses its own maximum for the fixed 780.
  auto column = div()
                    .flex_col()
                    .max_w(vn_ui::frac(view::kDialogMaxWidth))
                    .max_h(vn_ui::frac(view::kDialogMaxHeight))
                    .child(std::move(card));
  // A press outside the card closes the dialog. The card stops the propagation of left presses, so
  // a click on a row or into the form does not reach this handler.
  return view::dialog_backdrop("mcp-dialog-backdrop", std::move(column), cx.handler(&view, &close_dialog),
                               0.6f)
      .on_mouse_down(vn_ui::MouseButton::Left, cx.handler(&view, &close_dialog));
}

}  // namespace vendrel::settings::mcp_page
