// Saves one window of the X display as a PNG file: x_shot WINDOW-ID FILE.png
// (the id as xdotool prints it). Exit code 0 when the file was written.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: x_shot WINDOW-ID FILE.png\n");
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "x_shot: no display\n");
        return 3;
    }
    GdkDisplay* display = gdk_display_get_default();
    const Window id = std::strtoul(argv[1], nullptr, 0);
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, id);
    if (!window) {
        std::fprintf(stderr, "x_shot: no window %s\n", argv[1]);
        return 4;
    }
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                 gdk_window_get_height(window));
    if (!shot || !gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr)) {
        std::fprintf(stderr, "x_shot: cannot save %s\n", argv[2]);
        return 5;
    }
    g_object_unref(shot);
    return 0;
}
