/*
 * Checks how a project's server list is written, read back and kept aside when its stored text
 * cannot be read. The fixture opens a store on a new file and a raw connection to that same file;
 * tests write through the store, plant or read column text through the raw connection, and compare
 * the two views. The store has to be opened first, since that is what creates the `projects` table
 * the raw connection works on.
 */
#include <gtest/gtest.h>

#include "vn_base/fs.hpp"
#include "vn_core/store.hpp"

namespace {

using vn_core::mcp_servers::McpServer;
using vn_core::sqlite::Connection;
using vn_core::store::Store;

// A store on a file, with a second raw connection to plant texts underneath it.
class ProjectMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-store-mcp");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    auto s = Store::open(dir_.path() / "vendrel.db");
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error());
    store_.emplace(std::move(*s));
    auto raw = Connection::open((dir_.path() / "vendrel.db").native());
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
    auto p = store_->add_project("/repo", "repo", "main");
    ASSERT_TRUE(p);
    project_ = *p;
  }

  void plant(std::string_view text) {
    ASSERT_TRUE(raw_.execute("UPDATE projects SET mcp_servers = ?2 WHERE id = ?1", project_, text));
  }

  // Declared first and so destroyed last, after both connections to the file inside it are gone.
  vn::TempDir dir_;
  std::optional<Store> store_;
  Connection raw_;
  int64_t project_ = 0;
};

// Covers both transports and entries with and without the optional fields. The names are not in
// alphabetical order, so a list that came back sorted would not compare equal.
const std::vector<McpServer> kList = {
    McpServer{.name = "docs",
              .transport = "http",
              .url = "https://d/mcp",
              .headers = {"Authorization"},
              .oauth = true},
    McpServer{.name = "fs", .transport = "stdio", .command = "npx", .args = {"-y", "pkg"}, .env = {"ROOT"}},
    McpServer{.name = "a", .transport = "stdio", .command = "run"},
};

TEST_F(ProjectMcp, NewProjectHasNoServersAndAListReadsBackInOrder) {
  EXPECT_EQ(store_->project_mcp(project_).value(), std::vector<McpServer>{});
  ASSERT_TRUE(store_->set_project_mcp(project_, kList));
  EXPECT_EQ(store_->project_mcp(project_).value(), kList);
  auto text = raw_.query_row(
      "SELECT mcp_servers FROM projects WHERE id = ?1",
      [](const vn_core::sqlite::Row& r) { return r.text(0); }, project_);
  EXPECT_EQ(text.value(), vn_core::mcp_servers::list_to_json(kList));
  ASSERT_TRUE(store_->set_project_mcp(project_, {}));
  EXPECT_EQ(store_->project_mcp(project_).value(), std::vector<McpServer>{});
}

TEST_F(ProjectMcp, ListThatCannotBeReadIsEmptyAndKeptAsideBeforeAWrite) {
  // In turn: no JSON, an object in place of a list, a second entry without a name, a repeated key,
  // and text after the list. One bad entry empties the whole list.
  const std::vector<std::string> unreadable = {
      "not json",
      R"({"name":"a","transport":"stdio"})",
      R"([{"name":"a","transport":"stdio"},{"transport":"stdio"}])",
      R"([{"name":"a","transport":"stdio","name":"b"}])",
      R"([{"name":"a","transport":"stdio"}] trailing)",
  };
  for (size_t i = 0; i < unreadable.size(); ++i) {
    SCOPED_TRACE(unreadable[i]);
    plant(unreadable[i]);
    auto read = store_->project_mcp(project_);
    ASSERT_TRUE(read) << fmt::format("{:#}", read.error());
    EXPECT_TRUE(read->empty());
    ASSERT_TRUE(store_->set_project_mcp(project_, kList));
    // The first copy has no number and later ones count from 2: i = 0 gives `...:unreadable`, i =
    // 1 gives `...:unreadable:2`, i = 4 gives `...:unreadable:5`. The next free one would be 6,
    // which the check after the loop looks for.
    std::string key = fmt::format("project:{}:mcp_servers:unreadable", project_);
    if (i > 0) key += fmt::format(":{}", i + 1);
    EXPECT_EQ(store_->get_kv(key).value(), unreadable[i]);
    EXPECT_EQ(store_->project_mcp(project_).value(), kList);
  }
  // A readable list is replaced without a copy.
  ASSERT_TRUE(store_->set_project_mcp(project_, {}));
  EXPECT_FALSE(store_->get_kv(fmt::format("project:{}:mcp_servers:unreadable:6", project_)).value());
}

TEST_F(ProjectMcp, MissingProjectFailsToReadAndIgnoresAWrite) {
  auto read = store_->project_mcp(project_ + 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain(), std::vector<std::string>{"Query returned no rows"});
  // Reading a missing project is an error, while a write that matches no row succeeds and creates
  // none.
  EXPECT_TRUE(store_->set_project_mcp(project_ + 1, kList));
  EXPECT_EQ(store_->projects().value().size(), 1u);
  EXPECT_EQ(store_->project_mcp(project_).value(), std::vector<McpServer>{});
}

}  // namespace
