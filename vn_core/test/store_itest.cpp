// The store's file as the sqlite3 command-line program sees and changes it.
#include <gtest/gtest.h>

#include <regex>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/store.hpp"

namespace {

using vn_core::store::Store;

// Runs one statement or dot command in the shell against `db`, with a 30 second limit. A failed
// run marks the test as failed but does not stop it: the caller gets an empty `Output`, so its
// comparison on `.out` then fails as well.
vn::process::Output sqlite3(const std::filesystem::path& db, std::string sql) {
  vn::process::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto out = vn::process::run(vn::process::Command({"sqlite3", db.string(), std::move(sql)}), opts);
  EXPECT_TRUE(out) << (out ? "" : fmt::format("{:#}", out.error()));
  // Fails both when there is no result and when the exit status is bad, so `err` is read only if
  // `out` holds a value.
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "");
  return out.value_or(vn::process::Output{});
}

TEST(StoreFileWithSqlite3, BodyPlantedByAnotherProgramReadsAsNull) {
  auto dir = vn::TempDir::create("vn-store");
  ASSERT_TRUE(dir);
  auto path = dir->path() / "vendrel.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  auto pid = store->add_project("/repo", "repo", "main").value();
  auto sid = store->create_session(pid, 1, "s", "t", "b", "main", "/repo/.worktrees/b", "Codex").value();
  auto mid = store->add_message(sid, "bot", "run", {{"status", "running"}}).value();
  auto kept = store->add_message(sid, "user", "text", {{"text", "hi"}}).value();

  // The store stays open: the other program writes beside it through the write-ahead log.
  sqlite3(path, fmt::format("UPDATE messages SET body = '{{\"status\": \"runn' WHERE id = {};", mid));

  auto messages = store->messages(sid);
  ASSERT_TRUE(messages) << fmt::format("{:#}", messages.error());
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_TRUE(messages->at(0).body.is_null());
  EXPECT_EQ(messages->at(0).role, "bot");
  EXPECT_EQ(messages->at(0).kind, "run");
  EXPECT_EQ(messages->at(1).id, kept);
  EXPECT_EQ(messages->at(1).body["text"], "hi");

  // The program reads back what the store writes next, and the planted text was kept aside.
  ASSERT_TRUE(store->update_message(mid, {{"status", "done"}}));
  // The store writes compact JSON, and the newline is the shell's row end.
  EXPECT_EQ(sqlite3(path, fmt::format("SELECT body FROM messages WHERE id = {};", mid)).out,
            "{\"status\":\"done\"}\n");
  // The copy is the planted text byte for byte, with its space after the colon and its missing
  // end.
  EXPECT_EQ(store->get_kv(fmt::format("message:{}:body:unreadable", mid)).value(), "{\"status\": \"runn");
}

TEST(StoreFileWithSqlite3, SchemaListsNineTablesWithTheServerListLastInProjects) {
  auto dir = vn::TempDir::create("vn-store");
  ASSERT_TRUE(dir);
  auto path = dir->path() / "vendrel.db";
  // The store is a temporary, closed again before the shell opens the file.
  ASSERT_TRUE(Store::open(path));
  std::string schema = sqlite3(path, ".schema").out;
  std::vector<std::string> tables;
  // Matches `CREATE TABLE name (` only, so index statements in the dump add no names.
  std::regex create(R"(CREATE TABLE (\w+) \()");
  for (auto it = std::sregex_iterator(schema.begin(), schema.end(), create); it != std::sregex_iterator();
       ++it)
    tables.push_back((*it)[1]);
  EXPECT_EQ(tables, (std::vector<std::string>{"projects", "bots", "memory", "sessions", "messages", "events",
                                              "approvals", "rules", "kv"}));
  // SQLite keeps a column added by ALTER TABLE as text after the last one, hence the newline
  // before the comma.
  EXPECT_NE(schema.find(
                "  created INTEGER NOT NULL\n, mcp_servers TEXT NOT NULL DEFAULT '[]');\nCREATE TABLE bots"),
            std::string::npos)
      << schema;
  // Write-ahead mode is recorded in the file, so a new connection reports it too.
  EXPECT_EQ(sqlite3(path, "PRAGMA journal_mode;").out, "wal\n");
}

}  // namespace
