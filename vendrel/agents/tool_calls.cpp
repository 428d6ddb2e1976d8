// Tool calls of the bot and the engines, answered on the main thread where the state lives.
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/agents/advisor.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/direct_command.hpp"
#include "vn_ui/context.hpp"
#include "vn_base/text.hpp"

namespace vendrel::agents {

namespace {

vn::Json get_session(const view::AppView& v, const vn_core::store::Session& s) {
  vn::Json out = vn::Json::object();
  out["status"] = std::string(s.status.as_str());
  out["engine"] = s.engine;
  out["branch"] = s.branch;
  uint32_t added = 0;
  uint32_t removed = 0;
  size_t files = 0;
  if (auto it = v.panels.session_changes.find(s.id); it != v.panels.session_changes.end()) {
    files = it->second.size();
    for (const auto& c : it->second) {
      added += c.added;
      removed += c.deleted;
    }
  }
  out["files_changed"] = files;
  out["added"] = added;
  out["removed"] = removed;
  vn::Json recent = vn::Json::array();
  if (auto events = v.core.store.events(s.id, 10)) {
    for (auto it = events->rbegin(); it != events->rend(); ++it) recent.push_back(it->text);
  }
  out["recent_events"] = std::move(recent);
  return out;
}

}  // namespace

vn::Json delegation_reply(const view::AppView& v, std::string_view engine, std::string_view model,
                          int64_t run_message) {
  bool autopilot = false;
  if (auto message = v.core.store.message(run_message); message && message->body.is_object()) {
    auto it = message->body.find("autopilot");
    autopilot = it != message->body.end() && it->is_boolean() && it->get<bool>();
  }
  vn::Json out = vn::Json::object();
  out["started"] = true;
  out["engine"] = engine;
  out["model"] = model;
  out["autopilot"] = autopilot;
  return out;
}

namespace {

// The session of a bot's scope ("bot/<session>").
std::optional<int64_t> bot_session(std::string_view scope) {
  if (!scope.starts_with("bot/")) return std::nullopt;
  return view::parse_id(scope.substr(4));
}

// The running turn of the bot a call's scope names, if any.
std::shared_ptr<BotTurnRecord> calling_turn(const view::AppView& v, std::string_view scope) {
  auto session = bot_session(scope);
  if (!session) return nullptr;
  auto it = v.bots.bot_turns.find(*session);
  if (it == v.bots.bot_turns.end()) return nullptr;
  return it->second;
}

// Takes one from a count, dropping the entry at zero; false when there was none.
bool take_one(std::unordered_map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end() || it->second <= 0) return false;
  if (--it->second == 0) counts.erase(it);
  return true;
}

void answer_tool_call(view::AppView& v, event::ToolCall call, vn_ui::Context& cx);

// The waiting calls go on from the first, for as long as the first's block was read.
void answer_announced(view::AppView& v, BotTurnRecord& turn, vn_ui::Context& cx) {
  auto& early = turn.early_calls;
  while (!early.empty() && take_one(turn.announced, early.front().call.tool)) {
    event::ToolCall call = std::move(early.front().call);
    early.erase(early.begin());
    answer_tool_call(v, std::move(call), cx);
  }
}

// The call `id` of the turn, when its wait is over: answered, unless its block came first.
void early_call_timed_out(view::AppView& v, const std::weak_ptr<BotTurnRecord>& weak, uint64_t id,
                          vn_ui::Context& cx) {
  auto turn = weak.lock();
  if (!turn) return;
  auto& early = turn->early_calls;
  auto it = std::find_if(early.begin(), early.end(), [&](const auto& e) { return e.id == id; });
  if (it == early.end()) return;
  event::ToolCall call = std::move(it->call);
  early.erase(it);
  ++turn->unannounced[call.tool];
  answer_tool_call(v, std::move(call), cx);
  answer_announced(v, *turn, cx);
}

}  // namespace

void handle_tool_call(view::AppView& v, event::ToolCall call, vn_ui::Context& cx) {
  if (!call.reply.is_wanted()) return;
  auto turn = calling_turn(v, call.scope);
  // Its block read already (or another call of the tool waiting before it): the call goes on.
  if (!turn || (turn->early_calls.empty() && take_one(turn->announced, call.tool))) {
    answer_tool_call(v, std::move(call), cx);
    return;
  }
  const uint64_t id = ++turn->early_calls_made;
  turn->early_calls.push_back({std::move(call), id});
  auto timed_out = cx.on_main(&v, [weak = std::weak_ptr<BotTurnRecord>(turn), id](view::AppView& view,
                                                                                  vn_ui::Context& tcx) {
    early_call_timed_out(view, weak, id, tcx);
  });
  cx.after(kEarlyToolCallWait, [timed_out = std::move(timed_out)]() mutable { timed_out(); });
}

