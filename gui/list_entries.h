#pragma once

#include <string>
#include <vector>

namespace klipsa {

class gui;

// The list under the bar: one row per entry of the list that runs or ran
// last (address, title, state, reason), kept after the run, and which of
// them did not come to a saved file.
class list_entries {
public:
    explicit list_entries(const gui& window) : window_(window) {}

    void clear();
    // A new row for `address`; its number.
    int add(const std::string& address);
    void set_title(int row, const std::string& title);
    void set_state(int row, const std::string& state, const std::string& reason = "");
    void set_failed(int row, bool failed);

    const std::string& address(int row) const { return rows_.at(row).address; }
    // The rows whose last run failed or was stopped, in list order.
    std::vector<int> failed_rows() const;
    bool any_failed() const { return !failed_rows().empty(); }

private:
    struct row_facts {
        std::string address;
        bool failed = false;
    };
    void set_column(int row, int column, const std::string& text);

    const gui& window_;
    std::vector<row_facts> rows_;
};

}  // namespace klipsa
