// The workbench's durable records in one SQLite database: projects, bots, sessions, messages,
// events, approvals, memory, rules and key-value settings. One connection, one statement per
// operation, every operation returns a result. Used on one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_core/accounts.hpp"
#include "vn_core/mcp_servers.hpp"
#include "vn_core/sqlite.hpp"

namespace vn_core::store {

// Where a session stands; stored as its text.
class SessionStatus {
 public:
  enum Value : uint8_t { Starting, Running, NeedsApproval, Ready, Failed, Archived };

  constexpr SessionStatus(Value v = Starting) : value_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }         // NOLINT: switch and == on the value

  // The exact texts of the other five give their values; every other text is Starting.
  static SessionStatus parse(std::string_view text);
  // "starting", "running", "needs_approval", "ready", "failed" or "archived".
  std::string_view as_str() const;

 private:
  Value value_;
};

struct Project {
  int64_t id = 0;
  std::filesystem::path path;
  std::string name;
  std::string base_branch;
  std::string setup_script;
  bool expanded = true;

  vn::Json to_json() const;
};

struct Bot {
  int64_t id = 0;
  std::string name;
  std::string role;
  std::string instructions;
  std::string model;
  std::vector<std::string> engines;
  std::vector<std::string> ask_before;
  bool direct = false;
  // Kept as the JSON values they are; the application decides their form.
  std::vector<vn::Json> mcp_servers;

  // One or two upper-case letters for the bot's badge ("Dev Bot" gives "DB", "" gives "B").
  std::string initials() const;
  vn::Json to_json() const;
};

struct Session {
  int64_t id = 0;
  int64_t project_id = 0;
  int64_t bot_id = 0;
  std::string name;
  std::string task;
  std::string branch;
  std::string base;
  std::filesystem::path worktree;
  std::string engine;
  SessionStatus status;
  int64_t created = 0;

  vn::Json to_json() const;
};

struct Message {
  int64_t id = 0;
  int64_t session_id = 0;
  std::string role;
  std::string kind;
  // Null when the stored text is not JSON.
  vn::Json body;
  int64_t created = 0;

  vn::Json to_json() const;
};

struct Event {
  int64_t id = 0;
  int64_t session_id = 0;
  std::string kind;
  std::string text;
  int64_t created = 0;
};

struct MemoryEntry {
  int64_t id = 0;
  int64_t bot_id = 0;
  std::string text;
  int64_t created = 0;
};

// A bot's standing rule: (kind, pattern).
using Rule = std::pair<std::string, std::string>;

// The size the store's write-ahead log is cut back to each time it starts again from its beginning.
inline constexpr int64_t kLogSizeLimit = 1 << 20;

class Store {
 public:
  // Opens or creates the database at `path`, creating its folder chain, and sets it up.
  static vn::Result<Store> open(const std::filesystem::path& path);
  // A private in-memory database, set up the same way; its contents vanish with the store.
  static vn::Result<Store> in_memory();
  // A store with no database behind it, for a workbench whose store could not be opened: every
  // operation fails with "no database is open", so nothing is taken for stored.
  static Store closed();
  // The database file; empty for an in-memory store.
  const std::filesystem::path& path() const { return path_; }

  // Gives back the room the write-ahead log holds (see sqlite::Connection::checkpoint): before the
  // run writer makes again a write the store refused for a full disk, and at the opening of a
  // store whose log was left behind (no other store of this process is open on the file). It
  // copies the log into the database and holds the write lock meanwhile: never on the window's
  // thread, and never at the opening of a store beside another (the window's writes would wait).
  vn::Status give_back_log_room() const { return db_.checkpoint(); }

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // Every write of a project, bot or session made through this store counts one revision (a write
  // that failed too), so that views listing them read them again only after a change.
  uint64_t listing_revision() const { return listing_revision_; }

