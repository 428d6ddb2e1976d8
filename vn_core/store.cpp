#include "vn_core/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_core/store_internal.hpp"

namespace vn_core::store {

namespace fs = std::filesystem;
using internal::kStoredJsonDepth;
using internal::now;
using sqlite::Row;

int64_t internal::now() {
  return std::max<int64_t>(0, vn::unix_now());
}

namespace {

// The database files this process holds a store open on, by device and inode, with how many.
struct OpenFiles {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, size_t> count;
};
OpenFiles& open_files() {
  static OpenFiles files;
  return files;
}

// Whether a process has the database at `db` open: every connection to a database in WAL mode
// holds a read lock on byte 128 of the shared-memory file beside it (the "DMS" byte of the WAL's
// locking) for as long as it is open. A lock of this process's own is never reported, and closing
// the descriptor drops every lock this process holds on the file: asked only while this process
// has no store open on it. A lock that cannot be asked about counts as held.
bool open_elsewhere(const fs::path& db) {
  vn::Fd shm(::open((db.native() + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!shm) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 128;
  probe.l_len = 1;
  if (::fcntl(shm.get(), F_GETLK, &probe) != 0) return true;
  return probe.l_type != F_UNLCK;
}

// Counts a store open on the file until the mark goes; with whether the log beside it, if any, is
// one left behind: no other store of this process and no other process has the database open.
std::pair<std::shared_ptr<void>, bool> mark_open(const struct stat& st, const fs::path& db) {
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  std::lock_guard lock(open_files().mu);
  // Asked under the lock: no store of this process opens the file meanwhile.
  const bool only = open_files().count[key]++ == 0 && !open_elsewhere(db);
  std::shared_ptr<void> mark(nullptr, [key](void*) {
    std::lock_guard inner(open_files().mu);
    if (auto it = open_files().count.find(key); it != open_files().count.end() && --it->second == 0)
      open_files().count.erase(it);
  });
  return {std::move(mark), only};
}

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  base_branch TEXT NOT NULL DEFAULT 'main',
  setup_script TEXT NOT NULL DEFAULT '',
  expanded INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bots (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT '',
  instructions TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT 'sonnet',
  engines TEXT NOT NULL DEFAULT '["Claude Code","Codex"]',
  ask_before TEXT NOT NULL DEFAULT '[]',
  direct INTEGER NOT NULL DEFAULT 0,
  mcp_servers TEXT NOT NULL DEFAULT '[]',
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS memory (
  id INTEGER PRIMARY KEY,
  bot_id INTEGER NOT NULL REFERENCES bots(id),
  text TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  bot_id INTEGER NOT NULL REFERENCES bots(id),
  name TEXT NOT NULL,
  task TEXT NOT NULL,
  branch TEXT NOT NULL,
  base TEXT NOT NULL,
  worktree TEXT NOT NULL,
  engine TEXT NOT NULL,
  status TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id),
  role TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS approvals (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL,
  status TEXT NOT NULL,
  created INTEGER NOT NULL,
  decided INTEGER
);
CREATE TABLE IF NOT EXISTS rules (
  id INTEGER PRIMARY KEY,
  bot_id INTEGER NOT NULL REFERENCES bots(id),
  kind TEXT NOT NULL,
  pattern TEXT NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE(bot_id, kind, pattern)
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
-- A session's conversation and activity are read on every refresh of its pages: without these,
-- each read scans every message of every session.
CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session_id, id);
-- The newest message of a kind (what the inbox reads of every session) and the cards of a few
-- kinds (the restart repair) are found without reading the session's other messages.
CREATE INDEX IF NOT EXISTS messages_by_kind ON messages(session_id, kind, id);
CREATE INDEX IF NOT EXISTS events_by_session ON events(session_id, id);
)sql";

constexpr std::string_view kBotColumns =
    "id, name, role, instructions, model, engines, ask_before, direct, mcp_servers";
constexpr std::string_view kSessionColumns =
    "id, project_id, bot_id, name, task, branch, base, worktree, engine, status, created";

// The database file is created 0600 before SQLite opens it (its journal files then get the same
// mode); one that exists is left to SQLite.
vn::Status make_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return vn::fail(vn::last_os_error().context(fmt::format("create {}", path.string())));
  return {};
}

// A database that an earlier version left readable by others is narrowed to its owner, journals
// included.
void narrow_to_owner(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path.native() + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
      ::chmod(file.c_str(), st.st_mode & 0700);
  }
}

std::string path_text(const fs::path& p) {
  return vn::lossy_utf8(p.native());
}

// A JSON array whose elements are all strings; nullopt for anything else.
std::optional<std::vector<std::string>> read_string_list(std::string_view text) {
  auto doc = vn::parse_json(text, kStoredJsonDepth);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(doc->size());
  for (const auto& v : *doc) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A JSON array of any values; nullopt for anything else.
std::optional<std::vector<vn::Json>> read_value_list(std::string_view text) {
  auto doc = vn::parse_json(text, kStoredJsonDepth);
  if (!doc || !doc->is_array()) return std::nullopt;
  return std::vector<vn::Json>(doc->begin(), doc->end());
}

std::string string_list_json(const std::vector<std::string>& list) {
  vn::Json arr = vn::Json::array();
  for (const auto& s : list) arr.push_back(s);
  return vn::dump_json(arr);
}

std::string value_list_json(const std::vector<vn::Json>& list) {
  vn::Json arr = vn::Json::array();
  for (const auto& v : list) arr.push_back(v);
  return vn::dump_json(arr);
}

vn::Result<Project> project_from(const Row& r) {
  Project p;
  p.id = VN_TRY(r.int64(0));
  p.path = fs::path(VN_TRY(r.text(1)));
  p.name = VN_TRY(r.text(2));
  p.base_branch = VN_TRY(r.text(3));
  p.setup_script = VN_TRY(r.text(4));
  p.expanded = VN_TRY(r.boolean(5));
  return p;
}

vn::Result<Bot> bot_from(const Row& r) {
  Bot b;
  b.id = VN_TRY(r.int64(0));
  b.name = VN_TRY(r.text(1));
  b.role = VN_TRY(r.text(2));
  b.instructions = VN_TRY(r.text(3));
  b.model = VN_TRY(r.text(4));
  b.engines = read_string_list(VN_TRY(r.text(5))).value_or(std::vector<std::string>{});
  b.ask_before = read_string_list(VN_TRY(r.text(6))).value_or(std::vector<std::string>{});
  b.direct = VN_TRY(r.boolean(7));
  b.mcp_servers = read_value_list(VN_TRY(r.text(8))).value_or(std::vector<vn::Json>{});
  return b;
}

vn::Result<Session> session_from(const Row& r) {
  Session s;
  s.id = VN_TRY(r.int64(0));
  s.project_id = VN_TRY(r.int64(1));
  s.bot_id = VN_TRY(r.int64(2));
  s.name = VN_TRY(r.text(3));
  s.task = VN_TRY(r.text(4));
  s.branch = VN_TRY(r.text(5));
  s.base = VN_TRY(r.text(6));
  s.worktree = fs::path(VN_TRY(r.text(7)));
  s.engine = VN_TRY(r.text(8));
  s.status = SessionStatus::parse(VN_TRY(r.text(9)));
  s.created = VN_TRY(r.int64(10));
  return s;
}

vn::Result<Event> event_from(const Row& r) {
  Event e;
  e.id = VN_TRY(r.int64(0));
  e.session_id = VN_TRY(r.int64(1));
  e.kind = VN_TRY(r.text(2));
  e.text = VN_TRY(r.text(3));
  e.created = VN_TRY(r.int64(4));
  return e;
}

vn::Result<MemoryEntry> memory_from(const Row& r) {
  MemoryEntry m;
  m.id = VN_TRY(r.int64(0));
  m.bot_id = VN_TRY(r.int64(1));
  m.text = VN_TRY(r.text(2));
  m.created = VN_TRY(r.int64(3));
  return m;
}

}  // namespace

// ---- SessionStatus and the records' JSON forms ----

SessionStatus SessionStatus::parse(std::string_view text) {
  if (text == "running") return Running;
  if (text == "needs_approval") return NeedsApproval;
  if (text == "ready") return Ready;
  if (text == "failed") return Failed;
  if (text == "archived") return Archived;
  return Starting;
}

std::string_view SessionStatus::as_str() const {
  switch (value_) {
    case Starting:
      return "starting";
    case Running:
      return "running";
    case NeedsApproval:
      return "needs_approval";
    case Ready:
      return "ready";
    case Failed:
      return "failed";
    case Archived:
      return "archived";
  }
  return "starting";
}

vn::Json Project::to_json() const {
  vn::Json j = vn::Json::object();
  j["id"] = id;
  j["path"] = path_text(path);
  j["name"] = name;
  j["base_branch"] = base_branch;
  j["setup_script"] = setup_script;
  j["expanded"] = expanded;
  return j;
}

std::string Bot::initials() const {
  std::string valid = vn::lossy_utf8(name);
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < valid.size() && words.size() < 2) {
    size_t start = pos;
    char32_t c = vn::next_char(valid, pos);
    if (vn::is_white_space(c)) continue;
    size_t end = pos;
    while (end < valid.size()) {
      size_t next = end;
      if (vn::is_white_space(vn::next_char(valid, next))) break;
      end = next;
    }
    words.push_back(std::string_view(valid).substr(start, end - start));
    pos = end;
  }
  auto first_char = [](std::string_view word) {
    size_t p = 0;
    vn::next_char(word, p);
    return std::string(word.substr(0, p));
  };
  std::string joined = words.empty() ? std::string("B") : first_char(words[0]);
  joined += words.size() > 1 ? first_char(words[1]) : std::string(" ");
  return vn::to_upper(vn::trim(joined));
}

vn::Json Bot::to_json() const {
  vn::Json j = vn::Json::object();
  j["id"] = id;
  j["name"] = name;
  j["role"] = role;
  j["instructions"] = instructions;
  j["model"] = model;
  j["engines"] = engines;
  j["ask_before"] = ask_before;
  j["direct"] = direct;
  j["mcp_servers"] = vn::Json::array();
  for (const auto& v : mcp_servers) j["mcp_servers"].push_back(v);
  return j;
}

vn::Json Session::to_json() const {
  vn::Json j = vn::Json::object();
  j["id"] = id;
  j["project_id"] = project_id;
  j["bot_id"] = bot_id;
  j["name"] = name;
  j["task"] = task;
  j["branch"] = branch;
  j["base"] = base;
  j["worktree"] = path_text(worktree);
  j["engine"] = engine;
  j["status"] = status.as_str();
  j["created"] = created;
  return j;
}

vn::Json Message::to_json() const {
  vn::Json j = vn::Json::object();
  j["id"] = id;
  j["session_id"] = session_id;
  j["role"] = role;
  j["kind"] = kind;
  j["body"] = body;
  j["created"] = created;
  return j;
}

// ---- Opening and set-up ----

vn::Result<bool> Store::make_new(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".new-XXXXXX")).native();
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return vn::fail(vn::last_os_error().context(fmt::format("create {}", tmpl)));
  vn::Fd fd(raw);
  auto remove_made = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((tmpl + suffix).c_str());
  };
  auto made = [&]() -> vn::Status {
    auto db = VN_TRY(sqlite::Connection::open(tmpl));
    // Nothing is synced while the file is made: no one sees it before the one sync below.
    VN_TRY(db.execute_batch("PRAGMA synchronous=OFF"));
    // Closed on return, the only connection moves its log into the file and deletes it: the
    // file alone is the whole store, and it stays in WAL mode.
    VN_TRY(init(std::move(db)));
    return {};
  }();
  if (made && ::fdatasync(fd.get()) != 0)
    made = vn::fail(vn::last_os_error().context(fmt::format("sync {}", tmpl)));
  // A store that another process made meanwhile is kept: link never replaces a file.
  bool linked = false;
  if (made) {
    linked = ::link(tmpl.c_str(), path.c_str()) == 0;
    if (!linked && errno != EEXIST)
      made = vn::fail(vn::last_os_error().context(fmt::format("link {} to {}", tmpl, path.string())));
  }
  remove_made();
  if (!made) return std::unexpected(std::move(made.error()));
  return linked;
}

