// The end of an engine run: forgetting it, merging its lane, notifying, the report to the bot and
// the one continuation; and the account fail-over of a bot turn.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/autopilot.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/notify.hpp"
#include "vendrel/view/watch.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vn_base/text.hpp"
#include "vn_engine/client.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/commits.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

// Counted in characters by last_chars, not in bytes. The cut keeps the tail of the engine's text,
// since the final message stands at its end.
constexpr size_t kFinalChars = 2000;

// A missing key, a body that is no object and a value that is no string all give the empty string,
// so a caller cannot tell absent from empty here.
std::string text_of(const vn::Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts. The number 1, the string "true" and a missing key all read as false.
bool flag_of(const vn::Json& body, std::string_view key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Takes whole numbers of zero or more, whether the JSON library holds them as signed or unsigned:
// 5 gives 5, while -1, 3.0 and "3" give none. The signed case needs its own check, because a plain
// cast would turn -1 into a huge count.
std::optional<uint64_t> count_of(const vn::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const auto v = it->get<int64_t>();
  return v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
}

// The one format of a changed file, shared by the continuation prompts (joined by commas) and the
// bot's report (one per line).
std::string change_line(const vn_git::Change& c) {
  return fmt::format("{} {} +{} -{}", c.status, c.path.label(), c.added, c.deleted);
}

// The changed files for the continuation prompts: "none", or the change lines joined by ", ".
std::string file_list(const std::vector<vn_git::Change>& changes) {
  // The prompts put this straight into a sentence ("Changes already in this worktree: none."), so
  // an empty list needs a word of its own.
  if (changes.empty()) return "none";
  std::vector<std::string> lines;
  for (const auto& c : changes) lines.push_back(change_line(c));
  return fmt::format("{}", fmt::join(lines, ", "));
}

// What the background part of a run's end found.
struct EndWork {
  // None when the run had no lane of its own to merge. A merge that was tried and failed is
  // present, with `merged` false and its error set.
  std::optional<LaneMerge> lane;
  std::optional<std::vector<vn_git::Change>> changes;
  // The companion tool's record of an autopilot run, when one was found.
  std::optional<vn::Json> autopilot_record;
};

// Where an autopilot run's record is looked for: the run's folder and start.
struct AutopilotLookup {
  // Empty for a main run whose session is no longer in the store.
  fs::path folder;
  // Stays 0 when the run's record has no numeric "started_at".
  double start = 0;
};

// Everything the end of one run needs, gathered by finish_engine_run and moved into the
// main-thread callback. By then the run is gone from the live maps, so the later steps work from
// this copy.
struct Ending {
  int64_t session = 0;
  int64_t message = 0;
  std::expected<std::string, std::string> outcome;
  // Either this is true or the run was found among the parallel runs, never both. Only a main run
  // is continued after a time limit.
  bool main = false;
  // Shared ownership keeps the lane's branch and folder readable after its entry has left
  // parallel_runs.
  std::shared_ptr<ParallelRun> lane;
  // A copy of the run's record. Later update_run_record calls do not reach it, so a change that a
  // continuation must see has to be written here too. Without a body no continuation is tried.
  std::optional<vn::Json> body;
  // Set exactly when the record has the autopilot flag, so its presence also marks the run as an
  // autopilot run.
  std::optional<std::string> autopilot_line;
};

// The text begins with a line break because report_text puts it right behind the outcome sentence,
// with no separator of its own.
std::string lane_note(const LaneMerge& merge, const ParallelRun& lane) {
  if (merge.merged) return "\nIts changes were applied to the session worktree and its worktree removed.";
  return fmt::format(
      "\nIts changes could NOT be applied to the session worktree ({}). They stay on branch {} in {}: tell "
      "the "
      "user, and merge them by delegating if they want.",
      merge.error, lane.branch, lane.folder.string());
}

// Starts the run again with a prefix before its prompt; `then` gets the new run's message or the
// error.
void continue_run(view::AppView& v, const Ending& e, std::string prompt, std::string reason,
                  vn_ui::Context& cx, StartDone then) {
  // The body must be present; finish_on_main checks that before it takes either continuation path.
  const vn::Json& body = *e.body;
  RunOptions options;
  // Autopilot mode goes along, and when the body still describes an active autopilot run, so do
  // that run's id and start. This reads the body as land_autopilot_result left it, so that step
  // has to come first.
  options.autopilot = flag_of(body, "autopilot");
  if (auto active = agents::autopilot::active_autopilot_run(body))
    options.continuation = std::pair{active->id, active->started};
  // Engine and model are those of the ended run. The result arrives later through `then`, so
  // callers move what they still need into that callback.
  start_engine_run(v, e.session, text_of(body, "engine"), text_of(body, "model"), prompt, reason,
                   std::move(options), cx, std::move(then));
}

// The autopilot result: the final object replaces the watch's progress.
void land_autopilot_result(view::AppView& v, Ending& e, const EndWork& work) {
  // Without a tool record the line keeps the "no autopilot run was started" that finish_engine_run
  // gave it.
  if (!e.autopilot_line || !work.autopilot_record) return;
  vn::Json final_object;
  update_run_record(v, e.message, [&](vn::Json& body) {
    if (!body.is_object()) return false;
    // Copied before the field is overwritten: the progress counts are taken from this earlier
    // object, not from the tool's record.
    const vn::Json earlier = body.contains("autopilot_run") ? body["autopilot_run"] : vn::Json();
    final_object = final_autopilot_object(*work.autopilot_record, earlier);
    body["autopilot_run"] = final_object;
    return true;
  });
  // Still null when the update did not get as far as building the object. The line and the body
  // then stay as they were.
  if (!final_object.is_null()) {
    e.autopilot_line = autopilot_line(final_object);
    // A continuation reads the run as its end left it.
    if (e.body && e.body->is_object()) (*e.body)["autopilot_run"] = std::move(final_object);
  }
}

// The lane's merge: its event and record; the note for the bot's report (empty without a lane).
std::string land_lane(view::AppView& v, const Ending& e, const EndWork& work, vn_ui::Context& cx) {
  // A lane the run does not own was never merged, so it leaves no event, no record change and no
  // note.
  if (!work.lane || !e.lane) return {};
  if (work.lane->merged) {
    save_event(v, e.session, "done", fmt::format("Parallel run merged into the session ({})", e.lane->branch), cx);
    update_run_record(v, e.message, [](vn::Json& body) {
      body["lane_merged"] = true;
      return true;
    });
  } else {
    // A failed merge is an event of its own. The run's outcome is judged apart from it, so a run
    // can finish well and still have its lane kept.
    save_event(v, e.session, "error", fmt::format("Parallel run could not be merged: kept on {}", e.lane->branch),
               cx);
    // The card reads "kept" with the reason, not "done": the work is on the lane's branch only.
    update_run_record(v, e.message, [&](vn::Json& body) {
      body["lane_error"] = run_error_line(work.lane->error);
      return true;
    });
  }
  return lane_note(*work.lane, *e.lane);
}

// The desktop notification of the run's end, under the session's name.
void notify_run_end(const view::AppView& v, const Ending& e) {
  auto& store = v.core.store;
  auto s = store.session(e.session);
  // The session may have been removed while the background work ran; there is then no name to
  // notify under.
  if (!s) return;
  const std::string engine = e.body ? text_of(*e.body, "engine") : std::string();
  std::string text;
  // Failure comes first: a failed autopilot run is announced with its error, not with its
  // autopilot line.
  if (!e.outcome) {
    text = fmt::format("{} failed: {}", engine, e.outcome.error());
  } else if (e.autopilot_line) {
    text = fmt::format("{}: {}", engine, *e.autopilot_line);
  } else {
    text = fmt::format("{} finished", engine);
  }
  view::notify::post_notification(store, e.session, s->name, text);
}

// What the bot is told of the run.
RunReport run_report(const view::AppView& v, const Ending& e, std::string lane_text) {
  RunReport report{.outcome = e.outcome};
  if (e.body) {
    report.engine = text_of(*e.body, "engine");
    report.model = text_of(*e.body, "model");
    report.final_text = last_chars(text_of(*e.body, "text"), kFinalChars);
  }
  report.lane_note = std::move(lane_text);
  if (e.autopilot_line) {
    // Looks for the word in the finished line, such as "autopilot blocked (2/5 slices): ...", so
    // the wording in autopilot_line and this test must change together.
    report.autopilot_note =
        e.autopilot_line->find("blocked") != std::string::npos
            ? fmt::format("\nScaffex: {}. Put the blocked reason under Needs you.", *e.autopilot_line)
            : fmt::format("\nScaffex: {}.", *e.autopilot_line);
  }
  // These are the session's changes from the panel, not just this run's. finish_on_main therefore
  // lands the fresh list before it builds the report.
  if (auto it = v.panels.session_changes.find(e.session); it != v.panels.session_changes.end())
    report.changes = it->second;
  return report;
}

// A run that failed for its account ("limit" or "login") continues once on the next account
// with quota; the bot then hears of it only when that start fails. False when the run does not
// continue (no account left, or it already was the failover): `report` then says why.
bool continue_on_next_account(view::AppView& v, const Ending& e, const std::string& failure,
                              std::optional<int64_t> failed_account, RunReport& report, vn_ui::Context& cx) {
  const vn::Json& body = *e.body;
  auto known = std::ranges::find_if(v.core.known_engines,
                                    [&](const auto& k) { return k.spec.name == text_of(body, "engine"); });
  // An engine that is no longer known has no account kind to pick from; the report then goes out
  // without an account note.
  if (known == v.core.known_engines.end()) return false;
  // With a known failed account the search is for the one after it; otherwise any usable account
  // of the engine's kind will do.
  auto pick = failed_account ? agents::accounts::pick_next_account(
                                   v.core.store, account_kind_of(known->spec), *failed_account)
                             : agents::accounts::pick_account(v.core.store, account_kind_of(known->spec));
  const bool limit = failure == "limit";
  // Two tenses of the same fact: the past one goes into the prompt for the engine, the present one
  // into the reason shown to the user.
  const std::string_view phrase_a = limit ? "ran out of quota" : "was not logged in";
  const std::string_view phrase_b = limit ? "is out of quota" : "is not logged in";
  if (const auto* refusal = std::get_if<agents::accounts::Refusal>(&pick)) {
    report.account_note =
        fmt::format("\n\n{} Tell the user; delegate to another engine only if one is available.", refusal->text);
    return false;
  }
  const auto* chosen = std::get_if<vn_core::accounts::Account>(&pick);
  if (!chosen) return false;
  // Ends the chain after one switch. A run on account A fails and continues on B with "failover"
  // set; when B fails too, this flag stops a third start. A refusal is handled before it, so its
  // text wins when both apply.
  if (flag_of(body, "failover")) {
    report.account_note =
        "\n\nThe run also failed on the next account; tell the user to check Settings \xE2\x86\x92 "
        "Accounts.";
    return false;
  }
  const std::string account = text_of(body, "account");
  // Built while `report` still holds its changes; the callback below takes the report over.
  std::string prompt = fmt::format(
      "[vendrel] This continues a run that stopped because account {} {}. Changes already in this "
      "worktree: {}. Check them, then finish the task.\n\n{}",
      account, phrase_a, file_list(report.changes), text_of(body, "prompt"));
  std::string reason = fmt::format("Account {} {}; continuing on {}", account, phrase_b, chosen->label);
  // Carried over to the new run so that switching accounts does not earn a second time-limit
  // continuation: a run that was already continued once stays marked as such.
  const bool continued = flag_of(body, "continued");
  continue_run(v, e, std::move(prompt), reason, cx,
               [reason, continued, report = std::move(report), label = chosen->label, session = e.session](
                   view::AppView& view, StartResult next, vn_ui::Context& c) mutable {
                 // `next` holds the new run's message, so both flags land on the new record and
                 // not on the ended one.
                 if (next) {
                   update_run_record(view, *next, [&](vn::Json& b) {
                     b["failover"] = true;
                     if (continued) b["continued"] = true;
                     return true;
                   });
                   add_system_message(view, session, fmt::format("{}.", reason), c);
                   return;
                 }
                 // The start failed, so the bot gets the report after all, with this reason added
                 // to it.
                 report.account_note =
                     fmt::format("\n\nTarrowind could not continue on account {}: {}", label, next.error());
                 start_bot_turn(view, session, report_text(report), {}, false, c);
               });
  // True means only that a start was asked for. The callback owns the report from here on, so the
  // caller must return without using it.
  return true;
}

// A main run stopped at its time limit continues once; the bot hears of it only when that start
// fails.
void continue_after_time_limit(view::AppView& v, const Ending& e, RunReport report, vn_ui::Context& cx) {
  // The new engine run gets the whole task again behind this preface, along with the files already
  // changed, so that it checks the earlier work and goes on from there.
  std::string prompt = fmt::format(
      "[vendrel] This continues a run that stopped at its time limit. Changes already in this worktree: "
      "{}. "
      "Check them, then finish the task.\n\n{}",
      file_list(report.changes), text_of(*e.body, "prompt"));
  continue_run(v, e, std::move(prompt), "The previous run hit its time limit; continuing", cx,
               [report = std::move(report), session = e.session, message = e.message](
                   view::AppView& view, StartResult next, vn_ui::Context& c) mutable {
                 // Two different records are marked: the new run's through `next`, and the ended
                 // run's through `message`.
                 if (next) {
                   mark_run_continued(view, *next);
                   mark_run_continued_by_app(view, message);
                   add_system_message(view, session, "Engine hit its time limit; Tarrowind continued it once.", c);
                   return;
                 }
                 save_event(view, session, "error", fmt::format("Could not continue the run: {}", next.error()), c);
                 start_bot_turn(view, session, report_text(report), {}, false, c);
               });
}

// The main-thread half of a run's end. The order matters: the autopilot result lands before the
// notification and the report read its line, the session's changes land before run_report reads
// them, and the record is closed before a continuation or a bot turn starts. Exactly one of the
// two follows: a continuation, whose callback tells the bot if the start fails, or the bot's
// report at the end.
void finish_on_main(view::AppView& v, Ending e, EndWork work, vn_ui::Context& cx) {
  auto& store = v.core.store;
  const bool finished = e.outcome.has_value();
  land_autopilot_result(v, e, work);
  std::string lane_text = land_lane(v, e, work, cx);
  view::land_session_changes(v, e.session, std::move(work.changes));
  v.runs.run_activity.erase(e.message);
  std::optional<std::string> failure;
  std::optional<int64_t> run_account;
  // The id is copied before the entry is erased, which ends the iterator. The entry goes on
  // success too, but only a failed run has its error classified, and one with no recorded account
  // is not classified at all.
  if (auto account = v.runs.run_accounts.find(e.message); account != v.runs.run_accounts.end()) {
    const int64_t id = account->second;
    run_account = id;
    v.runs.run_accounts.erase(account);
    if (!finished) failure = agents::accounts::classify_engine_error(store, id, e.outcome.error());
  }
  const std::string note = finished ? fmt::format("Engine finished ({})", *e.outcome)
                                    : fmt::format("Engine failed: {}", e.outcome.error());
  notify_run_end(v, e);
  // finish_engine_run has already removed this run, so what is found here is another run of the
  // session, possibly one begun during the background work. The session then keeps its status: a
  // lane that fails beside a working main run does not turn the session to failed.
  const bool still_running = v.runs.engine_clients.contains(e.session) ||
                             std::ranges::any_of(v.runs.parallel_runs, [&](const auto& p) {
                               // The map may hold an empty pointer, hence the check before the
                               // session is compared.
                               return p.second && p.second->session == e.session;
                             });
  if (!still_running)
    save_status(v, e.session, finished ? SessionStatus::Ready : SessionStatus::Failed, cx);
  save_event(v, e.session, finished ? "done" : "error", note, cx);
  update_run_record(v, e.message, [&](vn::Json& body) {
    if (finished)
      body["status"] = run_status::kDone;
    else
      end_unfinished_run(body, e.outcome.error(), step_end::kFailed);
    body["ended"] = now_secs();
    return true;
  });
  RunReport report = run_report(v, e, std::move(lane_text));

  // At most one continuation.
  if (failure && e.body) {
    // On false the report may have gained an account note, and control falls through to the bot
    // turn below.
    if (continue_on_next_account(v, e, *failure, run_account, report, cx)) return;
  } else if (!failure && e.main && !finished &&
             e.outcome.error().find("session/prompt: timed out") != std::string::npos && e.body &&
             !flag_of(*e.body, "continued")) {
    // Reached only by a main run whose error carries the engine client's timeout text and that was
    // not continued before. A parallel run that times out goes to the bot like other failures.
    continue_after_time_limit(v, e, std::move(report), cx);
    return;
  }
  start_bot_turn(v, e.session, report_text(report), {}, false, cx);
}

}  // namespace

// Walks back over UTF-8 and counts only bytes that begin a character, so the cut never splits one.
// For the bytes 61 C3 A9 62 and a count of 2, it counts 62, passes over A9 as a continuation byte,
// counts C3 and stops there, returning C3 A9 62. A text with fewer characters comes back whole.
std::string last_chars(std::string_view text, size_t count) {
  size_t i = text.size();
  for (size_t seen = 0; i > 0;) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++seen == count) break;
  }
  return std::string(text.substr(i));
}

