/*
 * Keeps the permission mode of a session and carries a change of it to whatever is running.
 * set_permission_mode() stores the choice, posts it to the session's open engine client, goes
 * through the live runs and last answers the waiting approvals the mode now covers.
 * permission_mode_of() reads the same keys back, so both must build them alike. The job for an
 * engine works on a lane's thread from copied data and does not touch the view. The preset
 * functions near the end turn a mode into an id the engine offers.
 */
#include "vendrel/agents/permission_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/view.hpp"
#include "vn_engine/client.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

struct ModeNames {
  std::string_view text, label, acp_id;
};

// Indexed by PermissionMode::Value, so the rows must keep the enum's order. The first column must
// also match what parse() compares with, or a stored mode would read back as Ask.
constexpr ModeNames kNames[] = {
    {"ask", "Ask permissions", "default"},
    {"accept_edits", "Accept edits", "acceptEdits"},
    {"plan", "Plan mode", "plan"},
    {"bypass", "Bypass permissions", "bypassPermissions"},
};

// The text stored under `key`, none when it is not set or cannot be read.
std::optional<std::string> setting(const view::AppView& view, const std::string& key) {
  auto value = view.core.store.get_kv(key);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

PermissionMode PermissionMode::parse(std::string_view text) {
  if (text == "accept_edits") return AcceptEdits;
  if (text == "plan") return Plan;
  if (text == "bypass") return Bypass;
  return Ask;
}

std::string_view PermissionMode::text() const {
  return kNames[value_].text;
}
std::string_view PermissionMode::label() const {
  return kNames[value_].label;
}
std::string_view PermissionMode::acp_id() const {
  return kNames[value_].acp_id;
}

PermissionMode PermissionMode::next() const {
  // Bypass wraps round: (3 + 1) % 4 = 0, which is Ask. The 4 is the number of modes and must grow
  // with the enum.
  return static_cast<Value>((value_ + 1) % 4);
}

bool PermissionMode::auto_approves(std::string_view kind) const {
  switch (value_) {
    case Bypass:
      return true;
    case AcceptEdits:
      // A kind missing from this list still asks the user.
      return kind == "edit" || kind == "move" || kind == "read" || kind == "delete" || kind == "search";
    case Ask:
    case Plan:
      return false;
  }
  return false;
}

PermissionMode permission_mode_of(const view::AppView& view, int64_t session) {
  auto s = view.core.store.session(session);
  if (auto own = setting(view, fmt::format("mode:{}", session))) return PermissionMode::parse(*own);
  // Without a session record there is no project id, so the lookup goes straight on to the
  // workbench's default.
  if (s) {
    if (auto project = setting(view, fmt::format("mode:project:{}", s->project_id))) {
      return PermissionMode::parse(*project);
    }
  }
  if (auto global = setting(view, "mode:default")) return PermissionMode::parse(*global);
  return PermissionMode::Ask;
}

ModeScope default_scope(PermissionMode mode) {
  return mode == PermissionMode::Bypass ? ModeScope::Session : ModeScope::SessionAndDefaults;
}

void set_permission_mode(view::AppView& view, int64_t session, PermissionMode mode, vn_ui::Context& cx) {
  set_permission_mode(view, session, mode, default_scope(mode), cx);
}

void set_permission_mode(view::AppView& view, int64_t session, PermissionMode mode, ModeScope scope,
                         vn_ui::Context& cx) {
  auto& store = view.core.store;
  save_setting(view, session, fmt::format("mode:{}", session), mode.text(), cx);
  if (scope == ModeScope::SessionAndDefaults) {
    if (auto s = store.session(session)) {
      save_setting(view, session, fmt::format("mode:project:{}", s->project_id), mode.text(), cx);
    }
    save_setting(view, session, "mode:default", mode.text(), cx);
  }
  save_event(view, session, "approval", fmt::format("Permission mode: {}", mode.label()), cx);

  auto client = view.runs.engine_clients.find(session);
  auto opened = view.runs.run_sessions.find(session);
  if (client != view.runs.engine_clients.end() && client->second && opened != view.runs.run_sessions.end() &&
      opened->second) {
    auto& lane = view.runs.mode_lanes[session];
    // A lane serves one client. When the session has a new one, a fresh lane keeps its first job
    // from waiting behind a call still blocked on the old client.
    if (!lane.second || lane.first.lock() != client->second) {
      lane = {client->second, std::make_shared<ModeLane>()};
    }
    lane.second->post(
        [target = ModeTarget{client->second, opened->second->acp_session, opened->second->opened}, mode] {
          send_mode_to_engine(target, mode);
        });
  }

  // A run whose engine would take the new mode only from its next turn stops its turn now (on a
  // thread of its own: the pool's threads may all be held by runs); a parallel run's engine that
  // takes it at once is sent it on the run's own lane.
  auto main = view.runs.main_runs.find(session);
  for (const auto& [message, activity] : view.runs.run_activity) {
    auto parallel = view.runs.parallel_runs.find(message);
    const bool is_main = main != view.runs.main_runs.end() && main->second == message;
    // The main run is excluded because its client was already posted the mode above; only parallel
    // runs get send_mode_in_turn().
    const bool is_parallel = !is_main && parallel != view.runs.parallel_runs.end() && parallel->second &&
                             parallel->second->session == session;
    if (!(is_main || is_parallel) || !activity) continue;
    if (auto cancel = activity->want_mode(std::string(mode.acp_id()), std::string(mode.label())))
      std::jthread(std::move(cancel)).detach();
    else if (is_parallel)
      activity->send_mode_in_turn(mode);
  }

  // The ids are gathered first because answer_approval() gets the whole view and could change the
  // map during the loop. Ask and Plan cover nothing, so the list then stays empty.
  std::vector<int64_t> covered;
  for (const auto& [id, entry] : view.runs.pending_approvals) {
    if (entry && entry->session == session && mode.auto_approves(entry->request.kind)) covered.push_back(id);
  }
  for (int64_t id : covered) (void)answer_approval(view, id, "allow_once", cx);
  cx.notify();
}

ModeLane::ModeLane() : state_(std::make_shared<State>()) {}

void ModeLane::post(std::function<void()> job) {
  {
    // Storing the job and checking `running` under one lock means either the live thread finds the
    // job or a new thread is started. With A running, posting B and then C leaves only C to run
    // after A.
    std::lock_guard lock(state_->mu);
    state_->waiting = std::move(job);
    if (state_->running) return;
    state_->running = true;
  }
  // The thread holds its own reference to the state, so the lane may be destroyed while a job
  // still runs.
  std::jthread([state = state_] { drain(state); }).detach();
}

bool ModeLane::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

void ModeLane::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(state->mu);
      if (!state->waiting) {
        // Cleared under the same lock that saw no job waiting; otherwise a post in between would
        // count on a thread about to end.
        state->running = false;
        return;
      }
      job = std::move(*state->waiting);
      // Moving the function out leaves the optional engaged, so without this reset the loop would
      // take the same slot again.
      state->waiting.reset();
    }
    // Runs with the lock released, so post() and busy() need not wait for a slow engine.
    job();
  }
}

