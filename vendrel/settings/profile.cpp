/*
 * Edits one bot through a draft: opening copies the stored bot into it, clicks change the copy,
 * and saving writes it back. The text fields are separate from that copy and are read only on
 * save, so the heading keeps the old name while a new one is typed. Memories are the exception,
 * going to the store at once. Each change asks for a redraw, and the page is built afresh from the
 * draft, the store and the engine catalogue. The draft and the view's "profile." fields have to be
 * dropped together when the page is left.
 */
#include "vendrel/settings/profile.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/sign_in.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::settings::profile {

namespace {

using view::AppView;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// The ids of the text fields made in open_bot_profile all begin with this; remove_profile_fields
// finds them by it. A field with another id would stay registered after the page is closed.
constexpr std::string_view kFieldPrefix = "profile.";

// Words at runs of white space (GLib's Unicode White_Space), empty pieces dropped.
std::vector<std::string> split_words(std::string_view text) {
  // Goes through the text one UTF-8 character at a time, collecting bytes in `word` and moving
  // them to `words` at each space. "a  b" gives "a" and "b", since the second space finds `word`
  // empty.
  std::vector<std::string> words;
  std::string word;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* next = g_utf8_find_next_char(p, end);
    // GLib returns null when no character starts before the end, that is at the last one; the rest
    // of the text is then taken as that character.
    if (!next) next = end;
    const gunichar c = g_utf8_get_char_validated(p, next - p);
    // The two values are GLib's answers for invalid and for incomplete UTF-8. They must be ruled
    // out before g_unichar_isspace, and such bytes are kept as part of the word.
    const bool space =
        c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isspace(c);
    if (space) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no stated content, so it is cleared before it collects the next
      // word.
      word.clear();
    } else {
      word.append(p, next);
    }
    p = next;
  }
  // The last word has no space after it to end it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string trimmed(std::string_view s) {
  // The index of the last character to keep, not one past it, hence the + 1 below: for " ab " it
  // is 2, the start is 1, and the length is 2.
  auto words_end = s.find_last_not_of(" \t\r\n\f\v");
  // Empty or nothing but white space. Past this point a first character is certain to be found.
  if (words_end == std::string_view::npos) return {};
  auto start = s.find_first_not_of(" \t\r\n\f\v");
  return std::string(s.substr(start, words_end - start + 1));
}

std::string field_text(const std::shared_ptr<view::input::TextField>& field) {
  return field ? field->text : std::string();
}

// The catalogue is read from the configuration file and the data folder: off the window's
// thread, applied when it is back.
void rebuild_engine_catalogue(AppView& v, vn_ui::Context& cx) {
  cx.spawn_background([] { return agents::known_engines(); },
                      cx.on_main(&v, [](AppView& self, agents::KnownEngines list, vn_ui::Context& mcx) {
                        // The list and its problem are replaced together, so an error since put
                        // right in the configuration does not stay on the page.
                        self.core.known_engines = std::move(list.engines);
                        self.core.config_problem = std::move(list.config_problem);
                        mcx.notify();
                      }));
}

// Runs `change` on the open draft and clears its notice; kNotOpen without a draft.
template <typename F>
Outcome edit_draft(AppView& v, vn_ui::Context& cx, F change) {
  if (!v.dialogs.bot_draft) return std::unexpected(std::string(kNotOpen));
  // The draft is changed in place and not stored. The old notice goes because "Saved" would no
  // longer hold after a further change.
  change(*v.dialogs.bot_draft);
  v.dialogs.bot_draft->notice.reset();
  cx.notify();
  return {};
}

// ---- click handlers: silent without a draft ----

