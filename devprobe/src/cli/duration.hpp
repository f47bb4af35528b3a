#pragma once
// Duration texts such as "300ms", "1.5m", "1m30s", "-2h" or "0": an optionally signed sequence of
// decimal numbers (fractions allowed), each followed by a unit "ns", "us" ("µs"/"μs"), "ms", "s", "m" or
// "h". Values beyond the signed 64-bit nanosecond range are errors.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace devprobe::cli {

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view s);

}  // namespace devprobe::cli
