// render_setup_page and the page's part of the state document.
#include "vendrel/settings/setup_page.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <variant>

#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_core/paths.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::settings::setup {
namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// The terminal's box is also flex_none, so it keeps this height however much the install prints,
// and what the page draws below it stays put.
constexpr float kTerminalHeight = 240;

// The button comes back without a click handler; the caller chains on_click onto the element.
// `primary` changes just the border and text colours, not how the button behaves.
Element button(std::string id, std::string label, bool primary) {
  return div()
      .id(std::move(id))
      .flex()
      .flex_none()
      .items_center()
      .justify_center()
      .h(28)
      .px(12)
      .rounded(8)
      .border_1()
      .border_color(primary ? color::kAccent : color::kButtonBorder)
      .bg(color::kButton)
      .text_color(primary ? color::kText : color::kLabel)
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.text_color(color::kText).border_color(color::kHoverBorder); })
      .child(text(std::move(label)));
}

// A press while a check is under way does nothing, because start_setup_checks returns at once when
// setup_checking is set. That differs from check_setup_after_change, which remembers the request
// and runs another check afterwards.
void click_recheck(view::AppView& v, vn_ui::Context& cx) {
  start_setup_checks(v, cx);
}

// Covers the three kinds of action, since install_tool picks between running a command, opening an
// address and signing in. No value back means the action was started, and there is nothing to
// report here.
void click_install(view::AppView& v, const std::string& id, vn_ui::Context& cx) {
  auto error = install_tool(v, id, cx);
  // Why the install's shell did not run is already beside the button.
  const auto& beside = v.dialogs.install_error;
  // Keeps one failure from being told twice. A shell that cannot start for item "scaffex" leaves
  // an install_error with that same item, so the page notice is skipped; a failed take_reader
  // returns its text without setting install_error, so that text goes to the notice.
  if (error && !(beside && beside->item == id)) v.notices.setup_notice = std::move(*error);
  cx.notify();
}

// Serves the button both as "Stop" and as "Close": close_install_run hangs up the shell only if
// the run has not finished, drops the run either way, then asks for a fresh check because the
// install may have changed what is found.
void click_close(view::AppView& v, vn_ui::Context& cx) {
  close_install_run(v, cx);
}

// On success restart_app has already told the app to quit, so there is nothing to draw. A returned
// text means this process goes on running, and the reason is shown as the page notice.
void click_restart(view::AppView& v, vn_ui::Context& cx) {
  if (auto refused = restart_app(cx)) {
    v.notices.setup_notice = std::move(*refused);
    cx.notify();
  }
}

// The Re-check button stays clickable while its label reads "Checking…"; start_setup_checks is
// what keeps a second run from starting.
Element header(view::AppView& v, vn_ui::Context& cx) {
  return div()
      .flex_row()
      .items_start()
      .gap(16)
      .child(
          div()
              .flex_col()
              .flex_1()
              .min_w(0)
              .gap(4)
              .child(text("Setup").id("setup-title").font_semibold().text_size(18).text_color(color::kText))
              .child(text("What Tarrowind needs on this computer. Missing tools can be installed from here.")
                         .text_color(color::kDim)))
      .child(button("setup-recheck", v.switches.setup_checking ? "Checking\u2026" : "Re-check", false)
                 .on_click(cx.handler(&v, &click_recheck)));
}

// The hint the item's row shows: what to do about a missing item that offers no action of its
// own. The state document gives the same.
const std::optional<std::string>& shown_hint(const SetupItem& item) {
  // The function returns a reference, so the empty result has to outlive the call; a local here
  // would leave the caller with a dangling reference.
  static const std::optional<std::string> kNone;
  // An item with both a hint and an action shows the button alone, and a found item shows neither.
  // For example, a missing item with a hint and no action gives the hint, and the same item once
  // found gives kNone.
  return !item.detail && !item.action ? item.hint : kNone;
}

