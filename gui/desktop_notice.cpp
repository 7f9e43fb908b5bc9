/*
 * Draws attention to a flow that ended while the main window was not active. The window's urgency
 * hint is set first, with a signal handler that takes it back on activation, and then a libnotify
 * notification goes out with the progress bar's text as its summary.
 */
#include "desktop_notice.h"

#include "gui.h"

#include <libnotify/notify.h>

#include <memory>

namespace klipsa {
namespace {

void clear_when_active(GtkWindow* window, GParamSpec*, gpointer) {
    if (!gtk_window_is_active(window))
        return;
    gtk_window_set_urgency_hint(window, FALSE);
    // Disconnects itself, so the next raised hint can connect a fresh handler without doubling it.
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(clear_when_active), nullptr);
}

void ask_for_attention(GtkWindow* window) {
    // A hint still set from an earlier call has its handler waiting already.
    if (gtk_window_get_urgency_hint(window))
        return;
    gtk_window_set_urgency_hint(window, TRUE);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(clear_when_active), nullptr);
}

struct glist_free_full {
    void operator()(GList* list) const { g_list_free_full(list, g_free); }
};

// A server that reads markup in the body would take "&" and "<" of an address as markup.
std::string body_text(const std::string& text) {
    // The list and its strings are the caller's to free, hence the deleter for both.
    const std::unique_ptr<GList, glist_free_full> caps(notify_get_server_caps());
    for (GList* cap = caps.get(); cap; cap = cap->next)
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0)
            return gchar_ptr(g_markup_escape_text(text.c_str(), -1)).get();
    return text;
}

// Without a notification server the attention hint is all there is: no error is shown.
void notify(const std::string& summary, const std::string& body) {
    // Initialised at the first notice; a failed attempt is made again at the next.
    if (!notify_is_initted() && !notify_init("xklipsa"))
        return;
    const std::unique_ptr<NotifyNotification, gobject_unref> note(
        notify_notification_new(summary.c_str(), body_text(body).c_str(), "video-x-generic"));
    notify_notification_set_hint(note.get(), "desktop-entry", g_variant_new_string("xklipsa"));
    GError* error = nullptr;
    if (!notify_notification_show(note.get(), &error))
        g_clear_error(&error);
}

}  // namespace

void announce_end(const gui& app, const std::string& about) {
    GtkWindow* window = GTK_WINDOW(app.widget("mainwindow"));
    if (gtk_window_is_active(window))
        return;
    ask_for_attention(window);
    const gchar* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(app.widget("dprogressbar")));
    notify(text ? text : "xklipsa", about);
}

}  // namespace klipsa
