/*
 * phone() builds one device-info object in which only udid and deviceName vary, and
 * battery_report() wraps a list of such objects into a whole report, giving each the same battery
 * numbers and a "good" summary. Tests build the phones first and pass them in, so each deviceInfo
 * in the report is exactly one of those objects.
 */
#pragma once
// Phones and reports as devprobe writes them, shared by the models' and the services' tests.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace coretest {

using nlohmann::json;

// A realistic phone as devprobe writes it (empty optional keys left out).
inline json phone(const std::string& udid, const std::string& name = "iPhone") {
    // Every other key is fixed, so phones built with different udids differ only in udid and
    // deviceName.
    return json{{"udid", udid},
                {"deviceName", name},
                {"productType", "iPhone14,2"},
                {"modelName", "iPhone 13 Pro"},
                {"serialNumber", "F2LXK0ABCD12"},
                {"imei", "356789101234567"},
                {"modelNumber", "MLTP3CH/A"},
                {"ecid", "0x1A2B3C4D5E6F"},
                {"productVersion", "17.5.1"},
                {"buildVersion", "21F90"},
                {"activationState", "Activated"},
                {"passcodeEnabled", true},
                {"isJailbroken", false},
                {"idLock", "无锁"},
                {"saleArea", "CH"},
                {"lastSeen", "2025-03-01T10:00:00+08:00"}};
}

inline json battery_report(const std::vector<json>& phones) {
    // Starting from an empty array keeps devices an array even when no phones are given; the
    // report then has an empty list and count 0.
    json devs = json::array();
    for (auto& p : phones)
        devs.push_back({{"deviceInfo", p},
                        {"batteryInfo",
                         {{"currentCapacity", 2815},
                          {"designCapacity", 3227},
                          {"fullChargeCapacity", 2815},
                          {"healthPercentage", 87},
                          {"cycleCount", 412},
                          {"isCharging", false},
                          {"chargingState", "Not Charging"},
                          {"externalConnected", true}}},
                        {"summary", {{"health", "good"}}}});
    // count is the number of phones given, so it always equals the length of devices.
    return json{
        {"timestamp", "2025-03-01T10:00:00+08:00"}, {"version", "v1.2.3"}, {"devices", devs}, {"count", phones.size()}};
}

}  // namespace coretest
