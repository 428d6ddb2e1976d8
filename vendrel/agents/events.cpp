// The agents loop and the dispatcher, with the kinds no other file owns: model lists, background
// waits, opened ACP sessions, tool-list questions, advisor answers and direct-command results.
#include <fmt/format.h>

#include <type_traits>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vn_base/text.hpp"
#include "vn_base/visit.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::agents {

namespace {

// Whether `message` is a run the view still tracks: the session's main run or a parallel one.
bool tracked_run(const view::AppView& v, int64_t session, int64_t message) {
  auto it = v.runs.main_runs.find(session);
  if (it != v.runs.main_runs.end() && it->second == message) return true;
  return v.runs.parallel_runs.contains(message);
}

// A request of a run that has ended (or whose engine was switched away) can arrive after that
// run's approvals were expired: it is refused at once, never left waiting as a card that nobody
// asks for any more. A request of no known run (0) goes on.
bool refused_after_run(const view::AppView& v, int64_t session, int64_t message,
                       vn::ReplySender<vn_engine::Decision>& reply) {
  if (message == 0 || tracked_run(v, session, message)) return false;
  (void)reply.send(vn_engine::Decision::Reject);
  return true;
}

void handle_models(view::AppView& v, const event::Models& e) {
  if (e.models.empty()) return;
  // A cache of what the engine reported: its next start reports them again.
  (void)v.core.store.set_kv(fmt::format("models:{}", e.engine), vn::dump_json(models_json(e.models)));
}

void handle_background_wait(view::AppView& v, const event::BackgroundWait& e, vn_ui::Context& cx) {
  if (!tracked_run(v, e.session, e.message)) return;
  update_run_record(v, e.message, [&](vn::Json& body) {
    body["status"] = run_status::kBackground;
    body["background"] = e.count;
    return true;
  });
  save_event(v, e.session, "tool", fmt::format("{} background task(s) still running", e.count), cx);
}

void handle_run_session_opened(view::AppView& v, event::RunSessionOpened e) {
  auto it = v.runs.main_runs.find(e.session);
  if (it == v.runs.main_runs.end() || it->second != e.message) return;
  v.runs.run_sessions[e.session] =
      std::make_shared<RunSession>(RunSession{std::move(e.acp_session), std::move(e.opened)});
}

void handle_tool_list(view::AppView& v, event::ToolList e) {
  bool direct = false;
  if (auto scope = parse_tool_scope(v, e.scope)) {
    if (auto session = v.core.store.session(scope->first)) {
      if (auto bot = v.core.store.bot(session->bot_id)) direct = bot->direct;
    }
  }
  e.reply.send(direct);
}

void handle_advisor_answered(view::AppView& v, event::AdvisorAnswered e, vn_ui::Context& cx) {
  // The run message's advisor step: "completed" with the answer, or "failed" with the error.
  set_step_result(v, e.message, e.step, e.result);
  if (auto message = v.core.store.message(e.message)) {
    save_event(v, message->session_id, "tool", "Advisor answered", cx);
  }
  if (e.result) {
    vn::Json advice = vn::Json::object();
    advice["advice"] = *e.result;
    e.reply.send(ToolResult(std::move(advice)));
  } else {
    e.reply.send(std::unexpected(e.result.error()));
  }
}

void handle_command_done(view::AppView& v, event::CommandDone e, vn_ui::Context& cx) {
  std::string text = command_text(e.result, e.command);
  vn::Json body = vn::Json::object();
  body["text"] = text;
  save_message(v, e.session, "bot", "text", std::move(body), cx);
  save_event(v, e.session, "tool", fmt::format("Bot ran: {}", e.command), cx);
  if (e.result) {
    vn::Json reply = vn::Json::object();
    reply["exit"] = e.result->exit;
    reply["output"] = e.result->output;
    e.reply.send(ToolResult(std::move(reply)));
  } else {
    e.reply.send(std::unexpected(std::move(text)));
  }
}

}  // namespace

vn::Json models_json(const std::vector<vn_engine::ModelOption>& models) {
  vn::Json list = vn::Json::array();
  for (const auto& m : models) {
    vn::Json item = vn::Json::object();
    item["value"] = m.value;
    item["name"] = m.name;
    item["description"] = m.description;
    list.push_back(std::move(item));
  }
  return list;
}

