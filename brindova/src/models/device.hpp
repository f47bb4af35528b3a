#pragma once
// Phones as the desktop program holds them: identity, battery, the pair handed to the UI, the tool's
// one-shot battery report and the detection answer. Each record is read by its field table (json/
// json_record.hpp: exact kinds, a key given twice fails, the first missing required key in table order is
// named) and written compactly in declaration order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json/json_record.hpp"

namespace brindova {

// ---- records ----

struct DeviceInfo {
    std::string udid, deviceName, productType, modelName, serialNumber;
    std::string imei;
    std::optional<std::string> imei2, meid;
    std::string modelNumber, ecid;
    std::string productVersion, buildVersion, activationState;
    bool passcodeEnabled = false, isJailbroken = false;
    std::optional<std::string> colorCn, colorEn, storage, aNumber;
    std::string idLock, saleArea;
    std::optional<std::string> skuid;
    std::string lastSeen;
};

struct BatteryInfo {
    double currentCapacity = 0, designCapacity = 0, fullChargeCapacity = 0, healthPercentage = 0, cycleCount = 0;
    bool isCharging = false;
    std::string chargingState = "Unknown";
    bool externalConnected = false;
};

struct Device {
    DeviceInfo deviceInfo;
    BatteryInfo batteryInfo;
};

struct DeviceResponse {
    std::string timestamp, version;
    std::vector<Device> devices;
    std::uint64_t count = 0;
};

struct DetectOutput {
    std::vector<Device> devices;
};

// Reading from a parsed value: the reader's message (no position) on failure. `record` names the record
// in messages ("struct DeviceInfo", "struct DaemonDeviceInfo").
ReadResult<DeviceInfo> read_device_info(const ojson& v, std::string_view record = "struct DeviceInfo");
ReadResult<BatteryInfo> read_battery_info(const ojson& v);
ReadResult<Device> read_device(const ojson& v);
// Reading a whole one-shot report from text: Json with the position on failure.
Result<DeviceResponse> read_device_response(std::string_view text);

// The default battery record of phones listed by the daemon (numbers 0, flags false, "Unknown").
BatteryInfo default_battery();
// Listed identities become Devices with the default battery record, order kept.
std::vector<Device> devices_from_listed(std::vector<DeviceInfo> listed);

// Writing toward the UI: compact JSON in declaration order.
ojson to_ojson(const DeviceInfo& d);
ojson to_ojson(const BatteryInfo& b);
ojson to_ojson(const Device& d);
ojson to_ojson(const DetectOutput& o);
std::string write_device(const Device& d);
std::string write_detect_output(const DetectOutput& o);
// healthPercentage as written: rounded half away from zero, clamped to 32-bit, NaN gives 0.
std::int32_t health_as_integer(double v);

}  // namespace brindova