// The notes in the report bring their own leading line breaks, so an empty one leaves no gap in
// the text.
std::string report_text(const RunReport& r) {
  const std::string outcome =
      r.outcome ? fmt::format("finished ({})", *r.outcome) : fmt::format("failed: {}", r.outcome.error());
  uint64_t added = 0;
  uint64_t deleted = 0;
  std::vector<std::string> lines;
  for (const auto& c : r.changes) {
    added += c.added;
    deleted += c.deleted;
    lines.push_back(change_line(c));
  }
  const std::string files = lines.empty() ? std::string() : fmt::format("\n{}", fmt::join(lines, "\n"));
  // Trimming only decides whether there is anything to show; a text that is not blank goes in with
  // its spacing unchanged.
  const std::string final_text = vn::trim(r.final_text).empty() ? std::string("(none)") : r.final_text;
  return fmt::format(
      "[vendrel] Engine report for this session ({} \xC2\xB7 {}): {}.{}{}\nFiles changed in the session: {} "
      "(+{} "
      "-{}){}\nEngine's final message:\n{}{}\n\nSummarise this for the user in a few sentences.",
      r.engine, r.model, outcome, r.lane_note, r.autopilot_note, r.changes.size(), added, deleted, files,
      final_text, r.account_note);
}

// Joins two sources: id, status and reason come from the tool's record, the counts from the
// progress seen during the run. All five keys are always written, with null for an unknown id,
// reason or count.
vn::Json final_autopilot_object(const vn::Json& record, const vn::Json& earlier) {
  vn::Json out = vn::Json::object();
  out["id"] = record.is_object() && record.contains("id") ? record["id"] : vn::Json(nullptr);
  const std::string status = text_of(record, "status");
  out["status"] = status;
  out["reason"] = record.is_object() && record.contains("reason") ? record["reason"] : vn::Json(nullptr);
  auto done = count_of(earlier, "done");
  // Progress seen last may lag behind the end, so a done run counts as complete. With 3 of 5 seen
  // earlier, "done" gives 5 of 5, while "blocked" keeps 3 of 5. Without a known total, the done
  // count becomes null as well.
  if (status == "done") done = count_of(earlier, "total");
  out["done"] = done ? vn::Json(*done) : vn::Json(nullptr);
  auto total = count_of(earlier, "total");
  out["total"] = total ? vn::Json(*total) : vn::Json(nullptr);
  return out;
}

