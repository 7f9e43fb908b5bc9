/*
 * Binds the handler names of an interface description to member functions of gui. Each name has a
 * row with one callback per signal shape it supports, and the parameter and return types that
 * GObject reports for a signal decide which of them is connected. The callbacks are templates over
 * the member function, so each instance is an ordinary function that needs only the gui pointer as
 * user data. Unknown names and signals without a fitting callback are gathered as text lines, and
 * the connecting goes on.
 */
#include "handler_table.h"

#include "gui.h"

#include <algorithm>
#include <cstring>

namespace klipsa {
namespace {

using plain_op = void (gui::*)(GtkWidget*);
using event_op = gboolean (gui::*)(GtkWidget*, GdkEvent*);
using input_op = gint (gui::*)(GtkWidget*, gdouble*);
using output_op = gboolean (gui::*)(GtkWidget*);

// The pointer was stored as a gui*, so the cast back from gpointer must name that same type.
template <plain_op op>
void plain_signal(GtkWidget* widget, gpointer owner) {
    (static_cast<gui*>(owner)->*op)(widget);
}

// For the handlers whose event is optional, bound to a signal without one.
template <event_op op>
void eventless_signal(GtkWidget* widget, gpointer owner) {
    (static_cast<gui*>(owner)->*op)(widget, nullptr);
}

// The result goes back to GTK, where TRUE means the event is handled and goes no further.
template <event_op op>
gboolean event_signal(GtkWidget* widget, GdkEvent* event, gpointer owner) {
    return (static_cast<gui*>(owner)->*op)(widget, event);
}

// A dialog's "response" stands for closing it, like its delete event.
template <event_op op>
void response_signal(GtkWidget* widget, gint, gpointer owner) {
    (static_cast<gui*>(owner)->*op)(widget, nullptr);
}

// A spin button's "input": the number its text stands for.
template <input_op op>
gint input_signal(GtkWidget* widget, gdouble* value, gpointer owner) {
    return (static_cast<gui*>(owner)->*op)(widget, value);
}

// A spin button's "output": true when the handler has written the text.
template <output_op op>
gboolean output_signal(GtkWidget* widget, gpointer owner) {
    return (static_cast<gui*>(owner)->*op)(widget);
}

// One handler name and the callbacks for each signal shape it may be bound to.
struct binding {
    const char* name;
    GCallback plain;       // (widget)
    GCallback with_event;  // (widget, event) -> handled
    GCallback response;    // (dialog, response id)
    GCallback input;       // (spin button, number out) -> taken, or GTK_INPUT_ERROR
    GCallback output;      // (spin button) -> text written
};

// These makers fill in only the shapes a handler can serve. A null field marks a shape it refuses,
// which connect_one reports as a problem.
template <plain_op op>
binding widget_only(const char* name) {
    return {name, G_CALLBACK(plain_signal<op>), nullptr, nullptr, nullptr, nullptr};
}

// Fits both a signal such as "clicked", where the member function gets a null event, and one such
// as "delete-event".
template <event_op op>
binding optional_event(const char* name) {
    return {name, G_CALLBACK(eventless_signal<op>), G_CALLBACK(event_signal<op>), nullptr, nullptr, nullptr};
}

template <event_op op>
binding closing_event(const char* name) {
    return {name, nullptr, G_CALLBACK(event_signal<op>), G_CALLBACK(response_signal<op>), nullptr, nullptr};
}

template <input_op op>
binding number_input(const char* name) {
    return {name, nullptr, nullptr, nullptr, G_CALLBACK(input_signal<op>), nullptr};
}

template <output_op op>
binding number_output(const char* name) {
    return {name, nullptr, nullptr, nullptr, nullptr, G_CALLBACK(output_signal<op>)};
}

// Built at the first call and kept until the program ends, so the pointers that find_binding
// returns stay valid. The order of the rows is also the order of handler_names.
const std::vector<binding>& table() {
    static const std::vector<binding> bindings{
        optional_event<&gui::closedSomehow>("closedSomehow"),
        optional_event<&gui::download_single>("download_single"),
        widget_only<&gui::stop_clicked>("mainStop_clicked"),
        optional_event<&gui::menu_help_info_clicked>("menu_help_info_clicked"),
        closing_event<&gui::on_aboutdialog_delete>("on_aboutdialog_delete"),
        widget_only<&gui::menu_file_open_clicked>("menu_file_open_clicked"),
        widget_only<&gui::fc_open_clicked>("fc_open_file_clicked"),
        widget_only<&gui::fc_cancel_clicked>("fc_cancel_clicked"),
        closing_event<&gui::on_filechooserdialog_delete>("on_filechooserdialog_delete"),
        widget_only<&gui::menu_file_settings_clicked>("menu_file_settings_clicked"),
        closing_event<&gui::on_swindow_delete>("on_swindow_delete"),
        widget_only<&gui::swindow_close_clicked>("swindow_close_clicked"),
        widget_only<&gui::list_retry_clicked>("listRetry_clicked"),
        widget_only<&gui::open_folder_clicked>("mainOpenFolder_clicked"),
        number_input<&gui::settings_spin_input>("settings_spin_input"),
        number_output<&gui::settings_spin_output>("settings_spin_output"),
        widget_only<&gui::settings_spin_changed>("settings_spin_changed"),
        widget_only<&gui::convertbutton_toggled>("convertbutton_toggled"),
    };
    return bindings;
}

// GObject may mark a parameter type with the static-scope bit, which says nothing about the type
// itself; left in, it would make equal types compare as different.
bool is_type(GType type, GType wanted) { return (type & ~G_SIGNAL_TYPE_STATIC_SCOPE) == wanted; }

// Goes by the signal's shape and not by its name. "clicked" has no parameters and returns nothing,
// so it gets plain; "delete-event" has one event and returns a boolean, so it gets with_event. The
// result is null when no shape matches or when the row has no callback for the one that does.
GCallback callback_for(const binding& entry, GObject* object, const std::string& signal_name) {
    std::string canonical = signal_name;
    // Both spellings name the same signal: "delete_event" becomes "delete-event".
    std::replace(canonical.begin(), canonical.end(), '_', '-');
    const guint id = g_signal_lookup(canonical.c_str(), G_OBJECT_TYPE(object));
    // The object's type has no such signal, which the caller reports like a shape that does not
    // fit.
    if (id == 0)
        return nullptr;
    GSignalQuery query;
    g_signal_query(id, &query);
    const GType result = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
    // The count leaves out the object itself and the user data, so a callback taking (widget,
    // event, owner) has 1 here.
    if (query.n_params == 0 && result == G_TYPE_NONE)
        return entry.plain;
    if (query.n_params == 1 && is_type(query.param_types[0], GDK_TYPE_EVENT) && result == G_TYPE_BOOLEAN)
        return entry.with_event;
    if (query.n_params == 1 && is_type(query.param_types[0], G_TYPE_INT) && result == G_TYPE_NONE)
        return entry.response;
    if (query.n_params == 1 && is_type(query.param_types[0], G_TYPE_POINTER) && result == G_TYPE_INT)
        return entry.input;
    if (query.n_params == 0 && result == G_TYPE_BOOLEAN)
        return entry.output;
    return nullptr;
}

const binding* find_binding(const char* handler_name) {
    for (const binding& entry : table())
        if (std::strcmp(entry.name, handler_name) == 0)
            return &entry;
    return nullptr;
}

// Lives on the stack of connect_handlers, which is long enough because all connecting is done when
// the builder's call returns. The signals keep the owner pointer, not this.
struct connection_context {
    gui* owner;
    std::vector<std::string> problems;
};

void connect_one(GtkBuilder*, GObject* object, const gchar* signal_name, const gchar* handler_name, GObject*,
                 GConnectFlags flags, gpointer user_data) {
    auto* context = static_cast<connection_context*>(user_data);
    const binding* entry = find_binding(handler_name);
    if (!entry) {
        const std::string problem = std::string("no handler named ") + handler_name;
        // A name unknown to the table gives one line even when three signals use it, while a
        // misfit below gets a line for each binding.
        if (std::find(context->problems.begin(), context->problems.end(), problem) == context->problems.end())
            context->problems.push_back(problem);
        return;
    }
    const GCallback callback = callback_for(*entry, object, signal_name);
    if (!callback) {
        context->problems.push_back(std::string(handler_name) + " cannot handle " + G_OBJECT_TYPE_NAME(object) +
                                    "::" + signal_name);
        return;
    }
    // The owner is the handlers' own argument, never the widget: a swapped binding is not ours.
    g_signal_connect_data(object, signal_name, callback, context->owner, nullptr,
                          GConnectFlags(flags & G_CONNECT_AFTER));
}

// Has the signature of connect_one so that the builder can call it the same way, but only notes
// each name at its first appearance.
void collect_name(GtkBuilder*, GObject*, const gchar*, const gchar* handler_name, GObject*, GConnectFlags,
                  gpointer user_data) {
    auto* names = static_cast<std::vector<std::string>*>(user_data);
    if (std::find(names->begin(), names->end(), handler_name) == names->end())
        names->push_back(handler_name);
}

}  // namespace

std::vector<std::string> handler_names() {
    std::vector<std::string> names;
    for (const binding& entry : table())
        names.push_back(entry.name);
    return names;
}

// Each connected signal keeps `owner` as a bare pointer, so it must stay alive as long as the
// widgets can emit.
std::vector<std::string> connect_handlers(GtkBuilder* builder, gui* owner) {
    connection_context context{owner, {}};
    gtk_builder_connect_signals_full(builder, connect_one, &context);
    // Bindings first, then unknown names, whatever their order in the file.
    std::stable_partition(context.problems.begin(), context.problems.end(),
                          [](const std::string& line) { return line.rfind("no handler named ", 0) != 0; });
    return context.problems;
}

std::vector<std::string> handler_names_in(GtkBuilder* builder) {
    std::vector<std::string> names;
    gtk_builder_connect_signals_full(builder, collect_name, &names);
    return names;
}

}  // namespace klipsa
