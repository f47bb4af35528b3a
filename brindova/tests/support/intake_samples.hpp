/*
 * Holds the intake record's keys as compile-time arrays: the full list in write order, the integer
 * ones, and the text ones derived from those two. Tests can walk the text list to fill or check
 * the string-valued fields without naming them again, and that list follows the other two whenever
 * they change.
 */
#pragma once
// Sample values of the intake service's records, shared by the models' and the commands' tests.
#include <array>
#include <cstddef>
#include <string_view>

namespace intake_test {

// The intake record's 34 keys, in the order the record is written.
inline constexpr const char* kInboundRecordKeys[] = {"id",
                                                     "create_date",
                                                     "update_date",
                                                     "lurmo_user_id",
                                                     "sku_id",
                                                     "serial_number",
                                                     "imei1",
                                                     "model_type",
                                                     "system_version",
                                                     "battery_health",
                                                     "charge_count",
                                                     "sales_model",
                                                     "production_date",
                                                     "ecid",
                                                     "udid",
                                                     "jailbreak_status",
                                                     "activation_status",
                                                     "id_lock_status",
                                                     "icloud_status",
                                                     "warranty_period",
                                                     "sales_region",
                                                     "cpu_info",
                                                     "wifi_info",
                                                     "condition",
                                                     "purchase_cost",
                                                     "market_price",
                                                     "sale_price",
                                                     "state",
                                                     "read_time",
                                                     "inbound_time",
                                                     "product_name",
                                                     "color",
                                                     "storage",
                                                     "condition_cn"};

// The five of them that hold integers; the other 29 hold text.
inline constexpr const char* kInboundRecordIntegerKeys[] = {"condition", "purchase_cost", "market_price", "sale_price",
                                                            "state"};

// The lambda runs in a constant expression, so the text list is fixed at compile time and a
// mismatch between the two lists stops the build.
inline constexpr auto kInboundRecordTextKeys = [] {
    // The length is 34 minus 5, that is 29. If an integer key were missing from the full list or
    // listed twice, the loop would place 30 keys into a smaller array, and at() would throw during
    // constant evaluation, failing the build.
    std::array<const char*, std::size(kInboundRecordKeys) - std::size(kInboundRecordIntegerKeys)> text{};
    std::size_t n = 0;
    for (const char* k : kInboundRecordKeys) {
        bool integer = false;
        // Compares contents through string_view rather than pointers, and whole strings, so
        // condition_cn is not taken for condition.
        for (const char* i : kInboundRecordIntegerKeys) integer = integer || std::string_view(k) == i;
        // Keeps record order with the integer keys left out: read_time, at index 28 in the full
        // list, lands at index 23 because the five integer keys at 23 to 27 are skipped.
        if (!integer) text.at(n++) = k;
    }
    return text;
}();

}  // namespace intake_test