void tool_block_read(view::AppView& v, int64_t session, std::string_view name, vn_ui::Context& cx) {
  if (!name.starts_with(vn_bot::kToolNamePrefix)) return;
  const std::string tool(name.substr(vn_bot::kToolNamePrefix.size()));
  auto it = v.bots.bot_turns.find(session);
  if (it == v.bots.bot_turns.end() || !it->second) return;
  std::shared_ptr<BotTurnRecord> turn = it->second;
  // The block of a call that went without it.
  if (take_one(turn->unannounced, tool)) return;
  ++turn->announced[tool];
  answer_announced(v, *turn, cx);
}

void release_early_calls(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto it = v.bots.bot_turns.find(session);
  if (it == v.bots.bot_turns.end() || !it->second) return;
  std::shared_ptr<BotTurnRecord> turn = it->second;
  std::vector<BotTurnRecord::EarlyCall> early = std::move(turn->early_calls);
  turn->early_calls.clear();
  for (auto& e : early) answer_tool_call(v, std::move(e.call), cx);
}

namespace {

void answer_tool_call(view::AppView& v, event::ToolCall call, vn_ui::Context& cx) {
  // The caller gave up (its wait ran out) before the main thread got here: it was told the call
  // timed out, so nothing may happen now that it would never hear of.
  if (!call.reply.is_wanted()) return;

  auto& store = v.core.store;
  if (call.tool.starts_with("browser_")) {
    if (!agent_browser_enabled()) {
      refuse(
          call.reply,
          "The agent browser is turned off. Ask the engine to verify with Playwright or by calling the "
          "endpoints.");
      return;
    }
    auto scope = parse_tool_scope(v, call.scope);
    if (!scope) {
      refuse(call.reply, fmt::format("unknown scope {}", call.scope));
      return;
    }
    const auto& hooks = browser_hooks();
    if (!hooks.tool_call) {
      refuse(call.reply, "The agent browser is not available in this build.");
      return;
    }
    hooks.tool_call(v, scope->first, std::move(scope->second), std::move(call.tool), std::move(call.arguments),
                    std::move(call.reply), cx);
    return;
  }
  if (call.tool == "ask_advisor") {
    handle_ask_advisor(v, call.scope, call.arguments, std::move(call.reply), cx);
    return;
  }
  if (call.tool == "run_command") {
    handle_run_command(v, call.scope, call.arguments, std::move(call.reply), cx);
    return;
  }

  const std::optional<int64_t> session_id = bot_session(call.scope);
  if (!session_id) {
    refuse(call.reply, fmt::format("unknown scope {}", call.scope));
    return;
  }
  auto session = store.session(*session_id);
  if (!session) {
    refuse(call.reply, session.error().message());
    return;
  }

  if (call.tool == "remember") {
    std::string text = text_arg(call.arguments, "text");
    if (auto added = store.add_memory(session->bot_id, text); !added) {
      refuse(call.reply, added.error().message());
      return;
    }
    save_event(v, session->id, "memory", fmt::format("Remembered: {}", text), cx);
    vn::Json out = vn::Json::object();
    out["remembered"] = text;
    call.reply.send(ToolResult(std::move(out)));
  } else if (call.tool == "ask_user") {
    vn::Json body = vn::Json::object();
    body["text"] = text_arg(call.arguments, "question");
    // Refused by the store (a full disk), the question is kept and shown once it is stored.
    save_message(v, session->id, "bot", "question", std::move(body), cx);
    vn::Json out = vn::Json::object();
    out["shown"] = true;
    call.reply.send(ToolResult(std::move(out)));
  } else if (call.tool == "get_session") {
    call.reply.send(ToolResult(get_session(v, *session)));
  } else if (call.tool == "delegate_to_engine") {
    if (text_arg(call.arguments, "prompt").empty()) {
      refuse(call.reply, "prompt is required");
      return;
    }
    const std::string engine = text_arg(call.arguments, "engine");
    const std::string model = text_arg(call.arguments, "model");
    RunOptions options;
    options.worktree = text_arg(call.arguments, "worktree");
    auto autopilot = call.arguments.is_object() ? call.arguments.find("autopilot") : call.arguments.end();
    options.autopilot = call.arguments.is_object() && autopilot != call.arguments.end() &&
                        autopilot->is_boolean() && autopilot->get<bool>();
    // The reply waits for the start, which makes a lane's worktree in the background.
    auto reply = std::make_shared<ToolReply>(std::move(call.reply));
    start_engine_run(v, session->id, engine, model, text_arg(call.arguments, "prompt"),
                     text_arg(call.arguments, "reason"), std::move(options), cx,
                     [reply, engine, model](view::AppView& view, const StartResult& started, vn_ui::Context&) {
                       if (!started) {
                         refuse(*reply, started.error());
                         return;
                       }
                       reply->send(ToolResult(delegation_reply(view, engine, model, *started)));
                     });
  } else {
    refuse(call.reply, fmt::format("unknown tool {}", call.tool));
  }
}

}  // namespace

}  // namespace vendrel::agents
