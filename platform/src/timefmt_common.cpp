// The time texts of both systems, written from the local calendar time each system gives (local_time.hpp).
#include <cstdio>

#include "local_time.hpp"
#include "platform/timefmt.hpp"

namespace platform {
namespace {

// Whole seconds since the epoch, plus the nanoseconds past them, which are never negative.
struct Split {
    std::time_t secs;
    long nanos;  // 0..999999999
};

// Flooring rather than truncating keeps times before the epoch right: -1.5 s splits into secs -2
// and nanos 500000000.
Split split(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(tp.time_since_epoch());
    auto s = floor<seconds>(ns);
    return {static_cast<std::time_t>(s.count()), static_cast<long>((ns - s).count())};
}

// The fraction of a second after the whole seconds, as `p` asks: "" or ".d…".
std::string fraction(long nanos, TimePrecision p) {
    char frac[16];
    switch (p) {
        case TimePrecision::Seconds:
            return {};
        case TimePrecision::Milliseconds:
            // Truncates to whole milliseconds: 123456789 ns gives ".123".
            std::snprintf(frac, sizeof frac, ".%03ld", nanos / 1000000);
            return frac;
        case TimePrecision::NanoTrimmed: {
            // A whole second gives no fraction at all rather than a bare ".".
            if (nanos == 0) return {};
            std::snprintf(frac, sizeof frac, ".%09ld", nanos);
            std::string f(frac);
            while (f.back() == '0') f.pop_back();
            return f;
        }
    }
    // Reached only for a TimePrecision value outside the listed cases.
    return {};
}

// "YYYY-MM-DD<sep>HH:MM:SS".
std::string date_time(const local_time::Fields& t, char sep) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day, sep, t.hour,
                          t.minute, t.second);
    // A failed snprintf (negative n) yields an empty string instead of a bad length.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string format_rfc3339_local(std::chrono::system_clock::time_point tp, TimePrecision p) {
    Split sp = split(tp);
    local_time::Fields t;
    // An empty result means the system could not give local calendar time for these seconds.
    if (!local_time::of(sp.secs, t)) return {};
    std::string out = date_time(t, 'T') + fraction(sp.nanos, p);
    long off = t.offset_seconds;
    // A zero offset from UTC is written as Z, not +00:00.
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        long mins = off / 60;  // seconds in historic offsets are dropped, as RFC 3339 has none
        char buf[32];
        // Hours and minutes of the absolute offset: -19800 s gives 330 minutes, written as -05:30.
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
        out += buf;
    }
    return out;
}

std::string format_local_datetime(std::chrono::system_clock::time_point tp, TimePrecision p) {
    Split sp = split(tp);
    local_time::Fields t;
    if (!local_time::of(sp.secs, t)) return {};
    return date_time(t, ' ') + fraction(sp.nanos, p);
}

long long unix_seconds_now() {
    using namespace std::chrono;
    // Floors, so a time before the epoch goes to the earlier whole second.
    return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
