#include "vn_core/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

namespace vn_core::sqlite {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

vn::Error error_of(sqlite3* db, int rc) {
  // The connection's message matches the code of the call that just failed; without a
  // connection only the code's generic text is known.
  return vn::Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

bool may_pass(const vn::Error& error) {
  // Errors keep SQLite's own texts, the connection's message being the code's text for these.
  static const int kPassing[] = {SQLITE_FULL, SQLITE_IOERR, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_CANTOPEN,
                                 SQLITE_READONLY, SQLITE_PROTOCOL};
  const std::string& cause = error.cause();
  for (int code : kPassing) {
    if (cause == sqlite3_errstr(code)) return true;
  }
  return false;
}

vn::Error Row::type_error(int col, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return vn::Error::format("invalid column type {} at index {} ({}), expected {}",
                           type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "?", wanted);
}

vn::Result<int64_t> Row::int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return vn::fail(type_error(col, "Integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

vn::Result<std::optional<int64_t>> Row::opt_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return int64(col);
}

vn::Result<bool> Row::boolean(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return vn::fail(type_error(col, "Integer"));
  return sqlite3_column_int64(stmt_, col) != 0;
}

vn::Result<double> Row::real(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return vn::fail(type_error(col, "Real"));
  return sqlite3_column_double(stmt_, col);
}

vn::Result<std::string> Row::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return vn::fail(type_error(col, "Text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  return std::string(data ? data : "", static_cast<size_t>(size));
}

vn::Result<std::optional<std::string>> Row::opt_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return text(col);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

vn::Status Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
  return {};
}

vn::Status Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
  return {};
}

vn::Status Statement::bind(int index, std::string_view value) {
  if (value.size() > static_cast<size_t>(INT_MAX)) return vn::fail(error_of(nullptr, SQLITE_TOOBIG));
  // SQLite binds a null pointer as NULL; an empty view (which may have no data) is the empty text.
  const char* data = value.data() ? value.data() : "";
  int rc = sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
  return {};
}

vn::Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
  return {};
}

vn::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return vn::fail(error_of(db_, rc));
}

vn::Result<Connection> Connection::open(const std::string& filename) {
  if (filename.find('\0') != std::string::npos) return vn::fail("database path holds a NUL byte");
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    vn::Error e = error_of(db, rc);
    sqlite3_close(db);
    return vn::fail(std::move(e));
  }
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return conn;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

vn::Error Connection::last_error() const {
  if (!db_) return vn::Error(std::string(kNoDatabase));
  return vn::Error(sqlite3_errmsg(db_));
}

vn::Status Connection::execute_batch(std::string_view sql) const {
  if (!db_) return vn::fail(vn::Error(std::string(kNoDatabase)));
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &tail);
    if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
    if (!raw) continue;  // white space or a comment
    Statement stmt(db_, raw);
    while (VN_TRY(stmt.step())) {
    }
  }
  return {};
}

vn::Result<Statement> Connection::prepare(std::string_view sql) const {
  if (!db_) return vn::fail(vn::Error(std::string(kNoDatabase)));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
  Statement stmt(db_, raw);
  if (!raw) return vn::fail("no SQL statement to prepare");
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return vn::fail("more than one SQL statement given");
  }
  return stmt;
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

}  // namespace vn_core::sqlite
