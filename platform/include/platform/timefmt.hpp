#pragma once
#include <chrono>
#include <string>

namespace platform {
enum class TimePrecision {
    Seconds,       // 2025-03-01T10:00:00+08:00
    NanoTrimmed,   // up to nine fraction digits, trailing zeros dropped, no '.' when zero
    Milliseconds,  // always three fraction digits: 2025-03-01T10:00:00.000+08:00
};
// RFC 3339 text of `tp` in the local time zone with the local offset ("Z" when it is zero).
std::string format_rfc3339_local(std::chrono::system_clock::time_point tp, TimePrecision p);
// "YYYY-MM-DD HH:MM:SS" in local time, with the fraction `p` asks for ("YYYY-MM-DD HH:MM:SS.mmm").
std::string format_local_datetime(std::chrono::system_clock::time_point tp, TimePrecision p = TimePrecision::Seconds);
// Whole seconds since 1970 (UTC).
long long unix_seconds_now();
}  // namespace platform