// Draws one item from the newest report. Whether `detail` has a value decides found or missing;
// `required` then separates a missing item that matters from one that can be left out.
Element item_row(view::AppView& v, const SetupItem& item, vn_ui::Context& cx) {
  const bool found = item.detail.has_value();
  // Found gives a green tick whatever `required` says. Missing gives a red cross if required and a
  // dim circle if optional, and the colour on the next line follows the same order of tests.
  const char* mark = found ? "\u2713" : item.required ? "\u2717" : "\u25cb";
  const uint32_t mark_color = found ? color::kGreen : item.required ? color::kError : color::kDim;
  // The second line reads as the detail when found. Otherwise it joins the state and the reason
  // the item is wanted, and a set `problem` turns "missing" into "installed, not working". Both
  // forms carry the same id, so the line can be looked up in either state.
  auto lines = div()
                   .flex_col()
                   .flex_1()
                   .min_w(0)
                   .gap(2)
                   .child(div()
                              .flex_row()
                              .items_center()
                              .gap(8)
                              .child(text(std::string(item.title)).text_color(color::kText).font_medium())
                              .child(text(item.required ? "required" : "optional")
                                         .text_size(view::kSmallTextPx)
                                         .text_color(color::kDim)))
                   .child(found ? text(*item.detail)
                                      .id(fmt::format("setup-detail-{}", item.id))
                                      .font_mono()
                                      .text_size(view::kSmallTextPx)
                                      .text_color(color::kLabel)
                                : text(fmt::format("{} \u00b7 {}", item.problem ? "installed, not working" : "missing",
                                                   item.why))
                                      .id(fmt::format("setup-detail-{}", item.id))
                                      .font_mono()
                                      .text_size(view::kSmallTextPx)
                                      .text_color(color::kDim));
  if (const auto& hint = shown_hint(item)) {
    lines.child(text(*hint)
                    .id(fmt::format("setup-hint-{}", item.id))
                    .text_size(view::kSmallTextPx)
                    .text_color(color::kAmber));
  }
  // There is one install_error for the whole page, so it is matched by item id and appears in that
  // item's row alone. run_in_terminal clears it when the next install begins.
  if (const auto& failed = v.dialogs.install_error; failed && failed->item == item.id) {
    lines.child(text(failed->text)
                    .id(fmt::format("setup-install-error-{}", item.id))
                    .text_size(view::kSmallTextPx)
                    .text_color(color::kError));
  }
  // Tested apart from `detail`, so a problem is drawn whether or not the item counts as found.
  if (item.problem) {
    lines.child(text(*item.problem)
                    .id(fmt::format("setup-problem-{}", item.id))
                    .font_mono()
                    .text_size(view::kSmallTextPx)
                    .text_color(color::kError));
  }
  // refuse_install scrolls to this id after a failed start, building it in the same
  // "setup-item-{}" form. Change both together, or the page no longer comes back to the row.
  auto row = div()
                 .id(fmt::format("setup-item-{}", item.id))
                 .flex_row()
                 .items_center()
                 .gap(12)
                 .px(14)
                 .py(10)
                 .rounded(8)
                 .border_1()
                 .border_color(color::kCardBorder)
                 .bg(color::kCard)
                 .child(text(mark).font_mono().w(16).text_color(mark_color))
                 .child(std::move(lines));
  if (!found && item.action) {
    // The handler gets its own copy of the id, because a new report replaces the items vector and
    // the click may come after that.
    row.child(button(fmt::format("setup-{}", item.id), item.action->label, item.required)
                  .on_click(cx.handler(&v, &click_install, std::string(item.id))));
  }
  return row;
}

std::string exit_text(const InstallRun& run) {
  if (!run.finished) return "running\u2026";
  // on_install_exit sets `finished` and `exit` together; "ended" covers a finished run that has no
  // status to describe.
  return run.exit ? run.exit->describe() : std::string("ended");
}

Element install_terminal(view::AppView& v, const InstallRun& run, vn_ui::Context& cx) {
  const bool ok = run.finished && run.exit && run.exit->success();
  // Amber while running, green after a successful exit, red for the rest, which includes a
  // finished run without a status.
  const uint32_t status_color = !run.finished ? color::kAmber : ok ? color::kGreen : color::kError;
  // run_in_terminal scrolls to "setup-install" once the frame is on screen, so this id must stay
  // the same in both places.
  return div()
      .id("setup-install")
      .flex_col()
      .gap(8)
      .child(div()
                 .flex_row()
                 .items_center()
                 .gap(12)
                 .child(text(run.label).id("setup-run-label").font_medium().text_color(color::kText))
                 .child(text(exit_text(run))
                            .id("setup-run-status")
                            .font_mono()
                            .text_size(view::kSmallTextPx)
                            .text_color(status_color))
                 .child(div().flex_1())
                 .child(button("setup-run-close", run.finished ? "Close" : "Stop", false)
                            .on_click(cx.handler(&v, &click_close))))
      // What ran stays in the header however much output scrolls the terminal's first line away.
      .child(text(fmt::format("$ {}", run.command))
                 .id("setup-run-command")
                 .font_mono()
                 .text_size(view::kSmallTextPx)
                 .text_color(color::kLabel))
      .child(div()
                 .id("setup-term")
                 .h(kTerminalHeight)
                 .flex_none()
                 .rounded(8)
                 .overflow_hidden()
                 .border_1()
                 .border_color(color::kCardBorder)
                 .child(run.view));
}