vn::Result<Store> Store::open(const fs::path& path) {
  // A NUL would cut the path short at the system call and touch another file.
  if (path.native().find('\0') != std::string::npos) return vn::fail("database path holds a NUL byte");
  fs::path dir = path.parent_path();
  // The data folder holds the user's conversations: made 0700 when missing, and used only when it
  // is the user's own and no one else can write it (another user could read or replace the store).
  if (!dir.empty()) VN_TRY(vn::make_own_folder(dir));
  // A new store is made whole beside its place, synced once and linked in: at the store's path
  // there is never a half-made file, and making it takes one sync of the disk instead of the
  // journal's, the log's and the folder's (most of a new store's opening time). Where that
  // fails (a file system without links), the store is made in place.
  struct stat st {};
  bool made_here = false;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) made_here = make_new(path).value_or(false);
  VN_TRY(make_private_file(path));
  // Another store open on the file keeps the log in use: of this process (the window's, beside
  // which the record writer and the background reads open theirs) or of another (a second
  // workbench's start, a program reading the store). A log found then is that store's, not one
  // left behind, and its room is not taken back here.
  struct stat file {};
  std::pair<std::shared_ptr<void>, bool> mark;
  if (::stat(path.c_str(), &file) == 0) mark = mark_open(file, path);
  auto db = VN_TRY(sqlite::Connection::open(path.native()));
  // The store made here has its tables and its first bot already.
  auto store = VN_TRY(init(std::move(db), !made_here));
  store.open_mark_ = std::move(mark.first);
  // A log left behind (an end that closed nothing, or a close on a full disk) may hold most of a
  // small disk in old versions of rewritten rows: the database takes what they hold now, while a
  // start has the room that was made meanwhile, before any write of this run fills the log.
  std::error_code ec;
  if (!made_here && mark.second && fs::file_size(path.native() + "-wal", ec) > 0 && !ec)
    (void)store.give_back_log_room();
  narrow_to_owner(path);
  store.path_ = path;
  return store;
}

