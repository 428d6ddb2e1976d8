#include "vendrel/agents/engine_switch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/watch.hpp"
#include "vendrel/agents/engines.hpp"
#include "vn_base/json.hpp"
#include "vn_engine/client.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

// Marks the run message "failed" with the stopped note while it is still starting or running;
// its open steps read "stopped".
// Through update_run_record, so that a body the record writer still holds is the one marked.
void mark_stopped(view::AppView& v, int64_t message, std::string_view engine) {
  update_run_record(v, message, [&](vn::Json& body) {
    const std::string status = vn::json_string(body, "status");
    if (status != "running" && status != "starting") return false;
    end_unfinished_run(body, fmt::format("stopped: the user switched to {}", engine), step_end::kStopped);
    body["text"] = stopped_run_text(vn::json_string(body, "text"), engine);
    return true;
  });
}

}  // namespace

std::string_view current_engine(std::string_view engine_text) {
  return engine_text.substr(0, engine_text.find(" · "));
}

std::string stopped_run_text(std::string_view old_text, std::string_view engine) {
  return fmt::format("{}\n\n(stopped: the user switched to {})", old_text, engine);
}

std::string handoff_prompt(std::string_view from, std::string_view to, std::string_view task,
                           const std::vector<vn_git::Change>& changes) {
  uint64_t added = 0;
  uint64_t deleted = 0;
  std::string list;
  for (const auto& c : changes) {
    added += c.added;
    deleted += c.deleted;
    list += list.empty() ? ": " : ", ";
    list += fmt::format("{} {}", c.status, c.path.label());
  }
  return fmt::format(
      "[vendrel] The user switched this session's engine from {0} to {1}. Write a short handoff note (the "
      "task, "
      "what was done so far, open items, the changes below), then call delegate_to_engine with engine "
      "\"{1}\" "
      "(pick its model) and a prompt that starts with the handoff note, so {1} continues in the same "
      "worktree. "
      "Tell the user in one sentence.\nOriginal task: {2}\nChanges so far: {3} files (+{4} -{5}){6}",
      from, to, task, changes.size(), added, deleted, list);
}

std::optional<int64_t> stop_main_run(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto client_it = v.runs.engine_clients.find(session);
  if (client_it == v.runs.engine_clients.end()) return std::nullopt;
  std::shared_ptr<vn_engine::AcpClient> client = std::move(client_it->second);
  v.runs.engine_clients.erase(client_it);
  std::optional<int64_t> message;
  if (auto it = v.runs.main_runs.find(session); it != v.runs.main_runs.end()) {
    message = it->second;
    v.runs.main_runs.erase(it);
  }
  v.runs.run_sessions.erase(session);
  if (client) cx.app().spawn_background([client] { client->kill(); });
  return message;
}

std::expected<void, std::string> switch_session_engine(view::AppView& v, int64_t session,
                                                       std::string_view engine, vn_ui::Context& cx) {
  auto& store = v.core.store;
  auto s = store.session(session);
  if (!s) return std::unexpected(s.error().message());
  const std::string from(current_engine(s->engine));
  if (from == engine) return {};

  auto known = std::ranges::find_if(
      v.core.known_engines, [&](const KnownEngine& k) { return k.spec.name == engine; });
  if (known == v.core.known_engines.end()) return std::unexpected(fmt::format("unknown engine {}", engine));
  if (!known->installed) return std::unexpected(fmt::format("{} is not installed on this machine", engine));
  if (v.bots.thinking.contains(session)) return std::unexpected(std::string(kSwitchBusy));

  if (auto message = stop_main_run(v, session, cx)) {
    // The run's live copy goes to the store now and is dropped: its pending flush would
    // otherwise write the old status over the mark below, and nothing would ever release it.
    release_run_record(v, *message);
    expire_approvals(v, *message, cx);
    // Only the main run is stopped, so only its message says so; parallel runs of the session go
    // on and keep theirs.
    mark_stopped(v, *message, engine);
  }

  save_event(v, session, "delegated", fmt::format("Engine switched by you: {} → {}", from, engine), cx);
  vn::Json body = vn::Json::object();
  body["text"] = fmt::format("Switch this session to {}.", engine);
  // The bot hands over on a message its conversation holds; one the store refuses is kept and
  // reported, and no handoff turn starts.
  if (!save_message(v, session, "user", "text", std::move(body), cx)) {
    cx.notify();
    return {};
  }
  v.runs.engine_switches[session] = std::string(engine);

  // The handoff names the changes as they are now: they are measured off the main thread, and the
  // bot's turn starts with the result (the last known list when git fails).
  view::refresh_session_changes(
      v, session, cx,
      [session, from, to = std::string(engine), task = s->task](view::AppView& view, vn_ui::Context& mcx) {
        std::vector<vn_git::Change> now;
        if (auto it = view.panels.session_changes.find(session); it != view.panels.session_changes.end())
          now = it->second;
        start_bot_turn(view, session, handoff_prompt(from, to, task, now), {}, false, mcx);
        mcx.notify();
      });
  cx.notify();
  return {};
}

}  // namespace vendrel::agents
