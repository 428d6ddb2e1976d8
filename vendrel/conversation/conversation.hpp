// The conversation page of a session: its header, the strip of the bot's status items, the list
// of message cards (only those in view are built) with the live answer at its end, and the
// Activity tab of the right panel.
//
// The page keeps what it read: a window of the session's messages around what the list shows,
// read a page at a time over the store's index of the session's message ids, and then only those
// the store reports as written since; each message's parsed Markdown and image files are kept with
// it, and each card is a view of its own that is drawn again only when its message, its folding or
// (for a running engine run) the second of its clock changed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vendrel/view/markdown.hpp"
#include "vendrel/conversation/text_helpers.hpp"
#include "vn_base/json.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/list.hpp"
#include "vn_ui/view.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::conversation {

// The auto-scroll record: what the page last showed.
struct ConversationSeen {
  enum class State : uint8_t { NeverRendered, Empty, WithMessages };
  int64_t session = 0;
  size_t count = 0;
  State state = State::NeverRendered;
  // Bytes of the newest message's compact JSON body plus bytes of the live text.
  size_t measure = 0;
  bool operator==(const ConversationSeen&) const = default;
};

// One message as the page keeps it.
struct MessageEntry {
  vn_core::store::Message message;
  // The body's "text" when it is a string.
  std::string text;
  // What the Copy button copies (may be blank: then there is no button).
  std::string copy_text;
  // Bytes of the body's compact JSON text.
  size_t body_bytes = 0;
  // The body's stored text, when the message was read again since the page read it and that text
  // is the body's compact JSON: the next read parses only what was added to it.
  std::string stored;
  // Image files the text (and, for engine runs, the step titles) names; found when read.
  std::vector<std::string> images;
  // What that search read, so that a text that only grew is read on from where it stopped: the
  // step titles read before the text, the image-like words of the titles and of the text's words
  // that a break ends, and where the text's last word starts.
  std::string image_titles;
  std::vector<std::string> image_words;
  size_t image_words_end = 0;
  // Parsed Markdown, by the text it was parsed from (the whole text or its folded form).
  std::vector<std::pair<std::string, std::shared_ptr<const view::markdown::Blocks>>> parsed;
  // The card's view and the key it was made for.
  std::shared_ptr<vn_ui::View> card;
  std::string card_key;

  // The blocks of `source`, parsed once.
  const view::markdown::Blocks& blocks(const std::string& source);
};

// The page keeps a window of the session's messages, not all of them: the store's index of their
// ids gives the list one row per message, and the messages around the rows in view are read a
// page at a time as the list reaches them. At most this many are kept.
inline constexpr size_t kMessagePage = 64;
inline constexpr size_t kMaxKeptMessages = 512;

struct ConversationState {
  int64_t session = 0;
  bool loaded = false;
  bool read_failed = false;
  uint64_t store_revision = 0;
  std::filesystem::path worktree;
  // Every message id of the session, ascending: row i of the list is message ids[i].
  std::vector<int64_t> ids;
  // The messages read: those at the positions [first, first + messages.size()) of `ids`.
  size_t first = 0;
  std::deque<std::shared_ptr<MessageEntry>> messages;
  // The session's engine-run messages (kind "delegated") by id, whatever the window holds: the
  // composer's live lines and the Activity tab read them.
  std::map<int64_t, vn_core::store::Message> runs;
  // Bytes of the newest message's compact JSON body (for following the tail).
  size_t newest_bytes = 0;
  // The status items of the newest bot text, and that text's id.
  std::vector<StatusItem> strip;
  int64_t strip_from = 0;
  vn_ui::ListState list;
  bool live_row = false;  // the list's last row is the live bubble
  ConversationSeen seen;
  // How many cards were built (views made) and messages read since the state was made: for
  // tests and benchmarks.
  uint64_t cards_built = 0;
  uint64_t messages_read = 0;
};

// Reads what changed in the store since the state last looked (the session's index again, and
// the newest page, when the session changed or the store's short log no longer reaches back).
void sync_conversation(ConversationState& st, const vn_core::store::Store& store,
                       const vn_core::store::Session& session);

// The message of row `i`, read with the page around it when the window does not hold it (the
// window then moves there, letting go of the messages farthest away); null past the end.
MessageEntry* conversation_entry(ConversationState& st, const vn_core::store::Store& store, size_t i);

