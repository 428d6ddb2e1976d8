// The file that holds what the store refused while it waits (a full disk), written as it piles up:
// however the process ends (a quit, the X server's end, SIGHUP, kill -9, a crash), the next start
// on the data folder finds it and stores it.
//
// One JSON record a line, appended and synced on a thread of the file's own:
//   {"w": WRITE}          a kept write (message, event, update, status, setting), in the order made,
//                         with its key ("origin" and "number", StoredKeptWrites)
//   {"d": N}              the first N writes of the file are stored (or were dropped)
//   {"r": MESSAGE, "body": BODY}  a run's body the store refused (the last one of a message wins;
//                         the same body again is not written again), with its key
//   {"rd": MESSAGE}       that run's body is stored
//   {"a": SESSION, "text": TEXT}  a bot's answer as shown while it streamed (the last one of a
//                         session wins), with its key, the same for every copy of one answer
//   {"ad": SESSION}       that answer is stored, or no longer kept
// A line cut short by the process's end is left out. Once nothing of it waits, the file goes. A
// done line is written whenever something is settled (a line queued after it may keep the file).
// What the store commits notes the keys of the kept copies it settles in the same transaction
// (StoredKeptWrites): a copy whose done line never reached the file is not stored again. A
// file that has grown well past what still waits is written afresh (to a temporary file renamed
// over it).
//
// Where it goes (kept_place): a folder of the user's own on another file system than the data
// folder's, with room, that neither a logout nor a reboot empties; the runtime folder only when no
// other has room. A marker beside the store says that a kept file exists, so that the next start
// can tell the user when one it expected is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vendrel/view/view.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_core/store.hpp"

namespace vendrel::agents {

// Where the kept file of a data folder goes, and whether a logout empties that place.
struct KeptPlace {
  std::filesystem::path file;
  bool lost_at_logout = false;
};

// The file's name for the data folder `data_dir` (data folders apart by a hash of its resolved
// path: one name however the folder is reached).
std::string kept_file_name(const std::filesystem::path& data_dir);

// The folders tried, in order: $XDG_STATE_HOME/vendrel (HOME/.local/state/vendrel),
// $XDG_CACHE_HOME/vendrel (HOME/.cache/vendrel), /var/tmp/vendrel-UID (each made 0700 when
// missing), then $XDG_RUNTIME_DIR. The first of the user's own, that no one else may write, on
// another file system than the data folder's and with room, is the place. An error says why none
// would do.
vn::Result<KeptPlace> kept_place(const std::filesystem::path& data_dir);

// Every place a kept file of the data folder may be found at a start: those of kept_place (made
// or not), where earlier versions put theirs, and where the marker says the last run put it.
std::vector<std::filesystem::path> kept_file_candidates(const std::filesystem::path& data_dir);

// The marker beside the store: there while a kept file holds something.
std::filesystem::path kept_marker(const std::filesystem::path& data_dir);
// Where the marker says the kept file is: its text, or, when the text found no room (a full
// disk), the link made beside it; none when neither says.
std::optional<std::filesystem::path> kept_marker_place(const std::filesystem::path& data_dir);
// The marker goes, and the link beside it.
void remove_kept_marker(const std::filesystem::path& data_dir);

// What a kept file holds, read back.
struct KeptContent {
  std::vector<view::UnsavedWrite> writes;
  std::vector<std::pair<int64_t, vn::Json>> records;  // message and body, in the order first kept
  std::vector<int64_t> record_sessions;               // beside records: the session, 0 when unknown
  // Streaming answers as shown, the last of each session, with the key each was kept under.
  struct Answer {
    int64_t session = 0;
    std::string text;
    std::string origin;
    uint64_t number = 0;
  };
  // Beside records: the key each body was kept under (none: 0).
  std::vector<std::pair<std::string, uint64_t>> record_keys;
  std::vector<Answer> answers;
  // Lines that could not be read (not the last one cut short): the file is then kept aside.
  size_t unreadable = 0;
  bool empty() const { return writes.empty() && records.empty() && answers.empty(); }
};
// Reads a kept file's text (this format, or the single document of earlier versions).
KeptContent read_kept_text(std::string_view text);
// Whether anything in `content` has no key (a file of an earlier version).
bool lacks_keys(const KeptContent& content);

vn::Json unsaved_write_json(const view::UnsavedWrite& w);
view::UnsavedWrite unsaved_write_from_json(const vn::Json& j);

// Which kept writes are stored. Each write a run keeps carries a key: the run that first kept it
// (its origin) and its number there. Storing a keyed write notes its key in the same transaction,
// under the key-value setting kStoredKeptKey, so that a write found again in a kept file (a start
// cut short while it took the file in, a kill before the file heard that the write was stored) is
// never stored twice. Per origin, the numbers stored as ranges.
inline constexpr std::string_view kStoredKeptKey = "kept:stored";
class StoredKeptWrites {
 public:
  // The setting's text; text that cannot be read counts as none stored.
  static StoredKeptWrites parse(std::string_view text);
  // The note as the store holds it (none noted: empty).
  static vn::Result<StoredKeptWrites> read(const vn_core::store::Store& store);
  std::string dump() const;
  bool has(const std::string& origin, uint64_t number) const;
  void add(const std::string& origin, uint64_t number);
  // Forgets every origin but those: what no kept file holds any more cannot be found again.
  // Whether anything was forgotten.
  bool keep_only(const std::vector<std::string>& origins);

