/*
 * Turns conversation text into the data and elements that cards draw. Status parsing and diffing
 * both start from split_lines; a status line is then cleaned, its head lower-cased and matched
 * against a key table. Image names take two steps: scanning gathers candidate words from the text
 * alone, and a separate lookup asks the file system which of them exist. Nothing is kept between
 * calls, so a caller scanning a growing text holds the word list and the restart position itself.
 */
#include "vendrel/conversation/text_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/diff_pane.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::conversation {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// Lower-cases `text` one character at a time, remembering for every byte of the result where
// its character began in `text`, so a key matched in the lower-case form maps back.
struct Lowered {
  std::string text;
  std::vector<size_t> source;  // per byte of `text`, plus one entry for its end
};

Lowered lower_with_offsets(std::string_view s) {
  Lowered out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    vn::next_char(s, pos);
    std::string lower = vn::to_lower(s.substr(start, pos - start));
    out.text += lower;
    // Each byte of a lower-cased character maps to that character's first byte in the input, as
    // the two forms may differ in length. "Cò" gives 0, 1, 1, then 3 for the end.
    out.source.insert(out.source.end(), lower.size(), start);
  }
  // Without this closing entry, a key that fills the whole text would index one past the vector.
  out.source.push_back(s.size());
  return out;
}

// The clean form of a status line: trimmed, leading " ", "*", "-" and "•" gone, trimmed again,
// every "**" deleted.
std::string clean_status_line(std::string_view line) {
  std::string_view t = vn::trim(line);
  // Markers are stripped in whatever order and number they come: "- **Done:** fixed" is cut to
  // "Done:** fixed" here, and the loop below makes it "Done: fixed".
  for (;;) {
    if (t.starts_with(' ') || t.starts_with('*') || t.starts_with('-')) {
      t.remove_prefix(1);
    } else if (t.starts_with("\u2022")) {
      // The bullet takes three bytes in UTF-8.
      t.remove_prefix(3);
    } else {
      break;
    }
  }
  t = vn::trim(t);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // Pairs are taken from the left, so "***" leaves one "*", and a single "*" inside the text
    // stays.
    if (t[i] == '*' && i + 1 < t.size() && t[i + 1] == '*') {
      ++i;
      continue;
    }
    out += t[i];
  }
  return out;
}

// Keys must be written in lower case, because they are compared with the lower-cased head of the
// line.
constexpr std::array<std::pair<std::string_view, StatusItem::Kind>, 6> kStatusKeys = {{
    {"done", StatusItem::Done},
    {"xong", StatusItem::Done},
    {"left", StatusItem::Left},
    {"c\u00f2n l\u1ea1i", StatusItem::Left},
    {"needs you", StatusItem::NeedsYou},
    {"c\u1ea7n b\u1ea1n", StatusItem::NeedsYou},
}};

// Characters of a line that can hold a key: every key is shorter, and a character lower-cases to
// at least one.
constexpr int kKeyChars = 16;

std::optional<StatusItem> status_item_of_line(std::string_view line) {
  const std::string clean = clean_status_line(line);
  // Only the line's head is lower-cased: a long line costs no more than a short one.
  size_t head = 0;
  // Steps by character, not byte, so the cut does not split a multi-byte character.
  for (int n = 0; n < kKeyChars && head < clean.size(); ++n) vn::next_char(clean, head);
  const Lowered lower = lower_with_offsets(std::string_view(clean).substr(0, head));
  for (const auto& [key, kind] : kStatusKeys) {
    if (!lower.text.starts_with(key)) continue;
    // The key's end in the clean line: where the character after it begins. Spaces and the
    // colon read the same in either case.
    std::string_view rest = std::string_view(clean).substr(lower.source[key.size()]);
    // A key without a colon is ordinary prose: "Left the tests alone" gives no item. The rest
    // comes from the whole clean line, so its text is not limited to the lower-cased head.
    if (rest.empty() || !vn::trim_start(rest).starts_with(':')) continue;
    rest = vn::trim_start(rest);
    while (rest.starts_with(':')) rest.remove_prefix(1);
    // The text may be empty: a bare "Done:" still yields an item.
    return StatusItem{kind, std::string(vn::trim(rest))};
  }
  return std::nullopt;
}

