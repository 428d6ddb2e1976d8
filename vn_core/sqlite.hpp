// A thin RAII layer over the SQLite C API: one connection, its prepared statements kept for the
// next call of the same SQL, typed column reads that refuse a value of another type, and
// SQLite's own messages as error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vn_core::sqlite {

// The error of a single-row read that found no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// The error of every statement on a connection that holds no database (default-made or moved from).
inline constexpr std::string_view kNoDatabase = "no database is open";

// How many prepared statements a connection keeps for reuse.
inline constexpr size_t kStatementCacheSize = 64;

class StatementCache;

// Whether a failure may pass by itself: the disk was full, the file could not be written, read or
// opened, or another connection held the lock. A write refused so is worth making again later;
// one refused for what it holds (a constraint, a missing table) or on no database is not.
bool may_pass(const vn::Error& error);

// The current row of a running statement. Each read checks the column's storage class: a NULL
// where text is expected, or text where an integer is expected, is an error.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  vn::Result<int64_t> int64(int col) const;
  vn::Result<std::optional<int64_t>> opt_int64(int col) const;
  // An integer column; any non-zero value is true.
  vn::Result<bool> boolean(int col) const;
  vn::Result<double> real(int col) const;
  vn::Result<std::string> text(int col) const;
  vn::Result<std::optional<std::string>> opt_text(int col) const;

 private:
  vn::Error type_error(int col, std::string_view wanted) const;
  sqlite3_stmt* stmt_;
};

// A prepared statement. One that `Connection::prepare` made goes back to its connection's cache
// when it is destroyed (reset, its bindings cleared), unless the connection is gone.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), cache_(std::move(o.cache_)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in "?1".
  vn::Status bind(int index, int64_t value);
  vn::Status bind(int index, double value);
  vn::Status bind(int index, std::string_view value);
  vn::Status bind_null(int index);

  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  vn::Status bind_all(const Args&... args) {
    int index = 0;
    vn::Status status;
    ((status = status ? bind_arg(++index, args) : status), ...);
    return status;
  }

  // Advances one step: true when a row is ready, false when the statement has finished.
  vn::Result<bool> step();
  Row row() const { return Row(stmt_); }

 private:
  template <typename T>
  vn::Status bind_arg(int index, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return bind(index, int64_t{value ? 1 : 0});
    } else if constexpr (std::is_integral_v<T>) {
      return bind(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
      return bind_null(index);
    } else if constexpr (requires {
                           value.has_value();
                           *value;
                         }) {
      if (!value) return bind_null(index);
      return bind_arg(index, *value);
    } else {
      return bind(index, std::string_view(value));
    }
  }

  friend class Connection;
  // Gives the statement back to its cache, or finalizes it.
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<StatementCache> cache_;
};

// A connection and the statements it prepares are used on one thread at a time.
class Connection {
 public:
  // Opens (creating when missing) a database read-write with URI names allowed and without
  // SQLite's per-connection mutex, extended result codes on and a busy timeout of 5 seconds.
  // ":memory:" opens a private in-memory database.
  static vn::Result<Connection> open(const std::string& filename);

  Connection() = default;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  // The connection's latest error message as an error value.
  vn::Error last_error() const;

  // Runs every statement of `sql` in turn; rows that they return are ignored.
  vn::Status execute_batch(std::string_view sql) const;
  // Prepares one statement; text after it is an error. A statement of the same SQL text that
  // is not in use is taken from the connection's cache instead of being prepared again; one in
  // use (still stepping) is never handed out twice.
  vn::Result<Statement> prepare(std::string_view sql) const;
  // How many idle statements the cache holds (for tests).
  size_t cached_statements() const;

  // Runs one statement to its end; the number of rows it changed.
  template <typename... Args>
  vn::Result<int64_t> execute(std::string_view sql, const Args&... args) const {
    auto stmt = VN_TRY(prepare(sql));
    VN_TRY(stmt.bind_all(args...));
    while (VN_TRY(stmt.step())) {
    }
    return changes();
  }

  // Runs one INSERT; the row id SQLite gave the new row.
  template <typename... Args>
  vn::Result<int64_t> insert(std::string_view sql, const Args&... args) const {
    VN_TRY(execute(sql, args...));
    return last_insert_rowid();
  }

  // The first row mapped by `map` (a function of `const Row&` returning a vn::Result), or
  // nullopt when there is none.
  template <typename Map, typename... Args>
  auto query_opt(std::string_view sql, Map&& map, const Args&... args) const
      -> vn::Result<std::optional<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    auto stmt = VN_TRY(prepare(sql));
    VN_TRY(stmt.bind_all(args...));
    if (!VN_TRY(stmt.step())) return std::nullopt;
    return VN_TRY(map(stmt.row()));
  }

  // The first row mapped by `map`; no row is the error "Query returned no rows".
  template <typename Map, typename... Args>
  auto query_row(std::string_view sql, Map&& map, const Args&... args) const
      -> vn::Result<typename std::invoke_result_t<Map, const Row&>::value_type> {
    auto row = VN_TRY(query_opt(sql, std::forward<Map>(map), args...));
    if (!row) return vn::fail(vn::Error(std::string(kNoRows), vn::ErrorKind::NotFound));
    return std::move(*row);
  }

  // Every row mapped by `map`; the first row that fails to map fails the whole read.
  template <typename Map, typename... Args>
  auto query_all(std::string_view sql, Map&& map, const Args&... args) const
      -> vn::Result<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    std::vector<typename std::invoke_result_t<Map, const Row&>::value_type> out;
    auto stmt = VN_TRY(prepare(sql));
    VN_TRY(stmt.bind_all(args...));
    while (VN_TRY(stmt.step())) out.push_back(VN_TRY(map(stmt.row())));
    return out;
  }

  int64_t last_insert_rowid() const;
  int64_t changes() const;

  // Copies what the write-ahead log holds into the database and cuts the log to nothing, without
  // waiting for other connections: one reading or writing makes it fail busy instead. A log
  // rewritten rows piled up in holds the room of every older version until then.
  vn::Status checkpoint() const;

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

}  // namespace vn_core::sqlite
