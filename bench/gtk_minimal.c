/* The smallest GTK 4 window with one label: the yardstick for the workbench's first frame. It
 * starts GTK as the workbench does (gtk_init_check, a plain window, the main context turned until
 * the window goes: no GtkApplication, whose registration on the session bus costs a start of its
 * own) and opens at the workbench's default size, so that both first frames draw and copy as many
 * pixels. Prints "first frame after {} ms" once its first frame is painted, measured from main,
 * and quits when VN_EXIT_AFTER_FIRST_FRAME is set. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gint64 launched;
static gboolean printed;
static gboolean running = TRUE;

static void after_paint(GdkFrameClock* clock, gpointer data) {
  (void)clock;
  (void)data;
  if (printed) return;
  printed = TRUE;
  fprintf(stderr, "first frame after %lld ms\n", (long long)((g_get_monotonic_time() - launched) / 1000));
  if (getenv("VN_EXIT_AFTER_FIRST_FRAME")) running = FALSE;
}

static void realized(GtkWidget* window, gpointer data) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), data);
}

static void destroyed(GtkWidget* window, gpointer data) {
  (void)window;
  (void)data;
  running = FALSE;
}

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  launched = g_get_monotonic_time();
  if (!gtk_init_check()) return 1;
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_child(GTK_WINDOW(window), gtk_label_new("Hello"));
  g_signal_connect(window, "realize", G_CALLBACK(realized), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(destroyed), NULL);
  gtk_window_present(GTK_WINDOW(window));
  while (running) g_main_context_iteration(NULL, TRUE);
  return 0;
}
