// The cards that ask the user to decide or act (approvals, pull-request confirmations, hand-overs
// to the live view, issues found in the browser) and the list of browser steps. Their buttons call
// the operations that own the decision; the card changes only when the message body does.
#include <fmt/format.h>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/project_trust.hpp"
#include "vendrel/browser/browser.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/pull_request.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::conversation {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;


// ---- operations of other modules, called by the buttons ----
// A failed answer (an approval that expired or was answered meanwhile, a card no longer waiting)
// is told in the conversation instead of being dropped.
void answer_approval_click(view::AppView& v, int64_t approval, std::string_view decision, vn_ui::Context& cx) {
  // The error is written to the session selected at the moment of the click, since this handler is
  // given only an approval id. With no session selected the condition fails and nothing is
  // written. On success the handler adds nothing of its own.
  if (auto r = agents::answer_approval(v, approval, decision, cx); !r && v.core.selected) {
    agents::add_system_message(v, *v.core.selected, r.error(), cx);
    cx.notify();
  }
}
// Works as answer_approval_click does, but the request is named by the id of the card's message,
// and one bool carries both answers.
void answer_pull_request_click(view::AppView& v, int64_t message, bool approve, vn_ui::Context& cx) {
  if (auto r = code::changes::answer_pull_request(v, message, approve, cx); !r && v.core.selected) {
    agents::add_system_message(v, *v.core.selected, r.error(), cx);
    cx.notify();
  }
}
// Here a returned value means failure and holds its text, the reverse of the result tested in the
// approval handler. The card passes its own session id, so the error lands in that conversation
// whatever is selected.
void send_issue_click_action(view::AppView& v, int64_t session_id, int64_t message_id, vn_ui::Context& cx) {
  if (auto failed = browser::send_issue_to_engine(v, session_id, message_id, cx)) {
    agents::add_system_message(v, session_id, *failed, cx);
  }
  // The redraw is asked for on success as well as on failure, so it stands outside the if.
  cx.notify();
}
void open_live_view_action(view::AppView& v, int64_t session_id, vn_ui::Context& cx) {
  if (auto failed = browser::open_live_view(v, session_id, cx)) agents::add_system_message(v, session_id, *failed, cx);
  cx.notify();
}
void close_live_view_action(view::AppView& v, int64_t session_id, vn_ui::Context& cx) {
  browser::close_live_view(v, session_id, true, cx);
}

// render_approval_card compares the status with "deny" and "always", two of the decision words
// sent by these three handlers. The third, "allow_once", has no case there and reads as plain
// "Approved". Changing a word here means checking that comparison too.
void on_approve_click(view::AppView& v, int64_t approval, vn_ui::Context& cx) {
  answer_approval_click(v, approval, "allow_once", cx);
}
void on_always_click(view::AppView& v, int64_t approval, vn_ui::Context& cx) {
  answer_approval_click(v, approval, "always", cx);
}
void on_deny_click(view::AppView& v, int64_t approval, vn_ui::Context& cx) {
  answer_approval_click(v, approval, "deny", cx);
}
void on_pr_approve_click(view::AppView& v, int64_t message, vn_ui::Context& cx) {
  answer_pull_request_click(v, message, true, cx);
}
void on_pr_deny_click(view::AppView& v, int64_t message, vn_ui::Context& cx) {
  answer_pull_request_click(v, message, false, cx);
}
// Shared by both buttons of the trust card: true comes from on_trust_click, false from
// on_without_click. As with approvals, an error goes to the selected session, and without one it
// is not shown.
void answer_trust_click(view::AppView& v, int64_t message, bool trusted, vn_ui::Context& cx) {
  if (auto r = agents::answer_project_trust(v, message, trusted, cx); !r && v.core.selected) {
    agents::add_system_message(v, *v.core.selected, r.error(), cx);
    cx.notify();
  }
}
void on_trust_click(view::AppView& v, int64_t message, vn_ui::Context& cx) {
  answer_trust_click(v, message, true, cx);
}
void on_without_click(view::AppView& v, int64_t message, vn_ui::Context& cx) {
  answer_trust_click(v, message, false, cx);
}
void on_send_issue_click(view::AppView& v, int64_t session, int64_t message, vn_ui::Context& cx) {
  send_issue_click_action(v, session, message, cx);
}
void on_open_live_view_click(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  open_live_view_action(v, session, cx);
  cx.notify();
}
void on_live_done_click(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  close_live_view_action(v, session, cx);
}


