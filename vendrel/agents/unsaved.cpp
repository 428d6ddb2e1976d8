#include "vendrel/agents/unsaved.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <system_error>
#include <tuple>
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
  return v.unsaved.answers.contains(session);
}

// Queues a write the store refused, and keeps it in the file that outlives the process.
void keep_write(view::AppView& v, view::UnsavedWrite w) {
  if (v.unsaved.kept) {
    v.unsaved.kept->key_write(w);
    v.unsaved.kept->add_write(w);
  }
  v.unsaved.writes.push_back(std::move(w));
}

// Makes a write's changes; inside a transaction when there are two (a message and the setting it
// clears).
vn::Result<int64_t> write_parts(vn_core::store::Store& store, const view::UnsavedWrite& w) {
  const auto done = [&](const vn::Status& st, int64_t id) -> vn::Result<int64_t> {
    if (!st) return std::unexpected(st.error());
    return id;
  };
  if (w.event) return store.add_event(w.session, w.kind, w.text);
  if (w.update) return done(store.update_message(*w.update, w.body), *w.update);
  if (w.status) return done(store.set_session_status(w.session, *w.status), w.session);
  if (w.key) return done(store.set_kv(*w.key, w.text), w.session);
  const int64_t id = VN_TRY(store.add_message(w.session, w.role, w.kind, w.body));
  if (w.clears) VN_TRY(store.set_kv(*w.clears, ""));
  return id;
}

vn::Result<int64_t> write_once(vn_core::store::Store& store, const view::UnsavedWrite& w) {
  if (!w.clears || w.event || w.update || w.status || w.key) return write_parts(store, w);
  // One commit: an end between the message and the cleared setting would leave both.
  vn::Result<int64_t> made = 0;
  auto added = store.transaction([&]() -> vn::Status {
    made = write_parts(store, w);
    if (!made) return std::unexpected(made.error());
    return {};
  });
  if (!added) return std::unexpected(std::move(added.error()));
  return made;
}

