/*
 * Pins down what the store promises its callers: the schema and file modes it sets up, when it
 * refuses to open, how records round-trip, and what happens to rows another program has damaged.
 * Most tests use a fixture that pairs a store with a raw connection to the same file, so that a
 * test can plant text beneath the store or see exactly what it wrote. Tests about opening, locking
 * and the log manage their own folders, stores, threads and child processes, because the order of
 * opening and closing is what they examine. Row ids written as plain numbers rely on a new file,
 * where the seeded bot and the first project each get id 1.
 */
#include "vn_core/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vn_base/fs.hpp"

namespace {

namespace fs = std::filesystem;
using vn_core::sqlite::Connection;
using vn_core::sqlite::Row;
using vn_core::store::Bot;
using vn_core::store::kLogSizeLimit;
using vn_core::store::SessionStatus;
using vn_core::store::Store;

// The `#` form prints the error with its contexts in front, joined by colons, as in `bot 77: Query
// returned no rows`. Tests that compare with this text therefore pin the context as well as the
// cause.
std::string full(const vn::Error& e) {
  return fmt::format("{:#}", e);
}

// A store on a file in a private folder, with a second raw connection to look underneath it.
class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-store");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    path_ = dir_.path() / "vendrel.db";
    // The store comes first because opening it creates the file and its tables; the raw connection
    // then finds the schema in place.
    auto s = Store::open(path_);
    ASSERT_TRUE(s) << full(s.error());
    store_.emplace(std::move(*s));
    auto raw = Connection::open(path_.native());
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
  }

  // Runs SQL underneath the store, as another program would.
  void plant(std::string_view sql) { ASSERT_TRUE(raw_.execute_batch(sql)) << sql; }

  std::string raw_text(std::string_view sql) {
    // Reads the first column as text. Callers append `|| ''` to numbers in their SQL so that the
    // value arrives as text. A failed query marks the test and yields an empty string, so the
    // comparison in the caller fails too.
    auto v = raw_.query_row(sql, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(v) << sql;
    return v.value_or("");
  }

  // A project and a session to hang records on.
  int64_t session() {
    // On a new store this project gets id 1, which several tests then pass as a literal. Adding
    // the same path again returns the same project, so calling this twice makes two sessions in
    // one project.
    auto p = store_->add_project("/repo", "repo", "main");
    EXPECT_TRUE(p);
    // Bot 1 is the one seeded when the store was opened; the foreign key on `bot_id` would refuse
    // the session without it.
    auto s = store_->create_session(*p, 1, "s", "task", "b", "main", "/repo/.worktrees/b", "Claude Code");
    EXPECT_TRUE(s) << full(s.error());
    return s.value_or(0);
  }

  // Members are destroyed in reverse order: the raw connection, then the store, then the folder
  // that holds their file.
  vn::TempDir dir_;
  fs::path path_;
  std::optional<Store> store_;
  Connection raw_;
};

struct Column {
  std::string name, type;
  int notnull;
  std::optional<std::string> dflt;
  int pk;
  bool operator==(const Column&) const = default;
};

std::vector<Column> table_info(const Connection& db, std::string_view table) {
  auto cols =
      db.query_all(fmt::format("PRAGMA table_info({})", table), [](const Row& r) -> vn::Result<Column> {
        // Column 0 is the position in the table; it is skipped since the order of the returned
        // rows already carries it.
        Column c;
        c.name = VN_TRY(r.text(1));
        c.type = VN_TRY(r.text(2));
        c.notnull = static_cast<int>(VN_TRY(r.int64(3)));
        c.dflt = VN_TRY(r.opt_text(4));
        c.pk = static_cast<int>(VN_TRY(r.int64(5)));
        return c;
      });
  EXPECT_TRUE(cols);
  return cols.value_or(std::vector<Column>{});
}

// Collects the first column of each row. On a failed query the test is marked and the list is
// empty, so callers that expect rows see a mismatch as well.
std::vector<std::string> strings(const Connection& db, std::string_view sql) {
  auto v = db.query_all(sql, [](const Row& r) { return r.text(0); });
  EXPECT_TRUE(v) << sql;
  return v.value_or(std::vector<std::string>{});
}

const std::vector<std::pair<std::string, std::vector<Column>>>& expected_schema() {
  static const std::vector<std::pair<std::string, std::vector<Column>>> schema = {
      {"projects",
       {{"id", "INTEGER", 0, {}, 1},
        {"path", "TEXT", 1, {}, 0},
        {"name", "TEXT", 1, {}, 0},
        {"base_branch", "TEXT", 1, "'main'", 0},
        {"setup_script", "TEXT", 1, "''", 0},
        {"expanded", "INTEGER", 1, "1", 0},
        {"created", "INTEGER", 1, {}, 0},
        {"mcp_servers", "TEXT", 1, "'[]'", 0}}},
      {"bots",
       {{"id", "INTEGER", 0, {}, 1},
        {"name", "TEXT", 1, {}, 0},
        {"role", "TEXT", 1, "''", 0},
        {"instructions", "TEXT", 1, "''", 0},
        {"model", "TEXT", 1, "'sonnet'", 0},
        {"engines", "TEXT", 1, R"('["Claude Code","Codex"]')", 0},
        {"ask_before", "TEXT", 1, "'[]'", 0},
        {"direct", "INTEGER", 1, "0", 0},
        {"mcp_servers", "TEXT", 1, "'[]'", 0},
        {"created", "INTEGER", 1, {}, 0}}},
      {"memory",
       {{"id", "INTEGER", 0, {}, 1},
        {"bot_id", "INTEGER", 1, {}, 0},
        {"text", "TEXT", 1, {}, 0},
        {"created", "INTEGER", 1, {}, 0}}},
      {"sessions",
       {{"id", "INTEGER", 0, {}, 1},
        {"project_id", "INTEGER", 1, {}, 0},
        {"bot_id", "INTEGER", 1, {}, 0},
        {"name", "TEXT", 1, {}, 0},
        {"task", "TEXT", 1, {}, 0},
        {"branch", "TEXT", 1, {}, 0},
        {"base", "TEXT", 1, {}, 0},
        {"worktree", "TEXT", 1, {}, 0},
        {"engine", "TEXT", 1, {}, 0},
        {"status", "TEXT", 1, {}, 0},
        {"created", "INTEGER", 1, {}, 0}}},
      {"messages",
       {{"id", "INTEGER", 0, {}, 1},
        {"session_id", "INTEGER", 1, {}, 0},
        {"role", "TEXT", 1, {}, 0},
        {"kind", "TEXT", 1, {}, 0},
        {"body", "TEXT", 1, {}, 0},
        {"created", "INTEGER", 1, {}, 0}}},
      {"events",
       {{"id", "INTEGER", 0, {}, 1},
        {"session_id", "INTEGER", 1, {}, 0},
        {"kind", "TEXT", 1, {}, 0},
        {"text", "TEXT", 1, {}, 0},
        {"created", "INTEGER", 1, {}, 0}}},
      {"approvals",
       {{"id", "INTEGER", 0, {}, 1},
        {"session_id", "INTEGER", 1, {}, 0},
        {"kind", "TEXT", 1, {}, 0},
        {"detail", "TEXT", 1, {}, 0},
        {"status", "TEXT", 1, {}, 0},
        {"created", "INTEGER", 1, {}, 0},
        {"decided", "INTEGER", 0, {}, 0}}},
      {"rules",
       {{"id", "INTEGER", 0, {}, 1},
        {"bot_id", "INTEGER", 1, {}, 0},
        {"kind", "TEXT", 1, {}, 0},
        {"pattern", "TEXT", 1, {}, 0},
        {"created", "INTEGER", 1, {}, 0}}},
      {"kv", {{"key", "TEXT", 0, {}, 1}, {"value", "TEXT", 1, {}, 0}}},
  };
  return schema;
}

