/*
 * Keeps two parallel lists in step: rows_ holds the facts the program needs again, the
 * GtkListStore holds what the user sees, and one row number indexes both. add appends to each and
 * clear empties each, so a row must not be added to or removed from one alone. Text reaches the
 * store through set_column, which shortens it, while rows_ keeps the address whole.
 */
#include "list_entries.h"

#include "gui.h"
#include "shown_text.h"

namespace klipsa {
namespace {

// The order must match the columns of list_store in the builder's file.
enum column { address_column, title_column, state_column, reason_column };

GtkListStore* store_of(const gui& window) {
    return GTK_LIST_STORE(gtk_builder_get_object(window.wTree.get(), "list_store"));
}

}  // namespace

void list_entries::clear() {
    rows_.clear();
    gtk_list_store_clear(store_of(window_));
}

int list_entries::add(const std::string& address) {
    GtkTreeIter iter;
    gtk_list_store_append(store_of(window_), &iter);
    rows_.push_back({address, false});
    const int row = static_cast<int>(rows_.size()) - 1;
    set_column(row, address_column, address);
    return row;
}

void list_entries::set_title(int row, const std::string& title) { set_column(row, title_column, title); }

void list_entries::set_state(int row, const std::string& state, const std::string& reason) {
    set_column(row, state_column, state);
    // Written even when empty, so an earlier reason does not outlive its state.
    set_column(row, reason_column, reason);
}

void list_entries::set_failed(int row, bool failed) { rows_.at(row).failed = failed; }

std::vector<int> list_entries::failed_rows() const {
    std::vector<int> failed;
    for (size_t row = 0; row < rows_.size(); ++row)
        if (rows_[row].failed)
            failed.push_back(static_cast<int>(row));
    return failed;
}

void list_entries::set_column(int row, int column, const std::string& text) {
    GtkListStore* store = store_of(window_);
    GtkTreeIter iter;
    // A row the store lacks is passed over silently, unlike in rows_.at, which throws
    // std::out_of_range.
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row))
        return;
    gtk_list_store_set(store, &iter, column, shown_text(text, 500).c_str(), -1);
}

}  // namespace klipsa
