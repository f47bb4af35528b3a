// Domain and diagnostics queries: the number and boolean rules, the line scanners, and the runs.
#include <gtest/gtest.h>

#include "devices_test_support.hpp"
#include "mobiledevice/queries.hpp"

using namespace devprobe;
using namespace devprobe::mobiledevice;

// parseSize skips surrounding spaces and takes an optional minus. It stops at the first non-digit,
// so "12.9" gives 12 and "42mAh" gives 42. Input with no digits gives 0.
TEST(MobileDeviceQueries, ParseSizeTable) {
    struct Case {
        const char* in;
        std::int64_t want;
    } cases[] = {
        {"3227", 3227},
        {" -12 ", -12},
        {"12.9", 12},
        {"42mAh", 42},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"128000000000", 128000000000LL},
        // Beyond the signed range the accumulation wraps around in two's complement.
        {"9223372036854775808", INT64_MIN},
        {"18446744073709551000", -616},
        {"18446744073709551616", 0},
    };
    // 9223372036854775808 is 2^63, which wraps to INT64_MIN. 18446744073709551000 is 2^64 - 616,
    // which wraps to -616. 2^64 itself wraps to 0.
    for (const auto& c : cases) EXPECT_EQ(parseSize(c.in), c.want) << c.in;
}

// parseFloat64 takes an optional minus, digits and the first dot only, so "1.2.3" stops at 1.2. A
// leading space or plus sign is rejected, giving 0.0.
TEST(MobileDeviceQueries, ParseFloat64DigitByDigit) {
    EXPECT_EQ(parseFloat64("-.5"), -0.5);
    EXPECT_EQ(parseFloat64("1.2.3"), 1.2);
    EXPECT_EQ(parseFloat64("25.5"), 25.5);
    EXPECT_EQ(parseFloat64(" 1.5"), 0.0);
    EXPECT_EQ(parseFloat64("+1"), 0.0);
    EXPECT_EQ(parseFloat64("abc"), 0.0);
    // The digit-by-digit sum, not the double nearest to 3.95.
    EXPECT_EQ(parseFloat64("3.95"), 3.9499999999999997);
    EXPECT_NE(parseFloat64("3.95"), 3.95);
}

// Strings are trimmed and lowercased before matching four true and four false words. A bool value
// passes through unchanged.
TEST(MobileDeviceQueries, ParseBoolEightWords) {
    for (const char* t : {"1", "on", "yes", "true", " YES ", "True"})
        EXPECT_EQ(parseBool(DynValue(std::string(t))), true) << t;
    for (const char* f : {"0", "no", "off", "false", "FALSE"})
        EXPECT_EQ(parseBool(DynValue(std::string(f))), false) << f;
    EXPECT_EQ(parseBool(DynValue(true)), true);
    // The error quotes the lowercased word. A value that is neither string nor bool fails with a
    // different fixed text.
    auto bad = parseBool(DynValue(std::string("Maybe")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "无法解析布尔值: maybe (code: 0, type: 3)");
    auto kind = parseBool(DynValue(std::int64_t{1}));
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().text(), "不支持的布尔值类型 (code: 0, type: 3)");
}

TEST(MobileDeviceQueries, DomainScannerAndTypedMaps) {
    // Each line is split at its first colon and both sides are trimmed. Lines without a colon are
    // dropped, while an empty key is kept.
    auto m = parse_domain_output(
        "BatteryCurrentCapacity: 85\nBatteryIsCharging: false\nBatteryTemperature: 305\n"
        "Name: a:b:c\n\nnocolon\n: empty key\nHasBattery: Maybe\nFullyCharged: YES\n");
    EXPECT_EQ(m["Name"], "a:b:c");
    EXPECT_EQ(m[""], "empty key");
    EXPECT_EQ(m.count("nocolon"), 0u);
    // Known battery keys get types. BatteryTemperature becomes a double divided by ten. A boolean
    // key whose word parseBool rejects keeps its raw string, and unknown keys stay strings.
    DynMap b = battery_domain_values(m);
    EXPECT_EQ(std::get<std::int64_t>(b["BatteryCurrentCapacity"]), 85);
    EXPECT_EQ(std::get<bool>(b["BatteryIsCharging"]), false);
    EXPECT_EQ(std::get<double>(b["BatteryTemperature"]), 30.5);  // 305 / 10, not integer division
    EXPECT_EQ(std::get<std::string>(b["HasBattery"]), "Maybe");
    EXPECT_EQ(std::get<bool>(b["FullyCharged"]), true);
    EXPECT_EQ(std::get<std::string>(b["Name"]), "a:b:c");

    // TotalDiskCapacity becomes an int64, while TotalDataAvailable stays a string here.
    DynMap d = disk_usage_values(parse_domain_output("TotalDiskCapacity: 128000000000\nTotalDataAvailable: 5\n"));
    EXPECT_EQ(std::get<std::int64_t>(d["TotalDiskCapacity"]), 128000000000LL);
    EXPECT_EQ(std::get<std::string>(d["TotalDataAvailable"]), "5");
    EXPECT_TRUE(parse_domain_output("").empty());
}