namespace {

bool offers_mode(const vn::Json& opened, std::string_view id) {
  const vn::Json* modes = vn::json_at(opened, "/modes/availableModes");
  return modes && modes->is_array() &&
         std::ranges::any_of(*modes, [&](const vn::Json& m) { return vn::json_opt_string(m, "id") == id; });
}

constexpr std::string_view kPresetAsking = "read-only", kPresetFull = "full-access";

}  // namespace

bool is_preset_mode(const vn::Json& opened, std::string_view id) {
  // Both presets must be offered; an engine with just one of them is not treated as a preset
  // engine.
  return (id == kPresetAsking || id == kPresetFull) && offers_mode(opened, kPresetAsking) &&
         offers_mode(opened, kPresetFull);
}

std::string engine_mode_id(std::string_view acp_id, const vn::Json& opened) {
  // An id the engine offers itself wins over the presets. With only "read-only" and "full-access"
  // offered, "acceptEdits" becomes "read-only" and "bypassPermissions" becomes "full-access".
  if (offers_mode(opened, acp_id) || !is_preset_mode(opened, kPresetAsking)) return std::string(acp_id);
  return std::string(acp_id == PermissionMode(PermissionMode::Bypass).acp_id() ? kPresetFull : kPresetAsking);
}

bool stops_turn_for_mode(const vn::Json& opened, std::string_view during, std::string_view wanted) {
  // Both ids are the engine's own, as engine_mode_id() gives them. Going from "full-access" to
  // "read-only" stops the turn; the other direction does not.
  return during == kPresetFull && wanted != kPresetFull && is_preset_mode(opened, during);
}

void send_mode_to_engine(const ModeTarget& target, PermissionMode mode) {
  if (!target.client) return;
  (void)target.client->set_mode(target.acp_session, target.opened,
                                engine_mode_id(mode.acp_id(), target.opened));
}

}  // namespace vendrel::agents