void on_discard(AppView& v, vn_ui::Context& cx) {
  discard_bot_profile(v, cx);
}
// The outcome can be dropped, as save_bot_profile has already put it in the draft's notice for the
// page to show.
void on_save(AppView& v, vn_ui::Context& cx) {
  (void)save_bot_profile(v, cx);
}
void on_model(AppView& v, std::string model, vn_ui::Context& cx) {
  (void)set_profile_model(v, model, cx);
}
void on_engine(AppView& v, std::string name, vn_ui::Context& cx) {
  (void)toggle_profile_engine(v, name, cx);
}
void on_direct(AppView& v, vn_ui::Context& cx) {
  (void)toggle_profile_direct(v, cx);
}
void on_ask(AppView& v, std::string phrase, vn_ui::Context& cx) {
  (void)toggle_profile_ask_before(v, phrase, cx);
}
// Takes the entry out of the draft only; the stored bot keeps it until Save.
void on_remove_mcp(AppView& v, std::string name, vn_ui::Context& cx) {
  (void)edit_draft(v, cx, [&](BotDraft& d) {
    // `contains` comes first because a missing key must not be read from a constant JSON value.
    // Entries without a name are left alone.
    std::erase_if(d.bot.mcp_servers,
                  [&](const vn::Json& s) { return s.contains("name") && s["name"] == name; });
  });
}

// ---- drawing ----

Element button(std::string_view id, std::string label, bool primary) {
  auto b = div()
               .id(id)
               .flex()
               .flex_none()
               .items_center()
               .justify_center()
               .h(30)
               .px(14)
               .rounded(8)
               .cursor_pointer()
               .whitespace_nowrap()
               .child(text(std::move(label)));
  // The two looks differ only in colour, border and weight. The caller adds the click handler to
  // the button it gets back.
  if (primary) {
    return std::move(b)
        .bg(color::kAccent)
        .text_color(color::kWindow)
        .font_medium()
        .hover([](vn_ui::Style& s) { s.opacity(0.9f); });
  }
  return std::move(b)
      .border_1()
      .border_color(color::kButtonBorder)
      .bg(color::kButton)
      .text_color(color::kSecondary)
      .hover([](vn_ui::Style& s) { s.text_color(color::kText).border_color(color::kHoverBorder); });
}

Element pill(std::string_view id, std::string label, bool selected) {
  return div()
      .id(id)
      .flex()
      .flex_none()
      .items_center()
      .h(28)
      .px(12)
      .rounded_full()
      .border_1()
      .border_color(selected ? color::kAccent : color::kSeparator)
      .cursor_pointer()
      .whitespace_nowrap()
      .text_color(selected ? color::kText : color::kLabel)
      .when(selected, [](vn_ui::Style& s) { s.bg(color::kSelected); })
      .hover([](vn_ui::Style& s) { s.border_color(color::kHoverBorder); })
      .child(text(std::move(label)));
}

// A missing field gives an empty box, so the row keeps its place on the page.
Element field_box(const std::shared_ptr<view::input::TextField>& field) {
  auto box = div().flex_col().w_full();
  if (field) box.child(field);
  return box;
}

Element muted(std::string line) {
  return text(std::move(line)).text_color(color::kDim);
}

// Asks the store at each drawing instead of keeping a copy in the draft, so an added memory
// appears with the next frame.
Element memory_list(const AppView& v, int64_t bot) {
  auto list = div().id("profile-memories").flex_col().gap(4);
  std::vector<vn_core::store::MemoryEntry> entries;
  if (auto stored = v.core.store.memory(bot)) entries = std::move(*stored);
  if (entries.empty()) return std::move(list).child(muted("Nothing remembered yet.").id("memory-empty"));
  // Taken once for the whole list, so that all ages are measured from the same moment; a clock
  // before 1970 counts as 0.
  const int64_t now = std::max<int64_t>(agents::now_secs(), 0);
  for (const auto& m : entries) {
    list.child(div()
                   .id(fmt::format("memory-{}", m.id))
                   .flex_row()
                   .gap(10)
                   .child(text(m.text).flex_1().min_w(0).text_color(color::kSecondary))
                   .child(muted(memory_age(m.created, now)).flex_none().text_size(view::kSmallTextPx)));
  }
  return list;
}