// Compares a database with the expected schema in full: columns, table order, indexes, foreign
// keys, and the absence of triggers and views. A change to the schema therefore has to be made in
// `expected_schema` and, for indexes or keys, in the lists below.
void expect_schema(const Connection& db) {
  std::vector<std::string> names;
  for (const auto& [table, cols] : expected_schema()) {
    names.push_back(table);
    EXPECT_EQ(table_info(db, table), cols) << table;
  }
  // Ordering by rowid lists the tables in the order they were created. A table that is not
  // expected makes the lists differ, which the column checks above would not notice.
  EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"), names);
  // The indexes that the primary key of kv and the two UNIQUE constraints imply, one per
  // session-keyed table so that a session's rows are found without a scan, and one for a
  // session's messages of a kind.
  EXPECT_EQ(strings(db, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' ORDER BY tbl_name"),
            (std::vector<std::string>{"events", "kv", "messages", "messages", "projects", "rules"}));
  // With `id` last in the index, the rows of one session lie in id order, so a range of ids can be
  // read without sorting.
  EXPECT_EQ(strings(db, "SELECT name FROM pragma_index_info('messages_by_session') ORDER BY seqno"),
            (std::vector<std::string>{"session_id", "id"}));
  // Both equality columns stand before `id`, so that the newest message of one kind in a session
  // is at the end of one index range.
  EXPECT_EQ(strings(db, "SELECT name FROM pragma_index_info('messages_by_kind') ORDER BY seqno"),
            (std::vector<std::string>{"session_id", "kind", "id"}));
  EXPECT_EQ(strings(db, "SELECT name FROM pragma_index_info('events_by_session') ORDER BY seqno"),
            (std::vector<std::string>{"session_id", "id"}));
  EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view')").size(), 0u);
  // Joins each table name with its foreign keys and prints parent, own column and parent column.
  // The five rows come from memory, messages, rules and then sessions, which has two. Events and
  // approvals are asked as well and must add nothing: both accept a session id that does not
  // exist.
  EXPECT_EQ(strings(db,
                    "SELECT \"table\" || '.' || \"from\" || '>' || \"to\" FROM "
                    "(SELECT 'memory' AS t UNION ALL SELECT 'sessions' UNION ALL SELECT 'messages' "
                    "UNION ALL SELECT 'rules' UNION ALL SELECT 'events' UNION ALL SELECT 'approvals'), "
                    "pragma_foreign_key_list(t) ORDER BY t, \"from\""),
            (std::vector<std::string>{"bots.bot_id>id", "sessions.session_id>id", "bots.bot_id>id",
                                      "bots.bot_id>id", "projects.project_id>id"}));
}

TEST_F(StoreFile, OpenCreatesFolderChainNineTablesAndTheSeedBot) {
  // Three levels of folders are missing here, so opening has to make the whole chain and not just
  // the last folder.
  fs::path deep = dir_.path() / "a" / "b" / "c" / "vendrel.db";
  auto s = Store::open(deep);
  ASSERT_TRUE(s) << full(s.error());
  ASSERT_TRUE(fs::is_regular_file(deep));
  auto db = Connection::open(deep.native());
  ASSERT_TRUE(db);
  expect_schema(*db);
  EXPECT_EQ(strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  auto bots = s->bots();
  ASSERT_TRUE(bots);
  ASSERT_EQ(bots->size(), 1u);
  const Bot& b = bots->front();
  EXPECT_EQ(b.name, "Dev Bot");
  EXPECT_EQ(b.role, "Senior engineer");
  EXPECT_EQ(b.model, "sonnet");
  EXPECT_EQ(b.instructions, "");
  EXPECT_EQ(b.engines, (std::vector<std::string>{"Claude Code", "Codex"}));
  EXPECT_EQ(b.ask_before,
            (std::vector<std::string>{"git push", "deploy", "sending messages", "deleting files"}));
  EXPECT_FALSE(b.direct);
  EXPECT_TRUE(b.mcp_servers.empty());
}

TEST_F(StoreFile, ReopenKeepsRowsAndSeedsOnlyAnEmptyBotTable) {
  auto p = store_->add_project("/repo", "repo", "main");
  ASSERT_TRUE(p);
  // Closes the fixture's store, so the next opening goes through the set-up again on a file that
  // already has its tables and its bot. The raw connection stays open for the checks.
  store_.reset();
  {
    auto again = Store::open(path_);
    ASSERT_TRUE(again) << full(again.error());
    EXPECT_EQ(again->bots()->size(), 1u);
    ASSERT_EQ(again->projects()->size(), 1u);
    expect_schema(raw_);
  }
  // Seeding depends on the table being empty, not on the file being new: with the last bot gone,
  // the next opening adds one again.
  plant("DELETE FROM bots;");
  auto seeded = Store::open(path_);
  ASSERT_TRUE(seeded);
  auto bots = seeded->bots();
  ASSERT_EQ(bots->size(), 1u);
  EXPECT_EQ(bots->front().name, "Dev Bot");
}

TEST_F(StoreFile, OlderDatabaseGainsTheServerListColumnAndKeepsItsRows) {
  // Holds `projects` alone, in its form without `mcp_servers`. Opening must add the column and
  // create the other eight tables. As `projects` already exists, it keeps its first place in the
  // creation order that `expect_schema` compares.
  fs::path old = dir_.path() / "old.db";
  {
    auto db = Connection::open(old.native());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(
        "CREATE TABLE projects (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
        "base_branch TEXT NOT NULL DEFAULT 'main', setup_script TEXT NOT NULL DEFAULT '', "
        "expanded INTEGER NOT NULL DEFAULT 1, created INTEGER NOT NULL);"
        "INSERT INTO projects (path, name, base_branch, setup_script, expanded, created) "
        "VALUES ('/a', 'a', 'trunk', 'make', 0, 5), ('/b', 'b', 'main', '', 1, 6);"));
  }
  auto s = Store::open(old);
  ASSERT_TRUE(s) << full(s.error());
  auto db = Connection::open(old.native());
  expect_schema(*db);
  // Rows that were there before the column take its default, the empty list, and not NULL.
  EXPECT_EQ(strings(*db, "SELECT path || ':' || mcp_servers FROM projects ORDER BY id"),
            (std::vector<std::string>{"/a:[]", "/b:[]"}));
  auto projects = s->projects();
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 2u);
  // Row 1 was given values that differ from the column defaults, so a table rebuilt without its
  // data would be noticed.
  EXPECT_EQ(projects->at(0).base_branch, "trunk");
  EXPECT_EQ(projects->at(0).setup_script, "make");
  EXPECT_FALSE(projects->at(0).expanded);
}

TEST(Store, InMemoryStoresAreSetUpAndPrivate) {
  // Each call makes a database of its own; the project added to `a` must not appear in `b`, though
  // both are open at once.
  auto a = Store::in_memory();
  auto b = Store::in_memory();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->add_project("/only-in-a", "a", "main"));
  EXPECT_EQ(a->projects()->size(), 1u);
  EXPECT_EQ(b->projects()->size(), 0u);
  ASSERT_EQ(b->bots()->size(), 1u);
  EXPECT_EQ(b->bots()->front().name, "Dev Bot");
  // Foreign keys are on here too.
  EXPECT_FALSE(b->add_memory(42, "x"));
}

// The mode of `path`'s permission bits; -1 when it cannot be read.
int mode_of(const fs::path& path) {
  // `stat` follows links, so for a link this is the mode of its target. The mask drops the file
  // type and keeps the twelve permission bits: 0100600 for a plain file becomes 0600.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Store, TheDataFolderAndTheDatabaseAreTheUsersAlone) {
  auto dir = vn::TempDir::create("vn-store");
  ASSERT_TRUE(dir);
  // A new data folder is made 0700 (its parents as usual), the database and its journals 0600.
  const fs::path data = dir->path() / "share" / "vendrel";
  {
    // The modes are checked while the store is open, because SQLite removes the `-wal` and `-shm`
    // files when the last connection closes. The project is added first so that the log has
    // something in it.
    auto store = Store::open(data / "vendrel.db");
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->add_project("/p", "p", "main"));
    EXPECT_EQ(mode_of(data), 0700);
    EXPECT_EQ(mode_of(data / "vendrel.db"), 0600);
    ASSERT_TRUE(fs::exists(data / "vendrel.db-wal"));
    EXPECT_EQ(mode_of(data / "vendrel.db-wal"), 0600);
    EXPECT_EQ(mode_of(data / "vendrel.db-shm"), 0600);
  }

  // A database an earlier version left readable by all is narrowed; a folder that exists is the
  // user's own choice and stays as it is.
  const fs::path older = dir->path() / "older";
  // The mode of a newly created folder depends on the umask; the `chmod` after it sets exactly
  // 0755, the value compared at the end.
  fs::create_directories(older);
  ::chmod(older.c_str(), 0755);
  {
    // Makes the database and closes it again, so that its mode can be widened while no store has
    // it open. The next opening has to narrow the existing file.
    auto store = Store::open(older / "vendrel.db");
    ASSERT_TRUE(store) << store.error();
  }
  ::chmod((older / "vendrel.db").c_str(), 0644);
  auto again = Store::open(older / "vendrel.db");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mode_of(older / "vendrel.db"), 0600);
  EXPECT_EQ(mode_of(older), 0755);
}

// The store is kept only in a folder of the user's own that no one else can write: another user
// could read the conversations there, or put a store of their own in its place.
TEST(Store, OnlyAFolderOfTheUsersOwnHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links to another user";
  // Any uid but root's would do, but the expected errors below spell this number out, so they must
  // change with it.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& tmp)> make;
    std::string refused;  // the whole error, {} standing for the data folder; empty: it opens
  };
  // Returns a function that makes the data folder. `chmod` follows `mkdir` because the umask may
  // take bits away from the mode given to `mkdir`, and 0770 or 0777 must arrive whole. The checks
  // sit in lambdas returning void, as `ASSERT_EQ` needs; a failure leaves only the lambda.
  auto folder = [](mode_t mode, uid_t owner = 0) {
    return [=](const fs::path& data, const fs::path&) {
      ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(data.c_str(), mode), 0);
      if (owner != 0) {
        ASSERT_EQ(::chown(data.c_str(), owner, owner), 0);
      }
    };
  };
  // Makes a target folder beside the data folder's place and a link to it in that place. Owner of
  // link and owner of target are set apart, since the store judges both.
  auto link_to = [](mode_t mode, uid_t target_owner, uid_t link_owner) {
    return [=](const fs::path& data, const fs::path& tmp) {
      const fs::path target = tmp / "target";
      ASSERT_EQ(::mkdir(target.c_str(), mode), 0);
      if (target_owner != 0) {
        ASSERT_EQ(::chown(target.c_str(), target_owner, target_owner), 0);
      }
      ASSERT_EQ(::symlink(target.c_str(), data.c_str()), 0);
      if (link_owner != 0) {
        // `lchown` changes the link itself; `chown` would follow it and give away the target
        // instead.
        ASSERT_EQ(::lchown(data.c_str(), link_owner, link_owner), 0);
      }
    };
  };
  // Ownership is judged before the mode: a folder of another user with mode 0777 is reported for
  // its owner, not for being open. A link is accepted only when both the link and its target are
  // the user's own.
  const std::vector<Case> cases = {
      {"missing: made 0700", [](const fs::path&, const fs::path&) {}, ""},
      {"own, 0700", folder(0700), ""},
      {"own, 0755", folder(0755), ""},
      {"own, writable by its group", folder(0770), "{} is open to other users (mode 770)"},
      {"own, writable by all", folder(0777), "{} is open to other users (mode 777)"},
      {"another user's, 0700", folder(0700, kOther), "{} belongs to another user (uid 65534)"},
      {"another user's, writable by all", folder(0777, kOther), "{} belongs to another user (uid 65534)"},
      {"own link to an own folder", link_to(0700, 0, 0), ""},
      {"another user's link to an own folder", link_to(0700, 0, kOther),
       "{} is a link that belongs to another user (uid 65534)"},
      {"own link to another user's folder", link_to(0777, kOther, 0), "{} belongs to another user (uid 65534)"},
      {"a file", [](const fs::path& data, const fs::path&) { ASSERT_TRUE(vn::write_file_atomic(data, "x")); },
       "{} is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new folder, so links and files made for one case cannot affect the next.
    auto tmp = vn::TempDir::create("vn-store");
    ASSERT_TRUE(tmp);
    const fs::path data = tmp->path() / "vendrel";
    c.make(data, tmp->path());
    auto store = Store::open(data / "vendrel.db");
    if (c.refused.empty()) {
      ASSERT_TRUE(store) << full(store.error());
      EXPECT_EQ(mode_of(data / "vendrel.db"), 0600);
      continue;
    }
    ASSERT_FALSE(store);
    // `fmt::runtime` is needed because the pattern comes from the table and is not known at
    // compile time. The path filled in is the one asked for, also when it is a link.
    EXPECT_EQ(full(store.error()), fmt::format(fmt::runtime(c.refused), data.native()));
    // Nothing was put there.
    std::error_code ec;
    // The form with an error code does not throw. In the case where the data folder is a plain
    // file, the path below it simply counts as not existing.
    EXPECT_FALSE(fs::exists(data / "vendrel.db", ec));
  }
}

