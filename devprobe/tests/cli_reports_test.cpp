// The report commands' common flow and outputs, run in-process over the fake programs (the shared
// device manager pointed at a scenario).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/output_battery.hpp"
#include "cli/output_list.hpp"
#include "cli/output_storage.hpp"
#include "cli/reports.hpp"
#include "devices_test_support.hpp"
#include "mobiledevice/mobiledevice.hpp"

using namespace devprobe;
using namespace devprobe::cli;

namespace {
// UDIDs of the two sample phones: U12 is the phone of the iphone12 scenario, and UXR is the name
// given to the phone cloned from the iphonexr scenario.
const std::string U12 = "00008101-001C35A20E61002E";
const std::string UXR = "00008020-000E48D1372A802E";

// Installs the scenario's device manager for as long as the scope lives and clears it again on
// destruction, so no manager outlives its test. run_limit caps each program run (10 s by default);
// the parallel battery test raises it so that its slow reads are never cut.
struct ManagerScope {
    explicit ManagerScope(const testsupport::Scenario& sc,
                          std::chrono::milliseconds run_limit = std::chrono::seconds(10)) {
        mobiledevice::set_device_manager(sc.manager(nullptr, run_limit));
    }
    ~ManagerScope() { mobiledevice::set_device_manager(nullptr); }
};

// Runs a report into a string stream and returns the result together with everything written. This
// lets tests check the output even when the report fails, as the bad-timeout case does by
// expecting it empty.
std::pair<std::expected<void, std::string>, std::string> report(ReportRequest req) {
    std::ostringstream out;
    auto r = run_report(req, out);
    return {r, out.str()};
}

// Builds a ReportRequest from the fields the tests vary; timeout_text and the other fields keep
// their defaults unless a test sets them afterwards.
ReportRequest req(std::string cmd, bool json = false, std::vector<std::string> pos = {}, bool verbose = false) {
    ReportRequest r;
    r.command = std::move(cmd);
    r.json = json;
    r.positional = std::move(pos);
    r.verbose = verbose;
    return r;
}

// Counts '\n' characters, so a last line without a newline is not counted: "a\nb" gives 1.
int count_lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}
}  // namespace

// With no phone listed, list prints ListNoDeviceText (17 lines) and its JSON has an empty devices
// array with count 0. info --json prints InfoNoDeviceText, and battery and storage print the same
// plain text whether or not --json is given.
TEST(CliReports, NoPhoneTexts) {
    testsupport::Scenario sc;  // no phone listed
    ManagerScope scope(sc);
    auto [l, lt] = report(req("list"));
    ASSERT_TRUE(l);
    EXPECT_EQ(lt, ListNoDeviceText);
    EXPECT_EQ(count_lines(lt), 17);
    auto [lj, ljt] = report(req("list", true));
    auto doc = nlohmann::json::parse(ljt);
    EXPECT_EQ(doc["devices"], nlohmann::json::array());
    EXPECT_EQ(doc["count"], 0);
    EXPECT_EQ(report(req("info", true)).second, InfoNoDeviceText);
    EXPECT_EQ(count_lines(InfoNoDeviceText), 9);
    for (const char* c : {"battery", "storage"}) {
        EXPECT_EQ(report(req(c)).second, BatteryStorageNoDeviceText);
        EXPECT_EQ(report(req(c, true)).second, BatteryStorageNoDeviceText);  // not JSON: the desktop relies on it
    }
}

