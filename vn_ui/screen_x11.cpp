// The private screen's keymap, through Xlib (compiled alone: X11's headers define macros such as
// None and Success).
#include "vn_ui/screen.hpp"

#include <algorithm>
#include <memory>
#include <vector>

// Last: X11's headers define macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vn_ui {

vn::Result<void> add_keys_to_keymap(const std::string& display, std::span<const std::string> keysyms) {
  std::unique_ptr<::Display, decltype(&XCloseDisplay)> dpy(XOpenDisplay(display.c_str()), &XCloseDisplay);
  if (!dpy) return std::unexpected(vn::Error::format("cannot open X display {}", display));
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy.get(), &min_code, &max_code);
  int per_code = 0;
  const int count = max_code - min_code + 1;
  std::unique_ptr<KeySym, decltype(&XFree)> map(
      XGetKeyboardMapping(dpy.get(), static_cast<KeyCode>(min_code), count, &per_code), &XFree);
  if (!map || per_code <= 0) return std::unexpected(vn::Error("the X server gave no keymap"));
  auto symbols_of = [&](int code) { return map.get() + static_cast<std::ptrdiff_t>(code - min_code) * per_code; };
  // From the top: the spare codes of Xvfb's keymap are its last ones.
  int next = max_code;
  for (const auto& name : keysyms) {
    const KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return std::unexpected(vn::Error::format("no key symbol is called {}", name));
    bool present = false;
    for (int code = min_code; code <= max_code && !present; ++code)
      for (int i = 0; i < per_code && !present; ++i) present = symbols_of(code)[i] == sym;
    if (present) continue;
    auto spare = [&](int code) {
      for (int i = 0; i < per_code; ++i)
        if (symbols_of(code)[i] != NoSymbol) return false;
      return true;
    };
    while (next >= min_code && !spare(next)) --next;
    if (next < min_code) return std::unexpected(vn::Error::format("no spare key code left for {}", name));
    // The same symbol with and without Shift, in the first group only.
    std::vector<KeySym> row(static_cast<std::size_t>(per_code), NoSymbol);
    row[0] = sym;
    if (per_code > 1) row[1] = sym;
    XChangeKeyboardMapping(dpy.get(), next, per_code, row.data(), 1);
    std::copy(row.begin(), row.end(), symbols_of(next));
    --next;
  }
  XSync(dpy.get(), False);
  return {};
}

}  // namespace vn_ui
