#include "models/device.hpp"

#include "json/json_text.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace brindova {

// ---------------------------------------------------------------- strict JSON text reading

const std::string kDuplicateKeysMember = "\xff" "duplicate-keys";

std::optional<std::string> duplicated_field(const ojson& object, std::initializer_list<std::string_view> fields) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(kDuplicateKeysMember);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    for (const auto& k : *it) {
        if (!k.is_string()) continue;
        const auto& name = k.get_ref<const std::string&>();
        for (auto f : fields)
            if (name == f) return name;
    }
    return std::nullopt;
}

ojson strip_duplicate_marks(ojson v) {
    if (v.is_object()) {
        v.erase(kDuplicateKeysMember);
        for (auto it = v.begin(); it != v.end(); ++it) *it = strip_duplicate_marks(std::move(*it));
    } else if (v.is_array()) {
        for (auto& x : v) x = strip_duplicate_marks(std::move(x));
    }
    return v;
}

Result<ParsedJson> parse_json_text(std::string_view text) {
    ParsedJson out;
    struct ObjectKeys {
        std::set<std::string> seen;
        std::vector<std::string> duplicates;
    };
    std::vector<ObjectKeys> keys;
    auto cb = [&](int, ojson::parse_event_t ev, ojson& parsed) -> bool {
        switch (ev) {
            case ojson::parse_event_t::object_start: keys.emplace_back(); break;
            case ojson::parse_event_t::object_end:
                if (!keys.empty()) {
                    if (!keys.back().duplicates.empty() && parsed.is_object()) {
                        ojson list = ojson::array();
                        for (auto& k : keys.back().duplicates) list.push_back(std::move(k));
                        parsed[kDuplicateKeysMember] = std::move(list);
                    }
                    keys.pop_back();
                }
                break;
            case ojson::parse_event_t::key:
                if (!keys.empty() && parsed.is_string()) {
                    const auto& k = parsed.get_ref<const std::string&>();
                    if (!keys.back().seen.insert(k).second) {
                        if (!out.duplicate_key) out.duplicate_key = k;
                        keys.back().duplicates.push_back(k);
                    }
                }
                break;
            default: break;
        }
        return true;
    };
    auto value = json_text::read<ojson>(text, {}, cb);
    if (!value) return std::unexpected(value.error().to_error());
    out.value = std::move(*value);
    return out;
}

std::string describe_json_value(const ojson& v) { return json_text::describe(v); }

