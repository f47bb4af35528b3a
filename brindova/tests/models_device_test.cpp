/*
 * Checks how a device report is read from text, written back and turned into per-device records.
 * read_device_response takes the whole text. The tests expect every failure to be a Json-kind
 * AppError whose display holds the reason and whose line is above zero. The writers emit keys in a
 * fixed order, battery health is rounded to an int, and reading one record from a value reports
 * only a bare message. Cases start from the coretest battery_report and phone samples and change
 * one thing each.
 */
#include <gtest/gtest.h>

#include "models/device.hpp"
#include "support/device_samples.hpp"

using namespace brindova;
using coretest::json;

namespace {
// Re-parses through text so that samples built as json can be passed to the value readers as
// ojson.
ojson to_o(const json& j) { return ojson::parse(j.dump()); }
std::string report_text(const json& r) { return r.dump(); }
}  // namespace

TEST(ModelsDevice, StrictReadingTable) {
    json good = coretest::battery_report({coretest::phone("u1")});
    struct Case {
        const char* name;
        std::string text;
        const char* expect;  // substring of the error; nullptr: reads
    };
    // Copies the good report, applies one change and returns it as text.
    auto with = [&](auto mutate) {
        json r = good;
        mutate(r);
        return r.dump();
    };
    std::string dup_udid = good.dump();
    // Replacing the six characters `"udid"` with `"udid":"x","udid"` puts udid twice in the same
    // object.
    dup_udid.replace(dup_udid.find("\"udid\""), 6, "\"udid\":\"x\",\"udid\"");
    // A key given twice inside a skipped value (the tool's `summary`) or an unknown key given twice does
    // not matter; a record's own key given twice does.
    std::string dup_in_skipped = good.dump();
    // The duplicated "health" lands inside a value the reader skips, so it must not fail.
    dup_in_skipped.replace(dup_in_skipped.find("\"health\""), 8, "\"health\":1,\"health\"");
    std::string dup_unknown = good.dump();
    // The first brace is replaced so that the top level opens with "extra" given twice. At 665 the
    // same kind of splice adds a second "devices" key.
    dup_unknown.replace(0, 1, "{\"extra\":1,\"extra\":2,");
    std::string dup_devices = good.dump();
    dup_devices.replace(0, 1, "{\"devices\":[],");
    // count is u64: 2.0 and -1 are refused, but a count that does not match the number of devices,
    // 3 here, is accepted. imei may be absent but not null, while imei2 may be null.
    const Case cases[] = {
        {"well formed", good.dump(), nullptr},
        {"duplicate udid", dup_udid, "duplicate field `udid`"},
        {"duplicate inside a skipped value", dup_in_skipped, nullptr},
        {"unknown key twice", dup_unknown, nullptr},
        {"devices twice", dup_devices, "duplicate field `devices`"},
        {"passcode as text", with([](json& r) { r["devices"][0]["deviceInfo"]["passcodeEnabled"] = "true"; }),
         "invalid type: string \"true\", expected a boolean"},
        {"count 2.0", std::string(good.dump()).replace(good.dump().find("\"count\":1"), 9, "\"count\":2.0"),
         "expected u64"},
        {"count -1", with([](json& r) { r["count"] = -1; }), "expected u64"},
        {"count differs", with([](json& r) { r["count"] = 3; }), nullptr},
        {"deviceName and lastSeen missing", with([](json& r) {
             r["devices"][0]["deviceInfo"].erase("lastSeen");
             r["devices"][0]["deviceInfo"].erase("deviceName");
         }),
         "missing field `deviceName`"},
        {"UDID with other capitals", with([](json& r) {
             auto& d = r["devices"][0]["deviceInfo"];
             d["UDID"] = d["udid"];
             d.erase("udid");
         }),
         "missing field `udid`"},
        {"optional keys absent or null", with([](json& r) {
             auto& d = r["devices"][0]["deviceInfo"];
             d.erase("imei");
             d.erase("ecid");
             d["imei2"] = nullptr;
         }),
         nullptr},
        {"imei null", with([](json& r) { r["devices"][0]["deviceInfo"]["imei"] = nullptr; }), "invalid type: null"},
        {"chargingState missing", with([](json& r) { r["devices"][0]["batteryInfo"].erase("chargingState"); }),
         "missing field `chargingState`"},
        {"version missing", with([](json& r) { r.erase("version"); }), "missing field `version`"},
        {"deviceInfo null", with([](json& r) { r["devices"][0]["deviceInfo"] = nullptr; }),
         "invalid type: null, expected struct DeviceInfo"},
        {"trailing text", good.dump() + " x", "syntax error"},
        {"only a brace", "{", "syntax error"},
    };
    // Every failure must be of the Json kind and carry a line above zero, which shows it was
    // placed in the text.
    for (const auto& c : cases) {
        auto r = read_device_response(c.text);
        if (!c.expect) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().display());
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Json) << c.name;
        EXPECT_NE(r.error().display().find(c.expect), std::string::npos) << c.name << ": " << r.error().display();
        EXPECT_GT(r.error().line(), 0) << c.name;
    }
}