// Makes a write; a kept one (it has a key) together with the note that its key is stored, and not
// at all when the note says it was stored already (found again in a kept file): 0 then.
vn::Result<int64_t> write(vn_core::store::Store& store, const view::UnsavedWrite& w) {
  if (w.kept_number == 0 && w.settles_number == 0) return write_once(store, w);
  // Looked at first outside a transaction: one found stored writes nothing.
  if (w.kept_number != 0) {
    if (auto stored = StoredKeptWrites::read(store); stored && stored->has(w.kept_origin, w.kept_number)) return 0;
  }
  vn::Result<int64_t> made = 0;
  auto status = store.transaction([&]() -> vn::Status {
    auto stored = VN_TRY(StoredKeptWrites::read(store));
    if (w.kept_number != 0 && stored.has(w.kept_origin, w.kept_number)) return {};
    made = write_parts(store, w);
    if (!made) return std::unexpected(made.error());
    if (w.kept_number != 0) stored.add(w.kept_origin, w.kept_number);
    // The kept copy it settles (a streaming answer's) is not stored again by a later start.
    if (w.settles_number != 0) stored.add(w.settles_origin, w.settles_number);
    return store.set_kv(kStoredKeptKey, stored.dump());
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return made;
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
    keep_write(v, std::move(w));
    return std::nullopt;
  }
  auto result = write(v.core.store, w);
  if (!result && !vn_core::sqlite::may_pass(result.error())) {
    // Refused for what it is (a session that is gone): making it again would fail the same way.
    std::fprintf(stderr, "session %lld: not stored: %s\n", static_cast<long long>(session),
                 fmt::format("{:#}", result.error()).c_str());
  } else if (!result) {
    const vn::Error error = result.error();
    keep_write(v, std::move(w));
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
    v.unsaved.causes.erase(session);
    // Stored once the store takes writes again, which it just did; a failure here starts over.
    if (auto added = v.core.store.add_event(session, "store", kSavedAgainEvent); !added) {
      keep_write(v, view::UnsavedWrite{
          .session = session, .event = true, .kind = "store", .text = std::string(kSavedAgainEvent)});
      report_unsaved(v, session, added.error());
      return;
    }
  }
}

std::string unsaved_text(std::string_view cause, const std::optional<std::string>& not_kept) {
  if (!not_kept)
    return fmt::format(
        "Could not store this session's latest output: {}. It is kept and stored as soon as the store takes "
        "writes again.",
        cause);
  return fmt::format(
      "Could not store this session's latest output: {}. It is not kept ({}): it is lost if the workbench ends now, "
      "and stored if the store takes writes again first.",
      cause, *not_kept);
}

std::optional<std::string> not_kept_why(const view::AppView& v) {
  if (!v.unsaved.kept) return std::string("no file keeps it");
  return v.unsaved.kept->unwritten();
}

void refresh_unsaved_banners(view::AppView& v) {
  const auto why = not_kept_why(v);
  for (auto& [session, text] : v.unsaved.banners) {
    if (auto cause = v.unsaved.causes.find(session); cause != v.unsaved.causes.end())
      text = unsaved_text(cause->second, why);
  }
}

std::optional<int64_t> save_message(view::AppView& v, int64_t session, std::string_view role,
                                    std::string_view kind, vn::Json body, vn_ui::Context& cx) {
  auto result = keep_or_write(
      v, view::UnsavedWrite{.session = session, .role = std::string(role), .kind = std::string(kind), .body = std::move(body)},
      cx);
  if (result && *result) return **result;
  return std::nullopt;
}

std::optional<int64_t> save_answer(view::AppView& v, int64_t session, vn::Json body,
                                   std::optional<std::string> clears, vn_ui::Context& cx) {
  view::UnsavedWrite w{
      .session = session, .role = "bot", .kind = "text", .body = std::move(body), .clears = std::move(clears)};
  // The copy the kept file holds as it streamed is settled in the answer's own commit.
  if (v.unsaved.kept && v.unsaved.answers.contains(session)) {
    if (auto key = v.unsaved.kept->answer_key(session)) std::tie(w.settles_origin, w.settles_number) = *key;
  }
  auto result = keep_or_write(v, std::move(w), cx);
  // Stored or kept in the kept writes (ahead of the line below in the kept file): the copy the
  // file held while it streamed is older.
  streaming_answer_settled(v, session);
  if (result && *result) return **result;
  return std::nullopt;
}

vn::Status store_streaming_snapshot(view::AppView& v, int64_t session, std::string_view value) {
  const std::string key = streaming_answer_key(session);
  std::optional<std::pair<std::string, uint64_t>> kept;
  if (v.unsaved.kept && v.unsaved.answers.contains(session)) kept = v.unsaved.kept->answer_key(session);
  if (!kept) return v.core.store.set_kv(key, value);
  // The older copy the kept file holds is settled in the same commit: a start never puts it in
  // this newer one's place, however late its done line is.
  return v.core.store.transaction([&]() -> vn::Status {
    VN_TRY(v.core.store.set_kv(key, value));
    return note_kept_stored(v.core.store, kept->first, {kept->second});
  });
}

void keep_streaming_answer_unsaved(view::AppView& v, int64_t session, const std::string& text,
                                   const vn::Error& error) {
  if (v.unsaved.kept) v.unsaved.kept->add_answer(session, text);
  v.unsaved.answers.insert(session);
  report_unsaved(v, session, error);
}

void streaming_answer_settled(view::AppView& v, int64_t session) {
  if (!v.unsaved.answers.erase(session)) return;
  if (v.unsaved.kept) v.unsaved.kept->answer_done(session);
  clear_settled_banners(v);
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
  if (v.unsaved.banners.contains(session)) {
    // Said again as it is now: the kept file may have fallen behind, or caught up.
    refresh_unsaved_banners(v);
    return;
  }
  v.unsaved.causes[session] = fmt::format("{:#}", error);
  std::string text = unsaved_text(v.unsaved.causes[session], not_kept_why(v));
  v.unsaved.banners[session] = text;
  std::fprintf(stderr, "session %lld: %s\n", static_cast<long long>(session), text.c_str());
  // Most likely refused too: then it waits with the rest, ahead of what comes later.
  if (!v.core.store.add_event(session, "error", text)) {
    keep_write(v, view::UnsavedWrite{.session = session, .event = true, .kind = "error", .text = std::move(text)});
  }
  note_kept_place(v);
}

void note_record_stored(view::AppView& v, int64_t message) {
  // A body the writer kept in the file is older than the one just stored.
  if (v.unsaved.kept) v.unsaved.kept->record_done(message);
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
  // What left the queue leaves the file, said as soon as the loop is over (before anything else
  // is written), so that a later start makes none of it twice.
  size_t popped = 0;
  struct Done {
    view::AppView& v;
    size_t& popped;
    ~Done() {
      if (v.unsaved.kept) v.unsaved.kept->writes_done(popped);
    }
  } done_note{v, popped};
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
    ++popped;
  }
  if (v.unsaved.kept) v.unsaved.kept->writes_done(std::exchange(popped, 0));
  clear_settled_banners(v);
  schedule_retry(v, cx);
  cx.notify();
}

}  // namespace vendrel::agents

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;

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

