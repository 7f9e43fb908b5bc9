/*
 * Plays the desktop's notification server on the session bus and keeps what each Notify call says.
 * A thread of its own holds the connection and runs the main loop that dispatches calls to
 * answer(), while the constructor waits until the name is taken or problem_ says why not. The
 * test's thread uses reset() and received(), which share the list and the capabilities with
 * answer() under one mutex. The destructor stops the loop and joins the thread.
 */
#include "fake_notifications.h"

#include <cstdlib>
#include <future>

namespace gui_testing {
namespace {

// GDBus checks calls against this description before on_call sees them, so the argument types here
// must agree with the format strings in answer().
const char* const interface_xml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer self) {
    g_dbus_method_invocation_return_value(invocation,
                                          static_cast<fake_notifications*>(self)->answer(method, parameters));
}

// Takes over the error and frees it; the caller's pointer must not be used afterwards. Null is
// allowed.
std::string error_text(GError* error) {
    const std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

fake_notifications::fake_notifications()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> ready;
    // The promise lives on the constructor's stack, so the thread may not touch it after
    // set_value().
    thread_ = std::thread([this, &ready] {
        // Calls are delivered to the context that is the thread's default when the object is
        // registered, so this comes first. It also makes the thread the context's owner, which
        // lets the destructor's quit queue up until the loop runs.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            problem_ = "no connection to the session bus: " + error_text(error);
            ready.set_value();
            g_main_context_pop_thread_default(context_);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
        const GDBusInterfaceVTable table{on_call, nullptr, nullptr, {}};
        const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                               node->interfaces[0], &table, this, nullptr, &error);
        // The name is requested only once the object stands, so a client that finds the name finds
        // the object too. If registration failed, the request is skipped and error still holds
        // that failure.
        GVariant* owned = object == 0 ? nullptr
                                      : g_dbus_connection_call_sync(
                                            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        guint32 reply = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &reply);
            g_variant_unref(owned);
        }
        // The reply stays 0 when a step failed, and error then has the reason. Any other reply but
        // 1 came without an error.
        if (reply != 1)
            problem_ = object == 0 || !owned ? "the name could not be taken: " + error_text(error)
                                             : "the name belongs to another server";
        ready.set_value();
        // With a problem the loop never starts: the thread cleans up and ends, and the
        // destructor's join still works.
        if (problem_.empty())
            g_main_loop_run(loop_);
        if (object != 0)
            g_dbus_connection_unregister_object(bus, object);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
}

// Through the server's own context: a quit before its loop runs would be lost.
fake_notifications::~fake_notifications() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop and the context until it ends, so they are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Clearing the list also restarts the ids, which answer() takes from its size.
void fake_notifications::reset(std::vector<std::string> capabilities) {
    const std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    capabilities_ = std::move(capabilities);
}

// Returns a copy, as the server's thread may add to the list once the lock is gone.
std::vector<notification> fake_notifications::received() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

GVariant* fake_notifications::answer(const gchar* method, GVariant* parameters) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = method;
    if (name == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const std::string& cap : capabilities_)
            g_variant_builder_add(&caps, "s", cap.c_str());
        return g_variant_new("(as)", &caps);
    }
    if (name == "GetServerInformation")
        return g_variant_new("(ssss)", "fake", "tests", "1", "1.2");
    // Null is sent as an empty reply, fitting a method without results.
    if (name == "CloseNotification")
        return nullptr;
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariant* hints = nullptr;
    // The strings are borrowed from parameters, but the hints come as a new reference that must be
    // released. Null skips a value.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, &hints,
                  nullptr);
    notification note{app, summary, body, {}};
    const gchar* entry = nullptr;
    // The entry points into the hints, so it is copied before they are released. A missing hint,
    // or one that is no string, leaves the field empty.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry))
        note.desktop_entry = entry;
    g_variant_unref(hints);
    received_.push_back(note);
    // The id is the count including this note: 1 for the first after a reset, never 0.
    return g_variant_new("(u)", static_cast<guint32>(received_.size()));
}

// Started on first use and shared by later callers, so a test calls reset() to drop what earlier
// ones left.
fake_notifications& notification_server() {
    static fake_notifications server;
    return server;
}

}  // namespace gui_testing