// Returns the button without a click handler; the caller chains on_click. The id has to differ
// between cards, which is why callers build it from the message id, as in "pr-yes-41".
Element primary_button(std::string_view id, std::string_view label) {
  return div()
      .id(id)
      .flex()
      .items_center()
      .justify_center()
      .h(32)
      .px(16)
      .rounded(8)
      .bg(color::kAccent)
      .text_color(color::kWindow)
      .font_semibold()
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.opacity(0.9f); })
      .child(text(std::string(label)));
}

// The quieter partner of primary_button, with a border in place of a fill. The approval card also
// uses it, with ids made from the approval id; the click handler is again left to the caller.
Element secondary_button(std::string_view id, std::string_view label) {
  return div()
      .id(id)
      .flex()
      .items_center()
      .justify_center()
      .h(32)
      .px(14)
      .rounded(8)
      .border_1()
      .border_color(color::kFieldBorder)
      .text_color(color::kText)
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
      .child(text(std::string(label)));
}

Element code_box(std::string line) {
  return div().py(8).px(10).rounded(6).bg(color::kWindow).font_mono().text_size(12.5f).child(text(std::move(line)));
}

// A command on a card, from its first line: empty runs counted, control characters shown, at most
// kCommandLinesShown lines until the user asks for all of it. An approval's lines are cut at
// kCommandLineChars characters; a trust card's are wrapped whole.
constexpr size_t kCommandLinesShown = 12;
// Counted in characters, not bytes, so a cut does not depend on how many bytes a character takes.
constexpr size_t kCommandLineChars = 300;
// Applies only to an approval's command shown whole: past this height the box scrolls inside
// itself instead of making the card longer.
constexpr float kCommandBoxHeight = 320;

// What shown_command hands to the cards: the text to draw, and the figures from which they decide
// whether a row with the toggle is needed and what it says.
struct ShownCommand {
  std::string text;
  // Lines of the command in all, and how many of them are not shown.
  size_t total = 0, hidden = 0;
  // Whether a line was cut.
  bool cut = false;
};

// Walks the entries of command_lines, where one entry may stand for several lines. With `all`
// false and 14 entries of one line each, the first 12 are joined, total is 14 and hidden is 2. A
// run of 5 empty lines takes one of the 12 places but adds 5 to the total. With `all` true nothing
// is hidden or cut, so hidden stays 0 and cut stays false.
ShownCommand shown_command(std::string_view command, bool all, bool cut_long) {
  const std::vector<CommandLine> lines = command_lines(command);
  ShownCommand out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Counted before the limit is checked, so the total covers shown and hidden lines alike.
    out.total += lines[i].lines;
    // The loop goes on past the limit instead of stopping, because the remaining entries still
    // have to be added to both counts.
    if (!all && i >= kCommandLinesShown) {
      out.hidden += lines[i].lines;
      continue;
    }
    // The break goes before each entry but the first, so the text never ends in an extra line
    // break of its own.
    if (i > 0) out.text += '\n';
    const size_t chars = vn::char_count(lines[i].text);
    // A line of exactly 300 characters stays whole. One of 350 keeps its first 300 and ends in "50
    // more characters".
    if (!all && cut_long && chars > kCommandLineChars) {
      out.text += vn::take_chars(lines[i].text, kCommandLineChars);
      out.text += fmt::format(" \u2026 {} more characters", chars - kCommandLineChars);
      // Kept apart from hidden: a command of one very long line hides no line, yet still needs the
      // toggle to be read in full.
      out.cut = true;
    } else {
      out.text += lines[i].text;
    }
  }
  return out;
}

