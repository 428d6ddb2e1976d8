// The inside of an engine run's card, drawn from the stored run record: header with status and
// time, notes, the latest steps (each unfolds to its diff or the advisor's answer), images the
// run named, and the engine's report folded behind one line.
#include <fmt/format.h>

#include <ctime>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/autopilot.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/terminal/terminal.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::conversation {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;


// Returns a pointer into o, valid only while o lives and is not changed. Null means o is not an
// object or lacks the key; a key holding a JSON null still gives a non-null pointer, so callers
// check the type as well.
const vn::Json* member(const vn::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// The run's job stops waiting for the engine's background work at its next tick (nothing when
// the run is no longer tracked).
void on_stop_click(view::AppView& v, int64_t message, vn_ui::Context& cx) {
  if (auto it = v.runs.run_activity.find(message); it != v.runs.run_activity.end() && it->second) {
    it->second->stop_waiting = true;
  }
  cx.notify();
}

// Opens (or shows again) the session's shell pane; an error is dropped.
void on_terminal_click(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  (void)terminal::open_shell_pane(v, session, cx);
  cx.notify();
}

// std::time reports failure as -1, which the lower bound turns into 0.
int64_t unix_now() {
  return std::max<int64_t>(static_cast<int64_t>(std::time(nullptr)), 0);
}

// The first diff of a step, when it has a non-empty list of them.
const vn::Json* first_diff(const vn::Json& step) {
  const vn::Json* d = member(step, "diffs");
  if (!d || !d->is_array() || d->empty()) return nullptr;
  // Later diffs of the same step are not drawn: both the line counts and the preview in
  // step_element come from this one.
  return &d->front();
}

// Draws one step: a head line with label, text and change counts, and below it the answer or diff
// once unfolded. The index i is the position among the visible steps and is part of the id that
// remembers the open state, so callers must pass the same i for the same step on each draw.
Element step_element(view::AppView& v, const vn_core::store::Message& m, const vn::Json& step, size_t i,
                     vn_ui::Context& cx) {
  const std::string id = fmt::format("step-{}-{}", m.id, i);
  const bool open = v.panels.expanded.contains(id);
  const StepLabel label = step_label(step);
  // A subagent's name takes the place of the title, matching step_label, which tests for a
  // subagent first as well.
  std::string body = vn::json_opt_string(step, "subagent").value_or(vn::json_string(step, "title"));
  auto head = div()
                  .flex_row()
                  .gap(8)
                  .min_w(0)
                  .child(text("\u23bf").flex_none().text_color(color::kDim))
                  .child(text(std::string(label.label)).flex_none().text_color(step_color(step)));
  if (open) {
    head.child(text(body).flex_1().min_w(0).text_color(color::kLabel));
  } else {
    const size_t nl = body.find('\n');
    // A closed step keeps to one line: the text "build\ntest" shows as "build" and an ellipsis.
    // truncate() then handles a first line too wide for the card.
    std::string first = nl == std::string::npos ? body : fmt::format("{} \u2026", body.substr(0, nl));
    head.child(text(std::move(first)).flex_1().min_w(0).truncate().text_color(color::kLabel));
  }
  const vn::Json* diff = first_diff(step);
  if (diff) {
    // The diff is computed on each draw, open or not, because the counts are part of the head
    // line. Three added lines and one removed show as +3 −1.
    const LineDiff d = line_diff(vn::json_string(*diff, "old_text"), vn::json_string(*diff, "new_text"));
    head.child(text(fmt::format("+{} \u2212{}", d.added.size(), d.removed.size())).flex_none().text_color(color::kDim));
  }
  // The handler sits on the column, not just on the head, so the unfolded content lies inside the
  // clickable area too.
  auto col = div().id(id).flex_col().cursor_pointer().on_click(cx.handler(&v, &toggle_expanded, id)).child(
      std::move(head));
  const auto answer = vn::json_opt_string(step, "answer");
  // An open step shows its answer whatever its kind. The hint in the other branch is for a closed
  // step of kind "advisor" that has an answer; a step recognised as Advisor by its title alone
  // gets no hint.
  if (open && answer) {
    col.child(
        div()
            .ml(20)
            .mt(4)
            .pl(10)
            .border_l(2)
            .border_color(color::kPurple)
            .font_family(vn_ui::kSystemUiFont)
            .text_size(13)
            .text_color(color::kSecondary)
            .child(view::markdown::render_markdown(*answer, fmt::format("adv-{}-{}", m.id, i))));
  } else if (vn::json_string(step, "kind") == "advisor" && answer) {
    col.child(text("answered \u00b7 click to read").pl(20).text_xs().text_color(color::kPurple));
  }
  if (open && diff) {
    col.child(div().pl(20).pt(4).child(
        render_diff_preview(vn::json_string(*diff, "path"), vn::json_string(*diff, "old_text"), vn::json_string(*diff, "new_text"), 40)));
  }
  return col;
}

}  // namespace

