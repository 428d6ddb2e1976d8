#include "vendrel/view/brand.hpp"

#include <gtk/gtk.h>

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

namespace vendrel::view::brand {

// The logo's PNG bytes, generated at build time from the icon in resources/.
extern const unsigned char kLogoPng[];
extern const std::size_t kLogoPngSize;

const vn_ui::ImageSource& logo_image() {
  static const vn_ui::ImageSource source = vn_ui::ImageSource::bytes(
      std::make_shared<const std::string>(reinterpret_cast<const char*>(kLogoPng), kLogoPngSize));
  return source;
}

void set_application_icon(const std::optional<std::filesystem::path>& icon_root) {
  GdkDisplay* display = gdk_display_get_default();
  std::error_code ec;
  if (display && icon_root && std::filesystem::is_directory(*icon_root, ec)) {
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), icon_root->c_str());
  }
  gtk_window_set_default_icon_name(kIconName);
  // A window shown before the default was set keeps no icon of its own: give it the icon now.
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n; ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(windows, i));
    if (!gtk_window_get_icon_name(window)) gtk_window_set_icon_name(window, kIconName);
    g_object_unref(window);
  }
}

}  // namespace vendrel::view::brand