// A new store is made beside its place and linked in; an empty file an interrupted start left
// is made into a store where it is. Either way the folder ends up holding the store and its
// log alone, the whole store set up, and a store already there is never replaced.
TEST(Store, NewStoresAreMadeWholeAndLeaveNothingBeside) {
  // Both ways to a new store run through the same checks, so they must end with the same schema,
  // modes and seed.
  struct Case {
    const char* name;
    bool empty_file_there;
  };
  for (const Case& c : {Case{"no file", false}, Case{"an empty file", true}}) {
    SCOPED_TRACE(c.name);
    auto dir = vn::TempDir::create("vn-store");
    ASSERT_TRUE(dir);
    const fs::path path = dir->path() / "vendrel.db";
    if (c.empty_file_there) {
      ASSERT_TRUE(vn::write_file_atomic(path, "", 0600));
    }
    {
      // This scope closes the store before a raw connection looks at the file, so what is checked
      // next is what stays on disk after a full close.
      auto store = Store::open(path);
      ASSERT_TRUE(store) << full(store.error());
      ASSERT_TRUE(store->add_project("/p", "p", "main"));
      std::vector<std::string> names;
      // A directory is listed in no fixed order, hence the sort. The list is taken while the store
      // is open, so the two files of write-ahead mode belong to it; a temporary file left by the
      // set-up would appear as a further name.
      for (const auto& entry : fs::directory_iterator(dir->path())) names.push_back(entry.path().filename());
      std::ranges::sort(names);
      EXPECT_EQ(names, (std::vector<std::string>{"vendrel.db", "vendrel.db-shm", "vendrel.db-wal"}));
      EXPECT_EQ(mode_of(path), 0600);
    }
    auto db = Connection::open(path.native());
    ASSERT_TRUE(db);
    expect_schema(*db);
    EXPECT_EQ(strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(strings(*db, "SELECT name FROM bots"), std::vector<std::string>{"Dev Bot"});

    // Opened again, the store is the same one: its rows stay and no bot is added.
    auto again = Store::open(path);
    ASSERT_TRUE(again) << full(again.error());
    EXPECT_EQ(again->projects()->size(), 1u);
    EXPECT_EQ(again->bots()->size(), 1u);
  }
}

TEST(Store, OpenFailuresAreReportedAndTouchNothing) {
  auto dir = vn::TempDir::create("vn-store");
  ASSERT_TRUE(dir);
  // Serves two cases: as a parent that cannot hold a folder, and as a file that is no database.
  // Its text is compared afterwards, so a refused opening that wrote to it would be noticed.
  ASSERT_TRUE(
      vn::write_file_atomic(dir->path() / "file", "plain text, not a database, long enough to matter"));

  // The folder cannot be made under a file.
  auto under_file = Store::open(dir->path() / "file" / "sub" / "vendrel.db");
  ASSERT_FALSE(under_file);
  // The message names the folder that was to be made, not the database, and the cause holds the
  // system's reason.
  EXPECT_EQ(under_file.error().message(), fmt::format("create {}", (dir->path() / "file" / "sub").string()));
  EXPECT_EQ(under_file.error().cause(), "Not a directory");

  auto not_db = Store::open(dir->path() / "file");
  ASSERT_FALSE(not_db);
  EXPECT_EQ(full(not_db.error()), "file is not a database");
  EXPECT_EQ(vn::read_file(dir->path() / "file").value(), "plain text, not a database, long enough to matter");

  // The length 14 is given so that the string keeps its leading NUL: one byte for it, three for
  // `/y/` and ten for `vendrel.db`. A path cut at the NUL would name `x` in the test folder.
  std::string with_nul = (dir->path() / "x").string() + std::string("\0/y/vendrel.db", 14);
  EXPECT_FALSE(Store::open(fs::path(with_nul)));
  // Only `file` is left, so none of the three refused openings made a file or folder here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), {}), 1);
}

TEST_F(StoreFile, ForeignKeysRefuseRowsForMissingParents) {
  int64_t sid = session();
  const std::string fk = "FOREIGN KEY constraint failed";
  struct Case {
    const char* what;
    vn::Status result;
  };
  // Drops the id from a result, so that calls returning an id and `add_rule`, which returns a
  // plain status, fit in one list.
  auto status = [](auto r) -> vn::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The five calls run here, while the list is built; the loop only checks their results. Id 99
  // exists in no table, whereas project 1 and bot 1 do, so each call breaks a single foreign key.
  std::vector<Case> refused = {
      {"session of a missing project", status(store_->create_session(99, 1, "n", "t", "b", "m", "/w", "e"))},
      {"session of a missing bot", status(store_->create_session(1, 99, "n", "t", "b", "m", "/w", "e"))},
      {"message of a missing session", status(store_->add_message(99, "user", "text", vn::Json::object()))},
      {"memory of a missing bot", status(store_->add_memory(99, "fact"))},
      {"rule of a missing bot", store_->add_rule(99, "command", "ls")},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(full(c.result.error()), fk) << c.what;
  }
  // Events and approvals carry no foreign key, so a record about a session that is gone can still
  // be written.
  EXPECT_TRUE(store_->add_event(99, "error", "no such session, still logged"));
  EXPECT_TRUE(store_->add_approval(99, "command", "rm -rf"));
  EXPECT_TRUE(store_->add_message(sid, "user", "text", vn::Json::object()));
  // One session, no memory and no rule: the refused inserts left nothing behind. The counts are
  // joined into a single text so that one query answers for three tables.
  EXPECT_EQ(raw_text("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM memory) || '/' || "
                     "(SELECT COUNT(*) FROM rules) FROM sessions"),
            "1/0/0");
}

// Counts the waits of SQLite's busy handler: the default file system, with its sleep watched.
struct SleepWatch {
  // A copy of the default file system with the sleep replaced. It is static because SQLite keeps a
  // pointer to it for as long as it is registered and connections use it.
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_vfs* base = nullptr;
  // Guards `sleeps`, which the writer's thread raises and the test's thread waits on.
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int sleeps = 0;

  // Called by SQLite when a connection waits for a lock. The count goes up and the waiter is told
  // before the real sleep begins, so the test can release the lock while the writer is still
  // waiting. The original function gets `base`, the object it belongs to, and not the copy.
  static int sleep(sqlite3_vfs*, int micros) {
    {
      std::lock_guard lock(mu);
      ++sleeps;
    }
    cv.notify_all();
    return base->xSleep(base, micros);
  }
  // Must run before the stores are opened, since a connection takes the default file system at the
  // time it opens. The copy keeps the functions of the original, and the 1 makes it the new
  // default.
  static void install() {
    base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "vn-sleep-watch";
    vfs.xSleep = sleep;
    sqlite3_vfs_register(&vfs, 1);
  }
  // The original becomes the default again before the copy is taken out, so there is a default at
  // each moment.
  static void uninstall() {
    sqlite3_vfs_register(base, 1);
    sqlite3_vfs_unregister(&vfs);
  }
};

TEST(Store, TwoStoresOnOneFileWaitForALockInsteadOfFailing) {
  SleepWatch::install();
  // Declared before the folder, the stores and the holder, so it runs after they are destroyed:
  // the watching file system must stay until the connections that use it are closed. It also runs
  // when a check ends the test early.
  struct Restore {
    ~Restore() { SleepWatch::uninstall(); }
  } restore;
  auto dir = vn::TempDir::create("vn-store");
  ASSERT_TRUE(dir);
  fs::path path = dir->path() / "vendrel.db";
  auto a = Store::open(path);
  auto b = Store::open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->set_kv("from", "a"));
  EXPECT_EQ(b->get_kv("from").value(), "a");

  // Another writer holds the write lock; b's insert has to wait for it.
  auto holder = Connection::open(path.native());
  ASSERT_TRUE(holder);
  // `BEGIN IMMEDIATE` takes the write lock at once. The row it inserts stays uncommitted, so the
  // lock is held until the COMMIT below.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE; INSERT INTO kv (key, value) VALUES ('held', '1');"));
  // Starts as an error, so a thread that never stored its result could not pass for a success.
  vn::Result<int64_t> added = vn::fail("not run");
  std::thread writer([&] { added = b->add_event(1, "kind", "waited"); });
  {
    std::unique_lock lock(SleepWatch::mu);
    // The predicate is tested before the first wait, so a sleep that happened before this point is
    // not missed. After 30 seconds the wait gives up with false.
    bool waiting =
        SleepWatch::cv.wait_for(lock, std::chrono::seconds(30), [] { return SleepWatch::sleeps > 0; });
    // A check that does not return: the lock must still be released and the thread joined. Leaving
    // the test with a joinable thread would end the whole process.
    EXPECT_TRUE(waiting) << "the insert never waited for the lock";
  }
  ASSERT_TRUE(holder->execute_batch("COMMIT;"));
  writer.join();
  // Read only after the join, which makes the thread's write to `added` visible here.
  ASSERT_TRUE(added) << full(added.error());
  EXPECT_EQ(a->events(1)->size(), 1u);
  EXPECT_EQ(a->get_kv("held").value(), "1");
}

