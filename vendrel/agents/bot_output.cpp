// A bot turn's output on the main thread: streamed text, finished text blocks as messages, the
// resume id and context readings in settings, why a turn failed, and what follows its end.
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/view/markdown.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vn_base/text.hpp"

namespace vendrel::agents {

namespace {

using vn_core::store::SessionStatus;

BotTurnRecord* turn_of(view::AppView& v, int64_t session) {
  auto it = v.bots.bot_turns.find(session);
  return it != v.bots.bot_turns.end() && it->second ? it->second.get() : nullptr;
}

// The streaming answer as it is shown now goes to its setting; what the store refuses of it goes
// to the kept file, which then holds the newest the window showed.
void keep_streaming_answer(view::AppView& v, int64_t session) {
  BotTurnRecord* turn = turn_of(v, session);
  if (!turn) return;
  turn->stream_keep_scheduled = false;
  if (turn->cut_short) return;
  auto it = v.bots.streaming_text.find(session);
  if (it == v.bots.streaming_text.end() || it->second.empty()) return;
  vn::Json kept = vn::Json::object();
  kept["text"] = it->second;
  auto stored = store_streaming_snapshot(v, session, vn::dump_json(kept));
  if (stored) {
    turn->stream_kept = true;
    streaming_answer_settled(v, session);
  } else if (vn_core::sqlite::may_pass(stored.error())) {
    keep_streaming_answer_unsaved(v, session, it->second, stored.error());
  }
}

// A finished (or cut) answer goes in with its streamed copy's setting cleared in the same commit.
std::optional<int64_t> store_answer(view::AppView& v, int64_t session, vn::Json body, BotTurnRecord* turn,
                                    vn_ui::Context& cx) {
  std::optional<std::string> clears;
  if (!turn || turn->stream_kept) clears = streaming_answer_key(session);
  if (turn) turn->stream_kept = false;
  return save_answer(v, session, std::move(body), std::move(clears), cx);
}

// The turn ends without its answer: the copy of what streamed goes.
void forget_streaming_answer(view::AppView& v, int64_t session, BotTurnRecord* turn, vn_ui::Context& cx) {
  streaming_answer_settled(v, session);
  if (!turn || !turn->stream_kept) return;
  save_setting(v, session, streaming_answer_key(session), "", cx);
  turn->stream_kept = false;
}

}  // namespace

std::string streaming_answer_key(int64_t session) {
  return fmt::format("bot_streaming:{}", session);
}

void keep_cut_short_answers(view::AppView& v, vn_ui::Context& cx) {
  std::vector<std::pair<int64_t, std::string>> shown;
  for (const auto& [session, text] : v.bots.streaming_text) {
    if (!text.empty()) shown.emplace_back(session, text);
  }
  for (auto& [session, text] : shown) {
    BotTurnRecord* turn = turn_of(v, session);
    if (turn && turn->cut_short) continue;
    store_answer(v, session, cut_short_answer(std::move(text)), turn, cx);
    if (turn) turn->cut_short = true;
    v.bots.streaming_text.erase(session);
    v.bots.streaming_blocks.erase(session);
  }
}

std::vector<int64_t> repair_cut_short_answers(vn_core::store::Store& store) {
  auto kept = store.kv_with_prefix("bot_streaming:");
  if (!kept) return {};
  std::vector<int64_t> stored;
  for (const auto& [key, value] : *kept) {
    if (value.empty()) continue;
    const auto session = view::parse_id(std::string_view(key).substr(std::string_view("bot_streaming:").size()));
    std::string text;
    try {
      text = vn::Json::parse(value).at("text").get<std::string>();
    } catch (const std::exception&) {
      // Kept as it is: a setting that cannot be read is never replaced.
      continue;
    }
    if (session && store.session(*session) && !text.empty()) {
      if (auto added = store.add_message(*session, "bot", "text", cut_short_answer(std::move(text))); !added)
        continue;
      stored.push_back(*session);
    }
    (void)store.set_kv(key, "");
  }
  return stored;
}

vn::Json cut_short_answer(std::string text) {
  vn::Json body = vn::Json::object();
  body["text"] = std::move(text);
  body["cut_short"] = true;
  return body;
}

void append_streaming_text(std::string& text, std::string_view delta) {
  text.append(delta);
  if (text.size() <= 2 * kStreamingTextLimit) return;
  // Keep the newest kStreamingTextLimit bytes, starting at a character boundary.
  size_t cut = text.size() - kStreamingTextLimit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

std::string silence_text(int64_t silent) {
  if (silent < kBotSilentAfterSecs) return {};
  return fmt::format("no output for {}", silent < 3600 ? fmt::format("{}m {:02}s", silent / 60, silent % 60)
                                                       : fmt::format("{}h {:02}m", silent / 3600, silent % 3600 / 60));
}

std::string bot_wait_text(const BotTurnRecord& turn, int64_t now) {
  if (turn.retrying) return *turn.retrying;
  return silence_text(now - std::max(turn.last_output, turn.started));
}

void handle_bot_event(view::AppView& v, int64_t session, const vn_bot::BotEvent& e, vn_ui::Context& cx) {
  auto& store = v.core.store;
  using E = vn_bot::BotEvent;
  if (BotTurnRecord* turn = turn_of(v, session)) {
    turn->last_output = now_secs();
    // Whatever claude says after a retry but another reading means the request went through or
    // the turn is over.
    if (!e.get<E::Retry>() && !e.get<E::RateLimit>() && !e.get<E::SessionId>()) turn->retrying.reset();
  }
  if (const auto* retry = e.get<E::Retry>()) {
    const std::string text = vn_bot::retry_text(*retry);
    if (BotTurnRecord* turn = turn_of(v, session)) turn->retrying = text;
    save_event(v, session, "bot", text, cx);
  } else if (const auto* id = e.get<E::SessionId>()) {
    save_setting(v, session, fmt::format("bot_session:{}", session), id->id, cx);
  } else if (const auto* text = e.get<E::Text>()) {
    BotTurnRecord* turn = turn_of(v, session);
    // Stored as it was shown when the workbench began to end: the rest of the turn is not.
    if (turn && turn->cut_short) return;
    v.bots.streaming_text.erase(session);
    v.bots.streaming_blocks.erase(session);
    vn::Json body = vn::Json::object();
    body["text"] = text->text;
    store_answer(v, session, std::move(body), turn, cx);
  } else if (const auto* delta = e.get<E::Delta>()) {
    BotTurnRecord* turn = turn_of(v, session);
    if (turn && turn->cut_short) return;
    if (turn && !turn->stream_keep_scheduled) {
      turn->stream_keep_scheduled = true;
      auto keep = cx.on_main(&v, [session](view::AppView& view, vn_ui::Context&) { keep_streaming_answer(view, session); });
      cx.after(kStreamKeepDelay, [keep = std::move(keep)]() mutable { keep(); });
    }
    std::string& streamed = v.bots.streaming_text[session];
    append_streaming_text(streamed, delta->text);
    // Parsed here, as it arrives, so that frames only draw it; only its open end is parsed again.
    auto& blocks = v.bots.streaming_blocks[session];
    if (!blocks) blocks = std::make_shared<view::markdown::LiveBlocks>();
    blocks->update(streamed, kLiveCursor);
  } else if (const auto* use = e.get<E::ToolUse>()) {
    // The tool's effect arrives as a tool call of its own, which may have come first and waited.
    tool_block_read(v, session, use->name, cx);
  } else if (const auto* done = e.get<E::Done>()) {
    BotTurnRecord* turn = turn_of(v, session);
    if (!done->is_error) {
      // The account answered: a mark of spent quota it still carries is out of date.
      if (turn && turn->account) agents::accounts::clear_exhaustion(store, *turn->account);
      return;
    }
    if (turn && done->text.find("No conversation found") != std::string::npos) {
      turn->failure = "resume";
      save_setting(v, session, fmt::format("bot_session:{}", session), "", cx);
      return;
    }
    // A quota or sign-in failure of the turn's account is left to the turn's end, which moves
    // the turn to another account; a fail-over turn moves no further, and says why it failed.
    std::string event = "Bot turn failed";
    if (turn && turn->account) {
      if (auto cause = agents::accounts::classify_engine_error(store, *turn->account, done->text)) {
        if (!turn->failover) {
          turn->failure = std::move(*cause);
          return;
        }
        event = fmt::format("Account {} {}", agents::accounts::account_label(store, *turn->account),
                            *cause == "limit" ? "is out of quota" : "is not logged in");
      }
    }
    if (turn) turn->failed = true;
    add_system_message(v, session, fmt::format("Bot error: {}", done->text), cx);
    save_event(v, session, "error", event, cx);
  } else if (const auto* error = e.get<E::Error>()) {
    BotTurnRecord* turn = turn_of(v, session);
    if (turn && turn->failure) return;
    if (turn) turn->failed = true;
    add_system_message(v, session, fmt::format("Bot error: {}", error->text), cx);
    save_event(v, session, "error", "Bot could not run", cx);
  } else if (const auto* reading = e.get<E::RateLimit>()) {
    BotTurnRecord* turn = turn_of(v, session);
    if (turn && turn->account)
      agents::accounts::apply_rate_limit_reading(store, *turn->account, reading->info);
  } else if (const auto* tokens = e.get<E::ContextTokens>()) {
    // Context readings only feed the gauge: the next reading replaces one that was not stored.
    (void)store.set_kv(fmt::format("ctx:{}", session), fmt::format("{}", tokens->tokens));
    auto pending_key = fmt::format("ctxbase:pending:{}", session);
    auto pending = store.get_kv(pending_key);
    if (pending && *pending && !(*pending)->empty()) {
      // The base is taken from the first reading that is stored, with the mark cleared after it.
      if (store.set_kv(fmt::format("ctxbase:{}", session), fmt::format("{}", tokens->tokens)))
        (void)store.set_kv(pending_key, "");
    }
  } else if (const auto* window = e.get<E::ContextWindow>()) {
    // As above: a gauge reading, replaced by the next.
    (void)store.set_kv(fmt::format("ctxwin:{}", session), fmt::format("{}", window->tokens));
  }
}

void handle_turn_ended(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  release_early_calls(v, session, cx);
  forget_streaming_answer(v, session, turn_of(v, session), cx);
  v.bots.thinking.erase(session);
  v.bots.streaming_text.erase(session);
  v.bots.streaming_blocks.erase(session);

  bool failed = false;
  if (auto turn = v.bots.bot_turns.find(session); turn != v.bots.bot_turns.end() && turn->second) {
    // A failure that the fail-over cannot act on (it was a fail-over already, or no account can
    // take over) is a failure of the turn.
    failed = turn->second->failed || turn->second->failure.has_value();
  }
  // A failed turn that is not itself a fail-over is handed to the account fail-over; a turn that
  // starts again there keeps the session thinking.
  if (auto turn = v.bots.bot_turns.find(session);
      turn != v.bots.bot_turns.end() && turn->second && turn->second->failure && !turn->second->failover) {
    fail_over_bot_account(v, session, cx);
    if (v.bots.thinking.contains(session)) return;
  }
  v.bots.bot_turns.erase(session);

  if (auto q = v.bots.queued_messages.find(session); q != v.bots.queued_messages.end()) {
    if (!q->second.empty()) {
      view::QueuedMessage next = std::move(q->second.front());
      q->second.pop_front();
      if (q->second.empty()) v.bots.queued_messages.erase(q);
      start_bot_turn(v, session, std::move(next.text), std::move(next.images), false, cx);
      return;
    }
    v.bots.queued_messages.erase(q);
  }
  // No turn follows: the browser's task-finished clock starts.
  if (browser_hooks().task_done) browser_hooks().task_done(v, session);

  settle_after_turn(v, session, failed, cx);
}

void settle_after_turn(view::AppView& v, int64_t session, bool failed, vn_ui::Context& cx) {
  if (v.runs.engine_clients.contains(session)) return;
  // A parallel run of the session, or an approval waiting for an answer, leaves the status to
  // the runs' end.
  for (const auto& [message, run] : v.runs.parallel_runs) {
    if (run && run->session == session) return;
  }
  if (session_has_pending_approval(v, session)) return;

  auto s = v.core.store.session(session);
  if (!s) return;
  if (failed) {
    // A bot that could not answer leaves nothing ready to review: the session says it failed, until
    // a turn of its bot goes through again.
    if (s->status == SessionStatus::Starting || s->status == SessionStatus::Running ||
        s->status == SessionStatus::Ready) {
      save_status(v, session, SessionStatus::Failed, cx);
    }
    v.bots.failed_turns.insert(session);
    return;
  }
  if (s->status == SessionStatus::Starting || s->status == SessionStatus::Running ||
      (s->status == SessionStatus::Failed && v.bots.failed_turns.contains(session))) {
    save_status(v, session, SessionStatus::Ready, cx);
  }
  v.bots.failed_turns.erase(session);
}

void add_system_message(view::AppView& v, int64_t session, std::string text, vn_ui::Context& cx) {
  vn::Json body = vn::Json::object();
  body["text"] = std::move(text);
  save_message(v, session, "system", "text", std::move(body), cx);
}

}  // namespace vendrel::agents