// One row for each engine of the catalogue. A name the bot holds that the catalogue lacks gets no
// row, but it stays in the draft and is saved with it.
Element engine_rows(AppView& v, const BotDraft& d, vn_ui::Context& cx) {
  auto rows = div().id("profile-engines").flex_col().gap(6);
  for (const auto& e : v.core.known_engines) {
    const auto& spec = e.spec;
    // Matched by name, the same word that the click passes on to toggle_entry.
    const bool selected = std::ranges::find(d.bot.engines, spec.name) != d.bot.engines.end();
    // An engine that is not installed names what is missing, or its command when nothing more
    // exact is known. Its row is faded but can still be chosen.
    std::string line = e.installed
                           ? fmt::format("{} {}", spec.command, fmt::join(spec.args, " "))
                           : fmt::format("not installed: {}", e.missing.empty() ? spec.command : e.missing);
    rows.child(div()
                   .id(fmt::format("engine-{}", spec.name))
                   .flex_row()
                   .items_center()
                   .gap(10)
                   .px(12)
                   .py(8)
                   .rounded(8)
                   .border_1()
                   .border_color(selected ? color::kAccent : color::kSeparator)
                   .cursor_pointer()
                   .when(selected, [](vn_ui::Style& s) { s.bg(color::kSelected); })
                   .when(!e.installed, [](vn_ui::Style& s) { s.opacity(0.6f); })
                   .hover([](vn_ui::Style& s) { s.border_color(color::kHoverBorder); })
                   .on_click(cx.handler(&v, &on_engine, spec.name))
                   .child(text(spec.name).flex_none().font_medium().text_color(color::kText))
                   .child(text(std::move(line))
                              .flex_1()
                              .min_w(0)
                              .truncate()
                              .font_mono()
                              .text_size(view::kSmallTextPx)
                              .text_color(color::kDim)));
  }
  rows.child(muted("The bot picks the engine and model for each task from these. Add ACP engines with "
                   "[[engines]] in ~/.config/vendrel/config.toml.")
                 .text_size(view::kSmallTextPx));
  // Shown below the engines that were found, so a fault in the configuration does not take the
  // list away.
  if (v.core.config_problem) {
    rows.child(text(*v.core.config_problem).id("profile-config-problem").text_color(color::kError));
  }
  return rows;
}

Element mcp_rows(AppView& v, const BotDraft& d, vn_ui::Context& cx) {
  auto rows = div().id("profile-mcp").flex_col().gap(6);
  for (const auto& s : d.bot.mcp_servers) {
    // Gives a value only when the entry is an object and the key holds a string. Reading another
    // type as a string would throw while the page is being drawn.
    auto str = [&](const char* key) -> std::optional<std::string> {
      if (s.is_object() && s.contains(key) && s[key].is_string()) return s[key].get<std::string>();
      return std::nullopt;
    };
    const std::string name = str("name").value_or("");
    std::string target;
    // An entry with a URL shows just that; the command and its arguments are looked at only
    // without one.
    if (auto url = str("url")) {
      target = *url;
    } else {
      std::vector<std::string> args;
      if (s.is_object() && s.contains("args") && s["args"].is_array()) {
        // Arguments that are not strings are left out of the line shown; the entry itself is not
        // changed.
        for (const auto& a : s["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
      }
      target = fmt::format("{} {}", str("command").value_or(""), fmt::join(args, " "));
    }
    rows.child(div()
                   .id(fmt::format("mcp-row-{}", name))
                   .flex_row()
                   .items_center()
                   .gap(10)
                   .px(12)
                   .py(6)
                   .rounded(8)
                   .border_1()
                   .border_color(color::kSeparator)
                   .child(text(name).flex_none().font_medium().text_color(color::kText))
                   .child(text(std::move(target))
                              .flex_1()
                              .min_w(0)
                              .truncate()
                              .font_mono()
                              .text_size(view::kSmallTextPx)
                              .text_color(color::kDim))
                   .child(button(fmt::format("mcp-rm-{}", name), "Remove", false)
                              .h(24)
                              .px(10)
                              .on_click(cx.handler(&v, &on_remove_mcp, name))));
  }
  // The entry field comes last, so new servers appear just above the place where they are typed.
  // It is shared with the real draft, though `d` is a copy.
  rows.child(field_box(d.mcp_field));
  return rows;
}

}  // namespace

// Makes a server entry from one typed line by splitting at white space. "fs npx -y srv" gives name
// "fs", command "npx" and args "-y" and "srv". Quotes have no meaning here, so an argument cannot
// contain a space.
std::optional<vn::Json> parse_mcp_entry(std::string_view text) {
  auto words = split_words(text);
  // A name alone is not enough; the caller answers with its hint.
  if (words.size() < 2) return std::nullopt;
  const std::string& target = words[1];
  // The second word decides the kind: a URL makes an HTTP server, and words after it are not used.
  // Anything else is taken as a command.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    vn::Json entry = vn::Json::object();
    entry["type"] = "http";
    entry["name"] = words[0];
    entry["url"] = target;
    entry["headers"] = vn::Json::array();
    return entry;
  }
  vn::Json entry = vn::Json::object();
  entry["name"] = words[0];
  entry["command"] = target;
  entry["args"] = vn::Json::array();
  // Starts at 2, after the name and the command; with just two words the arguments stay an empty
  // array.
  for (size_t i = 2; i < words.size(); ++i) entry["args"].push_back(words[i]);
  entry["env"] = vn::Json::array();
  return entry;
}

