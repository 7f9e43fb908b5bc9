#include "status_text.h"

#include "gui.h"
#include "transfer_rate.h"
#include "translation.h"

#include <algorithm>
#include <cmath>

namespace klipsa {
namespace {

std::string size_text(uint64_t bytes) { return gchar_ptr(g_format_size(bytes)).get(); }

}  // namespace

std::string transfer_status(uint64_t arrived, uint64_t total, std::optional<double> rate,
                            std::optional<std::chrono::seconds> left) {
    const std::string arrived_text = size_text(arrived);
    const std::string total_text = size_text(total);
    if (!rate || !left)
        return fill(_("%(arrived)s of %(total)s"), {{"arrived", arrived_text}, {"total", total_text}});
    const std::string rate_text = size_text(static_cast<uint64_t>(std::llround(std::max(*rate, 0.0))));
    return fill(_("%(arrived)s of %(total)s, %(rate)s/s, %(left)s left"),
                {{"arrived", arrived_text},
                 {"total", total_text},
                 {"rate", rate_text},
                 {"left", format_time_left(*left)}});
}

std::string retry_status(std::chrono::milliseconds wait, int attempt, int attempts) {
    const long long seconds = wait.count() > 0 ? (wait.count() + 999) / 1000 : 0;
    return fill(_("Connection lost, trying again in %(seconds)s s (attempt %(attempt)s of %(attempts)s)"),
                {{"seconds", std::to_string(seconds)},
                 {"attempt", std::to_string(attempt)},
                 {"attempts", std::to_string(attempts)}});
}

}  // namespace klipsa