std::string autopilot_line(const vn::Json& o) {
  auto done = count_of(o, "done");
  auto total = count_of(o, "total");
  // Shown only when both counts are known and the total is not zero: 0 of 5 gives " (0/5 slices)",
  // 0 of 0 gives nothing.
  const std::string slices =
      done && total && *total != 0 ? fmt::format(" ({}/{} slices)", *done, *total) : std::string();
  const std::string status = text_of(o, "status");
  if (status == "blocked") return fmt::format("autopilot blocked{}: {}", slices, text_of(o, "reason"));
  // The engine has ended by the time this is written, so a record that still says active means the
  // work was left open.
  if (status == "active")
    return fmt::format("autopilot stopped before the end{}; the run is still open", slices);
  if (status == "done") return fmt::format("autopilot done{}", slices);
  return fmt::format("autopilot {}{}", status, slices);
}

// Brings a lane over in two steps, first its commits and then its uncommitted work, and removes
// its worktree only after both succeed. Each failure returns early with `merged` false and the
// reason, leaving the lane's folder and branch in place for lane_note to point to.
LaneMerge merge_lane(const fs::path& session_worktree, const ParallelRun& lane) {
  LaneMerge out;
  auto merged = vn_git::merge_commits(session_worktree, lane.branch);
  if (!merged) {
    out.error = merged.error().message();
    return out;
  }
  // The lane's uncommitted work as git's bytes: names and contents that are not UTF-8 arrive
  // unchanged.
  auto patch = vn_git::worktree_patch(lane.folder);
  if (!patch) {
    out.error = patch.error().message();
    return out;
  }
  if (auto applied = vn_git::apply_patch(session_worktree, *patch); !applied) {
    // Each conflicted file gets back what it held before the apply.
    std::vector<std::string> conflicted;
    for (const auto& path : vn_git::keep_ours(session_worktree)) conflicted.push_back(path.label());
    std::string what;
    // Says how far the merge got. With two commits merged and a conflict in a.txt, the error reads
    // "its 2 commit(s) were merged, its uncommitted changes were applied except a.txt: " and then
    // git's message.
    if (*merged > 0) what = fmt::format("its {} commit(s) were merged, ", *merged);
    // A failed apply with no conflicted file is taken as a patch that was refused as a whole.
    if (conflicted.empty()) {
      what += "none of its uncommitted changes were applied";
    } else {
      what += fmt::format("its uncommitted changes were applied except {}", fmt::join(conflicted, ", "));
    }
    out.error = fmt::format("{}: {}", what, applied.error().message());
    return out;
  }
  (void)vn_git::remove_worktree(lane.repo, lane.folder, lane.branch);
  // Set whatever the removal returned: the work is in the session worktree by now, and a leftover
  // folder does not undo that.
  out.merged = true;
  return out;
}