// The size a write or a run's body takes in the kept file, as the quit and the start measure it.
size_t write_bytes(const view::UnsavedWrite& w) { return vn::dump_json(unsaved_write_json(w)).size() + 8; }
size_t record_bytes(const vn::Json& body) { return vn::dump_json(body).size() + 32; }

size_t spill_bytes(const Spill& spill) {
  size_t bytes = 0;
  for (const auto& w : spill.writes) bytes += write_bytes(w);
  for (const auto& [message, body] : spill.records) bytes += record_bytes(body);
  return bytes;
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
  if (!spill.writes.empty() || !spill.records.empty()) out.bytes = spill_bytes(spill);
  // Streaming answers the kept file holds as shown: the next start stores each as a write.
  for (int64_t session : v.unsaved.answers) {
    ++out.writes;
    if (auto it = v.bots.streaming_text.find(session); it != v.bots.streaming_text.end()) out.bytes += it->second.size();
  }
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

std::string taken_in_text(const WaitingWrites& stored) {
  return fmt::format("Stored at this start what the last run kept: {}.", waiting_text(stored));
}

std::string kept_at_logout_text(const fs::path& file) {
  return fmt::format("What the store refuses is kept in {}, which a logout empties: no other file system has room.",
                     file.native());
}

std::string kept_file_gone_text(const fs::path& file) {
  if (file.empty())
    return "What the last run kept for the store is gone: it was never stored, and where it was kept is not known.";
  return fmt::format("What the last run kept for the store in {} is gone: it was never stored.", file.native());
}

void note_kept_place(view::AppView& v) {
  if (!v.unsaved.kept || v.notices.kept_notice) return;
  auto place = v.unsaved.kept->where();
  if (place && place->lost_at_logout) v.notices.kept_notice = kept_at_logout_text(place->file);
}

void note_kept_turn(view::AppView& v) {
  if (!v.unsaved.banners.empty()) refresh_unsaved_banners(v);
  note_kept_place(v);
}

WaitingWrites keep_waiting_writes(view::AppView& v) {
  // The live bodies go to the writer, which keeps in the file what the store refuses, at the
  // latest at its end; the kept writes are in the file once what is buffered is written, or the
  // end has waited for its disk long enough (unwritten() then says so).
  const WaitingWrites waiting = waiting_writes(v);
  if (v.unsaved.kept) (void)v.unsaved.kept->flush_for(kKeptEndWait);
  return waiting;
}

std::optional<fs::path> missing_kept_file(const fs::path& data_dir) {
  const fs::path marker = kept_marker(data_dir);
  if (!vn::is_file(marker)) return std::nullopt;
  const auto where = kept_marker_place(data_dir);
  std::vector<fs::path> files = kept_file_candidates(data_dir);
  // The file the marker names is never called gone while it is there.
  if (where) files.push_back(*where);
  for (const auto& file : files) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec)) || fs::exists(file.native() + ".taking", ec)) return std::nullopt;
  }
  remove_kept_marker(data_dir);
  // None when the full disk left it without its text or link: where the file was is not known,
  // and no other place is named in its stead.
  return where.value_or(fs::path());
}

namespace {

// Where a kept file waits while a start takes it in: "FILE.taking", or "FILE.taking-2" and on
// when a start that ended while taking it in left the ones before.
fs::path taking_path(const fs::path& file, size_t n) {
  return n == 0 ? fs::path(file.native() + ".taking") : fs::path(fmt::format("{}.taking-{}", file.native(), n + 1));
}

struct Taking {
  fs::path from;  // where it was read
  fs::path path;  // where it waits meanwhile
  std::string text;
  size_t unreadable = 0;  // lines that could not be read
};

}  // namespace

