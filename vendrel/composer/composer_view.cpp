/*
 * Draws the composer and keeps unsent text apart for each session. One text field serves all
 * sessions: ensure_chat_field swaps its text and records the owner in view.panels.chat_session,
 * which the draft functions use as the key, so it must run before a draft can be written.
 * render_composer then builds the suggestions, chips, input row and status lines from the view's
 * current state. Enter and the send button both pass the text to send_composer_message and
 * afterwards keep what the field still holds as the draft.
 */
#include "vendrel/composer/composer_view.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/permission_mode.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/composer/slash.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/composer/attachments.hpp"
#include "vendrel/composer/composer.hpp"
#include "vn_base/text.hpp"
#include "vn_core/mcp_servers.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::composer {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

constexpr uint32_t kBox = 0x111317;
constexpr uint32_t kBorder = 0x262a31;
constexpr uint32_t kFirstRow = 0x17191e;
constexpr uint32_t kText = 0xe6e8eb;
constexpr uint32_t kSecondary = 0xa9aeb7;
constexpr uint32_t kDim = 0x8b919c;
constexpr uint32_t kChipName = 0xc9cdd3;
constexpr uint32_t kBadge = 0x1a1d22;
constexpr uint32_t kAccent = 0x7aa2ff;
constexpr uint32_t kSendGlyph = 0x0b0c0e;
constexpr uint32_t kBotLine = 0xf0b04a;
constexpr uint32_t kAgentLine = 0xc79bff;
constexpr size_t kMaxSlashRows = 8;

uint8_t session_mode(const view::AppView& view, int64_t session) {
  return agents::permission_mode_of(view, session).value();
}

// A click on the mode line steps the mode as Shift-Tab does.
void cycle_mode(view::AppView& view, int64_t session, vn_ui::Context& cx) {
  agents::set_permission_mode(view, session, agents::permission_mode_of(view, session).next(), cx);
}