vn::Result<Store> Store::in_memory() {
  auto db = VN_TRY(sqlite::Connection::open(":memory:"));
  return init(std::move(db));
}

Store Store::closed() {
  return Store(sqlite::Connection());
}

vn::Result<Store> Store::init(sqlite::Connection db, bool set_up) {
  // The log starts again from its beginning once the database holds all of it; cut back to the
  // limit then, it gives back the room a burst of writes (or a long read) made it take, instead of
  // keeping its largest size for as long as the store is open.
  VN_TRY(db.execute_batch(fmt::format("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA journal_size_limit={};",
                                      kLogSizeLimit)));
  Store store(std::move(db));
  if (!set_up) return store;
  // A new database gets its tables and its first bot in one commit (one sync to the disk, not one
  // per table). The transaction is a deferred one: on a database that has them all it writes
  // nothing and takes no write lock from the connections already at work on it.
  VN_TRY(store.db_.execute_batch("BEGIN"));
  auto made = [&]() -> vn::Status {
    VN_TRY(store.db_.execute_batch(kSchema));
    // Databases made before projects had server lists gain the column; on every other database
    // this fails with a duplicate column, which is the normal case.
    (void)store.db_.execute_batch("ALTER TABLE projects ADD COLUMN mcp_servers TEXT NOT NULL DEFAULT '[]'");
    auto count =
        VN_TRY(store.db_.query_row("SELECT COUNT(*) FROM bots", [](const Row& r) { return r.int64(0); }));
    if (count == 0) VN_TRY(store.create_bot("Dev Bot", "Senior engineer"));
    return {};
  }();
  if (made) made = store.db_.execute_batch("COMMIT");
  if (!made) {
    (void)store.db_.execute_batch("ROLLBACK");
    return std::unexpected(std::move(made.error()));
  }
  return store;
}

