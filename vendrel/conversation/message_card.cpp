// The card of each message: user text with attachments, bot answers (folded when long), questions,
// notes, and the dispatch to the action cards and the engine run view.
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/agents/agents.hpp"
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
using view::card_row;

// Reads one string out of a message body without throwing. A body that is not an object, a missing
// key and a value of another type all come back as an empty string, so callers cannot tell a
// missing field from an empty one.
std::string body_text(const vn::Json& body, const char* key) {
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// One attachment as user_card needs it. The presence of image chooses a picture tile over a file
// chip; its value is not used there, since the picture is loaded from path.
struct AttachmentRef {
  std::string path;
  std::optional<std::string> image;
  std::string name;
};

// The body's attachments; any entry that does not read as one makes the whole list count as none.
std::vector<AttachmentRef> attachments_of(const vn::Json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("attachments");
  if (it == body.end() || !it->is_array()) return {};
  std::vector<AttachmentRef> out;
  for (const auto& a : *it) {
    const vn::Json *path = nullptr, *image = nullptr, *name = nullptr;
    if (a.is_object()) {
      auto p = a.find("path"), i = a.find("image"), n = a.find("name");
      // In the object form path and name are required, while image may be left out.
      if (p == a.end() || n == a.end()) return {};
      path = &*p;
      name = &*n;
      if (i != a.end()) image = &*i;
    } else if (a.is_array() && a.size() == 3) {
      // The array form goes by position: path, image, name. An array of any other length rejects
      // the list.
      path = &a[0];
      image = &a[1];
      name = &a[2];
    } else {
      return {};
    }
    if (!path->is_string() || !name->is_string()) return {};
    // A null image counts the same as no image, so such an entry still reads as a plain file. A
    // number or an object here rejects the whole list.
    if (image && !image->is_null() && !image->is_string()) return {};
    AttachmentRef ref{path->get<std::string>(), std::nullopt, name->get<std::string>()};
    if (image && image->is_string()) ref.image = image->get<std::string>();
    out.push_back(std::move(ref));
  }
  return out;
}

// Gives link handlers a pointer that does not keep the view alive. The strong pointer from lock()
// lasts just for this expression; if no shared_ptr owns the view any more, the result is an empty
// weak pointer.
std::weak_ptr<view::AppView> weak_view(view::AppView& v) {
  return std::static_pointer_cast<view::AppView>(v.weak_from_this().lock());
}

// A plain click does nothing: the attachment opens only with control or the platform key held
// down.
void on_attachment_click(view::AppView& v, int64_t session, const std::string& path, const vn_ui::ClickEvent& e,
                         vn_ui::Context& cx) {
  const auto& m = e.modifiers();
  if (!m.control && !m.platform) return;
  v.open_link_or_path(session, vn_term::links::Path{path}, std::nullopt, cx);
}

// Text and attachments are drawn independently. Blank text leaves out the bubble, so a message
// with just files shows the files alone, and a message with neither gives an empty column.
Element user_card(view::AppView& v, MessageEntry& m, vn_ui::Context& cx) {
  const auto& msg = m.message;
  auto col = div().flex_col().gap(6);
  if (!vn::trim(m.text).empty()) {
    col.child(div()
                  .flex_row()
                  .py(8)
                  .px(10)
                  .gap(10)
                  .rounded(6)
                  .border_l(2)
                  .border_color(color::kDim)
                  .bg(color::kCard)
                  .child(text("\u276f").flex_none().font_mono().text_color(color::kDim))
                  .child(div()
                             .flex_1()
                             .min_w(0)
                             .text_color(color::kSecondary)
                             .child(view::markdown::render_blocks(
                                 m.blocks(m.text), fmt::format("user-{}", msg.id),
                                 on_markdown_link(weak_view(v), msg.session_id)))));
  }
  const auto atts = attachments_of(msg.body);
  if (!atts.empty()) {
    auto row = div().flex_row().flex_wrap().justify_end().gap(8);
    for (size_t i = 0; i < atts.size(); ++i) {
      const auto& a = atts[i];
      // The session and path are captured by value because atts is local and is gone by the time a
      // click arrives.
      auto click = cx.listener(&v, [session = msg.session_id, path = a.path](view::AppView& self,
                                                                            const vn_ui::ClickEvent& e,
                                                                            vn_ui::Context& lcx) {
        on_attachment_click(self, session, path, e, lcx);
      });
      // The index keeps ids apart when one message carries the same file twice: message 7 gets
      // att-7-0 and att-7-1.
      const std::string id = fmt::format("att-{}-{}", msg.id, i);
      if (a.image) {
        row.child(div()
                      .id(id)
                      .w(220)
                      .h(140)
                      .rounded(8)
                      .overflow_hidden()
                      .border_1()
                      .border_color(color::kCardBorder)
                      .cursor_pointer()
                      .on_click(std::move(click))
                      .child(vn_ui::img(vn_ui::ImageSource::file(a.path)).size_full().object_fit(vn_ui::ObjectFit::Cover)));
      } else {
        row.child(div()
                      .id(id)
                      .py(6)
                      .px(10)
                      .rounded(8)
                      .border_1()
                      .border_color(color::kCardBorder)
                      .bg(color::kCard)
                      .font_mono()
                      .text_xs()
                      .text_color(color::kLightBlue)
                      .cursor_pointer()
                      .on_click(std::move(click))
                      .child(text(fmt::format("\U0001F4CE {}", a.name))));
      }
    }
    col.child(std::move(row));
  }
  return col;
}

// Draws the answer whole or folded. One key, msg- plus the message id, names both the markdown
// blocks and the entry in panels.expanded, so the fold line must pass that same key to
// toggle_expanded or the click would change nothing here.
Element bot_text_card(view::AppView& v, MessageEntry& m, vn_ui::Context& cx) {
  const auto& msg = m.message;
  const std::string key = fmt::format("msg-{}", msg.id);
  const bool expanded = v.panels.expanded.contains(key);
  const Fold fold = fold_bot_text(m.text);
  // Folding comes first and the extra blank lines after it, so they do not count towards the fold
  // limits or the number of hidden lines. Text too short to fold is shown whole even if its key is
  // in the expanded set.
  const std::string shown = separate_status_lines(fold.foldable && !expanded ? fold.folded : m.text);
  auto col = div().flex_col().gap(8).child(
      div()
          .text_color(color::kText)
          .child(view::markdown::render_blocks(m.blocks(shown), key,
                                                       on_markdown_link(weak_view(v), msg.session_id))));
  if (fold.foldable) {
    col.child(text(expanded ? std::string("\u25b4 show less") : fmt::format("\u25b8 show {} more lines", fold.hidden))
                  .id(fmt::format("msg-{}-fold", msg.id))
                  .font_mono()
                  .text_xs()
                  .text_color(color::kDim)
                  .cursor_pointer()
                  .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                  .on_click(cx.handler(&v, &toggle_expanded, key)));
  }
  if (!m.images.empty()) col.child(render_image_strip(m.images, msg.id));
  // The object check must stay in front, because value() works only on objects.
  if (msg.body.is_object() && msg.body.value("cut_short", false)) {
    col.child(text(std::string(agents::kCutShortNote))
                  .id(fmt::format("msg-{}-cut", msg.id))
                  .font_mono()
                  .text_xs()
                  .text_color(color::kDim));
  }
  return card_row("\u25cf", color::kSecondary, std::move(col));
}

}  // namespace