// Turns the stored status into the word and colour of the header. A "done" run with a lane_error
// must be tested before plain "done", or it would show as finished. Any status not listed, a
// missing one included, reads as running, which agrees with run_clock_running.
RunStatus run_status(const vn::Json& body) {
  const std::string s = vn::json_string(body, "status");
  if (s == "starting") return {"starting", color::kDim};
  if (s == "background") return {"background", color::kAmber};
  // A lane run whose changes could not be applied is not done: they wait on its branch.
  if (s == "done" && vn::json_opt_string(body, "lane_error")) return {"kept", color::kAmber};
  if (s == "done") return {"done", color::kGreen};
  if (s == "failed") return {"failed", color::kError};
  return {"running", color::kAccent};
}

// Chooses the short label, with the most specific test first: subagent, then the title "advisor",
// then the kind. A step titled "advisor" with kind "execute" is therefore Advisor and not Bash,
// and an unknown kind becomes Tool.
StepLabel step_label(const vn::Json& step) {
  if (vn::json_opt_string(step, "subagent")) return {"Agent", color::kPurple};
  if (vn::json_string(step, "title") == "advisor") return {"Advisor", color::kPurple};
  const std::string kind = vn::json_string(step, "kind");
  if (kind == "read" || kind == "search") return {"Read", color::kGreen};
  if (kind == "edit" || kind == "move" || kind == "delete") return {"Edit", color::kGreen};
  if (kind == "execute") return {"Bash", color::kGreen};
  if (kind == "fetch") return {"Fetch", color::kGreen};
  if (kind == "think") return {"Think", color::kDim};
  if (kind == "advisor") return {"Advisor", color::kPurple};
  return {"Tool", color::kGreen};
}

// The state outranks the type of step: only a completed step takes the colour of its label. A
// completed edit is green, the same edit is in the error colour once failed and in the accent
// colour while pending, and an unknown status is dim.
uint32_t step_color(const vn::Json& step) {
  const std::string s = vn::json_string(step, "status");
  if (s == "failed") return color::kError;
  if (s == "pending" || s == "in_progress") return color::kAccent;
  if (s == "completed") return step_label(step).color;
  return color::kDim;
}

// Returns pointers into body in stored order, so body must outlive the result and stay unchanged
// meanwhile. Filtering happens here, before anything is counted or numbered, so skipped entries
// affect neither the "earlier steps" count nor the step ids.
std::vector<const vn::Json*> visible_steps(const vn::Json& body) {
  std::vector<const vn::Json*> out;
  const vn::Json* steps = member(body, "steps");
  if (!steps || !steps->is_array()) return out;
  for (const auto& s : *steps) {
    const std::string title = vn::json_string(s, "title");
    // The first title has to match exactly, while the second may appear anywhere in the title, so
    // a prefixed tool name is skipped too.
    if (title == "ToolSearch" || title.find("ask_advisor") != std::string::npos) continue;
    out.push_back(&s);
  }
  return out;
}

// An integer end time stops the clock whatever the status says. Without one, every status but
// "done" and "failed" keeps it going, "background" included.
bool run_clock_running(const vn::Json& body) {
  const vn::Json* ended = member(body, "ended");
  if (ended && ended->is_number_integer()) return false;
  const std::string s = vn::json_string(body, "status");
  return s != "done" && s != "failed";
}

// Builds the tail that follows the status word, so it starts with its own separator. With created
// 100 and ended 160 it shows the label for 60 seconds; while the clock runs, now takes the place
// of ended. A run that is done or failed without an end time has no duration, but can still get a
// "continued" suffix.
std::string run_time_text(const vn::Json& body, int64_t created, int64_t now) {
  std::string t;
  const vn::Json* ended = member(body, "ended");
  if (ended && ended->is_number_integer()) {
    t = fmt::format(" \u00b7 {}", duration_label(ended->get<int64_t>() - created));
  } else if (run_clock_running(body)) {
    t = fmt::format(" \u00b7 {}", duration_label(std::max<int64_t>(now, 0) - created));
  }
  // This flag is tested first, so a run with both flags set shows just "continued".
  if (vn::json_opt_bool(body, "continued").value_or(false)) return fmt::format("{} \u00b7 continued", t);
  if (vn::json_opt_bool(body, "continued_by_app").value_or(false)) return fmt::format("{} \u00b7 time limit, continued below", t);
  return t;
}

