// Battery provider: order of precedence of the three sources, health rules, state, power, and the
// unknown record of an unreadable battery.
#include <gtest/gtest.h>

#include <filesystem>

#include "devices_test_support.hpp"
#include "info/battery/battery.hpp"

using namespace devprobe;
using namespace devprobe::battery;
using mobiledevice::DynMap;

namespace {
const std::string U12 = "00008101-001C35A20E61002E";
const std::string UXR = "00008020-000E48D1372A802E";

BatteryInfo merge(const DynMap& domain, std::optional<DynMap> reg = std::nullopt,
                  std::optional<DynMap> gas = std::nullopt, int* gas_reads = nullptr) {
    return merge_battery(domain, reg, [&]() -> std::optional<DynMap> {
        if (gas_reads) ++*gas_reads;
        return gas;
    });
}
}  // namespace

TEST(InfoBattery, CycleBands) {
    struct Case {
        std::int64_t c;
        double h;
    } cases[] = {{1, 100},      {100, 100},   {250, 87.5}, {300, 85},    {301, 89.95}, {450, 82.5}, {500, 80},
                 {501, 79.967}, {650, 75.05}, {800, 70.1}, {801, 69.98}, {900, 68},    {2000, 50}};
    for (auto& c : cases) EXPECT_NEAR(cycle_count_health(c.c), c.h, 1e-9) << c.c;
    // From the merge: no capacities anywhere, so the estimate is used.
    EXPECT_NEAR(merge({{"BatteryCycleCount", std::int64_t{650}}}).HealthPercentage, 75.05, 1e-9);
    EXPECT_NEAR(merge({{"BatteryCycleCount", std::int64_t{301}}}).HealthPercentage, 89.95, 1e-9);
    EXPECT_EQ(merge({{"BatteryCycleCount", std::int64_t{2000}}}).HealthPercentage, 50);
}

TEST(InfoBattery, HealthNeverFromTheChargeLevel) {
    EXPECT_EQ(merge({{"BatteryCurrentCapacity", std::int64_t{100}}}).HealthPercentage, 0);
    EXPECT_EQ(merge({{"BatteryCurrentCapacity", std::int64_t{99}}}).HealthPercentage, 0);
}

TEST(InfoBattery, RegistryThenGasGaugeThenDomain) {
    int gas_reads = 0;
    auto b = merge({},
                   DynMap{{"CycleCount", std::int64_t{10}},
                          {"DesignCapacity", std::int64_t{3000}},
                          {"NominalChargeCapacity", std::int64_t{2700}}},
                   DynMap{{"DesignCapacity", std::int64_t{1}}}, &gas_reads);
    EXPECT_EQ(gas_reads, 0);  // cycle count and design capacity known: GasGauge not read
    EXPECT_EQ(b.HealthPercentage, 90);
    EXPECT_EQ(health_grade(b.HealthPercentage), "优秀");

    // Reals from the registry are truncated; MaxCapacity only when above 100.
    b = merge({},
              DynMap{{"CycleCount", 3.9}, {"DesignCapacity", std::int64_t{3227}}, {"MaxCapacity", std::int64_t{100}}},
              std::nullopt, &gas_reads);
    EXPECT_EQ(b.CycleCount, 3);
    EXPECT_EQ(b.FullChargeCapacity, 0);
    b = merge({}, DynMap{{"DesignCapacity", std::int64_t{3227}}, {"MaxCapacity", std::int64_t{2900}}});
    EXPECT_EQ(b.FullChargeCapacity, 2900);

    // GasGauge read while the cycle count is missing; its design capacity replaces the registry's.
    gas_reads = 0;
    b = merge({{"BatteryCycleCount", std::int64_t{7}}}, DynMap{{"DesignCapacity", std::int64_t{3000}}},
              DynMap{{"DesignCapacity", std::int64_t{2815}},
                     {"NominalChargeCapacity", std::int64_t{800}},
                     {"FullChargeCapacity", std::int64_t{2800}}},
              &gas_reads);
    EXPECT_EQ(gas_reads, 1);
    EXPECT_EQ(b.DesignCapacity, 2815);
    EXPECT_EQ(b.FullChargeCapacity, 0);  // the first present key (800) decides
    EXPECT_EQ(b.CycleCount, 7);          // then the battery domain
    EXPECT_NEAR(b.HealthPercentage, 100, 1e-9);

    // Battery domain: full-charge keys in order, the first above 1000; text values parsed.
    b = merge({{"BatteryDesignCapacity", std::string("3000")},
               {"BatteryFullChargeCapacity", std::int64_t{900}},
               {"FullChargeCapacity", std::string("2950 mAh")}});
    EXPECT_EQ(b.FullChargeCapacity, 2950);
    EXPECT_EQ(b.HealthPercentage, 98);
}

