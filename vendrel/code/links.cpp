// What a link clicked in a session's shell opens: a web address in the desktop's browser, a
// folder in the Files tab, a file in the editor pane.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/code/file_tree.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_term/links.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::view {

// A web address goes to a child process and the method returns early; a path is resolved against a
// base folder and checked on disk before the panel or editor changes. Results reach the session as
// an event or a system message, and both routes end by notifying the context.
void AppView::open_link_or_path(int64_t session, const vn_term::links::Link& link,
                                const std::optional<std::string>& cwd, vn_ui::Context& cx) {
  if (const auto* url = std::get_if<vn_term::links::Url>(&link)) {
    const std::string& u = url->text;
    // Any other scheme, such as mailto:, starts nothing and leaves no message.
    if (u.starts_with("http://") || u.starts_with("https://")) {
      vn::process::Command open({"xdg-open", u});
      open.out = vn::process::Stdio::Null;
      open.err = vn::process::Stdio::Null;
      open.new_group = true;
      // Success means only that xdg-open started; its exit status is not looked at here.
      if (auto child = vn::process::Child::spawn(open)) {
        child->detach_reaped();
        agents::save_event(*this, session, "link", fmt::format("Opened {} in the browser", u), cx);
      } else {
        agents::add_system_message(*this, session, fmt::format("Could not open {}: {:#}", u, child.error()), cx);
      }
    }
    cx.notify();
    return;
  }
  const auto& path = std::get<vn_term::links::Path>(link).text;
  std::string home = vn::env_var("HOME", false).value_or("");
  // A HOME that is not valid UTF-8 counts as empty, like one that could not be read.
  if (!vn::is_valid_utf8(home)) home.clear();
  // The caller's cwd wins over the session's worktree; with neither, the base stays empty.
  std::string base;
  if (cwd) {
    base = *cwd;
  } else if (auto s = core.store.session(session)) {
    base = s->worktree.string();
  }
  std::string full = terminal::resolve_link_path(path, home, base);
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a path barred by permissions also
  // ends as "File not found".
  auto status = std::filesystem::status(full, ec);
  if (ec || !std::filesystem::exists(status)) {
    agents::add_system_message(*this, session, fmt::format("File not found: {}", full), cx);
  } else if (std::filesystem::is_directory(status)) {
    // Inserting rather than toggling keeps an already expanded folder open on a second click.
    panels.expanded_dirs.insert(code::files::dir_key(full));
    switches.right_tab = RightTab::Files;
  } else {
    code::editor::open_path_in_editor(*this, session, full, cx);
  }
  cx.notify();
}

}  // namespace vendrel::view
