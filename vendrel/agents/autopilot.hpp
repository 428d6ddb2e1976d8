// Following an autopilot run: the companion tool keeps a record of each of its runs in its state
// folder and lists their slices with `scaffex autopilot status`. While an autopilot run lasts, a
// watch on the main thread reads them every 15 seconds on the background pool and keeps the run
// message's "autopilot_run" progress object up to date. The watch never touches the tool's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vendrel/view/view.hpp"
#include "vn_base/json.hpp"

namespace vn_ui {
class Context;
}

namespace vendrel::agents::autopilot {

inline constexpr std::chrono::seconds kWatchPeriod{15};
inline constexpr std::chrono::seconds kStatusLimit{20};
// A run still "starting" this long after its start time is no longer watched.
inline constexpr int64_t kStartingLimitSecs = 600;

// The folder of run records: $SCAFFEX_STATE (when set and valid UTF-8), else
// ~/.local/state/devscaffex, in either case with "autopilot" appended. Reads the environment
// each time.
std::filesystem::path state_dir();

// The record in `records` of the run in `folder` started at or after `start` (Unix seconds): the
// one with the greatest "started"; the first read of equal ones. Paths are compared resolved
// (links followed) where they can be. Unreadable records are skipped.
std::optional<vn::Json> find_autopilot_run(const std::filesystem::path& records,
                                           const std::filesystem::path& folder, double start);

// The finished and total slices of run `id` in a status listing: the first line whose first word
// is the id and whose third word is two unsigned 32-bit decimals joined by its first "/".
std::optional<std::pair<uint32_t, uint32_t>> slice_counts(std::string_view listing, std::string_view id);

// The progress object of the run in `folder` started at or after `start`: {"id", "status",
// "reason", "done", "total"}, the counts from `scaffex autopilot status` run in the folder
// (killed with its group after `limit`; counted only when it exits 0), JSON null when there are
// none. Nothing when no record matches or its id is not a text. Blocks: background pool only.
std::optional<vn::Json> poll_autopilot_run(const std::filesystem::path& folder, double start,
                                           std::chrono::milliseconds limit = kStatusLimit);

// Starts watching the run of message `message` working in `folder` (main thread): a poll at once,
// then every 15 s while the message says "running" or "background", or "starting" for at most
// 600 s after its "started_at".
void watch_autopilot_run(view::AppView& view, int64_t message, std::filesystem::path folder,
                         vn_ui::Context& cx);

// An open autopilot run handed to a continuation.
struct ActiveRun {
  std::string id;
  double started = 0;
  bool operator==(const ActiveRun&) const = default;
};

// The run body's autopilot run when its progress says "active", has a text "id", and the body a
// numeric "started_at".
std::optional<ActiveRun> active_autopilot_run(const vn::Json& body);

}  // namespace vendrel::agents::autopilot

namespace vendrel::agents::context {

// The one-line summary of a progress object: "autopilot {id}", then " · {done}/{total} slices"
// and " · {status}" where they say something.
std::string autopilot_summary(const vn::Json& progress);

}  // namespace vendrel::agents::context
