// Claude Code's own servers: the `claude mcp list` reading, its line grammar and the rows the
// dialog makes of it; the selected session's project; the sign-in states read from the keyring.
#include <fmt/format.h>

#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::mcp_page {

using namespace std::chrono_literals;


// Looks up the selected session in the store, then its project by id. No selection, a failed
// lookup and a project that is not listed all give nullopt, so callers cannot tell these cases
// apart.
std::optional<SessionProject> session_project(const view::AppView& view) {
  if (!view.core.selected) return std::nullopt;
  auto session = view.core.store.session(*view.core.selected);
  if (!session) return std::nullopt;
  auto projects = view.core.store.projects();
  if (!projects) return std::nullopt;
  for (const auto& p : *projects) {
    if (p.id == session->project_id)
      return SessionProject{p.name, p.id, vn::lossy_utf8(session->worktree.native())};
  }
  return std::nullopt;
}

std::vector<ListedLine> listed_lines(std::string_view reading) {
  std::vector<ListedLine> out;
  size_t start = 0;
  while (start < reading.size()) {
    size_t end = reading.find('\n', start);
    std::string_view line =
        reading.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A last line without a newline still counts, which matters for output cut off by the time
    // limit.
    start = end == std::string_view::npos ? reading.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos || line.starts_with("Checking")) continue;
    ListedLine l;
    l.line = std::string(line);
    l.raw_name = std::string(line.substr(0, colon));
    const std::string_view rest = line.substr(colon + 2);
    // Searched from the right, so a command that contains " - " itself stays in the target.
    const size_t dash = rest.rfind(" - ");
    if (dash == std::string_view::npos) {
      l.target = std::string(rest);
    } else {
      l.target = std::string(rest.substr(0, dash));
      l.status = std::string(vn::trim(rest.substr(dash + 3)));
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Judges the state from the whole line, and "fail" takes in whatever is neither ticked nor waiting
// for authentication, including a line with no status.
McpRow classify_line(const ListedLine& l) {
  McpRow row;
  if (l.line.find("✔") != std::string::npos) {
    row.state = "ok";
  } else if (l.line.find("Needs authentication") != std::string::npos) {
    row.state = "auth";
  } else {
    row.state = "fail";
  }
  const std::string& raw = l.raw_name;
  // The trailing space makes the domain match as a whole word and is cut off together with it.
  const std::string web_prefix = fmt::format("{} ", kWebAppDomain);
  if (raw.starts_with("plugin:")) {
    // "tools:db" gives the name "db" and the plugin "tools". Without a second colon, as in
    // "plugin:db", the same word serves as both.
    const std::string p = raw.substr(7);
    const size_t last = p.rfind(':');
    row.name = last == std::string::npos ? p : p.substr(last + 1);
    row.scope = "Plugin";
    row.detail = fmt::format("Provided by the {} plugin", p.substr(0, p.find(':')));
  } else if (raw.starts_with(web_prefix)) {
    row.name = raw.substr(web_prefix.size());
    row.scope = std::string(kWebAppDomain);
  } else {
    row.name = raw;
    row.scope = "User";
  }
  row.kind = l.target.find("(HTTP)") != std::string::npos || l.target.starts_with("http") ? "Web" : "Command";
  return row;
}

vn::Result<vn::process::Output> claude_mcp_list_job() {
  return claude_mcp_list_job("claude", kClaudeLimit);
}

// Takes the program and the limit as parameters, so the same run can be made with another
// executable or a shorter wait. It blocks until the process ends or the limit is reached.
vn::Result<vn::process::Output> claude_mcp_list_job(const std::string& program,
                                                    std::chrono::milliseconds limit) {
  vn::process::Command cmd({program, "mcp", "list"});
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  vn::process::RunOptions options;
  options.timeout = limit;
  return vn::process::run(std::move(cmd), options);
}

// Sets the checking flag and returns at once; apply_mcp_list clears it on the main thread,
// whatever the outcome.
void check_mcp_servers(view::AppView& view, vn_ui::Context& cx) {
  view.switches.mcp_checking = true;
  cx.spawn_background([] { return claude_mcp_list_job(); },
                      cx.on_main(&view, [](view::AppView& v, vn::Result<vn::process::Output> result,
                                           vn_ui::Context& mcx) { apply_mcp_list(v, result, mcx); }));
  cx.notify();
}

// Drops the previous reading's error and incomplete mark first, so neither outlives the reading it
// belongs to. Afterwards at most one of them is set.
void apply_mcp_list(view::AppView& view, const vn::Result<vn::process::Output>& result, vn_ui::Context& cx) {
  view.switches.mcp_checking = false;
  view.notices.mcp_list_error.reset();
  view.notices.mcp_list_incomplete = false;
  if (!result) {
    // Nothing was read: an empty reading, and the reason on a line of its own.
    view.notices.mcp_list = std::string();
    view.notices.mcp_list_error = fmt::format("claude could not run: {}", result.error().full());
  } else {
    // Kept after a timeout or a failed exit too, so the servers that were already printed can
    // still be shown.
    view.notices.mcp_list = vn::lossy_utf8(result->out);
    if (result->timed_out) {
      view.notices.mcp_list_incomplete = true;
    } else if (!result->status.success()) {
      // What it said last on its standard error is why.
      std::string said;
      // Each line that is not blank overwrites the one before, so "a\nb\n\n" leaves "b".
      std::string_view rest = result->err;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = vn::trim(rest.substr(0, nl));
        if (!line.empty()) said = vn::lossy_utf8(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      view.notices.mcp_list_error = fmt::format("claude mcp list failed ({}){}", result->status.describe(),
                                                said.empty() ? std::string() : fmt::format(": {}", said));
    }
  }
  cx.notify();
}

// The caller supplies the element ids, so the notes can be drawn in more than one place without
// sharing an id.
std::vector<vn_ui::Element> mcp_list_notes(const view::AppView& view, std::string_view error_id,
                                           std::string_view cut_id) {
  std::vector<vn_ui::Element> out;
  if (view.notices.mcp_list_error) {
    out.push_back(
        vn_ui::div().id(error_id).py(6).text_color(view::color::kError).child(*view.notices.mcp_list_error));
  }
  if (view.notices.mcp_list_incomplete) {
    out.push_back(
        vn_ui::div()
            .id(cut_id)
            .py(6)
            .text_color(view::color::kAmber)
            .child(fmt::format("Incomplete: claude mcp list did not finish within {} s, so servers may "
                               "be missing from this list.",
                               kClaudeLimit.count())));
  }
  return out;
}

// Meant to be called while drawing, so it does not wait. The first call for a server starts a
// keyring read and gives nullopt, meaning not known yet; when the read is done, cx is notified and
// the next call finds the answer in the cache.
std::optional<bool> signed_in(view::AppView& view, int64_t project, const std::string& name,
                              vn_ui::Context& cx) {
  if (!view.dialogs.mcp_form) return std::nullopt;
  auto& cache = *view.dialogs.mcp_form->signins;
  auto key = std::make_pair(project, name);
  if (auto it = cache.known.find(key); it != cache.known.end()) return it->second;
  // insert reports whether the key is new, so repeated drawings start one read per server and not
  // one each.
  if (cache.reading.insert(key).second) {
    // The keyring may wait for its unlock prompt: it is read on the background pool.
    std::weak_ptr<McpSignins> weak = view.dialogs.mcp_form->signins;
    // Backend and account name are worked out here, before the job starts, so the job does not
    // touch the view. Only whether an entry exists is passed back, not the secret.
    cx.spawn_background([backend = agents::secret_backend(view),
                         account = vn_core::mcp_servers::secret_account(
                             project, name, "oauth")] { return backend->get(account).has_value(); },
                        cx.on_main(&view, [weak, key](view::AppView&, bool stored, vn_ui::Context& mcx) {
                          // A cache forgotten meanwhile is read again by the next drawing.
                          auto cache = weak.lock();
                          // Drops the answer if the cache has been replaced, or if this key is no
                          // longer marked as being read.
                          if (!cache || !cache->reading.erase(key)) return;
                          cache->known[key] = stored;
                          mcx.notify();
                        }));
  }
  return std::nullopt;
}

// Installs a new cache instead of emptying the old one: a read still under way points weakly at
// the old cache, so its outdated answer cannot land in the new one.
void forget_signins(view::AppView& view) {
  if (view.dialogs.mcp_form) view.dialogs.mcp_form->signins = std::make_shared<McpSignins>();
}

// The form keeps ownership, so use the pointer at once and do not store it: forget_signins may
// release the cache behind it.
McpSignins* signins(view::AppView& view) {
  return view.dialogs.mcp_form ? view.dialogs.mcp_form->signins.get() : nullptr;
}

}  // namespace vendrel::settings::mcp_page