 private:
  // Per origin, closed ranges [first, last], in order, apart.
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges_;
};

// Notes in the store, inside the caller's transaction, that the kept copies `numbers` of `origin`
// are settled (stored, or replaced by what was stored): a later start skips them.
vn::Status note_kept_stored(vn_core::store::Store& store, const std::string& origin,
                            const std::vector<uint64_t>& numbers);

class KeptWrites;
// Stores a run's body; with the keys of its bodies `kept` holds, noted stored in the same commit
// (a stored body is newer than any kept one: a run's output only grows).
vn::Status store_run_body(vn_core::store::Store& store, const KeptWrites* kept, int64_t message,
                          const vn::Json& body);

// How long the end (a quit, a signal, the X server's end) waits for the kept file.
inline constexpr std::chrono::milliseconds kKeptEndWait{3000};
// A change the file's thread has not written for this long is not called kept.
inline constexpr std::chrono::milliseconds kKeptSlowTurn{1000};

class KeptWrites : public std::enable_shared_from_this<KeptWrites> {
 public:
  // A kept file for the data folder: its place is chosen (kept_place) when the first line is
  // written. The file is written and synced on a thread of its own, started with the first line:
  // no caller waits on the disk but flush(). `post` is no longer needed (it ran the window's
  // buffered writes at its next turn) and is not called.
  KeptWrites(std::filesystem::path data_dir, std::function<void(std::function<void()>)> post);
  // A kept file at exactly `file` (tests), with no marker.
  static std::shared_ptr<KeptWrites> at(std::filesystem::path file,
                                        std::function<void(std::function<void()>)> post = {});

  // Gives a write about to be kept its key (this run and the next number), unless it has one (a
  // write an earlier run kept, kept again).
  void key_write(view::UnsavedWrite& write);
  // A write the store refused, kept after the others (window's thread). Written by the file's
  // thread at once.
  void add_write(const view::UnsavedWrite& write);
  // The first `count` kept writes left the queue (stored, or dropped). Written at once.
  void writes_done(size_t count);
  // A run's body the store refused (any thread: the record writer's). Written at once, unless
  // the file holds that very body for the run already (the writer's retries). Each body kept gets
  // a key of its own; a body given with `key` (found in an earlier run's file) keeps that one.
  void add_record(int64_t message, const vn::Json& body, int64_t session = 0,
                  std::optional<std::pair<std::string, uint64_t>> key = std::nullopt);
  // That run's body is stored, or is no longer kept (any thread). Written at once when the file held it.
  void record_done(int64_t message);
  // The keys of the run's bodies kept and not yet settled: a commit of a newer body notes them.
  std::vector<std::pair<std::string, uint64_t>> record_keys(int64_t message) const;
  // The key of the session's answer as kept now; none when none is kept.
  std::optional<std::pair<std::string, uint64_t>> answer_key(int64_t session) const;
  // The session's streaming answer as shown, which the store refused (window's thread): it
  // replaces the one kept before. Written by the file's thread at once.
  void add_answer(int64_t session, const std::string& text);
  // That answer is stored, or is no longer kept. Written by the file's thread at once.
  void answer_done(int64_t session);
  // Returns once everything handed over before the call is written and synced (or found
  // unwritable): for the start's taking in and tests.
  void flush();
  // As flush(), for at most `limit`: whether it was all written (the ends of a run).
  bool flush_for(std::chrono::milliseconds limit);
  // Called on the file's thread after each of its turns (the window refreshes what it says).
  void set_on_turn(std::function<void()> on_turn);
  // Tests and benchmarks: called on the file's thread as it wakes for a turn, before it looks at
  // what waits (a slow disk, a busy machine).
  void set_turn_hook(std::function<void()> hook);
  // What earlier runs kept is taken in: the marker they left beside the store goes, unless this
  // run keeps something itself (its own marker then says so).
  void earlier_taken_in();

