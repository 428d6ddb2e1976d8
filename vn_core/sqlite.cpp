#include "vn_core/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <unordered_map>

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

// What may follow a statement's text without being another statement.
bool ends_statement(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == ';';
}

// The SQL text without the white space and semicolons after its statement: the key of the cache
// (`sqlite3_sql` gives back the text up to and with the statement's own semicolon).
std::string_view statement_key(std::string_view sql) {
  while (!sql.empty() && ends_statement(sql.back())) sql.remove_suffix(1);
  return sql;
}

}  // namespace

// The idle prepared statements of one connection by their SQL text. A statement in use is not
// here: `take` removes it, `give_back` returns it reset.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  sqlite3_stmt* take(std::string_view key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }

  void give_back(sqlite3_stmt* stmt) {
    // Reset ends the statement's read (a statement left between rows holds its snapshot of the
    // database open) and its error, if it had one, was reported by the step that met it.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    const std::string_view key = statement_key(sql ? std::string_view(sql) : std::string_view());
    // A second statement of the same text (made while the first was in use) is not kept.
    if (key.empty() || idle_.contains(key)) {
      sqlite3_finalize(stmt);
      return;
    }
    if (idle_.size() >= kStatementCacheSize) {
      sqlite3_finalize(idle_.begin()->second);
      idle_.erase(idle_.begin());
    }
    idle_.emplace(std::string(key), stmt);
  }

  void clear() {
    for (auto& [key, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
  }

  size_t size() const { return idle_.size(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, KeyHash, std::equal_to<>> idle_;
};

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
    release();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() noexcept {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  if (auto cache = cache_.lock()) {
    cache->give_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  cache_.reset();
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

namespace {
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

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
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return conn;
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The cached statements go first: a connection closes once its last statement is finalized.
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  // Statements still in use outlive the cache: they are finalized when they are destroyed, and
  // the database closes then (sqlite3_close_v2 waits for them).
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
}

vn::Status Connection::checkpoint() const {
  if (!db_) return vn::fail(vn::Error(std::string(kNoDatabase)));
  // The busy timeout would make a checkpoint that waits for readers hold its thread for seconds.
  sqlite3_busy_timeout(db_, 0);
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
  return {};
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
  if (cache_) {
    if (sqlite3_stmt* cached = cache_->take(statement_key(sql))) {
      Statement stmt(db_, cached);
      stmt.cache_ = cache_;
      return stmt;
    }
  }
  if (sql.size() > static_cast<size_t>(INT_MAX)) return vn::fail(error_of(nullptr, SQLITE_TOOBIG));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                              &tail);
  if (rc != SQLITE_OK) return vn::fail(error_of(db_, rc));
  // Not cached until it is known to be a single statement.
  Statement stmt(db_, raw);
  if (!raw) return vn::fail("no SQL statement to prepare");
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    if (!ends_statement(*p)) return vn::fail("more than one SQL statement given");
  }
  stmt.cache_ = cache_;
  return stmt;
}

size_t Connection::cached_statements() const {
  return cache_ ? cache_->size() : 0;
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

}  // namespace vn_core::sqlite
