// AppView::state_json: the answer to the control line `state`.
//
// One JSON object whose members always come in the same order, built from the view and the
// store as they are at the moment of the command; nothing is changed and no work is started.
// A store read that fails gives the empty list in its place.
#include <unistd.h>

#include <string>

#include "vendrel/browser/browser.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/agents/run_writer.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/composer/slash.hpp"
#include "vendrel/app/store_problem.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/composer/attachments.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/settings/engines_page.hpp"
#include "vendrel/settings/profile.hpp"
#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vn_base/json.hpp"
#include "vn_base/text.hpp"

namespace vendrel::view {

namespace {

// Takes the whole Result, so callers need no error branch of their own; any record type with a
// `to_json()` member fits. The records keep the order in which the store returned them.
template <typename T>
vn::Json records_json(const vn::Result<std::vector<T>>& records) {
  vn::Json out = vn::Json::array();
  if (!records) return out;
  for (const auto& r : *records) out.push_back(r.to_json());
  return out;
}

vn::Json accounts_json(const vn_core::store::Store& store) {
  vn::Json out = vn::Json::array();
  auto accounts = store.accounts();
  if (!accounts) return out;
  // The stored form is the document's form; an account that cannot be written (a label that is
  // not UTF-8) is left out rather than the whole list.
  for (const auto& account : *accounts) {
    // Each account is encoded as a list of its own, which confines a failure to that account. The
    // text is then parsed back, so the array holds JSON values rather than strings.
    auto text = vn_core::accounts::encode_accounts({account});
    if (!text) continue;
    auto list = vn::parse_json(*text);
    if (list && list->is_array() && list->size() == 1) out.push_back(std::move((*list)[0]));
  }
  return out;
}

// The pointer leads into the map itself, so it holds only while that entry stays in place. Null
// covers two cases, no key (no session selected) and no entry for the key, and the callers write
// both as JSON null.
template <typename Map>
const typename Map::mapped_type* find_in(const Map& map, std::optional<int64_t> key) {
  if (!key) return nullptr;
  auto it = map.find(*key);
  return it == map.end() ? nullptr : &it->second;
}

// Gives only the ids under which something is held, not the values, in the map's own iteration
// order.
template <typename Map>
vn::Json keys_json(const Map& map) {
  vn::Json out = vn::Json::array();
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

// Missing text becomes null while empty text stays "", so a reader of the document can tell the
// two apart.
vn::Json optional_text(const std::optional<std::string>& text) {
  return text ? vn::Json(*text) : vn::Json();
}
vn::Json optional_text(const std::optional<view::Notice>& notice) {
  return notice ? vn::Json(notice->text) : vn::Json();
}

// One element of the state document's "lanes": the run message, its session, and the lane's
// branch (empty for a run in the shared worktree).
vn::Json lane_json(int64_t card, const agents::ParallelRun& run) {
  return {{"card", card}, {"session", run.session}, {"branch", run.own ? run.branch : std::string()}};
}

}  // namespace

std::string AppView::state_json() const {
  auto& store = core.store;
  // Copied once, so that all members about the selected session speak of the same one. Without a
  // selection they are null, not left out.
  const std::optional<SessionId> sel = core.selected;
  // Stays empty both when nothing is selected and when the store cannot return the session. In the
  // second case `selected` still carries the id although the breadcrumb says "no session".
  std::optional<vn_core::store::Session> session;
  if (sel) {
    if (auto s = store.session(*sel)) session = std::move(*s);
  }

  vn::Json doc = vn::Json::object();
  doc["window"] = "main";
  doc["view"] = switches.show_browser ? "browser" : "terminal";
  // A store problem wins over the page: `core.page` keeps its value, but it is not what is
  // reported then.
  doc["screen"] = core.store_problem ? std::string("store_unavailable") : page_name(core.page);
  doc["accounts"] = accounts_json(store);
  if (const auto& login = dialogs.login) {
    doc["login"] = {{"account", login->account}, {"exit", login->exited}};
  } else {
    doc["login"] = nullptr;
  }
  doc["settings_notice"] = optional_text(notices.settings_notice);
  const std::string* prompt = find_in(bots.bot_prompts, sel);
  doc["bot_prompt"] = prompt ? vn::Json(*prompt) : vn::Json();
  const std::string* live = find_in(bots.streaming_text, sel);
  // Only the length of the text streamed so far is given, counted in bytes: a single "é" in UTF-8
  // adds 2.
  doc["bot_live_len"] = live ? vn::Json(live->size()) : vn::Json();
  doc["first_frame_ms"] = core.first_frame_ms ? vn::Json(*core.first_frame_ms) : vn::Json();
  if (auto bot = header_bot()) {
    vn::Json hb = vn::Json::object();
    hb["name"] = bot->name;
    hb["model"] = bot->model;
    hb["role"] = bot->role;
    doc["header_bot"] = std::move(hb);
  } else {
    doc["header_bot"] = nullptr;
  }
  doc["bots"] = records_json(store.bots());
  const auto& draft = dialogs.bot_draft;
  doc["profile_draft"] = draft ? draft->bot.to_json() : vn::Json();
  doc["profile_notice"] = draft ? optional_text(draft->notice) : vn::Json();
  // A secret field shows bullets here, never its text.
  vn::Json fields = vn::Json::object();
  for (const auto& entry : core.fields) {
    fields[entry.id] = field_state_text(entry.field->text, entry.field->secret);
  }
  doc["fields"] = std::move(fields);
  doc["projects"] = records_json(store.projects());
  doc["sessions"] = records_json(store.sessions());
  doc["selected"] = sel ? vn::Json(*sel) : vn::Json();
  // These two names are the fallbacks. No session gives "Tarrowind / no session"; a session whose
  // project cannot be read gives "Tarrowind / " and the session's name.
  std::string project_name = "Tarrowind";
  std::string session_name = "no session";
  if (session) {
    session_name = session->name;
    if (auto p = store.project(session->project_id)) project_name = std::move(p->name);
  }
  doc["breadcrumb"] = project_name + " / " + session_name;
  doc["task_dialog"] =
      dialogs.task_dialog
          ? vn::Json{{"worktree", dialogs.task_dialog->own_worktree},
                     {"error",
                      dialogs.task_dialog->error ? vn::Json(*dialogs.task_dialog->error) : vn::Json()}}
          : vn::Json();
  // Null is set first and replaced only when the selected session has a pane. A map entry may hold
  // a null pointer, so finding the key is not enough.
  doc["shell"] = nullptr;
  if (sel) {
    if (auto it = panels.shells.find(*sel); it != panels.shells.end() && it->second) {
      const auto& pane = *it->second;
      vn::Json shell = vn::Json::object();
      shell["exit"] = pane.exited;
      shell["cwd"] = pane.view->cwd() ? vn::Json(*pane.view->cwd()) : vn::Json();
      shell["tail"] = pane.view->tail_lines(12);
      shell["view"] = vn::Json::parse(pane.view->debug_state(), nullptr, false);
      // Parsing runs with exceptions off, so malformed text comes back as a discarded value.
      // Written out as it is, that value would make the whole document invalid JSON, hence the
      // null.
      if (shell["view"].is_discarded()) shell["view"] = nullptr;
      doc["shell"] = std::move(shell);
    }
  }
  doc["browser"] = sel ? browser::browser_state_json(*this, *sel) : vn::Json();
  doc["draft"] = nullptr;
  if (sel) {
    // Null means that the session has no entry. An entry with empty slots still goes through
    // `attachments_json`, with those slots skipped, so the list can be shorter than the entry.
    if (auto it = panels.attachment_drafts.find(*sel); it != panels.attachment_drafts.end()) {
      std::vector<composer::attachments::Attachment> drafts;
      for (const auto& a : it->second) {
        if (a) drafts.push_back(*a);
      }
      doc["draft"] = composer::attachments::attachments_json(drafts);
    }
  }
  doc["mode"] = sel ? vn::Json(std::string(agents::permission_mode_of(*this, *sel).text())) : vn::Json();
  vn::Json suggestions = vn::Json::array();
  for (const auto& command : composer::slash_suggestions(*this)) {
    // The size is checked before the push, so at most 8 names are listed and a ninth match ends
    // the loop.
    if (suggestions.size() == 8) break;
    suggestions.push_back(command.name);
  }
  doc["slash_suggestions"] = std::move(suggestions);
  vn::Json engines = vn::Json::array();
  // Engines that are not installed are listed too; `installed` tells them apart.
  for (const auto& e : core.known_engines) {
    engines.push_back({{"name", e.spec.name}, {"command", e.spec.command}, {"installed", e.installed}});
  }
  doc["engines"] = std::move(engines);
  doc["config_problem"] = optional_text(core.config_problem);
  doc["control_problem"] = optional_text(notices.control_problem);
  doc["quit_notice"] = optional_text(notices.quit_notice);
  doc["kept_notice"] = optional_text(notices.kept_notice);
  doc["pending_approvals"] = keys_json(runs.pending_approvals);
  doc["engines_running"] = keys_json(runs.engine_clients);
  vn::Json lanes = vn::Json::array();
  for (const auto& [card, run] : runs.parallel_runs) {
    // An entry without a run is skipped, so `lanes` can have fewer elements than the map.
    if (run) lanes.push_back(lane_json(card, *run));
  }
  doc["lanes"] = std::move(lanes);
  doc["bots_thinking"] = vn::Json::array();
  for (SessionId id : bots.thinking) doc["bots_thinking"].push_back(id);
  doc["mcp_port"] = core.mcp_server ? vn::Json(core.mcp_server->port) : vn::Json();
  doc["mcp_dialog"] = dialogs.mcp_dialog ? vn::Json(*dialogs.mcp_dialog) : vn::Json();
  doc["mcp_adding"] = switches.mcp_adding;
  doc["mcp_notice"] = optional_text(notices.mcp_notice);
  if (sel) {
    auto messages = store.messages(*sel);
    // A run's body the record writer still holds is newer than the stored one.
    if (messages && runs.record_writer) {
      // Only the copy read above is changed, and the store is not written. A message for which the
      // writer holds nothing keeps its stored body.
      for (auto& m : *messages) {
        if (auto held = runs.record_writer->newest(m.id)) m.body = std::move(*held);
      }
    }
    // Here an empty list means no messages or a failed read, while null means that no session is
    // selected. `events` follows the same rule.
    doc["messages"] = records_json(messages);
    vn::Json events = vn::Json::array();
    if (auto list = store.events(*sel)) {
      for (const auto& e : *list) events.push_back(e.text);
    }
    doc["events"] = std::move(events);
  } else {
    doc["messages"] = nullptr;
    doc["events"] = nullptr;
  }
  vn::Json changes = vn::Json::object();
  // Covers each session in the map, not just the selected one, and sums over its files: two files
  // with 3 added, 1 deleted and 2 added, 0 deleted give [5, 1]. JSON member names are text, so
  // session 7 is found under "7".
  for (const auto& [id, files] : panels.session_changes) {
    uint64_t added = 0, deleted = 0;
    for (const auto& c : files) {
      added += c.added;
      deleted += c.deleted;
    }
    changes[std::to_string(id)] = vn::Json::array({added, deleted});
  }
  doc["changes"] = std::move(changes);
  // The selected session's banner of output the store refused, while it is kept for a retry.
  const std::string* banner = find_in(unsaved.banners, sel);
  doc["unsaved"] = banner ? vn::Json(*banner) : vn::Json();
  // Two sources share this member. The store problem comes first, and a failed attempt to add a
  // project shows only when there is none.
  doc["error"] = core.store_problem ? vn::Json(app::store_problem::problem_text(*core.store_problem))
                                    : optional_text(notices.add_project_error);
  // What the editor pane shows; the process id stays last.
  doc["editor"] = code::editor::editor_state_json(*this);
  doc["setup"] = settings::setup::setup_state_json(*this);
  doc["engines_page"] = settings::engines_page::engines_state_json(*this);
  doc["project_link"] = settings::scaffex_link::link_state_json(*this);
  doc["pid"] = static_cast<int64_t>(::getpid());
  return vn::dump_json(doc);
}

}  // namespace vendrel::view
