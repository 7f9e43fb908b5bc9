#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace klipsa {

// "532 bytes", "12.3 kB", "45.6 MB", "1.2 GB": decimal units, one decimal, before it the separator of the
// user's LC_NUMERIC ("12,3 kB" in German), as the progress line is in the user's words.
std::string format_size(uint64_t bytes);

using size_formatter = std::string (*)(uint64_t bytes);

// What a transfer has brought: "12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left", or
// only the sizes while the rate or the time left is not known. The front end
// chooses how sizes are written.
std::string transfer_status(uint64_t arrived, uint64_t total, std::optional<double> rate,
                            std::optional<std::chrono::seconds> left, size_formatter size_text = format_size);

// "Connection lost, trying again in 4 s (attempt 2 of 6)"; the seconds are rounded up.
std::string retry_status(std::chrono::milliseconds wait, int attempt, int attempts);

// "segment 37 of 120" while a stream's segments come: the one under way after `done` of `total`, the last once
// all are done; empty while the total is not known.
std::string segment_status(uint64_t done, uint64_t total);

// The terminal's progress line: the percentage, then the transfer status;
// total 0 while the length has not arrived.
std::string progress_line(uint64_t arrived, uint64_t total, std::optional<double> rate,
                          std::optional<std::chrono::seconds> left);

// The progress line in fewer than `columns` characters, so that a terminal
// never wraps it: without the time left, then without the rate, then cut.
// 0 columns: no limit. A stream's `segment` (segment_status) follows the
// sizes and goes only after the time left and the rate.
std::string progress_line_within(size_t columns, uint64_t arrived, uint64_t total, std::optional<double> rate,
                                 std::optional<std::chrono::seconds> left, const std::string& segment = {});

// `line` cut to fewer than `columns` characters (UTF-8 sequences kept whole); 0: no limit.
std::string cut_to_columns(const std::string& line, size_t columns);

}  // namespace klipsa