// '.' and ':' are not breaks, since a file name needs its dot; add_image_word cuts them from a
// word's end instead.
bool is_word_break(char32_t c) {
  switch (c) {
    case U'`':
    case U'\'':
    case U'"':
    case U'(':
    case U')':
    case U'<':
    case U'>':
    case U'[':
    case U']':
    case U',':
    case U';':
      return true;
    default:
      return vn::is_white_space(c);
  }
}

bool has_image_extension(std::string_view word) {
  const std::string lower = vn::to_lower(word);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

}  // namespace

// Blank lines are only counted as they pass; end_run turns the count into an entry before the next
// line with content and once more at the end. "a\n\n\nb" gives "a", one entry standing for 2
// lines, and "b".
std::vector<CommandLine> command_lines(std::string_view command) {
  std::vector<CommandLine> out;
  size_t empty = 0;
  auto end_run = [&] {
    if (empty == 1) out.push_back({"", 1});
    if (empty > 1) out.push_back({fmt::format("\u22ef {} empty lines", empty), empty});
    empty = 0;
  };
  size_t start = 0;
  while (start < command.size()) {
    size_t end = std::min(command.find('\n', start), command.size());
    std::string_view line = command.substr(start, end - start);
    // "\r" is not among the blanks, so a line holding just that is shown, not counted as empty.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      ++empty;
    } else {
      end_run();
      out.push_back({vn::visible_controls(line), 1});
    }
    start = end + 1;
  }
  end_run();
  return out;
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Makes lines with "\r\n" and "\n" endings compare equal in line_diff.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

// Unchanged lines between two edits count as changed: a, b, c, d against a, x, c, y gives b, c, d
// removed and x, c, y added.
LineDiff line_diff(std::string_view old_text, std::string_view new_text) {
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // The tail may only use lines the head left over; otherwise "a", "a" against "a" would count the
  // single new line twice.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  LineDiff d;
  d.removed.assign(a.begin() + static_cast<std::ptrdiff_t>(prefix),
                   a.end() - static_cast<std::ptrdiff_t>(suffix));
  d.added.assign(b.begin() + static_cast<std::ptrdiff_t>(prefix), b.end() - static_cast<std::ptrdiff_t>(suffix));
  return d;
}

std::vector<StatusItem> parse_status_items(std::string_view text) {
  std::vector<StatusItem> items;
  for (std::string_view line : split_lines(text)) {
    auto item = status_item_of_line(line);
    if (!item) continue;
    const bool seen =
        std::any_of(items.begin(), items.end(), [&](const StatusItem& i) { return i.kind == item->kind; });
    if (!seen) items.push_back(std::move(*item));
    // There are three kinds and each is kept once, so no later line could add anything.
    if (items.size() == 3) break;
  }
  return items;
}