// The log's room is taken back at an opening only when the log was left behind (by a process that
// ended): a store opened beside another of this process (the window's, beside which the record
// writer and the background reads open theirs) leaves the log in use alone, as a checkpoint would
// hold the write lock the other store's writes wait for.
TEST(Store, AnOpeningTakesBackOnlyALogLeftBehind) {
  auto dir = vn::TempDir::create("vn-store");
  ASSERT_TRUE(dir);
  const fs::path path = dir->path() / "vendrel.db";
  const fs::path wal = path.native() + "-wal";
  // Fifty writes of 1000 bytes, each through its own call, put enough into the log for its size to
  // be compared. Each scope uses its own key letter, so the last key read back shows that this
  // scope's rows arrived.
  const auto write_rows = [](Store& store) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.set_kv(fmt::format("k{}", i), std::string(1000, 'v')));
  };
  {
    SCOPED_TRACE("beside an open store");
    auto window = Store::open(path);
    ASSERT_TRUE(window) << full(window.error());
    write_rows(*window);
    const auto before = fs::file_size(wal);
    ASSERT_GT(before, 0u);
    auto second = Store::open(path);
    ASSERT_TRUE(second) << full(second.error());
    // Equal size shows two things: the log was not cut, and the second opening wrote nothing of
    // its own into it. The read after it shows that the new store sees the rows the log holds.
    EXPECT_EQ(fs::file_size(wal), before) << "the second opening took back the log of the open store";
    EXPECT_EQ(second->get_kv("k49").value(), std::string(1000, 'v'));
  }
  {
    SCOPED_TRACE("beside a store another process holds open (a second workbench's start)");
    // Two pipes keep the processes in step: the child reports through `ready` that its rows are
    // written, then waits on `done` until the parent has finished its checks.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // The child opens its own store after the fork. The stores of the first scope were closed
      // before it, as an SQLite connection must not be carried into a child process.
      auto store = Store::open(path);
      bool ok = store.has_value();
      // `ok` is in the loop's condition, so a failed opening is never dereferenced and the first
      // failed write ends the loop. The outcome then goes to the parent as a single character,
      // since checks made in the child would not reach the test's result.
      for (int i = 0; ok && i < 50; ++i) ok = store->set_kv(fmt::format("m{}", i), std::string(1000, 'm')).has_value();
      const char said = ok ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      // Open, idle, until the test has opened its own.
      char end = 0;
      (void)!::read(done[0], &end, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char said = 0;
    // Blocks until the child has written its rows. The parent closed its own writing end above, so
    // a child that ends early gives 0 bytes and a failed check instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(said, 'y');
    const auto before = fs::file_size(wal);
    ASSERT_GT(before, 0u);
    {
      // Opened and closed while the child still holds the file; only after this scope is `done`
      // closed, which ends the child's read and lets it exit.
      auto second = Store::open(path);
      ASSERT_TRUE(second) << full(second.error());
      EXPECT_EQ(fs::file_size(wal), before) << "the opening took back the log of a store open in another process";
      EXPECT_EQ(second->get_kv("m49").value(), std::string(1000, 'm'));
    }
    ::close(done[1]);
    int status = 0;
    // Waits until the child has ended, so that the next scope starts with no process holding the
    // store open.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  {
    SCOPED_TRACE("left by a process that ended");
    // This child plays the process that ends without closing. `_exit` runs no destructors, so
    // SQLite does not get to fold the log into the database and remove it, as a normal close of
    // the last connection would.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = Store::open(path);
      bool ok = store.has_value();
      for (int i = 0; ok && i < 50; ++i) ok = store->set_kv(fmt::format("n{}", i), std::string(1000, 'n')).has_value();
      ::_exit(ok ? 0 : 1);  // ends with the store open: its log stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Needed for the check below to mean something: the log must have been left with content
    // before an opening can take its room back.
    ASSERT_GT(fs::file_size(wal), 0u);
    auto store = Store::open(path);
    ASSERT_TRUE(store) << full(store.error());
    // The log is cut to nothing, yet the rows are still read: its content was moved into the
    // database first.
    EXPECT_EQ(fs::file_size(wal), 0u) << "the log left behind kept its room";
    EXPECT_EQ(store->get_kv("n49").value(), std::string(1000, 'n'));
  }
}

// A burst of writes grows the log; once the database holds all of it, the log starts again from
// its beginning and is cut back to its limit, rather than keeping its largest size while the store
// stays open.
TEST(Store, TheLogGivesBackTheRoomABurstTook) {
  auto dir = vn::TempDir::create("vn-store");
  ASSERT_TRUE(dir);
  const fs::path path = dir->path() / "vendrel.db";
  const fs::path wal = path.native() + "-wal";
  auto store = Store::open(path);
  ASSERT_TRUE(store) << full(store.error());
  // Eight values of 1 MiB each, written one by one, send at least 8 MiB through the log.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store->set_kv(fmt::format("big{}", i), std::string(1 << 20, 'b')));
  const auto burst = fs::file_size(wal);
  // The burst has to exceed the limit clearly. If the log had never grown past it, the check on
  // its size after the small writes would hold without anything being cut.
  ASSERT_GT(burst, static_cast<uintmax_t>(3 * kLogSizeLimit));
  // Small writes after it, as a session goes on.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->set_kv(fmt::format("small{}", i), "s"));
  // The log is only cut when a write starts it again from the beginning, so the small writes above
  // are part of the test: they give the store the occasion to do it.
  EXPECT_LE(fs::file_size(wal), static_cast<uintmax_t>(kLogSizeLimit)) << "the log kept " << burst << " bytes";
  EXPECT_EQ(store->get_kv("big7").value(), std::string(1 << 20, 'b'));
}

// `as_str` and `parse` are inverse for the six known texts. Anything else, including other case or
// stray spaces, reads as `Starting` and not as an error, so one odd row does not make the session
// list unreadable.
TEST(SessionStatus, ParsesExactTextsAndFallsBackToStarting) {
  const std::vector<std::pair<SessionStatus, std::string_view>> texts = {
      {SessionStatus::Starting, "starting"},
      {SessionStatus::Running, "running"},
      {SessionStatus::NeedsApproval, "needs_approval"},
      {SessionStatus::Ready, "ready"},
      {SessionStatus::Failed, "failed"},
      {SessionStatus::Archived, "archived"}};
  for (const auto& [status, text] : texts) {
    EXPECT_EQ(status.as_str(), text);
    EXPECT_EQ(SessionStatus::parse(text), status) << text;
  }
  for (std::string_view other : {"Running", "", " ready", "archived ", "ARCHIVED", "unknown"})
    EXPECT_EQ(SessionStatus::parse(other), SessionStatus::Starting) << other;
}

TEST_F(StoreFile, ProjectsAreKeyedByPathText) {
  auto first = store_->add_project("/work/repo", "repo", "develop");
  // Same path, other name and branch: the existing id comes back and the row is left as it was,
  // which the checks below show with `repo` and `develop`.
  auto again = store_->add_project("/work/repo", "renamed", "main");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  // A path on Linux may hold any bytes. The single byte e9 is not valid UTF-8 at the end of this
  // name, so it is stored as the replacement character, the three bytes ef bf bd, and the original
  // byte is lost.
  auto other = store_->add_project(fs::path(std::string("/work/caf\xe9")), "latin1", "main");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);

  auto list = store_->projects();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const auto& p = list->front();
  EXPECT_EQ(p.id, *first);
  EXPECT_EQ(p.path, fs::path("/work/repo"));
  EXPECT_EQ(p.name, "repo");
  EXPECT_EQ(p.base_branch, "develop");
  EXPECT_EQ(p.setup_script, "");
  EXPECT_TRUE(p.expanded);
  // A path that is not UTF-8 is stored as text with the replacement character.
  EXPECT_EQ(list->at(1).path.native(), "/work/caf\xEF\xBF\xBD");

  // One project by id is the same row the list holds; a missing one names its id.
  for (const auto& row : *list) {
    auto one = store_->project(row.id);
    ASSERT_TRUE(one) << row.id;
    EXPECT_EQ(one->to_json(), row.to_json());
  }
  auto missing = store_->project(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(full(missing.error()), "project 999: Query returned no rows");

  ASSERT_TRUE(store_->set_project_setup(*first, "npm ci\nmake"));
  ASSERT_TRUE(store_->set_project_expanded(*first, false));
  // Setters on a missing project succeed and change nothing, unlike `project`, which fails for the
  // same id.
  ASSERT_TRUE(store_->set_project_setup(999, "nothing to change"));
  ASSERT_TRUE(store_->set_project_expanded(999, true));
  list = store_->projects();
  EXPECT_EQ(list->front().setup_script, "npm ci\nmake");
  EXPECT_FALSE(list->front().expanded);
  // The text is compared whole, so the order of the members is fixed too. The creation time and
  // the server list are not part of it.
  EXPECT_EQ(list->front().to_json().dump(),
            fmt::format(R"({{"id":{},"path":"/work/repo","name":"repo","base_branch":"develop",)"
                        R"("setup_script":"npm ci\nmake","expanded":false}})",
                        *first));
  // An empty view without data is the empty script, not NULL (which the column refuses).
  ASSERT_TRUE(store_->set_project_setup(*first, std::string_view{}));
  EXPECT_EQ(store_->projects()->front().setup_script, "");
}

