// A bare WebKitGTK window of the main window's size showing a one-line page: the yardstick for
// the real window's start-up time, memory and idle CPU in ui_bench.mjs.
//
//   bare_webview   (ends when its window is closed or it is sent SIGTERM)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bare</title></head>"
                            "<body><p>Quillmetric</p></body></html>",
                            "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