  // Projects.
  // Inserts the project unless its path is known; either way the id of the row holding the path.
  vn::Result<int64_t> add_project(const std::filesystem::path& path, std::string_view name,
                                  std::string_view base_branch);
  vn::Result<std::vector<Project>> projects() const;
  // One project by id; a missing one is the error "Query returned no rows" under "project {id}".
  vn::Result<Project> project(int64_t project_id) const;
  vn::Status set_project_setup(int64_t project_id, std::string_view script);
  vn::Status set_project_expanded(int64_t project_id, bool expanded);
  // The project's MCP servers in stored order; a list that cannot be read is empty. A missing
  // project is the error "Query returned no rows".
  vn::Result<std::vector<mcp_servers::McpServer>> project_mcp(int64_t project_id) const;
  // Replaces the whole list (a missing project changes nothing); an unreadable stored list is
  // kept aside first.
  vn::Status set_project_mcp(int64_t project_id, const std::vector<mcp_servers::McpServer>& servers);

  // Bots.
  vn::Result<int64_t> create_bot(std::string_view name, std::string_view role);
  vn::Result<std::vector<Bot>> bots() const;
  vn::Result<Bot> bot(int64_t bot_id) const;
  // Writes the bot's editable fields to the row with its id; the name is trimmed and must not
  // be blank.
  vn::Status save_bot(const Bot& bot);

  // Sessions.
  vn::Result<int64_t> create_session(int64_t project_id, int64_t bot_id, std::string_view name,
                                     std::string_view task, std::string_view branch, std::string_view base,
                                     const std::filesystem::path& worktree, std::string_view engine);
  vn::Result<Session> session(int64_t session_id) const;
  // Every session that is not archived, ascending id.
  vn::Result<std::vector<Session>> sessions() const;
  // Whether any session of the project, archived ones included, has the branch.
  vn::Result<bool> branch_in_use(int64_t project_id, std::string_view branch) const;
  vn::Status set_session_engine(int64_t session_id, std::string_view engine);
  // The branch the session's worktree is on now (renamed, or another checked out there).
  vn::Status set_session_branch(int64_t session_id, std::string_view branch);
  vn::Status set_session_status(int64_t session_id, SessionStatus status);

  // Messages.
  vn::Result<int64_t> add_message(int64_t session_id, std::string_view role, std::string_view kind,
                                  const vn::Json& body);
  vn::Status update_message(int64_t message_id, const vn::Json& body);
  vn::Result<Message> message(int64_t message_id) const;
  // The message as message() reads it, for a reader that read it before: `before` is the body it
  // read then and `before_text` the stored text that body was read from (empty: none). When the
  // stored text is that text with characters added at the end of the body's "text" string, only
  // the characters added are parsed. `text` receives the stored text when it is the compact JSON
  // of the body returned (as update_message writes it), else nothing: what to give the next read.
  vn::Result<Message> message_after(int64_t message_id, const vn::Json& before, std::string_view before_text,
                                    std::string& text) const;
  vn::Result<std::vector<Message>> messages(int64_t session_id) const;
  // The ids of the session's messages, ascending: the index a long conversation is paged over.
  vn::Result<std::vector<int64_t>> message_ids(int64_t session_id) const;
  // The session's messages whose ids lie in [first_id, last_id], ascending id.
  vn::Result<std::vector<Message>> messages_between(int64_t session_id, int64_t first_id, int64_t last_id) const;
  // The session's messages of one of `kinds`, ascending id, none with an id over `max_id`.
  vn::Result<std::vector<Message>> messages_of_kinds(
      int64_t session_id, const std::vector<std::string>& kinds,
      int64_t max_id = std::numeric_limits<int64_t>::max()) const;
  // The id of the newest message of any session; 0 when there is none.
  vn::Result<int64_t> last_message_id() const;
  // Every message added or changed through this store counts one revision, so that views can
  // read again only what changed. The ids written after `revision`, oldest first (an id may
  // repeat); nullopt when the short log no longer reaches back that far (read them all again).
  uint64_t message_revision() const { return message_revision_; }
  // Counts a write of the message made through another connection to this database.
  void note_message_written(int64_t message_id);
  std::optional<std::vector<int64_t>> messages_written_since(uint64_t revision) const;
  // The newest message of the session with exactly that role and kind.
  vn::Result<std::optional<Message>> last_message(int64_t session_id, std::string_view role,
                                                  std::string_view kind) const;

