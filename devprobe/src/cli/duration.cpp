/*
 * Parses duration text into signed nanoseconds: an optional sign, then one or more number-and-unit
 * pieces whose values are added up. Each piece's whole part, fraction, unit product and running
 * sum are checked against 2^63 before the step that could overflow, so the unsigned arithmetic
 * never wraps. Error messages quote the original text. A negative total may reach exactly 2^63,
 * while a positive one is capped at 2^63-1.
 */
#include "cli/duration.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace devprobe::cli {
namespace {

// This is 2^63, the magnitude of INT64_MIN. Accumulators may equal it exactly, so that a negative
// total can reach the signed minimum.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// The text in double quotes; control bytes and invalid bytes as \xNN.
std::string quote(std::string_view s) {
    // Quotes and backslashes get a backslash in front. Bytes below 0x20 and 0x7f become
    // four-character escapes, so a newline is written as \x0a. All other bytes, including
    // non-ASCII ones, are copied unchanged.
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Nanoseconds per unit. Matching is exact and case-sensitive, so "S" or "sec" give nullopt and the
// caller reports an unknown unit.
std::optional<std::uint64_t> unit_of(std::string_view u) {
    if (u == "ns") return 1;
    if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
    if (u == "ms") return 1000000;
    if (u == "s") return 1000000000;
    if (u == "m") return 60ull * 1000000000;
    if (u == "h") return 3600ull * 1000000000;
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view orig) {
    const auto invalid = [&] { return std::unexpected("time: invalid duration " + quote(orig)); };
    std::string_view s = orig;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare "0", signed or not, is the only number accepted without a unit. "0s" goes through the
    // loop instead.
    if (s == "0") return std::chrono::nanoseconds(0);
    // An empty text or a lone sign is rejected.
    if (s.empty()) return invalid();

    std::uint64_t d = 0;
    while (!s.empty()) {
        // Each piece must start with a digit or '.', so "s5" fails here.
        if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
        // Whole part.
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            // Checking before multiplying keeps v*10 in range, and the check after it bounds v to
            // 2^63.
            if (v > kLimit / 10) return invalid();
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > kLimit) return invalid();
        }
        const bool pre = i > 0;
        s.remove_prefix(i);
        // Fraction.
        std::uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            std::size_t k = 0;
            for (; k < s.size() && is_digit(s[k]); ++k) {
                // Digits that no longer fit are still consumed, but they are dropped together with
                // their scale. Precision simply stops instead of the parse failing.
                if (overflow) continue;
                if (f > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
                if (y > kLimit) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = k > 0;
            s.remove_prefix(k);
        }
        // A lone "." has neither part and fails, while ".5s" and "5.s" are accepted.
        if (!pre && !post) return invalid();
        // Unit: everything up to the next number.
        std::size_t u = 0;
        while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
        // This catches a text ending in a number, such as "5" or "1h5".
        if (u == 0) return std::unexpected("time: missing unit in duration " + quote(orig));
        const std::string_view unit_text = s.substr(0, u);
        s.remove_prefix(u);
        const auto unit = unit_of(unit_text);
        if (!unit) return std::unexpected("time: unknown unit " + quote(unit_text) + " in duration " + quote(orig));
        if (v > kLimit / *unit) return invalid();
        v *= *unit;
        if (f > 0) {
            // Worked example for "1.5m": v=1, f=5, scale=10 and unit=60e9. v becomes 60e9 +
            // 5*(60e9/10) = 90e9 ns. The double product is truncated toward zero.
            v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
            if (v > kLimit) return invalid();
        }
        if (v > kLimit - d) return invalid();
        d += v;
    }
    if (neg) {
        // d <= 2^63 here; -2^63 is representable.
        if (d == kLimit) return std::chrono::nanoseconds(INT64_MIN);
        return std::chrono::nanoseconds(-static_cast<std::int64_t>(d));
    }
    // A positive total must fit int64, so exactly 2^63 is an error here but not when negative.
    if (d > kLimit - 1) return invalid();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

}  // namespace devprobe::cli
