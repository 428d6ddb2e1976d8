// The MCP servers settings page: the add-server form, the project's own servers, and the servers
// Claude Code reports.
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::mcp_page {

using vn_core::mcp_servers::McpServer;
using vn_ui::div;
using vn_ui::Element;
namespace color = view::color;

namespace {

Element grey_line(std::string_view id, std::string text) {
  return div().id(std::string(id)).text_color(color::kDim).child(std::move(text));
}

// One card of the project's own servers. Both ids come from the server's name, and the click
// passes project and name to remove_server, not a position in a list that may have changed by
// then.
Element server_card(view::AppView& view, int64_t project, const McpServer& s, vn_ui::Context& cx) {
  // A command server shows its whole command line: command "npx" with args "-y" and "srv" reads
  // "npx -y srv".
  const std::string target = s.is_http() ? s.url : fmt::format("{} {}", s.command, fmt::join(s.args, " "));
  auto info = div()
                  .flex_col()
                  .gap(3)
                  .flex_1()
                  .min_w(0)
                  .child(div()
                             .flex_row()
                             .items_center()
                             .gap(8)
                             .child(div().font_medium().child(s.name))
                             .child(div().text_xs().text_color(color::kDim).child(s.transport)))
                  .child(div()
                             .font_family(vn_ui::kMonospaceFont)
                             .text_xs()
                             .text_color(color::kDim)
                             .truncate()
                             .child(target));
  // Headers first, then environment variables. These are names only: the list holds no values, so
  // drawing a card does not have to ask the keyring.
  std::vector<std::string> names = s.headers;
  names.insert(names.end(), s.env.begin(), s.env.end());
  if (!names.empty())
    info.child(div().text_xs().text_color(color::kGreen).child(fmt::format("🔒 {}", fmt::join(names, ", "))));
  return div()
      .id(fmt::format("mcp-card-{}", s.name))
      .flex_row()
      .items_center()
      .gap(12)
      .p(12)
      .rounded(10)
      .bg(color::kCard)
      .border_1()
      .border_color(color::kCardBorder)
      .child(std::move(info))
      .child(div()
                 .id(fmt::format("mcp-rm-{}", s.name))
                 .h(26)
                 .px(10)
                 .flex()
                 .items_center()
                 .rounded(6)
                 .border_1()
                 .border_color(color::kFieldBorder)
                 .cursor_pointer()
                 .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
                 .on_click(cx.handler(&view, &remove_server, project, s.name))
                 .child("Remove"));
}

// One line of Claude Code's reading. The mark is chosen from the text of the whole line, and the
// same colour is used for the mark and the status.
Element claude_line(const ListedLine& l, size_t index) {
  // The cross is the starting value, so a line with none of the known signs counts as failed.
  std::string mark = "✗";
  uint32_t c = color::kError;
  // Tested first: a line that holds both "✔" and "!" is drawn green.
  if (l.line.find("✔") != std::string::npos) {
    mark = "✔";
    c = color::kGreen;
  } else if (l.line.find("Needs authentication") != std::string::npos ||
             l.line.find('!') != std::string::npos) {
    mark = "!";
    c = color::kAmber;
  }
  // The id is the position in the reading, as two listed servers may share a name. Only the target
  // shrinks and is cut; mark, name and status keep their width.
  return div()
      .id(fmt::format("mcp-cc-{}", index))
      .flex_row()
      .items_center()
      .gap(10)
      .py(4)
      .child(div().w(14).flex_shrink_0().text_color(c).child(mark))
      .child(div().flex_shrink_0().text_color(color::kText).child(l.raw_name))
      .child(div().flex_1().min_w(0).text_color(color::kDim).truncate().child(l.target))
      .child(div().flex_shrink_0().text_color(c).child(l.status));
}

// Reads again on each click, whereas opening the page reads only when no reading is held.
void refresh(view::AppView& view, vn_ui::Context& cx) {
  check_mcp_servers(view, cx);
}

}  // namespace

// Leaves the bot profile before showing this page, then makes sure there is a form to draw and a
// reading to list. What is already there is reused, so returning to the page keeps the form as it
// was and starts no second `claude` run.
void open_mcp_page(view::AppView& view, vn_ui::Context& cx) {
  // Unsaved edits of an open bot profile end here, as they live only in the draft.
  view.dialogs.bot_draft.reset();
  // The draft's text fields are also registered in the view and must go with it. The prefix is the
  // one the profile page gives its field ids; a change there has to be made here too.
  std::erase_if(view.core.fields, [](const view::FieldEntry& e) { return e.id.starts_with("profile."); });
  view.core.page = view::page::SettingsMcp{};
  // Preset 0 is only the choice for a new form; an existing form keeps its own preset.
  if (!view.dialogs.mcp_form) ensure_mcp_form(view, 0, cx);
  // Without this the list would stay at "Reading…" until Refresh is clicked.
  if (!view.notices.mcp_list) check_mcp_servers(view, cx);
  cx.notify();
}

Element render_mcp_page(view::AppView& view, vn_ui::Context& cx) {
  auto form = render_add_server_form(view, cx);
  // No form means nothing to draw: open_mcp_page has to come first.
  if (!form) return div();
  // The settings frame scrolls the page: a scroller of its own here, in a column of no set height,
  // would be squeezed to nothing and hide the form and the lists.
  auto body = div().id("mcp-body").flex_col().gap(14).pb(24);
  body.child(std::move(*form));
  body.child(view::section_label("This project"));
  auto section = div().id("mcp-project").flex_col().flex_shrink_0().gap(8);
  // The project comes from the selected session, so without one there is no list to ask the store
  // for.
  if (auto sp = session_project(view)) {
    std::vector<McpServer> list;
    // Read from the store at each drawing, so an added or removed server shows as soon as the view
    // is notified.
    if (auto read = view.core.store.project_mcp(sp->id)) list = std::move(*read);
    if (list.empty()) section.child(grey_line("mcp-project-none", fmt::format("None for {} yet.", sp->name)));
    for (const auto& s : list) section.child(server_card(view, sp->id, s, cx));
  } else {
    section.child(grey_line("mcp-project-none", "Open a session to see its project's servers."));
  }
  body.child(std::move(section));
  // The button's word follows mcp_checking, apart from the list below, so it can say "Checking…"
  // while an earlier reading is still drawn.
  body.child(div()
                 .flex_row()
                 .items_center()
                 .justify_between()
                 .child(view::section_label("All projects (Claude Code)"))
                 .child(div()
                            .id("mcp-refresh")
                            .px(10)
                            .py(4)
                            .rounded(6)
                            .border_1()
                            .border_color(color::kFieldBorder)
                            .cursor_pointer()
                            .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
                            .on_click(cx.handler(&view, &refresh))
                            .child(view.switches.mcp_checking ? "Checking…" : "Refresh")));
  auto claude = div().id("mcp-claude").flex_col().flex_shrink_0();
  // Asks whether any reading is held, not whether one is running; a held reading with no server
  // lines draws no "Reading…".
  if (!view.notices.mcp_list) {
    claude.child(grey_line("mcp-reading", "Reading…"));
  } else {
    const auto lines = listed_lines(*view.notices.mcp_list);
    // The lines come before the notes, so an error or a cut reading is told below whatever servers
    // were still read.
    for (size_t i = 0; i < lines.size(); ++i) claude.child(claude_line(lines[i], i));
    for (auto& note : mcp_list_notes(view, "mcp-list-error", "mcp-list-incomplete"))
      claude.child(std::move(note));
  }
  body.child(std::move(claude));
  return div()
      .id("mcp-page-body")
      .flex_col()
      .gap(8)
      .child(div().id("mcp-title").font_semibold().text_size(18).child("MCP servers"))
      .child(div()
                 .id("mcp-intro")
                 .text_color(color::kDim)
                 .child("Tools / apps the bot and engines can use. Pick one, paste the token, Add."))
      .child(std::move(body));
}

}  // namespace vendrel::settings::mcp_page