TEST_F(StoreFile, BotListsThatCannotBeReadAreEmptyAndTheRestIntact) {
  // The texts are: numbers, no JSON, extra text after the list, an object, a list with one entry
  // that is no string, and nothing at all. They contain no single quote, which lets the loop put
  // them into SQL without escaping.
  const std::vector<std::string> bad = {"[1,2]",        "not json",      R"(["a"] trailing)",
                                        R"({"a":"b"})", R"(["a",null])", ""};
  for (const auto& text : bad) {
    // `{0}` puts the same text in both lists. `instructions` is set along with them to show that a
    // bad list empties just itself and the rest of the row is still read.
    plant(fmt::format(
        "UPDATE bots SET engines = '{0}', ask_before = '{0}', instructions = 'keep' WHERE id = 1;", text));
    auto b = store_->bot(1);
    ASSERT_TRUE(b) << text;
    EXPECT_TRUE(b->engines.empty()) << text;
    EXPECT_TRUE(b->ask_before.empty()) << text;
    EXPECT_EQ(b->name, "Dev Bot");
    EXPECT_EQ(b->instructions, "keep");
  }
  // Unlike the two lists of strings, this one accepts entries of any JSON type and keeps them as
  // they are, with the order of their members. It has to be a list, though: the object planted
  // next reads as empty.
  plant("UPDATE bots SET mcp_servers = '[1,\"x\",{\"b\":1,\"a\":2}]' WHERE id = 1;");
  EXPECT_EQ(vn::Json(store_->bot(1)->mcp_servers).dump(), R"([1,"x",{"b":1,"a":2}])");
  plant("UPDATE bots SET mcp_servers = '{}' WHERE id = 1;");
  EXPECT_TRUE(store_->bot(1)->mcp_servers.empty());
}

TEST_F(StoreFile, SavingABotKeepsUnreadableListTextAside) {
  // Two columns are damaged in different ways: valid JSON with an entry of the wrong type, and
  // JSON that is cut off. `ask_before` stays readable, so saving must make no copy of it.
  plant("UPDATE bots SET engines = '[\"Claude Code\", 7]', mcp_servers = '[{\"name\":' WHERE id = 1;");
  auto b = store_->bot(1).value();
  b.engines = {"Codex"};
  ASSERT_TRUE(store_->save_bot(b));
  // The copy is the stored text as it was, with the space after the comma, and not something
  // written again from parsed values.
  EXPECT_EQ(store_->get_kv("bot:1:engines:unreadable").value(), R"(["Claude Code", 7])");
  EXPECT_EQ(store_->get_kv("bot:1:mcp_servers:unreadable").value(), R"([{"name":)");
  EXPECT_FALSE(store_->get_kv("bot:1:ask_before:unreadable").value());
  EXPECT_EQ(store_->bot(1)->engines, std::vector<std::string>{"Codex"});

  // A later, different unreadable text does not push out the first one.
  plant("UPDATE bots SET engines = 'oops' WHERE id = 1;");
  ASSERT_TRUE(store_->save_bot(b));
  // The second save finds the readable list the first one wrote, so it makes no further copy and
  // no key with `:3` appears.
  ASSERT_TRUE(store_->save_bot(b));
  EXPECT_EQ(store_->get_kv("bot:1:engines:unreadable").value(), R"(["Claude Code", 7])");
  EXPECT_EQ(store_->get_kv("bot:1:engines:unreadable:2").value(), "oops");
  EXPECT_FALSE(store_->get_kv("bot:1:engines:unreadable:3").value());
}