// Maps role and kind to a card, and the order of the tests decides. Anything from the user is a
// User card whatever its kind; approvals, runs and action kinds then match for any other role. For
// example, a bot message of kind "issue" is an Action, not BotText, while a system message of kind
// "question" falls through to PlainNote.
CardKind card_kind(std::string_view role, std::string_view kind) {
  if (role == "user") return CardKind::User;
  if (kind == "approval") return CardKind::Approval;
  if (kind == "delegated") return CardKind::Run;
  if (kind == "issue" || kind == "pr_confirm" || kind == "needs_hands" || kind == "browser_steps" ||
      kind == "trust")
    return CardKind::Action;
  if (role == "system" && kind == "mcp") return CardKind::SystemNote;
  if (role == "bot" && kind == "question") return CardKind::Question;
  if (role == "bot") return CardKind::BotText;
  return CardKind::PlainNote;
}

// Picks what copying a message yields. An issue gives summary and evidence joined by a newline,
// which stays even when one of them is empty; other kinds apart from approvals give the body's
// "text".
std::string copy_text_of(const vn_core::store::Message& m) {
  if (m.kind == "issue") return fmt::format("{}\n{}", body_text(m.body, "summary"), body_text(m.body, "evidence"));
  if (m.kind == "approval") {
    // The command is looked up directly and not through body_text, because a command that is an
    // empty string still wins over the title.
    if (m.body.is_object()) {
      auto c = m.body.find("command");
      if (c != m.body.end() && c->is_string()) return c->get<std::string>();
    }
    return body_text(m.body, "title");
  }
  return body_text(m.body, "text");
}

