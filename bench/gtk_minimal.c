/* The smallest GTK 4 window with one label: the yardstick for the workbench's first frame. It opens
 * at the workbench's default size, so that both first frames draw and copy as many pixels.
 * Prints "first frame after {} ms" once its first frame is painted, measured from main, and
 * quits when VN_EXIT_AFTER_FIRST_FRAME is set. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gint64 launched;
static gboolean printed;

static void after_paint(GdkFrameClock* clock, gpointer app) {
  (void)clock;
  if (printed) return;
  printed = TRUE;
  fprintf(stderr, "first frame after %lld ms\n", (long long)((g_get_monotonic_time() - launched) / 1000));
  if (getenv("VN_EXIT_AFTER_FIRST_FRAME")) g_application_quit(G_APPLICATION(app));
}

static void realized(GtkWidget* window, gpointer app) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), app);
}

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_child(GTK_WINDOW(window), gtk_label_new("Hello"));
  g_signal_connect(window, "realize", G_CALLBACK(realized), app);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  launched = g_get_monotonic_time();
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
