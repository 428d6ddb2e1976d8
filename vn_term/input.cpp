/*
 * Encodes one key press as the bytes to send to the program. Keys with a fixed name are tried
 * first through tables; what is left is either a single character, where Control and Alt change
 * the bytes, or a longer key that can only send the text it produced. An empty result means that
 * nothing is sent for the key.
 */
#include "vn_term/input.hpp"

#include <string_view>

namespace vn_term::input {

namespace {

constexpr std::string_view kCsi = "\x1b[";
constexpr std::string_view kSs3 = "\x1bO";

std::string seq(std::string_view prefix, std::string_view rest) {
  std::string s(prefix);
  s += rest;
  return s;
}

std::optional<std::string> named_key(const Keystroke& k, const terminal::TermMode& mode) {
  const std::string& name = k.key;
  const auto& m = k.modifiers;
  struct Arrow {
    std::string_view name, code;
  };
  static constexpr Arrow kArrows[] = {{"up", "A"}, {"down", "B"}, {"right", "C"}, {"left", "D"}};
  for (const auto& a : kArrows) {
    // Up is ESC O A in application cursor mode and ESC [ A otherwise.
    if (name == a.name) return seq(mode.app_cursor ? kSs3 : kCsi, a.code);
  }
  struct Fixed {
    std::string_view name, prefix, rest;
  };
  static constexpr Fixed kFixed[] = {
      {"home", kCsi, "H"},    {"end", kCsi, "F"},       {"insert", kCsi, "2~"}, {"delete", kCsi, "3~"},
      {"pageup", kCsi, "5~"}, {"pagedown", kCsi, "6~"}, {"f1", kSs3, "P"},      {"f2", kSs3, "Q"},
      {"f3", kSs3, "R"},      {"f4", kSs3, "S"},        {"f5", kCsi, "15~"},    {"f6", kCsi, "17~"},
      {"f7", kCsi, "18~"},    {"f8", kCsi, "19~"},      {"f9", kCsi, "20~"},    {"f10", kCsi, "21~"},
      {"f11", kCsi, "23~"},   {"f12", kCsi, "24~"},
  };
  for (const auto& f : kFixed) {
    if (name == f.name) return seq(f.prefix, f.rest);
  }
  if (name == "tab") return m.shift ? seq(kCsi, "Z") : std::string("\t");
  if (name == "enter") return std::string("\r");
  if (name == "escape") return std::string("\x1b");
  if (name == "backspace") return std::string("\x7f");
  // The length is given because a string built from the literal "\0" would be empty; Ctrl+Space
  // has to send one NUL byte.
  if (name == "space") return m.control ? std::string(1, '\0') : std::string(" ");
  return std::nullopt;
}

std::optional<char> control_byte(char c) {
  // Letters map to 1 to 26 whatever their case, so Ctrl+C is 3.
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 1);
  switch (c) {
    case '?':
      return '\x7f';
    case '[':
      return '\x1b';
    case '\\':
      return '\x1c';
    case ']':
      return '\x1d';
    case '^':
      return '\x1e';
    case '_':
      return '\x1f';
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> keystroke_to_bytes(const Keystroke& k, const terminal::TermMode& mode) {
  if (auto named = named_key(k, mode)) return named;
  const auto& m = k.modifiers;
  if (k.key.size() == 1) {
    char c = k.key[0];
    if (m.control) {
      // Control wins over Alt: Ctrl+Alt+C sends just byte 3, while Ctrl+Alt+1, which has no
      // control byte, goes on to the Alt case and sends ESC 1.
      if (auto b = control_byte(c)) return std::string(1, *b);
    }
    if (m.alt) return std::string("\x1b") + c;
    if (m.control) return std::nullopt;
    // The layout's text already includes shift; the upper-casing below serves keystrokes that
    // carry no text.
    if (k.key_char) return *k.key_char;
    if (m.shift && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::string(1, c);
  }
  if (k.key_char && !m.control && !m.alt) return *k.key_char;
  return std::nullopt;
}

}  // namespace vn_term::input
