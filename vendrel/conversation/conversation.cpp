/*
 * Draws a session's chat page and keeps its messages in step with the store. The session is held
 * as a sorted list of message ids, while the bodies are read in pages into a sliding window around
 * the rows being drawn. A rendering first applies what was written since the last store revision,
 * then settles the live row and the scroll position, and hands the list a callback that fetches
 * rows by position. Two rules tie the state together: window slot k stands for ids[first + k], and
 * the list's row count is the number of ids plus the live row. A change to one side needs the
 * matching change to the other.
 */
#include "vendrel/conversation/conversation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/context.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/composer/composer_view.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::conversation {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;


// A body that is not an object, or whose "text" is missing or not a string, reads as empty text,
// so callers need no check of their own.
std::string body_text(const vn::Json& body) {
  if (body.is_object()) {
    auto it = body.find("text");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Whether two bodies are objects with the same members in the same order, equal but for "text"
// (a string in both).
bool same_but_text(const vn::Json& before, const vn::Json& now) {
  if (!before.is_object() || !now.is_object() || before.size() != now.size()) return false;
  // Both objects are walked in step, which is enough because their sizes were found equal. A
  // member that moved or changed its name ends the comparison with false, and the caller then
  // measures the whole body again.
  for (auto a = before.begin(), b = now.begin(); a != before.end(); ++a, ++b) {
    if (a.key() != b.key()) return false;
    if (a.key() == "text") {
      if (!a->is_string() || !b->is_string()) return false;
    } else if (*a != *b) {
      return false;
    }
  }
  return true;
}

bool is_run(const vn_core::store::Message& m) {
  return m.kind == "delegated";
}

// Reads the messages at positions [a, b) of the index; a message gone from the store keeps its
// row as an empty note.
std::vector<std::shared_ptr<MessageEntry>> read_page(ConversationState& st, const vn_core::store::Store& store,
                                                     size_t a, size_t b) {
  std::vector<std::shared_ptr<MessageEntry>> out;
  if (a >= b) return out;
  // The read goes by the first and last id of the range and not by a count, so it can return fewer
  // rows than positions, or rows whose ids the index does not hold yet. The loop below pairs the
  // two lists by id and depends on both being in ascending order.
  auto page = store.messages_between(st.session, st.ids[a], st.ids[b - 1]);
  std::vector<vn_core::store::Message> read = page ? std::move(*page) : std::vector<vn_core::store::Message>{};
  st.messages_read += read.size();
  size_t k = 0;
  for (size_t i = a; i < b; ++i) {
    while (k < read.size() && read[k].id < st.ids[i]) ++k;
    if (k < read.size() && read[k].id == st.ids[i]) {
      out.push_back(make_entry(std::move(read[k++]), st.worktree));
    } else {
      // The placeholder keeps the result exactly b - a long. Were the row left out, the entries
      // after it would slide one position and be drawn under the wrong ids. When the whole read
      // fails, the page consists of such placeholders.
      vn_core::store::Message missing;
      missing.id = st.ids[i];
      missing.session_id = st.session;
      missing.role = "system";
      missing.kind = "note";
      out.push_back(make_entry(std::move(missing), st.worktree));
    }
  }
  return out;
}

// Lets go of the messages farthest from position `near` until at most kMaxKeptMessages are kept.
void trim_window(ConversationState& st, size_t near) {
  while (st.messages.size() > kMaxKeptMessages) {
    const size_t last = st.first + st.messages.size() - 1;
    // Compares how far `near` lies from the two ends and drops at the farther one, the front on a
    // tie. With slots 10 to 14 and near 13 the distances are 3 and 1, so slot 10 goes and `first`
    // becomes 11. The `std::min` calls keep the unsigned differences from wrapping when `near`
    // lies outside the window.
    if (near - std::min(near, st.first) >= last - std::min(last, near)) {
      st.messages.pop_front();
      ++st.first;
    } else {
      st.messages.pop_back();
    }
  }
}

// Takes the status items from the newest text message of the bot and remembers its id, so that a
// later sync can tell whether a written message is at least as new. With no such message, or on a
// failed read, the strip is empty and the id 0, which lets the next bot text fill it.
void read_strip(ConversationState& st, const vn_core::store::Store& store) {
  st.strip.clear();
  st.strip_from = 0;
  auto newest = store.last_message(st.session, "bot", "text");
  if (!newest || !*newest) return;
  st.strip = parse_status_items(body_text((*newest)->body));
  st.strip_from = (*newest)->id;
}

// Starts over from the store: for a new session, and when the list of written messages cannot be
// had. Entries, cards and parsed text of the old window are given up, and the page is put back at
// its bottom.
void full_load(ConversationState& st, const vn_core::store::Store& store, const vn_core::store::Session& s) {
  st.session = s.id;
  st.loaded = true;
  st.worktree = s.worktree;
  // The revision is noted before the rows are read, so that a write arriving after this point
  // still counts as new at the next sync.
  st.store_revision = store.message_revision();
  st.messages.clear();
  st.runs.clear();
  st.newest_bytes = 0;
  auto ids = store.message_ids(s.id);
  st.read_failed = !ids.has_value();
  st.ids = ids ? std::move(*ids) : std::vector<int64_t>{};
  // An empty window is placed behind the last id. The first message of an empty session then lands
  // at position 0 of the window without a special case.
  st.first = st.ids.size();
  if (auto runs = store.messages_of_kinds(s.id, {"delegated"})) {
    for (auto& m : *runs) st.runs.emplace(m.id, std::move(m));
  }
  read_strip(st, store);
  // The page opens at the bottom: the newest messages are read now.
  if (!st.ids.empty()) {
    if (MessageEntry* newest = conversation_entry(st, store, st.ids.size() - 1)) st.newest_bytes = newest->body_bytes;
  }
  // The reset below counts the messages alone, so the live row has to be marked as absent; the
  // rendering adds it again if the bot is thinking.
  st.live_row = false;
  st.list.reset(st.ids.size());
  st.list.set_follow_tail(true);
}

// The part of the rendering that a card's own view keeps: the card and, when it has a copy text,
// the hover-only Copy button around it.
Element card_with_copy(view::AppView& v, MessageEntry& m, vn_ui::Context& cx) {
  Element card = render_message_card(v, m, cx);
  if (vn::trim(m.copy_text).empty()) return card;
  // The group name carries the message id, so hovering one card reveals its own button and not
  // those of the other cards.
  const std::string group = fmt::format("msg-group-{}", m.message.id);
  return div()
      .relative()
      .group(group)
      .child(std::move(card))
      .child(text("Copy")
                 .id(fmt::format("copy-{}", m.message.id))
                 .absolute()
                 .top(-10)
                 .right(0)
                 .px(8)
                 .py(2)
                 .rounded(6)
                 .border_1()
                 .border_color(color::kCardBorder)
                 .bg(color::kCard)
                 .text_xs()
                 .text_color(color::kLabel)
                 .cursor_pointer()
                 .invisible()
                 .group_hover(group, [](vn_ui::Style& s) { s.visible(true); })
                 .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                 .on_click(view::markdown::copy_text_listener(m.copy_text)));
}

// Holds both ends weakly. The entry owns this view through its card, and the app view reaches the
// entry through the conversation state, so strong pointers would form cycles that are never freed.
// If either one is gone, an empty element is drawn.
class CardView : public vn_ui::View {
 public:
  CardView(std::weak_ptr<view::AppView> view, std::weak_ptr<MessageEntry> entry)
      : view_(std::move(view)), entry_(std::move(entry)) {}
  Element render(vn_ui::Context& cx) override {
    auto v = view_.lock();
    auto e = entry_.lock();
    if (!v || !e) return div();
    return card_with_copy(*v, *e, cx);
  }

 private:
  std::weak_ptr<view::AppView> view_;
  std::weak_ptr<MessageEntry> entry_;
};

int64_t unix_seconds() {
  // Clamped at zero because std::time reports failure as -1.
  return std::max<int64_t>(static_cast<int64_t>(std::time(nullptr)), 0);
}

// What a card's drawing depends on besides its message: its unfolded ids and, while an engine run
// is going, the second on the clock and how long its engine has been silent.
std::string card_key(const view::AppView& v, const MessageEntry& m) {
  // The key is one character per foldable part, '1' for unfolded. A run with its card open, the
  // report closed and two closed steps gives "1000"; while it is going, "@", the second and the
  // waiting text follow, so the key differs each second and the card is drawn anew. A new foldable
  // part must be added here, or a click on it will not show until something else changes the key.
  const auto& msg = m.message;
  std::string key;
  auto bit = [&](const std::string& id) { key += v.panels.expanded.contains(id) ? '1' : '0'; };
  switch (card_kind(msg.role, msg.kind)) {
    case CardKind::BotText:
      bit(fmt::format("msg-{}", msg.id));
      break;
    case CardKind::Approval:
      bit(fmt::format("approval-command-{}", msg.id));
      break;
    case CardKind::Run: {
      bit(fmt::format("card-{}", msg.id));
      bit(fmt::format("report-{}", msg.id));
      const size_t n = visible_steps(msg.body).size();
      for (size_t i = 0; i < n; ++i) bit(fmt::format("step-{}-{}", msg.id, i));
      if (run_clock_running(msg.body)) {
        const int64_t now = unix_seconds();
        key += fmt::format("@{}{}", now, agents::run_wait_text(v, msg.id, msg.created, now));
      }
      break;
    }
    case CardKind::Action:
      // A trust card's long commands, each shown whole or in part.
      if (msg.kind == "trust") {
        // These ids have to match the ones the trust card toggles, in both wording and numbering.
        // A list that is missing or not an array adds nothing to the key.
        for (std::string_view list : {"hooks", "servers", "others"}) {
          const vn::Json* items = vn::json_at(msg.body, fmt::format("/{}", list));
          for (size_t i = 0; items && items->is_array() && i < items->size(); ++i)
            bit(fmt::format("trust-{}-{}-{}", list, msg.id, i));
        }
      }
      break;
    default:
      break;
  }
  return key;
}

Element message_row(view::AppView& v, ConversationState& st, size_t i) {
  // Has to come before the use of `st.messages` below: it may read a page and shift the window,
  // and afterwards position i is sure to be inside it.
  MessageEntry* entry = conversation_entry(st, v.core.store, i);
  if (!entry) return div();
  std::string key = card_key(v, *entry);
  // A missing card means the entry is new or was replaced because its message was written again;
  // the key covers what changes without a write. If neither applies, the same view object is
  // handed back and nothing is built.
  if (!entry->card || entry->card_key != key) {
    auto weak = std::static_pointer_cast<view::AppView>(v.weak_from_this().lock());
    entry->card = std::make_shared<CardView>(weak, st.messages[i - st.first]);
    entry->card_key = std::move(key);
    ++st.cards_built;
  }
  return div().id(fmt::format("msg-row-{}", entry->message.id)).child(entry->card);
}

// Shows the streamed text once there is more than blank space and its parsed blocks exist; until
// then a spinner line with the elapsed time and what the bot is waiting for.
Element live_row(view::AppView& v, int64_t session) {
  auto row = div().id(fmt::format("live-row-{}", session)).flex_row().gap(10).child(
      text("\u25cf").w(14).flex_none().pt(1).font_mono().text_color(color::kAmber));
  auto live = v.bots.streaming_text.find(session);
  auto blocks = v.bots.streaming_blocks.find(session);
  // The blocks were parsed when the text arrived: drawing never parses.
  if (live != v.bots.streaming_text.end() && !vn::trim(live->second).empty() &&
      blocks != v.bots.streaming_blocks.end() && blocks->second) {
    auto weak = std::static_pointer_cast<view::AppView>(v.weak_from_this().lock());
    row.child(div().flex_1().min_w(0).child(view::markdown::render_blocks(
        blocks->second->blocks(), fmt::format("live-{}", session), on_markdown_link(weak, session))));
    return row;
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Stays empty when no turn is recorded for the session. The difference is held at zero, so a
  // clock that was set back does not show a negative time.
  std::string elapsed;
  if (auto t = v.bots.bot_turns.find(session); t != v.bots.bot_turns.end() && t->second) {
    const int64_t now = unix_seconds();
    elapsed = duration_label(std::max<int64_t>(now - t->second->started, 0));
    if (auto waiting = agents::bot_wait_text(*t->second, now); !waiting.empty())
      elapsed = fmt::format("{} \u00b7 {}", elapsed, waiting);
  }
  row.child(text(fmt::format("{} Thinking\u2026 {}", view::spinner_frame(now_ms), elapsed))
                .id(fmt::format("thinking-{}", session))
                .font_mono()
                .text_color(color::kAmber));
  return row;
}

Element header_row(const view::AppView& v, const vn_core::store::Session& s, vn_ui::Context& cx) {
  struct Chip {
    const char* label;
    uint32_t color;
  };
  // The green default covers each status not named in the switch.
  Chip chip{"ready", color::kGreen};
  switch (s.status) {
    case vn_core::store::SessionStatus::Starting:
    case vn_core::store::SessionStatus::Running:
      chip = {"running", color::kAccent};
      break;
    case vn_core::store::SessionStatus::NeedsApproval:
      chip = {"needs approval", color::kAmber};
      break;
    case vn_core::store::SessionStatus::Failed:
      chip = {"failed", color::kError};
      break;
    default:
      break;
  }
  const std::string branch =
      s.base.empty() ? std::string("plain folder") : fmt::format("\ue725 {}", s.branch);
  // The size text_xs() gives.
  constexpr float kXsTextPx = 12;
  // Measures with the same font, size and weight the text is drawn in. If one of the styles below
  // changes, the arguments here have to follow, or the least width no longer fits its text.
  auto least_width = [&cx](std::string_view text, std::string_view family, float size, uint16_t weight) {
    return view::least_cut_width(cx, text, family, size, weight, view::kCutTextLeastWidth);
  };
  auto row = div()
                 .id("conversation-header")
                 .flex_row()
                 .flex_none()
                 .items_center()
                 .h(40)
                 .gap(10)
                 .px(24)
                 .border_b()
                 .border_color(color::kSeparator)
                 .bg(color::kPanel)
                 // The name, the branch and the engine share what the status leaves, each cut
                 // with "…" in proportion to its length (the branch four times as fast) down to a
                 // few glyphs (a short one stays whole); the name takes what is left over.
                 .child(text(s.name)
                            .id("conversation-name")
                            .flex_grow()
                            .flex_shrink()
                            .min_w(least_width(s.name, vn_ui::kSystemUiFont, view::kBaseTextPx, 600))
                            .truncate()
                            .font_semibold())
                 .child(text(branch)
                            .id("conversation-branch")
                            .flex_shrink(4)
                            .min_w(least_width(branch, vn_ui::kMonospaceFont, kXsTextPx, 400))
                            .truncate()
                            .font_mono()
                            .text_xs()
                            .text_color(color::kLightBlue))
                 .child(text(chip.label)
                            .id("conversation-status")
                            .flex_none()
                            .px(8)
                            .py(1)
                            .rounded(10)
                            .font_mono()
                            .text_xs()
                            .text_color(chip.color)
                            .bg(vn_ui::rgba(chip.color, 0.12f)))
                 .child(text(s.engine)
                            .id("conversation-engine")
                            .flex_shrink()
                            .min_w(least_width(s.engine, vn_ui::kMonospaceFont, kXsTextPx, 400))
                            .truncate()
                            .font_mono()
                            .text_xs()
                            .text_color(color::kDim));
  if (auto used = agents::context::context_tokens(v.core.store, s.id)) {
    // The limit shown is six tenths of the stored window, but at most 200000. A window of 128000
    // gives 76800, and the label turns amber from 53760 tokens, seven tenths of that. A window of
    // 1000000 would give 600000, so 200000 stays and amber starts at 140000. A missing or zero
    // window also leaves 200000.
    uint64_t limit = 200000;
    if (auto window = agents::context::kv_u64(v.core.store, fmt::format("ctxwin:{}", s.id));
        window && *window != 0) {
      // The window times 6/10 without overflowing for any stored value.
      const uint64_t share = *window / 10 * 6 + *window % 10 * 6 / 10;
      if (share < 200000) limit = share;
    }
    // In 128 bits: a stored size near the top of 64 bits must not wrap round to "low".
    const bool high = static_cast<unsigned __int128>(*used) * 10 >= static_cast<unsigned __int128>(limit) * 7;
    row.child(text(fmt::format("ctx {}/{}", agents::context::token_label(*used),
                               agents::context::token_label(limit)))
                  .id("conversation-context")
                  .flex_none()
                  .font_mono()
                  .text_xs()
                  .text_color(high ? color::kAmber : color::kDim));
  }
  return row;
}

Element strip(const std::vector<StatusItem>& items) {
  auto col = div()
                 .id("status-strip")
                 .flex_col()
                 .flex_none()
                 .px(24)
                 .py(6)
                 .gap(2)
                 .border_b()
                 .border_color(color::kSeparator)
                 .bg(color::kPanel)
                 .text_xs();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    static constexpr std::pair<const char*, uint32_t> kLabels[] = {
        {"Done", color::kGreen}, {"Left", color::kLabel}, {"Needs you", color::kAmber}};
    // The item's kind is used directly as an index, so the table must keep the order of the
    // StatusItem values, and a new kind needs a row of its own.
    const auto& [label, color] = kLabels[it.kind];
    auto item = text(it.text).flex_1().min_w(0).truncate();
    if (it.kind == StatusItem::NeedsYou) {
      item = std::move(item).px(6).rounded(4).text_color(color::kText).bg(vn_ui::rgba(color::kAmber, 0.12f));
    } else {
      item = std::move(item).text_color(color::kLabel);
    }
    col.child(div()
                  .id(fmt::format("strip-{}", i))
                  .flex_row()
                  .gap(8)
                  .child(text(label).w(72).flex_none().font_mono().text_color(color))
                  .child(std::move(item)));
  }
  return col;
}

// Follows new messages and growing text while the user is at (or within 48 px of) the bottom;
// leaves the position alone once they scrolled further up; a new session starts at the bottom.
void auto_scroll(view::AppView& v, ConversationState& st, int64_t session) {
  // Compares what is on the page now with what the last call saw. The measure adds the newest
  // message's size to the length of the live text, so growth without a new row is noticed too.
  // When nothing changed the function returns before touching the list, which leaves the user's
  // own scrolling alone.
  size_t live = 0;
  if (auto it = v.bots.streaming_text.find(session); it != v.bots.streaming_text.end()) live = it->second.size();
  ConversationSeen now;
  now.session = session;
  now.count = st.ids.size();
  now.state = st.ids.empty() ? ConversationSeen::State::Empty : ConversationSeen::State::WithMessages;
  now.measure = st.newest_bytes + live;
  const ConversationSeen& old = st.seen;
  if (old.state != ConversationSeen::State::NeverRendered && old.session == now.session &&
      old.count == now.count && old.state == now.state &&
      (now.state == ConversationSeen::State::Empty || old.measure == now.measure)) {
    return;
  }
  const bool first = old.state == ConversationSeen::State::NeverRendered || old.session != now.session;
  // Stored even if the page does not follow, so the same change is judged once and not again at
  // the next drawing.
  st.seen = now;
  const float from_bottom = st.list.content_height() - st.list.viewport_height() - st.list.scroll_offset();
  if (first || from_bottom <= 48) st.list.set_follow_tail(true);
}

}  // namespace

// A small cache looked up by the full source text. The returned reference lives as long as its
// cache slot: asking for a third distinct text drops the oldest slot, so callers should not keep
// it across calls.
const view::markdown::Blocks& MessageEntry::blocks(const std::string& source) {
  for (const auto& [text, parsed] : parsed) {
    if (text == source) return *parsed;
  }
  // Two forms at most (whole and folded): keep the newest two.
  if (parsed.size() >= 2) parsed.erase(parsed.begin());
  parsed.emplace_back(source, std::make_shared<const view::markdown::Blocks>(
                                  view::markdown::parse_blocks(source)));
  return *parsed.back().second;
}

// Derives from the message what drawing and scrolling need. With the previous entry of the same
// message, a text that merely got longer is processed from where the last pass stopped, which
// keeps a streamed message from costing its full length at each write. Without it, or when the
// text changed otherwise, the derivation runs over the whole.
std::shared_ptr<MessageEntry> make_entry(vn_core::store::Message message,
                                         const std::filesystem::path& worktree,
                                         const MessageEntry* previous) {
  auto e = std::make_shared<MessageEntry>();
  e->text = body_text(message.body);
  e->copy_text = copy_text_of(message);
  const CardKind kind = card_kind(message.role, message.kind);
  // Work is carried over just for the same message drawn as the same kind of card: the image words
  // below are gathered for two kinds only, so an entry of another kind would hand on an empty list
  // as if it were complete.
  if (previous && (previous->message.id != message.id ||
                   card_kind(previous->message.role, previous->message.kind) != kind))
    previous = nullptr;
  // The text only grew: what was added starts a character of its own (a cut sequence is not
  // completed by it).
  const bool grew = previous && e->text.size() >= previous->text.size() &&
                    std::string_view(e->text).starts_with(previous->text) &&
                    (e->text.size() == previous->text.size() ||
                     (static_cast<unsigned char>(e->text[previous->text.size()]) & 0xC0) != 0x80);
  if (grew && same_but_text(previous->message.body, message.body)) {
    // Everything else in the body is as it was: the text's JSON string grew by the part added.
    const std::string added = vn::dump_json(vn::Json(e->text.substr(previous->text.size())));
    // The 2 are the quotes that dumping the added part on its own brings along. Growing "ab" by
    // "c" and a line break dumps as "c\n" in quotes, 5 characters, so the body grew by 3: the
    // letter and the two-character escape.
    e->body_bytes = previous->body_bytes + added.size() - 2;
  } else {
    e->body_bytes = vn::dump_json(message.body).size();
  }
  if (kind == CardKind::BotText || kind == CardKind::Run) {
    if (kind == CardKind::Run) {
      for (const vn::Json* step : visible_steps(message.body)) {
        if (step->is_object()) {
          auto t = step->find("title");
          if (t != step->end() && t->is_string()) {
            e->image_titles += t->get_ref<const std::string&>();
            e->image_titles += '\n';
          }
        }
      }
    }
    // The step titles come first in the word list, so a changed title makes the old list useless
    // even if the text only grew. Otherwise the scan goes on behind the last whole word.
    if (grew && previous->image_titles == e->image_titles) {
      e->image_words = previous->image_words;
      e->image_words_end = image_words_in_text(e->text, previous->image_words_end, e->image_words);
    } else {
      // The titles end with a line break: their words are all whole.
      image_words_in_text(e->image_titles, 0, e->image_words);
      e->image_words_end = image_words_in_text(e->text, 0, e->image_words);
    }
    // The word at the end may still be growing, so it is added to a copy. In the kept list, half a
    // path would stay behind as a word of its own once the rest arrives.
    std::vector<std::string> words = e->image_words;
    add_image_word(std::string_view(e->text).substr(e->image_words_end), words);
    e->images = existing_image_paths(words, worktree);
  }
  if (previous) e->parsed = previous->parsed;
  // Moved last, since the text, the size and the step titles above are read from the message's
  // body.
  e->message = std::move(message);
  return e;
}

// Returns the entry at position i and reads it if the window lacks it; null means i is past the
// last message. The pointer is good until the window moves, so a later call for another row may
// end it unless someone shares the entry.
MessageEntry* conversation_entry(ConversationState& st, const vn_core::store::Store& store, size_t i) {
  if (i >= st.ids.size()) return nullptr;
  const size_t end = st.first + st.messages.size();
  if (i >= st.first && i < end) return st.messages[i - st.first].get();
  if (!st.messages.empty() && i >= end && i < end + kMessagePage) {
    // Just below the window: the next page joins it.
    auto page = read_page(st, store, end, std::min(st.ids.size(), std::max(i + 1, end + kMessagePage)));
    for (auto& e : page) st.messages.push_back(std::move(e));
  } else if (!st.messages.empty() && i < st.first && i + kMessagePage >= st.first) {
    // Just above it: the page before.
    const size_t a = std::min(i, st.first - std::min(st.first, kMessagePage));
    // Reads from `a` up to the window's first slot, so the two join without a gap. With a page of
    // 40, a window starting at 100 and row 70 wanted, `a` is min(70, 60) = 60 and rows 60 to 99
    // are added.
    auto page = read_page(st, store, a, st.first);
    for (auto it = page.rbegin(); it != page.rend(); ++it) st.messages.push_front(std::move(*it));
    st.first = a;
  } else {
    // Far from it (or nothing read yet): a page of its own around the row, a whole one at the ends.
    const size_t a = std::min(i - std::min(i, kMessagePage / 2), st.ids.size() - std::min(st.ids.size(), kMessagePage));
    // Centres the page on the row, but keeps it whole near the end. Taking 100 messages and a page
    // of 40, row 50 starts at min(30, 60) = 30, row 99 at min(79, 60) = 60 and row 5 at 0. The old
    // window is replaced, as the ids between would otherwise be missing from it.
    auto page = read_page(st, store, a, std::min(st.ids.size(), std::max(i + 1, a + kMessagePage)));
    st.messages.assign(std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    st.first = a;
  }
  // Trimming around i drops from the farther end, so the row just asked for is still there when it
  // is indexed below.
  trim_window(st, i);
  return st.messages[i - st.first].get();
}

// Brings ids, window, runs, strip and list up to the store's revision by reading just the messages
// written since the last one. An unchanged revision costs nothing, so calling this on each
// rendering is cheap.
void sync_conversation(ConversationState& st, const vn_core::store::Store& store,
                       const vn_core::store::Session& session) {
  if (!st.loaded || st.session != session.id) {
    full_load(st, store, session);
    return;
  }
  const uint64_t revision = store.message_revision();
  if (revision == st.store_revision) return;
  // Asked with the old revision, which the next line overwrites; swapped, the two would find
  // nothing written.
  auto written = store.messages_written_since(st.store_revision);
  st.store_revision = revision;
  if (!written) {
    full_load(st, store, session);
    return;
  }
  // A message written several times is handled once, and going up by id means that new messages at
  // the bottom are appended in order.
  std::sort(written->begin(), written->end());
  written->erase(std::unique(written->begin(), written->end()), written->end());
  for (int64_t id : *written) {
    // A message the window holds is read on from its last read: a text that only grew is not
    // parsed again.
    MessageEntry* held = nullptr;
    if (auto at = std::lower_bound(st.ids.begin(), st.ids.end(), id); at != st.ids.end() && *at == id) {
      const size_t at_i = static_cast<size_t>(at - st.ids.begin());
      if (at_i >= st.first && at_i < st.first + st.messages.size()) held = st.messages[at_i - st.first].get();
    }
    std::string stored;
    // For a held message the store is given the body and the marker of the last read, and the new
    // marker comes back in `stored`. Both must come from the same entry, or the rest would be
    // joined to the wrong beginning.
    auto m = held ? store.message_after(id, held->message.body, held->stored, stored) : store.message(id);
    // Written messages can belong to other sessions; those, and ones that cannot be read, change
    // nothing here.
    if (!m || m->session_id != session.id) continue;
    ++st.messages_read;
    // Copied, because the message itself is moved into its entry further down.
    if (is_run(*m)) st.runs[id] = *m;
    // Equality lets the message that filled the strip update it as it grows, while a late write to
    // an older one leaves the strip as it is.
    if (m->role == "bot" && m->kind == "text" && id >= st.strip_from) {
      st.strip = parse_status_items(body_text(m->body));
      st.strip_from = id;
    }
    auto pos = std::lower_bound(st.ids.begin(), st.ids.end(), id);
    const size_t i = static_cast<size_t>(pos - st.ids.begin());
    const bool known = pos != st.ids.end() && *pos == id;
    if (!known) {
      // The id and the list row go in at the same position together. Since i is at most the number
      // of messages, a live row stays behind them.
      st.ids.insert(pos, id);
      st.list.splice(i, i, 1);
    }
    const bool newest = i + 1 == st.ids.size();
    const size_t end = st.first + st.messages.size();
    if (known && i >= st.first && i < end) {
      // The list keeps the row's remembered height until it is laid out again.
      auto& entry = st.messages[i - st.first];
      // The old entry is passed as the previous one and lives until the new one is assigned over
      // it. The new entry has no card, which is what makes the row draw again.
      entry = make_entry(std::move(*m), st.worktree, entry.get());
      entry->stored = std::move(stored);
      if (newest) st.newest_bytes = st.messages[i - st.first]->body_bytes;
    } else if (!known && i >= st.first && i <= end) {
      // Inside the window or just after it (a new message at the bottom).
      auto at = st.messages.insert(st.messages.begin() + static_cast<std::ptrdiff_t>(i - st.first),
                                   make_entry(std::move(*m), st.worktree));
      if (newest) st.newest_bytes = (*at)->body_bytes;
      trim_window(st, i);
    } else {
      // A new id above the window pushes its slots down by one, so `first` moves along without a
      // body being kept. The message was not moved in this branch, so its body can still be
      // measured; the size of the newest message has to be right even when the window is far up,
      // because the scrolling compares it.
      if (!known && i < st.first) ++st.first;
      if (newest) st.newest_bytes = vn::dump_json(m->body).size();
    }
  }
}

// The order of the steps matters: the sync settles the number of ids, the live row is placed
// behind them, and the scrolling then judges the finished count.
Element render_conversation(view::AppView& v, const vn_core::store::Session& session, vn_ui::Context& cx) {
  auto& state = v.panels.conversation;
  if (!state) state = std::make_shared<ConversationState>();
  ConversationState& st = *state;
  sync_conversation(st, v.core.store, session);

  // The live bubble is the list's last row while the bot thinks.
  const bool thinking = v.bots.thinking.contains(session.id);
  if (thinking != st.live_row) {
    // Taken after the sync, so n is the position right behind the messages. The first splice puts
    // one row there, the second takes that row away again; both run just when the thinking state
    // differs from what the list holds.
    const size_t n = st.ids.size();
    if (thinking) {
      st.list.splice(n, n, 1);
    } else {
      st.list.splice(n, n + 1, 0);
    }
    st.live_row = thinking;
  }
  auto_scroll(v, st, session.id);

  // The composer's field: made once, named after the session's bot.
  composer::ensure_chat_field(v, session.id, cx);

  const int64_t sid = session.id;
  auto weak_state = std::weak_ptr<ConversationState>(state);
  std::weak_ptr<view::AppView> weak_view = std::static_pointer_cast<view::AppView>(v.weak_from_this().lock());
  // The list calls this when it needs a row, so it holds the state and the view weakly and draws
  // nothing once one is gone. The count is read afresh inside, as it can differ from the one at
  // the time of rendering.
  auto rows = vn_ui::list(st.list, [weak_state, weak_view, sid](size_t i, vn_ui::Context&) -> Element {
    auto s = weak_state.lock();
    auto vv = weak_view.lock();
    if (!s || !vv) return div();
    const size_t n = s->ids.size();
    Element row = i < n ? message_row(*vv, *s, i) : live_row(*vv, sid);
    // With three messages and a live row, n is 3 and position 3 is last; without the live row it
    // is position 2. The last row gets the wider space below.
    const bool last = i + 1 == n + (s->live_row ? 1 : 0);
    return div().px(24).pt(i == 0 ? 20 : 0).pb(last ? 20 : 14).child(std::move(row));
  });

  auto page = div()
                  .id("conversation-page")
                  .flex_col()
                  .flex_1()
                  .min_h(0)
                  .bg(color::kWindow)
                  .child(header_row(v, session, cx));
  // Output of the session the store refused: kept, and said so until it is stored.
  if (auto banner = v.unsaved.banners.find(sid); banner != v.unsaved.banners.end()) {
    page.child(div()
                   .id("unsaved-banner")
                   .flex_none()
                   .px(24)
                   .py(8)
                   .border_b()
                   .border_color(view::color::kSeparator)
                   .bg(vn_ui::rgba(view::color::kError, 0.12f))
                   .text_color(view::color::kError)
                   .child(text(banner->second).id("unsaved-text").text_size(view::kSmallTextPx)));
  }
  if (!st.read_failed && !st.strip.empty()) page.child(strip(st.strip));
  page.child(std::move(rows).id("conversation-list").flex_1().min_h(0).text_size(14));
  return page;
}

std::vector<vn_core::store::Message> running_runs(const view::AppView& view, int64_t session) {
  std::vector<vn_core::store::Message> messages;
  const auto& st = view.panels.conversation;
  // The held runs are used on the same three terms as elsewhere: loaded, this session, current
  // revision. They spare a store read for as long as the page is in step.
  if (st && st->loaded && st->session == session && st->store_revision == view.core.store.message_revision()) {
    for (const auto& [id, m] : st->runs) {
      if (m.kind != "delegated" || !m.body.is_object()) continue;
      const auto status = m.body.find("status");
      // A held run whose body has no status string is passed over, since it cannot be told whether
      // it is going.
      if (status == m.body.end() || !status->is_string()) continue;
      const auto& s = status->get_ref<const std::string&>();
      if (s == "running" || s == "background" || s == "starting") messages.push_back(m);
    }
  } else if (auto read = view.core.store.messages_of_kinds(session, {"delegated"})) {
    messages = std::move(*read);
  }
  return messages;
}

}  // namespace vendrel::conversation
