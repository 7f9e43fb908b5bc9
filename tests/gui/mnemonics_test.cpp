// Alt+letter must lead to one widget: in each window and each menu no two
// labels share a mnemonic, in every language of the catalogs.
#include "gui_test_support.h"

#include "text/translation.h"

#include <gdk/gdkkeysyms.h>
#include <libintl.h>

#include <cstdlib>
#include <map>
#include <ostream>

using namespace gui_testing;

namespace {

// Labels by mnemonic key, of one window or one menu.
using mnemonic_map = std::map<guint, std::vector<std::string>>;

struct scope_walk {
    mnemonic_map keys;
    std::vector<GtkWidget*> menus;
};

void walk(GtkWidget* widget, gpointer data);

// A hidden widget offers no mnemonic; a submenu is a scope of its own.
void walk_children(GtkWidget* widget, scope_walk& scope) {
    if (GTK_IS_LABEL(widget)) {
        const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(widget));
        if (key != GDK_VoidSymbol)
            scope.keys[key].push_back(gtk_label_get_label(GTK_LABEL(widget)));
    }
    if (GTK_IS_MENU_ITEM(widget))
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
            scope.menus.push_back(submenu);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), walk, &scope);
}

void walk(GtkWidget* widget, gpointer data) {
    if (gtk_widget_get_visible(widget))
        walk_children(widget, *static_cast<scope_walk*>(data));
}

std::string scope_name(GtkWidget* root) {
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(root));
    return name ? name : G_OBJECT_TYPE_NAME(root);
}

// "window: 'key' for A, B" for every key that leads to more than one label;
// `scopes` counts the windows and menus walked.
std::vector<std::string> mnemonic_clashes(GtkBuilder* builder, size_t& scopes) {
    std::vector<GtkWidget*> roots;
    GSList* all = gtk_builder_get_objects(builder);
    for (GSList* item = all; item; item = item->next)
        if (GTK_IS_WIDGET(item->data) && gtk_widget_is_toplevel(GTK_WIDGET(item->data)))
            roots.push_back(GTK_WIDGET(item->data));
    g_slist_free(all);
    std::vector<std::string> clashes;
    scopes = 0;
    for (size_t next = 0; next < roots.size(); ++next, ++scopes) {
        scope_walk scope;
        // The window or menu itself may be hidden now; its parts count as shown with it.
        walk_children(roots[next], scope);
        // One at a time: GCC 14 takes a range insert into the vector being walked for an overflow.
        for (GtkWidget* menu : scope.menus)
            roots.push_back(menu);
        for (const auto& [key, labels] : scope.keys) {
            if (labels.size() < 2)
                continue;
            std::string line = scope_name(roots[next]) + ": '" + gdk_keyval_name(key) + "' for";
            for (const std::string& label : labels)
                line += " \"" + label + "\"";
            clashes.push_back(line);
        }
    }
    return clashes;
}

struct language_case {
    const char* language;
    const char* file_menu;  // the File menu's label, to tell that the catalog is in use
};

void PrintTo(const language_case& c, std::ostream* out) { *out << c.language; }

class Mnemonics : public gui_test, public testing::WithParamInterface<language_case> {
protected:
    static void SetUpTestSuite() {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "de_DE.UTF-8", 1);
        const klipsa::testing_support::working_directory staged(KLIPSA_BIN_DIR);
        klipsa::setup_translation();
    }
    void SetUp() override {
        setenv("LANGUAGE", GetParam().language, 1);
        // Makes gettext forget the texts it looked up in the language before.
        textdomain(klipsa::text_domain);
    }
};

TEST_P(Mnemonics, NoTwoLabelsOfAWindowOrMenuShareOne) {
    start();
    ASSERT_STREQ(gtk_label_get_label(GTK_LABEL(gtk_bin_get_child(GTK_BIN(widget("menu_file"))))),
                 GetParam().file_menu);
    size_t scopes = 0;
    EXPECT_EQ(mnemonic_clashes(app->wTree.get(), scopes), std::vector<std::string>{});
    // The main, settings, chooser and about windows, the File and the Help menus.
    EXPECT_GE(scopes, 6u);
}

INSTANTIATE_TEST_SUITE_P(Languages, Mnemonics,
                         testing::Values(language_case{"en", "_File"}, language_case{"de", "_Datei"}),
                         [](const testing::TestParamInfo<language_case>& info) {
                             return std::string(info.param.language);
                         });

}  // namespace