// Removes the text if it is there and otherwise appends it, so the order is that of choosing: "a"
// toggled twice in [a, b] gives [b] and then [b, a].
void toggle_entry(std::vector<std::string>& list, std::string_view text) {
  if (auto it = std::ranges::find(list, text); it != list.end()) {
    list.erase(it);
  } else {
    list.emplace_back(text);
  }
}

// Both times are in seconds, and divisions round down: 59 is "just now", 60 is "1 min ago", 7199
// is "1 h ago" and 172800 is "2 d ago".
std::string memory_age(int64_t created, int64_t now) {
  const int64_t age = now - created;
  // Also takes in a negative age, when the memory's time lies ahead of the clock.
  if (age < 60) return "just now";
  if (age < 3600) return fmt::format("{} min ago", age / 60);
  if (age < 86400) return fmt::format("{} h ago", age / 3600);
  return fmt::format("{} d ago", age / 86400);
}

void remove_profile_fields(AppView& v) {
  std::erase_if(v.core.fields, [](const view::FieldEntry& f) { return f.id.starts_with(kFieldPrefix); });
}

// Loads the bot from the store into a new draft with new fields and shows the page. It is also how
// discard_bot_profile goes back to the stored state.
void open_bot_profile(AppView& v, int64_t bot_id, vn_ui::Context& cx) {
  // The page does not wait for this: it draws the catalogue held so far and is drawn again when
  // the new one arrives.
  rebuild_engine_catalogue(v, cx);
  auto bot = v.core.store.bot(bot_id);
  // Returns before anything is replaced, so the page that is showing and any open draft stay.
  if (!bot) {
    v.notices.add_project_error = fmt::format("bot {} not found", bot_id);
    cx.notify();
    return;
  }
  // Filled completely before it is put in the view, so no drawing can meet a draft with missing
  // fields.
  auto draft = std::make_shared<BotDraft>();
  draft->name_field = view::input::TextField::create(v, "profile.name", "Bot name", false, cx);
  draft->role_field =
      view::input::TextField::create(v, "profile.role", "What this bot is, e.g. Senior engineer", false, cx);
  draft->instructions_field =
      view::input::TextField::create(v, "profile.instructions", "Rules the bot always follows", true, cx);
  view::input::FieldHandlers memory;
  // Captures nothing: the view comes with the call, and add_profile_memory looks up the draft open
  // at that moment.
  memory.on_submit = [](AppView& view, std::string text, vn_ui::Context& fcx) {
    add_profile_memory(view, text, fcx);
  };
  draft->memory_field = view::input::TextField::create(v, "profile.memory", "Add a memory and press Enter",
                                                       false, cx, std::move(memory));
  view::input::FieldHandlers mcp;
  mcp.on_submit = [](AppView& view, std::string text, vn_ui::Context& fcx) { add_profile_mcp(view, text, fcx); };
  draft->mcp_field = view::input::TextField::create(
      v, "profile.mcp", "name http://host/mcp  or  name command args…  then Enter", false, cx,
      std::move(mcp));
  // The texts are taken before `bot` is moved into the draft below; after the move they could be
  // empty.
  draft->name_field->set_text(bot->name, cx);
  draft->role_field->set_text(bot->role, cx);
  draft->instructions_field->set_text(bot->instructions, cx);
  draft->bot = std::move(*bot);
  // Takes the place of an earlier draft, whose unsaved changes end here.
  v.dialogs.bot_draft = std::move(draft);
  settings::cancel_account_login(v, cx);
  v.core.page = view::page::BotProfile{bot_id};
  cx.notify();
}

