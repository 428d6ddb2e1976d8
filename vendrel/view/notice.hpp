// A line the window says about how something went, and its tone.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vendrel::view {

// A success ("Committed 8055c1d") is drawn in the palette's success colour; anything else (a
// failure, a warning, work still under way) in the warning colour. A plain text is no success:
// only Notice::ok makes one.
struct Notice {
  std::string text;
  bool success = false;

  Notice() = default;
  Notice(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  Notice(std::string_view t) : text(t) {}        // NOLINT(google-explicit-constructor)
  Notice(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)
  static Notice ok(std::string t) {
    Notice n(std::move(t));
    n.success = true;
    return n;
  }
  friend bool operator==(const Notice& a, std::string_view b) { return a.text == b; }
  friend std::ostream& operator<<(std::ostream& out, const Notice& n) { return out << n.text; }
};

}  // namespace vendrel::view
