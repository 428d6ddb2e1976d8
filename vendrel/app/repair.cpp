// The repair at start-up of what a run that ended without warning left half-done in the store:
// sessions still marked working, answers cut short, and approval and run cards left open, the
// cards of the sessions not shown first repaired once the window shows.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/watch.hpp"
#include "vn_base/channel.hpp"
#include "vn_base/json.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::app {

namespace {

using vn_core::store::SessionStatus;

// The "status" text of a message body; none when the body is no object or the member no text.
std::optional<std::string> body_status(const vn::Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("status");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The status a card left by a dead run must take, if any.
std::optional<std::string_view> repaired_card_status(std::string_view kind, std::string_view status) {
  if ((kind == "approval" || kind == "pr_confirm" || kind == "needs_hands" || kind == "trust") &&
      (status == "pending" || status == "running")) {
    return "expired";
  }
  if (kind == "delegated" && (status == "starting" || status == "running" || status == "background")) {
    return "failed";
  }
  return std::nullopt;
}

// Whether an engine ran for the session when the last run ended: a run card it left unfinished.
bool engine_was_running(const vn_core::store::Store& store, int64_t session) {
  auto runs = store.messages_of_kinds(session, {"delegated"});
  if (!runs) return false;
  return std::ranges::any_of(*runs, [](const vn_core::store::Message& run) {
    auto status = body_status(run.body);
    return status && repaired_card_status(run.kind, *status);
  });
}

}  // namespace

std::vector<vn_core::store::Session> repair_sessions_after_restart(vn_core::store::Store& store,
                                                                  const std::vector<int64_t>& answered) {
  auto sessions = store.sessions();
  if (!sessions) return {};
  // One transaction: a single commit (and sync) however many sessions were left running.
  auto repaired = store.transaction([&]() -> vn::Status {
    // Answers that were streaming when the last run was killed: stored as they were shown.
    const std::vector<int64_t> cut = agents::repair_cut_short_answers(store);
    if (!cut.empty()) fmt::print(stderr, "stored {} answers cut short by the last run's end\n", cut.size());
    for (const auto& session : *sessions) {
      const bool answer_cut = std::ranges::find(cut, session.id) != cut.end();
      // Stored by the start from the kept file, which said so in its log.
      const bool answer_taken_in = std::ranges::find(answered, session.id) != answered.end();
      const auto note = [&](std::string_view kind, std::string_view text) {
        if (auto added = store.add_event(session.id, kind, text); !added)
          fmt::print(stderr, "session {}: {:#}\n", session.id, added.error());
      };
      const auto set_status = [&](SessionStatus status) {
        if (auto set = store.set_session_status(session.id, status); !set)
          fmt::print(stderr, "session {}: could not mark it {}: {:#}\n", session.id, status.as_str(), set.error());
      };
      switch (session.status) {
        case SessionStatus::Starting:
        case SessionStatus::Running:
        case SessionStatus::NeedsApproval:
          // Nothing is running any more: a session that still looks alive would never finish. A
          // store that refuses the repair leaves it to the next start, and says so. Only an
          // engine's work is lost with it; a bot's turn that was cut leaves the session as its
          // end would have.
          if (engine_was_running(store, session.id)) {
            set_status(SessionStatus::Failed);
            note("error", kRestartedEvent);
          } else {
            set_status(SessionStatus::Ready);
            if (!answer_cut && !answer_taken_in) note("bot", kRestartedBotEvent);
          }
          break;
        default:
          break;
      }
      if (answer_cut) note("bot", agents::kRestartedAnswerEvent);
    }
    return {};
  });
  if (!repaired) fmt::print(stderr, "could not mark the sessions left running failed: {:#}\n", repaired.error());
  return std::move(*sessions);
}

std::vector<CardRepair> cards_to_repair(const vn_core::store::Store& store, int64_t session, int64_t max_id) {
  static const std::vector<std::string> kKinds = {"approval", "pr_confirm", "needs_hands", "trust",
                                                  "delegated"};
  std::vector<CardRepair> out;
  auto cards = store.messages_of_kinds(session, kKinds, max_id);
  if (!cards) return out;
  for (const auto& card : *cards) {
    auto status = body_status(card.body);
    if (!status) continue;
    auto repaired = repaired_card_status(card.kind, *status);
    if (!repaired) continue;
    out.push_back({card.id, card.session_id, std::move(*status), std::string(*repaired)});
  }
  return out;
}

void apply_card_repairs(vn_core::store::Store& store, const std::vector<CardRepair>& repairs) {
  if (repairs.empty()) return;
  auto applied = store.transaction([&]() -> vn::Status {
    for (const auto& repair : repairs) {
      // Read again: what was found may have been answered since.
      auto message = store.message(repair.message);
      if (!message) continue;
      if (body_status(message->body) != repair.from) continue;
      message->body["status"] = repair.to;  // in place: the body keeps its key order
      // A run found unfinished ended with the workbench: its steps in flight failed with it.
      if (message->kind == "delegated") agents::end_unfinished_run(message->body, kRestartedEvent, agents::step_end::kFailed);
      if (auto updated = store.update_message(message->id, message->body); !updated)
        fmt::print(stderr, "message {}: could not repair it: {:#}\n", message->id, updated.error());
    }
    return {};
  });
  if (!applied) fmt::print(stderr, "could not repair {} cards: {:#}\n", repairs.size(), applied.error());
}

void repair_cards_after_restart(vn_core::store::Store& store, int64_t session) {
  apply_card_repairs(store, cards_to_repair(store, session));
}

namespace {

void refresh_changes_in_turn(view::AppView& view, std::vector<vn_core::store::Session> sessions,
                             vn_ui::Context& cx) {
  if (sessions.empty()) return;
  const int64_t next = sessions.front().id;
  sessions.erase(sessions.begin());
  view::refresh_session_changes(view, next, cx,
                                [rest = std::move(sessions)](view::AppView& v, vn_ui::Context& mcx) mutable {
                                  refresh_changes_in_turn(v, std::move(rest), mcx);
                                });
}

void repair_cards_in_turn(view::AppView& view, std::vector<int64_t> sessions, size_t next, int64_t max_id,
                          vn_ui::Context& cx) {
  if (next >= sessions.size()) return;
  apply_card_repairs(view.core.store, cards_to_repair(view.core.store, sessions[next], max_id));
  if (sessions[next] == view.core.selected) cx.notify();
  auto step = cx.on_main(
      &view, [sessions = std::move(sessions), next, max_id](view::AppView& v, vn_ui::Context& scx) mutable {
        repair_cards_in_turn(v, std::move(sessions), next + 1, max_id, scx);
      });
  cx.spawn_main([step = std::move(step)]() mutable { step(); });
}

// Finds the cards to repair on the background pool, through a connection of its own, and sends
// them in batches; the main thread applies each batch in one transaction.
void repair_cards_in_background(view::AppView& view, std::vector<int64_t> sessions, int64_t max_id,
                                vn_ui::Context& cx) {
  auto [tx, rx] = vn::channel<std::vector<CardRepair>>();
  cx.drain(std::move(rx), cx.on_main(&view, [](view::AppView& v, std::vector<CardRepair> batch, vn_ui::Context& mcx) {
    apply_card_repairs(v.core.store, batch);
    if (std::ranges::any_of(batch, [&](const CardRepair& r) { return r.session == v.core.selected; })) mcx.notify();
  }));
  cx.spawn_background(
      [path = view.core.store.path(), sessions = std::move(sessions), max_id, tx = std::move(tx)] {
        auto store = vn_core::store::Store::open(path);
        if (!store) {
          fmt::print(stderr, "cards left by the last run: {:#}\n", store.error());
          return;
        }
        std::vector<CardRepair> batch;
        for (int64_t session : sessions) {
          auto found = cards_to_repair(*store, session, max_id);
          std::ranges::move(found, std::back_inserter(batch));
          if (batch.size() >= kCardRepairBatch) (void)tx.send(std::exchange(batch, {}));
        }
        if (!batch.empty()) (void)tx.send(std::move(batch));
      },
      [] {});
}

}  // namespace

void finish_repair_in_turn(view::AppView& view, std::vector<vn_core::store::Session> sessions,
                           vn_ui::Context& cx) {
  std::vector<int64_t> ids;
  for (const auto& s : sessions) ids.push_back(s.id);
  // Only cards a dead run left: nothing written from now on is looked at.
  const int64_t max_id = view.core.store.last_message_id().value_or(0);
  if (view.core.store.path().empty()) {
    // An in-memory store has no second connection: one session per turn of the main loop.
    repair_cards_in_turn(view, std::move(ids), 0, max_id, cx);
  } else {
    repair_cards_in_background(view, std::move(ids), max_id, cx);
  }
  refresh_changes_in_turn(view, std::move(sessions), cx);
}

}  // namespace vendrel::app
