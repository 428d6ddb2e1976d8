#include "vn_core/sqlite.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vn_base/fs.hpp"

namespace {

using vn_core::sqlite::Connection;
using vn_core::sqlite::Row;
using vn_core::sqlite::Statement;

std::string joined(const vn::Error& e) {
  return fmt::format("{:#}", e);
}

// A database file in a private folder with a table of three rows, in WAL mode as the store's.
class Cached : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-sqlite");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    db_ = open();
    ASSERT_TRUE(db_.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (n INTEGER, s TEXT);"
                                  "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');"));
  }

  Connection open() {
    auto db = Connection::open((dir_.path() / "t.db").native());
    EXPECT_TRUE(db) << joined(db.error());
    return db ? std::move(*db) : Connection();
  }

  std::vector<int64_t> all(const Connection& db, std::string_view sql) {
    auto rows = db.query_all(sql, [](const Row& r) { return r.int64(0); });
    EXPECT_TRUE(rows) << joined(rows.error());
    return rows.value_or(std::vector<int64_t>{});
  }

  vn::TempDir dir_;
  Connection db_;
};

TEST_F(Cached, AStatementComesBackResetWithItsBindingsCleared) {
  constexpr std::string_view kSql = "SELECT n FROM t WHERE n >= ?1 AND (?2 IS NULL OR s = ?2) ORDER BY n";
  EXPECT_EQ(db_.cached_statements(), 0u);
  EXPECT_EQ(all(db_, "SELECT n FROM t ORDER BY n"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(db_.cached_statements(), 1u);
  // Read again from its start, not from where the last use left it.
  EXPECT_EQ(all(db_, "SELECT n FROM t ORDER BY n"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(db_.cached_statements(), 1u);

  auto one = db_.query_all(kSql, [](const Row& r) { return r.int64(0); }, 1, std::string("b"));
  ASSERT_TRUE(one) << joined(one.error());
  EXPECT_EQ(*one, std::vector<int64_t>{2});
  // ?2 is left unbound this time: it reads NULL, not the 'b' of the call before.
  {
    auto stmt = db_.prepare(kSql);
    ASSERT_TRUE(stmt) << joined(stmt.error());
    EXPECT_EQ(db_.cached_statements(), 1u) << "taken out of the cache while in use";
    ASSERT_TRUE(stmt->bind(1, int64_t{2}));
    std::vector<int64_t> got;
    while (stmt->step().value_or(false)) got.push_back(stmt->row().int64(0).value_or(-1));
    EXPECT_EQ(got, (std::vector<int64_t>{2, 3}));
  }
  EXPECT_EQ(db_.cached_statements(), 2u);
}

TEST_F(Cached, AStatementStillSteppingIsNeverHandedOutTwice) {
  constexpr std::string_view kSql = "SELECT n FROM t ORDER BY n";
  auto outer = db_.prepare(kSql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->step().value_or(false));
  EXPECT_EQ(outer->row().int64(0).value_or(-1), 1);
  // The same text while the first is between rows: a statement of its own, from the start.
  EXPECT_EQ(all(db_, kSql), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(outer->step().value_or(false));
  EXPECT_EQ(outer->row().int64(0).value_or(-1), 2);
  outer = db_.prepare("SELECT 1").value();
  // Both came back; one of the two is kept.
  EXPECT_EQ(db_.cached_statements(), 1u);
}

TEST_F(Cached, AStatementLeftBetweenRowsHoldsNoReadOnceItIsBack) {
  // query_opt reads one row of three; the statement goes back to the cache unfinished. Were it
  // kept as it was, its read would pin the WAL and a full checkpoint would stay busy.
  auto first = db_.query_opt("SELECT n FROM t ORDER BY n", [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  Connection other = open();
  ASSERT_TRUE(other.execute_batch("INSERT INTO t VALUES (4, 'd')"));
  auto busy = other.query_row("PRAGMA wal_checkpoint(TRUNCATE)", [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(busy) << joined(busy.error());
  EXPECT_EQ(*busy, 0);
  // And the cached statement sees the other connection's row.
  EXPECT_EQ(all(db_, "SELECT n FROM t ORDER BY n"), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(Cached, TextAroundTheStatementIsTheSameStatementButASecondOneIsStillRefused) {
  struct Case {
    std::string_view sql;
    bool ok;
    size_t cached_after;
  };
  const Case cases[] = {
      {"SELECT n FROM t WHERE n = 2", true, 1},
      {"SELECT n FROM t WHERE n = 2;", true, 1},
      {"SELECT n FROM t WHERE n = 2 ;\n ", true, 1},
      {"SELECT n FROM t WHERE n = 2; SELECT 1", false, 1},
      {"SELECT n FROM t WHERE n = 2; DELETE FROM t", false, 1},
  };
  for (const auto& c : cases) {
    auto rows = db_.query_all(c.sql, [](const Row& r) { return r.int64(0); });
    EXPECT_EQ(rows.has_value(), c.ok) << c.sql;
    if (rows) {
      EXPECT_EQ(*rows, std::vector<int64_t>{2}) << c.sql;
    } else {
      EXPECT_EQ(joined(rows.error()), "more than one SQL statement given") << c.sql;
    }
    EXPECT_EQ(db_.cached_statements(), c.cached_after) << c.sql;
  }
  EXPECT_EQ(all(db_, "SELECT COUNT(*) FROM t"), std::vector<int64_t>{3}) << "nothing after the first ran";
}

TEST_F(Cached, TheCacheIsBoundedAndFollowsAMovedConnection) {
  for (size_t i = 0; i < vn_core::sqlite::kStatementCacheSize + 10; ++i)
    EXPECT_EQ(all(db_, fmt::format("SELECT {} + n FROM t WHERE n = 1", i)), std::vector<int64_t>{int64_t(i) + 1});
  EXPECT_EQ(db_.cached_statements(), vn_core::sqlite::kStatementCacheSize);

  Connection moved(std::move(db_));
  EXPECT_EQ(moved.cached_statements(), vn_core::sqlite::kStatementCacheSize);
  EXPECT_EQ(all(moved, "SELECT n FROM t ORDER BY n"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(db_.cached_statements(), 0u);
  EXPECT_FALSE(db_.prepare("SELECT 1"));
}

TEST_F(Cached, AStatementMayOutliveItsConnection) {
  std::optional<Statement> kept;
  {
    Connection db = open();
    auto stmt = db.prepare("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(stmt);
    kept.emplace(std::move(*stmt));
    ASSERT_TRUE(kept->step().value_or(false));
  }
  // Its connection is gone with its cache: the statement is finalized, and its read with it.
  kept.reset();
  ASSERT_TRUE(db_.execute_batch("INSERT INTO t VALUES (4, 'd')"));
  auto busy = db_.query_row("PRAGMA wal_checkpoint(TRUNCATE)", [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(busy) << joined(busy.error());
  EXPECT_EQ(*busy, 0);
}

}  // namespace
