/* Floor for the desktop start-up: the least a GTK 3 + WebKitGTK 4.1 program does to show a page
 * whose first row has a grey (#f1f3f4) button where Corvale's window has its first "Remove" button.
 * Built by bench/CMakeLists.txt as bench_desktop_floor.
 * bench_desktop_startup runs it in turn with corvale-desktop; the ratio of the two is the figure to
 * quote. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* page =
    "<!doctype html><html><body style='margin:0;font:15px sans-serif'>"
    "<div style='height:64px;background:#fafafa;border-bottom:1px solid #ddd'><h1 "
    "style='margin:0;padding:16px 28px;font-size:24px'>Corvale</h1></div>"
    "<div "
    "style='position:absolute;left:664px;top:114px;width:88px;height:36px;background:#f1f3f4;"
    "border-radius:4px'></div>"
    "</body></html>";

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 780, 620);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
