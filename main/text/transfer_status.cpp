/*
 * Turns byte counts, rates and waits into the translated texts of a running transfer. Sizes go
 * through a formatter function into the status text, and progress_line puts a percentage before
 * it. progress_line_within tries ever shorter lines against a column limit and cuts the last one
 * when none fits. Nothing here keeps state between calls.
 */
#include "text/transfer_status.h"

#include "rules/transfer_rate.h"
#include "text/translation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace klipsa {
namespace {

// In UTF-8 a continuation byte has the form 10xxxxxx, so every other byte counts as the start of a
// character.
bool starts_a_character(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) != 0x80; }

size_t characters_in(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), starts_a_character));
}

// Strictly fewer: with 80 columns a line of 79 characters fits and one of 80 does not.
bool fits(const std::string& line, size_t columns) { return columns == 0 || characters_in(line) < columns; }

std::string percent_of(uint64_t arrived, uint64_t total) {
    char percent[8];
    // Integer division rounds down, so 2 of 3 gives " 66% ". More bytes than the total stay at
    // 100, and a zero total takes 100 without dividing.
    std::snprintf(percent, sizeof percent, "%3d%% ",
                  total ? static_cast<int>(std::min<uint64_t>(100, arrived * 100 / total)) : 100);
    return percent;
}

// A negative rate becomes 0 first, since the conversion to an unsigned number could not hold it.
std::string rate_in(size_formatter size_text, double rate) {
    return size_text(static_cast<uint64_t>(std::llround(std::max(rate, 0.0))));
}

}  // namespace

std::string format_size(uint64_t bytes) {
    if (bytes < 1000)
        return fill(_("%(count)s bytes"), {{"count", std::to_string(bytes)}});
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    // The limit is 999.95 because "%.1f" would round from there up to "1000.0": 999950 bytes
    // become "1.0 MB", while 999949 stay "999.9 kB".
    while (value >= 999.95 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string transfer_status(uint64_t arrived, uint64_t total, std::optional<double> rate,
                            std::optional<std::chrono::seconds> left, size_formatter size_text) {
    const std::string arrived_text = size_text(arrived);
    const std::string total_text = size_text(total);
    // Rate and time left are shown together or not at all; one without the other gives only the
    // sizes.
    if (!rate || !left)
        return fill(_("%(arrived)s of %(total)s"), {{"arrived", arrived_text}, {"total", total_text}});
    const std::string rate_text = rate_in(size_text, *rate);
    return fill(
        _("%(arrived)s of %(total)s, %(rate)s/s, %(left)s left"),
        {{"arrived", arrived_text}, {"total", total_text}, {"rate", rate_text}, {"left", format_time_left(*left)}});
}

std::string segment_status(uint64_t done, uint64_t total) {
    if (total == 0)
        return {};
    // Capped at the total: 36 done of 120 gives segment 37, and 120 done still gives 120.
    return fill(_("segment %(number)s of %(total)s"),
                {{"number", std::to_string(std::min(done + 1, total))}, {"total", std::to_string(total)}});
}

std::string retry_status(std::chrono::milliseconds wait, int attempt, int attempts) {
    // Adding 999 before the division rounds up: 3001 ms gives 4 and 4000 ms also gives 4. A wait
    // of zero or less gives 0.
    const long long seconds = wait.count() > 0 ? (wait.count() + 999) / 1000 : 0;
    return fill(_("Connection lost, trying again in %(seconds)s s (attempt %(attempt)s of %(attempts)s)"),
                {{"seconds", std::to_string(seconds)},
                 {"attempt", std::to_string(attempt)},
                 {"attempts", std::to_string(attempts)}});
}

std::string progress_line(uint64_t arrived, uint64_t total, std::optional<double> rate,
                          std::optional<std::chrono::seconds> left) {
    if (total == 0 && arrived == 0)
        return _("Waiting for the answer...");
    return percent_of(arrived, total) + transfer_status(arrived, total, rate, left);
}

std::string progress_line_within(size_t columns, uint64_t arrived, uint64_t total, std::optional<double> rate,
                                 std::optional<std::chrono::seconds> left, const std::string& segment) {
    // The segment is left off while nothing has arrived and no total is known, as the line is then
    // only the waiting text.
    const auto with_segment = [&](std::string line) {
        if (!segment.empty() && !(total == 0 && arrived == 0))
            line += ", " + segment;
        return line;
    };
    std::string whole = with_segment(progress_line(arrived, total, rate, left));
    if (fits(whole, columns))
        return whole;
    // This step needs both values: with either missing, the whole line already held no more than
    // the sizes.
    if (rate && left) {
        std::string with_rate =
            with_segment(percent_of(arrived, total) +
                         fill(_("%(arrived)s of %(total)s, %(rate)s/s"), {{"arrived", format_size(arrived)},
                                                                          {"total", format_size(total)},
                                                                          {"rate", rate_in(format_size, *rate)}}));
        if (fits(with_rate, columns))
            return with_rate;
    }
    const std::string sizes = progress_line(arrived, total, std::nullopt, std::nullopt);
    std::string sizes_and_segment = with_segment(sizes);
    if (fits(sizes_and_segment, columns))
        return sizes_and_segment;
    // The last resort cuts the line without its segment, so the percentage and sizes keep the
    // room.
    return cut_to_columns(sizes, columns);
}

std::string cut_to_columns(const std::string& line, size_t columns) {
    if (fits(line, columns))
        return line;
    size_t kept = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        // Stops at the start of character number `columns`, which leaves one fewer and never
        // splits a sequence: 5 columns turn "abcdefg" into "abcd".
        if (starts_a_character(line[i]) && ++kept == columns)
            return line.substr(0, i);
    }
    return line;
}

}  // namespace klipsa