std::string command_text(const std::expected<event::CommandOutput, std::string>& result,
                         std::string_view command) {
  if (!result) return fmt::format("`{}` could not run: {}", command, result.error());
  std::string_view output = vn::trim_end(result->output);
  return fmt::format("```\n$ {}\n{}\n```\nexit {}", command, output, result->exit);
}

void handle_agent_event(view::AppView& v, AgentEvent e, vn_ui::Context& cx) {
  // One handler for each kind, no default: a kind added to AgentEvent without a handler here
  // fails to compile.
  bool redraw = true;
  std::visit(
      vn::overloaded{
          [&](event::Bot& ev) { handle_bot_event(v, ev.session, ev.event, cx); },
          [&](event::TurnEnded& ev) {
            if (ev.not_started) {
              // claude never ran: the turn failed before it began.
              add_system_message(v, ev.session, fmt::format("The bot could not start: {}", *ev.not_started), cx);
              save_event(v, ev.session, "error", "Bot could not start", cx);
              if (auto turn = v.bots.bot_turns.find(ev.session); turn != v.bots.bot_turns.end() && turn->second)
                turn->second->failed = true;
            }
            handle_turn_ended(v, ev.session, cx);
          },
          [&](event::Engine& ev) {
            // Events of a run that is no longer tracked (ended, switched away) are dropped.
            if (!tracked_run(v, ev.session, ev.message)) {
              redraw = false;
              return;
            }
            apply_engine_event(v, ev.session, ev.message, ev.event, cx);
            // A chunk of the answer goes to the run's live copy, which nothing draws: the window
            // draws it once the copy is stored (the flush, at most every 100 ms), not per chunk.
            if (ev.event.is<vn_engine::AcpEvent::ThoughtChunk>() ||
                (ev.event.is<vn_engine::AcpEvent::MessageChunk>() && v.runs.run_records.contains(ev.message)))
              redraw = false;
          },
          [&](event::Models& ev) { handle_models(v, ev); },
          [&](event::RunEnded& ev) { finish_engine_run(v, ev.session, ev.message, std::move(ev.outcome), cx); },
          [&](event::Permission& ev) {
            if (refused_after_run(v, ev.session, ev.message, ev.reply)) return;
            request_approval(v, ev.session, std::move(ev.request), std::move(ev.reply), cx, ev.message);
          },
          [&](event::AutopilotPermission& ev) {
            if (refused_after_run(v, ev.session, ev.message, ev.reply)) return;
            apply_autopilot_policy(v, ev.session, std::move(ev.request), std::move(ev.reply), cx, ev.message);
          },
          [&](event::PermissionAbandoned& ev) { expire_abandoned_approvals(v, ev.session, cx); },
          [&](event::ToolCall& ev) { handle_tool_call(v, std::move(ev), cx); },
          [&](event::BrowserStarted& ev) {
            if (browser_hooks().started) browser_hooks().started(v, std::move(ev), cx);
          },
          [&](event::BrowserStepDone& ev) {
            if (ev.step && browser_hooks().step_done) browser_hooks().step_done(v, std::move(ev.step), cx);
          },
          [&](event::BrowserApproved& ev) {
            if (browser_hooks().approved) browser_hooks().approved(v, std::move(ev), cx);
          },

          [&](event::AdvisorAnswered& ev) { handle_advisor_answered(v, std::move(ev), cx); },
          [&](event::BackgroundWait& ev) { handle_background_wait(v, ev, cx); },
          [&](event::RunSessionOpened& ev) { handle_run_session_opened(v, std::move(ev)); },
          [&](event::ToolList& ev) { handle_tool_list(v, std::move(ev)); },
          [&](event::CommandDone& ev) { handle_command_done(v, std::move(ev), cx); },
      },
      e.value);
  if (redraw) cx.notify();
}

void agent_event_loop(std::weak_ptr<view::AppView> view, vn::Receiver<AgentEvent> events, vn_ui::App& app) {
  vn_ui::Context cx(app, nullptr, nullptr);
  cx.drain(std::move(events), [view = std::move(view), &app](AgentEvent e) {
    auto v = view.lock();
    if (!v) return false;
    vn_ui::Context vcx(app, app.window_for(v.get()), v.get());
    handle_agent_event(*v, std::move(e), vcx);
    return true;
  });
}

int64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

int64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace vendrel::agents
