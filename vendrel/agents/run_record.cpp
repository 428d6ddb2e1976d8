#include "vendrel/agents/run_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/kept_writes.hpp"
#include "vendrel/agents/run_writer.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

using vn_engine::AcpEvent;

vn::Json text_or_null(const std::optional<std::string>& text) {
  return text ? vn::Json(*text) : vn::Json(nullptr);
}

vn::Json* find_step(vn::Json& body, std::string_view id) {
  auto steps = body.find("steps");
  if (steps == body.end() || !steps->is_array()) return nullptr;
  for (auto& step : *steps) {
    if (!step.is_object()) continue;
    auto it = step.find("id");
    if (it != step.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &step;
  }
  return nullptr;
}

void apply_update(vn::Json& step, const AcpEvent::ToolCallUpdate& u) {
  if (u.status) step["status"] = *u.status;
  if (u.title) step["title"] = *u.title;
  if (!u.diffs.empty()) {
    vn::Json diffs = vn::Json::array();
    for (const auto& d : u.diffs) push_diff_json(diffs, d);
    step["diffs"] = std::move(diffs);
  }
  if (u.text) step["output"] = *u.text;
  if (u.subagent && u.subagent->find(": ") != std::string::npos && !u.subagent->ends_with(": Task")) {
    step["subagent"] = *u.subagent;
    return;
  }
  auto sub = step.find("subagent");
  auto title = step.find("title");
  if (sub != step.end() && !sub->is_null() && title != step.end() && title->is_string()) {
    const auto& t = title->get_ref<const std::string&>();
    if (t != "Agent" && t != "Task") step["subagent"] = fmt::format("subagent: {}", t);
  }
}

bool tracked(const view::AppView& v, int64_t message) {
  if (v.runs.parallel_runs.contains(message)) return true;
  for (const auto& [session, id] : v.runs.main_runs) {
    if (id == message) return true;
  }
  return false;
}

// The live copy of a tracked run (read from the store the first time); null for a message that
// cannot be read, whose body is not an object, or whose run the view does not track.
RunRecordCache* live_record(view::AppView& v, int64_t message) {
  if (auto it = v.runs.run_records.find(message); it != v.runs.run_records.end()) return it->second.get();
  if (!tracked(v, message)) return nullptr;
  auto stored = v.core.store.message(message);
  if (!stored) return nullptr;
  // A body the writer still holds is newer than the stored one.
  if (v.runs.record_writer) {
    if (auto held = v.runs.record_writer->newest(message)) stored->body = std::move(*held);
  }
  if (!stored->body.is_object()) return nullptr;
  auto cache = std::make_shared<RunRecordCache>();
  cache->body = std::move(stored->body);
  auto* raw = cache.get();
  v.runs.run_records.emplace(message, std::move(cache));
  return raw;
}

// The session of a run the view tracks, or of any stored message.
std::optional<int64_t> session_of(const view::AppView& v, int64_t message) {
  for (const auto& [session, id] : v.runs.main_runs) {
    if (id == message) return session;
  }
  if (auto it = v.runs.parallel_runs.find(message); it != v.runs.parallel_runs.end() && it->second)
    return it->second->session;
  if (auto stored = v.core.store.message(message)) return stored->session_id;
  return std::nullopt;
}

// Stores the live copy now, or, while the writer holds an older body of the run (queued or being
// written), hands it to the writer to land after that one: the window's thread never waits for
// the writer's disk. A body the store refuses goes to the writer, which keeps it and tries again,
// and the session says so.
void store_live(view::AppView& v, int64_t message, RunRecordCache& cache) {
  if (v.runs.record_writer && v.runs.record_writer->store_if_held(message, cache.body)) {
    cache.dirty = false;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto stored = store_run_body(v.core.store, v.unsaved.kept.get(), message, cache.body);
  cache.dirty = false;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  cache.delay = std::clamp(took * 10, kRecordFlushDelay, kRecordFlushDelayMax);
  if (stored) {
    note_record_stored(v, message);
    return;
  }
  if (!vn_core::sqlite::may_pass(stored.error())) {
    std::fprintf(stderr, "run message %lld: not stored: %s\n", static_cast<long long>(message),
                 fmt::format("{:#}", stored.error()).c_str());
    return;
  }
  if (auto session = session_of(v, message)) {
    report_unsaved(v, *session, stored.error());
    if (v.runs.record_writer) v.unsaved.records[message] = *session;
  }
  if (v.runs.record_writer) {
    v.runs.record_writer->store(message, cache.body);
  } else {
    // No writer to keep it (a store without a file): the next store of the run tries again.
    cache.dirty = true;
  }
}

// The timer's store: a copy of the live body goes to the writer's thread, which serialises and
// writes it and then counts the write in the view's store. A store without a file (in memory)
// has no second connection: the body is stored here.
void store_live_in_background(view::AppView& v, int64_t message, RunRecordCache& cache, vn_ui::Context& cx) {
  if (v.core.store.path().empty()) {
    store_live(v, message, cache);
    return;
  }
  ensure_record_writer(v, cx);
  const auto start = std::chrono::steady_clock::now();
  v.runs.record_writer->store(message, cache.body);
  cache.dirty = false;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Each store costs the writer's thread a write: at most a tenth of its time too.
  cache.delay = std::clamp(std::max(took, v.runs.record_writer->last_write()) * 10, kRecordFlushDelay,
                           kRecordFlushDelayMax);
}

}  // namespace

void ensure_record_writer(view::AppView& v, vn_ui::Context& cx, std::chrono::milliseconds retry) {
  if (v.runs.record_writer || v.core.store.path().empty()) return;
  auto written = cx.on_main(&v, [](view::AppView& view, int64_t id, const vn::Status& result, vn_ui::Context& wcx) {
    note_record_written(view, id, result, wcx);
    // The stored body is what the conversation shows: streamed chunks appear with the next frame.
    // While agents work the activity ticker draws one every 90 ms (and a last one when it stops),
    // so a write then waits for it instead of drawing a frame of its own.
    if (!view.switches.ticker_running) wcx.notify();
  });
  v.runs.record_writer = std::make_shared<RunRecordWriter>(
      v.core.store.path(),
      [app = &cx.app(), written](int64_t id, const vn::Status& result) {
        app->post([written, id, result]() mutable { written(id, result); });
      },
      retry);
  // What the store refuses of a run's body is kept beyond the process's end, from the writer's
  // thread (the window's never serialises a body of megabytes). Held by the writer: its last
  // attempt, as the view ends, may still keep a body there.
  if (v.unsaved.kept) v.runs.record_writer->set_kept(v.unsaved.kept);
}

vn::Json EngineRunRecord::start(std::string_view engine, std::string_view model, std::string_view reason,
                                std::string_view prompt) {
  vn::Json body = vn::Json::object();
  body["engine"] = engine;
  body["model"] = model;
  body["reason"] = reason;
  body["prompt"] = prompt;
  body["status"] = run_status::kStarting;
  body["steps"] = vn::Json::array();
  body["text"] = "";
  body["model_set"] = nullptr;
  return body;
}

vn::Json EngineStep::of(const AcpEvent::ToolCall& call) {
  vn::Json step = vn::Json::object();
  step["id"] = call.id;
  step["title"] = call.title;
  step["kind"] = call.kind.empty() ? std::string("other") : call.kind;
  step["status"] = call.status.empty() ? std::string("pending") : call.status;
  step["command"] = text_or_null(call.command);
  vn::Json diffs = vn::Json::array();
  for (const auto& d : call.diffs) push_diff_json(diffs, d);
  step["diffs"] = std::move(diffs);
  step["output"] = nullptr;
  step["subagent"] = text_or_null(call.subagent);
  return step;
}

vn::Json EngineStep::advisor(std::string_view id, std::string_view title) {
  vn::Json step = vn::Json::object();
  step["id"] = id;
  step["kind"] = "advisor";
  step["title"] = title;
  step["status"] = "in_progress";
  step["diffs"] = vn::Json::array();
  return step;
}

void push_diff_json(vn::Json& list, const vn_engine::FileDiff& diff) {
  vn::Json d = vn::Json::object();
  d["path"] = diff.path;
  d["old_text"] = diff.old_text;
  d["new_text"] = diff.new_text;
  list.push_back(std::move(d));
}

BodyChange apply_event_to_body(vn::Json& body, const AcpEvent& event) {
  if (!body.is_object()) return BodyChange::None;
  if (const auto* chunk = event.get<AcpEvent::MessageChunk>()) {
    auto it = body.find("text");
    if (it != body.end() && it->is_string()) {
      it->get_ref<std::string&>() += chunk->text;
    } else {
      body["text"] = chunk->text;
    }
    return BodyChange::Text;
  }
  if (const auto* call = event.get<AcpEvent::ToolCall>()) {
    auto steps = body.find("steps");
    if (steps == body.end() || !steps->is_array()) return BodyChange::None;
    steps->push_back(EngineStep::of(*call));
    return BodyChange::Other;
  }
  if (const auto* update = event.get<AcpEvent::ToolCallUpdate>()) {
    vn::Json* step = find_step(body, update->id);
    if (!step) return BodyChange::None;
    apply_update(*step, *update);
    return BodyChange::Other;
  }
  if (const auto* command = event.get<AcpEvent::CommandGroup>()) {
    // The process groups the engine's commands made: they are stopped with the engine.
    vn::Json& groups = body["process_groups"];
    if (!groups.is_array()) groups = vn::Json::array();
    groups.push_back(command->group);
    return BodyChange::Other;
  }
  if (const auto* plan = event.get<AcpEvent::Plan>()) {
    if (!plan->entries.empty() && plan->entries.front().starts_with("model:")) {
      body["model_set"] = plan->entries.front().substr(6);
      body["status"] = run_status::kRunning;
      return BodyChange::Other;
    }
    vn::Json entries = vn::Json::array();
    for (const auto& e : plan->entries) entries.push_back(e);
    body["plan"] = std::move(entries);
    return BodyChange::Other;
  }
  return BodyChange::None;
}

std::string run_error_line(std::string_view reason) {
  std::string line;
  bool blank = false;
  for (char c : reason) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  line = vn::lossy_utf8(line);
  if (vn::char_count(line) <= kRunErrorChars) return line;
  return std::string(vn::take_chars(line, kRunErrorChars - 1)) + "\u2026";
}

bool end_unfinished_run(vn::Json& body, std::string_view reason, std::string_view step_status) {
  if (!body.is_object()) return false;
  body["status"] = run_status::kFailed;
  body["error"] = run_error_line(reason);
  auto steps = body.find("steps");
  if (steps == body.end() || !steps->is_array()) return true;
  for (auto& step : *steps) {
    if (!step.is_object()) continue;
    auto status = step.find("status");
    if (status == step.end() || !status->is_string()) continue;
    const auto& now = status->get_ref<const std::string&>();
    if (now == "pending" || now == "in_progress") *status = step_status;
  }
  return true;
}

bool set_step_result_in(vn::Json& body, std::string_view step_id,
                        const std::expected<std::string, std::string>& result) {
  if (!body.is_object()) return false;
  vn::Json* step = find_step(body, step_id);
  if (!step) return false;
  (*step)["status"] = result ? "completed" : "failed";
  (*step)["answer"] = result ? *result : fmt::format("The advisor could not answer: {}", result.error());
  return true;
}

void update_run_record(view::AppView& v, int64_t message, const std::function<bool(vn::Json&)>& change) {
  if (RunRecordCache* cache = live_record(v, message)) {
    if (change(cache->body) || cache->dirty) store_live(v, message, *cache);
    return;
  }
  auto stored = v.core.store.message(message);
  if (!stored) return;
  // A body the writer still holds (queued, being written or kept for its retry) is newer than the
  // stored one; the changed body then goes to the writer too, to land after it.
  std::optional<vn::Json> held = v.runs.record_writer ? v.runs.record_writer->newest(message) : std::nullopt;
  if (held) stored->body = std::move(*held);
  if (!stored->body.is_object()) return;
  if (!change(stored->body)) return;
  if (held && v.runs.record_writer->store_if_held(message, stored->body)) return;
  auto written = store_run_body(v.core.store, v.unsaved.kept.get(), message, stored->body);
  if (written) {
    note_record_stored(v, message);
  } else if (vn_core::sqlite::may_pass(written.error())) {
    report_unsaved(v, stored->session_id, written.error());
    // The writer keeps it for the retry; without one (a store without a file) it is only reported.
    if (v.runs.record_writer) {
      v.runs.record_writer->store(message, std::move(stored->body));
      v.unsaved.records[message] = stored->session_id;
    }
  } else if (!written) {
    std::fprintf(stderr, "run message %lld: not stored: %s\n", static_cast<long long>(message),
                 fmt::format("{:#}", written.error()).c_str());
  }
}

std::optional<vn::Json> run_record(const view::AppView& v, int64_t message) {
  if (auto it = v.runs.run_records.find(message); it != v.runs.run_records.end()) return it->second->body;
  if (v.runs.record_writer) {
    if (auto held = v.runs.record_writer->newest(message)) return held;
  }
  auto stored = v.core.store.message(message);
  if (!stored) return std::nullopt;
  return std::move(stored->body);
}

void flush_run_record(view::AppView& v, int64_t message) {
  auto it = v.runs.run_records.find(message);
  if (it == v.runs.run_records.end()) return;
  // A copy without changes is stored already, or held by the writer, which stores it in its turn.
  if (it->second->dirty) store_live(v, message, *it->second);
}

std::optional<vn::Json> release_run_record(view::AppView& v, int64_t message) {
  auto it = v.runs.run_records.find(message);
  if (it == v.runs.run_records.end()) return std::nullopt;
  flush_run_record(v, message);
  vn::Json body = std::move(it->second->body);
  v.runs.run_records.erase(it);
  return body;
}

void apply_engine_event(view::AppView& v, int64_t session, int64_t message, const AcpEvent& event,
                        vn_ui::Context& cx) {
  auto& store = v.core.store;
  if (const auto* call = event.get<AcpEvent::ToolCall>()) {
    if (call->subagent) {
      save_event(v, session, "subagent", fmt::format("Subagent started: {}", *call->subagent), cx);
    } else {
      save_event(v, session, "tool", call->title, cx);
    }
  } else if (const auto* usage = event.get<AcpEvent::Usage>()) {
    auto account = v.runs.run_accounts.find(message);
    if (account != v.runs.run_accounts.end() && usage->rate_limit) {
      agents::accounts::apply_rate_limit_reading(store, account->second, *usage->rate_limit);
    }
    return;
  } else if (const auto* exited = event.get<AcpEvent::Exited>()) {
    // The host's report of why it stopped the engine is the run's error; a plain end is not.
    if (!exited->error.empty()) save_event(v, session, "error", exited->error, cx);
    return;
  } else if (event.is<AcpEvent::ThoughtChunk>()) {
    return;
  }

  RunRecordCache* cache = live_record(v, message);
  if (!cache) {
    update_run_record(v, message,
                      [&](vn::Json& body) { return apply_event_to_body(body, event) != BodyChange::None; });
    return;
  }
  if (apply_event_to_body(cache->body, event) != BodyChange::None) {
    cache->dirty = true;
    if (!cache->flush_scheduled) {
      cache->flush_scheduled = true;
      auto flush = cx.on_main(&v, [message](view::AppView& view, vn_ui::Context& cx) {
        auto it = view.runs.run_records.find(message);
        if (it == view.runs.run_records.end()) return;
        it->second->flush_scheduled = false;
        if (!it->second->dirty) return;
        store_live_in_background(view, message, *it->second, cx);
        // Stored here (a store without a file) rather than by the writer: shown now.
        if (view.core.store.path().empty()) cx.notify();
      });
      cx.after(cache->delay, [flush = std::move(flush)]() mutable { flush(); });
    }
  }
}

void add_advisor_step(view::AppView& v, int64_t message, std::string_view step, std::string_view title) {
  update_run_record(v, message, [&](vn::Json& body) {
    auto steps = body.find("steps");
    if (steps == body.end() || !steps->is_array()) return false;
    steps->push_back(EngineStep::advisor(step, title));
    return true;
  });
}

void set_step_result(view::AppView& v, int64_t message, std::string_view step,
                     const std::expected<std::string, std::string>& result) {
  update_run_record(v, message, [&](vn::Json& body) { return set_step_result_in(body, step, result); });
}

void set_run_account(view::AppView& v, int64_t message, std::string_view label) {
  update_run_record(v, message, [&](vn::Json& body) {
    body["account"] = label;
    return true;
  });
}

void set_run_autopilot(view::AppView& v, int64_t message, std::string_view registration, double started_at) {
  update_run_record(v, message, [&](vn::Json& body) {
    body["autopilot"] = true;
    body["scaffex_project"] = registration;
    body["started_at"] = std::isfinite(started_at) ? vn::Json(started_at) : vn::Json(nullptr);
    return true;
  });
}

void set_run_lane(view::AppView& v, int64_t message, bool own, std::string_view branch) {
  update_run_record(v, message, [&](vn::Json& body) {
    body["lane"] = own ? std::string(branch) : std::string("shared worktree");
    return true;
  });
}

void mark_run_continued(view::AppView& v, int64_t message) {
  update_run_record(v, message, [](vn::Json& body) {
    body["continued"] = true;
    return true;
  });
}

void mark_run_continued_by_app(view::AppView& v, int64_t message) {
  update_run_record(v, message, [](vn::Json& body) {
    body["continued_by_app"] = true;
    return true;
  });
}

}  // namespace vendrel::agents
