#include "vendrel/agents/unsaved.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_writer.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

bool session_has_kept(const view::AppView& v, int64_t session) {
  for (const auto& w : v.unsaved.writes) {
    if (w.session == session) return true;
  }
  for (const auto& [message, s] : v.unsaved.records) {
    if (s == session) return true;
  }
  return false;
}

vn::Result<int64_t> write(vn_core::store::Store& store, const view::UnsavedWrite& w) {
  const auto done = [&](const vn::Status& st, int64_t id) -> vn::Result<int64_t> {
    if (!st) return std::unexpected(st.error());
    return id;
  };
  if (w.event) return store.add_event(w.session, w.kind, w.text);
  if (w.update) return done(store.update_message(*w.update, w.body), *w.update);
  if (w.status) return done(store.set_session_status(w.session, *w.status), w.session);
  if (w.key) return done(store.set_kv(*w.key, w.text), w.session);
  return store.add_message(w.session, w.role, w.kind, w.body);
}

void schedule_retry(view::AppView& v, vn_ui::Context& cx) {
  if (v.unsaved.retry_scheduled || v.unsaved.writes.empty()) return;
  v.unsaved.retry_scheduled = true;
  auto retry = cx.on_main(&v, [](view::AppView& view, vn_ui::Context& rcx) {
    view.unsaved.retry_scheduled = false;
    retry_unsaved(view, rcx);
  });
  cx.after(kUnsavedRetryDelay, [retry = std::move(retry)]() mutable { retry(); });
}

// Keeps the write when the store refuses it (or when the session has writes kept before it, which
// come first); gives the store's answer for a write made now.
std::optional<vn::Result<int64_t>> keep_or_write(view::AppView& v, view::UnsavedWrite w, vn_ui::Context& cx) {
  const int64_t session = w.session;
  const auto behind = [&] {
    return std::any_of(v.unsaved.writes.begin(), v.unsaved.writes.end(),
                       [&](const auto& k) { return k.session == session; });
  };
  // What is kept comes first; once the store takes it, this write is made now like any other.
  if (behind()) retry_unsaved(v, cx);
  if (behind()) {
    v.unsaved.writes.push_back(std::move(w));
    return std::nullopt;
  }
  auto result = write(v.core.store, w);
  if (!result && !vn_core::sqlite::may_pass(result.error())) {
    // Refused for what it is (a session that is gone): making it again would fail the same way.
    std::fprintf(stderr, "session %lld: not stored: %s\n", static_cast<long long>(session),
                 fmt::format("{:#}", result.error()).c_str());
  } else if (!result) {
    const vn::Error error = result.error();
    v.unsaved.writes.push_back(std::move(w));
    report_unsaved(v, session, error);
    schedule_retry(v, cx);
  }
  return result;
}

}  // namespace

void clear_settled_banners(view::AppView& v) {
  for (auto it = v.unsaved.banners.begin(); it != v.unsaved.banners.end();) {
    const int64_t session = it->first;
    if (session_has_kept(v, session)) {
      ++it;
      continue;
    }
    it = v.unsaved.banners.erase(it);
    // Stored once the store takes writes again, which it just did; a failure here starts over.
    if (auto added = v.core.store.add_event(session, "store", kSavedAgainEvent); !added) {
      v.unsaved.writes.push_back(view::UnsavedWrite{
          .session = session, .event = true, .kind = "store", .text = std::string(kSavedAgainEvent)});
      report_unsaved(v, session, added.error());
      return;
    }
  }
}

std::string unsaved_text(const vn::Error& error) {
  return fmt::format(
      "Could not store this session's latest output: {:#}. It is kept and stored as soon as the store takes "
      "writes again.",
      error);
}

std::optional<int64_t> save_message(view::AppView& v, int64_t session, std::string_view role,
                                    std::string_view kind, vn::Json body, vn_ui::Context& cx) {
  auto result = keep_or_write(
      v, view::UnsavedWrite{.session = session, .role = std::string(role), .kind = std::string(kind), .body = std::move(body)},
      cx);
  if (result && *result) return **result;
  return std::nullopt;
}