// What the store holds for one message, with its text, copy text and image files. `previous`, an
// entry of the same message as it was read before, lends what still holds: when the text only
// grew, its words are not searched again and the body's size is counted from the part added; its
// parsed Markdown is kept (it is looked up by the text it was parsed from).
std::shared_ptr<MessageEntry> make_entry(vn_core::store::Message message,
                                         const std::filesystem::path& worktree,
                                         const MessageEntry* previous = nullptr);

// The page of `session`: header, status strip and message list, in a column that fills the centre.
vn_ui::Element render_conversation(view::AppView& v, const vn_core::store::Session& session, vn_ui::Context& cx);

// The session's engine runs still working, for the composer's status area: taken from the
// conversation as last read when it is the session's and current, else read from the store (every
// "delegated" message of the session).
std::vector<vn_core::store::Message> running_runs(const view::AppView& view, int64_t session);

// ---- message cards ----

// The card of one message, chosen by role and kind.
vn_ui::Element render_message_card(view::AppView& v, MessageEntry& m, vn_ui::Context& cx);
// The text the Copy button of a message copies.
std::string copy_text_of(const vn_core::store::Message& m);

// Which card a message gets.
enum class CardKind : uint8_t { User, Approval, Run, Action, SystemNote, Question, BotText, PlainNote };
CardKind card_kind(std::string_view role, std::string_view kind);
// Whether a plain note reports the bot's failure ("Bot error: …", "The bot could not start: …"):
// it is drawn in the error colour.
bool is_bot_error_note(const vn_core::store::Message& m);

// How a long bot answer folds: foldable past 8 lines, then the first lines up to the last status
// item (or to the first blank line), at most 6.
struct Fold {
  bool foldable = false;
  size_t shown = 0;
  size_t hidden = 0;
  std::string folded;
};
Fold fold_bot_text(std::string_view text);
// Each line copied with a newline; outside fenced code, a line holding a status item gets a blank
// line after it so that it stands as a paragraph of its own.
std::string separate_status_lines(std::string_view text);

// Flips an id in the root view's set of unfolded ids.
void toggle_expanded(view::AppView& v, std::string id, vn_ui::Context& cx);

// ---- action cards ----

vn_ui::Element render_approval_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx);
vn_ui::Element render_pr_confirm_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx);
vn_ui::Element render_needs_hands_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx);
// The question whether engines may use the repository's own settings (agents/project_trust.hpp).
vn_ui::Element render_trust_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx);
vn_ui::Element render_issue_card(view::AppView& v, const vn_core::store::Message& m, vn_ui::Context& cx);
vn_ui::Element render_browser_steps_card(const vn_core::store::Message& m);
// The colour of a browser step's dot: green when it went well, amber when it waits for a human,
// red otherwise.
uint32_t browser_step_color(const vn::Json& step);

// ---- engine run steps ----

struct RunStatus {
  std::string_view label;
  uint32_t color;
};
RunStatus run_status(const vn::Json& body);
struct StepLabel {
  std::string_view label;
  uint32_t color;  // the colour of the kind
};
StepLabel step_label(const vn::Json& step);
// The colour of a step's label: by its status, the kind's colour once completed.
uint32_t step_color(const vn::Json& step);
// The steps shown at all (neither tool searches nor advisor questions), in order.
std::vector<const vn::Json*> visible_steps(const vn::Json& body);
// " · 1m 05s" and its suffixes; `now` is the wall clock in Unix seconds.
std::string run_time_text(const vn::Json& body, int64_t created, int64_t now);
// Whether the run's time text moves with the clock.
bool run_clock_running(const vn::Json& body);
// The run's header, notes, steps, images and report.
vn_ui::Element render_run_steps(view::AppView& v, MessageEntry& m, vn_ui::Context& cx);

// ---- the Activity tab ----

struct SubagentEntry {
  std::string name;
  std::string status;
  bool operator==(const SubagentEntry&) const = default;
};
// From position `pos` of `steps`: the next step that is an object with a text "subagent"; `pos`
// moves past it.
std::optional<SubagentEntry> next_subagent_status(const vn::Json& steps, size_t& pos);
std::vector<SubagentEntry> subagent_entries(const std::vector<vn_core::store::Message>& messages);
// An event's label: its first line, with " …" when more lines follow.
std::string event_label(std::string_view text);
vn_ui::Element render_activity_tab(view::AppView& v, vn_ui::Context& cx);

}  // namespace vendrel::conversation
