// Writes the store refused (a full disk): what a session shows about them, and making them again.
//
// A message or event that cannot be stored is kept in the view (`AppView::unsaved`) and made again,
// in the order it came, once the store takes writes; a run's body is kept by the record writer,
// which tries it again on its own thread. While anything of a session is kept, its conversation
// carries a banner that says so, and its activity log gets one "error" event naming the store's
// error (itself kept when it cannot be stored either). Nothing is dropped silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/agents/kept_writes.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::agents {

// How long kept writes wait before they are tried again.
inline constexpr std::chrono::milliseconds kUnsavedRetryDelay{2000};

// The banner's (and the event's) text for the store's error `cause`: kept, or, with why, not kept.
std::string unsaved_text(std::string_view cause, const std::optional<std::string>& not_kept);
// Why what waits is not in the kept file (none when it is): the banners say so.
std::optional<std::string> not_kept_why(const view::AppView& view);
// The banners say again whether the kept file holds what waits (after each of its turns).
void refresh_unsaved_banners(view::AppView& view);
// The event added once everything of a session is stored again.
inline constexpr std::string_view kSavedAgainEvent = "Everything of this session is stored again.";

// Adds a message to the session's conversation, after the session's writes still kept; when the
// store refuses it, it is kept and the session says so. The message's id when it was stored now.
std::optional<int64_t> save_message(view::AppView& view, int64_t session, std::string_view role,
                                    std::string_view kind, vn::Json body, vn_ui::Context& cx);
// A bot's answer (role "bot", kind "text"), as save_message adds it; the setting `clears` (the
// copy kept while it streamed) is emptied in the same commit, so that no end leaves both. A copy
// of it kept in the kept file (keep_streaming_answer_unsaved) is no longer kept.
std::optional<int64_t> save_answer(view::AppView& view, int64_t session, vn::Json body,
                                   std::optional<std::string> clears, vn_ui::Context& cx);
// The session's answer as it streams, as shown now, into its setting; a copy the kept file holds is
// noted settled in the same commit.
vn::Status store_streaming_snapshot(view::AppView& view, int64_t session, std::string_view value);
// The session's answer as it streams, which the store refused: kept in the kept file (the newest
// replaces the one before), and the session says so until it is stored.
void keep_streaming_answer_unsaved(view::AppView& view, int64_t session, const std::string& text,
                                   const vn::Error& error);
// The streaming answer the kept file held is stored, or is no longer kept.
void streaming_answer_settled(view::AppView& view, int64_t session);
// The same for an activity event.
void save_event(view::AppView& view, int64_t session, std::string_view kind, std::string_view text,
                vn_ui::Context& cx);

// A new body of the session's stored message, its status, or one of its settings (a key-value
// pair that belongs to it), kept and reported the same way. Whether it was stored now.
bool save_update(view::AppView& view, int64_t session, int64_t message, vn::Json body, vn_ui::Context& cx);
bool save_status(view::AppView& view, int64_t session, vn_core::store::SessionStatus status, vn_ui::Context& cx);
bool save_setting(view::AppView& view, int64_t session, std::string key, std::string_view value,
                  vn_ui::Context& cx);

// Something of the session was not stored: the banner, and once per banner the "error" event.
void report_unsaved(view::AppView& view, int64_t session, const vn::Error& error);

// What became of the record writer's attempt to store a run's body (on the main thread): a
// failure is reported for the run's session; a success counts the write in the view's store and,
// the store taking writes again, makes the kept writes again.
void note_record_written(view::AppView& view, int64_t message, const vn::Status& result, vn_ui::Context& cx);

// A run's body the main thread stored itself: what the record writer kept of it is gone (the
// caller cancelled it), and a session with nothing else kept loses its banner.
void note_record_stored(view::AppView& view, int64_t message);
// Drops the banner of every session with nothing kept, each with the event kSavedAgainEvent.
void clear_settled_banners(view::AppView& view);

// Makes the kept writes again in their order, stopping at the first the store still refuses
// (then tried again after kUnsavedRetryDelay); clears the banners of sessions with nothing kept.
void retry_unsaved(view::AppView& view, vn_ui::Context& cx);

// ---- A quit while writes wait (a full disk) ----
//
// What waits is written to a file of the user's on another file system than the data folder, and
// the next start on that data folder takes it in, so that a quit loses none of it.

// What waits to be stored: runs' bodies the record writer holds (after every run's live body was
// handed to it) and kept messages, events and settings, with the size of their JSON.
struct WaitingWrites {
  size_t records = 0;
  size_t writes = 0;
  size_t bytes = 0;
  // At a start: the sessions whose streaming answer it stored (their log says so already).
  std::vector<int64_t> answers_stored;
  bool empty() const { return records == 0 && writes == 0; }
};
WaitingWrites waiting_writes(view::AppView& view);
// "2 run outputs and 3 other writes (1.2 MB)", for the window and standard error.
std::string waiting_text(const WaitingWrites& waiting);

// A quit: every run's live body goes to the record writer (which keeps in the kept file what the
// store refuses, at the latest at its end) and the kept writes still buffered are written. What
// waits.
WaitingWrites keep_waiting_writes(view::AppView& view);

// The status bar's notes about the kept file (kept_writes.hpp): kept where a logout empties it,
// and an expected one found gone at a start.
std::string kept_at_logout_text(const std::filesystem::path& file);
// An empty path: where it was is not known.
std::string kept_file_gone_text(const std::filesystem::path& file);
// The event a session's log gets at a start that stored what the last run kept of it.
std::string taken_in_text(const WaitingWrites& stored);
// Sets the note when the kept file's place is one a logout empties.
void note_kept_place(view::AppView& view);
// A turn of the kept file's thread is over (on the window's thread): the banners and the note.
void note_kept_turn(view::AppView& view);

// At a start: the kept file the marker beside the store says an earlier run left, when it is
// nowhere to be found (the marker goes: it is said once); an empty path when the marker does not
// say where it was (its text found no room).
std::optional<std::filesystem::path> missing_kept_file(const std::filesystem::path& data_dir);

// At a start: takes in what earlier runs kept in `files` (kept_file_candidates). Each write is
// made in its order and each run's body stored, a write that an earlier start cut short stored
// already excepted (its key says so); what the store still refuses is kept as any refused write is
// (banner, retry, the kept file of this run), and the old file goes; with nothing kept again, so
// does the marker beside the store. Each session whose writes or run output were stored gets the
// event taken_in_text. What was in them, measured as waiting_writes measures it.
vn::Result<WaitingWrites> take_in_kept_files(view::AppView& view, const std::vector<std::filesystem::path>& files,
                                             vn_ui::Context& cx);

}  // namespace vendrel::agents
