// The right panel's Activity tab: the session's engine and the switch between the bot's engines,
// what the bot brings (model, tools), the subagents the engines started and the latest events.
#include <fmt/format.h>

#include <ctime>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_switch.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vendrel/agents/engines.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::conversation {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// A refused switch comes back as the error side of the result and is written into the session as a
// system message, so the user reads the reason in the chat. The redraw is requested on both paths:
// after a success the chosen chip has to move.
void on_engine_chip(view::AppView& v, int64_t session, std::string engine, vn_ui::Context& cx) {
  if (auto switched = agents::switch_session_engine(v, session, engine, cx); !switched) {
    agents::add_system_message(v, session, switched.error(), cx);
  }
  cx.notify();
}

// Cuts the engine line at the first " · ", so "alpha · fast" gives "alpha" and a line without the
// separator comes back whole. The result points into the argument, which must outlive it.
std::string_view current_engine(std::string_view engine) {
  const size_t dot = engine.find(" \u00b7 ");
  return dot == std::string_view::npos ? engine : engine.substr(0, dot);
}

// Kinds not listed here fall through to the dim dot, so a new kind of event draws without a change
// to this function.
uint32_t event_color(std::string_view kind) {
  if (kind == "error") return color::kError;
  if (kind == "done") return color::kGreen;
  if (kind == "tool" || kind == "delegated") return color::kAccent;
  if (kind == "approval") return color::kAmber;
  return color::kDim;
}

std::string clock_label(int64_t created) {
  const std::time_t t = static_cast<std::time_t>(created);
  std::tm local{};
  // A time that cannot be turned into local time gives an empty label, and the event row is still
  // drawn without a clock.
  if (!localtime_r(&t, &local)) return {};
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

Element section(std::string_view label) {
  return div().flex_col().gap(8).child(view::section_label(label));
}

// Ends early in two cases: with no session there is just the placeholder line, and with a session
// whose bot could not be read there is the engine line but no chips, since the bot's own list
// decides which engines are offered.
Element engine_section(view::AppView& v, const vn_core::store::Session* s,
                       const std::optional<vn_core::store::Bot>& bot, vn_ui::Context& cx) {
  auto sec = section("Agent engine").id("activity-engine");
  sec.child(text(s ? s->engine : std::string("No session."))
                .id("activity-engine-line")
                .text_sm()
                .font_medium()
                .text_color(color::kSecondary));
  if (!s) return sec;
  if (!bot) {
    sec.child(div());
    return sec;
  }
  const std::string_view current = current_engine(s->engine);
  auto chips = view::chip_row();
  for (const auto& known : v.core.known_engines) {
    const std::string& name = known.spec.name;
    // The chips follow the order of the known engines, not the order in the bot's list. An engine
    // the bot lists but the program does not know gets no chip.
    if (std::find(bot->engines.begin(), bot->engines.end(), name) == bot->engines.end()) continue;
    // The current engine is tested first, so it stays marked as chosen even when it is not
    // installed.
    const view::ChipState state = name == current  ? view::ChipState::Chosen
                                  : known.installed ? view::ChipState::Available
                                                    : view::ChipState::Unavailable;
    chips.child(view::chip(fmt::format("switch-{}", name), name, state)
                    .on_click(cx.handler(&v, &on_engine_chip, s->id, name)));
  }
  sec.child(div().flex_col().gap(6).child(std::move(chips)).child(
      text("Switch anytime: the bot writes a handoff note and the new engine continues in the same worktree.")
          .text_xs()
          .text_color(color::kDim)));
  return sec;
}

Element resources_section(const vn_core::store::Bot& bot) {
  auto tools = div().flex_row().flex_wrap().gap(4);
  if (bot.mcp_servers.empty()) {
    tools.child(text("none (add in Bot profile)").text_xs().text_color(color::kDim));
  }
  for (size_t i = 0; i < bot.mcp_servers.size(); ++i) {
    const vn::Json& entry = bot.mcp_servers[i];
    std::string name;
    if (entry.is_object()) {
      auto n = entry.find("name");
      if (n != entry.end() && n->is_string()) name = n->get<std::string>();
    }
    // The index, not the name, makes the id, so two servers with the same name still get different
    // ids.
    tools.child(text(std::move(name))
                    .id(fmt::format("tool-chip-{}", i))
                    .py(1)
                    .px(6)
                    .rounded(4)
                    .bg(color::kHoverToggle)
                    .text_xs()
                    .text_color(color::kSecondary));
  }
  return section("Execution resources")
      .id("activity-resources")
      .child(div()
                 .flex_row()
                 .justify_between()
                 .text_sm()
                 .child(text("Bot model"))
                 .child(text(bot.model).font_mono().text_xs().text_color(color::kLabel)))
      .child(div().flex_col().gap(4).child(text("Tools / Apps").text_sm()).child(std::move(tools)));
}

// Shows at most six entries, the last in the vector first: with nine entries the rows are numbers
// 8 down to 3. The row ids count from the top, so "subagent-0" is the latest entry, whichever one
// that is.
Element subagents_section(const std::vector<SubagentEntry>& entries) {
  auto list = div().id("activity-subagents").flex_col().gap(4);
  if (entries.empty()) list.child(text("None yet.").text_xs().text_color(color::kDim));
  size_t shown = 0;
  for (auto it = entries.rbegin(); it != entries.rend() && shown < 6; ++it, ++shown) {
    // Just two statuses have a look of their own. Whatever else arrives, the empty status of a
    // step without one included, is drawn as running.
    const bool failed = it->status == "failed", done = it->status == "completed";
    const uint32_t color = failed ? color::kError : done ? color::kGreen : color::kPurple;
    list.child(div()
                   .id(fmt::format("subagent-{}", shown))
                   .flex_row()
                   .gap(8)
                   .text_sm()
                   .child(text(failed ? "\u2715" : done ? "\u2713" : "\u25d0").flex_none().text_color(color))
                   .child(text(it->name).flex_1().min_w(0).truncate())
                   .child(text(failed ? "failed" : done ? "done" : "running").flex_none().text_xs().text_color(
                       color::kDim)));
  }
  return section("Subagents").child(std::move(list));
}

Element events_section(const vn_core::store::Session* s, const vn_core::store::Store& store) {
  auto sec = section("Events").id("activity-events");
  if (!s) {
    sec.child(text("Nothing yet.").text_sm().text_color(color::kDim));
    return sec;
  }
  auto events = store.events(s->id, 8);
  // A failed read leaves the bare heading, as an empty list does further down; the "Nothing yet."
  // line is kept for having no session.
  if (!events) return sec;
  auto col = div().flex_col();
  for (const auto& e : *events) {
    col.child(div()
                  .id(fmt::format("event-{}", e.id))
                  .flex_row()
                  .gap(10)
                  .py(5)
                  .child(div().size(8).mt(5).flex_none().rounded_full().bg(event_color(e.kind)))
                  .child(text(event_label(e.text)).flex_1().min_w(0).truncate().text_color(color::kSecondary))
                  .child(text(clock_label(e.created)).flex_none().font_mono().text_xs().text_color(color::kDim)));
  }
  if (!events->empty()) sec.child(std::move(col));
  return sec;
}

}  // namespace