TEST(MobileDeviceQueries, RegistryScanner) {
    const char* xml =
        "<dict>\n"
        "\t<key>IORegistry</key>\n"
        "\t<dict>\n"
        "\t\t<key>Design</key>\n"
        "\t\t<integer>4500</integer>\n"
        "\t\t<key>Huge</key>\n"
        "\t\t<integer>18446744073709551000</integer>\n"
        "\t\t<key>Same</key><integer>7</integer>\n"
        "\t\t<key>Cells</key>\n"
        "\t\t<array>\n"
        "\t\t\t<integer>11</integer>\n"
        "\t\t\t<integer>12</integer>\n"
        "\t\t</array>\n"
        "\t\t<key>Text</key>\n"
        "\t\t<string>a&lt;b</string>\n"
        "\t\t<key>Empty</key>\n"
        "\t\t<string></string>\n"
        "\t\t<key>Real</key>\n"
        "\t\t<real>0.5</real>\n"
        "\t\t<key>Exp</key>\n"
        "\t\t<real>1.5e3</real>\n"
        "\t\t<key>Yes</key>\n"
        "\t\t<true/>\n"
        "\t\t<key>Neg</key>\n"
        "\t\t<integer>-1274</integer>\n"
        "\t</dict>\n"
        "</dict>\n";
    // The scanner goes line by line: a key line sets a pending key, and the next value line fills
    // it and clears it.
    DynMap m = parsePlistIORegistry(xml);
    EXPECT_EQ(std::get<std::int64_t>(m["Design"]), 4500);
    // This differs from parseSize, whose accumulation wraps instead.
    EXPECT_EQ(std::get<std::int64_t>(m["Huge"]), 0);        // out of range: 0
    EXPECT_EQ(m.count("Same"), 0u);                         // a key line is never examined for a value
    EXPECT_EQ(std::get<std::int64_t>(m["Cells"]), 11);      // first array element only
    EXPECT_EQ(std::get<std::string>(m["Text"]), "a&lt;b");  // raw
    // An empty string leaves "Empty" pending; the next key replaces it.
    EXPECT_EQ(m.count("Empty"), 0u);
    EXPECT_EQ(std::get<double>(m["Real"]), 0.5);
    // The exponent is honoured, unlike parseFloat64, which would stop at the e and give 1.5.
    EXPECT_EQ(std::get<double>(m["Exp"]), 1500.0);
    EXPECT_EQ(std::get<bool>(m["Yes"]), true);
    EXPECT_EQ(std::get<std::int64_t>(m["Neg"]), -1274);
    // The IORegistry key is followed by a dict line rather than a value, so it never receives one.
    EXPECT_EQ(m.count("IORegistry"), 0u);
}

