#pragma once
// The records every part of devprobe hands around and prints, their JSON form and small helpers.
// JSON: build with to_json (or `json::Value v = record;`) and print with json::marshal /
// json::marshal_indent (types/json_writer.hpp): keys in declaration order, optional keys left out when
// empty, points in time as RFC 3339 with the local offset.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "types/json_writer.hpp"

namespace devprobe {

using TimePoint = std::chrono::system_clock::time_point;

// The tool's version text, shown by `version`, `--version` and written into the JSON reports.
inline constexpr const char* Version = "v1.2.3";

// One phone's identity.
struct DeviceInfo {
    std::string UDID;              // udid
    std::string DeviceName;        // deviceName
    std::string ProductType;       // productType
    std::string ModelName;         // modelName
    std::string SerialNumber;      // serialNumber
    std::string IMEI;              // imei            (left out when empty)
    std::string IMEI2;             // imei2           (left out when empty)
    std::string MEID;              // meid            (left out when empty)
    std::string ModelNumber;       // modelNumber     (left out when empty)
    std::string ECID;              // ecid            (left out when empty)
    std::string ProductVersion;    // productVersion
    std::string BuildVersion;      // buildVersion
    std::string ActivationState;   // activationState
    bool PasscodeEnabled = false;  // passcodeEnabled
    bool IsJailbroken = false;     // isJailbroken
    std::string ColorCN;           // colorCn         (left out when empty)
    std::string ColorEN;           // colorEn         (left out when empty)
    std::string Storage;           // storage         (left out when empty)
    std::string ANumber;           // aNumber         (left out when empty)
    std::string SKUID;             // skuid           (left out when empty)
    std::string IDLock;            // idLock          (left out when empty)
    std::string SaleArea;          // saleArea        (left out when empty)
    TimePoint LastSeen{};          // lastSeen

    // Not written to JSON: set by the scanner when none of the phone's identity values could be read
    // (a phone still asking "Trust this computer?", one that answers nothing). `list` and `info` still
    // show such a record; the daemon's watch counts the phone as missing.
    bool IdentityUnread = false;

    bool operator==(const DeviceInfo&) const = default;
};

// One phone's battery.
struct BatteryInfo {
    std::int64_t CurrentCapacity = 0;     // currentCapacity, percent
    std::int64_t DesignCapacity = 0;      // designCapacity, mAh
    std::int64_t FullChargeCapacity = 0;  // fullChargeCapacity, mAh
    double HealthPercentage = 0;          // healthPercentage
    std::int64_t CycleCount = 0;          // cycleCount
    bool IsCharging = false;              // isCharging
    std::string ChargingState;            // chargingState
    bool ExternalConnected = false;       // externalConnected
    std::int64_t AdapterVoltage = 0;      // adapterVoltage      (left out when 0), mV
    std::int64_t AdapterCurrent = 0;      // adapterCurrent      (left out when 0), mA
    double BatteryTemperature = 0;        // batteryTemperature  (left out when 0), °C
    std::int64_t BootVoltage = 0;         // bootVoltage         (left out when 0)
    std::int64_t InstantAmperage = 0;     // instantAmperage     (left out when 0)
    std::int64_t Watts = 0;               // watts               (left out when 0)

    bool IsHealthy() const { return HealthPercentage >= 80; }
    bool IsLowBattery() const { return CurrentCapacity < 20; }

    bool operator==(const BatteryInfo&) const = default;
};

// One partition.
struct DiskPart {
    std::string Partition;          // partition
    std::uint64_t TotalBlocks = 0;  // totalBlocks
    std::uint64_t FreeBlocks = 0;   // freeBlocks
    std::uint64_t BlockSize = 0;    // blockSize

    bool operator==(const DiskPart&) const = default;
};

// One phone's storage, in bytes.
struct StorageInfo {
    std::int64_t TotalCapacity = 0;      // totalCapacity
    std::int64_t AvailableCapacity = 0;  // availableCapacity
    std::int64_t SystemCapacity = 0;     // systemCapacity
    std::int64_t UsedCapacity = 0;       // usedCapacity
    std::vector<DiskPart> DiskUsage;     // diskUsage (left out when empty)

    // {"available", "system", "total", "used"} -> FormatBytesDecimal of each capacity.
    std::map<std::string, std::string> FormatCapacity() const;
    // Used / Total * 100 when Total > 0, else 0.
    double GetUsagePercentage() const;

    bool operator==(const StorageInfo&) const = default;
};

// A time-stamped list of phones.
struct DeviceList {
    TimePoint Timestamp{};            // timestamp
    std::vector<DeviceInfo> Devices;  // devices
    std::int64_t Count = 0;           // count
};

// Battery health in percent: 0 when design <= 0, else full/design*100 rounded half away from zero,
// capped at 100.
double CalculateHealthPercentage(std::int64_t design_capacity, std::int64_t full_charge_capacity);
// "%d B" below 1024, else "%.1f %cB" on a 1024 base (unit chosen before rounding).
std::string FormatBytes(std::int64_t bytes);
// The same on a 1000 base.
std::string FormatBytesDecimal(std::int64_t bytes);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the local offset.
std::string format_time(TimePoint tp);

void to_json(json::Value& j, const DeviceInfo& d);
void to_json(json::Value& j, const BatteryInfo& b);
void to_json(json::Value& j, const DiskPart& p);
void to_json(json::Value& j, const StorageInfo& s);
void to_json(json::Value& j, const DeviceList& l);

}  // namespace devprobe