// The muxer socket exists, so the fake idevice_id's "no-usbmuxd" failure counts as a scan failure
// (type 4) and not as "no phone". The unparsable timeout is rejected first, with type 8.
TEST(CliReports, BadTimeoutAndScanFailure) {
    testsupport::Scenario sc("iphone12");
    testsupport::MuxerSocket muxer;  // the listing below fails while the muxer runs
    ASSERT_TRUE(muxer.ok());
    sc.muxer_address = muxer.address();
    ManagerScope scope(sc);
    auto r = req("list");
    r.timeout_text = "soon";
    auto [res, out] = report(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "无效的超时时间格式 (code: 0, type: 8)");
    EXPECT_EQ(out, "");
    // An empty call log shows the timeout text is checked before any program runs.
    EXPECT_TRUE(sc.calls().empty());  // reported before any phone is touched

    sc.write("idevice_id.fail", "no-usbmuxd\n");
    auto [f, fo] = report(req("list"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "扫描设备失败 (code: 0, type: 4)");
    EXPECT_EQ(fo, "");
}

// Calls the table writer directly with hand-built records, with no scenario or manager. Over-long
// cells end in "..." and are never cut inside a multi-byte UTF-8 character. "iPhone 11" keeps its
// first 5 bytes, "iPhon", and the 15-byte name keeps three 3-byte characters.
TEST(CliReports, ListTableCutsAtCharacterBoundaries) {
    DeviceInfo a;
    a.UDID = "U1";
    a.DeviceName = "五个汉字名";  // 15 bytes: cut to 9 bytes = three characters
    a.ModelName = "iPhone 11";    // 9 bytes: first 5 bytes
    a.ProductVersion = "17.0";
    a.SerialNumber = "ABCDEFGHIJKLM";
    DeviceInfo b;
    b.UDID = "U2-LONGER";
    b.DeviceName = "ab€cdefghijk";  // 14 bytes; a 9-byte cut would split the euro sign
    b.ModelName = "iPad";
    b.ProductVersion = "16.1";
    b.PasscodeEnabled = true;
    std::ostringstream out;
    outputDevicesAsTable({a, b}, false, out);
    EXPECT_EQ(out.str(),
              "UDID       设备名称        机型        系统版本\n"
              "U1         五个汉...      iPhon...  17.0\n"
              "U2-LONGER  ab€cdef...  iPad      16.1\n"
              "\n找到 2 个设备\n");
    // Verbose mode adds the serial column, with the 13-character serial cut to "ABCDEFGHI...", and
    // a passcode column headed "密码" that shows b's true.
    std::ostringstream v;
    outputDevicesAsTable({a, b}, true, v);
    EXPECT_NE(v.str().find("ABCDEFGHI...  "), std::string::npos);
    EXPECT_NE(v.str().find("  true\n"), std::string::npos);
    EXPECT_NE(v.str().find("密码\n"), std::string::npos);
}

TEST(CliReports, InfoJsonOneAndSeveralPhones) {
    testsupport::Scenario sc("iphone12");
    std::string info = sc.read("phones/" + U12 + "/info.txt");
    auto p = info.find("DeviceName: ");
    info.replace(p, info.find('\n', p) - p, "DeviceName: a<b>&c");
    sc.write("phones/" + U12 + "/info.txt", info);
    ManagerScope scope(sc);
    auto [r, out] = report(req("info", true, {U12}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(out.find(R"("deviceName": "a\u003cb\u003e\u0026c")"), std::string::npos) << out;
    auto j = nlohmann::ordered_json::parse(out);
    for (const char* k : {"udid", "deviceName", "productType", "modelName", "serialNumber", "productVersion",
                          "buildVersion", "activationState", "passcodeEnabled", "isJailbroken", "lastSeen"})
        EXPECT_TRUE(j.contains(k)) << k;
    for (const char* k : {"colorCn", "colorEn", "storage", "aNumber", "skuid"}) EXPECT_FALSE(j.contains(k)) << k;
    EXPECT_EQ(j["idLock"], "有锁");
    EXPECT_EQ(j["imei"], "353039114829170");

    // The manager still in scope sees the new listing because the scenario's files are rewritten
    // in place. With two phones the record is wrapped, and ordered_json keeps the key order as
    // written: count, devices, timestamp, version.
    sc.clone_phone("iphonexr", UXR, UXR);
    sc.set_devices({U12, UXR});
    auto [m, mout] = report(req("info", true));
    ASSERT_TRUE(m);
    auto mj = nlohmann::ordered_json::parse(mout);
    std::vector<std::string> keys;
    for (auto it = mj.begin(); it != mj.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"count", "devices", "timestamp", "version"}));
    EXPECT_EQ(mj["count"], 2);
    EXPECT_EQ(mj["version"], "v1.2.3");
}

// In verbose text each phone gets a "设备 i/n" header underlined with 50 '='. Each section title is
// underlined with 20 '-', and field() pads every label to the same width.
TEST(CliReports, InfoTextSections) {
    testsupport::Scenario sc("iphone12");
    sc.clone_phone("iphonexr", UXR, UXR);
    sc.set_devices({U12, UXR});
    ManagerScope scope(sc);
    auto [r, out] = report(req("info", false, {}, true));
    ASSERT_TRUE(r);
    EXPECT_NE(out.find("\n设备 1/2\n" + std::string(50, '=') + "\n"), std::string::npos);
    EXPECT_NE(out.find("\n设备 2/2\n"), std::string::npos);
    EXPECT_NE(out.find("\n基本信息\n" + std::string(20, '-') + "\nUDID:"), std::string::npos);
    EXPECT_NE(out.find(field("设备名称:", "小明的iPhone") + "\n"), std::string::npos);  // 20 characters, then one blank
    EXPECT_NE(out.find(field("ID锁:", "有锁") + "\n"), std::string::npos);
    EXPECT_NE(out.find("\n设备识别信息\n"), std::string::npos);
    EXPECT_NE(out.find(field("IMEI2:", "353039115120942") + "\n"), std::string::npos);
    EXPECT_NE(out.find(field("设备状态:", "正常") + "\n"), std::string::npos);
    EXPECT_NE(out.find("\n存储信息\n"), std::string::npos);
    // 119.2 GB here is 128000000000 bytes over 2^30 (119.21). The storage report further down
    // shows the same capacity as 128.0 GB, which is 10^9-based.
    EXPECT_NE(out.find(field("总容量:", "119.2 GB") + "\n"), std::string::npos);
    EXPECT_NE(out.find(field("电池健康度:", "87.0%") + "\n"), std::string::npos);
    EXPECT_NE(out.find(field("充电循环:", "412 次") + "\n"), std::string::npos);
}

// The bar has 20 cells and fills one cell per 5% of charge: 7→1, 20→4, 55→11. Levels outside 0–100
// are clamped for the bar only, so 150 fills 20 and -5 fills 0, while the printed number stays as
// given. Exactly 100 reads "已充满", while 150 reads "电量充足".
TEST(CliReports, BatteryTextBarsAndAdvice) {
    std::ostringstream o;
    visualizeBatteryLevel(7, o);
    visualizeBatteryLevel(20, o);
    visualizeBatteryLevel(55, o);
    visualizeBatteryLevel(100, o);
    visualizeBatteryLevel(150, o);  // out of range: the bar stays whole
    visualizeBatteryLevel(-5, o);
    auto bar = [](int full) {
        std::string s = "[";
        for (int i = 0; i < full; ++i) s += "█";
        for (int i = full; i < 20; ++i) s += "░";
        return s + "]";
    };
    EXPECT_EQ(o.str(), "🔴 " + bar(1) + " 7%\n状态: 电量严重不足，请立即充电\n" + "🔴 " + bar(4) +
                           " 20%\n状态: 电量偏低，建议充电\n" + "🟢 " + bar(11) + " 55%\n状态: 电量正常\n" + "🟢 " +
                           bar(20) + " 100%\n状态: 已充满\n" + "🟢 " + bar(20) + " 150%\n状态: 电量充足\n" + "🔴 " +
                           bar(0) + " -5%\n状态: 电量严重不足，请立即充电\n");
    // Inconsistent storage inputs (used above total, negative free, all zero) still print two
    // lines each, four in total.
    std::ostringstream s;
    visualizeStorageUsage(100, -50, 150, s);  // used above total
    visualizeStorageUsage(0, 0, 0, s);
    EXPECT_EQ(count_lines(s.str()), 4);
}

TEST(CliReports, BatteryTextOfSamplePhoneAndOfAnUnreadableOne) {
    testsupport::Scenario sc("iphone12");
    ManagerScope scope(sc);
    auto [r, out] = report(req("battery", false, {}, true));
    ASSERT_TRUE(r);
    EXPECT_NE(out.find("\n电池信息 - 小明的iPhone\n" + std::string(30, '-') + "\n"), std::string::npos);
    // "当前电量:" is 5 characters, so it is padded with 15 blanks to the 20-character label width and
    // then one separator blank: 16 in all.
    EXPECT_NE(out.find("当前电量:" + std::string(16, ' ') + "87%\n"),
              std::string::npos);  // 5 characters, 15 + 1 blanks
    EXPECT_NE(out.find(field("健康状态:", "良好") + "\n"), std::string::npos);
    EXPECT_NE(out.find(field("充电状态:", "Charging 🔌") + "\n"), std::string::npos);
    EXPECT_NE(out.find("\n电量指示:\n🟢 "), std::string::npos);
    EXPECT_NE(out.find(field("设计容量:", "2815 mAh") + "\n"), std::string::npos);
    EXPECT_NE(out.find("健康状态: true\n低电量: false\n"), std::string::npos);
    EXPECT_NE(out.find("\n健康建议\n" + std::string(20, '-') + "\n✅ 电池状态良好，正常使用即可\n"), std::string::npos);

    // A failed battery query (passcode) prints the error line in place of the indicator, the
    // advice and any percentage.
    sc.write("phones/" + U12 + "/q_com.apple.mobile.battery.txt.fail", "passcode\n");
    auto [r2, out2] = report(req("battery"));
    ASSERT_TRUE(r2);
    EXPECT_NE(out2.find("❌ 无法读取电池信息\n"), std::string::npos);
    EXPECT_EQ(out2.find("电量指示"), std::string::npos);
    EXPECT_EQ(out2.find("健康建议"), std::string::npos);
    EXPECT_EQ(out2.find("%"), std::string::npos);  // no number anywhere
}

// Three clones of the iphone12 phone get battery delays of 12, 2 and 6 s, and a fourth without a
// delay measures the floor. Read one after another, the three would need at least 20 s plus three
// floors. The bound of 20 s plus two floors therefore passes only if the reads overlap.
TEST(CliReports, BatteryJsonReadsInParallelInFinishOrder) {
    testsupport::Scenario sc;
    std::vector<std::string> udids = {"00008101-0000000000000A01", "00008101-0000000000000A02",
                                      "00008101-0000000000000A03"};
    const std::string quick = "00008101-0000000000000A04";
    // Apart by seconds, so that the order the reads end in and the time they take together show whatever
    // the load.
    const char* delays[] = {"12", "2", "6"};
    for (int i = 0; i < 3; ++i) {
        sc.clone_phone("iphone12", U12, udids[i]);
        sc.write("phones/" + udids[i] + "/q_com.apple.mobile.battery.txt.delay", std::string(delays[i]) + "\n");
    }
    sc.clone_phone("iphone12", U12, quick);
    sc.set_devices({udids[0], udids[1], udids[2], quick});
    // 600 s is far past the slowest delay, so no read is cut off and all three phones appear.
    ManagerScope scope(sc, std::chrono::seconds(600));  // a limit far past the slowest read
    // Records carrying only a UDID go straight to outputBatteryInfoAsJSON, skipping the listing,
    // so the time measured is that of the battery reads alone.
    auto seconds_for = [](const std::vector<std::string>& phones, std::ostream& out) {
        std::vector<DeviceInfo> devs(phones.size());
        for (std::size_t i = 0; i < phones.size(); ++i) devs[i].UDID = phones[i];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(outputBatteryInfoAsJSON(devs, false, out));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The floor: one phone that answers at once, measured here. One after another the three phones take
    // at least the sum of their delays (20 s) and three floors; together about the slowest (12 s).
    std::ostringstream ignored;
    const double floor_s = seconds_for({quick}, ignored);
    std::ostringstream out;
    const double took = seconds_for(udids, out);
    EXPECT_LT(took, 20.0 + 2 * floor_s) << "one phone alone took " << floor_s << " s";
    auto j = nlohmann::ordered_json::parse(out.str());
    ASSERT_EQ(j["devices"].size(), 3u);
    // In the order the battery reads ended: each one's logged start plus its delay (on a loaded machine,
    // under wine, a program's start may come later than the delays differ). Here, 2 s, 6 s, 12 s.
    std::vector<std::pair<double, std::string>> ends;
    for (int i = 0; i < 3; ++i) {
        // Each phone's battery query must have logged exactly one start. Its expected end is that
        // start plus its delay, which still holds when a program starts late on a loaded machine.
        const auto starts = sc.call_times({"ideviceinfo", "-u", udids[i], "-q", "com.apple.mobile.battery"});
        ASSERT_EQ(starts.size(), 1u) << udids[i];
        ends.emplace_back(starts.front() + std::stod(delays[i]), udids[i]);
    }
    std::sort(ends.begin(), ends.end());
    for (std::size_t k = 0; k < ends.size(); ++k) EXPECT_EQ(j["devices"][k]["deviceInfo"]["udid"], ends[k].second) << k;
    EXPECT_EQ(j["count"], 3);
    EXPECT_FALSE(j["devices"][0].contains("summary"));
    // The battery wrapper's key order (timestamp, version, devices, count) differs from the one
    // info uses for several phones.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "version", "devices", "count"}));
}

// healthPercentage 87 is full charge over design capacity, 2462 / 2815 = 87.46, printed as a whole
// number. The verbose summary's keys come out in alphabetical order.
TEST(CliReports, BatteryJsonSampleValuesAndVerboseSummary) {
    testsupport::Scenario sc("iphone12");
    ManagerScope scope(sc);
    auto r = req("battery", true, {U12}, true);
    auto [res, out] = report(r);
    ASSERT_TRUE(res);
    auto j = nlohmann::ordered_json::parse(out);
    auto& b = j["devices"][0]["batteryInfo"];
    EXPECT_EQ(b, nlohmann::ordered_json::parse(R"({"currentCapacity":87,"designCapacity":2815,"fullChargeCapacity":2462,
        "healthPercentage":87,"cycleCount":412,"isCharging":true,"chargingState":"Charging","externalConnected":true})"));
    std::vector<std::string> keys;
    for (auto it = j["devices"][0]["summary"].begin(); it != j["devices"][0]["summary"].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"charging_state", "current_capacity", "cycle_count", "external_connected",
                                              "health_percentage", "health_status", "is_charging", "is_healthy",
                                              "is_low_battery"}));
    EXPECT_NE(out.find("\"healthPercentage\": 87,"), std::string::npos);  // a whole number without a fraction
}