// Works out the folded form of an answer. Folding needs more than 8 trimmed lines and shows at
// most 6, so a foldable answer hides at least 3. The cut comes after the last status line, or
// before the first blank line when there are no status items. The fields are filled for short text
// too, so callers must check foldable first.
Fold fold_bot_text(std::string_view text) {
  const auto lines = split_lines(vn::trim(text));
  Fold f;
  f.foldable = lines.size() > 8;
  size_t shown = 0;
  const size_t items = parse_status_items(text).size();
  if (items > 0) {
    size_t count = 0;
    std::optional<size_t> last_with_item;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (parse_status_items(lines[i]).empty()) continue;
      last_with_item = i;
      if (++count == items) {
        shown = i + 1;
        break;
      }
    }
    // Reached when the line count falls short of the total, for instance when one line holds two
    // items. The cut then falls after the last line that had an item, or after the first line if
    // none did.
    if (shown == 0) shown = last_with_item ? *last_with_item + 1 : 1;
    shown = std::min<size_t>(shown, 6);
  } else {
    shown = 6;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (vn::trim(lines[i]).empty()) {
        shown = std::clamp<size_t>(i, 1, 6);
        break;
      }
    }
  }
  // Text shorter than the limit must lower shown here, or the unsigned subtraction below would
  // wrap and the copy loop would read past the end.
  shown = std::min(shown, lines.size());
  f.shown = shown;
  f.hidden = lines.size() - shown;
  for (size_t i = 0; i < shown; ++i) {
    if (i) f.folded += '\n';
    f.folded += lines[i];
  }
  return f;
}

// Puts a blank line after each status line outside code fences, since Markdown would otherwise
// join neighbouring lines into one paragraph. The output ends every line with a newline, including
// the last.
std::string separate_status_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool fenced = false;
  for (std::string_view line : split_lines(text)) {
    out += line;
    out += '\n';
    // Leading spaces and a language name after the backticks still count as a fence. The fence
    // line flips the state and skips the status test; a fence that is not closed leaves the rest
    // of the text untouched.
    if (vn::trim_start(line).starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (!fenced && !parse_status_items(line).empty()) out += '\n';
  }
  return out;
}

// Flips one id in the set of open items. erase returns 0 when the id was absent, and only then is
// it inserted. Bot answers, run steps and engine reports share this set, so their ids need
// distinct prefixes.
void toggle_expanded(view::AppView& v, std::string id, vn_ui::Context& cx) {
  if (!v.panels.expanded.erase(id)) v.panels.expanded.insert(std::move(id));
  cx.notify();
}

Element render_message_card(view::AppView& v, MessageEntry& m, vn_ui::Context& cx) {
  const auto& msg = m.message;
  switch (card_kind(msg.role, msg.kind)) {
    case CardKind::User:
      return user_card(v, m, cx);
    case CardKind::Approval:
      return card_row("\u25c6", color::kAmber, render_approval_card(v, msg, cx));
    case CardKind::Run:
      return card_row("", color::kDim, render_run_steps(v, m, cx));
    // These branches must cover the kinds card_kind maps to Action. The final else stands for
    // "browser_steps", so a kind added there without a branch here would be drawn as browser
    // steps.
    case CardKind::Action: {
      Element card;
      if (msg.kind == "issue") {
        card = render_issue_card(v, msg, cx);
      } else if (msg.kind == "pr_confirm") {
        card = render_pr_confirm_card(v, msg, cx);
      } else if (msg.kind == "needs_hands") {
        card = render_needs_hands_card(v, msg, cx);
      } else if (msg.kind == "trust") {
        card = render_trust_card(v, msg, cx);
      } else {
        card = render_browser_steps_card(msg);
      }
      return card_row("\u25cf", color::kSecondary, std::move(card));
    }
    // Unlike the user and bot cards, this one passes no link handler and has no marker beside it.
    case CardKind::SystemNote:
      return view::markdown::render_blocks(m.blocks(m.text), fmt::format("mcp-{}", msg.id));
    case CardKind::Question:
      return card_row("\u25cf", color::kSecondary,
                      div()
                          .py(10)
                          .px(14)
                          .rounded(10)
                          .border_1()
                          .border_color(vn_ui::rgba(color::kAccent, 0.35f))
                          .child(text(m.text)));
    case CardKind::BotText:
      return bot_text_card(v, m, cx);
    case CardKind::PlainNote:
      break;
  }
  return text(m.text).text_xs().text_color(is_bot_error_note(msg) ? color::kError : color::kDim);
}

// Recognises an error note by the start of its text, which makes render_message_card colour it as
// an error instead of dim. The prefixes are matched exactly, case and trailing space included, so
// rewording such a note where it is written loses the colour.
bool is_bot_error_note(const vn_core::store::Message& m) {
  if (m.role != "system" || m.kind != "text") return false;
  const std::string text = body_text(m.body, "text");
  return text.starts_with("Bot error: ") || text.starts_with("The bot could not start: ");
}

}  // namespace vendrel::conversation
