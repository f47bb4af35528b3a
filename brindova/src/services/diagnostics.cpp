/*
 * Writes each diagnostic or output line as one buffer, and formats durations in the largest unit
 * that fits, trimming trailing zeros from the fraction.
 */
#include "services/diagnostics.hpp"

#include "platform/fd.hpp"

namespace brindova {

void diag_line(std::string_view text) {
    std::string line(text);
    // The newline goes into the same buffer so the line and its end are written in one call. Write
    // errors are ignored.
    line += '\n';
    (void)platform::write_all(platform::Fd::standard_error(), line);
}

void out_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)platform::write_all(platform::Fd::standard_output(), line);
}

std::string format_duration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    // Negative durations clamp to zero, giving "0ns".
    if (ns < 0) ns = 0;
    auto fmt = [](long long whole, long long frac, int digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac > 0) {
            std::string f = std::to_string(frac);
            // The fraction is left-padded to the unit's digit count, then zeros are trimmed.
            // Example: 1,500,000,000 ns gives whole 1 and frac 500000000, which trims to "5", so
            // "1.5s".
            f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1'000'000'000) return fmt(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return fmt(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return fmt(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

}  // namespace brindova