// Shows all of a command or its first lines again; shown whole, the card is scrolled to the top
// of the list, so that the command is read from its first line.
void toggle_command(view::AppView& v, std::string id, int64_t message, vn_ui::Context& cx) {
  // The toggle comes first, so the test below sees the new state: the id is in the expanded set
  // only when the command has just been opened. Folding it again leaves the list where it is.
  toggle_expanded(v, id, cx);
  auto& st = v.panels.conversation;
  if (!st || !v.panels.expanded.contains(id)) return;
  // The binary search needs the ids in ascending order. It returns the first id not below the
  // message, so the equality test is what rules out a message that is not in the list. The
  // position found is used directly as the list's item index, so ids and list items must stay in
  // step.
  auto row = std::ranges::lower_bound(st->ids, message);
  if (row != st->ids.end() && *row == message) st->list.scroll_to_item(row - st->ids.begin());
}

// The row under a command shown in part, or shown whole after a click: how many lines are not
// shown, and the toggle ("{id}-hidden", "{id}-toggle").
Element command_more(view::AppView& v, const std::string& id, int64_t message, bool all, const ShownCommand& shown,
                     vn_ui::Context& cx) {
  // With 14 lines of which 2 are hidden, the row reads "2 more lines not shown" and then "Show all
  // 14 lines". When lines were only cut, hidden is 0 and the toggle stands alone. The same holds
  // once all is shown, where the label turns to "show less".
  auto more = div().flex_row().gap(8).items_center().text_xs().font_mono();
  if (shown.hidden > 0) {
    more.child(text(fmt::format("{} more {} not shown", shown.hidden, shown.hidden == 1 ? "line" : "lines"))
                   .id(fmt::format("{}-hidden", id))
                   .text_color(color::kAmber));
  }
  more.child(text(all ? std::string("\u25b4 show less")
                      : fmt::format("\u25b8 Show all {} {}", shown.total, shown.total == 1 ? "line" : "lines"))
                 .id(fmt::format("{}-toggle", id))
                 .text_color(color::kDim)
                 .cursor_pointer()
                 .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                 .on_click(cx.handler(&v, &toggle_command, id, message)));
  return more;
}

// The id made here has three uses: it names the box, it is the key in the expanded set, and it is
// what toggle_command adds or removes. The message id in it lets each card open and fold
// separately.
Element approval_command(view::AppView& v, const vn_core::store::Message& m, std::string_view command,
                         vn_ui::Context& cx) {
  const std::string id = fmt::format("approval-command-{}", m.id);
  const bool all = v.panels.expanded.contains(id);
  ShownCommand shown = shown_command(command, all, true);
  auto box = div()
                 .id(id)
                 .py(8)
                 .px(10)
                 .rounded(6)
                 .bg(color::kWindow)
                 .font_mono()
                 .text_size(12.5f)
                 .child(text(std::move(shown.text)).id(fmt::format("{}-text", id)));
  // Only the opened box is limited in height; the folded one is already held to twelve entries.
  if (all) box.max_h(kCommandBoxHeight).overflow_y_scroll();
  // The bare box is returned only when folded and complete. The test of `all` matters: an opened
  // command also has nothing hidden or cut, and without that test it would lose the toggle that
  // folds it again.
  if (!all && shown.hidden == 0 && !shown.cut) return box;
  return div().flex_col().gap(6).child(std::move(box)).child(command_more(v, id, m.id, all, shown, cx));
}

}  // namespace

