/*
 * Splits a time_t into local calendar fields and UTC offset via localtime_r, failing when
 * conversion fails.
 */
#include <ctime>

#include "../local_time.hpp"

namespace platform::local_time {

bool of(std::time_t secs, Fields& out) {
    std::tm tm{};
    if (::localtime_r(&secs, &tm) == nullptr) return false;
    out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
    return true;
}

}  // namespace platform::local_time
