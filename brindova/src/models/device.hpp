#pragma once
// Phones as the desktop program holds them: identity, battery, the pair handed to the UI, the tool's
// one-shot battery report and the detection answer. Strict readers (exact keys, a key given twice fails,
// wrong kinds fail, the first missing required key in declaration order is named) and compact writers in
// declaration order. Also the strict JSON text reader the native core shares.
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace brindova {

using ojson = nlohmann::ordered_json;

// ---- strict JSON text reading ----

struct ParsedJson {
    ojson value;                                // keys in input order
    std::optional<std::string> duplicate_key;   // the first key given twice in one object, anywhere
};

// A key given twice in one object keeps its last value; the object then also carries this member (a name
// that is not valid UTF-8, so no input key can equal it) listing the keys given twice. Record readers fail
// on a duplicated field of their own and skip the member like any other unknown key, so a duplicate inside
// a skipped value does not matter; values passed on unchanged are cleaned with strip_duplicate_marks.
extern const std::string kDuplicateKeysMember;
// The first key among `fields` that was given twice in `object` (nullopt for anything else).
std::optional<std::string> duplicated_field(const ojson& object, std::initializer_list<std::string_view> fields);
// `v` without the duplicate-key members, at every depth.
ojson strip_duplicate_marks(ojson v);

// Parses exactly one JSON value (white space around it allowed). A syntax error, invalid UTF-8 or trailing
// text is a Json error with the line and column where reading stopped.
Result<ParsedJson> parse_json_text(std::string_view text);


// Describes a value's kind the way the reader's messages do: `string "x"`, `integer `5``, `null`, ….
std::string describe_json_value(const ojson& v);
// "invalid type: <found>, expected <what>".
std::string invalid_type(const ojson& v, std::string_view expected);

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
std::expected<DeviceInfo, std::string> read_device_info(const ojson& v, std::string_view record = "struct DeviceInfo");
std::expected<BatteryInfo, std::string> read_battery_info(const ojson& v);
std::expected<Device, std::string> read_device(const ojson& v);
std::expected<DeviceResponse, std::string> read_device_response_value(const ojson& v);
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

// Compact JSON text with invalid UTF-8 replaced (never throws).
std::string dump_compact(const ojson& v);

}  // namespace brindova