// `project` is the store's id for the project, which the report's entries carry in `number`.
void click_register(view::AppView& v, int64_t project, vn_ui::Context& cx) {
  settings::scaffex_link::open_project_link(v, project, cx);
}

// Whether the companion tool was found on this process's PATH by the newest check.
bool scaffex_usable(const view::AppView& v) {
  if (!v.dialogs.setup_items) return false;
  for (const auto& item : *v.dialogs.setup_items) {
    // Found is not enough: a tool with a detail but off_path set gives false, so no Register
    // button is offered until a restart lets this process find it on PATH.
    if (item.id == "scaffex") return item.detail.has_value() && !item.off_path;
  }
  return false;
}

Element projects(view::AppView& v, vn_ui::Context& cx) {
  auto section =
      div().id("setup-projects").flex_col().gap(8).child(view::section_label("Projects in scaffex"));
  // The entries are filled when a report is applied: `text` is the project's name, `number` its
  // store id, and `detail` its registration key, empty when it is not registered.
  const auto& list = v.dialogs.setup_extra;
  // The projects come with a check's report: until one is in, none is known to be missing.
  if (list.empty() && (v.switches.setup_checking || !v.dialogs.setup_items)) {
    // Reached only with an empty list. During a Re-check with two projects already listed, those
    // two rows stay on the page until the new report replaces them.
    return section.child(text("Checking\u2026").id("setup-projects-waiting").text_color(color::kDim));
  }
  if (list.empty()) {
    return section.child(text("No projects yet: add a folder or repo, Tarrowind offers to register it.")
                             .text_color(color::kDim));
  }
  // Worked out once for the whole list, since it depends on the tool and not on the project.
  const bool can_register = scaffex_usable(v);
  for (const auto& p : list) {
    const bool registered = p.detail.has_value();
    auto row = div()
                   .id(fmt::format("setup-project-{}", p.number))
                   .flex_row()
                   .items_center()
                   .gap(12)
                   .child(text(registered ? "\u2713" : "\u25cb")
                              .font_mono()
                              .w(16)
                              .text_color(registered ? color::kGreen : color::kDim))
                   .child(text(p.text).text_color(color::kText))
                   .child(text(registered ? *p.detail : std::string("not registered"))
                              .font_mono()
                              .text_size(view::kSmallTextPx)
                              .text_color(color::kLabel));
    if (!registered && can_register) {
      row.child(button(fmt::format("setup-link-{}", p.number), "Register\u2026", false)
                    .on_click(cx.handler(&v, &click_register, p.number)));
    }
    section.child(std::move(row));
  }
  return section;
}

// What this install carries in its resources folder of the tools the checks look for; the rest
// comes from PATH.
std::string bundled_note() {
  // With both resources present the note reads "Bundled with this install: Node.js, the scaffex
  // kit. Everything else comes from PATH."
  std::vector<std::string> bundled;
  if (vn_core::paths::resource_path("node/bin/node")) bundled.emplace_back("Node.js");
  if (vn_core::paths::resource_path("scaffex-kit")) bundled.emplace_back("the scaffex kit");
  if (bundled.empty()) return "Nothing is bundled with this install: every tool comes from PATH.";
  return fmt::format("Bundled with this install: {}. Everything else comes from PATH.",
                     fmt::join(bundled, ", "));
}

vn::Json action_json(const ItemAction& a) {
  vn::Json out = vn::Json::object();
  out["label"] = a.label;
  // The last branch takes whatever is neither Run nor Open, just as install_tool falls through to
  // signing in. A new kind of action would be reported as "sign_in" until it gets a branch of its
  // own here.
  std::visit(
      [&](const auto& act) {
        using A = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<A, action::Run>) {
          out["kind"] = "run";
          out["command"] = act.command;
        } else if constexpr (std::is_same_v<A, action::Open>) {
          out["kind"] = "open";
          out["address"] = act.address;
        } else {
          out["kind"] = "sign_in";
        }
      },
      a.action);
  return out;
}

}  // namespace

