// Desktop notifications: when something needs the user (an approval, a finished or failed run),
// the desktop's notification service shows it, and a click on it selects the session and brings
// the window to the front.
//
// Everything goes through org.freedesktop.Notifications on the session bus, asynchronously on
// the main loop: posting never waits, every call has a time limit, and a desktop without the
// service simply shows nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vn_core/store.hpp"

namespace vendrel::view::notify {

// The text cut for a notification: runs of white space become one blank, the ends are trimmed,
// then the first `count` characters are kept (whole characters, no ellipsis).
std::string clip_text(std::string_view text, size_t count);

// One notification: the session it is about, its title (the session's name) and its text.
struct Notification {
  int64_t session = 0;
  std::string title;
  std::string text;
};

// Shows a notification unless the setting "notify:on" holds exactly "0"; the title is cut to
// 120 characters and the text to 180. Main thread; returns at once.
void post_notification(const vn_core::store::Store& store, int64_t session, std::string_view title,
                       std::string_view text);

// Sends one notification to the desktop's notification service, replacing the session's
// previous one. Main thread; the answer arrives later on the main loop.
void notify_desktop(Notification notification);

// What a click on a notification does with its session: set once by the start-up. Clicks on
// notifications whose session is gone from the handler's reach are its business.
void set_click_handler(std::function<void(int64_t session)> on_click);

}  // namespace vendrel::view::notify
