/*
 * Formatting helpers for device records: byte counts scaled to binary or decimal units, battery
 * health and storage usage percentages, local RFC 3339 time stamps, and to_json overloads for each
 * record type. Each overload resets its target to an empty ordered object and sets keys in a fixed
 * order, writing the identity and state fields every time and leaving out optional fields whose
 * value is empty or zero. DeviceList and StorageInfo build their arrays through push_back, which
 * goes through the element types' overloads.
 */
#include "types/types.hpp"

#include <cmath>
#include <cstdio>

#include "platform/timefmt.hpp"

namespace devprobe {
namespace {

// Divides by base until the quotient drops below it: 1536 with base 1024 gives q = 1, index 0,
// "1.5 KB"; 1500000 with base 1000 gives q = 1500, then 1 with divisor 1e6, "1.5 MB".
std::string format_scaled(std::int64_t n, std::uint64_t base) {
    // Every value below base, negatives included, is printed as whole bytes.
    if (n < static_cast<std::int64_t>(base)) return std::to_string(n) + " B";
    // Six units cover the whole int64 range in either base, so index never passes 'E'.
    static constexpr char kUnits[] = "KMGTPE";
    // n >= base > 0 here, so the unsigned view is exact.
    std::uint64_t q = static_cast<std::uint64_t>(n) / base;
    double divisor = static_cast<double>(base);
    int index = 0;
    while (q >= base) {
        q /= base;
        divisor *= static_cast<double>(base);
        ++index;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(n) / divisor, kUnits[index]);
    return buf;
}

// Empty or zero values leave the key out entirely rather than writing an empty value.
void put_if(json::Value& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
}
void put_if(json::Value& j, const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
}
void put_if(json::Value& j, const char* key, double v) {
    if (v != 0) j[key] = v;
}

}  // namespace

// Rounds to a whole percent and caps it at 100: design 3000 and full 2700 give 90, while full 3100
// gives 103, capped to 100.
double CalculateHealthPercentage(std::int64_t design, std::int64_t full) {
    // A zero or negative design capacity gives 0 instead of a division by zero.
    if (design <= 0) return 0;
    const double h = std::round(static_cast<double>(full) / static_cast<double>(design) * 100.0);
    return h > 100 ? 100 : h;
}

std::string FormatBytes(std::int64_t bytes) { return format_scaled(bytes, 1024); }
std::string FormatBytesDecimal(std::int64_t bytes) { return format_scaled(bytes, 1000); }

// Uses decimal units; the std::map orders the keys as available, system, total, used.
std::map<std::string, std::string> StorageInfo::FormatCapacity() const {
    return {
        {"total", FormatBytesDecimal(TotalCapacity)},
        {"available", FormatBytesDecimal(AvailableCapacity)},
        {"system", FormatBytesDecimal(SystemCapacity)},
        {"used", FormatBytesDecimal(UsedCapacity)},
    };
}

// Unrounded, and 0 when the total is zero or negative.
double StorageInfo::GetUsagePercentage() const {
    if (TotalCapacity <= 0) return 0;
    return static_cast<double>(UsedCapacity) / static_cast<double>(TotalCapacity) * 100.0;
}

std::string format_time(TimePoint tp) {
    return platform::format_rfc3339_local(tp, platform::TimePrecision::NanoTrimmed);
}

void to_json(json::Value& j, const DeviceInfo& d) {
    // Starting from a fresh object drops any keys j held before and makes the output order follow
    // the assignments below.
    j = json::Value::object();
    j["udid"] = d.UDID;
    j["deviceName"] = d.DeviceName;
    j["productType"] = d.ProductType;
    j["modelName"] = d.ModelName;
    j["serialNumber"] = d.SerialNumber;
    put_if(j, "imei", d.IMEI);
    put_if(j, "imei2", d.IMEI2);
    put_if(j, "meid", d.MEID);
    put_if(j, "modelNumber", d.ModelNumber);
    put_if(j, "ecid", d.ECID);
    j["productVersion"] = d.ProductVersion;
    j["buildVersion"] = d.BuildVersion;
    j["activationState"] = d.ActivationState;
    j["passcodeEnabled"] = d.PasscodeEnabled;
    j["isJailbroken"] = d.IsJailbroken;
    put_if(j, "colorCn", d.ColorCN);
    put_if(j, "colorEn", d.ColorEN);
    put_if(j, "storage", d.Storage);
    put_if(j, "aNumber", d.ANumber);
    put_if(j, "skuid", d.SKUID);
    put_if(j, "idLock", d.IDLock);
    put_if(j, "saleArea", d.SaleArea);
    j["lastSeen"] = format_time(d.LastSeen);
}

void to_json(json::Value& j, const BatteryInfo& b) {
    j = json::Value::object();
    j["currentCapacity"] = b.CurrentCapacity;
    j["designCapacity"] = b.DesignCapacity;
    j["fullChargeCapacity"] = b.FullChargeCapacity;
    j["healthPercentage"] = b.HealthPercentage;
    j["cycleCount"] = b.CycleCount;
    j["isCharging"] = b.IsCharging;
    j["chargingState"] = b.ChargingState;
    j["externalConnected"] = b.ExternalConnected;
    put_if(j, "adapterVoltage", b.AdapterVoltage);
    put_if(j, "adapterCurrent", b.AdapterCurrent);
    put_if(j, "batteryTemperature", b.BatteryTemperature);
    put_if(j, "bootVoltage", b.BootVoltage);
    put_if(j, "instantAmperage", b.InstantAmperage);
    put_if(j, "watts", b.Watts);
}

void to_json(json::Value& j, const DiskPart& p) {
    j = json::Value::object();
    j["partition"] = p.Partition;
    j["totalBlocks"] = p.TotalBlocks;
    j["freeBlocks"] = p.FreeBlocks;
    j["blockSize"] = p.BlockSize;
}

void to_json(json::Value& j, const StorageInfo& s) {
    j = json::Value::object();
    j["totalCapacity"] = s.TotalCapacity;
    j["availableCapacity"] = s.AvailableCapacity;
    j["systemCapacity"] = s.SystemCapacity;
    j["usedCapacity"] = s.UsedCapacity;
    // diskUsage is left out when there are no partitions.
    if (!s.DiskUsage.empty()) {
        json::Value arr = json::Value::array();
        for (const auto& p : s.DiskUsage) arr.push_back(p);
        j["diskUsage"] = std::move(arr);
    }
}

void to_json(json::Value& j, const DeviceList& l) {
    j = json::Value::object();
    j["timestamp"] = format_time(l.Timestamp);
    json::Value arr = json::Value::array();
    // devices is written even when empty; count is copied from the record, not computed from the
    // number of devices.
    for (const auto& d : l.Devices) arr.push_back(d);
    j["devices"] = std::move(arr);
    j["count"] = l.Count;
}

}  // namespace devprobe