void save_event(view::AppView& v, int64_t session, std::string_view kind, std::string_view text,
                vn_ui::Context& cx) {
  // Kept and reported when refused: the caller has nothing more to do about it.
  (void)keep_or_write(
      v, view::UnsavedWrite{.session = session, .event = true, .kind = std::string(kind), .text = std::string(text)},
      cx);
}

bool save_update(view::AppView& v, int64_t session, int64_t message, vn::Json body, vn_ui::Context& cx) {
  auto result = keep_or_write(v, view::UnsavedWrite{.session = session, .body = std::move(body), .update = message}, cx);
  return result && *result;
}

bool save_status(view::AppView& v, int64_t session, vn_core::store::SessionStatus status, vn_ui::Context& cx) {
  auto result = keep_or_write(v, view::UnsavedWrite{.session = session, .status = status}, cx);
  return result && *result;
}

bool save_setting(view::AppView& v, int64_t session, std::string key, std::string_view value, vn_ui::Context& cx) {
  auto result =
      keep_or_write(v, view::UnsavedWrite{.session = session, .text = std::string(value), .key = std::move(key)}, cx);
  return result && *result;
}

void report_unsaved(view::AppView& v, int64_t session, const vn::Error& error) {
  if (v.unsaved.banners.contains(session)) return;
  std::string text = unsaved_text(error);
  v.unsaved.banners[session] = text;
  std::fprintf(stderr, "session %lld: %s\n", static_cast<long long>(session), text.c_str());
  // Most likely refused too: then it waits with the rest, ahead of what comes later.
  if (!v.core.store.add_event(session, "error", text)) {
    v.unsaved.writes.push_back(
        view::UnsavedWrite{.session = session, .event = true, .kind = "error", .text = std::move(text)});
  }
}

void note_record_stored(view::AppView& v, int64_t message) {
  if (v.unsaved.records.erase(message) > 0) clear_settled_banners(v);
}

void note_record_written(view::AppView& v, int64_t message, const vn::Status& result, vn_ui::Context& cx) {
  if (result) {
    v.core.store.note_message_written(message);
    if (v.unsaved.records.erase(message) > 0 || !v.unsaved.writes.empty()) retry_unsaved(v, cx);
    return;
  }
  if (!vn_core::sqlite::may_pass(result.error())) {
    // The writer drops it: a body refused for what it is would be refused again.
    std::fprintf(stderr, "run message %lld: not stored: %s\n", static_cast<long long>(message),
                 fmt::format("{:#}", result.error()).c_str());
    note_record_stored(v, message);
    return;
  }
  // Taken back by the main thread meanwhile (it stored a newer body itself), or stored by a later
  // attempt: nothing is kept.
  if (!v.runs.record_writer || !v.runs.record_writer->holds(message)) {
    note_record_stored(v, message);
    return;
  }
  std::optional<int64_t> session;
  if (auto it = v.unsaved.records.find(message); it != v.unsaved.records.end()) session = it->second;
  for (const auto& [s, id] : v.runs.main_runs) {
    if (!session && id == message) session = s;
  }
  if (auto it = v.runs.parallel_runs.find(message); !session && it != v.runs.parallel_runs.end() && it->second)
    session = it->second->session;
  if (!session) {
    if (auto stored = v.core.store.message(message)) session = stored->session_id;
  }
  if (!session) {
    std::fprintf(stderr, "run message %lld: %s\n", static_cast<long long>(message),
                 fmt::format("{:#}", result.error()).c_str());
    return;
  }
  v.unsaved.records[message] = *session;
  report_unsaved(v, *session, result.error());
  schedule_retry(v, cx);
}

void retry_unsaved(view::AppView& v, vn_ui::Context& cx) {
  while (!v.unsaved.writes.empty()) {
    if (auto done = write(v.core.store, v.unsaved.writes.front());
        !done && vn_core::sqlite::may_pass(done.error())) {
      schedule_retry(v, cx);
      return;
    } else if (!done) {
      std::fprintf(stderr, "session %lld: not stored: %s\n", static_cast<long long>(v.unsaved.writes.front().session),
                   fmt::format("{:#}", done.error()).c_str());
    }
    v.unsaved.writes.pop_front();
  }
  clear_settled_banners(v);
  schedule_retry(v, cx);
  cx.notify();
}

}  // namespace vendrel::agents
