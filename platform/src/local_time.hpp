#pragma once
// The local calendar time of an instant, from the system's time zone (each system's timefmt.cpp);
// timefmt_common.cpp writes the texts from it.
#include <ctime>

namespace platform::local_time {

struct Fields {
    int year = 1970, month = 1, day = 1;  // month 1..12
    int hour = 0, minute = 0, second = 0;
    long offset_seconds = 0;  // local time minus UTC
};

// The local time of `secs` seconds since 1970 (UTC); false when the system cannot say.
bool of(std::time_t secs, Fields& out);

}  // namespace platform::local_time