vn::Status Store::keep_unreadable(std::string_view base_key, std::string_view text) {
  std::string base = std::string(base_key) + ":unreadable";
  for (int n = 1;; ++n) {
    std::string key = n == 1 ? base : fmt::format("{}:{}", base, n);
    auto held = VN_TRY(get_kv(key));
    if (held == text) return {};
    if (!held) return set_kv(key, text);
  }
}

// ---- Projects ----

vn::Result<int64_t> Store::add_project(const fs::path& path, std::string_view name,
                                       std::string_view base_branch) {
  ++listing_revision_;
  std::string text = path_text(path);
  VN_TRY(
      db_.execute("INSERT INTO projects (path, name, base_branch, created) VALUES (?1, ?2, ?3, ?4)\n"
                  "ON CONFLICT(path) DO NOTHING",
                  text, name, base_branch, now()));
  return db_.query_row(
      "SELECT id FROM projects WHERE path = ?1", [](const Row& r) { return r.int64(0); }, text);
}

vn::Result<std::vector<Project>> Store::projects() const {
  return db_.query_all("SELECT id, path, name, base_branch, setup_script, expanded FROM projects ORDER BY id",
                       project_from);
}

vn::Result<Project> Store::project(int64_t project_id) const {
  return vn::with_context(
      db_.query_row("SELECT id, path, name, base_branch, setup_script, expanded FROM projects WHERE id = ?1",
                    project_from, project_id),
      "project {}", project_id);
}

