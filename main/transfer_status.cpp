#include "transfer_status.h"

#include "transfer_rate.h"
#include "translation.h"

#include <cstdio>

namespace klipsa {

std::string format_size(uint64_t bytes) {
    if (bytes < 1000)
        return fill(_("%(count)s bytes"), {{"count", std::to_string(bytes)}});
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    while (value >= 999.95 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string progress_line(uint64_t arrived, uint64_t total, std::optional<double> rate,
                          std::optional<std::chrono::seconds> left) {
    if (total == 0 && arrived == 0)
        return _("Waiting for the answer...");
    const std::string got = format_size(arrived);
    const std::string all = format_size(total);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%",
                  total ? static_cast<int>(std::min<uint64_t>(100, arrived * 100 / total)) : 100);
    if (!rate)
        return fill(_("%(percent)s %(arrived)s of %(total)s"), {{"percent", percent}, {"arrived", got}, {"total", all}});
    const std::string speed = format_size(static_cast<uint64_t>(*rate));
    if (!left)
        return fill(_("%(percent)s %(arrived)s of %(total)s, %(rate)s/s"),
                    {{"percent", percent}, {"arrived", got}, {"total", all}, {"rate", speed}});
    return fill(_("%(percent)s %(arrived)s of %(total)s, %(rate)s/s, %(left)s left"),
                {{"percent", percent}, {"arrived", got}, {"total", all}, {"rate", speed}, {"left", format_time_left(*left)}});
}

std::string retry_line(std::chrono::seconds wait, int attempt, int attempts) {
    return fill(_("Connection lost, trying again in %(seconds)s s (attempt %(attempt)s of %(attempts)s)"),
                {{"seconds", std::to_string(wait.count())},
                 {"attempt", std::to_string(attempt)},
                 {"attempts", std::to_string(attempts)}});
}

}  // namespace klipsa
