/*
 * Writes sizes, retry waits and the progress line as translated text. progress_line puts a
 * percentage before transfer_status, which formats its sizes and rate with the function it is
 * given.
 */
#include "transfer_status.h"

#include "transfer_rate.h"
#include "translation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace klipsa {

std::string format_size(uint64_t bytes) {
    if (bytes < 1000)
        return fill(_("%(count)s bytes"), {{"count", std::to_string(bytes)}});
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    // Moves to the next unit where one decimal would round up to "1000.0": 999950 bytes give "1.0
    // MB".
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
    // Without both the rate and the time left, the text holds the sizes alone.
    if (!rate || !left)
        return fill(_("%(arrived)s of %(total)s"), {{"arrived", arrived_text}, {"total", total_text}});
    // The rate is raised to at least 0 and rounded to whole bytes, so it can be written by the
    // same formatter as the sizes.
    const std::string rate_text = size_text(static_cast<uint64_t>(std::llround(std::max(*rate, 0.0))));
    return fill(_("%(arrived)s of %(total)s, %(rate)s/s, %(left)s left"),
                {{"arrived", arrived_text}, {"total", total_text}, {"rate", rate_text}, {"left", format_time_left(*left)}});
}

std::string retry_status(std::chrono::milliseconds wait, int attempt, int attempts) {
    // Rounds up to whole seconds, so 1 ms is told as 1 s; a wait that is zero or negative is told
    // as 0.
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
    char percent[8];
    // Pads the number to three places so the text after it does not shift as the percentage grows.
    // A zero total avoids the division and shows 100, which is also the cap.
    std::snprintf(percent, sizeof percent, "%3d%% ",
                  total ? static_cast<int>(std::min<uint64_t>(100, arrived * 100 / total)) : 100);
    return percent + transfer_status(arrived, total, rate, left);
}

}  // namespace klipsa
