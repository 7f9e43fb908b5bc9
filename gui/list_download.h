#pragma once

#include <functional>
#include <string>

namespace klipsa {

class gui;

// The list flow: each address of the list file that the file chooser holds,
// one after the other, until the list ends or Stop is pressed.
class list_download {
public:
    explicit list_download(gui& window) : window_(window) {}
    void run();
    // The entries of the last list that failed or were stopped, in their rows.
    void run_again();

private:
    // Gives the next address and its row; false at the end.
    using next_entry = std::function<bool(std::string& link, int& row)>;
    // Every entry that `next` gives, until it ends or Stop is pressed.
    void run_entries(const next_entry& next, const std::string& folder);
    void show_summary() const;

    gui& window_;
    int handled_ = 0;
    int successful_ = 0;
};

}  // namespace klipsa