// Only entries inside the GasGauge dict are kept, and entries of dicts nested in it count too.
// Integers wrap like parseSize, and reals use the digit-by-digit sum of parseFloat64.
TEST(MobileDeviceQueries, GasGaugeScanner) {
    const char* xml =
        "<dict>\n"
        "\t<key>Before</key>\n"
        "\t<integer>1</integer>\n"
        "\t<key>GasGauge</key>\n"
        "\t<dict>\n"
        "\t\t<key>CycleCount</key>\n"
        "\t\t<integer>412</integer>\n"
        "\t\t<key>Inner</key>\n"
        "\t\t<dict>\n"
        "\t\t\t<key>Nested</key>\n"
        "\t\t\t<integer>18446744073709551000</integer>\n"
        "\t\t</dict>\n"
        "\t\t<key>Ratio</key>\n"
        "\t\t<real>3.95</real>\n"
        "\t\t<key>Status</key>\n"
        "\t\t<string>Success</string>\n"
        "\t\t<key>Flag</key>\n"
        "\t\t<false/>\n"
        "\t</dict>\n"
        "\t<key>After</key>\n"
        "\t<integer>2</integer>\n"
        "</dict>\n";
    DynMap m = parsePlistGasGauge(xml);
    EXPECT_EQ(std::get<std::int64_t>(m["CycleCount"]), 412);
    EXPECT_EQ(std::get<std::int64_t>(m["Nested"]), -616);  // digits accumulated with wrap-around
    EXPECT_EQ(std::get<double>(m["Ratio"]), 3.9499999999999997);
    EXPECT_EQ(std::get<std::string>(m["Status"]), "Success");
    EXPECT_EQ(std::get<bool>(m["Flag"]), false);
    EXPECT_EQ(m.count("Before"), 0u);
    EXPECT_EQ(m.count("After"), 0u);
    // Without a GasGauge key, the map is empty.
    EXPECT_TRUE(parsePlistGasGauge("<dict>\n<key>CycleCount</key>\n<integer>5</integer>\n</dict>\n").empty());
}

// RealDevice runs every program through the scenario's runner with the UDID passed after -u.
TEST(MobileDeviceQueries, RunsAndTheirFailures) {
    testsupport::Scenario sc("iphone12");
    const std::string U = "00008101-001C35A20E61002E";
    RealDevice dev(U, sc.runner());
    auto bat = dev.GetBatteryInfo();
    ASSERT_TRUE(bat);
    // GetBatteryInfo returns typed values (87 as int64), while GetValueFromDomain below returns
    // the raw text "87".
    EXPECT_EQ(std::get<std::int64_t>((*bat)["BatteryCurrentCapacity"]), 87);
    auto disk = dev.GetDiskUsageInfo();
    ASSERT_TRUE(disk);
    EXPECT_EQ(std::get<std::int64_t>((*disk)["TotalDiskCapacity"]), 128000000000LL);
    auto reg = dev.QueryIORegistry("AppleSmartBattery");
    ASSERT_TRUE(reg);
    EXPECT_EQ(std::get<std::int64_t>((*reg)["NominalChargeCapacity"]), 2462);
    auto gas = dev.GetGasGaugeInfo();
    ASSERT_TRUE(gas);
    EXPECT_EQ(std::get<std::int64_t>((*gas)["DesignCapacity"]), 2815);
    auto v = dev.GetValueFromDomain("com.apple.mobile.battery", "BatteryCurrentCapacity");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "87");
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U, "-q", "com.apple.mobile.battery"}), 1);
    EXPECT_EQ(sc.count_calls({"idevicediagnostics", "-u", U, "ioregentry", "AppleSmartBattery"}), 1);
    EXPECT_EQ(sc.count_calls({"idevicediagnostics", "-u", U, "diagnostics", "GasGauge"}), 1);

    // A fail file in the phone's folder makes every program run for that UDID fail. Each getter
    // reports it under its own fixed text with type 3.
    sc.write("phones/" + U + "/fail", "passcode\n");
    EXPECT_EQ(dev.GetBatteryInfo().error().text(), "获取电池信息失败 (code: 0, type: 3)");
    EXPECT_EQ(dev.GetDiskUsageInfo().error().text(), "获取磁盘使用信息失败 (code: 0, type: 3)");
    EXPECT_EQ(dev.QueryIORegistry("AppleSmartBattery").error().text(), "执行 IORegistry 查询失败 (code: 0, type: 3)");
    EXPECT_EQ(dev.GetGasGaugeInfo().error().text(), "获取 GasGauge 诊断信息失败 (code: 0, type: 3)");

    // An empty UDID is refused before anything runs, with type 9. GetBatteryInfo puts its own text
    // in front of that cause, while QueryIORegistry returns the cause alone.
    RealDevice nameless("", sc.runner());
    auto before = sc.calls().size();
    EXPECT_EQ(nameless.GetBatteryInfo().error().text(), "获取电池信息失败 > : 设备 UDID 为空 (code: 0, type: 9)");
    EXPECT_EQ(nameless.QueryIORegistry("x").error().text(), "设备 UDID 为空 (code: 0, type: 9)");
    EXPECT_EQ(sc.calls().size(), before);  // nothing run
}
