// What GDK's input events mean to the toolkit: modifiers, buttons, key names, cursor names.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vn_ui/events.hpp"
#include "vn_ui/style.hpp"

namespace vn_ui {

Modifiers modifiers_of(GdkModifierType state);
std::optional<MouseButton> button_of(guint b);
// The toolkit's name of a key ("enter", "f5", "a"), from its keyval.
std::string key_name(guint keyval);
// The CSS name of a cursor.
const char* cursor_name(Cursor c);
// The UTF-16 units of the first `chars` characters of `s`.
size_t utf16_units_of_chars(std::string_view s, int chars);
// Whether GTK's own input method composes from its built-in table alone: it reads the user's
// compose file instead when there is one (where a sequence may start with any key), and the
// system's for a few locales.
bool builtin_compose_table();

}  // namespace vn_ui