TEST(InfoBattery, StatePowerAndTemperature) {
    auto b = merge({{"BatteryIsCharging", true},
                    {"FullyCharged", std::string("TRUE")},
                    {"ExternalConnected", std::string("true")},
                    {"AdapterVoltage", std::int64_t{5000}},
                    {"AdapterCurrent", std::string("2000")},
                    {"BatteryTemperature", 30.5}});
    EXPECT_EQ(b.ChargingState, "Full");
    EXPECT_TRUE(b.IsCharging);
    EXPECT_TRUE(b.ExternalConnected);
    EXPECT_EQ(b.Watts, 10);  // 5000 mV × 2000 mA = 10 W
    EXPECT_EQ(b.BatteryTemperature, 30.5);

    b = merge({{"BatteryIsCharging", false},
               {"FullyCharged", true},
               {"BatteryChargingState", std::string("Trickle")},
               {"AdapterVoltage", std::int64_t{0}},
               {"AdapterCurrent", std::int64_t{2000}},
               {"BatteryTemperature", std::int64_t{305}}});
    EXPECT_EQ(b.ChargingState, "Trickle");
    EXPECT_EQ(b.Watts, 0);
    EXPECT_EQ(b.BatteryTemperature, 0);  // an integer is not used
    EXPECT_EQ(merge({{"BatteryIsCharging", true}}).ChargingState, "Charging");
    EXPECT_EQ(merge({}).ChargingState, "Not Charging");
    EXPECT_EQ(merge({{"BatteryTemperature", std::string(" 36.6 ")}}).BatteryTemperature, 36.6);
}

TEST(InfoBattery, NumberParsers) {
    EXPECT_EQ(parseInt64String("12abc"), 12);
    EXPECT_EQ(parseInt64String("abc"), 0);
    EXPECT_EQ(parseInt64String("+5"), 0);
    EXPECT_EQ(parseInt64String("  -7  "), -7);
    EXPECT_EQ(parseFloat64String("36.6"), 36.6);
    EXPECT_EQ(parseFloat64String("30.5.1"), 30.5);
    EXPECT_EQ(parseFloat64String("x"), 0);
}

TEST(InfoBattery, GradesAndSummary) {
    EXPECT_EQ(health_grade(90), "优秀");
    EXPECT_EQ(health_grade(89.9), "良好");
    EXPECT_EQ(health_grade(60), "一般");
    EXPECT_EQ(health_grade(40), "较差");
    EXPECT_EQ(health_grade(39.9), "需要更换");
    BatteryInfo b;
    b.CurrentCapacity = 19;
    b.HealthPercentage = 80;
    b.ChargingState = "Not Charging";
    auto m = summary_of(b, "良好");
    EXPECT_EQ(
        m.count("adapter_voltage") + m.count("adapter_current") + m.count("watts") + m.count("battery_temperature"),
        0u);
    EXPECT_EQ(m["is_healthy"], true);
    EXPECT_EQ(m["is_low_battery"], true);
}