// A UDID no phone answers for still yields one record. Its battery fields are all zero or false
// with chargingState "Unknown", and its deviceName is empty.
TEST(CliReports, BatteryJsonOfAnUnknownUdidHasTheZeroRecord) {
    testsupport::Scenario sc("iphone12");
    ManagerScope scope(sc);
    auto [res, out] = report(req("battery", true, {"0000-GONE"}));
    ASSERT_TRUE(res);
    auto j = nlohmann::ordered_json::parse(out);
    EXPECT_EQ(j["count"], 1);
    EXPECT_EQ(j["devices"][0]["batteryInfo"], nlohmann::ordered_json::parse(R"({"currentCapacity":0,"designCapacity":0,
        "fullChargeCapacity":0,"healthPercentage":0,"cycleCount":0,"isCharging":false,"chargingState":"Unknown",
        "externalConnected":false})"));
    auto& d = j["devices"][0]["deviceInfo"];
    EXPECT_EQ(d["udid"], "0000-GONE");
    EXPECT_EQ(d["deviceName"], "");
}

// The storage report shows 128.0 GB for 128000000000 bytes, while the info text shows 119.2 GB.
// Usage is 49.6%, and the raw byte count is printed as well.
TEST(CliReports, StorageTextAndJson) {
    testsupport::Scenario sc("iphone12");
    ManagerScope scope(sc);
    auto [r, out] = report(req("storage", false, {}, true));
    ASSERT_TRUE(r);
    EXPECT_NE(out.find("\n存储信息 - 小明的iPhone\n"), std::string::npos);
    EXPECT_NE(out.find(field("总容量:", "128.0 GB") + "\n"), std::string::npos);
    EXPECT_NE(out.find(field("系统占用:", "8.9 GB") + "\n"), std::string::npos);
    EXPECT_NE(out.find(field("使用率:", "49.6%") + "\n"), std::string::npos);
    EXPECT_NE(out.find(field("总容量(字节):", "128000000000 字节") + "\n"), std::string::npos);
    EXPECT_NE(out.find("\n状态: 良好\n"), std::string::npos);

    // The JSON storageInfo carries totalCapacity in bytes and leaves out diskUsage. The verbose
    // summary's keys come out in alphabetical order.
    auto [rj, outj] = report(req("storage", true, {}, true));
    ASSERT_TRUE(rj);
    auto j = nlohmann::ordered_json::parse(outj);
    EXPECT_EQ(j["devices"][0]["storageInfo"]["totalCapacity"], 128000000000LL);
    EXPECT_FALSE(j["devices"][0]["storageInfo"].contains("diskUsage"));
    std::vector<std::string> keys;
    for (auto it = j["devices"][0]["summary"].begin(); it != j["devices"][0]["summary"].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "free_percentage", "total", "usage_percentage", "used"}));

    // A failed disk-usage query prints the error line and no capacity figures, so no "GB" appears
    // anywhere.
    sc.write("phones/" + U12 + "/q_com.apple.disk_usage.txt.fail", "passcode\n");
    auto [rf, outf] = report(req("storage"));
    ASSERT_TRUE(rf);
    EXPECT_NE(outf.find("❌ 无法读取存储信息\n"), std::string::npos);
    EXPECT_EQ(outf.find("GB"), std::string::npos);
}
