/*
 * Tests the local-time formatters: RFC 3339 text at whole-second, trimmed-nanosecond and
 * millisecond precision, and the plain local date and time. Off Windows, tables of instants are
 * formatted under several zones, which ScopedTz selects by setting TZ and calling tzset, and then
 * puts back after each case. On every system, parse_rfc3339 turns each produced text back into
 * seconds and nanoseconds, so the test can check that the text names its instant whatever the
 * zone. A last test brackets unix_seconds_now between two readings of the system clock.
 */
#include "platform/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using platform::TimePrecision;
using namespace std::chrono;

namespace {

#if !defined(_WIN32)
// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // The value is copied into old_ because the pointer getenv returns may not stay valid once
        // setenv changes TZ.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Restores the earlier state exactly, either the old value or no TZ at all, then calls tzset
    // again so later cases and tests see the restored zone.
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset at construction, so an unset TZ is not confused with an empty one.
    std::optional<std::string> old_;
};
#endif

// Negative seconds with positive nanoseconds count forward from that second: (-1, 500000000) is
// half a second before the epoch. duration_cast converts to system_clock's own tick, truncating
// any finer part.
system_clock::time_point at(long long secs, long long nanos = 0) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

// Zone by zone: TZ picks the zone of the C library. (On Windows the local zone is the system's setting,
// which one process cannot change: the texts are checked against the system's offset below instead.)
#if !defined(_WIN32)
TEST(PlatformTimeFmt, Rfc3339InSeveralZones) {
    // seconds, nano and local are the expected texts at Seconds precision, at NanoTrimmed
    // precision and from format_local_datetime.
    struct Case {
        const char* tz;
        long long secs;
        long long nanos;
        const char* seconds;
        const char* nano;
        const char* local;
    };
    // The (-1, 500000000) row shows 23:59:59 of the day before, because the instant lies before
    // the epoch. Trimmed nanoseconds drop trailing zeros (120000000 becomes .12) and vanish
    // entirely at zero. The two New York rows differ in offset, -05:00 in February and -04:00 in
    // July.
    const Case cases[] = {
        {"UTC", 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00"},
        {"UTC", 1740794400, 123456789, "2025-03-01T02:00:00Z", "2025-03-01T02:00:00.123456789Z", "2025-03-01 02:00:00"},
        {"UTC", 1740794400, 120000000, "2025-03-01T02:00:00Z", "2025-03-01T02:00:00.12Z", "2025-03-01 02:00:00"},
        {"UTC", 1740794400, 1, "2025-03-01T02:00:00Z", "2025-03-01T02:00:00.000000001Z", "2025-03-01 02:00:00"},
        {"UTC", -1, 500000000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z", "1969-12-31 23:59:59"},
        {"Asia/Shanghai", 1740794400, 0, "2025-03-01T10:00:00+08:00", "2025-03-01T10:00:00+08:00",
         "2025-03-01 10:00:00"},
        {"Asia/Shanghai", 1740844799, 999999999, "2025-03-01T23:59:59+08:00", "2025-03-01T23:59:59.999999999+08:00",
         "2025-03-01 23:59:59"},
        {"Asia/Shanghai", 1740844800, 0, "2025-03-02T00:00:00+08:00", "2025-03-02T00:00:00+08:00",
         "2025-03-02 00:00:00"},
        {"America/New_York", 1740794400, 0, "2025-02-28T21:00:00-05:00", "2025-02-28T21:00:00-05:00",
         "2025-02-28 21:00:00"},
        {"America/New_York", 1751364000, 0, "2025-07-01T06:00:00-04:00", "2025-07-01T06:00:00-04:00",
         "2025-07-01 06:00:00"},
        {"Asia/Kolkata", 1740794400, 0, "2025-03-01T07:30:00+05:30", "2025-03-01T07:30:00+05:30",
         "2025-03-01 07:30:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.secs));
        // Declared inside the loop, so each case formats under its own zone and the zone is
        // restored before the next case.
        ScopedTz tz(c.tz);
        auto tp = at(c.secs, c.nanos);
        EXPECT_EQ(platform::format_rfc3339_local(tp, TimePrecision::Seconds), c.seconds);
        EXPECT_EQ(platform::format_rfc3339_local(tp, TimePrecision::NanoTrimmed), c.nano);
        EXPECT_EQ(platform::format_local_datetime(tp), c.local);
    }
}

// The log stamp's precision: three digits always, cut (never rounded up into the next second).
TEST(PlatformTimeFmt, MillisecondsAlwaysThreeDigits) {
    struct Case {
        const char* tz;
        long long secs;
        long long nanos;
        const char* local;
        const char* rfc3339;
    };
    // 999999999 ns gives .999 and not the next second; 40000000 ns gives .040, keeping its leading
    // zero.
    const Case cases[] = {
        {"UTC", 0, 0, "1970-01-01 00:00:00.000", "1970-01-01T00:00:00.000Z"},
        {"UTC", 1740794400, 123456789, "2025-03-01 02:00:00.123", "2025-03-01T02:00:00.123Z"},
        {"UTC", 1740794400, 999999999, "2025-03-01 02:00:00.999", "2025-03-01T02:00:00.999Z"},
        {"UTC", -1, 500000000, "1969-12-31 23:59:59.500", "1969-12-31T23:59:59.500Z"},
        {"Asia/Shanghai", 1740844799, 1000000, "2025-03-01 23:59:59.001", "2025-03-01T23:59:59.001+08:00"},
        {"America/New_York", 1751364000, 40000000, "2025-07-01 06:00:00.040", "2025-07-01T06:00:00.040-04:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.secs));
        ScopedTz tz(c.tz);
        auto tp = at(c.secs, c.nanos);
        EXPECT_EQ(platform::format_local_datetime(tp, TimePrecision::Milliseconds), c.local);
        EXPECT_EQ(platform::format_rfc3339_local(tp, TimePrecision::Milliseconds), c.rfc3339);
    }
}

#endif

namespace {

// The instant an RFC 3339 text names (whole seconds, and the nanoseconds of its fraction), or nullopt when
// it is not of the form the formatter writes.
std::optional<std::pair<long long, long long>> parse_rfc3339(const std::string& text) {
    // n receives the count of characters consumed through %n; it stays 0 unless all six fields
    // match.
    int y, mo, d, h, mi, s, n = 0;
    // Requiring n == 19 rejects short fields such as a one-digit month, which %2d alone would
    // accept.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19)
        return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        long long scale = 100000000;
        // Each fraction digit is weighted from 100000000 downward, so ".12" gives 1*100000000 +
        // 2*10000000 = 120000000. Past nine digits the scale has dropped to 0, so further digits
        // add nothing.
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, scale /= 10)
            nanos += (text[pos] - '0') * scale;
    }
    long long offset = 0;
    // Whatever follows the fraction must be exactly "Z" or a six-character offset of the form
    // +hh:mm or -hh:mm.
    const std::string zone = text.substr(pos);
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
            std::sscanf(zone.c_str() + 1, "%2d:%2d", &oh, &om) != 2)
            return std::nullopt;
        // Offset in seconds: "-04:00" gives -14400 and "+05:30" gives 19800.
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
    }
    const sys_days date =
        year_month_day(year(y), month(static_cast<unsigned>(mo)), std::chrono::day(static_cast<unsigned>(d)));
    // Seconds since the epoch as if the local wall-clock time were UTC; sys_days counts days from
    // 1970-01-01.
    const long long local = date.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + s;
    // Subtracting the offset gives the instant: for 2025-02-28T21:00:00-05:00 the wall time plus
    // 18000 seconds is 1740794400.
    return std::pair(local - offset, nanos);
}

}  // namespace

