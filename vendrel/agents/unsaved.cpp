#include "vendrel/agents/unsaved.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/run_writer.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/hash.hpp"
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

// An earlier run's file of waiting writes is gone once nothing kept is left: taken in again, it
// would add its messages a second time.
void forget_spill_file(view::AppView& v) {
  if (!v.unsaved.spill_file || !v.unsaved.writes.empty() || !v.unsaved.records.empty()) return;
  std::error_code ec;
  std::filesystem::remove(*v.unsaved.spill_file, ec);
  v.unsaved.spill_file.reset();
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
    forget_spill_file(v);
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

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;

vn::Json write_json(const view::UnsavedWrite& w) {
  vn::Json j = vn::Json::object();
  j["session"] = w.session;
  j["event"] = w.event;
  j["role"] = w.role;
  j["kind"] = w.kind;
  j["body"] = w.body;
  j["text"] = w.text;
  j["update"] = w.update ? vn::Json(*w.update) : vn::Json();
  j["status"] = w.status ? vn::Json(std::string(w.status->as_str())) : vn::Json();
  j["key"] = w.key ? vn::Json(*w.key) : vn::Json();
  return j;
}

view::UnsavedWrite write_from_json(const vn::Json& j) {
  view::UnsavedWrite w;
  w.session = j.at("session").get<int64_t>();
  w.event = j.at("event").get<bool>();
  w.role = j.at("role").get<std::string>();
  w.kind = j.at("kind").get<std::string>();
  w.body = j.at("body");
  w.text = j.at("text").get<std::string>();
  if (!j.at("update").is_null()) w.update = j.at("update").get<int64_t>();
  if (!j.at("status").is_null()) w.status = vn_core::store::SessionStatus::parse(j.at("status").get<std::string>());
  if (!j.at("key").is_null()) w.key = j.at("key").get<std::string>();
  return w;
}

struct Spill {
  std::vector<view::UnsavedWrite> writes;
  std::vector<std::pair<int64_t, vn::Json>> records;
};

// The session of a run's message, as the view or the store knows it; 0 when neither does.
int64_t record_session(const view::AppView& v, int64_t message) {
  if (auto it = v.unsaved.records.find(message); it != v.unsaved.records.end()) return it->second;
  for (const auto& [s, id] : v.runs.main_runs) {
    if (id == message) return s;
  }
  if (auto stored = v.core.store.message(message)) return stored->session_id;
  return 0;
}

std::string spill_text(const view::AppView& v, const Spill& spill) {
  vn::Json doc = vn::Json::object();
  vn::Json writes = vn::Json::array();
  for (const auto& w : spill.writes) writes.push_back(write_json(w));
  vn::Json records = vn::Json::array();
  for (const auto& [message, body] : spill.records)
    records.push_back({{"message", message}, {"session", record_session(v, message)}, {"body", body}});
  doc["writes"] = std::move(writes);
  doc["records"] = std::move(records);
  return vn::dump_json(doc);
}

Spill current_spill(view::AppView& v) {
  // Every run's live body goes to the writer first: the last chunks may not have been handed over.
  std::vector<int64_t> live;
  for (const auto& [message, cache] : v.runs.run_records) live.push_back(message);
  for (int64_t message : live) flush_run_record(v, message);
  Spill spill;
  spill.writes.assign(v.unsaved.writes.begin(), v.unsaved.writes.end());
  if (v.runs.record_writer) spill.records = v.runs.record_writer->waiting();
  return spill;
}

}  // namespace

WaitingWrites waiting_writes(view::AppView& v) {
  Spill spill = current_spill(v);
  WaitingWrites out{.records = spill.records.size(), .writes = spill.writes.size()};
  if (!spill.writes.empty() || !spill.records.empty()) out.bytes = spill_text(v, spill).size();
  return out;
}