vn::Status Store::set_project_setup(int64_t project_id, std::string_view script) {
  ++listing_revision_;
  VN_TRY(db_.execute("UPDATE projects SET setup_script = ?2 WHERE id = ?1", project_id, script));
  return {};
}

vn::Status Store::set_project_expanded(int64_t project_id, bool expanded) {
  ++listing_revision_;
  VN_TRY(db_.execute("UPDATE projects SET expanded = ?2 WHERE id = ?1", project_id, expanded));
  return {};
}

// ---- Bots ----

vn::Result<int64_t> Store::create_bot(std::string_view name, std::string_view role) {
  ++listing_revision_;
  static const std::vector<std::string> kAskBefore = {"git push", "deploy", "sending messages",
                                                      "deleting files"};
  return db_.insert("INSERT INTO bots (name, role, ask_before, created) VALUES (?1, ?2, ?3, ?4)", name, role,
                    string_list_json(kAskBefore), now());
}

vn::Result<std::vector<Bot>> Store::bots() const {
  return db_.query_all(fmt::format("SELECT {} FROM bots ORDER BY id", kBotColumns), bot_from);
}

vn::Result<Bot> Store::bot(int64_t bot_id) const {
  return vn::with_context(
      db_.query_row(fmt::format("SELECT {} FROM bots WHERE id = ?1", kBotColumns), bot_from, bot_id),
      "bot {}", bot_id);
}

vn::Status Store::save_bot(const Bot& bot) {
  ++listing_revision_;
  std::string_view name = vn::trim(bot.name);
  if (name.empty()) return vn::fail("a bot needs a name");
  std::string engines = string_list_json(bot.engines);
  std::string ask_before = string_list_json(bot.ask_before);
  std::string mcp = value_list_json(bot.mcp_servers);

  // The lists read as empty when their stored text cannot be read; keep that text before the
  // update replaces it.
  struct Stored {
    std::string engines, ask_before, mcp;
  };
  auto stored = VN_TRY(db_.query_opt(
      "SELECT engines, ask_before, mcp_servers FROM bots WHERE id = ?1",
      [](const Row& r) -> vn::Result<Stored> {
        Stored s;
        s.engines = VN_TRY(r.text(0));
        s.ask_before = VN_TRY(r.text(1));
        s.mcp = VN_TRY(r.text(2));
        return s;
      },
      bot.id));
  if (stored) {
    if (!read_string_list(stored->engines))
      VN_TRY(keep_unreadable(fmt::format("bot:{}:engines", bot.id), stored->engines));
    if (!read_string_list(stored->ask_before))
      VN_TRY(keep_unreadable(fmt::format("bot:{}:ask_before", bot.id), stored->ask_before));
    if (!read_value_list(stored->mcp))
      VN_TRY(keep_unreadable(fmt::format("bot:{}:mcp_servers", bot.id), stored->mcp));
  }

  auto changed = VN_TRY(
      db_.execute("UPDATE bots SET name=?2, role=?3, instructions=?4, model=?5, engines=?6,\n"
                  "ask_before=?7, direct=?8, mcp_servers=?9 WHERE id=?1",
                  bot.id, name, bot.role, bot.instructions, bot.model, engines, ask_before, bot.direct, mcp));
  if (changed == 0) return vn::fail("bot {} not found", bot.id);
  return {};
}