// The main-thread entry: it takes the run out of the live maps, hands the git work to the
// background and leaves the rest to finish_on_main. A run found in neither map is ignored, so a
// second call for the same run does nothing.
void finish_engine_run(view::AppView& v, int64_t session, int64_t message,
                       std::expected<std::string, std::string> outcome, vn_ui::Context& cx) {
  auto& store = v.core.store;
  Ending e{.session = session, .message = message, .outcome = std::move(outcome)};
  // Parallel runs are keyed by message, main runs by session. The message comparison keeps a late
  // end of an older main run from closing the session's newer one.
  if (auto it = v.runs.parallel_runs.find(message); it != v.runs.parallel_runs.end()) {
    e.lane = it->second;
    v.runs.parallel_runs.erase(it);
  } else if (auto main = v.runs.main_runs.find(session);
             main != v.runs.main_runs.end() && main->second == message) {
    e.main = true;
  } else {
    return;
  }
  // The live copy is stored and forgotten; from here on the message is read from the store.
  e.body = release_run_record(v, message);
  // No live copy was held, so the stored record serves instead.
  if (!e.body) e.body = run_record(v, message);
  auto s = store.session(session);
  fs::path worktree = s ? s->worktree : fs::path();
  std::optional<AutopilotLookup> autopilot;
  if (e.body && flag_of(*e.body, "autopilot")) {
    // Stays so unless the end work finds the tool's record of the run.
    e.autopilot_line = "no autopilot run was started";
    autopilot = AutopilotLookup{.folder = e.main ? worktree : (e.lane ? e.lane->folder : fs::path()),
                                .start = vn::json_opt_number(*e.body, "started_at").value_or(0.0)};
  }
  const std::string base = s ? s->base : std::string();
  // Cleared before the background work starts, not after it: these entries are keyed by session,
  // and a later erase could remove those of a new main run begun in the meantime.
  if (e.main) {
    v.runs.main_runs.erase(session);
    v.runs.run_sessions.erase(session);
    v.runs.engine_clients.erase(session);
  }
  // This run's waiting approvals; those of the session's other runs keep waiting.
  expire_approvals(v, message, cx);
  // Only a lane the run owns is merged. It is copied by value, so the background thread does not
  // share the object with the main thread.
  const bool merge = e.lane && e.lane->own;
  std::optional<ParallelRun> lane = merge ? std::optional<ParallelRun>(*e.lane) : std::nullopt;
  // The lane merge and the changed files run git: off the main thread.
  auto done =
      cx.on_main(&v, [e = std::move(e)](view::AppView& view, EndWork work, vn_ui::Context& c) mutable {
        finish_on_main(view, std::move(e), std::move(work), c);
      });
  // The worker captures plain copies and touches neither the view nor the store. They had to be
  // taken earlier, since `e` has been moved into the callback by now.
  cx.spawn_background(
      [worktree, base, lane, autopilot]() {
        EndWork work;
        if (autopilot)
          work.autopilot_record = agents::autopilot::find_autopilot_run(agents::autopilot::state_dir(),
                                                                        autopilot->folder, autopilot->start);
        // The merge comes before the changed files are read, so that the list includes what the
        // lane brought in.
        if (lane) work.lane = merge_lane(worktree, *lane);
        work.changes = view::read_session_changes(worktree, base);
        return work;
      },
      [done = std::move(done)](EndWork work) mutable { done(std::move(work)); });
}

