// The file that holds what the store refused while it waits (a full disk), written as it piles up:
// however the process ends (a quit, the X server's end, SIGHUP, kill -9, a crash), the next start
// on the data folder finds it and stores it.
//
// One JSON record a line, appended and synced:
//   {"w": WRITE}          a kept write (message, event, update, status, setting), in the order made
//   {"d": N}              the first N writes of the file are stored (or were dropped)
//   {"r": MESSAGE, "body": BODY}  a run's body the store refused (the last one of a message wins)
//   {"rd": MESSAGE}       that run's body is stored
//   {"a": SESSION, "text": TEXT}  a bot's answer as shown while it streamed (the last one of a
//                         session wins)
//   {"ad": SESSION}       that answer is stored, or no longer kept
// A line cut short by the process's end is left out. Once nothing of it waits, the file goes. A
// file that has grown well past what still waits is written afresh (to a temporary file renamed
// over it).
//
// Where it goes (kept_place): a folder of the user's own on another file system than the data
// folder's, with room, that neither a logout nor a reboot empties; the runtime folder only when no
// other has room. A marker beside the store says that a kept file exists, so that the next start
// can tell the user when one it expected is gone.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vendrel/view/view.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vendrel::agents {

// Where the kept file of a data folder goes, and whether a logout empties that place.
struct KeptPlace {
  std::filesystem::path file;
  bool lost_at_logout = false;
};

// The file's name for the data folder `data_dir` (data folders apart by a hash of the path).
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

// What a kept file holds, read back.
struct KeptContent {
  std::vector<view::UnsavedWrite> writes;
  std::vector<std::pair<int64_t, vn::Json>> records;  // message and body, in the order first kept
  std::vector<int64_t> record_sessions;               // beside records: the session, 0 when unknown
  std::vector<std::pair<int64_t, std::string>> answers;  // session and streaming answer
  // Lines that could not be read (not the last one cut short): the file is then kept aside.
  size_t unreadable = 0;
  bool empty() const { return writes.empty() && records.empty() && answers.empty(); }
};
// Reads a kept file's text (this format, or the single document of earlier versions).
KeptContent read_kept_text(std::string_view text);

vn::Json unsaved_write_json(const view::UnsavedWrite& w);
view::UnsavedWrite unsaved_write_from_json(const vn::Json& j);

class KeptWrites : public std::enable_shared_from_this<KeptWrites> {
 public:
  // A kept file for the data folder: its place is chosen (kept_place) when the first line is
  // written. `post` runs a task on the window's thread at its next turn (buffered writes are
  // written then, together).
  KeptWrites(std::filesystem::path data_dir, std::function<void(std::function<void()>)> post);
  // A kept file at exactly `file` (tests), with no marker.
  static std::shared_ptr<KeptWrites> at(std::filesystem::path file,
                                        std::function<void(std::function<void()>)> post = {});

  // A write the store refused, kept after the others (window's thread). Written at the next turn
  // of the window's loop, or at the next flush.
  void add_write(const view::UnsavedWrite& write);
  // The first `count` kept writes left the queue (stored, or dropped). Written now.
  void writes_done(size_t count);
  // A run's body the store refused (any thread: the record writer's). Written now.
  void add_record(int64_t message, const vn::Json& body, int64_t session = 0);
  // That run's body is stored, or is no longer kept (any thread). Written now when the file held it.
  void record_done(int64_t message);
  // The session's streaming answer as shown, which the store refused (window's thread): it
  // replaces the one kept before. Written now, after the buffered writes.
  void add_answer(int64_t session, const std::string& text);
  // That answer is stored, or is no longer kept. Written now, after the buffered writes.
  void answer_done(int64_t session);
  // Writes what is buffered and syncs it.
  void flush();
  // What earlier runs kept is taken in: the marker they left beside the store goes, unless this
  // run keeps something itself (its own marker then says so).
  void earlier_taken_in();

  // The place, chosen now when it was not yet; the error when none would do.
  vn::Result<KeptPlace> where();
  // The file, once a place was chosen; the error when none could be.
  std::optional<std::filesystem::path> file() const;
  std::optional<vn::Error> place_error() const;
  // Whether the file lives where a logout empties it.
  bool lost_at_logout() const;
  // Whether anything waits in it.
  bool holds_anything() const;
  // Why what waits is not all in the file (no place, a failed open or write); none when it is.
  std::optional<std::string> unwritten() const;
  size_t writes() const;
  size_t records() const;

 private:
  void append_locked(std::string text);
  void settle_locked();
  bool choose_locked();
  void compact_locked();
  void mark_locked();
  bool waits_locked() const;

  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> fixed_;
  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mu_;
  std::optional<KeptPlace> place_;
  std::optional<vn::Error> place_error_;
  int fd_ = -1;
  size_t file_bytes_ = 0;
  // What still waits: the writes' lines in order, the last body line of each run.
  std::deque<std::string> write_lines_;
  size_t done_ = 0;  // writes of the file stored so far (the "d" count)
  std::map<int64_t, std::string> record_lines_;
  std::map<int64_t, std::string> answer_lines_;  // by session
  std::string buffer_;  // lines of writes not written yet
  bool flush_posted_ = false;
  bool marked_ = false;
  // Lines that should be in the file are not (no place, a failed open or write): the file is
  // written whole from what waits before anything is appended to it again.
  bool stale_ = false;
  std::string stale_why_;  // the failure that made it stale

 public:
  ~KeptWrites();
  KeptWrites(const KeptWrites&) = delete;
  KeptWrites& operator=(const KeptWrites&) = delete;
};

}  // namespace vendrel::agents