std::string waiting_text(const WaitingWrites& w) {
  auto count = [](size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::string what;
  if (w.records) what = count(w.records, "run output", "run outputs");
  if (w.writes) {
    if (!what.empty()) what += " and ";
    what += count(w.writes, "other write", "other writes");
  }
  const double kb = static_cast<double>(w.bytes) / 1024.0;
  return kb < 1024 ? fmt::format("{} ({:.0f} KB)", what, std::max(kb, 1.0))
                   : fmt::format("{} ({:.1f} MB)", what, kb / 1024.0);
}

vn::Result<fs::path> spill_path(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path data = fs::absolute(data_dir, ec).lexically_normal();
  // A plain hash names the file: a digest through OpenSSL would cost every start some 3 MB of its
  // library's pages.
  const std::string name = fmt::format("vendrel-waiting-{:016x}.json", vn::stable_hash(data.native()));
  struct stat data_st {};
  const bool data_known = ::stat(data.c_str(), &data_st) == 0;
  std::vector<std::string> refused;
  for (const char* var : {"XDG_RUNTIME_DIR", "HOME"}) {
    auto dir = vn::env_var(var);
    if (!dir || !fs::path(*dir).is_absolute()) {
      refused.push_back(fmt::format("{} is not set", var));
      continue;
    }
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      refused.push_back(fmt::format("{} is no folder", *dir));
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      refused.push_back(fmt::format("{} is not this user's alone", *dir));
    } else if (data_known && st.st_dev == data_st.st_dev) {
      refused.push_back(fmt::format("{} is on the data folder's file system", *dir));
    } else {
      return fs::path(*dir) / name;
    }
  }
  return vn::fail("no place to keep them: {}", fmt::join(refused, "; "));
}

vn::Result<WaitingWrites> spill_waiting_writes(view::AppView& v, const fs::path& file) {
  Spill spill = current_spill(v);
  if (spill.writes.empty() && spill.records.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return WaitingWrites{};
  }
  const std::string text = spill_text(v, spill);
  VN_TRY(vn::write_file_atomic(file, text, 0600));
  return WaitingWrites{.records = spill.records.size(), .writes = spill.writes.size(), .bytes = text.size()};
}

vn::Result<WaitingWrites> take_in_spilled_writes(view::AppView& v, const fs::path& file, vn_ui::Context& cx) {
  auto text = vn::read_file(file);
  if (!text) {
    if (text.error().is_not_found()) return WaitingWrites{};
    return std::unexpected(std::move(text.error()).context(fmt::format("read {}", file.native())));
  }
  Spill spill;
  std::vector<int64_t> sessions;
  try {
    auto doc = vn::Json::parse(*text);
    for (const auto& w : doc.at("writes")) spill.writes.push_back(write_from_json(w));
    for (const auto& r : doc.at("records")) {
      spill.records.emplace_back(r.at("message").get<int64_t>(), r.at("body"));
      sessions.push_back(r.at("session").get<int64_t>());
    }
  } catch (const std::exception& e) {
    // Kept where it is for a person to look at: nothing of it is lost by a start.
    return vn::fail("read {}: {}", file.native(), e.what());
  }
  const WaitingWrites found{.records = spill.records.size(), .writes = spill.writes.size(), .bytes = text->size()};

  Spill refused;
  for (auto& w : spill.writes) {
    view::UnsavedWrite copy = w;
    auto result = keep_or_write(v, std::move(w), cx);
    if (!result || (!*result && vn_core::sqlite::may_pass(result->error()))) refused.writes.push_back(std::move(copy));
  }
  for (size_t i = 0; i < spill.records.size(); ++i) {
    auto& [message, body] = spill.records[i];
    auto stored = v.core.store.update_message(message, body);
    if (stored) continue;
    if (!vn_core::sqlite::may_pass(stored.error())) {
      std::fprintf(stderr, "run message %lld: not stored: %s\n", static_cast<long long>(message),
                   fmt::format("{:#}", stored.error()).c_str());
      continue;
    }
    // Still refused: the writer keeps it and tries again, the session says so.
    ensure_record_writer(v, cx);
    if (v.runs.record_writer) v.runs.record_writer->store(message, body);
    const int64_t session = sessions[i] ? sessions[i] : record_session(v, message);
    if (session) {
      v.unsaved.records[message] = session;
      report_unsaved(v, session, stored.error());
    }
    refused.records.emplace_back(message, std::move(body));
  }
  std::error_code ec;
  if (refused.writes.empty() && refused.records.empty()) {
    fs::remove(file, ec);
    return found;
  }
  // Only what is still kept, so that a later start adds nothing twice.
  VN_TRY(vn::write_file_atomic(file, spill_text(v, refused), 0600));
  v.unsaved.spill_file = file;
  return found;
}

}  // namespace vendrel::agents
