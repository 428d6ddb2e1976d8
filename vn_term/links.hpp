// Links in terminal text: web addresses and file paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vn_term::links {

struct Url {
  std::string text;
  bool operator==(const Url&) const = default;
};
struct Path {
  std::string text;
  bool operator==(const Path&) const = default;
};
using Link = std::variant<Url, Path>;

// True for the characters that end a link word: Unicode white space and " ' ( ) < > [ ] ` { | }.
bool is_delimiter(char32_t c);

// The link under column `column` (a character index) of one line of text.
std::optional<Link> link_at(std::string_view line, size_t column);

// Whether the text is a web address or a file path.
std::optional<Link> classify(std::string_view text);

}  // namespace vn_term::links