TEST(ModelsDevice, WriterFormsAndOrder) {
    // imei is removed and comes out as "" in the written text. skuid and colorCn are added, and
    // the unknown "watts" keys in both parts are dropped. The output keeps the fixed key order,
    // and capacities are written as floats with ".0".
    json p = coretest::phone("u1");
    p.erase("imei");
    p["skuid"] = "SKU1";
    p["colorCn"] = "远峰蓝色";
    p["watts"] = 5;  // unknown keys are skipped
    json rep = coretest::battery_report({p});
    rep["devices"][0]["batteryInfo"]["watts"] = 12.5;
    auto r = read_device_response(report_text(rep));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::string out = write_device(r->devices[0]);
    EXPECT_EQ(out,
              "{\"deviceInfo\":{\"udid\":\"u1\",\"deviceName\":\"iPhone\",\"productType\":\"iPhone14,2\","
              "\"modelName\":\"iPhone 13 Pro\",\"serialNumber\":\"F2LXK0ABCD12\",\"imei\":\"\","
              "\"modelNumber\":\"MLTP3CH/A\",\"ecid\":\"0x1A2B3C4D5E6F\",\"productVersion\":\"17.5.1\","
              "\"buildVersion\":\"21F90\",\"activationState\":\"Activated\",\"passcodeEnabled\":true,"
              "\"isJailbroken\":false,\"colorCn\":\"远峰蓝色\",\"idLock\":\"无锁\",\"saleArea\":\"CH\","
              "\"skuid\":\"SKU1\",\"lastSeen\":\"2025-03-01T10:00:00+08:00\"},"
              "\"batteryInfo\":{\"currentCapacity\":2815.0,\"designCapacity\":3227.0,"
              "\"fullChargeCapacity\":2815.0,\"healthPercentage\":87,\"cycleCount\":412.0,\"isCharging\":false,"
              "\"chargingState\":\"Not Charging\",\"externalConnected\":true}}");

    // A default battery is all zeros with chargingState "Unknown", and an empty detect output is
    // written as an empty devices array.
    EXPECT_EQ(dump_compact(to_ojson(default_battery())),
              "{\"currentCapacity\":0.0,\"designCapacity\":0.0,\"fullChargeCapacity\":0.0,\"healthPercentage\":0,"
              "\"cycleCount\":0.0,\"isCharging\":false,\"chargingState\":\"Unknown\",\"externalConnected\":false}");
    EXPECT_EQ(write_detect_output(DetectOutput{}), "{\"devices\":[]}");
}

TEST(ModelsDevice, HealthRounding) {
    // Halves round away from zero, so 86.5 gives 87 and -0.5 gives -1. Values beyond the int range
    // clamp to its limits, and NaN gives 0.
    const std::pair<double, int> cases[] = {{86.5, 87},         {86.4, 86},           {-0.5, -1},
                                            {1e12, 2147483647}, {-1e12, -2147483648}, {87.0, 87}};
    for (auto [in, want] : cases) EXPECT_EQ(health_as_integer(in), want) << in;
    EXPECT_EQ(health_as_integer(std::nan("")), 0);
    BatteryInfo b;
    b.currentCapacity = 87.5;
    // Only the health becomes an integer: currentCapacity 87.5 is written unchanged.
    EXPECT_NE(dump_compact(to_ojson(b)).find("\"currentCapacity\":87.5,"), std::string::npos);
}

TEST(ModelsDevice, ReadFromValueHasNoPosition) {
    // Reading from a value gives a plain string error, with no line or column.
    auto r = read_device_info(to_o(json{{"udid", 5}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a string");
    auto b = read_battery_info(to_o(json{{"currentCapacity", "1"}}));
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().find("expected f64"), std::string::npos);
    // Each listed device info is paired in order with a default battery, which is why
    // chargingState is "Unknown".
    auto listed = devices_from_listed(
        {*read_device_info(to_o(coretest::phone("a"))), *read_device_info(to_o(coretest::phone("b")))});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].deviceInfo.udid, "b");
    EXPECT_EQ(listed[0].batteryInfo.chargingState, "Unknown");
}
