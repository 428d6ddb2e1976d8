// The run message of an engine run: its JSON body (keys in a fixed order), the steps the engine's
// tool calls become, and the operations that change single keys.
//
// The body of a live run is kept parsed in the view (`EngineRuns::run_records`) while the run
// lasts. An engine event only changes that copy; a timer stores the whole body at most every
// flush delay, so a run of 100,000 chunks is not rewritten 100,000 times while the stored body
// stays exactly what the run wrote. The timer hands a copy to a writer thread with its own
// connection (run_writer.hpp), so a body of megabytes is not serialised and written on the main
// thread. The run's other changes (lane, account, status, its end) are stored at once, with
// whatever is pending, after what the writer still holds of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vendrel/view/view.hpp"
#include "vn_base/json.hpp"
#include "vn_engine/events.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::agents {

// The body of a run message. The first eight keys are written together at the start; every
// other key is appended where it is first written and keeps its place afterwards.
struct EngineRunRecord {
  // {"engine", "model", "reason", "prompt", "status": "starting", "steps": [], "text": "",
  // "model_set": null}.
  static vn::Json start(std::string_view engine, std::string_view model, std::string_view reason,
                        std::string_view prompt);
};

// The only status values a run message carries.
namespace run_status {
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kBackground = "background";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
}  // namespace run_status

// One item of "steps" made from an engine's tool call: {"id", "title", "kind", "status",
// "command" (text or null), "diffs", "output": null, "subagent" (text or null)}.
struct EngineStep {
  static vn::Json of(const vn_engine::AcpEvent::ToolCall& call);
  // An advisor's question: {"id", "kind": "advisor", "title", "status": "in_progress", "diffs": []}.
  static vn::Json advisor(std::string_view id, std::string_view title);
};

// What the steps still open ("pending", "in_progress") become when their run ends other than done.
namespace step_end {
inline constexpr std::string_view kFailed = "failed";    // the run failed (its engine failed or died)
inline constexpr std::string_view kStopped = "stopped";  // the run was stopped (an engine switch)
}  // namespace step_end

// The reason a run ended, as the one line its card shows: every run of blanks and line breaks
// made one space, at most kRunErrorChars characters ("…" after a cut).
inline constexpr size_t kRunErrorChars = 300;
std::string run_error_line(std::string_view reason);

// Marks a body whose run ended other than done: "status" "failed", "error" the reason's line,
// and each step still open takes `step_status` (step_end). False when the body is no object.
bool end_unfinished_run(vn::Json& body, std::string_view reason, std::string_view step_status);

// Appends {"path", "old_text", "new_text"} to a JSON array.
void push_diff_json(vn::Json& list, const vn_engine::FileDiff& diff);

// What applying an event did to a body.
enum class BodyChange : uint8_t { None, Text, Other };

// Applies one engine event to a run body (no store, no side effects): chunks grow "text", tool
// calls and their updates change "steps", a command's own process group is added to
// "process_groups", a plan sets "plan" or, for the run job's "model:" note,
// "model_set" and the status "running". A body that is not an object is left alone.
BodyChange apply_event_to_body(vn::Json& body, const vn_engine::AcpEvent& event);

// Sets "status" and "answer" of the step whose "id" is `step`; false when there is none.
bool set_step_result_in(vn::Json& body, std::string_view step,
                        const std::expected<std::string, std::string>& result);

// How long a streamed chunk may wait before the body is stored.
inline constexpr std::chrono::milliseconds kRecordFlushDelay{100};
inline constexpr std::chrono::milliseconds kRecordFlushDelayMax{2000};

// ---- operations on a run message of the view's store (main thread) ----
// Each reads the body (the live copy when the run has one), changes it and stores it; a message
// that cannot be read or whose body is not an object is left alone, store errors are dropped.

// Applies one engine event of a run: the activity events of tool calls and errors, the usage's
// rate-limit reading for the run's account, then the body, stored by a timer on `cx` within the
// record's flush delay (at once for a run the view does not track).
void apply_engine_event(view::AppView& view, int64_t session, int64_t message,
                        const vn_engine::AcpEvent& event, vn_ui::Context& cx);

void add_advisor_step(view::AppView& view, int64_t message, std::string_view step, std::string_view title);
// The advice, or "The advisor could not answer: {}" with the error.
void set_step_result(view::AppView& view, int64_t message, std::string_view step,
                     const std::expected<std::string, std::string>& result);
void set_run_account(view::AppView& view, int64_t message, std::string_view label);
// "started_at" is null when the time is not finite.
void set_run_autopilot(view::AppView& view, int64_t message, std::string_view registration,
                       double started_at);
// "lane" = the branch for a run with its own lane, else "shared worktree".
void set_run_lane(view::AppView& view, int64_t message, bool own, std::string_view branch);
void mark_run_continued(view::AppView& view, int64_t message);
void mark_run_continued_by_app(view::AppView& view, int64_t message);

// Changes a run body through `change` (which returns whether it changed anything) and stores it
// at once, with any streamed text still pending. A run the view tracks keeps its live copy; any
// other message is read from the store and written back.
void update_run_record(view::AppView& view, int64_t message, const std::function<bool(vn::Json&)>& change);

// The run's body as it is now (the live copy when there is one); none when it cannot be read.
std::optional<vn::Json> run_record(const view::AppView& view, int64_t message);

// Makes the view's record writer (for a store with a file) when it has none; its outcomes reach
// agents::note_record_written on the main thread.
void ensure_record_writer(view::AppView& view, vn_ui::Context& cx,
                          std::chrono::milliseconds retry = std::chrono::milliseconds(2000));

// Stores the live copy when it has unstored changes; either way it is stored when this returns,
// or held by the writer, which stores it after what it is writing (or, refused by the store,
// keeps it for its retry). Never waits for the writer.
void flush_run_record(view::AppView& view, int64_t message);
// Stores the live copy when needed and forgets it (the run has ended); returns that last body
// (none when the view held no live copy), which the store may still be about to receive from
// the writer. run_record() reads it from the writer meanwhile.
std::optional<vn::Json> release_run_record(view::AppView& view, int64_t message);

// The live copy of a tracked run's body.
struct RunRecordCache {
  vn::Json body;
  // Changes not stored yet, and whether a timer will store them.
  bool dirty = false;
  bool flush_scheduled = false;
  // How long changes wait: kRecordFlushDelay, or ten times what storing the body last took (at
  // most kRecordFlushDelayMax), so a huge body costs the main thread, and the writer's thread, a
  // tenth of their time at most.
  std::chrono::milliseconds delay = kRecordFlushDelay;
};

}  // namespace vendrel::agents
