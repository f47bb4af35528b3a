/*
 * Tests the JSON writer's escaping, number forms, key order, indentation and refusal of non-finite
 * numbers. Tests the records' JSON keys, including which optional keys are left out when empty,
 * and the byte and health helpers' rounding and units. Tests the JSON reader's depth, value-count
 * and trailing-text limits. compact and keys_of turn a value into its compact text and its ordered
 * list of keys.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <cmath>

#include "types/json_reader.hpp"
#include "types/json_writer.hpp"
#include "types/types.hpp"
#include "testing/utf8_cases.hpp"

using namespace devprobe;

namespace {
// Records a failure when marshal fails and returns "" so the comparison still runs.
std::string compact(const json::Value& v) {
    auto r = json::marshal(v);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
}
// Keys come back in the object's iteration order, which the key-order tests depend on.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> k;
    for (auto it = v.begin(); it != v.end(); ++it) k.push_back(it.key());
    return k;
}
}  // namespace

TEST(TypesJsonWriter, EscapesAndNumbers) {
    struct Case {
        json::Value in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {json::Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
        {json::Value("q\"\\/\n\t\r\b\f\x01"), R"("q\"\\/\n\t\r\b\f\u0001")"},
        {json::Value(std::string("bad\xff"
                                 "x\xe2\x82")),
         R"("bad\ufffdx\ufffd\ufffd")"},
        {json::Value("中文 ✓ \xe2\x80\xa8"), "\"中文 ✓ \\u2028\""},
        {json::Value(93.0), "93"},
        {json::Value(25.5), "25.5"},
        {json::Value(-0.1), "-0.1"},
        {json::Value(1e21), "1e+21"},
        {json::Value(1e-7), "1e-7"},
        {json::Value(123456789.0), "123456789"},
        {json::Value(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
        {json::Value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {json::Value(nullptr), "null"},
        {json::Value::array(), "[]"},
        {json::Value::object(), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.want) << c.want;
}

// The writer takes the same bytes as text as every other reader (the shared table of tricky inputs).
TEST(TypesJsonWriter, CutsWhereTheSharedDecoderDoes) {
    for (const auto& c : testing_support::utf8_cases()) {
        // The quotes are stripped from quote's output, and the shared verdict judges what is left.
        const std::string quoted = json::quote(c.text);
        ASSERT_GE(quoted.size(), 2u);
        EXPECT_EQ(testing_support::verdict_of_quoted(std::string_view(quoted).substr(1, quoted.size() - 2)), c.verdict)
            << quoted;
    }
}

TEST(TypesJsonWriter, KeyOrderIndentAndFailure) {
    json::Value v = json::Value::object();
    v["z"] = 1;
    v["a"] = json::Value::array({1, 2});
    v["m"] = json::Value::object();
    // Keys keep insertion order (z, a, m), not sorted order.
    EXPECT_EQ(compact(v), R"({"z":1,"a":[1,2],"m":{}})");
    // Indentation is two spaces per level, and an empty object stays "{}" on one line.
    EXPECT_EQ(json::marshal_indent(v).value(), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"m\": {}\n}");
    EXPECT_FALSE(json::marshal(json::Value(std::nan(""))).has_value());
    // A single infinity inside an array makes the whole marshal fail.
    EXPECT_FALSE(json::marshal(json::Value::array({1.0, INFINITY})).has_value());
}

TEST(TypesRecords, DeviceInfoOmitsEmptyOptionalKeys) {
    DeviceInfo d;
    d.UDID = "u1";
    json::Value v = d;
    // Required keys appear even when empty ("" or false); empty optional strings are left out.
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"udid", "deviceName", "productType", "modelName", "serialNumber",
                                                    "productVersion", "buildVersion", "activationState",
                                                    "passcodeEnabled", "isJailbroken", "lastSeen"}));
    EXPECT_EQ(v["deviceName"], "");
    EXPECT_EQ(v["passcodeEnabled"], false);

    d.IMEI = "1";
    d.IMEI2 = "2";
    d.MEID = "3";
    d.ModelNumber = "4";
    d.ECID = "5";
    d.ColorCN = "6";
    d.ColorEN = "7";
    d.Storage = "8";
    d.ANumber = "9";
    d.SKUID = "10";
    d.IDLock = "无锁";
    d.SaleArea = "CH";
    // Optional keys, once set, take fixed places among the required ones (imei after serialNumber,
    // colorCn after isJailbroken), not the end of the object.
    EXPECT_EQ(keys_of(json::Value(d)), (std::vector<std::string>{"udid",
                                                                 "deviceName",
                                                                 "productType",
                                                                 "modelName",
                                                                 "serialNumber",
                                                                 "imei",
                                                                 "imei2",
                                                                 "meid",
                                                                 "modelNumber",
                                                                 "ecid",
                                                                 "productVersion",
                                                                 "buildVersion",
                                                                 "activationState",
                                                                 "passcodeEnabled",
                                                                 "isJailbroken",
                                                                 "colorCn",
                                                                 "colorEn",
                                                                 "storage",
                                                                 "aNumber",
                                                                 "skuid",
                                                                 "idLock",
                                                                 "saleArea",
                                                                 "lastSeen"}));
}

TEST(TypesRecords, LastSeenIsRfc3339WithOffset) {
    DeviceInfo d;
    // Adding 250 ms checks that the fraction is written: the seconds field must read "20.25".
    d.LastSeen = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
    const std::string s = json::Value(d)["lastSeen"];
    // 2023-11-14T..:..:20.25<offset>
    ASSERT_GE(s.size(), 20u);
    EXPECT_EQ(s[4], '-');
    EXPECT_EQ(s[10], 'T');
    EXPECT_NE(s.find(":20.25"), std::string::npos) << s;
    // The time ends in 'Z' or in an offset written as ±hh:mm, whose colon is third from the end.
    EXPECT_TRUE(s.back() == 'Z' || s[s.size() - 3] == ':') << s;
}

TEST(TypesRecords, BatteryInfoKeys) {
    BatteryInfo b;
    b.HealthPercentage = 93;
    b.ChargingState = "Not Charging";
    // Numeric and boolean fields are written even when zero or false.
    EXPECT_EQ(compact(json::Value(b)),
              R"({"currentCapacity":0,"designCapacity":0,"fullChargeCapacity":0,"healthPercentage":93,"cycleCount":0,)"
              R"("isCharging":false,"chargingState":"Not Charging","externalConnected":false})");
    b.BatteryTemperature = 25.5;
    b.Watts = 12;
    // batteryTemperature and watts appear only once set, taking the key count from 8 to 10.
    EXPECT_EQ(keys_of(json::Value(b)).size(), 10u);
    EXPECT_NE(compact(json::Value(b)).find(R"("batteryTemperature":25.5,"watts":12})"), std::string::npos);
}

TEST(TypesRecords, StorageAndList) {
    StorageInfo s{1000, 500, 100, 400, {}};
    // An empty DiskUsage leaves the diskUsage key out.
    EXPECT_EQ(compact(json::Value(s)),
              R"({"totalCapacity":1000,"availableCapacity":500,"systemCapacity":100,"usedCapacity":400})");
    s.DiskUsage.push_back({"root", 10, 5, 4096});
    EXPECT_NE(compact(json::Value(s))
                  .find(R"("diskUsage":[{"partition":"root","totalBlocks":10,"freeBlocks":5,"blockSize":4096}])"),
              std::string::npos);
    // Usage is used over total as a percent: 400 / 1000 gives 40. A zero total gives 0 rather than
    // dividing by zero.
    EXPECT_DOUBLE_EQ(s.GetUsagePercentage(), 40.0);
    EXPECT_EQ(StorageInfo{}.GetUsagePercentage(), 0.0);
    // FormatCapacity uses the decimal units: 256000000000 gives "256.0 GB" and 1000 gives "1.0
    // KB".
    auto caps = StorageInfo{256000000000, 1000, 999, 0, {}}.FormatCapacity();
    EXPECT_EQ(caps["total"], "256.0 GB");
    EXPECT_EQ(caps["available"], "1.0 KB");
    EXPECT_EQ(caps["system"], "999 B");
    EXPECT_EQ(caps["used"], "0 B");

    DeviceList l;
    l.Count = 0;
    EXPECT_EQ(keys_of(json::Value(l)), (std::vector<std::string>{"timestamp", "devices", "count"}));
    // An empty device list is still written as an array.
    EXPECT_TRUE(json::Value(l)["devices"].is_array());
}

TEST(TypesHelpers, HealthPercentage) {
    struct Case {
        std::int64_t design, full;
        double want;
    };
    // Health is full over design as a whole percent (3000 of 3227 gives 93) and is capped at 100.
    // A design of zero or less gives 0. A negative full capacity is not clamped: -50 of 1000 gives
    // -5.
    for (const auto& c : std::vector<Case>{{3227, 3000, 93},
                                           {3000, 2850, 95},
                                           {3000, 2985, 100},
                                           {2000, 2100, 100},
                                           {2000, 1130, 56},
                                           {0, 100, 0},
                                           {-5, 100, 0},
                                           {1000, -50, -5}}) {
        EXPECT_EQ(CalculateHealthPercentage(c.design, c.full), c.want) << c.design << "/" << c.full;
    }
}

TEST(TypesHelpers, FormatBytes) {
    struct Case {
        std::int64_t n;
        const char* bin;
        const char* dec;
    };
    // FormatBytes steps by 1024 and FormatBytesDecimal by 1000, each with one decimal above bytes.
    // Negatives stay in bytes. 1048575 shows as "1024.0 KB" in binary: rounding the digits does
    // not move to the next unit. INT64_MAX reaches EB in both.
    for (const auto& c : std::vector<Case>{{0, "0 B", "0 B"},
                                           {-5, "-5 B", "-5 B"},
                                           {999, "999 B", "999 B"},
                                           {1000, "1000 B", "1.0 KB"},
                                           {1023, "1023 B", "1.0 KB"},
                                           {1024, "1.0 KB", "1.0 KB"},
                                           {1536, "1.5 KB", "1.5 KB"},
                                           {999999, "976.6 KB", "1000.0 KB"},
                                           {1048575, "1024.0 KB", "1.0 MB"},
                                           {1048576, "1.0 MB", "1.0 MB"},
                                           {256000000000, "238.4 GB", "256.0 GB"},
                                           {274877906944, "256.0 GB", "274.9 GB"},
                                           {INT64_MAX, "8.0 EB", "9.2 EB"}}) {
        EXPECT_EQ(FormatBytes(c.n), c.bin) << c.n;
        EXPECT_EQ(FormatBytesDecimal(c.n), c.dec) << c.n;
    }
}

TEST(TypesHelpers, Thresholds) {
    BatteryInfo b;
    b.HealthPercentage = 80;
    // Healthy means a health percentage of at least 80.
    EXPECT_TRUE(b.IsHealthy());
    b.HealthPercentage = 79.9;
    EXPECT_FALSE(b.IsHealthy());
    b.CurrentCapacity = 19;
    // Low battery means a current capacity below 20.
    EXPECT_TRUE(b.IsLowBattery());
    b.CurrentCapacity = 20;
    EXPECT_FALSE(b.IsLowBattery());
}

// The one JSON reader: the whole byte range, no byte-order mark, at most 128 levels and a bounded number
// of values; what it refuses is never built.
TEST(TypesJsonReader, WholeTextAndLimits) {
    using devprobe::json::ReadError;
    using K = ReadError::Kind;
    // nest(n) is n levels of empty arrays.
    auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // many(n) is one array holding n zeros.
    auto many = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
        return s + "]";
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<K> error;
    };
    const std::vector<Case> cases = {
        {"object", R"({"a":[1,"x",null,true,{"b":2.5}]})", std::nullopt},
        {"white space around", " \t\n{}\r\n ", std::nullopt},
        {"128 levels", nest(128), std::nullopt},
        {"129 levels", nest(129), K::TooDeep},
        {"objects count too", std::string(64, '[') + R"({"a":)" + nest(64) + "}" + std::string(64, ']'), K::TooDeep},
        {"very deep", nest(100000), K::TooDeep},
        {"byte-order mark", "\xEF\xBB\xBF{}", K::ByteOrderMark},
        {"NUL after the value", std::string("{}\0", 3), K::Syntax},
        {"NUL in a text", std::string("\"a\0b\"", 5), K::Syntax},
        {"text after the value", "{} {}", K::Syntax},
        {"empty", "", K::Syntax},
        {"most values", many(devprobe::json::kMaxValues - 1), std::nullopt},
        {"too many values", many(devprobe::json::kMaxValues), K::TooManyValues},
    };
    for (const auto& c : cases) {
        auto r = devprobe::json::read(c.text);
        EXPECT_EQ(r.has_value(), !c.error) << c.name;
        if (!r && c.error) {
            // Each refusal must report the expected kind and a non-empty message.
            EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().message;
            EXPECT_FALSE(r.error().message.empty()) << c.name;
        }
    }
    auto ok = devprobe::json::read(R"({"b":1,"a":2})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->dump(), R"({"b":1,"a":2})");  // keys in the order read
    auto bad = devprobe::json::read(R"({"a":})");
    ASSERT_FALSE(bad);
    // Byte positions count from 1 here: the '}' where a value was due is the sixth byte.
    EXPECT_EQ(bad.error().message, "invalid JSON at byte 6");
}