// ---- Sessions ----

vn::Result<int64_t> Store::create_session(int64_t project_id, int64_t bot_id, std::string_view name,
                                          std::string_view task, std::string_view branch,
                                          std::string_view base, const fs::path& worktree,
                                          std::string_view engine) {
  ++listing_revision_;
  return db_.insert(
      "INSERT INTO sessions (project_id, bot_id, name, task, branch, base, worktree, engine, status, "
      "created)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'starting', ?9)",
      project_id, bot_id, name, task, branch, base, path_text(worktree), engine, now());
}

vn::Result<Session> Store::session(int64_t session_id) const {
  return vn::with_context(db_.query_row(fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns),
                                        session_from, session_id),
                          "session {}", session_id);
}

vn::Result<std::vector<Session>> Store::sessions() const {
  return db_.query_all(
      fmt::format("SELECT {} FROM sessions WHERE status != 'archived' ORDER BY id", kSessionColumns),
      session_from);
}

vn::Result<bool> Store::branch_in_use(int64_t project_id, std::string_view branch) const {
  auto row = VN_TRY(db_.query_opt(
      "SELECT 1 FROM sessions WHERE project_id = ?1 AND branch = ?2", [](const Row& r) { return r.int64(0); },
      project_id, branch));
  return row.has_value();
}

vn::Status Store::set_session_engine(int64_t session_id, std::string_view engine) {
  ++listing_revision_;
  VN_TRY(db_.execute("UPDATE sessions SET engine = ?2 WHERE id = ?1", session_id, engine));
  return {};
}

vn::Status Store::set_session_branch(int64_t session_id, std::string_view branch) {
  ++listing_revision_;
  VN_TRY(db_.execute("UPDATE sessions SET branch = ?2 WHERE id = ?1", session_id, branch));
  return {};
}

vn::Status Store::set_session_status(int64_t session_id, SessionStatus status) {
  ++listing_revision_;
  VN_TRY(db_.execute("UPDATE sessions SET status = ?2 WHERE id = ?1", session_id, status.as_str()));
  return {};
}

// ---- Events and approvals ----

vn::Result<int64_t> Store::add_event(int64_t session_id, std::string_view kind, std::string_view text) {
  return db_.insert("INSERT INTO events (session_id, kind, text, created) VALUES (?1, ?2, ?3, ?4)",
                    session_id, kind, text, now());
}

vn::Result<std::vector<Event>> Store::events(int64_t session_id) const {
  return db_.query_all(
      "SELECT id, session_id, kind, text, created FROM events WHERE session_id = ?1 ORDER BY id", event_from,
      session_id);
}

vn::Result<std::vector<Event>> Store::events(int64_t session_id, size_t limit) const {
  // The index on (session_id, id) is walked backwards for the newest rows only.
  return db_.query_all(
      "SELECT id, session_id, kind, text, created FROM (SELECT id, session_id, kind, text, created "
      "FROM events WHERE session_id = ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id",
      event_from, session_id,
      static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max())));
}

