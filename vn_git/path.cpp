/*
 * Turns a path's bytes into text in two ways: a lossy label for display and an escaped ASCII form
 * for streams.
 */
#include "vn_git/path.hpp"

#include <fmt/format.h>

#include "vn_base/text.hpp"

namespace vn_git {

std::string GitPath::label() const {
  return vn::lossy_utf8(bytes_);
}

std::ostream& operator<<(std::ostream& os, const GitPath& path) {
  for (unsigned char c : path.bytes()) {
    // Escaping the backslash too keeps a name holding the four characters \x0a apart from one
    // holding a newline.
    if (c >= 0x20 && c < 0x7f && c != '\\')
      os << static_cast<char>(c);
    else
      os << fmt::format("\\x{:02x}", c);
  }
  return os;
}

}  // namespace vn_git