// Everything drawn comes from the message body, apart from whether the command is opened, which
// the view keeps. The click handlers are bound to the approval id, while the command box and the
// outcome use the message id.
Element render_approval_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx) {
  const vn::Json& b = m.body;
  // Stays 0 when the body is not an object or its "approval_id" is missing or not an integer; the
  // card is drawn all the same.
  int64_t approval = 0;
  if (b.is_object()) {
    auto it = b.find("approval_id");
    if (it != b.end() && it->is_number_integer()) approval = it->get<int64_t>();
  }
  // A body without a status counts as pending and gets the buttons. The trust and hand-over cards
  // differ: they compare what json_string returns with "pending" directly.
  const std::string status = vn::json_opt_string(b, "status").value_or("pending");
  const bool pending = status == "pending";
  auto head = div().flex_row().gap(8).child(text("Approval needed").text_color(color::kAmber).font_semibold());
  if (vn::json_opt_bool(b, "ask_before").value_or(false)) {
    head.child(text("\u00b7 on this bot's Ask before list").text_color(color::kDim).font_weight(400));
  }
  // While pending, the left border is strong and the background tinted; once answered, the border
  // fades from 0.8 to 0.3 and the tint goes. The command box falls back to the body's "title" when
  // there is no "command".
  auto card = div()
                  .flex_col()
                  .py(6)
                  .pl(12)
                  .gap(8)
                  .border_l(2)
                  .border_color(vn_ui::rgba(color::kAmber, pending ? 0.8f : 0.3f))
                  .when(pending, [](vn_ui::Style& s) { s.bg(vn_ui::rgba(color::kAmber, 0.05f)); })
                  .child(std::move(head))
                  .child(approval_command(v, m, vn::json_opt_string(b, "command").value_or(vn::json_string(b, "title")), cx));
  if (b.is_object()) {
    auto diffs = b.find("diffs");
    // The array is checked for being non-empty because front() needs an element. Only the first
    // diff is previewed; further ones are not drawn.
    if (diffs != b.end() && diffs->is_array() && !diffs->empty()) {
      const vn::Json& d = diffs->front();
      card.child(render_diff_preview(vn::json_string(d, "path"), vn::json_string(d, "old_text"), vn::json_string(d, "new_text"), 8));
    }
  }
  // A request no standing rule can cover offers no "always": the card says why instead.
  const auto no_always = vn::json_opt_string(b, "no_always");
  // Shown only while the choice is open: once answered, there is no button left whose absence
  // needs a reason.
  if (pending && no_always) {
    card.child(text(*no_always).id(fmt::format("no-always-{}", approval)).text_color(color::kDim));
  }
  if (pending) {
    auto buttons = div()
                   .flex_row()
                   .gap(8)
                   .child(div()
                              .id(fmt::format("approve-{}", approval))
                              .flex()
                              .items_center()
                              .justify_center()
                              .h(32)
                              .px(14)
                              .rounded(7)
                              .bg(color::kText)
                              .text_color(color::kWindow)
                              .font_semibold()
                              .cursor_pointer()
                              .whitespace_nowrap()
                              .on_click(cx.handler(&v, &on_approve_click, approval))
                              .child(text("Approve")));
    // Only the standing answer is left out; Approve and Deny are offered in either case.
    if (!no_always) {
      buttons.child(secondary_button(fmt::format("always-{}", approval), "Always for this bot")
                        .on_click(cx.handler(&v, &on_always_click, approval)));
    }
    // Deny is added after the optional button, so the order is Approve, Always, Deny, or Approve,
    // Deny when there is a reason against "always".
    card.child(std::move(buttons).child(secondary_button(fmt::format("deny-{}", approval), "Deny")
                                            .on_click(cx.handler(&v, &on_deny_click, approval))));
  } else {
    // The starting text is also the fallback: "allow_once" and any other status not named below
    // read as "Approved". A new status that means something else needs its own branch.
    std::string outcome = "Approved";
    if (status == "deny") {
      outcome = "Denied";
    } else if (status == "always") {
      outcome = "Approved \u00b7 always for this bot";
    } else if (status == "expired") {
      outcome = "Expired: the engine stopped before a decision";
    }
    card.child(text(std::move(outcome)).id(fmt::format("approval-outcome-{}", m.id)).text_color(color::kLabel));
  }
  return card;
}