TEST_F(StoreFile, SaveBotWritesEveryEditableFieldAndChecksNameAndId) {
  Bot b = store_->bot(1).value();
  // The name is trimmed of Unicode white space as well, here a no-break space after the two plain
  // ones. The role is stored with its spaces, as the checks below show.
  b.name = "  \u00a0Reviewer\t ";
  b.role = " critic ";
  b.instructions = "Read diffs.\nBe brief.";
  b.model = "opus";
  b.engines = {"Codex"};
  b.ask_before = {};
  b.direct = true;
  // One object and one bare string: saving must write both back in compact form, with the members
  // in the order they were given.
  b.mcp_servers = {vn::parse_json(R"({"name":"docs","url":"http://x","args":[]})").value(), "bare"};
  ASSERT_TRUE(store_->save_bot(b));
  auto back = store_->bot(1).value();
  EXPECT_EQ(back.name, "Reviewer");
  EXPECT_EQ(back.role, " critic ");
  EXPECT_EQ(back.instructions, b.instructions);
  EXPECT_EQ(back.model, "opus");
  EXPECT_EQ(back.engines, b.engines);
  EXPECT_TRUE(back.ask_before.empty());
  EXPECT_TRUE(back.direct);
  EXPECT_EQ(raw_text("SELECT mcp_servers FROM bots WHERE id = 1"),
            R"([{"name":"docs","url":"http://x","args":[]},"bare"])");
  EXPECT_EQ(raw_text("SELECT ask_before FROM bots WHERE id = 1"), "[]");
  EXPECT_EQ(
      back.to_json().dump(),
      R"({"id":1,"name":"Reviewer","role":" critic ","instructions":"Read diffs.\nBe brief.","model":"opus",)"
      R"("engines":["Codex"],"ask_before":[],"direct":true,)"
      R"("mcp_servers":[{"name":"docs","url":"http://x","args":[]},"bare"]})");

  Bot blank = back;
  // Blank once trimmed, as the em space counts as white space. The model is changed along with it
  // to show that a refused save writes none of the fields.
  blank.name = " \t\u2003 ";
  blank.model = "changed";
  auto refused = store_->save_bot(blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(full(refused.error()), "a bot needs a name");
  EXPECT_EQ(store_->bot(1)->model, "opus");

  Bot missing = back;
  // Saving a bot that does not exist is an error, where the project and session setters accept a
  // missing row silently.
  missing.id = 4242;
  auto not_found = store_->save_bot(missing);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(full(not_found.error()), "bot 4242 not found");
}

TEST_F(StoreFile, MissingRowsCarryTheRecordAsContext) {
  // The reading functions put the record's kind and id before SQLite's own text, so that a log
  // line tells which row was asked for.
  auto b = store_->bot(77);
  ASSERT_FALSE(b);
  EXPECT_EQ(full(b.error()), "bot 77: Query returned no rows");
  auto s = store_->session(78);
  ASSERT_FALSE(s);
  EXPECT_EQ(full(s.error()), "session 78: Query returned no rows");
  auto m = store_->message(79);
  ASSERT_FALSE(m);
  EXPECT_EQ(full(m.error()), "message 79: Query returned no rows");
}

TEST(Bot, InitialsTakeTheFirstLettersOfTwoWords) {
  // A blank name gives `B`. Only the first two words count, so three words still give two letters.
  // Letters are whole characters and not bytes, as the rocket shows, and one may become two in
  // upper case: sharp s turns into SS, which makes `SSX`. The ideographic space and the em space
  // separate words too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Dev Bot", "DB"},
      {"helper", "H"},
      {"alpha beta gamma", "AB"},
      {"", "B"},
      {"   \t ", "B"},
      {"  spaced   out  ", "SO"},
      {"\u00e9lan vital", "\u00c9V"},
      {"\u00df x", "SSX"},
      {"\u3000zen\u2003garden", "ZG"},
      {"\xf0\x9f\x9a\x80 rocket", "\xf0\x9f\x9a\x80R"},
  };
  for (const auto& [name, initials] : cases) {
    Bot b;
    b.name = name;
    EXPECT_EQ(b.initials(), initials) << name;
  }
}

TEST_F(StoreFile, SessionsReadBackAndOnlyArchivedTextIsLeftOut) {
  auto p = store_->add_project("/repo", "repo", "main").value();
  auto q = store_->add_project("/other", "other", "main").value();
  // The creation time is taken inside the store, so it is bounded by the clock before and after
  // the call and cannot be compared with a fixed value.
  int64_t before = vn::unix_now();
  auto id = store_->create_session(p, 1, "Fix login", "make login work", "vn/fix-login", "main",
                                   "/repo/.worktrees/fix-login", "Claude Code");
  int64_t after = vn::unix_now();
  ASSERT_TRUE(id) << full(id.error());
  auto s = store_->session(*id).value();
  EXPECT_EQ(s.project_id, p);
  EXPECT_EQ(s.bot_id, 1);
  EXPECT_EQ(s.name, "Fix login");
  EXPECT_EQ(s.task, "make login work");
  EXPECT_EQ(s.branch, "vn/fix-login");
  EXPECT_EQ(s.base, "main");
  EXPECT_EQ(s.worktree, fs::path("/repo/.worktrees/fix-login"));
  EXPECT_EQ(s.engine, "Claude Code");
  EXPECT_EQ(s.status, SessionStatus::Starting);
  EXPECT_GE(s.created, before);
  EXPECT_LE(s.created, after);
  EXPECT_EQ(s.to_json().dump(),
            fmt::format(R"({{"id":{},"project_id":{},"bot_id":1,"name":"Fix login","task":"make login work",)"
                        R"("branch":"vn/fix-login","base":"main","worktree":"/repo/.worktrees/fix-login",)"
                        R"("engine":"Claude Code","status":"starting","created":{}}})",
                        *id, p, s.created));

  ASSERT_TRUE(store_->set_session_engine(*id, "Codex"));
  ASSERT_TRUE(store_->set_session_status(*id, SessionStatus::NeedsApproval));
  ASSERT_TRUE(store_->set_session_status(999, SessionStatus::Failed));
  s = store_->session(*id).value();
  EXPECT_EQ(s.engine, "Codex");
  EXPECT_EQ(s.status, SessionStatus::NeedsApproval);
  EXPECT_EQ(raw_text(fmt::format("SELECT status FROM sessions WHERE id = {}", *id)), "needs_approval");

  // Status texts as another program may have left them.
  const std::vector<std::string> texts = {"archived", "Archived", "weird", "ready"};
  std::vector<int64_t> ids;
  for (const auto& t : texts) {
    auto sid = store_->create_session(q, 1, t, "t", "vn/" + t, "main", "/w", "e").value();
    // Planted past the store, because its setter takes a `SessionStatus` and so could not write
    // texts such as `Archived` or `weird`.
    plant(fmt::format("UPDATE sessions SET status = '{}' WHERE id = {};", t, sid));
    ids.push_back(sid);
  }
  auto listed = store_->sessions().value();
  std::vector<int64_t> listed_ids;
  for (const auto& x : listed) listed_ids.push_back(x.id);
  // The list leaves out rows by their stored text and not by the parsed status: `Archived` and
  // `weird` are not the exact word, so both stay in the list and read as `Starting`. The rows come
  // in id order.
  EXPECT_EQ(listed_ids, (std::vector<int64_t>{*id, ids[1], ids[2], ids[3]}));
  EXPECT_EQ(listed[1].status, SessionStatus::Starting);
  EXPECT_EQ(listed[3].status, SessionStatus::Ready);
  EXPECT_EQ(store_->session(ids[0])->status, SessionStatus::Archived);

  struct Case {
    int64_t project;
    std::string branch;
    bool in_use;
  };
  // A branch belongs to its project, so the same name in the other project does not count. An
  // archived session still holds its branch, and the comparison respects case.
  for (const auto& c : std::vector<Case>{{q, "vn/archived", true},
                                         {p, "vn/archived", false},
                                         {p, "vn/fix-login", true},
                                         {q, "vn/fix-login", false},
                                         {p, "VN/FIX-LOGIN", false}}) {
    EXPECT_EQ(store_->branch_in_use(c.project, c.branch).value(), c.in_use) << c.project << " " << c.branch;
  }
}

TEST_F(StoreFile, AValueOfTheWrongTypeFailsTheWholeList) {
  int64_t sid = session();
  ASSERT_TRUE(store_->create_session(1, 1, "second", "t", "b2", "m", "/w", "e"));
  // SQLite keeps text it cannot convert even in an INTEGER column, so such a row can exist. The
  // list then fails as a whole instead of leaving the row out or reading it as 0.
  plant(fmt::format("UPDATE sessions SET created = 'yesterday' WHERE id = {};", sid));
  auto list = store_->sessions();
  ASSERT_FALSE(list);
  EXPECT_NE(full(list.error()).find("created"), std::string::npos) << full(list.error());
  auto one = store_->session(sid);
  ASSERT_FALSE(one);
  // `message` gives the outermost context alone, without the cause below it.
  EXPECT_EQ(one.error().message(), fmt::format("session {}", sid));

  plant("UPDATE bots SET direct = 'yes' WHERE id = 1;");
  EXPECT_FALSE(store_->bots());
}

TEST_F(StoreFile, MessageBodiesKeepKeyOrderAndAreStoredCompact) {
  int64_t sid = session();
  // `zeta` stands before `alpha` and `y` before `x`, so a store that sorted members would change
  // the text. The escaped newline must come back in the stored text as the two characters it is
  // written with.
  auto body =
      vn::parse_json(R"({"zeta":1,"alpha":{"y":[1,2,{"b":null,"a":true}],"x":"two words"},"mid":"\n"})");
  ASSERT_TRUE(body);
  auto id = store_->add_message(sid, "bot", "text", *body);
  ASSERT_TRUE(id);
  EXPECT_EQ(raw_text(fmt::format("SELECT body FROM messages WHERE id = {}", *id)),
            R"({"zeta":1,"alpha":{"y":[1,2,{"b":null,"a":true}],"x":"two words"},"mid":"\n"})");
  auto m = store_->message(*id).value();
  EXPECT_EQ(m.body.dump(), body->dump());
  EXPECT_EQ(m.body.begin().key(), "zeta");

  auto updated = vn::parse_json(R"({"status":"done","steps":[]})").value();
  ASSERT_TRUE(store_->update_message(*id, updated));
  // A message that does not exist is no error here; the update simply matches no row.
  ASSERT_TRUE(store_->update_message(999, updated));
  m = store_->message(*id).value();
  EXPECT_EQ(m.role, "bot");
  EXPECT_EQ(m.kind, "text");
  EXPECT_EQ(m.body, updated);
  EXPECT_EQ(m.to_json().dump(), fmt::format(R"({{"id":{},"session_id":{},"role":"bot","kind":"text",)"
                                            R"("body":{{"status":"done","steps":[]}},"created":{}}})",
                                            *id, sid, m.created));
}

// A reader that read a message before reads it again as a fresh read would, whatever the stored
// text became: its "text" grown (escapes, a character of several bytes, as the last member), other
// members changed, the text cut, or text not written as update_message writes it (spaces, escapes
// it would not write, a quote that ends the string early); the stored text is handed on only when
// it is the compact JSON of the body read.
TEST_F(StoreFile, AMessageReadAgainAfterItsTextGrewEqualsAFreshRead) {
  const int64_t sid = session();
  struct Write {
    std::string json;  // stored with update_message, or as it is when `raw`
    bool raw = false;
  };
  // Each history is a chain of stored bodies for one message. In the first the text grows, other
  // members change, and at the end both happen in one write. The second mixes in raw texts. The
  // hardest step goes from `{"text":"xyb"}` to `{"text":"xyb","y":"2"}`: start and end are
  // unchanged, as if the string had merely grown by `","y":"2`, yet the quote in it ends the
  // string and a new member follows.
  const std::vector<std::vector<Write>> histories = {
      {{R"({"engine":"e","text":"a","model_set":null})"},
       {R"({"engine":"e","text":"ab","model_set":null})"},
       {R"({"engine":"e","text":"ab\"q\"\n\u20ac","model_set":null})"},
       {R"({"engine":"e","text":"ab\"q\"\n\u20ac tail","model_set":null})"},
       {R"({"engine":"e","status":"done","text":"ab\"q\"\n\u20ac tail!","model_set":null})"},
       {R"({"engine":"e","status":"done","text":"a","model_set":null})"},
       {R"({"engine":"e","status":"done","text":"a","model_set":{"x":[1,2]}})"},
       {R"({"engine":"e","status":"done","text":"ab","model_set":{"x":[1,2]}})"},
       {R"({"engine":"e","status":"done","text":"abc","model_set":{"x":[1,3]}})"}},
      {{R"({"text":"x"})"},
       {R"({"text":"xy"})"},
       {R"({"text":"xy\u0062"})", true},
       {R"({"text":"xyb"})"},
       {R"({"text":"xyb","y":"2"})", true},
       {R"({"text":"xyb","y":"2"})"},
       {R"({"text": "xyb"})", true},
       {R"({"text": "xybc"})", true},
       {R"({"text":null})"},
       {R"({"text":"s"})"},
       {R"(not json)", true},
       {R"({"text":"s1"})"},
       {R"(["text","s1"])"}},
  };
  for (size_t h = 0; h < histories.size(); ++h) {
    const int64_t id = *store_->add_message(sid, "system", "delegated", vn::Json::object());
    // Null and an empty text at the start of each history mean that nothing was read before, so
    // its first read has no earlier body to build on.
    vn::Json before;
    std::string before_text;
    for (size_t w = 0; w < histories[h].size(); ++w) {
      const Write& write = histories[h][w];
      const std::string where = fmt::format("history {} write {}", h, w);
      if (write.raw) {
        std::string quoted;
        // Doubles each single quote, the way SQL writes one inside a text literal.
        for (char c : write.json) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        plant(fmt::format("UPDATE messages SET body = '{}' WHERE id = {};", quoted, id));
      } else {
        ASSERT_TRUE(store_->update_message(id, vn::parse_json(write.json).value())) << where;
      }
      std::string text;
      // Takes what the last read gave, the body and its stored text, and fills `text` with what to
      // pass next time. The body must equal a fresh read whichever way the function reached it.
      auto read = store_->message_after(id, before, before_text, text);
      ASSERT_TRUE(read) << where;
      auto fresh = store_->message(id).value();
      EXPECT_EQ(read->body, fresh.body) << where;
      EXPECT_EQ(read->body.dump(), fresh.body.dump()) << where;  // the members' order too
      EXPECT_EQ(read->role, "system");
      EXPECT_EQ(read->kind, "delegated");
      EXPECT_EQ(read->session_id, sid);
      const std::string stored = raw_text(fmt::format("SELECT body FROM messages WHERE id = {}", id));
      // With `{"text": "xyb"}` planted, the body reads well but its compact form has no space, so
      // the text handed on is empty. With `{"text":"xyb","y":"2"}` planted, both forms are the
      // same and the stored text is returned.
      EXPECT_EQ(text, !fresh.body.is_null() && vn::dump_json(fresh.body) == stored ? stored : "") << where;
      before = read->body;
      before_text = text;
    }
  }
  // Starts filled to show that a failed read clears it; a caller cannot carry a text on to a
  // message it does not belong to.
  std::string text = "left over";
  EXPECT_FALSE(store_->message_after(999, vn::Json(), "", text));
  EXPECT_EQ(text, "");
}

TEST_F(StoreFile, WrittenMessagesAreLoggedForReaders) {
  const int64_t sid = session();
  const uint64_t start = store_->message_revision();
  // An empty list means that nothing was written since. It is a different answer from no list at
  // all, which is checked further down.
  EXPECT_EQ(store_->messages_written_since(start), std::optional<std::vector<int64_t>>(std::vector<int64_t>{}));
  const int64_t a = store_->add_message(sid, "bot", "text", {{"text", "a"}}).value();
  const int64_t b = store_->add_message(sid, "bot", "text", {{"text", "b"}}).value();
  ASSERT_TRUE(store_->update_message(a, {{"text", "a2"}}));
  // Adding and updating each count as one write, so two additions and one update move the revision
  // by three.
  EXPECT_EQ(store_->message_revision(), start + 3);
  // Ids come in the order of writing and are not merged: `a` appears once for its addition and
  // once for its update. Asked from `start + 2`, only the third write is left.
  EXPECT_EQ(store_->messages_written_since(start), std::optional(std::vector<int64_t>{a, b, a}));
  EXPECT_EQ(store_->messages_written_since(start + 2), std::optional(std::vector<int64_t>{a}));
  // Once more was written than the log keeps, a reader far behind is told to read everything.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(store_->update_message(b, {{"n", i}}));
  EXPECT_EQ(store_->messages_written_since(start), std::nullopt);
  EXPECT_TRUE(store_->messages_written_since(store_->message_revision() - 10).has_value());
}

// The reads a long conversation is paged with: the index of a session's ids, a range of them,
// and the cards of some kinds up to an id; other sessions' messages never mix in.
TEST_F(StoreFile, MessagesArePagedOverTheSessionsIndex) {
  const int64_t a = session();
  const int64_t b = *store_->create_session(1, 1, "other", "task", "b2", "main", "/w", "Codex");
  std::vector<int64_t> own;
  for (int i = 0; i < 10; ++i) {
    // Cards fall on i = 0, 3, 6 and 9. The other session gets a message after each one, so ids of
    // this session are two apart and a range by id alone would bring in foreign rows.
    own.push_back(*store_->add_message(a, "system", i % 3 == 0 ? "approval" : "text", {{"n", i}}));
    (void)*store_->add_message(b, "system", "approval", {{"n", i}});
  }
  EXPECT_EQ(*store_->message_ids(a), own);
  EXPECT_TRUE(store_->message_ids(9999)->empty());

  // Both ends belong to the range: from index 2 to 5 makes four messages. With the ends swapped
  // the result is empty and not an error.
  auto page = store_->messages_between(a, own[2], own[5]);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*page)[i].id, own[2 + i]);
    EXPECT_EQ((*page)[i].body["n"], 2 + i);
  }
  EXPECT_TRUE(store_->messages_between(a, own[5], own[2])->empty());

  auto cards = store_->messages_of_kinds(a, {"approval", "delegated"});
  ASSERT_TRUE(cards);
  std::vector<int64_t> card_ids;
  for (const auto& m : *cards) card_ids.push_back(m.id);
  EXPECT_EQ(card_ids, (std::vector<int64_t>{own[0], own[3], own[6], own[9]}));
  // The last argument is an upper bound that is itself included, so cards 0, 3 and 6 remain and 9
  // is left out.
  EXPECT_EQ(store_->messages_of_kinds(a, {"approval"}, own[6])->size(), 3u);
  EXPECT_TRUE(store_->messages_of_kinds(a, {})->empty());
  // Counts over the whole store and not per session: the last message written belongs to the other
  // session and directly follows the last one here.
  EXPECT_EQ(*store_->last_message_id(), own.back() + 1);
}