// Builds the card from top to bottom: header, notes, error, lane, steps, images, report. Nothing
// is cached between draws; what is open comes from panels.expanded and the rest from the stored
// record and the entry.
Element render_run_steps(view::AppView& v, MessageEntry& entry, vn_ui::Context& cx) {
  const auto& m = entry.message;
  const vn::Json& b = m.body;
  const RunStatus status = run_status(b);
  // The raw word is kept beside the RunStatus because the two can differ: a "done" run may be
  // labelled "kept", and an unknown word is labelled "running". The tests below go by the raw
  // word.
  const std::string status_word = vn::json_string(b, "status");
  const std::string time = run_time_text(b, m.created, unix_now());

  auto header = div()
                    .flex_row()
                    .items_center()
                    .gap(8)
                    .font_mono()
                    .text_size(13)
                    .child(text("\u25cf").flex_none().text_color(status.color))
                    .child(text(view::engine_label(vn::json_string(b, "engine"), vn::json_string(b, "model")))
                               .min_w(0)
                               .truncate()
                               .font_semibold());
  if (vn::json_opt_bool(b, "autopilot").value_or(false)) {
    const vn::Json* run = member(b, "autopilot_run");
    // The flag can be set before a run object exists, and the badge then says it is starting.
    // is_run also guards each use of *run below.
    const bool is_run = run && run->is_object();
    const uint32_t badge = is_run && vn::json_string(*run, "status") == "blocked" ? color::kAmber : color::kPurple;
    header.child(
        text(is_run ? agents::context::autopilot_summary(*run) : std::string("autopilot \u00b7 starting"))
            .id(fmt::format("autopilot-{}", m.id))
            .flex_none()
            .px(6)
            .rounded(4)
            .text_xs()
            .text_color(badge)
            .bg(vn_ui::rgba(badge, 0.14f)));
  }
  header.child(vn_ui::spacer());
  std::string status_text = fmt::format("{}{}", status.label, time);
  if (status_word == "background") {
    const vn::Json* n = member(b, "background");
    // A JSON integer can be stored as unsigned or signed, so both are read. A negative, missing or
    // non-integer count leaves the plain status label in place.
    if (n && n->is_number_unsigned()) {
      status_text = fmt::format("{} in background{}", n->get<uint64_t>(), time);
    } else if (n && n->is_number_integer() && n->get<int64_t>() >= 0) {
      status_text = fmt::format("{} in background{}", n->get<int64_t>(), time);
    }
  }
  header.child(text(std::move(status_text))
                   .id(fmt::format("run-status-{}", m.id))
                   .flex_none()
                   .text_xs()
                   .text_color(status.color));
  // Offered only in the background state, since all the handler does is tell the run to stop
  // waiting for background work.
  if (status_word == "background") {
    header.child(text("stop")
                     .id(fmt::format("bg-stop-{}", m.id))
                     .flex_none()
                     .text_xs()
                     .text_color(color::kError)
                     .cursor_pointer()
                     .hover([](vn_ui::Style& s) { s.underline(); })
                     .on_click(cx.handler(&v, &on_stop_click, m.id)));
  }
  header.child(text("terminal \u2197")
                   .id(fmt::format("open-shell-{}", m.id))
                   .flex_none()
                   .text_xs()
                   .text_color(color::kDim)
                   .cursor_pointer()
                   .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                   .on_click(cx.handler(&v, &on_terminal_click, m.session_id)));

  auto col = div().flex_col().gap(4).child(std::move(header));

  // The notes that apply share one truncated line. A reason "slow" and an account "main" give
  // "slow  ·  account main"; with no notes there is no line at all.
  std::vector<std::string> notes;
  if (auto reason = vn::json_opt_string(b, "reason"); reason && !reason->empty()) notes.push_back(*reason);
  if (const vn::Json* run = member(b, "autopilot_run"); run && vn::json_string(*run, "status") == "blocked") {
    notes.push_back(fmt::format("blocked: {}", vn::json_string(*run, "reason")));
  }
  if (auto account = vn::json_opt_string(b, "account")) notes.push_back(fmt::format("account {}", *account));
  if (!notes.empty()) {
    std::string line;
    for (size_t i = 0; i < notes.size(); ++i) line += (i ? "  \u00b7  " : "") + notes[i];
    col.child(text(std::move(line)).id(fmt::format("run-notes-{}", m.id)).pl(20).text_xs().text_color(color::kDim).truncate());
  }

  // Why the run failed, and where a lane's unapplied work waits: one line each.
  if (auto error = vn::json_opt_string(b, "error"); error && !error->empty() && status_word == "failed") {
    col.child(text(*error).id(fmt::format("run-error-{}", m.id)).pl(20).text_xs().text_color(color::kError).truncate());
  }
  // Shown whenever the field is there, whatever the status, while run_status turns the label into
  // "kept" only for a "done" run.
  if (auto lane_error = vn::json_opt_string(b, "lane_error")) {
    col.child(text(fmt::format("kept on {}: {}", vn::json_string(b, "lane"), *lane_error))
                  .id(fmt::format("run-lane-{}", m.id))
                  .pl(20)
                  .text_xs()
                  .text_color(color::kAmber)
                  .truncate());
  }

  const auto steps = visible_steps(b);
  const std::string all_id = fmt::format("card-{}", m.id);
  // Nine steps hide the first three and draw the last six; six or fewer hide none. The size test
  // comes before the subtraction, which would otherwise wrap below zero. Once all_id is in the
  // expanded set, hidden is 0 and the "earlier steps" line goes away.
  const size_t hidden = steps.size() > 6 && !v.panels.expanded.contains(all_id) ? steps.size() - 6 : 0;
  auto list = div().flex_col().font_mono().text_size(12.5f);
  if (hidden > 0) {
    list.child(div()
                   .id(all_id)
                   .flex_row()
                   .gap(8)
                   .text_color(color::kDim)
                   .cursor_pointer()
                   .hover([](vn_ui::Style& s) { s.text_color(color::kSecondary); })
                   .on_click(cx.listener(&v, [all_id](view::AppView& self, const vn_ui::ClickEvent&, vn_ui::Context& lcx) {
                     // Unfolds for good: nothing folds the steps again.
                     self.panels.expanded.insert(all_id);
                     lcx.notify();
                   }))
                   .child(text("\u23bf"))
                   .child(text(fmt::format("\u2026 +{} earlier steps", hidden))));
  }
  // steps holds just the visible ones, so a run that has made only skipped calls still says it is
  // waiting. Any extra wait text from run_wait_text is added behind a separator.
  if (steps.empty() && (status_word == "running" || status_word == "starting")) {
    std::string waiting = "waiting for the engine\u2026";
    if (auto silent = agents::run_wait_text(v, m.id, m.created, unix_now()); !silent.empty())
      waiting = fmt::format("{} \u00b7 {}", waiting, silent);
    list.child(div()
                   .id(fmt::format("run-waiting-{}", m.id))
                   .flex_row()
                   .gap(8)
                   .text_color(color::kDim)
                   .child(text("\u23bf"))
                   .child(text(std::move(waiting))));
  }
  // The loop starts at hidden instead of renumbering from 0. With nine steps the folded card draws
  // 3 to 8, and those keep their numbers when 0 to 2 appear, so a step that was open stays open.
  for (size_t i = hidden; i < steps.size(); ++i) list.child(step_element(v, m, *steps[i], i, cx));
  col.child(div().pl(12).child(std::move(list)));

  if (!entry.images.empty()) col.child(div().pl(20).pt(4).child(render_image_strip(entry.images, m.id)));

  const std::string report = std::string(vn::trim(entry.text));
  if (!report.empty()) {
    const std::string report_id = fmt::format("report-{}", m.id);
    const bool open = v.panels.expanded.contains(report_id);
    // Counts the lines of the whole trimmed report, even when the opened text below is cut
    // shorter.
    const size_t lines = split_lines(report).size();
    col.child(div()
                  .id(report_id)
                  .pl(12)
                  .flex_row()
                  .gap(8)
                  .font_mono()
                  .text_size(12.5f)
                  .text_color(color::kDim)
                  .cursor_pointer()
                  .hover([](vn_ui::Style& s) { s.text_color(color::kSecondary); })
                  .on_click(cx.handler(&v, &toggle_expanded, report_id))
                  .child(text("\u23bf"))
                  .child(text(fmt::format("{} engine report \u00b7 {} line{}", open ? "\u25be" : "\u25b8", lines,
                                          lines == 1 ? "" : "s"))));
    if (open) {
      // Limits what is rendered to the first 4000 characters. The cut is made on the untrimmed
      // text, so leading blanks use up part of the limit, and the trim then cleans both ends of
      // the piece.
      const std::string shown(vn::trim(vn::take_chars(entry.text, 4000)));
      // Despite its name this is a strong pointer, held until the end of this block. weak_view
      // does the same cast in message_card.cpp but sits in an unnamed namespace there, so it
      // cannot be called from here.
      auto weak = std::static_pointer_cast<view::AppView>(v.weak_from_this().lock());
      col.child(
          div()
              .pl(20)
              .pt(4)
              .text_color(color::kSecondary)
              .child(view::markdown::render_blocks(entry.blocks(shown), fmt::format("eng-{}", m.id),
                                                           on_markdown_link(weak, m.session_id))));
    }
  }
  return col;
}

}  // namespace vendrel::conversation
