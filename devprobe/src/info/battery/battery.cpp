/*
 * Turns the key/value maps a phone reports about its battery into one BatteryInfo, its health
 * grade and a summary map. Provider::read fetches the battery domain and the registry entry, then
 * hands merge_battery a lambda that fetches GasGauge data only if called. merge_battery fills most
 * fields only while they are still zero, taking sources in registry, GasGauge, domain order. It
 * then derives health, charging state and watts. Each public Provider method starts a fresh read.
 */
#include "info/battery/battery.hpp"

#include <algorithm>
#include <limits>

#include "mobiledevice/queries.hpp"
#include "platform/utf8.hpp"

namespace devprobe::battery {

using mobiledevice::DynMap;
using mobiledevice::DynValue;

namespace {

const DynValue* find(const DynMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Registry / GasGauge rule: an integer unchanged, a real truncated toward zero, any other kind unused.
std::optional<std::int64_t> as_number(const DynValue* v) {
    if (!v) return std::nullopt;
    if (auto i = std::get_if<std::int64_t>(v)) return *i;
    if (auto d = std::get_if<double>(v)) {
        double t = *d;
        // NaN is the only value unequal to itself and becomes 0; reals at or beyond ±2^63 clamp to
        // the int64 limits, because casting them would be undefined.
        if (!(t == t)) return std::int64_t{0};
        if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
        if (t <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(t);
    }
    return std::nullopt;
}

// Battery-domain rule: an integer unchanged, a text through parseInt64String, any other kind unused.
std::optional<std::int64_t> as_int_or_text(const DynValue* v) {
    if (!v) return std::nullopt;
    if (auto i = std::get_if<std::int64_t>(v)) return *i;
    // A text such as "1234 mAh" gives 1234.
    if (auto s = std::get_if<std::string>(v)) return parseInt64String(*s);
    return std::nullopt;
}

// A boolean unchanged, a text true when its lower-case form is "true", else false.
bool flag(const DynValue* v) {
    if (!v) return false;
    if (auto b = std::get_if<bool>(v)) return *b;
    // "TRUE" and "True" count as true; "1" or "yes" give false.
    if (auto s = std::get_if<std::string>(v)) return platform::utf8::lower_ascii(*s) == "true";
    return false;
}

}  // namespace

BatteryInfo unknown_battery_info() {
    BatteryInfo b;
    b.ChargingState = "Unknown";
    return b;
}

// The two text rules are the device queries' own (digits accumulated up to the first non-digit; a real
// by digit accumulation), applied after trimming.
std::int64_t parseInt64String(std::string_view text) { return mobiledevice::parseSize(text); }

double parseFloat64String(std::string_view text) {
    return mobiledevice::parseFloat64(platform::utf8::trim_unicode(text));
}

// Examples: 200 cycles gives 95 − 0.05×100 = 90; 600 gives 80 − 0.033×100 = 76.7; 2000 would give
// 70 − 24 = 46, which the floor raises to 50.
double cycle_count_health(std::int64_t cycles) {
    const double c = static_cast<double>(cycles);
    if (cycles <= 100) return 100;
    if (cycles <= 300) return 95 - 0.05 * (c - 100);
    if (cycles <= 500) return 90 - 0.05 * (c - 300);
    if (cycles <= 800) return 80 - 0.033 * (c - 500);
    return std::max(50.0, 70 - 0.02 * (c - 800));
}

// Each lower bound is inclusive: exactly 90 is "优秀", and 79.9 falls to "一般".
std::string health_grade(double h) {
    if (h >= 90) return "优秀";
    if (h >= 80) return "良好";
    if (h >= 60) return "一般";
    if (h >= 40) return "较差";
    return "需要更换";
}

BatteryInfo merge_battery(const DynMap& domain, const std::optional<DynMap>& registry,
                          const std::function<std::optional<DynMap>()>& gasgauge) {
    BatteryInfo b;
    // Registry entry.
    if (registry) {
        const DynMap& r = *registry;
        if (auto v = as_number(find(r, "CycleCount"))) b.CycleCount = *v;
        if (auto v = as_number(find(r, "DesignCapacity"))) b.DesignCapacity = *v;
        if (auto v = as_number(find(r, "NominalChargeCapacity"))) b.FullChargeCapacity = *v;
        if (b.FullChargeCapacity == 0)
            if (auto v = as_number(find(r, "FullChargeCapacity"))) b.FullChargeCapacity = *v;
        // Only MaxCapacity values above 100 are taken.
        if (b.FullChargeCapacity == 0)
            if (auto v = as_number(find(r, "MaxCapacity")); v && *v > 100) b.FullChargeCapacity = *v;
    }
    // GasGauge, only while the cycle count or the design capacity is missing.
    if ((b.CycleCount == 0 || b.DesignCapacity == 0) && gasgauge) {
        // The lambda runs at most once, and only when a cycle count or design capacity is still
        // missing.
        if (auto g = gasgauge()) {
            if (b.CycleCount == 0)
                if (auto v = as_number(find(*g, "CycleCount"))) b.CycleCount = *v;
            // A GasGauge design capacity replaces the registry's whenever present, even when only
            // the cycle count was missing.
            if (auto v = as_number(find(*g, "DesignCapacity"))) b.DesignCapacity = *v;
            if (b.FullChargeCapacity == 0) {
                // The first present key ends the search even if it is 1000 or less. For example, a
                // NominalChargeCapacity of 95 sets nothing here and leaves the domain's keys to
                // try.
                for (const char* k : {"NominalChargeCapacity", "FullChargeCapacity", "MaximumCapacity",
                                      "EffectiveCapacity", "AdjustedCapacity"}) {
                    const DynValue* v = find(*g, k);
                    if (!v) continue;
                    std::int64_t n = as_number(v).value_or(0);
                    if (n > 1000) b.FullChargeCapacity = n;
                    break;  // the first present key decides
                }
            }
        }
    }
    // Battery domain.
    if (auto v = as_int_or_text(find(domain, "BatteryCurrentCapacity"))) b.CurrentCapacity = *v;
    if (b.DesignCapacity == 0)
        if (auto v = as_int_or_text(find(domain, "BatteryDesignCapacity"))) b.DesignCapacity = *v;
    if (b.FullChargeCapacity == 0) {
        // Unlike the GasGauge list, a missing key or one with a value of 1000 or less lets the
        // next key be tried.
        for (const char* k :
             {"BatteryFullChargeCapacity", "FullChargeCapacity", "FullChargeCapacitymAh", "MaximumCapacity"}) {
            std::int64_t n = as_int_or_text(find(domain, k)).value_or(0);
            if (n > 1000) {
                b.FullChargeCapacity = n;
                break;
            }
        }
    }
    if (b.CycleCount == 0)
        if (auto v = as_int_or_text(find(domain, "BatteryCycleCount"))) b.CycleCount = *v;

    // Health: from the capacities, else from the cycle count; never from the charge level.
    if (b.DesignCapacity >= 1 && b.FullChargeCapacity >= 1)
        b.HealthPercentage = CalculateHealthPercentage(b.DesignCapacity, b.FullChargeCapacity);
    else if (b.CycleCount >= 1)
        b.HealthPercentage = cycle_count_health(b.CycleCount);
    else
        b.HealthPercentage = 0;

    b.ExternalConnected = flag(find(domain, "ExternalConnected"));
    b.IsCharging = flag(find(domain, "BatteryIsCharging"));
    // FullyCharged gives "Full", otherwise IsCharging picks the state. A text BatteryChargingState
    // then overrides both.
    if (flag(find(domain, "FullyCharged"))) b.ChargingState = "Full";
    if (b.ChargingState.empty()) b.ChargingState = b.IsCharging ? "Charging" : "Not Charging";
    if (const DynValue* v = find(domain, "BatteryChargingState"))
        if (auto s = std::get_if<std::string>(v)) b.ChargingState = *s;

    if (auto v = as_int_or_text(find(domain, "AdapterVoltage"))) b.AdapterVoltage = *v;
    if (auto v = as_int_or_text(find(domain, "AdapterCurrent"))) b.AdapterCurrent = *v;

    // The temperature accepts a real or a text; an integer value leaves the field unset.
    if (const DynValue* v = find(domain, "BatteryTemperature")) {
        if (auto d = std::get_if<double>(v))
            b.BatteryTemperature = *d;
        else if (auto s = std::get_if<std::string>(v))
            b.BatteryTemperature = parseFloat64String(*s);
    }

    // Charging power in watts: mV × mA / 1,000,000.
    if (b.AdapterVoltage > 0 && b.AdapterCurrent > 0) {
        // Example: 5000 mV × 2000 mA = 10,000,000, giving 10 W. Division truncates, so 4999 mV ×
        // 1000 mA gives 4 W. The 128-bit product of two positive int64 values cannot overflow, and
        // the quotient is clamped to the int64 maximum.
        __int128 p = static_cast<__int128>(b.AdapterVoltage) * b.AdapterCurrent / 1000000;
        b.Watts = p > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                               : static_cast<std::int64_t>(p);
    }
    return b;
}

// The adapter, temperature and watts keys appear only when positive. Both judgements require
// `read`, whatever the record holds.
std::map<std::string, json::Value> summary_of(const BatteryInfo& b, const std::string& grade, bool read) {
    std::map<std::string, json::Value> m;
    m["current_capacity"] = b.CurrentCapacity;
    m["health_percentage"] = b.HealthPercentage;
    m["health_status"] = grade;
    m["cycle_count"] = b.CycleCount;
    m["is_charging"] = b.IsCharging;
    m["charging_state"] = b.ChargingState;
    m["external_connected"] = b.ExternalConnected;
    if (b.AdapterVoltage > 0) m["adapter_voltage"] = b.AdapterVoltage;
    if (b.AdapterCurrent > 0) m["adapter_current"] = b.AdapterCurrent;
    if (b.BatteryTemperature > 0) m["battery_temperature"] = b.BatteryTemperature;
    if (b.Watts > 0) m["watts"] = b.Watts;
    m["is_healthy"] = read && b.IsHealthy();
    m["is_low_battery"] = read && b.IsLowBattery();
    return m;
}

std::expected<Reading, Error> Provider::read() {
    // A missing handle is the only failure; any failed query below degrades to missing data.
    if (!dev_) return std::unexpected(Error::plain("device not connected: nil device reference"));
    auto domain = dev_->GetBatteryInfo();
    // A refused domain reads as success with no keys at all (the identity tool prints nothing and ends
    // with status 0): that is no reading either, not a battery at 0 %.
    if (!domain || domain->empty()) return Reading{unknown_battery_info(), false};
    std::optional<DynMap> registry;
    if (auto r = dev_->QueryIORegistry("AppleSmartBattery")) registry = std::move(*r);
    // The lambda holds its own copy of the shared handle.
    auto dev = dev_;
    // A GasGauge error becomes nullopt, so merge_battery simply skips that source.
    auto gas = [dev]() -> std::optional<DynMap> {
        auto g = dev->GetGasGaugeInfo();
        if (!g) return std::nullopt;
        return std::move(*g);
    };
    return Reading{merge_battery(*domain, registry, gas), true};
}

std::expected<BatteryInfo, Error> Provider::GetBatteryInfo() {
    auto r = read();
    if (!r) return std::unexpected(r.error());
    return r->info;
}

std::expected<std::string, Error> Provider::GetBatteryHealth() {
    auto r = read();
    if (!r) return std::unexpected(r.error());
    // A battery that could not be read, or whose health nothing measured, gets no grade.
    if (!r->read || health_unmeasured(r->info)) return std::string(UnknownGrade);
    return health_grade(r->info.HealthPercentage);
}

std::expected<std::map<std::string, json::Value>, Error> Provider::FormatBatterySummary() {
    auto r = read();
    if (!r) return std::unexpected(r.error());
    auto grade = GetBatteryHealth();
    if (!grade) return std::unexpected(grade.error());
    return summary_of(r->info, *grade, r->read);
}

}  // namespace devprobe::battery