vn::Result<WaitingWrites> take_in_kept_files(view::AppView& v, const std::vector<fs::path>& files, vn_ui::Context& cx) {
  // Every file goes aside before anything is taken in: what the store still refuses is kept again
  // in this run's own file, which may come to lie at any of these places, and must be neither
  // read back as an earlier run's nor taken away.
  std::vector<Taking> taking;
  std::vector<fs::path> seen;
  for (const auto& file : files) {
    if (std::ranges::find(seen, file) != seen.end()) continue;
    seen.push_back(file);
    // A start ended while it took the file in left it aside: that comes first.
    size_t n = 0;
    for (;; ++n) {
      const fs::path aside = taking_path(file, n);
      auto text = vn::read_file(aside);
      if (!text) {
        if (text.error().is_not_found()) break;
        return std::unexpected(std::move(text.error()).context(fmt::format("read {}", aside.native())));
      }
      taking.push_back({aside, aside, std::move(*text)});
    }
    // What is no file (a FIFO) would hold the start for good: left for a person to look at.
    std::error_code type_ec;
    if (const auto type = fs::symlink_status(file, type_ec).type(); !type_ec && type != fs::file_type::not_found &&
                                                                    type != fs::file_type::regular) {
      std::fprintf(stderr, "%s is not a regular file: not taken in\n", file.c_str());
      continue;
    }
    auto text = vn::read_file(file);
    if (!text) {
      if (text.error().is_not_found()) continue;
      return std::unexpected(std::move(text.error()).context(fmt::format("read {}", file.native())));
    }
    const fs::path aside = taking_path(file, n);
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) return vn::fail("move {} aside: {}", file.native(), ec.message());
    taking.push_back({file, aside, std::move(*text)});
  }

  std::vector<KeptContent> contents;
  std::vector<std::string> origins;
  for (auto& t : taking) {
    KeptContent content = read_kept_text(t.text);
    // A file of an earlier version, without keys: each copy gets one before any of it is stored,
    // drawn from the file itself (its text, which waits aside unchanged, and its inode), so that
    // every start that finds it gives each copy the same key and a start cut short stores nothing
    // of it twice. Nothing needs writing for that, not even on a full disk.
    if (lacks_keys(content)) {
      struct stat st {};
      (void)::stat(t.path.c_str(), &st);
      const std::string origin =
          fmt::format("before-{:016x}-{:x}", vn::stable_hash(t.text), static_cast<uint64_t>(st.st_ino));
      uint64_t n = 0;
      for (auto& w : content.writes) {
        ++n;
        if (w.kept_number == 0) std::tie(w.kept_origin, w.kept_number) = std::pair(origin, n);
      }
      for (auto& key : content.record_keys) {
        ++n;
        if (key.second == 0) key = {origin, n};
      }
      for (auto& a : content.answers) {
        ++n;
        if (a.number == 0) std::tie(a.origin, a.number) = std::pair(origin, n);
      }
    }
    contents.push_back(std::move(content));
    t.unreadable = contents.back().unreadable;
    const auto note_origin = [&](const std::string& origin, uint64_t number) {
      if (number != 0 && std::ranges::find(origins, origin) == origins.end()) origins.push_back(origin);
    };
    for (const auto& w : contents.back().writes) note_origin(w.kept_origin, w.kept_number);
    for (const auto& a : contents.back().answers) note_origin(a.origin, a.number);
    for (const auto& [origin, number] : contents.back().record_keys) note_origin(origin, number);
  }
  // The note of stored keys keeps only the runs whose writes these files still hold: no other
  // can be found again.
  if (auto text = v.core.store.get_kv(kStoredKeptKey); text && *text) {
    auto stored = StoredKeptWrites::parse(**text);
    if (stored.keep_only(origins)) (void)v.core.store.set_kv(kStoredKeptKey, stored.dump());
  }

  WaitingWrites found;
  // Per session, what this start stored of the files: its log says so.
  std::map<int64_t, WaitingWrites> stored_for;
  for (auto& content : contents) {
    found.writes += content.writes.size() + content.answers.size();
    found.records += content.records.size();
    for (auto& w : content.writes) {
      const int64_t session = w.session;
      const size_t bytes = write_bytes(w);
      found.bytes += bytes;
      // A write stored by an earlier start cut short is not made again (its id then reads 0).
      if (auto made = keep_or_write(v, std::move(w), cx); made && *made && **made != 0) {
        ++stored_for[session].writes;
        stored_for[session].bytes += bytes;
      }
    }
    // Answers that streamed when the store refused them: stored as shown, cut short, and the
    // older copy their setting may hold goes in the same commit. Each is kept under one key, so a
    // start cut short before the file went stores none twice.
    for (auto& a : content.answers) {
      const size_t bytes = a.text.size();
      found.bytes += bytes;
      view::UnsavedWrite w{.session = a.session,
                           .role = "bot",
                           .kind = "text",
                           .body = cut_short_answer(std::move(a.text)),
                           .clears = streaming_answer_key(a.session),
                           .kept_origin = std::move(a.origin),
                           .kept_number = a.number};
      if (auto made = keep_or_write(v, std::move(w), cx); made && *made && **made != 0) {
        ++stored_for[a.session].writes;
        stored_for[a.session].bytes += bytes;
        save_event(v, a.session, "bot", kRestartedAnswerEvent, cx);
        found.answers_stored.push_back(a.session);
      }
    }
    for (size_t i = 0; i < content.records.size(); ++i) {
      auto& [message, body] = content.records[i];
      const size_t bytes = record_bytes(body);
      found.bytes += bytes;
      const int64_t session = content.record_sessions[i] ? content.record_sessions[i] : record_session(v, message);
      const auto& key = content.record_keys[i];
      // A body whose key is noted was stored, or a newer one in its place (a run's output only
      // grows): never written over that one.
      bool settled = false;
      auto stored = v.core.store.transaction([&]() -> vn::Status {
        if (key.second != 0) {
          settled = VN_TRY(StoredKeptWrites::read(v.core.store)).has(key.first, key.second);
          if (settled) return {};
        }
        VN_TRY(v.core.store.update_message(message, body));
        return key.second != 0 ? note_kept_stored(v.core.store, key.first, {key.second}) : vn::Status{};
      });
      if (settled) continue;
      if (stored) {
        if (session) {
          ++stored_for[session].records;
          stored_for[session].bytes += bytes;
        }
        continue;
      }
      if (!vn_core::sqlite::may_pass(stored.error())) {
        std::fprintf(stderr, "run message %lld: not stored: %s\n", static_cast<long long>(message),
                     fmt::format("{:#}", stored.error()).c_str());
        continue;
      }
      // Still refused: the file keeps it, the writer tries again, the session says so.
      if (v.unsaved.kept)
        v.unsaved.kept->add_record(message, body, session,
                                   key.second != 0 ? std::optional(key) : std::nullopt);
      ensure_record_writer(v, cx);
      if (v.runs.record_writer) v.runs.record_writer->store(message, body);
      if (session) {
        v.unsaved.records[message] = session;
        report_unsaved(v, session, stored.error());
      }
    }
  }
  for (const auto& [session, stored] : stored_for) save_event(v, session, "store", taken_in_text(stored), cx);
  if (v.unsaved.kept) v.unsaved.kept->flush();
  // The last of a file's names goes first, so that a start ended meanwhile finds the rest in order.
  for (auto it = taking.rbegin(); it != taking.rend(); ++it) {
    std::error_code ec;
    if (it->unreadable == 0) {
      fs::remove(it->path, ec);
      continue;
    }
    // Kept for a person to look at (what could be read is taken in): renamed, which needs no
    // room, and left where it waits when even that fails.
    const fs::path aside = it->from.native() + ".unreadable";
    fs::rename(it->path, aside, ec);
    std::fprintf(stderr, "%s: %zu lines could not be read; the file is kept as %s\n", it->from.c_str(),
                 it->unreadable, (ec ? it->path : aside).c_str());
  }
  if (v.unsaved.kept) v.unsaved.kept->earlier_taken_in();
  return found;
}

}  // namespace vendrel::agents