// Brings the typed texts into the draft's bot and writes the whole bot, with the model, engines
// and servers chosen by clicks. The result is both returned and left as the notice.
Outcome save_bot_profile(AppView& v, vn_ui::Context& cx) {
  if (!v.dialogs.bot_draft) return std::unexpected(std::string(kNotOpen));
  BotDraft& d = *v.dialogs.bot_draft;
  // Spaces around name and role are cut; the instructions are kept exactly as typed, line breaks
  // included.
  d.bot.name = trimmed(field_text(d.name_field));
  d.bot.role = trimmed(field_text(d.role_field));
  d.bot.instructions = field_text(d.instructions_field);
  Outcome out;
  if (auto saved = v.core.store.save_bot(d.bot)) {
    d.notice = "Saved";
  } else {
    // The whole chain: a store failure's outer context alone would not say why.
    std::string reason = fmt::format("{:#}", saved.error());
    // The draft stays open with its changes after a failure, so saving can be tried again.
    d.notice = fmt::format("Not saved: {}", reason);
    out = std::unexpected(std::move(reason));
  }
  cx.notify();
  return out;
}

void close_bot_profile(AppView& v, vn_ui::Context& cx) {
  // Nothing is stored here: changes since the last save are lost. The fields go with the draft,
  // since they were made for it.
  v.dialogs.bot_draft.reset();
  remove_profile_fields(v);
  v.core.page = view::page::Workspace{};
  cx.notify();
}

void discard_bot_profile(AppView& v, vn_ui::Context& cx) {
  if (!v.dialogs.bot_draft) return;
  // The id is passed by value, so it outlives the draft it is read from, which the call replaces.
  open_bot_profile(v, v.dialogs.bot_draft->bot.id, cx);
  // Set after the reload, because the new draft starts without a notice.
  if (v.dialogs.bot_draft) v.dialogs.bot_draft->notice = "Changes discarded";
  cx.notify();
}

Outcome set_profile_model(AppView& v, std::string_view model, vn_ui::Context& cx) {
  // Exactly one model is held, so this replaces where engines and phrases are toggled. The name is
  // not checked here.
  return edit_draft(v, cx, [&](BotDraft& d) { d.bot.model = std::string(model); });
}

Outcome toggle_profile_engine(AppView& v, std::string_view engine, vn_ui::Context& cx) {
  return edit_draft(v, cx, [&](BotDraft& d) { toggle_entry(d.bot.engines, engine); });
}

Outcome toggle_profile_direct(AppView& v, vn_ui::Context& cx) {
  return edit_draft(v, cx, [](BotDraft& d) { d.bot.direct = !d.bot.direct; });
}

Outcome toggle_profile_ask_before(AppView& v, std::string_view phrase, vn_ui::Context& cx) {
  return edit_draft(v, cx, [&](BotDraft& d) { toggle_entry(d.bot.ask_before, phrase); });
}

// Writes straight to the store under the draft's bot, so neither Save nor Discard affects the
// memory afterwards.
void add_profile_memory(AppView& v, std::string_view text, vn_ui::Context& cx) {
  if (!v.dialogs.bot_draft) return;
  if (auto added = v.core.store.add_memory(v.dialogs.bot_draft->bot.id, text); !added) {
    // A failure goes to the view's shared error line and not to the draft's notice.
    v.notices.add_project_error = added.error().message();
  }
  cx.notify();
}

void add_profile_mcp(AppView& v, std::string_view text, vn_ui::Context& cx) {
  auto entry = parse_mcp_entry(text);
  if (!v.dialogs.bot_draft) return;
  BotDraft& d = *v.dialogs.bot_draft;
  // A line that cannot be read changes no server; the notice shows the expected form.
  if (!entry) {
    d.notice = std::string(kMcpHint);
    cx.notify();
    return;
  }
  // A name stands for one server: adding "docs" again drops the earlier "docs" and puts the new
  // entry last. This must run before the push, or it would erase the new entry too.
  std::erase_if(d.bot.mcp_servers, [&](const vn::Json& s) {
    return s.is_object() && s.contains("name") && s["name"] == (*entry)["name"];
  });
  d.bot.mcp_servers.push_back(std::move(*entry));
  d.notice.reset();
  cx.notify();
}