// Without a newline find returns npos and the whole text is the line. A trailing '\r' is dropped
// too: "build\r\nrun" gives "build".
std::string first_line(std::string_view s) {
  std::string_view line = s.substr(0, s.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// A missing key or a value of another type reads as empty, so a message body of an unexpected
// shape does not throw here.
std::string string_of(const vn::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives an empty element when nothing matches, so render_composer can add the result without a
// test. A click passes the row's own name to complete_slash_command, where the Tab handler passes
// nullopt.
Element slash_list(view::AppView& view, vn_ui::Context& cx) {
  const auto suggestions = composer::slash_suggestions(view);
  if (suggestions.empty()) return div();
  auto list =
      div().id("slash-list").flex_col().mb(8).py(6).rounded(10).border_1().border_color(kBorder).bg(kBox);
  // Rows stop at kMaxSlashRows and the remainder is counted below them: 11 suggestions give 8 rows
  // and "3 more".
  for (size_t i = 0; i < suggestions.size() && i < kMaxSlashRows; ++i) {
    const auto& c = suggestions[i];
    auto row = div()
                   .id(fmt::format("slash-{}", c.name))
                   .flex_row()
                   .items_center()
                   .px(12)
                   .py(6)
                   .gap(12)
                   .cursor_pointer()
                   .on_click(cx.handler(&view, &composer::complete_slash_command,
                                        std::optional<std::string>(c.name)))
                   .child(text(fmt::format("/{}", c.name))
                              .font_mono()
                              .text_size(12.5f)
                              .text_color(kText)
                              .w(200)
                              .flex_none()
                              .truncate())
                   .child(text(c.description)
                              .text_xs()
                              .text_color(kSecondary)
                              .flex_1()
                              .flex_basis(0)
                              .min_w(0)
                              .truncate())
                   .child(text(c.source).text_xs().text_color(kDim).flex_none());
    if (i == 0) row.bg(kFirstRow);
    list.child(std::move(row));
  }
  if (suggestions.size() > kMaxSlashRows) {
    list.child(text(fmt::format("{} more — keep typing to filter · Tab completes",
                                suggestions.size() - kMaxSlashRows))
                   .id("slash-more")
                   .px(12)
                   .pt(4)
                   .text_xs()
                   .text_color(kDim));
  }
  return list;
}

Element chips(view::AppView& view, int64_t session, vn_ui::Context& cx) {
  auto it = view.panels.attachment_drafts.find(session);
  if (it == view.panels.attachment_drafts.end() || it->second.empty()) return div();
  auto row = div().id("draft-chips").flex_row().flex_wrap().gap(8).pb(8);
  // i is the position in the draft list and goes into the ids and to remove_draft. Empty slots are
  // skipped without renumbering: with slot 0 empty, the first chip drawn is number 1 and its cross
  // asks for index 1.
  for (size_t i = 0; i < it->second.size(); ++i) {
    const auto& a = it->second[i];
    if (!a) continue;
    Element thumb =
        a->image
            ? vn_ui::img(vn_ui::ImageSource::file(a->path))
                  .object_fit(vn_ui::ObjectFit::Cover)
                  .size(40)
                  .rounded(5)
                  .overflow_hidden()
            : div().size(40).rounded(5).bg(kBadge).flex().items_center().justify_center().font_mono().child(
                  text(chip_badge(a->path)));
    row.child(div()
                  .id(fmt::format("draft-{}-{}", session, i))
                  .flex_row()
                  .items_center()
                  .pt(4)
                  .pr(6)
                  .pb(4)
                  .pl(4)
                  .gap(8)
                  .rounded(8)
                  .border_1()
                  .border_color(kBorder)
                  .bg(kBox)
                  .text_xs()
                  .child(std::move(thumb).flex_none())
                  .child(text(a->name).max_w(160).truncate().text_color(kChipName))
                  .child(div()
                             .id(fmt::format("draft-rm-{}-{}", session, i))
                             .px(4)
                             .text_color(kDim)
                             .cursor_pointer()
                             .hover([](vn_ui::Style& s) { s.text_color(kText); })
                             .on_click(cx.handler(&view, &composer::attachments::remove_draft, session, i))
                             .child(text("✕"))));
  }
  return div().px(10).pt(10).child(std::move(row));
}

Element status_area(view::AppView& view, int64_t session, const std::vector<vn_core::store::Message>& running,
                    vn_ui::Context& cx) {
  // A clock set before 1970 would give a negative time, so 0 is the floor for the value that the
  // spinner and the elapsed times are worked out from.
  const int64_t now_ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  // The count at the right end is the number of these lines, not of runs: a bot turn plus one run
  // with one active sub-agent shows "3 running".
  const auto lines = live_status_lines(view, session, running, now_ms);
  const ModeLook mode = mode_look(session_mode(view, session));
  auto lines_block = div().id("live-lines").flex_col().pt(4);
  for (const auto& l : lines) {
    lines_block.child(div()
                          .flex_row()
                          .gap(10)
                          .min_w(0)
                          .child(text("●").text_color(l.colour).flex_none())
                          .child(text(l.name).w(190).flex_none().truncate().text_color(kText))
                          .child(text(l.label).flex_1().min_w(0).truncate().text_color(kSecondary))
                          .child(text(l.elapsed).flex_none().text_color(kDim)));
  }
  return div()
      .id("composer-status")
      .flex_col()
      .px(4)
      .pt(6)
      .font_mono()
      .text_size(12)
      .child(div()
                 .flex_row()
                 .gap(6)
                 .child(text(fmt::format("▸▸ {}", mode.label))
                            .id("mode-line")
                            .flex_none()
                            .whitespace_nowrap()
                            .text_color(mode.colour)
                            .cursor_pointer()
                            .on_click(cx.handler(&view, &cycle_mode, session))
                            .hover([](vn_ui::Style& s) { s.underline(); }))
                 .child(text("(shift+tab to cycle)").min_w(0).truncate().text_color(kDim))
                 .child(vn_ui::spacer())
                 .child(text("⌁ MCP")
                            .id("mcp-link")
                            .flex_none()
                            .whitespace_nowrap()
                            .mr(12)
                            .text_color(kDim)
                            .cursor_pointer()
                            .hover([](vn_ui::Style& s) { s.text_color(kText); })
                            .on_click(cx.handler(&view, &composer::open_mcp_dialog, session, false)))
                 .child(text(lines.empty() ? std::string("idle") : fmt::format("{} running", lines.size()))
                            .id("running-count")
                            .flex_none()
                            .whitespace_nowrap()
                            .text_color(kDim)))
      .child(std::move(lines_block));
}

}  // namespace

// Takes whole seconds and shows at most two units: 59 is "59s", 75 is "1m 15s", 3725 is "1h 02m".
// A negative value, as when a start time lies ahead of the clock, counts as 0.
std::string elapsed_label(int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
}

// Uses what follows the last dot, in upper case: "a/photo.tar.gz" gives "GZ". A path that ends in
// a slash has no file name and gives "FILE".
std::string chip_badge(std::string_view path) {
  const std::string name = std::filesystem::path(std::string(path)).filename().string();
  // In ".." the last dot is at index 1, so the test for a leading dot below would miss it.
  if (name.empty() || name == "..") return "FILE";
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".env" gives "FILE".
  if (dot == std::string::npos || dot == 0) return "FILE";
  return vn::to_upper(name.substr(dot + 1));
}

// Numbers without a case of their own are shown as "ask permissions", so an unknown mode still has
// a label and a colour.
ModeLook mode_look(uint8_t mode) {
  switch (mode) {
    case 1:
      return {"accept edits on", 0xf0b04a};
    case 2:
      return {"plan mode on", 0xc79bff};
    case 3:
      return {"bypass permissions on", 0xf2797b};
    default:
      return {"ask permissions", 0xa9aeb7};
  }
}

// The time is passed in, so the spinner and all elapsed times of one call agree. The bot's turn
// comes first, then the delegated runs in message order, each followed by its active sub-agents.
std::vector<LiveStatusLine> live_status_lines(const view::AppView& view, int64_t session,
                                              const std::vector<vn_core::store::Message>& messages,
                                              int64_t unix_ms) {
  std::vector<LiveStatusLine> out;
  const std::string frame(view::spinner_frame(unix_ms));
  // Start and creation times are in seconds, so the clock is brought to the same unit before they
  // are subtracted.
  const int64_t now_s = unix_ms / 1000;
  // A turn entry alone is not enough: its pointer must be set and the session marked as thinking,
  // or no "main" line is shown.
  if (auto turn = view.bots.bot_turns.find(session);
      turn != view.bots.bot_turns.end() && turn->second && view.bots.thinking.contains(session)) {
    auto live = view.bots.streaming_text.find(session);
    const bool writing = live != view.bots.streaming_text.end() && !live->second.empty();
    std::string label = fmt::format("{} {}", frame, writing ? "writing…" : "thinking…");
    if (auto waiting = agents::bot_wait_text(*turn->second, now_s); !waiting.empty())
      label = fmt::format("{} {}", label, waiting);
    out.push_back({"main", std::move(label), kBotLine, elapsed_label(now_s - turn->second->started)});
  }
  for (const auto& m : messages) {
    if (m.kind != "delegated" || !m.body.is_object()) continue;
    const std::string status = string_of(m.body, "status");
    if (status != "running" && status != "background" && status != "starting") continue;
    // steps points into the message body, so `messages` must not change during the loop. It stays
    // null when the key is missing or its value is not an array.
    const vn::Json* steps = nullptr;
    if (auto it = m.body.find("steps"); it != m.body.end() && it->is_array()) steps = &*it;
    std::string activity = "starting…";
    if (steps && !steps->empty()) {
      const vn::Json& last = steps->back();
      std::string t;
      if (last.is_object()) {
        auto sub = last.find("subagent");
        // A step that belongs to a sub-agent shows the sub-agent's text in place of its title. A
        // last step that is not an object leaves the activity blank.
        t = sub != last.end() && sub->is_string() ? sub->get<std::string>() : string_of(last, "title");
      }
      activity = first_line(t);
    }
    std::string label;
    // A background run shows its task count in place of its last step: a stored count of 2 reads
    // "2 task(s) in background" after the spinner. A missing or negative count is shown as 0.
    if (status == "background") {
      uint64_t n = 0;
      // A count built in memory may be a signed JSON integer; read back from the store it is unsigned.
      if (auto it = m.body.find("background"); it != m.body.end() && it->is_number_integer() &&
                                               (it->is_number_unsigned() || it->get<int64_t>() >= 0))
        n = it->get<uint64_t>();
      label = fmt::format("{} {} task(s) in background", frame, n);
    } else {
      label = fmt::format("{} {}", frame, activity);
      if (auto waiting = agents::run_wait_text(view, m.id, m.created, now_s); !waiting.empty())
        label = fmt::format("{} {}", label, waiting);
    }
    out.push_back({view::engine_label(string_of(m.body, "engine"), string_of(m.body, "model")),
                   std::move(label), kAccent, elapsed_label(now_s - m.created)});
    if (!steps) continue;
    // A sub-agent whose step is pending or in progress gets a line of its own, without an elapsed
    // time. Once the step has another status, the line is gone the next time the lines are built.
    for (const auto& step : *steps) {
      if (!step.is_object()) continue;
      auto sub = step.find("subagent");
      if (sub == step.end() || !sub->is_string()) continue;
      const std::string st = string_of(step, "status");
      if (st == "in_progress" || st == "pending")
        out.push_back({"  ↳ agent", sub->get<std::string>(), kAgentLine, ""});
    }
  }
  return out;
}

// The text is copied before clear empties the field. The draft is kept last, from the emptied
// field, so the stored draft does not bring back what was sent.
void on_send_click(view::AppView& view, vn_ui::Context& cx) {
  auto field = view::find_field(view, "chat.input");
  if (!field) return;
  std::string sent = field->text;
  field->clear(cx);
  composer::send_composer_message(view, sent, cx);
  keep_chat_draft(view, cx);
}

// The callbacks capture nothing and look up the selected session when the event comes, so the same
// field can serve one session after another.
view::input::FieldHandlers chat_field_handlers() {
  view::input::FieldHandlers h;
  h.on_submit = [](view::AppView& view, std::string text, vn_ui::Context& cx) {
    composer::send_composer_message(view, text, cx);
    keep_chat_draft(view, cx);
  };
  h.on_change = [](view::AppView& view, vn_ui::Context& cx) {
    keep_chat_draft(view, cx);
    composer::refresh_slash_commands(view, cx);
  };
  h.on_tab = [](view::AppView& view, vn_ui::Context& cx) {
    composer::complete_slash_command(view, std::nullopt, cx);
  };
  h.on_shift_tab = [](view::AppView& view, vn_ui::Context& cx) {
    if (!view.core.selected) return;
    auto session = *view.core.selected;
    agents::set_permission_mode(view, session, agents::permission_mode_of(view, session).next(), cx);
  };
  h.on_pasted_image = [](view::AppView& view, const view::input::event::PastedImage& image,
                         vn_ui::Context& cx) {
    if (!view.core.selected) return;
    const int64_t session = *view.core.selected;
    // Success adds no message here; a failure is reported in the session that was selected at the
    // paste.
    if (auto saved = composer::attachments::save_pasted_image(view, session, image.bytes, image.mime, cx);
        !saved) {
      agents::add_system_message(view, session, fmt::format("Could not attach the image: {:#}", saved.error()), cx);
      cx.notify();
    }
  };
  return h;
}

// Session 7 has the key "draft:7". Stored drafts are found by it, so another format would leave
// the existing ones unread.
std::string chat_draft_key(int64_t session) {
  return fmt::format("draft:{}", session);
}

namespace {

// Writes the field's text as the draft of the session it holds; a failed write keeps the draft
// as it was. The value of a secret typed into "/mcp add" is never written: once sent, it goes to
// the keyring alone.
void write_chat_draft(view::AppView& view) {
  // Cleared before the early return, so the flag cannot outlast this call and block later delayed
  // writes. A timer that fires afterwards finds it false and does nothing.
  view.panels.chat_draft_pending = false;
  auto field = view::find_field(view, "chat.input");
  // The key comes from chat_session, the owner of the text in the field, and not from the selected
  // session, which may already be another one.
  if (!field || !view.panels.chat_session) return;
  (void)view.core.store.set_kv(chat_draft_key(*view.panels.chat_session),
                               vn_core::mcp_servers::draft_without_secrets(field->text));
}

std::string read_chat_draft(const view::AppView& view, int64_t session) {
  auto stored = view.core.store.get_kv(chat_draft_key(session));
  return stored && *stored ? std::move(**stored) : std::string();
}

}  // namespace

void keep_chat_draft(view::AppView& view, vn_ui::Context& cx) {
  auto field = view::find_field(view, "chat.input");
  if (!field || !view.panels.chat_session) return;
  // A short text is written on the spot. That also clears the pending flag, so a timer started
  // while the text was longer has nothing left to do.
  if (field->text.size() <= kDraftWriteNow) {
    write_chat_draft(view);
    return;
  }
  // A long text is written once the typing pauses for a moment, with what it holds by then.
  if (view.panels.chat_draft_pending) return;
  // The wait runs from the first long change and is not restarted, as further changes return above
  // while the flag is set. Steady typing is therefore written about once per kDraftWriteEvery.
  view.panels.chat_draft_pending = true;
  auto later = cx.on_main(&view, [](view::AppView& self, vn_ui::Context&) {
    if (self.panels.chat_draft_pending) write_chat_draft(self);
  });
  cx.after(kDraftWriteEvery, [later = std::move(later)]() mutable { later(); });
}

// When the field already belongs to the session it is returned untouched, so a redraw does not
// replace what is being typed with the stored draft.
std::shared_ptr<view::input::TextField> ensure_chat_field(view::AppView& view, int64_t session,
                                                          vn_ui::Context& cx) {
  auto field = view::find_field(view, "chat.input");
  if (field && view.panels.chat_session == session) return field;
  if (field) {
    // Another session's text: kept as its draft before this session's comes in.
    if (view.panels.chat_session) write_chat_draft(view);
  } else {
    std::string bot = "the bot";
    if (auto row = view.core.store.session(session)) {
      if (auto b = view.core.store.bot(row->bot_id)) bot = b->name;
    }
    field = view::input::TextField::create(view, "chat.input",
                                           fmt::format("Message {}…  ·  / for skills  ·  drop files", bot),
                                           false, cx, chat_field_handlers());
    field->bare = true;
  }
  // Set before the text comes in, so that if set_text reports a change, the draft is written under
  // the new session's key.
  view.panels.chat_session = session;
  field->set_text(read_chat_draft(view, session), cx);
  return field;
}

// Attaching and dropping files use `session`, the one this composer was drawn for, while the send
// button passes none and send_composer_message reads the selection at the click.
Element render_composer(view::AppView& view, int64_t session,
                        const std::shared_ptr<view::input::TextField>& field,
                        const std::vector<vn_core::store::Message>& running, vn_ui::Context& cx) {
  auto input_row = div()
                       .id("composer-input")
                       .flex_row()
                       .items_center()
                       .gap(4)
                       .pl(12)
                       .pr(6)
                       .py(2)
                       .child(text("❯").font_mono().text_color(kAccent).flex_none());
  // Without a field the row is still drawn, with the prompt sign and the buttons alone.
  if (field) input_row.child(div().flex_1().flex_basis(0).min_w(0).child(field));
  input_row
      .child(view::icon_button("attach-files", "\uF0C6", false)
                 .on_click(cx.handler(&view, &composer::attachments::pick_attachments, session)))
      .child(view::icon_button("send-chat", "\uF062", true).on_click(cx.handler(&view, &on_send_click)));
  return div()
      .id("composer")
      .flex_col()
      .flex_none()
      .px(28)
      .pb(18)
      .drag_over([](vn_ui::Style& s) { s.bg(vn_ui::Rgba(0x7a / 255.f, 0xa2 / 255.f, 1.f, 0.06f)); })
      .on_drop(cx.listener(&view,
                           [session](view::AppView& v, const vn_ui::FileDropEvent& e, vn_ui::Context& dcx) {
                             composer::attachments::add_files_in_background(v, session, e.paths, dcx);
                           }))
      .child(slash_list(view, cx))
      .child(div()
                 .id("composer-box")
                 .flex_col()
                 .rounded(12)
                 .border_1()
                 .border_color(kBorder)
                 .bg(kBox)
                 .child(chips(view, session, cx))
                 .child(std::move(input_row)))
      .child(status_area(view, session, running, cx));
}

}  // namespace vendrel::composer
