/*
 * Polls a run's progress and writes it into the run message of the view. A watch alternates
 * between two threads: the background pool reads the newest matching record and the slice counts,
 * and the main thread then applies the result, checks whether the message still wants watching and
 * arms a timer for the next poll. What passes between them is a small copied value, so the view is
 * touched on the main thread only. The remaining functions read the stored progress back, to
 * continue an open run or to show it as one line.
 */
#include "vendrel/agents/autopilot.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <sstream>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents::autopilot {

namespace fs = std::filesystem;

namespace {

// A path resolved with its links followed when it can be, else as given, in a form where a
// trailing "/" or a doubled one makes no difference.
fs::path comparable(const fs::path& path) {
  // `canonical` fails for a path that does not exist, so the path as given is used then.
  // `lexically_normal` keeps a final slash as an empty file name: "/a/b/" has none and is cut to
  // "/a/b", while "/" is left alone.
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  fs::path normal = resolved.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

double number_or_zero(const vn::Json& doc, std::string_view key) {
  return vn::json_opt_number(doc, key).value_or(0);
}

// Accepts the text only when all of it is digits that fit: "8" gives 8, while "", "-1", "8/9" and
// "4294967296" give nothing.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first absolute folder of PATH holding an executable file `name`.
std::optional<fs::path> find_on_path(std::string_view name) {
  const std::string path = vn::process::search_path();
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    // Without a further colon `substr` takes all that is left, so the last entry is still tried
    // before the loop ends.
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are passed over, so the result does not depend on the current
    // folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

vn::Json value_or_null(const vn::Json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it == doc.end() ? vn::Json() : *it;
}

// What one watch carries from poll to poll, copied into each callback. `start` is in Unix seconds
// and serves twice: as the lower bound for matching records and as the base of the time limit on
// "starting".
struct Watch {
  int64_t message = 0;
  fs::path folder;
  double start = 0;
};

// Whether the run message still asks to be watched.
bool keep_watching(const view::AppView& v, const Watch& w) {
  auto body = agents::run_record(v, w.message);
  if (!body) return false;
  const std::string status = vn::json_string(*body, "status");
  if (status == "running" || status == "background") return true;
  // With a start of 1000, a message still "starting" is watched up to and including 1600.
  return status == "starting" && static_cast<double>(agents::now_secs()) <= w.start + kStartingLimitSecs;
}

bool run_ended(const view::AppView& v, const Watch& w) {
  auto body = agents::run_record(v, w.message);
  // A message whose record cannot be had counts as ended, so nothing is written for it.
  if (!body) return true;
  const std::string status = vn::json_string(*body, "status");
  return status == "done" || status == "failed";
}

// One round of the watch. The next round is armed only after this one's result has been handled,
// so rounds of one watch never overlap, and the time between polls is the period plus the time the
// poll took.
void poll_and_apply(view::AppView& v, Watch w, vn_ui::Context& cx) {
  cx.spawn_background(
      [w] { return poll_autopilot_run(w.folder, w.start); },
      cx.on_main(&v, [w](view::AppView& view, std::optional<vn::Json> progress, vn_ui::Context& mcx) {
        // Written through the run's live copy (a direct store write would be undone when the
        // live copy is next stored), and not once the run has ended: a poll that comes back
        // after the end never replaces the final object the end wrote.
        if (progress && !run_ended(view, w)) {
          bool changed = false;
          agents::update_run_record(view, w.message, [&](vn::Json& body) {
            if (!body.is_object()) return false;
            auto current = body.find("autopilot_run");
            // An unchanged progress object leaves `changed` false, which spares a redraw on every
            // quiet poll.
            if (current != body.end() && *current == *progress) return false;
            body["autopilot_run"] = std::move(*progress);
            changed = true;
            return true;
          });
          if (changed) mcx.notify();
        }
        // Checked after the poll, against the message as it is now, so even a watch on a run that
        // has already ended polls once before it stops.
        if (!keep_watching(view, w)) return;
        // The timer holds the view weakly: a waiting watch does not keep a closed view alive, and
        // ends when the view is gone. A new context is built when the timer fires.
        std::weak_ptr<view::AppView> weak = std::static_pointer_cast<view::AppView>(view.shared_from_this());
        vn_ui::App* app = &mcx.app();
        mcx.after(kWatchPeriod, [weak, w, app] {
          auto strong = weak.lock();
          if (!strong) return;
          vn_ui::Context cx(*app, app->window_for(strong.get()), strong.get());
          poll_and_apply(*strong, w, cx);
        });
      }));
}

}  // namespace

fs::path state_dir() {
  if (auto dir = vn::env_var("SCAFFEX_STATE", false); dir && vn::is_valid_utf8(*dir)) {
    return fs::path(*dir) / "autopilot";
  }
  const char* home = std::getenv("HOME");
  fs::path base = home ? fs::path(home) : fs::path();
  return base / ".local/state/devscaffex" / "autopilot";
}

std::optional<vn::Json> find_autopilot_run(const fs::path& records, const fs::path& folder, double start) {
  const fs::path wanted = comparable(folder);
  std::error_code ec;
  fs::directory_iterator it(records, ec);
  if (ec) return std::nullopt;
  std::optional<vn::Json> best;
  double best_started = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A record that cannot be read or parsed is skipped for this poll only, since each poll reads
    // the folder anew.
    auto text = vn::read_file(it->path());
    if (!text) continue;
    auto doc = vn::parse_json(*text);
    if (!doc || !doc->is_object()) continue;
    auto repo = vn::json_opt_string(*doc, "repo");
    if (!repo || comparable(*repo) != wanted) continue;
    // A record without a numeric "started" counts as 0, and so is left out for any start above 0.
    const double started = number_or_zero(*doc, "started");
    if (started < start) continue;
    // The strict comparison keeps the first of equal records: with a start of 100 and records at
    // 90, 120 and 120, the first 120 read wins. Testing `best` first lets a record at 0 or below
    // be chosen when the start allows it.
    if (!best || started > best_started) {
      best = std::move(*doc);
      best_started = started;
    }
  }
  return best;
}

std::optional<std::pair<uint32_t, uint32_t>> slice_counts(std::string_view listing, std::string_view id) {
  std::istringstream lines{std::string(listing)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    // For id "r7", the line "r7 build 3/8" gives 3 and 8. A line with the right id but a malformed
    // third word, such as "3/8/9", does not end the search; later lines are still tried.
    if (!(words >> first >> second >> third) || first != id) continue;
    size_t slash = third.find('/');
    if (slash == std::string::npos) continue;
    auto done = parse_u32(std::string_view(third).substr(0, slash));
    auto total = parse_u32(std::string_view(third).substr(slash + 1));
    if (done && total) return std::pair{*done, *total};
  }
  return std::nullopt;
}

std::optional<vn::Json> poll_autopilot_run(const fs::path& folder, double start,
                                           std::chrono::milliseconds limit) {
  auto record = find_autopilot_run(state_dir(), folder, start);
  if (!record) return std::nullopt;
  auto id = vn::json_opt_string(*record, "id");
  if (!id) return std::nullopt;

  // The counts are optional extras: a missing program, a timeout or a failed exit leaves them
  // empty, and the record's status and reason are still reported.
  std::optional<std::pair<uint32_t, uint32_t>> counts;
  if (auto program = find_on_path("scaffex")) {
    vn::process::Command cmd({program->string(), "autopilot", "status"});
    cmd.cwd = folder;
    cmd.new_group = true;
    cmd.stop_if_orphaned = true;
    auto ran = vn::process::run(std::move(cmd), {.timeout = limit});
    if (ran && !ran->timed_out && ran->status.success()) counts = slice_counts(ran->out, *id);
  }

  // All five keys are set each time, with null for what is unknown, so the comparison in
  // `poll_and_apply` sees a difference only when a value changed.
  vn::Json progress = vn::Json::object();
  progress["id"] = *id;
  progress["status"] = value_or_null(*record, "status");
  progress["reason"] = value_or_null(*record, "reason");
  progress["done"] = counts ? vn::Json(counts->first) : vn::Json();
  progress["total"] = counts ? vn::Json(counts->second) : vn::Json();
  return progress;
}

void watch_autopilot_run(view::AppView& v, int64_t message, fs::path folder, vn_ui::Context& cx) {
  // The fallback start lies five seconds back, so that a run begun just before the watch still
  // matches; a numeric "started_at" in the message replaces it.
  Watch w{message, std::move(folder), static_cast<double>(agents::now_secs() - 5)};
  if (auto m = v.core.store.message(message)) {
    if (auto started = vn::json_opt_number(m->body, "started_at")) w.start = *started;
  }
  poll_and_apply(v, std::move(w), cx);
}

std::optional<ActiveRun> active_autopilot_run(const vn::Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto run = body.find("autopilot_run");
  if (run == body.end() || !run->is_object()) return std::nullopt;
  // Comparing optionals makes a missing status fail here in the same way as a different one.
  if (vn::json_opt_string(*run, "status") != std::optional<std::string>("active")) return std::nullopt;
  auto id = vn::json_opt_string(*run, "id");
  auto started = vn::json_opt_number(body, "started_at");
  if (!id || !started) return std::nullopt;
  return ActiveRun{*id, *started};
}

}  // namespace vendrel::agents::autopilot

namespace vendrel::agents::context {

std::string autopilot_summary(const vn::Json& progress) {
  if (!progress.is_object()) return "autopilot ";
  const std::string id = vn::json_opt_string(progress, "id").value_or("");
  std::string slices;
  // Reads a count whether the JSON holds it as a signed or an unsigned integer; negative numbers,
  // fractions and null give nothing.
  auto count = [&](std::string_view key) -> std::optional<uint64_t> {
    auto it = progress.find(key);
    if (it == progress.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
  };
  auto done = count("done");
  auto total = count("total");
  // The slices are shown only when both counts are known and the total is not 0. With id "r7", 3
  // of 8 and status "paused" the line reads "autopilot r7 · 3/8 slices · paused"; the status
  // "active" is left out as the normal case.
  if (done && total && *total != 0) slices = fmt::format(" · {}/{} slices", *done, *total);
  std::string status = vn::json_opt_string(progress, "status").value_or("");
  std::string tail = status.empty() || status == "active" ? std::string() : fmt::format(" · {}", status);
  return fmt::format("autopilot {}{}{}", id, slices, tail);
}

}  // namespace vendrel::agents::context