TEST_F(StoreFile, ATransactionKeepsAllItsWritesOrNone) {
  const int64_t s = session();
  // The function's status decides: success keeps the writes, an error undoes them. The store's
  // ordinary functions are used inside, on the same connection.
  auto kept = store_->transaction([&]() -> vn::Status {
    VN_TRY(store_->add_event(s, "info", "one"));
    VN_TRY(store_->add_event(s, "info", "two"));
    return {};
  });
  ASSERT_TRUE(kept) << full(kept.error());
  EXPECT_EQ(store_->events(s)->size(), 2u);

  auto failed = store_->transaction([&]() -> vn::Status {
    // This write succeeds by itself and is undone only because the function then returns an error,
    // so the count below stays at two.
    VN_TRY(store_->add_event(s, "info", "three"));
    return vn::fail("stopped");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(full(failed.error()), "stopped");
  EXPECT_EQ(store_->events(s)->size(), 2u);
  // The connection is usable again afterwards.
  EXPECT_TRUE(store_->transaction([] { return vn::Status{}; }));
  EXPECT_TRUE(store_->add_event(s, "info", "four"));
  EXPECT_EQ(store_->events(s)->size(), 3u);
}

TEST_F(StoreFile, EveryWriteOfAProjectBotOrSessionMovesTheListingRevision) {
  const int64_t s = session();
  // Copied out and saved back unchanged below, which shows that a save moves the revision even
  // when no value differs.
  const auto bot = store_->bots()->front();
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  // The results are dropped because only the revision matters here. Ids 1 are the project made by
  // `session()` and the seeded bot. A new function that writes one of these three tables needs its
  // own entry.
  const Case cases[] = {
      {"add_project", [&] { (void)store_->add_project("/other", "other", "main"); }},
      {"set_project_expanded", [&] { (void)store_->set_project_expanded(1, false); }},
      {"set_project_setup", [&] { (void)store_->set_project_setup(1, "make"); }},
      {"set_project_mcp", [&] { (void)store_->set_project_mcp(1, {}); }},
      {"create_bot", [&] { (void)store_->create_bot("B", "r"); }},
      {"save_bot", [&] { (void)store_->save_bot(bot); }},
      {"create_session", [&] { (void)store_->create_session(1, 1, "n", "t", "nb", "main", "/w", "Codex"); }},
      {"set_session_status", [&] { (void)store_->set_session_status(s, SessionStatus::Failed); }},
      {"set_session_engine", [&] { (void)store_->set_session_engine(s, "Codex"); }},
  };
  for (const auto& c : cases) {
    const uint64_t before = store_->listing_revision();
    c.write();
    // How far one write moves the revision is left open; readers need only see that it changed.
    EXPECT_GT(store_->listing_revision(), before) << c.what;
  }
  // Messages, events and settings leave it alone.
  const uint64_t before = store_->listing_revision();
  (void)store_->add_message(s, "user", "text", {{"text", "hi"}});
  (void)store_->add_event(s, "info", "x");
  (void)store_->set_kv("k", "v");
  EXPECT_EQ(store_->listing_revision(), before);
}

TEST_F(StoreFile, UnicodeAndNulRoundTripByteForByte) {
  // The NUL in the middle would end the text early if any layer passed it as a C string, and
  // `tail` would be lost. The last accented letter is written as `e` with a combining accent and
  // must not be turned into the single character at the start.
  const std::string name =
      std::string("caf\u00e9 \U0001F680 \u05e9\u05dc\u05d5\u05dd e\u0301 ") + '\0' + "tail";
  auto p = store_->add_project(fs::path("/r/\u00fcber"), name, "h\u00e4uptling");
  ASSERT_TRUE(p);
  auto sid = store_->create_session(*p, 1, name, name, "b", "m", "/w/\u00fc", name);
  ASSERT_TRUE(sid);
  // Puts text outside ASCII into a key as well as into values, since the body passes through the
  // JSON writer and parser on its way.
  vn::Json body = {{"t", name}, {"\u00e9", "\U0001F600"}};
  auto mid = store_->add_message(*sid, name, name, body);
  ASSERT_TRUE(mid);
  ASSERT_TRUE(store_->set_kv(name, name));

  EXPECT_EQ(store_->projects()->front().name, name);
  EXPECT_EQ(store_->projects()->front().base_branch, "h\u00e4uptling");
  auto s = store_->session(*sid).value();
  EXPECT_EQ(s.name, name);
  EXPECT_EQ(s.task, name);
  EXPECT_EQ(s.engine, name);
  auto m = store_->message(*mid).value();
  EXPECT_EQ(m.role, name);
  EXPECT_EQ(m.body["t"].get<std::string>(), name);
  EXPECT_EQ(m.body["\u00e9"].get<std::string>(), "\U0001F600");
  EXPECT_EQ(store_->get_kv(name).value(), name);
}

TEST_F(StoreFile, BodiesThatAreNotJsonReadAsNullAndAreKeptBeforeAnUpdate) {
  int64_t sid = session();
  auto good = store_->add_message(sid, "user", "text", {{"text", "hello"}}).value();
  // A cut object, no JSON, two values in a row, and a comma before the closing bracket. The last
  // two begin like valid JSON, so the whole text has to be checked.
  const std::vector<std::string> broken = {"{\"text\":", "plain words", "{} {}", "[1,]"};
  std::vector<int64_t> ids;
  for (const auto& text : broken) {
    auto id = store_->add_message(sid, "bot", "card", vn::Json::object()).value();
    plant(fmt::format("UPDATE messages SET body = '{}' WHERE id = {};", text, id));
    ids.push_back(id);
  }
  auto all = store_->messages(sid).value();
  ASSERT_EQ(all.size(), broken.size() + 1);
  EXPECT_EQ(all[0].body["text"], "hello");
  // Index 0 is the good message, so broken text i is found at i + 1. Damaged rows keep their place
  // and their other fields; just the body is null.
  for (size_t i = 0; i < broken.size(); ++i) {
    EXPECT_TRUE(all[i + 1].body.is_null()) << broken[i];
    EXPECT_EQ(all[i + 1].kind, "card");
    EXPECT_EQ(all[i + 1].id, ids[i]);
  }
  // White space after the value is fine.
  plant(fmt::format("UPDATE messages SET body = '{{\"a\":1}}  ' || char(10) WHERE id = {};", good));
  EXPECT_EQ(store_->message(good)->body, vn::Json({{"a", 1}}));

  ASSERT_TRUE(store_->update_message(ids[0], {{"text", "rewritten"}}));
  EXPECT_EQ(store_->get_kv(fmt::format("message:{}:body:unreadable", ids[0])).value(), "{\"text\":");
  ASSERT_TRUE(store_->update_message(good, {{"text", "again"}}));
  // The text replaced here had trailing white space but was readable, so there was nothing to set
  // aside.
  EXPECT_FALSE(store_->get_kv(fmt::format("message:{}:body:unreadable", good)).value());
}

TEST_F(StoreFile, LastMessageMatchesSessionRoleAndKindExactly) {
  int64_t sid = session();
  int64_t other = store_->create_session(1, 1, "o", "t", "b2", "m", "/w", "e").value();
  auto add = [&](int64_t s, const char* role, const char* kind) {
    return store_->add_message(s, role, kind, {{"n", 1}}).value();
  };
  // Around the wanted message stand later ones that each differ in one respect: kind, role,
  // session, and the case of the role. A query that ignored one of these would return a newer id
  // than `newest`.
  add(sid, "bot", "run");
  int64_t newest = add(sid, "bot", "run");
  add(sid, "bot", "text");
  add(sid, "user", "run");
  add(other, "bot", "run");
  add(sid, "Bot", "run");

  struct Case {
    int64_t session;
    const char* role;
    const char* kind;
    std::optional<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{{sid, "bot", "run", newest},
                                         {sid, "bot", "approval", std::nullopt},
                                         {sid, "system", "run", std::nullopt},
                                         {999, "bot", "run", std::nullopt}}) {
    // Finding nothing is a success that holds no message, so errors and absence stay apart.
    auto got = store_->last_message(c.session, c.role, c.kind);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.role << "/" << c.kind;
    if (c.want) {
      EXPECT_EQ((*got)->id, *c.want);
    }
  }
}

TEST_F(StoreFile, ListsComeInTheirOrder) {
  int64_t sid = session();
  std::vector<int64_t> msgs, evts, mems;
  for (int i = 0; i < 3; ++i) {
    msgs.push_back(store_->add_message(sid, "user", "text", {{"i", i}}).value());
    evts.push_back(store_->add_event(sid, "info", fmt::format("event {}", i)).value());
    mems.push_back(store_->add_memory(1, fmt::format("  fact {}\n", i)).value());
  }
  // No session with this id exists, which events allow. It gives the limited reads below a foreign
  // row that they must not return.
  ASSERT_TRUE(store_->add_event(sid + 1, "info", "another session"));
  auto m = store_->messages(sid).value();
  auto e = store_->events(sid).value();
  auto mem = store_->memory(1).value();
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(e.size(), 3u);
  ASSERT_EQ(mem.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i].id, msgs[i]);
    EXPECT_EQ(e[i].id, evts[i]);
    EXPECT_EQ(e[i].text, fmt::format("event {}", i));
    // Memories come newest first, unlike messages and events: position 0 holds the last one added.
    // Their text was trimmed on the way in, so the spaces and the newline are gone.
    EXPECT_EQ(mem[i].id, mems[2 - i]);
    EXPECT_EQ(mem[i].text, fmt::format("fact {}", 2 - i));
    EXPECT_EQ(mem[i].bot_id, 1);
  }
  EXPECT_TRUE(store_->memory(2)->empty());

  // The newest few events, oldest first, and only the session's own.
  struct Limited {
    size_t limit;
    std::vector<std::string> texts;
  };
  // The limit picks from the newest end, while the result runs oldest first: 2 of 3 events gives 1
  // and then 2. A limit of 0 gives none, and one above the count gives them all.
  for (const auto& c :
       {Limited{0, {}}, Limited{1, {"event 2"}}, Limited{2, {"event 1", "event 2"}},
        Limited{3, {"event 0", "event 1", "event 2"}}, Limited{100, {"event 0", "event 1", "event 2"}}}) {
    auto newest = store_->events(sid, c.limit);
    ASSERT_TRUE(newest) << c.limit;
    std::vector<std::string> texts;
    for (const auto& ev : *newest) texts.push_back(ev.text);
    EXPECT_EQ(texts, c.texts) << c.limit;
  }
  EXPECT_EQ(store_->events(sid + 1, 5)->size(), 1u);
  EXPECT_TRUE(store_->events(999, 5)->empty());

  auto blank = store_->add_memory(1, " \n\t\u00a0");
  ASSERT_FALSE(blank);
  EXPECT_EQ(full(blank.error()), "empty memory");
  EXPECT_EQ(store_->memory(1)->size(), 3u);
}

