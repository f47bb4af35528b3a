#pragma once
// Battery provider: merges a phone's battery domain, its "AppleSmartBattery" registry entry and (only
// while the cycle count or design capacity is still missing) its GasGauge diagnostics into one
// BatteryInfo; grades health and builds the summary map.
//
// A phone whose battery domain cannot be read gets no made-up values: the zero "unknown" record
// (numbers 0, flags false, chargingState "Unknown"), marked as not read so reports can say so.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "types/json_writer.hpp"
#include "types/types.hpp"

namespace devprobe::battery {

// What one read gave: the record, and whether the battery domain could be read at all.
struct Reading {
    BatteryInfo info;
    bool read = false;
};

// The record of a battery that could not be read.
BatteryInfo unknown_battery_info();

// Trim; optional '-'; digits up to the first other character; no digits → 0. Never fails.
std::int64_t parseInt64String(std::string_view text);
// Trim; optional '-'; digits before the first '.' and after it (each next digit worth a tenth of the one
// before); a second '.' or any other character ends the number; no digits → 0. Never fails.
double parseFloat64String(std::string_view text);

// Health estimate from the cycle count alone (c ≥ 1).
double cycle_count_health(std::int64_t cycles);
// "优秀", "良好", "一般", "较差", "需要更换".
std::string health_grade(double health);
// Grade shown for a battery that could not be read.
inline constexpr const char* UnknownGrade = "未知";
// True when a reading holds nothing its health could be measured from: no design capacity, no
// full-charge capacity and no cycle count (its health percentage is then 0 by default, not measured).
inline bool health_unmeasured(const BatteryInfo& b) {
    return b.DesignCapacity == 0 && b.FullChargeCapacity == 0 && b.CycleCount == 0;
}

// The merge of the three sources (the battery domain already read). `gasgauge` is called only when the
// cycle count or the design capacity is still zero after the registry; it answers nullopt on failure.
BatteryInfo merge_battery(const mobiledevice::DynMap& domain, const std::optional<mobiledevice::DynMap>& registry,
                          const std::function<std::optional<mobiledevice::DynMap>()>& gasgauge);

// Summary map (keys sorted) of a reading and its grade. For a battery that could not be read
// (`read` false) neither judgement is claimed: is_healthy and is_low_battery are both false.
std::map<std::string, json::Value> summary_of(const BatteryInfo& b, const std::string& grade, bool read = true);

class Provider {
public:
    // The handle is held, not owned: the caller connects and releases it.
    explicit Provider(std::shared_ptr<mobiledevice::MobileDevice> device) : dev_(std::move(device)) {}

    // A full read. Error only without a handle ("device not connected: nil device reference").
    std::expected<Reading, Error> read();
    std::expected<BatteryInfo, Error> GetBatteryInfo();
    // A full read, graded ("未知" when the battery could not be read or its health is unmeasured).
    std::expected<std::string, Error> GetBatteryHealth();
    // A full read for the values and a second one for the grade.
    std::expected<std::map<std::string, json::Value>, Error> FormatBatterySummary();

private:
    std::shared_ptr<mobiledevice::MobileDevice> dev_;
};

}  // namespace devprobe::battery
