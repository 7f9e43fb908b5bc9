#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace klipsa {

// A number of the section [download]: its default and the values it may take.
struct setting_range {
    int fallback;
    int lowest;
    int highest;
};

inline constexpr setting_range connections_range{4, 1, 16};
inline constexpr setting_range retries_range{5, 0, 100};

// max_rate of [download], in bytes per second, 0 for no limit. Its text takes k (1024) or M (1048576)
// after the number, as wget and curl read them.
struct rate_range {
    uint64_t fallback;
    uint64_t highest;
};
inline constexpr rate_range max_rate_range{0, uint64_t{4} << 30};
// The settings window shows it in KiB per second.
inline constexpr uint64_t rate_field_unit = 1024;

// The section [download] as the settings hold it.
struct download_settings {
    int connections = connections_range.fallback;
    int retries = retries_range.fallback;
    uint64_t max_rate = max_rate_range.fallback;
};

struct download_options {
    // Parallel ranged connections for a large file at most; 1 turns that off.
    int connections = connections_range.fallback;
    // Whether more connections are tried once one runs, and kept only if they bring more; else all are used
    // from the first answer on.
    bool find_connections = true;
    // Attempts that bring no new byte, after the first.
    int retries = retries_range.fallback;
    // Bytes per second over all connections together; 0 for no limit.
    uint64_t max_rate = max_rate_range.fallback;
    std::chrono::milliseconds first_retry_wait{std::chrono::seconds(1)};
    // Smaller files are fetched over one connection.
    uint64_t parallel_from = 4u << 20;
    // No piece is cut smaller, and no connection takes over less than twice this from what is not asked for
    // yet; from a slow request under way it may take a quarter of this.
    uint64_t smallest_piece = 256u << 10;
    // How often the part file's state is made durable.
    std::chrono::milliseconds checkpoint_interval{std::chrono::seconds(2)};
    // Sent as Referer when not empty: the page a link was found on.
    std::string referer;
};

// The options of a download as the settings choose them, the others as in `base`.
inline download_options with_settings(download_options base, const download_settings& settings) {
    base.connections = settings.connections;
    base.retries = settings.retries;
    base.max_rate = settings.max_rate;
    return base;
}

}  // namespace klipsa
