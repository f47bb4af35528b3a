#include "platform/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using platform::TimePrecision;
using namespace std::chrono;

namespace {

// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

system_clock::time_point at(long long secs, long long nanos = 0) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

TEST(PlatformTimeFmt, Rfc3339InSeveralZones) {
    struct Case {
        const char* tz;
        long long secs;
        long long nanos;
        const char* seconds;
        const char* nano;
        const char* local;
    };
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

TEST(PlatformTimeFmt, UnixSecondsNow) {
    long long a = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    long long n = platform::unix_seconds_now();
    long long b = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(n, a);
    EXPECT_LE(n, b);
}