std::string invalid_type(const ojson& v, std::string_view expected) {
    return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string dump_compact(const ojson& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------- record readers

namespace {

// A reader's failure: its message, and where in the record it happened (for texts: the position where
// reading stopped).
struct Err {
    std::string message;
    std::vector<json_text::PathStep> path;  // from the record being read down to the failing value
    json_text::Stop stop = json_text::Stop::ValueEnd;
    Err(std::string m, json_text::Stop s = json_text::Stop::ValueEnd) : message(std::move(m)), stop(s) {}
    Err&& within(json_text::PathStep step) && {
        path.insert(path.begin(), std::move(step));
        return std::move(*this);
    }
};
json_text::PathStep key_step(std::string k) { return {std::move(k), 0, false}; }
json_text::PathStep index_step(std::size_t i) { return {{}, i, true}; }

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::expected<std::string, Err> as_text(const ojson& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}
std::expected<std::optional<std::string>, Err> as_opt_text(const ojson& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}
std::expected<bool, Err> as_flag(const ojson& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}
std::expected<double, Err> as_number(const ojson& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

// Field table for one record: a key, whether it is required, and a setter taking the value.
template <class R>
struct Field {
    const char* key;
    bool required;
    std::function<std::optional<Err>(R&, const ojson&)> set;
};

template <class R>
std::expected<R, Err> read_record(const ojson& v, std::string_view desc, const std::vector<Field<R>>& fields) {
    if (!v.is_object()) return std::unexpected(Err(invalid_type(v, desc)));
    if (auto it = v.find(kDuplicateKeysMember); it != v.end() && it->is_array()) {
        for (const auto& k : *it)
            for (const auto& f : fields)
                if (k.is_string() && k.template get_ref<const std::string&>() == f.key)
                    return std::unexpected(Err(duplicate(f.key), json_text::Stop::SecondKeyEnd).within(key_step(f.key)));
    }
    R rec{};
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (it.key() != fields[i].key) continue;
            if (seen[i])
                return std::unexpected(Err(duplicate(fields[i].key), json_text::Stop::SecondKeyEnd).within(key_step(fields[i].key)));
            seen[i] = true;
            if (auto e = fields[i].set(rec, it.value())) return std::unexpected(std::move(*e).within(key_step(fields[i].key)));
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(Err(missing(fields[i].key), json_text::Stop::ObjectEnd));
    return rec;
}

// A field read by `conv` (value → expected) into the member `m`.
template <class R, class M, class Conv>
Field<R> member_field(const char* key, bool required, M R::*m, Conv conv) {
    return {key, required, [m, conv](R& r, const ojson& v) -> std::optional<Err> {
                auto t = conv(v);
                if (!t) return t.error();
                r.*m = std::move(*t);
                return std::nullopt;
            }};
}
template <class R>
Field<R> text_field(const char* key, bool required, std::string R::*m) {
    return member_field(key, required, m, as_text);
}
template <class R>
Field<R> opt_field(const char* key, std::optional<std::string> R::*m) {
    return member_field(key, false, m, as_opt_text);
}
template <class R>
Field<R> flag_field(const char* key, bool R::*m) {
    return member_field(key, true, m, as_flag);
}
template <class R>
Field<R> number_field(const char* key, double R::*m) {
    return member_field(key, true, m, as_number);
}

const std::vector<Field<DeviceInfo>>& device_info_fields() {
    using D = DeviceInfo;
    static const auto* f = new std::vector<Field<D>>{
        text_field<D>("udid", true, &D::udid),
        text_field<D>("deviceName", true, &D::deviceName),
        text_field<D>("productType", true, &D::productType),
        text_field<D>("modelName", true, &D::modelName),
        text_field<D>("serialNumber", true, &D::serialNumber),
        text_field<D>("imei", false, &D::imei),
        opt_field<D>("imei2", &D::imei2),
        opt_field<D>("meid", &D::meid),
        text_field<D>("modelNumber", false, &D::modelNumber),
        text_field<D>("ecid", false, &D::ecid),
        text_field<D>("productVersion", true, &D::productVersion),
        text_field<D>("buildVersion", true, &D::buildVersion),
        text_field<D>("activationState", true, &D::activationState),
        flag_field<D>("passcodeEnabled", &D::passcodeEnabled),
        flag_field<D>("isJailbroken", &D::isJailbroken),
        opt_field<D>("colorCn", &D::colorCn),
        opt_field<D>("colorEn", &D::colorEn),
        opt_field<D>("storage", &D::storage),
        opt_field<D>("aNumber", &D::aNumber),
        text_field<D>("idLock", false, &D::idLock),
        text_field<D>("saleArea", false, &D::saleArea),
        opt_field<D>("skuid", &D::skuid),
        text_field<D>("lastSeen", true, &D::lastSeen),
    };
    return *f;
}

const std::vector<Field<BatteryInfo>>& battery_fields() {
    using B = BatteryInfo;
    static const auto* f = new std::vector<Field<B>>{
        number_field<B>("currentCapacity", &B::currentCapacity),
        number_field<B>("designCapacity", &B::designCapacity),
        number_field<B>("fullChargeCapacity", &B::fullChargeCapacity),
        number_field<B>("healthPercentage", &B::healthPercentage),
        number_field<B>("cycleCount", &B::cycleCount),
        flag_field<B>("isCharging", &B::isCharging),
        text_field<B>("chargingState", true, &B::chargingState),
        flag_field<B>("externalConnected", &B::externalConnected),
    };
    return *f;
}

}  // namespace

namespace {

std::expected<DeviceInfo, Err> device_info_at(const ojson& v, std::string_view record = "struct DeviceInfo") {
    return read_record<DeviceInfo>(v, record, device_info_fields());
}

std::expected<BatteryInfo, Err> battery_info_at(const ojson& v) {
    return read_record<BatteryInfo>(v, "struct BatteryInfo", battery_fields());
}

std::expected<Device, Err> device_at(const ojson& v) {
    static const auto* f = new std::vector<Field<Device>>{
        member_field("deviceInfo", true, &Device::deviceInfo, [](const ojson& x) { return device_info_at(x); }),
        member_field("batteryInfo", true, &Device::batteryInfo, battery_info_at),
    };
    return read_record<Device>(v, "struct Device", *f);
}

std::expected<DeviceResponse, Err> device_response_at(const ojson& v) {
    using R = DeviceResponse;
    static const auto* f = new std::vector<Field<R>>{
        text_field<R>("timestamp", true, &R::timestamp),
        text_field<R>("version", true, &R::version),
        {"devices", true,
         [](R& r, const ojson& x) -> std::optional<Err> {
             if (!x.is_array()) return Err(invalid_type(x, "a sequence"));
             std::vector<Device> out;
             out.reserve(x.size());
             for (std::size_t i = 0; i < x.size(); ++i) {
                 auto d = device_at(x[i]);
                 if (!d) return std::move(d.error()).within(index_step(i));
                 out.push_back(std::move(*d));
             }
             r.devices = std::move(out);
             return std::nullopt;
         }},
        {"count", true,
         [](R& r, const ojson& x) -> std::optional<Err> {
             if (!x.is_number_unsigned()) return Err(invalid_type(x, "u64"));
             r.count = x.get<std::uint64_t>();
             return std::nullopt;
         }},
    };
    return read_record<R>(v, "struct DeviceResponse", *f);
}

template <class T>
std::expected<T, std::string> message_only(std::expected<T, Err> r) {
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

}  // namespace

std::expected<DeviceInfo, std::string> read_device_info(const ojson& v, std::string_view record) {
    return message_only(device_info_at(v, record));
}
std::expected<BatteryInfo, std::string> read_battery_info(const ojson& v) { return message_only(battery_info_at(v)); }
std::expected<Device, std::string> read_device(const ojson& v) { return message_only(device_at(v)); }
std::expected<DeviceResponse, std::string> read_device_response_value(const ojson& v) {
    return message_only(device_response_at(v));
}

Result<DeviceResponse> read_device_response(std::string_view text) {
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

std::vector<Device> devices_from_listed(std::vector<DeviceInfo> listed) {
    std::vector<Device> out;
    out.reserve(listed.size());
    for (auto& d : listed) out.push_back(Device{std::move(d), default_battery()});
    return out;
}

// ---------------------------------------------------------------- writers

std::int32_t health_as_integer(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // halves away from zero
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

ojson to_ojson(const DeviceInfo& d) {
    ojson o = ojson::object();
    auto opt = [&](const char* k, const std::optional<std::string>& v) {
        if (v) o[k] = *v;
    };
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