// Works as a resumable scan: the caller keeps `pos` and calls again until nothing comes back.
// Steps that are not objects or have no "subagent" string are passed over, and a step without a
// status string yields an entry with an empty status.
std::optional<SubagentEntry> next_subagent_status(const vn::Json& steps, size_t& pos) {
  if (!steps.is_array()) return std::nullopt;
  while (pos < steps.size()) {
    // The position moves on before the step is checked, so the skipping `continue`s below cannot
    // loop on one step and the next call starts behind the entry just returned.
    const vn::Json& step = steps[pos++];
    if (!step.is_object()) continue;
    auto name = step.find("subagent");
    if (name == step.end() || !name->is_string()) continue;
    SubagentEntry e{name->get<std::string>(), {}};
    auto status = step.find("status");
    if (status != step.end() && status->is_string()) e.status = status->get<std::string>();
    return e;
  }
  return std::nullopt;
}

// Flattens the runs into one list, message by message and step by step. The order matters to the
// caller, which takes the end of the list for the latest. Messages of another kind, or with no
// "steps", add nothing.
std::vector<SubagentEntry> subagent_entries(const std::vector<vn_core::store::Message>& messages) {
  std::vector<SubagentEntry> out;
  for (const auto& m : messages) {
    if (m.kind != "delegated" || !m.body.is_object()) continue;
    auto steps = m.body.find("steps");
    if (steps == m.body.end()) continue;
    size_t pos = 0;
    while (auto e = next_subagent_status(*steps, pos)) out.push_back(std::move(*e));
  }
  return out;
}

// Keeps the first line and marks with "…" that more follows: "built\nok" becomes "built …". A
// single line break at the very end counts as nothing more, so "built\n" becomes "built"; a "\r"
// before the break is dropped in both cases.
std::string event_label(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  std::string_view first = text.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (nl + 1 == text.size()) return std::string(first);
  return fmt::format("{} \u2026", first);
}

// Reads session and bot from the store on each drawing. A read that gives nothing leaves its
// optional empty, and the sections below then show their reduced form or are left out.
Element render_activity_tab(view::AppView& v, vn_ui::Context& cx) {
  std::optional<vn_core::store::Session> session;
  if (v.core.selected) {
    if (auto s = v.core.store.session(*v.core.selected)) session = std::move(*s);
  }
  std::optional<vn_core::store::Bot> bot;
  if (session) {
    if (auto b = v.core.store.bot(session->bot_id)) bot = std::move(*b);
  }
  auto root = div()
                  .id("activity-tab")
                  .flex_col()
                  .flex_1()
                  .min_h(0)
                  .p(16)
                  .gap(18)
                  .overflow_y_scroll()
                  .child(engine_section(v, session ? &*session : nullptr, bot, cx));
  if (session && bot) root.child(resources_section(*bot));
  if (session) {
    // The conversation page keeps the selected session's engine runs; without it they are read here.
    std::vector<SubagentEntry> entries;
    const auto& st = v.panels.conversation;
    // The held runs may stand in for a store read just while they belong to this session and carry
    // the store's current message revision. Without the revision test the tab could show the state
    // from before the latest write.
    if (st && st->loaded && st->session == session->id && st->store_revision == v.core.store.message_revision()) {
      for (const auto& [id, m] : st->runs) {
        if (m.kind != "delegated" || !m.body.is_object()) continue;
        auto steps = m.body.find("steps");
        if (steps == m.body.end()) continue;
        size_t pos = 0;
        while (auto entry = next_subagent_status(*steps, pos)) entries.push_back(std::move(*entry));
      }
    } else if (auto messages = v.core.store.messages_of_kinds(session->id, {"delegated"})) {
      entries = subagent_entries(*messages);
    }
    root.child(subagents_section(entries));
  }
  root.child(events_section(session ? &*session : nullptr, v.core.store));
  return root;
}

}  // namespace vendrel::conversation