// The status is read twice, once for heading and tone and once for the row at the bottom. Both
// chains treat an unknown status as denied, so a new status has to be added to both.
Element render_pr_confirm_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx) {
  const vn::Json& b = m.body;
  const std::string status = vn::json_string(b, "status");
  // The heading tells where the request stands: only a pending card still asks for approval.
  const bool failed = status == "failed";
  // Only a failure turns the card red; pending, running, done and denied all keep the amber tone.
  const uint32_t tone = failed ? color::kError : color::kAmber;
  const std::string heading = status == "pending"                       ? "Approval needed"
                              : failed                                  ? "Pull request failed"
                              : status == "running" || status == "done" ? "Approved"
                                                                        : "Pull request denied";
  // The command line is display text built from the body: branch "fix-a" and base "main" give a
  // push of fix-a and a pull request against main. Approving passes on the message id, not this
  // text.
  auto card = div()
                  .flex_col()
                  .py(14)
                  .px(16)
                  .gap(10)
                  .rounded(10)
                  .border_1()
                  .border_color(vn_ui::rgba(tone, 0.35f))
                  .bg(vn_ui::rgba(tone, 0.05f))
                  .child(text(heading).id(fmt::format("pr-heading-{}", m.id)).text_color(tone).font_semibold())
                  .child(text("Push the branch and open a pull request.").text_color(color::kSecondary))
                  .child(code_box(fmt::format("git push -u origin {}  &&  gh pr create --base {} --fill",
                                              vn::json_string(b, "branch"), vn::json_string(b, "base"))));
  // The four outcome rows share one id, which cannot clash within a card because the branches
  // exclude each other.
  const std::string outcome_id = fmt::format("pr-outcome-{}", m.id);
  if (status == "pending") {
    card.child(div()
                   .flex_row()
                   .gap(8)
                   .child(primary_button(fmt::format("pr-yes-{}", m.id), "Approve")
                              .on_click(cx.handler(&v, &on_pr_approve_click, m.id)))
                   .child(secondary_button(fmt::format("pr-no-{}", m.id), "Deny")
                              .on_click(cx.handler(&v, &on_pr_deny_click, m.id))));
  } else if (status == "running") {
    card.child(text("Pushing and opening the pull request\u2026").id(outcome_id).text_color(color::kLabel));
  } else if (status == "done") {
    card.child(text(fmt::format("Pull request opened: {}", vn::json_string(b, "url"))).id(outcome_id).text_color(color::kGreen));
  } else if (status == "failed") {
    // An empty error is replaced by a word, so the row under the failed heading is never blank.
    std::string error = vn::json_string(b, "error");
    card.child(text(error.empty() ? std::string("failed") : error).id(outcome_id).text_color(color::kError));
  } else {
    card.child(text("Denied").id(outcome_id).text_color(color::kLabel));
  }
  return card;
}

namespace {

// A card that waits on the user: amber, its title over the question, dimmer once answered.
Element amber_card(std::string title, std::string question, bool pending) {
  // The callers append their own rows to the returned element, so title and question always come
  // first. Border and fill both fade when pending is false, the border from 0.35 to 0.15 and the
  // fill from 0.06 to 0.02.
  return div()
      .flex_col()
      .py(12)
      .px(14)
      .gap(10)
      .rounded(10)
      .border_1()
      .border_color(vn_ui::rgba(color::kAmber, pending ? 0.35f : 0.15f))
      .bg(vn_ui::rgba(color::kAmber, pending ? 0.06f : 0.02f))
      .child(text(std::move(title)).text_color(color::kAmber).font_semibold())
      .child(text(std::move(question)).text_color(color::kSecondary));
}

}  // namespace

