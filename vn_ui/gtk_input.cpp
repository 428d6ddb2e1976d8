/*
 * Translates GDK's modifier masks, button numbers and key values into the toolkit's terms, and the
 * toolkit's cursors into CSS names. The functions work independently of one another, and the only
 * state kept is the compose-table answer, worked out once per process.
 */
#include "vn_ui/gtk_input.hpp"

#include "vn_base/text.hpp"

namespace vn_ui {

Modifiers modifiers_of(GdkModifierType state) {
  Modifiers m;
  m.control = (state & GDK_CONTROL_MASK) != 0;
  m.platform = m.control;  // Ctrl is the command key here
  m.alt = (state & GDK_ALT_MASK) != 0;
  m.shift = (state & GDK_SHIFT_MASK) != 0;
  return m;
}

// X11 uses buttons 4 to 7 for scrolling, which is why back and forward are 8 and 9. Other numbers
// give nullopt.
std::optional<MouseButton> button_of(guint b) {
  switch (b) {
    case 1:
      return MouseButton::Left;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    case 8:
      return MouseButton::Back;
    case 9:
      return MouseButton::Forward;
    default:
      return std::nullopt;
  }
}

std::string key_name(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return "enter";
    case GDK_KEY_Tab:
    // Shift+Tab arrives as this keyval. It keeps the name "tab", and the shift shows in the
    // modifiers.
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      return "tab";
    case GDK_KEY_BackSpace:
      return "backspace";
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      return "delete";
    case GDK_KEY_Escape:
      return "escape";
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return "space";
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return "left";
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return "right";
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return "up";
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return "down";
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      return "home";
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      return "end";
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      return "pageup";
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      return "pagedown";
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
      return "insert";
    default:
      break;
  }
  // The F-key values are consecutive: F5 lies 4 above F1, and adding 1 gives "f5".
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return "f" + std::to_string(keyval - GDK_KEY_F1 + 1);
  // Lowercased first, so that A with Shift held is still "a". Symbols keep their shifted form,
  // such as "!".
  gunichar ch = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
  if (ch && g_unichar_isprint(ch)) {
    std::string s;
    vn::append_utf8(s, static_cast<char32_t>(ch));
    return s;
  }
  // Keys without a printable character take GDK's own name in lower case: Shift_L becomes
  // "shift_l". A keyval GDK cannot name gives an empty string.
  const char* name = gdk_keyval_name(keyval);
  return name ? vn::to_lower(name) : std::string();
}

const char* cursor_name(Cursor c) {
  switch (c) {
    case Cursor::Pointer:
      return "pointer";
    case Cursor::Text:
      return "text";
    case Cursor::Move:
      return "move";
    case Cursor::NotAllowed:
      return "not-allowed";
    case Cursor::ResizeColumn:
      return "col-resize";
    case Cursor::ResizeRow:
      return "row-resize";
    case Cursor::Crosshair:
      return "crosshair";
    case Cursor::Wait:
      return "wait";
    default:
      return "default";
  }
}

// Characters from U+10000 up take a surrogate pair, so "a" followed by an emoji counts 1 + 2 = 3
// units for two characters. A count beyond the end of `s` stops at the end; zero or less gives 0.
size_t utf16_units_of_chars(std::string_view s, int chars) {
  size_t units = 0, pos = 0;
  for (int i = 0; i < chars && pos < s.size(); ++i) {
    char32_t c = vn::next_char(s, pos);
    units += c >= 0x10000 ? 2 : 1;
  }
  return units;
}

bool builtin_compose_table() {
  // Evaluated on the first call only: a compose file added later, or a changed locale variable,
  // goes unnoticed until restart.
  static const bool builtin = [] {
    for (const std::string& file : {std::string(g_get_user_config_dir()) + "/gtk-4.0/Compose",
                                    std::string(g_get_home_dir()) + "/.XCompose"}) {
      if (g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return false;
    }
    const char* locale = g_getenv("LC_CTYPE");
    if (!locale) locale = g_getenv("LANG");
    const std::string lang = vn::to_lower(locale ? locale : "C");
    // Matched as a prefix of the lowercased locale, so an encoding suffix does not matter:
    // "pt_BR.UTF-8" starts with "pt_br" and gives false. With neither variable set, "C" matches
    // none.
    for (std::string_view own : {"el_gr", "fi_fi", "pt_br"}) {
      if (lang.starts_with(own)) return false;
    }
    return true;
  }();
  return builtin;
}

}  // namespace vn_ui