vn::Result<int64_t> Store::add_approval(int64_t session_id, std::string_view kind,
                                        std::string_view detail) {
  return db_.insert(
      "INSERT INTO approvals (session_id, kind, detail, status, created) VALUES (?1, ?2, ?3, 'pending', ?4)",
      session_id, kind, detail, now());
}

vn::Status Store::decide_approval(int64_t approval_id, std::string_view status) {
  VN_TRY(db_.execute("UPDATE approvals SET status = ?2, decided = ?3 WHERE id = ?1", approval_id, status,
                     now()));
  return {};
}

// ---- Memory and rules ----

vn::Result<int64_t> Store::add_memory(int64_t bot_id, std::string_view text) {
  std::string_view trimmed = vn::trim(text);
  if (trimmed.empty()) return vn::fail("empty memory");
  if (trimmed.size() > kMaxMemoryBytes) {
    return vn::fail("memory too long ({} bytes, at most {}): keep one short fact per memory", trimmed.size(),
                    kMaxMemoryBytes);
  }
  return db_.insert("INSERT INTO memory (bot_id, text, created) VALUES (?1, ?2, ?3)", bot_id, trimmed, now());
}

vn::Result<std::vector<MemoryEntry>> Store::memory(int64_t bot_id) const {
  return db_.query_all("SELECT id, bot_id, text, created FROM memory WHERE bot_id = ?1 ORDER BY id DESC",
                       memory_from, bot_id);
}

vn::Status Store::delete_memory(int64_t memory_id) {
  auto changed = VN_TRY(db_.execute("DELETE FROM memory WHERE id = ?1", memory_id));
  if (changed == 0) return vn::fail(vn::Error(fmt::format("memory {} not found", memory_id), vn::ErrorKind::NotFound));
  return {};
}

vn::Status Store::add_rule(int64_t bot_id, std::string_view kind, std::string_view pattern) {
  VN_TRY(db_.execute("INSERT OR IGNORE INTO rules (bot_id, kind, pattern, created) VALUES (?1, ?2, ?3, ?4)",
                     bot_id, kind, pattern, now()));
  return {};
}

vn::Result<std::vector<Rule>> Store::rules(int64_t bot_id) const {
  return db_.query_all(
      "SELECT kind, pattern FROM rules WHERE bot_id = ?1 ORDER BY id",
      [](const Row& r) -> vn::Result<Rule> {
        Rule rule;
        rule.first = VN_TRY(r.text(0));
        rule.second = VN_TRY(r.text(1));
        return rule;
      },
      bot_id);
}

// ---- Transactions ----

vn::Status Store::transaction(const std::function<vn::Status()>& work) {
  VN_TRY(db_.execute_batch("BEGIN IMMEDIATE"));
  auto done = work();
  if (done) done = db_.execute_batch("COMMIT");
  if (!done) {
    // A failed COMMIT may leave the transaction open; SQLite may also have rolled it back itself.
    (void)db_.execute_batch("ROLLBACK");
    return done;
  }
  return {};
}

// ---- Settings ----

vn::Result<std::optional<std::string>> Store::get_kv(std::string_view key) const {
  return db_.query_opt(
      "SELECT value FROM kv WHERE key = ?1", [](const Row& r) { return r.text(0); }, key);
}

vn::Result<std::vector<std::pair<std::string, std::string>>> Store::kv_with_prefix(
    std::string_view prefix) const {
  auto pair = [](const Row& r) -> vn::Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>(VN_TRY(r.text(0)), VN_TRY(r.text(1)));
  };
  // Keys compare as bytes: those with the prefix lie in [prefix, the prefix with its last byte
  // below 0xff raised by one), a range the key's index answers. A prefix of 0xff bytes alone (or
  // none) has no such end: every key from it on begins with it.
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (end.empty())
    return db_.query_all("SELECT key, value FROM kv WHERE key >= ?1 ORDER BY key", pair, prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return db_.query_all("SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key", pair, prefix,
                       end);
}

vn::Status Store::set_kv(std::string_view key, std::string_view value) {
  VN_TRY(db_.execute("INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                     key, value));
  return {};
}

}  // namespace vn_core::store
