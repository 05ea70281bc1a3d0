// The reference for the application's cold start: a window of the given size holding a web view
// that loads one address, and nothing else; with --sandbox its web process runs in the engine's
// sandbox, as the application's does.  bare_launcher [--sandbox] WIDTH HEIGHT ADDRESS
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    const gboolean sandbox = argc > 1 && strcmp(argv[1], "--sandbox") == 0;
    if (sandbox) {
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    if (argc != 4) {
        g_printerr("usage: bare_launcher [--sandbox] WIDTH HEIGHT ADDRESS\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    if (sandbox) {
        webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[3]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