// Builds the page afresh from the state in AppView and keeps nothing between calls, so a change
// shows once cx.notify has asked for another drawing.
Element render_setup_page(view::AppView& v, vn_ui::Context& cx) {
  auto page = div().flex_col().gap(20).max_w(900).child(header(v, cx));

  auto items = div().id("setup-items").flex_col().gap(8);
  // A null list means no report has come in yet, which differs from an empty one. A later check
  // leaves the old items in place until its report is applied, so rows do not vanish during a
  // Re-check.
  const auto& list = v.dialogs.setup_items;
  if (!list) {
    items.child(text("Checking\u2026").id("setup-waiting").text_color(color::kDim));
  } else {
    for (const auto& item : *list) items.child(item_row(v, item, cx));
  }
  page.child(std::move(items));

  // The terminal stays after the command ends, so its output can still be read; close_install_run
  // or the start of another install takes it away.
  if (const auto& run = v.dialogs.install_run) page.child(install_terminal(v, *run, cx));

  // One item that was found off this process's PATH is enough for the restart offer, which is made
  // once and not per row.
  bool off_path = false;
  if (list) {
    for (const auto& item : *list) off_path = off_path || item.off_path;
  }
  if (off_path) {
    page.child(
        div()
            .id("setup-restart-offer")
            .flex_row()
            .items_center()
            .gap(12)
            .child(text("Installed: restart Tarrowind to use it.").text_color(color::kAmber))
            .child(
                button("setup-restart", "Restart Tarrowind", true).on_click(cx.handler(&v, &click_restart))));
  }

  // Right below what the user just pressed (an item's button, the install terminal, Restart), not
  // past the projects at the page's foot, out of sight.
  if (const auto& notice = v.notices.setup_notice) {
    page.child(
        text(notice->text).id("setup-notice").text_color(notice->success ? color::kGreen : color::kAmber));
  }

  page.child(projects(v, cx));
  page.child(
      text(bundled_note()).id("setup-resources").text_size(view::kSmallTextPx).text_color(color::kDim));
  return page;
}

// Gives the page's state as data. Top-level keys are present in every state, with null for what
// does not exist yet, so a reader can tell "none" from a misspelt key.
vn::Json setup_state_json(const view::AppView& v) {
  vn::Json doc = vn::Json::object();
  doc["checking"] = v.switches.setup_checking;
  doc["offer"] = v.switches.setup_offer;
  if (const auto& list = v.dialogs.setup_items) {
    vn::Json items = vn::Json::array();
    for (const auto& item : *list) {
      vn::Json i = vn::Json::object();
      i["id"] = item.id;
      i["required"] = item.required;
      i["detail"] = item.detail ? vn::Json(*item.detail) : vn::Json();
      i["off_path"] = item.off_path;
      i["action"] = item.action ? action_json(*item.action) : vn::Json();
      // Goes through shown_hint, so an item whose row shows a button instead of its hint has a
      // null hint here too.
      const auto& hint = shown_hint(item);
      i["hint"] = hint ? vn::Json(*hint) : vn::Json();
      i["problem"] = item.problem ? vn::Json(*item.problem) : vn::Json();
      items.push_back(std::move(i));
    }
    doc["items"] = std::move(items);
  } else {
    // Null stands for "no report yet"; a report without items would give an empty array.
    doc["items"] = nullptr;
  }
  vn::Json projects = vn::Json::array();
  for (const auto& p : v.dialogs.setup_extra) {
    projects.push_back(
        {{"name", p.text}, {"id", p.number}, {"key", p.detail ? vn::Json(*p.detail) : vn::Json()}});
  }
  doc["projects"] = std::move(projects);
  // Carries the text alone; whether the notice is a success shows just in its colour on the page.
  doc["notice"] = v.notices.setup_notice ? vn::Json(v.notices.setup_notice->text) : vn::Json();
  if (const auto& run = v.dialogs.install_run) {
    vn::Json install = vn::Json::object();
    install["label"] = run->label;
    install["command"] = run->command;
    install["finished"] = run->finished;
    // Null while the command runs, and the description of its status once on_install_exit has
    // stored one.
    install["exit"] = run->exit ? vn::Json(run->exit->describe()) : vn::Json();
    // Asks the terminal for its last 14 lines rather than its whole output; a run without a view
    // gives an empty array.
    install["tail"] = run->view ? run->view->tail_lines(14) : std::vector<std::string>{};
    doc["install"] = std::move(install);
  } else {
    doc["install"] = nullptr;
  }
  if (const auto& failed = v.dialogs.install_error) {
    doc["install_error"] = {{"item", failed->item}, {"text", failed->text}};
  } else {
    doc["install_error"] = nullptr;
  }
  return doc;
}

}  // namespace vendrel::settings::setup
