// The desktop's clipboard through GDK: text written, and what is read back, an image first.
#pragma once

#include <memory>

#include "vn_ui/clipboard.hpp"

namespace vn_ui {

std::unique_ptr<Clipboard> make_gdk_clipboard();

}  // namespace vn_ui