// Handles a bot turn that ended with a failure: it repeats the turn's text and images on another
// account, or tells the user why it cannot.
void fail_over_bot_account(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto& store = v.core.store;
  auto it = v.bots.bot_turns.find(session);
  if (it == v.bots.bot_turns.end()) return;
  // Taken out of the map before another turn starts for the same session; the local pointer keeps
  // the text and images alive for the retry.
  std::shared_ptr<BotTurnRecord> record = std::move(it->second);
  v.bots.bot_turns.erase(it);
  if (!record || !record->failure) return;
  // This failure is not the account's: the turn is repeated at once, with no account picked and no
  // message shown.
  if (*record->failure == "resume") {
    start_bot_turn(v, session, record->text, record->images, true, cx);
    return;
  }
  const std::string_view phrase_b = *record->failure == "limit" ? "is out of quota" : "is not logged in";
  const std::string failed = record->account ? agents::accounts::account_label(store, *record->account) : "";
  auto pick = record->account ? agents::accounts::pick_next_account(store, "claude", *record->account)
                              : agents::accounts::pick_account(store, "claude");
  // A refusal has two wordings: the full text for the chat and the shorter cause for the event.
  if (const auto* refusal = std::get_if<agents::accounts::Refusal>(&pick)) {
    add_system_message(v, session, refusal->text, cx);
    save_event(v, session, "error", refusal->cause, cx);
    return;
  }
  const auto* chosen = std::get_if<vn_core::accounts::Account>(&pick);
  // Picking the account that just failed does not count as a way out; retrying on it could fail
  // the same way again and again.
  if (chosen && (!record->account || chosen->id != *record->account)) {
    add_system_message(v, session, fmt::format("Account {} {}; retrying on {}.", failed, phrase_b, chosen->label),
                       cx);
    start_bot_turn(v, session, record->text, record->images, true, cx);
    return;
  }
  // Reached when the pick gave no account or only the failed one.
  add_system_message(
      v, session,
      fmt::format("Account {} {} and no other account can take over. Type /accounts.", failed, phrase_b), cx);
  save_event(v, session, "error", fmt::format("Account {} {}", failed, phrase_b), cx);
}

}  // namespace vendrel::agents
