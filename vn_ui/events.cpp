/*
 * Parses a written keystroke by stripping modifier words from the front, then derives the key's
 * name and the text it types from what remains.
 */
#include "vn_ui/events.hpp"

#include <cctype>

namespace vn_ui {

Keystroke Keystroke::parse(std::string_view written) {
  Keystroke k;
  // The key itself is after the last "-" that is followed by something ("ctrl--" is ctrl and "-").
  std::string_view rest = written;
  while (true) {
    size_t dash = rest.find('-');
    // For "ctrl--" the first pass strips "ctrl-" and leaves "-", whose dash at 0 ends the loop. A
    // trailing dash stays in the key.
    if (dash == std::string_view::npos || dash + 1 >= rest.size() || dash == 0) break;
    std::string_view word = rest.substr(0, dash);
    if (word == "ctrl" || word == "control") {
      k.modifiers.control = true;
    } else if (word == "alt") {
      k.modifiers.alt = true;
    } else if (word == "shift") {
      k.modifiers.shift = true;
    } else if (word == "cmd" || word == "platform") {
      k.modifiers.platform = true;
      k.modifiers.control = true;
    } else if (word == "fn") {
      k.modifiers.function = true;
    } else {
      break;
    }
    rest.remove_prefix(dash + 1);
  }
  k.key.assign(rest);
  if (k.key == "space") {
    if (!k.modifiers.control && !k.modifiers.alt) k.key_char = " ";
  } else if (k.key.size() == 1 || (!k.key.empty() && static_cast<unsigned char>(k.key[0]) >= 0x80)) {
    std::string ch = k.key;
    // "shift-b" gives key "b" and key_char "B"; a multi-byte character keeps its case.
    if (k.modifiers.shift && k.key.size() == 1)
      ch[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(ch[0])));
    if (k.key.size() == 1) k.key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(k.key[0])));
    if (!k.modifiers.control && !k.modifiers.alt) k.key_char = ch;
  }
  return k;
}

}  // namespace vn_ui
