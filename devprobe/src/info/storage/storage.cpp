/*
 * Builds a StorageInfo from a phone's disk-usage map and turns it into a summary of byte counts,
 * readable sizes and percentages. Each capacity takes its primary key and falls back to a second
 * key only while still zero. Text values are trimmed, then parsed by the battery code's digit
 * parser. Provider::read never fails: a missing handle, a failed query and a zero total all give
 * the empty record marked not read, which both public methods pass on alike.
 */
#include "info/storage/storage.hpp"

#include "info/battery/battery.hpp"
#include "platform/utf8.hpp"

namespace devprobe::storage {

using mobiledevice::DynMap;
using mobiledevice::DynValue;

// " 12 GB " gives 12.
std::int64_t parseSizeString(std::string_view text) {
    return battery::parseInt64String(platform::utf8::trim_unicode(text));
}

namespace {
std::optional<std::int64_t> as_int_or_text(const DynMap& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    if (auto i = std::get_if<std::int64_t>(&it->second)) return *i;
    if (auto s = std::get_if<std::string>(&it->second)) return parseSizeString(*s);
    return std::nullopt;
}
}  // namespace

Reading storage_from(const DynMap& disk) {
    StorageInfo s;
    if (auto v = as_int_or_text(disk, "TotalDiskCapacity")) s.TotalCapacity = *v;
    if (s.TotalCapacity == 0)
        if (auto v = as_int_or_text(disk, "TotalDataCapacity")) s.TotalCapacity = *v;
    if (auto v = as_int_or_text(disk, "TotalDataAvailable")) s.AvailableCapacity = *v;
    if (s.AvailableCapacity == 0)
        if (auto v = as_int_or_text(disk, "AvailableDiskCapacity")) s.AvailableCapacity = *v;
    if (auto v = as_int_or_text(disk, "TotalSystemCapacity")) s.SystemCapacity = *v;
    // Used space is set only when both values are positive, e.g. a total of 128,000,000,000 and
    // 28,000,000,000 available gives 100,000,000,000.
    if (s.TotalCapacity > 0 && s.AvailableCapacity > 0) {
        // Wrapping subtraction: odd phone data never becomes undefined behaviour.
        s.UsedCapacity = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.TotalCapacity) -
                                                   static_cast<std::uint64_t>(s.AvailableCapacity));
    }
    // A zero total discards any available or system values already read.
    if (s.TotalCapacity == 0) return Reading{StorageInfo{}, false};
    return Reading{s, true};
}

std::map<std::string, json::Value> summary_of(const StorageInfo& s) {
    auto part = [](std::int64_t bytes) {
        json::Value v = json::Value::object();
        v["bytes"] = bytes;  // keys already in sorted order
        v["human"] = FormatBytes(bytes);
        return v;
    };
    std::map<std::string, json::Value> m;
    m["total"] = part(s.TotalCapacity);
    m["available"] = part(s.AvailableCapacity);
    m["used"] = part(s.UsedCapacity);
    // Example: 100 of 128 used gives 78.125 % usage and 21.875 % free. A zero total gives 0 for
    // both, never a division by zero.
    double usage =
        s.TotalCapacity > 0 ? static_cast<double>(s.UsedCapacity) / static_cast<double>(s.TotalCapacity) * 100 : 0;
    m["usage_percentage"] = usage;
    m["free_percentage"] = s.TotalCapacity > 0 ? 100 - usage : 0.0;
    return m;
}

Reading Provider::read() {
    // A default Reading has `read` false and an all-zero record.
    if (!dev_) return Reading{};
    auto disk = dev_->GetDiskUsageInfo();
    if (!disk) return Reading{};
    return storage_from(*disk);
}

std::expected<StorageInfo, Error> Provider::GetStorageInfo() { return read().info; }

std::expected<std::map<std::string, json::Value>, Error> Provider::FormatStorageSummary() {
    return summary_of(read().info);
}

}  // namespace devprobe::storage
