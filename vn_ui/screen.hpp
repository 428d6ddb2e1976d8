// A private X server and screenshots of it, for tests that put a real window on a screen.
//
//   auto screen = vn_ui::start_private_screen(800, 600);   // then DISPLAY=screen->display
//   ... run_gtk_app: open a window, wait for its frames, then
//   vn_ui::screenshot_then_quit(app, screen->display, "shot.png", failure);
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vn_base/error.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/app.hpp"

namespace vn_ui {

struct PrivateScreen {
  vn::process::Child server;  // killed with its group when dropped
  std::string display;        // ":N"
};

// Starts Xvfb on a free display with one screen of the given size (20 s at most). The server keeps
// what clients set (its keymap) when the last of them disconnects.
vn::Result<PrivateScreen> start_private_screen(int width, int height);

// Puts each key symbol (by its X name: "Multi_key", "eacute") that the server's keymap lacks on a
// spare key code, before any client reads the keymap: xdotool then presses a key that is there,
// instead of remapping one just before the press, which a busy window can read too late.
vn::Result<void> add_keys_to_keymap(const std::string& display, std::span<const std::string> keysyms);

// Waits for the X server to have everything drawn, takes a picture of the whole screen with
// ImageMagick's `import` off the main thread, then, on the main thread, sets `failure` (nullopt
// when the picture was taken) and quits the app.
void screenshot_then_quit(App& app, const std::string& display, const std::filesystem::path& file,
                          std::optional<std::string>& failure);

}  // namespace vn_ui