// The lists of what was found are drawn in every state; the answer only replaces the buttons with
// an outcome line, so what was decided on stays readable.
Element render_trust_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx) {
  const vn::Json& b = m.body;
  const std::string status = vn::json_string(b, "status");
  const bool pending = status == "pending";
  auto card = amber_card(std::string(agents::kTrustTitle), std::string(agents::kTrustQuestion), pending);
  // Each thing found, under the heading of its kind.
  for (auto [key, label] : {std::pair{"hooks", "Hooks"}, {"servers", "MCP servers"}, {"others", "Also"}}) {
    // The key becomes a path into the body, so "hooks" is looked up as "/hooks".
    const vn::Json* list = vn::json_at(b, fmt::format("/{}", key));
    // A kind that is missing, is not a list or is empty gets no heading at all.
    if (!list || !list->is_array() || list->empty()) continue;
    // Each one from its first line, wrapped at the card's width (a long word too), runs of empty
    // lines counted as an approval's are: padding never pushes the start of a command away from
    // the buttons. A long one shows its first lines until the user asks for all of it.
    auto items = div().flex_col().gap(6).py(8).px(10).rounded(6).bg(color::kWindow).font_mono().text_size(12.5f);
    for (size_t i = 0; i < list->size(); ++i) {
      // get_ref below needs the entry to be a string, so others are skipped. The index still moves
      // on, and each remaining entry keeps the id of its place in the list.
      if (!(*list)[i].is_string()) continue;
      // Kind, message and index together make the key, as in "trust-hooks-41-0", so each entry
      // opens separately, even between cards with the same content.
      const std::string id = fmt::format("trust-{}-{}-{}", key, m.id, i);
      const bool all = v.panels.expanded.contains(id);
      // Long lines are not cut here, so `cut` stays false and the test below needs to look only at
      // hidden.
      ShownCommand shown = shown_command((*list)[i].get_ref<const std::string&>(), all, false);
      auto item = text(std::move(shown.text)).id(id).min_w(0);
      // An opened entry also has hidden at 0; testing `all` keeps its "show less" row.
      if (shown.hidden == 0 && !all) {
        items.child(std::move(item));
      } else {
        items.child(div().flex_col().gap(4).min_w(0).child(std::move(item)).child(
            command_more(v, id, m.id, all, shown, cx)));
      }
    }
    card.child(div()
                   .id(fmt::format("trust-{}-{}", key, m.id))
                   .flex_col()
                   .gap(4)
                   .child(text(label).text_xs().text_color(color::kLabel))
                   .child(std::move(items)));
  }
  if (pending) {
    card.child(div()
                   .flex_row()
                   .flex_wrap()
                   .gap(8)
                   .child(primary_button(fmt::format("trust-yes-{}", m.id), agents::kTrustButton)
                              .on_click(cx.handler(&v, &on_trust_click, m.id)))
                   .child(secondary_button(fmt::format("trust-no-{}", m.id), agents::kWithoutButton)
                              .on_click(cx.handler(&v, &on_without_click, m.id))));
  } else {
    // The expired text is the fallback for every status other than "trusted" and "without".
    std::string outcome = "Expired: Tarrowind restarted";
    if (status == "trusted") {
      outcome = "Trusted: engines use this repository's settings";
    } else if (status == "without") {
      outcome = "Engines run without this repository's settings";
    }
    card.child(text(std::move(outcome))
                   .id(fmt::format("trust-outcome-{}", m.id))
                   .text_xs()
                   .text_color(color::kLabel));
  }
  return card;
}

// Both buttons pass on the session id and not the message id: the live view is opened and closed
// for a session. The message id serves only to keep element ids distinct.
Element render_needs_hands_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx) {
  const vn::Json& b = m.body;
  const std::string status = vn::json_string(b, "status");
  const bool pending = status == "pending";
  auto card = amber_card("Needs your hands", vn::json_string(b, "reason"), pending);
  if (pending) {
    // The buttons wrap rather than run past the card in a narrow conversation.
    card.child(div()
                   .flex_row()
                   .flex_wrap()
                   .gap(8)
                   .child(primary_button(fmt::format("live-{}", m.id), "Open live view")
                              .on_click(cx.handler(&v, &on_open_live_view_click, m.session_id)))
                   .child(secondary_button(fmt::format("live-done-{}", m.id), "Done \u2014 back to headless")
                              .on_click(cx.handler(&v, &on_live_done_click, m.session_id))));
  } else {
    // The fallback is the normal end, so a status other than "timeout" and "expired" reads as
    // handed back. The timeout text takes its duration from the browser module's limit at the time
    // of drawing, not from the message.
    std::string outcome = "Done: handed back to the bot";
    if (status == "timeout") {
      outcome = fmt::format("Live view closed after {} untouched", browser::limit_words(browser::live_limit_secs()));
    } else if (status == "expired") {
      outcome = "Expired: Tarrowind restarted";
    }
    card.child(text(std::move(outcome)).id(fmt::format("hands-outcome-{}", m.id)).text_xs().text_color(color::kLabel));
  }
  return card;
}

