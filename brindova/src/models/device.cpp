/*
 * Reads phone identity, battery, device-pair and one-shot report records from JSON through static
 * field tables, and writes them back as compact JSON. Each table entry gives a key, a member, a
 * value reader and, for some entries, Optional. The anonymous-namespace readers return the full
 * record result, and the public read_ functions pass it through message_only. read_device_response
 * first parses text, then turns a failure's path and stop point into a line and column. The
 * writers build objects key by key in the same order as the tables.
 */
#include "models/device.hpp"

#include <cmath>
#include <limits>

namespace brindova {

// ---------------------------------------------------------------- record readers

namespace {

using namespace record_tables;

// Keys marked Optional may be absent. Required keys are looked for in table order, so the first
// missing one here is the one named. The std::optional members use opt_text, the nullable form of
// jr::text.
const Fields<DeviceInfo>& device_info_fields() {
    using D = DeviceInfo;
    const auto opt_text = jr::nullable(jr::text);
    // Built once with new and never freed, so the returned reference stays valid for the whole
    // run.
    static const auto* f = new Fields<D>{
        {"udid", &D::udid, jr::text},
        {"deviceName", &D::deviceName, jr::text},
        {"productType", &D::productType, jr::text},
        {"modelName", &D::modelName, jr::text},
        {"serialNumber", &D::serialNumber, jr::text},
        {"imei", &D::imei, jr::text, Optional},
        {"imei2", &D::imei2, opt_text, Optional},
        {"meid", &D::meid, opt_text, Optional},
        {"modelNumber", &D::modelNumber, jr::text, Optional},
        {"ecid", &D::ecid, jr::text, Optional},
        {"productVersion", &D::productVersion, jr::text},
        {"buildVersion", &D::buildVersion, jr::text},
        {"activationState", &D::activationState, jr::text},
        {"passcodeEnabled", &D::passcodeEnabled, jr::boolean},
        {"isJailbroken", &D::isJailbroken, jr::boolean},
        {"colorCn", &D::colorCn, opt_text, Optional},
        {"colorEn", &D::colorEn, opt_text, Optional},
        {"storage", &D::storage, opt_text, Optional},
        {"aNumber", &D::aNumber, opt_text, Optional},
        {"idLock", &D::idLock, jr::text, Optional},
        {"saleArea", &D::saleArea, jr::text, Optional},
        {"skuid", &D::skuid, opt_text, Optional},
        {"lastSeen", &D::lastSeen, jr::text},
    };
    return *f;
}

const Fields<BatteryInfo>& battery_fields() {
    using B = BatteryInfo;
    // All five numeric fields are read as f64, cycleCount included; healthPercentage becomes an
    // integer only when written.
    static const auto* f = new Fields<B>{
        {"currentCapacity", &B::currentCapacity, jr::f64},
        {"designCapacity", &B::designCapacity, jr::f64},
        {"fullChargeCapacity", &B::fullChargeCapacity, jr::f64},
        {"healthPercentage", &B::healthPercentage, jr::f64},
        {"cycleCount", &B::cycleCount, jr::f64},
        {"isCharging", &B::isCharging, jr::boolean},
        {"chargingState", &B::chargingState, jr::text},
        {"externalConnected", &B::externalConnected, jr::boolean},
    };
    return *f;
}

// The record name only labels error messages, so the same table can serve records named
// differently in messages.
jr::RecordResult<DeviceInfo> device_info_at(const ojson& v, std::string_view record = "struct DeviceInfo") {
    return jr::read_record(v, record, device_info_fields());
}

jr::RecordResult<BatteryInfo> battery_info_at(const ojson& v) {
    return jr::read_record(v, "struct BatteryInfo", battery_fields());
}

jr::RecordResult<Device> device_at(const ojson& v) {
    static const auto* f = new Fields<Device>{
        {"deviceInfo", &Device::deviceInfo, [](const ojson& x) { return device_info_at(x); }},
        {"batteryInfo", &Device::batteryInfo, battery_info_at},
    };
    return jr::read_record(v, "struct Device", *f);
}

jr::RecordResult<DeviceResponse> device_response_at(const ojson& v) {
    using R = DeviceResponse;
    static const auto* f = new Fields<R>{
        {"timestamp", &R::timestamp, jr::text},
        {"version", &R::version, jr::text},
        {"devices", &R::devices, jr::list_of(device_at)},
        {"count", &R::count, jr::u64},
    };
    return jr::read_record(v, "struct DeviceResponse", *f);
}

}  // namespace

ReadResult<DeviceInfo> read_device_info(const ojson& v, std::string_view record) {
    return jr::message_only(device_info_at(v, record));
}
ReadResult<BatteryInfo> read_battery_info(const ojson& v) { return jr::message_only(battery_info_at(v)); }
ReadResult<Device> read_device(const ojson& v) { return jr::message_only(device_at(v)); }

Result<DeviceResponse> read_device_response(std::string_view text) {
    // Text that is not JSON fails here with the parser's own error, before any field is looked at.
    auto parsed = parse_json_text(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto r = device_response_at(parsed->value);
    if (!r) {
        // The position where reading stopped: after the failing value, at the end of the object that lacks
        // a key, or after a key given twice.
        auto [line, col] = json_text::position_of(text, json_text::stop_offset(text, r.error().path, r.error().stop));
        return std::unexpected(AppError::json(std::move(r.error().message), line, col));
    }
    return std::move(*r);
}

BatteryInfo default_battery() { return BatteryInfo{}; }

// Takes the list by value so each identity is moved into its Device rather than copied; every
// Device gets a fresh default battery.
std::vector<Device> devices_from_listed(std::vector<DeviceInfo> listed) {
    std::vector<Device> out;
    out.reserve(listed.size());
    for (auto& d : listed) out.push_back(Device{std::move(d), default_battery()});
    return out;
}

// ---------------------------------------------------------------- writers

std::int32_t health_as_integer(double v) {
    // NaN is handled first because every comparison with it is false, so it would otherwise reach
    // the cast.
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // halves away from zero
    // Bounds are checked on the rounded value before the cast, since converting an out-of-range
    // double to int32 is undefined. For example, 87.5 gives 88, -0.5 gives -1, 3e9 clamps to
    // 2147483647 and infinities clamp to the matching bound.
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

ojson to_ojson(const DeviceInfo& d) {
    ojson o = ojson::object();
    // An empty optional leaves its key out entirely rather than writing null; every other field is
    // always written.
    auto opt = [&](const char* k, const std::optional<std::string>& v) {
        if (v) o[k] = *v;
    };
    // Keys are assigned in the same order as the read table, which is the order they take in the
    // output.
    o["udid"] = d.udid;
    o["deviceName"] = d.deviceName;
    o["productType"] = d.productType;
    o["modelName"] = d.modelName;
    o["serialNumber"] = d.serialNumber;
    o["imei"] = d.imei;
    opt("imei2", d.imei2);
    opt("meid", d.meid);
    o["modelNumber"] = d.modelNumber;
    o["ecid"] = d.ecid;
    o["productVersion"] = d.productVersion;
    o["buildVersion"] = d.buildVersion;
    o["activationState"] = d.activationState;
    o["passcodeEnabled"] = d.passcodeEnabled;
    o["isJailbroken"] = d.isJailbroken;
    opt("colorCn", d.colorCn);
    opt("colorEn", d.colorEn);
    opt("storage", d.storage);
    opt("aNumber", d.aNumber);
    o["idLock"] = d.idLock;
    o["saleArea"] = d.saleArea;
    opt("skuid", d.skuid);
    o["lastSeen"] = d.lastSeen;
    return o;
}

ojson to_ojson(const BatteryInfo& b) {
    ojson o = ojson::object();
    // Floating-point values are written with a fractional part (2815.0); non-finite ones as null.
    o["currentCapacity"] = b.currentCapacity;
    o["designCapacity"] = b.designCapacity;
    o["fullChargeCapacity"] = b.fullChargeCapacity;
    // Only this battery field goes out as an integer; the other numbers stay doubles.
    o["healthPercentage"] = health_as_integer(b.healthPercentage);
    o["cycleCount"] = b.cycleCount;
    o["isCharging"] = b.isCharging;
    o["chargingState"] = b.chargingState;
    o["externalConnected"] = b.externalConnected;
    return o;
}

ojson to_ojson(const Device& d) {
    ojson o = ojson::object();
    o["deviceInfo"] = to_ojson(d.deviceInfo);
    o["batteryInfo"] = to_ojson(d.batteryInfo);
    return o;
}

// The output object carries only a devices array, one entry per Device in order; an empty list
// gives an empty array.
ojson to_ojson(const DetectOutput& out) {
    ojson arr = ojson::array();
    for (const auto& d : out.devices) arr.push_back(to_ojson(d));
    ojson o = ojson::object();
    o["devices"] = std::move(arr);
    return o;
}

std::string write_device(const Device& d) { return dump_compact(to_ojson(d)); }
std::string write_detect_output(const DetectOutput& o) { return dump_compact(to_ojson(o)); }

}  // namespace brindova
