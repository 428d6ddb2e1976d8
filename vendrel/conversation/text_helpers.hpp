// Small helpers the conversation's cards share: the bot's status lines, the one changed block
// between two texts and its preview, image files named in a text and their thumbnails, duration
// labels, and the handlers that open links and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vn_term/links.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::conversation {

// One "Done:", "Left:" or "Needs you:" item of a bot's answer.
struct StatusItem {
  enum Kind : uint8_t { Done = 0, Left = 1, NeedsYou = 2 };
  Kind kind = Done;
  std::string text;
  friend bool operator==(const StatusItem&, const StatusItem&) = default;
};

// The one changed block between a common head and a common tail of lines; views into the texts.
struct LineDiff {
  std::vector<std::string_view> removed;
  std::vector<std::string_view> added;
};

// The lines of a text: split at "\n", a "\r" ending a line dropped, no empty line after a final
// "\n".
std::vector<std::string_view> split_lines(std::string_view text);

LineDiff line_diff(std::string_view old_text, std::string_view new_text);

// One line of a command as an approval card shows it.
struct CommandLine {
  // The line with its control characters made visible, or for a run of empty lines the words
  // that count them ("⋯ 80 empty lines").
  std::string text;
  // How many lines of the command it stands for.
  size_t lines = 1;
};
// The lines of a command, split at "\n" only (a "\r" is shown, not obeyed), each with its control
// characters made visible, and each run of two or more empty lines (or lines of blanks only) as
// one line that counts them. No empty line is made for a final "\n".
std::vector<CommandLine> command_lines(std::string_view command);

// The first item of each kind, at most three, in the order their lines appear. Keys are matched
// case-insensitively (Unicode): "done"/"xong", "left"/"còn lại", "needs you"/"cần bạn", each
// followed (after optional white space) by ":".
std::vector<StatusItem> parse_status_items(std::string_view text);

// "59s", "1m 05s", "25h 01m"; negative counts as 0.
std::string duration_label(int64_t seconds);

// Image files (.png, .jpg, .jpeg, .webp) named in `text` that exist as regular files, relative
// ones under `base`; in order of first appearance, each once. Touches the file system: call it
// when a text is read or changes, never while drawing.
std::vector<std::string> image_paths_in_text(std::string_view text, const std::filesystem::path& base);
// The same in steps, for a text that grows: the words of text[from, ...) that a break ends and that
// are named like image files (trailing '.' and ':' cut) go to `words`, each once; returns where
// the last word, which the text may still continue, starts (`from` must be a word's start). That
// word joins with add_image_word; the files are looked up with existing_image_paths.
size_t image_words_in_text(std::string_view text, size_t from, std::vector<std::string>& words);
void add_image_word(std::string_view word, std::vector<std::string>& words);
std::vector<std::string> existing_image_paths(const std::vector<std::string>& words,
                                              const std::filesystem::path& base);

// A box with the path and the changed lines: removed ones first, then added ones, `max_lines`
// in all.
vn_ui::Element render_diff_preview(std::string_view path, std::string_view old_text, std::string_view new_text,
                                   size_t max_lines);

// Up to 8 thumbnails ("shot-{owner}-{i}"); a click opens the file with the desktop's program.
vn_ui::Element render_image_strip(const std::vector<std::string>& paths, int64_t owner);

// A link clicked in a message: opened for the session through the root view; nothing once the
// view is gone.
using LinkHandler = std::function<void(const vn_term::links::Link&, vn_ui::Context&)>;
LinkHandler on_markdown_link(const std::weak_ptr<view::AppView>& view, int64_t session);

// A click listener that opens `path` with the desktop's default program (xdg-open), started with
// an argument list, not waited for and reaped when it ends; a failure to start is ignored.
std::function<void(const vn_ui::ClickEvent&, vn_ui::Context&)> open_externally(std::string path);

}  // namespace vendrel::conversation