// Unlike the cards built by amber_card, this one keeps the same red border and fill after the
// click; only the last row changes.
Element render_issue_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx) {
  const vn::Json& b = m.body;
  auto card = div()
                  .flex_col()
                  .py(12)
                  .px(14)
                  .gap(10)
                  .rounded(10)
                  .border_1()
                  .border_color(vn_ui::rgba(color::kError, 0.35f))
                  .bg(vn_ui::rgba(color::kError, 0.06f))
                  .child(text("Found an issue").text_color(color::kError).font_semibold())
                  .child(text(vn::json_string(b, "summary")).text_color(color::kSecondary))
                  .child(div().py(8).px(10).rounded(6).bg(color::kWindow).font_mono().text_xs().child(
                      text(vn::json_string(b, "evidence"))));
  // Only the exact status "open" offers the button. Anything else, a missing status included,
  // reads as already sent.
  if (vn::json_string(b, "status") == "open") {
    card.child(div().flex_row().child(primary_button(fmt::format("fix-{}", m.id), "Send to an engine to fix")
                                          .h(32)
                                          .on_click(cx.handler(&v, &on_send_issue_click, m.session_id, m.id))));
  } else {
    card.child(text("Sent to an engine").id(fmt::format("issue-outcome-{}", m.id)).text_xs().text_color(color::kLabel));
  }
  return card;
}

// Green needs "ok" to be a real boolean true. Otherwise the error text decides: one starting with
// "needs_human" is amber, also when more text follows, and all else is red, including a step with
// neither "ok" nor "error".
uint32_t browser_step_color(const vn::Json& step) {
  if (step.is_object()) {
    auto ok = step.find("ok");
    if (ok != step.end() && ok->is_boolean() && ok->get<bool>()) return color::kGreen;
  }
  const std::string error = vn::json_string(step, "error");
  if (error.size() > 10 && error.starts_with("needs_human")) return color::kAmber;
  return color::kError;
}

// Takes neither view nor context because nothing on it can be clicked. One pass over the steps
// fills two containers, the rows in the box and the thumbnails in `shots`, so the pictures follow
// the order of the steps.
Element render_browser_steps_card(const vn_core::store::Message& m) {
  const vn::Json& b = m.body;
  auto box = div()
                 .id(fmt::format("steps-{}", m.id))
                 .flex_col()
                 .py(10)
                 .px(12)
                 .gap(6)
                 .rounded(10)
                 .border_1()
                 .border_color(color::kSeparator)
                 .bg(color::kInset)
                 .font_mono()
                 .text_xs();
  auto shots = div().flex_row().flex_wrap().gap(6);
  bool any_shot = false;
  if (b.is_object()) {
    auto steps = b.find("steps");
    if (steps != b.end() && steps->is_array()) {
      for (const auto& step : *steps) {
        if (!step.is_object()) continue;
        // The target takes the width that is left and is truncated; its minimum of 0 lets it
        // shrink below its text. The dot, verb and actor keep their size, so a long target does
        // not push the actor out of the row.
        box.child(div()
                      .flex_row()
                      .gap(8)
                      .child(text("\u25cf").flex_none().text_color(browser_step_color(step)))
                      .child(text(vn::json_string(step, "verb")).flex_none().text_color(color::kText))
                      .child(text(vn::json_string(step, "target")).flex_1().min_w(0).truncate().text_color(color::kLabel))
                      .child(text(vn::json_string(step, "actor")).flex_none().text_color(color::kDim)));
        if (auto shot = vn::json_opt_string(step, "shot")) {
          any_shot = true;
          // Cover fills the 120 by 75 frame and crops what is over. A shot of 1280 by 800 has the
          // same shape and fits exactly; one of 1280 by 960 scales to 120 by 90 and loses 15 in
          // height.
          shots.child(div().w(120).h(75).rounded(6).overflow_hidden().border_1().border_color(color::kButtonBorder).child(
              vn_ui::img(vn_ui::ImageSource::file(*shot)).size_full().object_fit(vn_ui::ObjectFit::Cover)));
        }
      }
    }
  }
  auto col = div().flex_col().gap(8).child(std::move(box));
  // The strip is added only when a step had a shot, as an empty one would still take up the
  // column's gap of 8 below the box.
  if (any_shot) col.child(std::move(shots));
  return col;
}

}  // namespace vendrel::conversation