std::string duration_label(int64_t seconds) {
  const int64_t s = std::max<int64_t>(seconds, 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  // From an hour up the seconds are dropped: 3661 gives "1h 01m".
  return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
}

size_t image_words_in_text(std::string_view text, size_t from, std::vector<std::string>& words) {
  size_t pos = from, start = from;
  while (pos < text.size()) {
    const size_t at = pos;
    if (is_word_break(vn::next_char(text, pos))) {
      // Adjacent breaks leave an empty word between them, which is skipped.
      if (at > start) add_image_word(text.substr(start, at - start), words);
      start = pos;
    }
  }
  // The unfinished word is not added: "see a.png" returns 4, and the next call scans again from
  // there.
  return start;
}

void add_image_word(std::string_view word, std::vector<std::string>& words) {
  while (!word.empty() && (word.back() == '.' || word.back() == ':')) word.remove_suffix(1);
  // Tested after the trailing marks are cut, so "shot.png." at a sentence's end counts.
  if (word.empty() || !has_image_extension(word)) return;
  if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
}

std::vector<std::string> existing_image_paths(const std::vector<std::string>& words,
                                              const std::filesystem::path& base) {
  std::vector<std::string> found;
  for (const std::string& word : words) {
    std::string path = word.starts_with('/') ? word : (base / word).string();
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be checked is passed over like a
    // missing one.
    if (!std::filesystem::is_regular_file(path, ec) || ec) continue;
    // Different words can name one path, such as "a.png" and its absolute form. Paths are compared
    // as written, so "./a.png" stays separate.
    if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(std::move(path));
  }
  return found;
}

std::vector<std::string> image_paths_in_text(std::string_view text, const std::filesystem::path& base) {
  std::vector<std::string> words;
  const size_t last = image_words_in_text(text, 0, words);
  // The text is complete here, so its last word is final; an empty one is ignored.
  add_image_word(text.substr(last), words);
  return existing_image_paths(words, base);
}

Element render_diff_preview(std::string_view path, std::string_view old_text, std::string_view new_text,
                            size_t max_lines) {
  const LineDiff d = line_diff(old_text, new_text);
  auto lines = div().flex_col().py(6).text_size(12);
  // Shared by both loops, so removed lines use up the limit first: with a limit of 5, 4 removed
  // and 3 added lines draw 4 and 1.
  size_t drawn = 0;
  for (std::string_view line : d.removed) {
    if (drawn >= max_lines) break;
    lines.child(div()
                    .flex_row()
                    .px(10)
                    .bg(vn_ui::rgba(color::kError, 0.08f))
                    .text_color(color::kRemovedText)
                    .child(text(fmt::format("- {}", line))));
    ++drawn;
  }
  for (std::string_view line : d.added) {
    if (drawn >= max_lines) break;
    lines.child(div()
                    .flex_row()
                    .px(10)
                    .bg(vn_ui::rgba(color::kGreen, 0.08f))
                    .text_color(color::kAddedText)
                    .child(text(fmt::format("+ {}", line))));
    ++drawn;
  }
  return div()
      .flex_col()
      .rounded(6)
      .border_1()
      .border_color(color::kSeparator)
      .bg(color::kWindow)
      .font_mono()
      .overflow_hidden()
      .child(div()
                 .text_xs()
                 .text_color(color::kDim)
                 .py(4)
                 .px(10)
                 .border_b()
                 .border_color(color::kSeparator)
                 .child(text(std::string(path))))
      .child(std::move(lines));
}

Element render_image_strip(const std::vector<std::string>& paths, int64_t owner) {
  auto strip = div().flex_row().flex_wrap().gap(8);
  // Paths beyond the eighth are left out without a sign.
  const size_t n = std::min<size_t>(paths.size(), 8);
  for (size_t i = 0; i < n; ++i) {
    const std::string& path = paths[i];
    strip.child(div()
                    .id(fmt::format("shot-{}-{}", owner, i))
                    .flex_col()
                    .gap(4)
                    .w(240)
                    .cursor_pointer()
                    .on_click(conversation::open_externally(path))
                    .child(div()
                               .w_full()
                               .h(150)
                               .rounded(6)
                               .overflow_hidden()
                               .border_1()
                               .border_color(color::kCardBorder)
                               .child(vn_ui::img(vn_ui::ImageSource::file(path))
                                          .size_full()
                                          .object_fit(vn_ui::ObjectFit::Cover)))
                    .child(text(std::filesystem::path(path).filename().string())
                               .font_mono()
                               .text_xs()
                               .text_color(color::kDim)
                               .truncate()));
  }
  return strip;
}

LinkHandler on_markdown_link(const std::weak_ptr<view::AppView>& view, int64_t session) {
  return [view, session](const vn_term::links::Link& link, vn_ui::Context& cx) {
    // The handler holds the view weakly and so does not prolong its life; the lock keeps it alive
    // during the call.
    auto v = view.lock();
    if (!v) return;
    vn_ui::Context vcx = cx.for_view(v.get());
    v->open_link_or_path(session, link, std::nullopt, vcx);
  };
}

std::function<void(const vn_ui::ClickEvent&, vn_ui::Context&)> open_externally(std::string path) {
  // The closure owns its copy of the path, so the caller's list may go before the click.
  return [path = std::move(path)](const vn_ui::ClickEvent&, vn_ui::Context&) {
    code::editor::open_externally(std::filesystem::path(path));
  };
}

}  // namespace vendrel::conversation