  // Events.
  vn::Result<int64_t> add_event(int64_t session_id, std::string_view kind, std::string_view text);
  vn::Result<std::vector<Event>> events(int64_t session_id) const;
  // The newest `limit` events of the session, oldest first (what a panel showing the last few
  // reads, without reading the whole history).
  vn::Result<std::vector<Event>> events(int64_t session_id, size_t limit) const;

  // Approvals: written and decided, never read back.
  vn::Result<int64_t> add_approval(int64_t session_id, std::string_view kind, std::string_view detail);
  vn::Status decide_approval(int64_t approval_id, std::string_view status);

  // Memory: newest first. A memory is one fact, trimmed; a blank one or one longer than
  // kMaxMemoryBytes is refused.
  static constexpr size_t kMaxMemoryBytes = 2000;
  vn::Result<int64_t> add_memory(int64_t bot_id, std::string_view text);
  vn::Result<std::vector<MemoryEntry>> memory(int64_t bot_id) const;
  // Forgets one memory; an id that is not stored is the error "memory {} not found".
  vn::Status delete_memory(int64_t memory_id);

  // Rules: an existing (bot, kind, pattern) is left as it is; listed oldest first.
  vn::Status add_rule(int64_t bot_id, std::string_view kind, std::string_view pattern);
  vn::Result<std::vector<Rule>> rules(int64_t bot_id) const;

  // Runs `work` in one transaction: its writes are kept together when it succeeds and the commit
  // does, and none of them otherwise. Not nested: `work` must not start another.
  vn::Status transaction(const std::function<vn::Status()>& work);

  // Key-value settings.
  vn::Result<std::optional<std::string>> get_kv(std::string_view key) const;
  vn::Status set_kv(std::string_view key, std::string_view value);
  // Every key that begins with `prefix` and its value, in ascending key order (one read where a
  // view needs a family of keys, such as one per session).
  vn::Result<std::vector<std::pair<std::string, std::string>>> kv_with_prefix(std::string_view prefix) const;

  // Accounts, kept as one JSON list under the key "accounts". Reading always yields a Claude Code
  // account without a folder ("Default", id 1), put first when the stored list has none; a stored
  // text that cannot be read counts as no accounts.
  vn::Result<std::vector<vn_core::accounts::Account>> accounts() const;
  // Stores the whole list; a stored text that could not be read is kept aside first.
  vn::Status set_accounts(const std::vector<vn_core::accounts::Account>& list);
  // Drops every account with this id that has a folder (the user's own login stays), then stores
  // the list, also when nothing was dropped.
  vn::Status remove_account(int64_t account_id);

 private:
  explicit Store(sqlite::Connection db) : db_(std::move(db)) {}
  // Sets the connection up; with `set_up`, also makes what is missing of the tables and the
  // first bot.
  static vn::Result<Store> init(sqlite::Connection db, bool set_up = true);
  // Makes a new store at `path`, where there is none (see open). False when another process
  // made one there first.
  static vn::Result<bool> make_new(const std::filesystem::path& path);

  // Before stored text that cannot be read is overwritten, keeps a copy under the key-value key
  // `base_key` + ":unreadable" (or ":unreadable:2", ... when that holds other text).
  vn::Status keep_unreadable(std::string_view base_key, std::string_view text);

  // Counts this store among those of the process open on its file (see open); it goes after the
  // connection has closed.
  std::shared_ptr<void> open_mark_;
  // The one connection; every .cpp of the store's operations runs its statements here.
  sqlite::Connection db_;
  std::filesystem::path path_;
  static constexpr size_t kMessageLogSize = 4096;
  uint64_t message_revision_ = 0;
  uint64_t listing_revision_ = 0;
  std::deque<std::pair<uint64_t, int64_t>> message_log_;
};

}  // namespace vn_core::store
