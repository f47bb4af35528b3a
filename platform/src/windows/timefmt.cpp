// Local time from the system's time zone settings (with their daylight-saving rules for the year in
// question), never from a TZ variable of the C runtime.
#include <windows.h>

#include "../local_time.hpp"

namespace platform::local_time {

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr long long kEpochDiff = 116444736000000000LL;

bool to_ticks(const SYSTEMTIME& st, long long& ticks) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    ticks = static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return true;
}
}  // namespace

bool of(std::time_t secs, Fields& out) {
    const long long ticks = static_cast<long long>(secs) * 10000000LL + kEpochDiff;
    if (ticks < 0) return false;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) & 0xffffffffu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&ft, &utc)) return false;
    // The zone in force now, with its daylight-saving rules.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
    long long local_ticks = 0;
    if (!to_ticks(local, local_ticks)) return false;
    out = {local.wYear,
           local.wMonth,
           local.wDay,
           local.wHour,
           local.wMinute,
           local.wSecond,
           static_cast<long>((local_ticks - ticks) / 10000000LL)};
    return true;
}

}  // namespace platform::local_time