Element render_profile_row(std::string_view label, Element content) {
  return div()
      .flex_col()
      .gap(6)
      .child(text(std::string(label)).font_medium().text_color(color::kSecondary))
      .child(std::move(content));
}

Element render_profile_page(AppView& v, vn_ui::Context& cx) {
  // The page can be drawn only between open_bot_profile and the end of its draft; without one it
  // is empty.
  if (!v.dialogs.bot_draft) return div();
  // A copy: the handlers below may replace the draft while this frame is built.
  const BotDraft d = *v.dialogs.bot_draft;
  const auto& bot = d.bot;

  auto titles =
      div()
          .flex_col()
          .flex_1()
          .min_w(0)
          .gap(2)
          .child(text(bot.name).id("profile-name").font_semibold().text_size(17).truncate())
          .child(muted("One identity you talk to. It does the work itself or hands it to an engine."));
  // Holds the outcome of the last save or discard, or the hint for a server line, until the next
  // change clears it.
  if (d.notice) titles.child(muted(*d.notice).id("profile-notice"));
  auto header = div()
                    .id("profile-header")
                    .flex_row()
                    .items_center()
                    .gap(14)
                    .child(view::bot_badge(bot, 40))
                    .child(std::move(titles))
                    .child(button("profile-discard", "Discard", false).on_click(cx.handler(&v, &on_discard)))
                    .child(button("profile-save", "Save", true).on_click(cx.handler(&v, &on_save)));

  auto models = div().flex_row().flex_wrap().gap(8);
  // At most one pill is marked if the names differ; a stored model outside kBotModels marks none
  // and stays until a pill is clicked.
  for (auto m : kBotModels) {
    models.child(pill(fmt::format("model-{}", m), std::string(m), bot.model == m)
                     .on_click(cx.handler(&v, &on_model, std::string(m))));
  }
  auto asks = div().flex_row().flex_wrap().gap(8);
  // Here several can be on at once. A stored phrase that is not in kAskBefore has no pill, but it
  // is kept and saved.
  for (auto phrase : kAskBefore) {
    const bool on = std::ranges::find(bot.ask_before, phrase) != bot.ask_before.end();
    asks.child(pill(fmt::format("ask-{}", phrase), std::string(phrase), on)
                   .on_click(cx.handler(&v, &on_ask, std::string(phrase))));
  }

  // Everything in the body edits the draft except Memory, which reads and writes the store by the
  // bot's id.
  auto body = div()
                  .id("profile-body")
                  .flex_col()
                  .gap(16)
                  .child(view::section_label("Identity"))
                  .child(render_profile_row("Name", field_box(d.name_field)))
                  .child(render_profile_row("Role", field_box(d.role_field)))
                  .child(render_profile_row("Instructions", field_box(d.instructions_field)))
                  .child(render_profile_row(
                      "Memory",
                      div().flex_col().gap(8).child(field_box(d.memory_field)).child(memory_list(v, bot.id))))
                  .child(view::section_label("Execution").mt(8))
                  .child(render_profile_row("Bot's own model", std::move(models)))
                  .child(render_profile_row("Engines it can use", engine_rows(v, d, cx)))
                  .child(view::toggle_row("profile-direct", bot.direct, "Let the bot act directly",
                                          "Run commands in the worktree itself (each one approved) when no "
                                          "engine is needed.")
                             .on_click(cx.handler(&v, &on_direct)))
                  .child(render_profile_row("Ask before", std::move(asks)))
                  .child(render_profile_row("Tools / Apps (MCP servers for engines)", mcp_rows(v, d, cx)));

  return div()
      .id("profile-section")
      .flex_col()
      .w_full()
      .gap(20)
      .child(std::move(header))
      .child(std::move(body));
}

}  // namespace vendrel::settings::profile
