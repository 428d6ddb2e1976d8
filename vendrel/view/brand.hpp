// The pictures of the brand: the header's logo and the application icon.
#pragma once

#include <filesystem>
#include <optional>

#include "vn_ui/image.hpp"

namespace vendrel::view::brand {

// The icon's name in the hicolor icon theme (and of the desktop entry).
inline constexpr const char* kIconName = "vendrel";

// The header's logo: a PNG compiled into the program, made into an image source on first use
// and shared by every later use (the image cache decodes it once).
const vn_ui::ImageSource& logo_image();

// Gives every window, those already shown included, the application icon by its name. `icon_root`, when given
// and present, is a folder laid out as an icon theme (hicolor/<size>/apps/vendrel.png) searched before the
// installed themes, so that an uninstalled build shows its icon too. Needs GTK to be running.
void set_application_icon(const std::optional<std::filesystem::path>& icon_root);

}  // namespace vendrel::view::brand