// Whatever the local zone: the text names the instant it was made from, and the plain local form is
// the same date and time. On Windows the zone is the system's own, so the C runtime's TZ changes nothing.
TEST(PlatformTimeFmt, TextsNameTheInstantInTheLocalZone) {
    // Includes an instant before the epoch, a 1-nanosecond fraction and two adjacent seconds
    // (1711846799 and 1711846800).
    const std::pair<long long, long long> instants[] = {
        {0, 0},          {1740794400, 123456789}, {1751364000, 40000000},  {-1, 500000000},
        {1711846799, 0}, {1711846800, 1},         {4102444800, 999999999},
    };
    for (const auto& [secs, nanos] : instants) {
        SCOPED_TRACE(std::to_string(secs));
        const auto tp = at(secs, nanos);
        const std::string text = platform::format_rfc3339_local(tp, TimePrecision::NanoTrimmed);
        const auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->first, secs) << text;
        EXPECT_EQ(parsed->second, nanos) << text;
        // The first 19 characters are the date and time; replacing the 'T' at index 10 with a
        // space gives the form format_local_datetime writes.
        std::string local = text.substr(0, 19);
        local[10] = ' ';
        EXPECT_EQ(platform::format_local_datetime(tp), local);
        // Adding 1000 and dropping the first digit zero-pads the milliseconds: 40000000 ns gives
        // 40, then 1040, then "040".
        EXPECT_EQ(platform::format_local_datetime(tp, TimePrecision::Milliseconds),
                  local + "." + std::to_string(1000 + nanos / 1000000).substr(1));
    }
#if defined(_WIN32)
    const std::string before = platform::format_rfc3339_local(at(1740794400), TimePrecision::Seconds);
    // Picks a TZ whose offset differs from the current text's (UTC0 when the text ends in +05:30,
    // otherwise IST-5:30), so an unchanged result shows the C runtime's TZ had no effect.
    ASSERT_EQ(_putenv_s("TZ", before.ends_with("+05:30") ? "UTC0" : "IST-5:30"), 0);
    _tzset();
    const std::string after = platform::format_rfc3339_local(at(1740794400), TimePrecision::Seconds);
    // An empty value removes TZ again for the tests that follow.
    _putenv_s("TZ", "");
    _tzset();
    EXPECT_EQ(after, before);
#endif
}

// Both bounds are truncated to whole seconds, the same way as the value under test, so a call that
// crosses a second boundary still falls between them.
TEST(PlatformTimeFmt, UnixSecondsNow) {
    long long a = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    long long n = platform::unix_seconds_now();
    long long b = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(n, a);
    EXPECT_LE(n, b);
}
