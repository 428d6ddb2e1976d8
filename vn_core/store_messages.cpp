// The messages of the sessions' conversations: written, read back, and the revisions that tell
// views what changed.
#include <fmt/format.h>

#include <string>

#include "vn_core/store.hpp"
#include "vn_core/store_internal.hpp"

namespace vn_core::store {

using internal::kStoredJsonDepth;
using internal::now;
using sqlite::Row;

namespace {

constexpr std::string_view kMessageColumns = "id, session_id, role, kind, body, created";

// One JSON value with nothing but white space after it; null for anything else.
vn::Json read_body(std::string_view text) {
  auto doc = vn::parse_json(text, kStoredJsonDepth);
  return doc ? std::move(*doc) : vn::Json();
}

bool body_readable(std::string_view text) {
  return vn::parse_json(text, kStoredJsonDepth).has_value();
}

// A row of kMessageColumns without its body, whose stored text goes to `body_text`.
vn::Result<Message> message_fields(const Row& r, std::string& body_text) {
  Message m;
  m.id = VN_TRY(r.int64(0));
  m.session_id = VN_TRY(r.int64(1));
  m.role = VN_TRY(r.text(2));
  m.kind = VN_TRY(r.text(3));
  body_text = VN_TRY(r.text(4));
  m.created = VN_TRY(r.int64(5));
  return m;
}

vn::Result<Message> message_from(const Row& r) {
  std::string text;
  Message m = VN_TRY(message_fields(r, text));
  m.body = read_body(text);
  return m;
}

}  // namespace

vn::Result<int64_t> Store::add_message(int64_t session_id, std::string_view role, std::string_view kind,
                                       const vn::Json& body) {
  auto id =
      db_.insert("INSERT INTO messages (session_id, role, kind, body, created) VALUES (?1, ?2, ?3, ?4, ?5)",
                 session_id, role, kind, vn::dump_json(body), now());
  if (id) note_message_written(*id);
  return id;
}

vn::Status Store::update_message(int64_t message_id, const vn::Json& body) {
  // A body that reads as null because its text is not JSON is kept before it is replaced.
  auto stored = VN_TRY(db_.query_opt(
      "SELECT body FROM messages WHERE id = ?1", [](const Row& r) { return r.opt_text(0); }, message_id));
  if (stored && *stored && !body_readable(**stored))
    VN_TRY(keep_unreadable(fmt::format("message:{}:body", message_id), **stored));
  VN_TRY(db_.execute("UPDATE messages SET body = ?2 WHERE id = ?1", message_id, vn::dump_json(body)));
  note_message_written(message_id);
  return {};
}

void Store::note_message_written(int64_t message_id) {
  ++message_revision_;
  message_log_.emplace_back(message_revision_, message_id);
  if (message_log_.size() > kMessageLogSize) message_log_.pop_front();
}

std::optional<std::vector<int64_t>> Store::messages_written_since(uint64_t revision) const {
  if (revision >= message_revision_) return std::vector<int64_t>{};
  // The log holds the revisions (message_revision_ - size, message_revision_].
  if (message_log_.empty() || message_log_.front().first > revision + 1) return std::nullopt;
  std::vector<int64_t> ids;
  for (const auto& [rev, id] : message_log_) {
    if (rev > revision) ids.push_back(id);
  }
  return ids;
}

vn::Result<Message> Store::message(int64_t message_id) const {
  return vn::with_context(db_.query_row(fmt::format("SELECT {} FROM messages WHERE id = ?1", kMessageColumns),
                                        message_from, message_id),
                          "message {}", message_id);
}

namespace {

// The body `before` (read from `before_text`, its compact JSON) with characters added at the end of
// its "text" string, when `now` is `before_text` with their escaped form inserted before that
// string's closing quote; none otherwise.
std::optional<vn::Json> body_with_text_grown(const vn::Json& before, std::string_view before_text,
                                             std::string_view now) {
  if (!before.is_object() || now.size() < before_text.size()) return std::nullopt;
  auto text = before.find("text");
  if (text == before.end() || !text->is_string()) return std::nullopt;
  // What follows the text's closing quote: the members after it and the object's end.
  std::string tail;
  for (auto it = std::next(text); it != before.end(); ++it) {
    tail += ',';
    tail += vn::dump_json(vn::Json(it.key()));
    tail += ':';
    tail += vn::dump_json(*it);
  }
  tail += '}';
  if (before_text.size() < tail.size() + 1) return std::nullopt;
  const size_t quote = before_text.size() - tail.size() - 1;
  if (before_text[quote] != '"' || before_text.substr(quote + 1) != tail) return std::nullopt;
  if (!now.starts_with(before_text.substr(0, quote)) || !now.ends_with(before_text.substr(quote)))
    return std::nullopt;
  // The inserted bytes must be characters of a string written as dump_json writes them.
  std::string piece = "\"";
  piece += now.substr(quote, now.size() - before_text.size());
  piece += '"';
  auto added = vn::parse_json(piece);
  if (!added || !added->is_string() || vn::dump_json(*added) != piece) return std::nullopt;
  vn::Json body = before;
  body["text"].get_ref<std::string&>() += added->get_ref<const std::string&>();
  return body;
}

}  // namespace

vn::Result<Message> Store::message_after(int64_t message_id, const vn::Json& before,
                                         std::string_view before_text, std::string& text) const {
  text.clear();
  Message m =
      VN_TRY(vn::with_context(db_.query_row(
                                  fmt::format("SELECT {} FROM messages WHERE id = ?1", kMessageColumns),
                                  [&text](const Row& r) { return message_fields(r, text); }, message_id),
                              "message {}", message_id));
  if (!before_text.empty()) {
    if (auto grown = body_with_text_grown(before, before_text, text)) {
      m.body = std::move(*grown);
      return m;
    }
  }
  m.body = read_body(text);
  // Kept for the next read only when it is what update_message would write for the body.
  if (m.body.is_null() || vn::dump_json(m.body) != text) text.clear();
  return m;
}

vn::Result<std::vector<Message>> Store::messages(int64_t session_id) const {
  return db_.query_all(
      fmt::format("SELECT {} FROM messages WHERE session_id = ?1 ORDER BY id", kMessageColumns), message_from,
      session_id);
}

vn::Result<std::vector<int64_t>> Store::message_ids(int64_t session_id) const {
  return db_.query_all(
      "SELECT id FROM messages WHERE session_id = ?1 ORDER BY id", [](const Row& r) { return r.int64(0); },
      session_id);
}

vn::Result<std::vector<Message>> Store::messages_between(int64_t session_id, int64_t first_id,
                                                         int64_t last_id) const {
  return db_.query_all(
      fmt::format("SELECT {} FROM messages WHERE session_id = ?1 AND id BETWEEN ?2 AND ?3 ORDER BY id",
                  kMessageColumns),
      message_from, session_id, first_id, last_id);
}

vn::Result<std::vector<Message>> Store::messages_of_kinds(int64_t session_id,
                                                          const std::vector<std::string>& kinds,
                                                          int64_t max_id) const {
  if (kinds.empty()) return std::vector<Message>{};
  std::string places;
  for (size_t i = 0; i < kinds.size(); ++i) places += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 3);
  auto stmt = VN_TRY(db_.prepare(
      fmt::format("SELECT {} FROM messages WHERE session_id = ?1 AND id <= ?2 AND kind IN ({}) ORDER BY id",
                  kMessageColumns, places)));
  VN_TRY(stmt.bind(1, session_id));
  VN_TRY(stmt.bind(2, max_id));
  for (size_t i = 0; i < kinds.size(); ++i)
    VN_TRY(stmt.bind(static_cast<int>(i + 3), std::string_view(kinds[i])));
  std::vector<Message> out;
  while (VN_TRY(stmt.step())) out.push_back(VN_TRY(message_from(stmt.row())));
  return out;
}

vn::Result<int64_t> Store::last_message_id() const {
  return db_.query_row("SELECT COALESCE(MAX(id), 0) FROM messages", [](const Row& r) { return r.int64(0); });
}

vn::Result<std::optional<Message>> Store::last_message(int64_t session_id, std::string_view role,
                                                       std::string_view kind) const {
  return db_.query_opt(
      fmt::format(
          "SELECT {} FROM messages WHERE session_id = ?1 AND role = ?2 AND kind = ?3 ORDER BY id DESC "
          "LIMIT 1",
          kMessageColumns),
      message_from, session_id, role, kind);
}

}  // namespace vn_core::store