// Expected values worked out from the rules over the sample outputs:
// iPhone 12: registry CycleCount 412, DesignCapacity 2815, NominalChargeCapacity 2462 → health
// round(2462 / 2815 × 100) = round(87.46) = 87; GasGauge not needed; domain: 87 %, charging, external
// power; no temperature in the domain → 0. iPhone XR: 890 cycles, design 2942, full 2381 → round(80.93)
// = 81; 80 %, not charging, external power.
TEST(InfoBattery, SamplePhones) {
    struct Case {
        const char* tmpl;
        std::string udid;
        BatteryInfo want;
    } cases[] = {
        {"iphone12", U12, {87, 2815, 2462, 87, 412, true, "Charging", true, 0, 0, 0, 0, 0, 0}},
        {"iphonexr", UXR, {80, 2942, 2381, 81, 890, false, "Not Charging", true, 0, 0, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        testsupport::Scenario sc(c.tmpl);
        auto dev = *sc.manager()->Connect(c.udid);
        Provider p(dev);
        auto r = p.read();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->read);
        EXPECT_EQ(r->info, c.want) << c.tmpl;
        EXPECT_EQ(sc.count_calls({"idevicediagnostics", "-u", c.udid, "diagnostics", "GasGauge"}), 0);
    }
}

// The grade, alone and in the summary, is "未知" when nothing measured the health (no design or
// full-charge capacity, no cycle count), and graded from whatever did measure it otherwise.
TEST(InfoBattery, GradeOfMeasuredAndUnmeasuredHealth) {
    struct Case {
        const char* what;
        bool registry;       // the registry and GasGauge answer (capacities, cycles)
        const char* cycles;  // extra battery domain line, or ""
        const char* grade;
        double health;
    } cases[] = {
        {"capacities", true, "", "良好", 87},
        {"cycle count only", false, "BatteryCycleCount: 1200\n", "一般", 62},
        {"nothing measured", false, "", "未知", 0},
    };
    for (const auto& c : cases) {
        testsupport::Scenario sc("iphone12");
        if (!c.registry) {
            std::filesystem::remove(sc.phone_dir(U12) + "/ioreg_AppleSmartBattery.xml");
            std::filesystem::remove(sc.phone_dir(U12) + "/diag_GasGauge.xml");
        }
        const std::string domain = "phones/" + U12 + "/q_com.apple.mobile.battery.txt";
        sc.write(domain, sc.read(domain) + c.cycles);
        Provider p(*sc.manager()->Connect(U12));
        EXPECT_EQ(*p.GetBatteryHealth(), c.grade) << c.what;
        auto s = p.FormatBatterySummary();
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ((*s)["health_status"], c.grade) << c.what;
        EXPECT_NEAR((*s)["health_percentage"].get<double>(), c.health, 1e-9) << c.what;
    }
}

TEST(InfoBattery, UnreadableDomainGivesTheUnknownRecord) {
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/q_com.apple.mobile.battery.txt.fail", "passcode\n");
    auto dev = *sc.manager()->Connect(U12);
    Provider p(dev);
    auto r = p.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->read);
    EXPECT_EQ(r->info, unknown_battery_info());
    EXPECT_EQ(r->info.ChargingState, "Unknown");
    EXPECT_EQ(*p.GetBatteryHealth(), "未知");
    auto s = p.FormatBatterySummary();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["is_low_battery"], false);
    EXPECT_EQ(Provider(nullptr).read().error().text(), "device not connected: nil device reference");

    // A refused domain: status 0 and nothing printed. No charge level of 0 % is made of it.
    sc.write("phones/" + U12 + "/q_com.apple.mobile.battery.txt.fail", "");
    sc.write("phones/" + U12 + "/q_com.apple.mobile.battery.txt", "");
    auto refused = Provider(*sc.manager()->Connect(U12)).read();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->read);
    EXPECT_EQ(refused->info, unknown_battery_info());
}

// Without the registry entry the GasGauge diagnostics are read: 412 cycles and design 2815, but its
// FullChargeCapacity is 100 (a percentage, not above 1000), so no capacity pair exists and health comes
// from the cycle band: 90 − 0.05 × (412 − 300) = 84.4.
TEST(InfoBattery, GasGaugeReadWhenTheRegistryFails) {
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/ioreg_AppleSmartBattery.xml.fail", "service-refused\n");
    auto dev = *sc.manager()->Connect(U12);
    auto r = Provider(dev).read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->info.CycleCount, 412);
    EXPECT_EQ(r->info.DesignCapacity, 2815);
    EXPECT_EQ(r->info.FullChargeCapacity, 0);
    EXPECT_NEAR(r->info.HealthPercentage, 84.4, 1e-9);
    EXPECT_EQ(sc.count_calls({"idevicediagnostics", "-u", U12, "diagnostics", "GasGauge"}), 1);
}