TEST_F(StoreFile, MemoriesAreCappedAndCanBeDeletedOneByOne) {
  // Exactly as long as allowed, so the bound itself is accepted and one byte more is refused.
  const std::string at_cap(Store::kMaxMemoryBytes, 'm');
  auto kept = store_->add_memory(1, "  " + at_cap + "\n");  // the cap counts the trimmed text
  ASSERT_TRUE(kept) << full(kept.error());
  auto over = store_->add_memory(1, at_cap + "!");
  ASSERT_FALSE(over);
  EXPECT_EQ(full(over.error()), fmt::format("memory too long ({} bytes, at most {}): keep one short fact per memory",
                                            Store::kMaxMemoryBytes + 1, Store::kMaxMemoryBytes));
  auto other = store_->add_memory(1, "short fact");
  ASSERT_TRUE(other);
  ASSERT_EQ(store_->memory(1)->size(), 2u);

  ASSERT_TRUE(store_->delete_memory(*kept));
  auto left = store_->memory(1).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, *other);
  // Deleting the same memory again is an error marked as not found, so a caller can tell it from a
  // failure of the database.
  auto again = store_->delete_memory(*kept);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_not_found());
  EXPECT_EQ(full(again.error()), fmt::format("memory {} not found", *kept));
  EXPECT_EQ(store_->memory(1)->size(), 1u);
}

// The workbench holds a closed store when its own could not be opened: nothing may read as
// stored, and nothing may crash on the missing connection.
TEST(Store, AClosedStoreFailsEveryOperation) {
  Store store = Store::closed();
  EXPECT_TRUE(store.path().empty());
  // Takes the error out of results of different types, so that they can be gathered in one list
  // and checked by one loop.
  auto error_of = [](const auto& result) -> std::optional<vn::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  std::vector<std::pair<const char*, std::optional<vn::Error>>> results = {
      {"add_project", error_of(store.add_project("/repo", "repo", "main"))},
      {"projects", error_of(store.projects())},
      {"bots", error_of(store.bots())},
      {"create_session", error_of(store.create_session(1, 1, "s", "t", "b", "main", "/w", "Claude Code"))},
      {"add_message", error_of(store.add_message(1, "user", "text", {{"text", "hi"}}))},
      {"set_kv", error_of(store.set_kv("k", "v"))},
      {"get_kv", error_of(store.get_kv("k"))},
      {"add_memory", error_of(store.add_memory(1, "fact"))},
      {"accounts", error_of(store.accounts())},
  };
  for (const auto& [what, error] : results) {
    ASSERT_TRUE(error) << what;
    EXPECT_EQ(full(*error), "no database is open") << what;
  }
}

TEST_F(StoreFile, RulesAreUniqueAndApprovalsAreDecided) {
  ASSERT_TRUE(store_->add_rule(1, "command", "git status"));
  ASSERT_TRUE(store_->add_rule(1, "path", "src/"));
  // Sets the time to a mark the store would not write by itself. As it is still 1 after the rule
  // is added again, the existing row was neither replaced nor updated.
  plant("UPDATE rules SET created = 1 WHERE pattern = 'git status';");
  ASSERT_TRUE(store_->add_rule(1, "command", "git status"));
  // Patterns are compared with their case, so this is a rule of its own and comes third in the
  // list.
  ASSERT_TRUE(store_->add_rule(1, "command", "Git status"));
  EXPECT_EQ(raw_text("SELECT created || '' FROM rules WHERE pattern = 'git status'"), "1");
  EXPECT_EQ(store_->rules(1).value(),
            (std::vector<vn_core::store::Rule>{
                {"command", "git status"}, {"path", "src/"}, {"command", "Git status"}}));
  EXPECT_TRUE(store_->rules(2)->empty());

  // Session 5 does not exist, which approvals allow. A new one is pending and has no decision
  // time.
  auto id = store_->add_approval(5, "command", "rm -rf build");
  ASSERT_TRUE(id);
  EXPECT_EQ(raw_text(fmt::format(
                "SELECT status || '/' || ifnull(decided, 'null') FROM approvals WHERE id = {}", *id)),
            "pending/null");
  ASSERT_TRUE(store_->decide_approval(*id, "approved"));
  // A mark again: 7 lies far before the creation time, so the comparison at the end holds only if
  // the second decision wrote a new time over it.
  plant(fmt::format("UPDATE approvals SET decided = 7 WHERE id = {};", *id));
  ASSERT_TRUE(store_->decide_approval(*id, "expired"));
  ASSERT_TRUE(store_->decide_approval(9999, "expired"));
  EXPECT_EQ(raw_text(fmt::format("SELECT status FROM approvals WHERE id = {}", *id)), "expired");
  auto decided = std::stoll(raw_text(fmt::format("SELECT decided || '' FROM approvals WHERE id = {}", *id)));
  EXPECT_GE(decided,
            std::stoll(raw_text(fmt::format("SELECT created || '' FROM approvals WHERE id = {}", *id))));
}

TEST_F(StoreFile, KeyValueSettings) {
  EXPECT_FALSE(store_->get_kv("ui:sidebar").value());
  ASSERT_TRUE(store_->set_kv("ui:sidebar", ""));
  // A stored empty text is a value of its own and differs from a key that was never set, which the
  // first line of the test reads as no value.
  EXPECT_EQ(store_->get_kv("ui:sidebar").value(), std::optional<std::string>(""));
  ASSERT_TRUE(store_->set_kv("ui:sidebar", "closed"));
  ASSERT_TRUE(store_->set_kv("mode:default", "ask"));
  EXPECT_EQ(store_->get_kv("ui:sidebar").value(), "closed");
  // Setting a key twice replaced its value, so two rows remain from three further writes.
  EXPECT_EQ(raw_text("SELECT COUNT(*) || '' FROM kv"), "2");
}

TEST_F(StoreFile, KeysAreReadByPrefixInKeyOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Neighbours on both sides of the range: a key one byte short, the next byte after ':', a
  // longer key and keys of 0xff bytes.
  const std::string ff = "\xff", ff2 = "\xff\xff";
  for (const std::string& key :
       std::vector<std::string>{"inbox:seen", "inbox:seen:2", "inbox:seen:10", "inbox:seen;",
                                "inbox:seen:", "inbox:init", "a", ff, ff2, ff + "a"}) {
    ASSERT_TRUE(store_->set_kv(key, "v" + key));
  }
  // The key equal to the prefix belongs to the result. Keys are ordered byte by byte and not as
  // numbers, so `10` comes before `2`; the key with `;`, the byte after `:`, lies just outside.
  EXPECT_EQ(store_->kv_with_prefix("inbox:seen:").value(), (Pairs{{"inbox:seen:", "vinbox:seen:"},
                                                                  {"inbox:seen:10", "vinbox:seen:10"},
                                                                  {"inbox:seen:2", "vinbox:seen:2"}}));
  // One byte less in the prefix also takes in the bare key and the one with `;`, which makes five.
  EXPECT_EQ(store_->kv_with_prefix("inbox:seen").value().size(), 5u);
  EXPECT_EQ(store_->kv_with_prefix("nothing").value(), Pairs{});
  EXPECT_EQ(store_->kv_with_prefix(ff).value(),
            (Pairs{{ff, "v" + ff}, {ff + "a", "v" + ff + "a"}, {ff2, "v" + ff2}}));
  // An empty prefix matches each key. Exactly ten come back, so opening a new store puts no
  // entries of its own here.
  EXPECT_EQ(store_->kv_with_prefix("").value().size(), 10u);
}

}  // namespace
