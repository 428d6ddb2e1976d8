/*
 * Finds the link under a column of a terminal line and decides whether it is a web address or a
 * file path. link_at widens from the column to the nearest delimiters, trims closing punctuation
 * and hands the word to classify, which can also be called on its own and does its own trimming.
 * Paths are judged by their spelling alone; the file system is not consulted.
 */
#include "vn_term/links.hpp"

#include <vector>

#include "vn_base/text.hpp"

namespace vn_term::links {

namespace {

// One element per character, so that a column can index the text directly even after multi-byte
// characters.
std::u32string decode(std::string_view text) {
  std::string valid = vn::lossy_utf8(text);
  std::u32string out;
  size_t pos = 0;
  while (pos < valid.size()) out.push_back(vn::next_char(valid, pos));
  return out;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) vn::append_utf8(out, c);
  return out;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Removes one trailing ":<digits>" suffix.
void strip_number_suffix(std::string& s) {
  size_t colon = s.rfind(':');
  // A colon with nothing after it, or with anything but digits, leaves the text as it is.
  if (colon == std::string::npos || colon + 1 == s.size()) return;
  for (size_t i = colon + 1; i < s.size(); ++i) {
    if (!ascii_digit(s[i])) return;
  }
  s.erase(colon);
}

bool has_extension(const std::string& s) {
  size_t dot = s.rfind('.');
  // A leading dot alone is no extension, so ".bashrc" does not count, while "main.cpp" does.
  if (dot == std::string::npos || dot == 0) return false;
  size_t n = s.size() - dot - 1;
  if (n < 1 || n > 6) return false;
  for (size_t i = dot + 1; i < s.size(); ++i) {
    if (!ascii_alnum(s[i])) return false;
  }
  return true;
}

}  // namespace

bool is_delimiter(char32_t c) {
  if (vn::is_white_space(c)) return true;
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::optional<Link> link_at(std::string_view line, size_t column) {
  std::u32string chars = decode(line);
  if (column >= chars.size() || is_delimiter(chars[column])) return std::nullopt;
  size_t start = column;
  while (start > 0 && !is_delimiter(chars[start - 1])) --start;
  size_t end = column + 1;
  while (end < chars.size() && !is_delimiter(chars[end])) ++end;
  std::u32string_view word(chars.data() + start, end - start);
  // Sentence punctuation at the end is not part of the link, yet a column on it still finds the
  // link before it.
  while (!word.empty()) {
    char32_t last = word.back();
    if (last != ',' && last != '.' && last != '!' && last != ';' && last != '?') break;
    word.remove_suffix(1);
  }
  if (word.empty()) return std::nullopt;
  return classify(encode(word));
}

std::optional<Link> classify(std::string_view text) {
  std::string s(vn::trim(text));
  while (!s.empty() && (s.back() == ':' || s.back() == ';' || s.back() == ',' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) return std::nullopt;
  // Addresses return before the number suffixes are removed, so a port at the end is kept.
  if (s.starts_with("http://") || s.starts_with("https://")) return Url{s};
  if (s.find("://") != std::string::npos) return std::nullopt;
  // Two passes remove line and column: "src/a.cpp:12:5" becomes "src/a.cpp:12", then "src/a.cpp".
  // Text such as ":12" ends up empty, hence the second check.
  strip_number_suffix(s);
  strip_number_suffix(s);
  if (s.empty()) return std::nullopt;
  bool path_like = s.starts_with("/") || s.starts_with("./") || s.starts_with("../") || s.starts_with("~/") ||
                   s.find('/') != std::string::npos || has_extension(s);
  if (!path_like) return std::nullopt;
  // Version numbers and the like pass the extension test ("1.2.3" ends in ".3"), so text of digits
  // and dots alone is turned down here.
  bool numeric = true;
  for (char c : s) {
    if (!ascii_digit(c) && c != '.') {
      numeric = false;
      break;
    }
  }
  if (numeric) return std::nullopt;
  return Path{s};
}

}  // namespace vn_term::links