  // The place the file's thread chose; the error when none would do, or when none is chosen yet.
  // Never looks at the disk.
  vn::Result<KeptPlace> where() const;
  // The file, once a place was chosen; the error when none could be.
  std::optional<std::filesystem::path> file() const;
  std::optional<vn::Error> place_error() const;
  // Whether the file lives where a logout empties it.
  bool lost_at_logout() const;
  // Whether anything waits in it.
  bool holds_anything() const;
  // Why what waits is not all in the file (no place, a failed open or write, a disk that has not
  // answered for kKeptSlowTurn); none when it is.
  std::optional<std::string> unwritten() const;
  size_t writes() const;
  size_t records() const;

 private:
  // Lines are shared, never copied, under the lock: a run's body may be megabytes.
  using Line = std::shared_ptr<const std::string>;
  // What one turn of the file's thread does.
  struct Turn {
    std::optional<KeptPlace> place;
    std::vector<Line> lines;  // appended
    bool whole = false;       // `lines` are the whole file: written afresh
    bool remove = false;  // nothing waits: the file and the marker go
    bool mark = false;    // the marker does not hold the file's place yet
    bool unmark = false;  // with `remove`: this run made the marker
    std::optional<std::filesystem::path> drop;  // with `whole`: the file at a place that filled
  };
  struct TurnDone {
    bool written = false;
    std::string why;  // when not written
    bool full = false;  // not written: its file system is full
    bool marked = false;
  };

  bool anything_waits_locked() const {
    return !write_lines_.empty() || !record_lines_.empty() || !answer_lines_.empty();
  }
  // A line to append at the thread's next turn.
  void push_locked(Line line);
  // The latest line of a run's body or of a session's answer: written unless the file holds that
  // very line already; once done, a line says so (`done_key`) while the file stays.
  // Whether the line was new.
  bool keep_latest_locked(std::map<int64_t, Line>& lines, int64_t id, Line line);
  void drop_latest_locked(std::map<int64_t, Line>& lines, int64_t id, const char* done_key);
  // Something to write: the file's thread (started now when it is not running) takes it.
  void wake_locked();
  void run(const std::stop_token& stop);
  std::optional<KeptPlace> choose(std::unique_lock<std::mutex>& lock);
  // The place filled: another with room is chosen, and the file goes there whole. Whether one was.
  bool try_another_place_locked(std::unique_lock<std::mutex>& lock, const KeptPlace& full);
  // A turn of the file's thread is over: flush() hears of it, and the window.
  void turn_ended_locked(uint64_t target);
  // On the file's thread alone.
  TurnDone write_turn(const Turn& turn);
  bool write_marker(const KeptPlace& place);

  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> fixed_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;       // the file's thread waits for work
  std::condition_variable_any written_cv_;  // flush() waits for the thread
  std::optional<KeptPlace> place_;
  std::optional<vn::Error> place_error_;
  // What still waits: the writes' lines in order, the last body line of each run.
  std::deque<Line> write_lines_;
  size_t done_ = 0;  // writes of the file stored so far (the "d" count)
  std::map<int64_t, Line> record_lines_;
  std::map<int64_t, Line> answer_lines_;  // by session
  std::map<int64_t, std::pair<std::string, uint64_t>> answer_numbers_;  // by session: its answer's key
  // By message: the keys of the bodies kept and not yet settled.
  std::map<int64_t, std::vector<std::pair<std::string, uint64_t>>> record_numbers_;
  size_t live_bytes_ = 0;      // the size of the lines that still wait
  std::vector<Line> pending_;  // lines to append at the thread's next turn
  size_t pending_bytes_ = 0;
  bool whole_ = false;     // the file is to be written afresh from what waits at the next turn
  size_t file_bytes_ = 0;  // the file's size after the thread's last turn
  uint64_t queued_ = 0;    // changes handed to the thread
  uint64_t written_ = 0;   // changes the thread has written
  // Since when the thread has had changes to write (none: all written).
  std::optional<std::chrono::steady_clock::time_point> busy_since_;
  // The end: the thread writes no turn after this.
  std::optional<std::chrono::steady_clock::time_point> stop_by_;
  // A place that filled: the file there goes once it is written whole at the next place.
  std::optional<std::filesystem::path> left_;
  std::function<void()> on_turn_;
  std::function<void()> turn_hook_;
  bool marked_ = false;    // the marker holds the file's place
  bool marker_made_ = false;  // this run made the marker (its text may not have gone in)
  // Lines that should be in the file are not (no place, a failed open or write): the file is
  // written whole from what waits before anything is appended to it again.
  bool stale_ = false;
  std::string stale_why_;  // the failure that made it stale
  bool said_no_place_ = false;
  // The keys of this run's writes.
  std::string origin_;
  uint64_t next_number_ = 0;
  // The file's thread alone.
  int fd_ = -1;
  std::jthread thread_;  // last: stopped and joined first

 public:
  ~KeptWrites();
  KeptWrites(const KeptWrites&) = delete;
  KeptWrites& operator=(const KeptWrites&) = delete;
};

}  // namespace vendrel::agents
