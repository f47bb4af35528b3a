// The report commands end to end: the built devprobe with HOME at a private folder and the fake
// programs first on PATH (skipped while the executable is not built).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "devices_test_support.hpp"
#include "platform/paths.hpp"

using namespace devprobe;
using testsupport::run_devprobe;
namespace fs = std::filesystem;

namespace {
const std::string U12 = "00008101-001C35A20E61002E";
const std::string UXR = "00008020-000E48D1372A802E";

class CliReportsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::devprobe_binary().empty()) GTEST_SKIP() << "devprobe is not built";
    }
    testsupport::TempDir home;
};

void set_info_value(testsupport::Scenario& sc, const std::string& udid, const std::string& key,
                    const std::string& value) {
    std::string info = sc.read("phones/" + udid + "/info.txt");
    auto p = info.find("\n" + key + ": ");
    ASSERT_NE(p, std::string::npos);
    info.replace(p + 1, info.find('\n', p + 1) - p - 1, key + ": " + value);
    sc.write("phones/" + udid + "/info.txt", info);
}
}  // namespace

TEST_F(CliReportsE2E, ListingRetriedUntilItAnswers) {
    testsupport::Scenario sc("iphone12");
    testsupport::MuxerSocket muxer;  // failures while the muxer runs
    ASSERT_TRUE(muxer.ok());
    sc.write("idevice_id.fail", "no-usbmuxd 3\n");
    // A scan limit far beyond four runs and their pauses, however slow a program start is here (under
    // wine on a loaded machine one start can take seconds): this is about the retries, not the limit.
    auto r = run_devprobe({"list", "--timeout", "120s"}, sc.dir(), home.path(),
                          {{"USBMUXD_SOCKET_ADDRESS", muxer.address()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(U12), std::string::npos);
    EXPECT_NE(r.out.find("找到 1 个设备"), std::string::npos);
    EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 4);
}

// The real programs with no muxer running (their socket names a path where nothing is, so a muxer that
// runs on this machine plays no part): no phone, as with a running muxer and no phone.
TEST_F(CliReportsE2E, RealProgramsWithoutUsbmuxdFindNoPhone) {
    if (std::string(platform::target_os()) == "windows")
        GTEST_SKIP() << "the real programs installed here are Linux programs, which a Windows program cannot run";
    if (!fs::exists("/usr/bin/idevice_id")) GTEST_SKIP() << "libimobiledevice-utils not installed";
    auto r = run_devprobe({"list"}, "", home.path(), {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("❌ 未找到连接的设备\n", 0), 0u) << r.out;
}

namespace {
// The time from the last run of `argv` (its start as the fake logs it) to now, right after the devprobe
// that started it ended: what a slow start of devprobe itself (wine on a loaded machine) adds is not in it.
// 0 when no such run logged its start: it was killed while it started (a program start under wine can
// outlast a short deadline), so it was not waited for.
double seconds_after_start_of(const testsupport::Scenario& sc, const std::vector<std::string>& argv) {
    const auto ended = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto starts = sc.call_times(argv);
    return starts.empty() ? 0 : ended - starts.back();
}
}  // namespace

// Limits that only a hang crosses, set through the test-only copy of the tool: a program run may take
// 10 min (the product's 10 s is what a loaded machine under wine may take to start a few programs); the
// hung programs sleep 5 min, far past every scan limit here and far short of the tool limit, so that a
// run that was waited for shows as one that ended 5 min after its start.
const std::string kLongToolLimit = "tool=600";
constexpr double kHangSeconds = 300;

TEST_F(CliReportsE2E, SlowListingAndSlowPhone) {
    testsupport::Scenario sc("iphone12");
    sc.write("idevice_id.delay", std::to_string(kHangSeconds) + "\n");
    auto r = run_devprobe({"list", "--timeout", "500ms"}, sc.dir(), home.path(), {}, kLongToolLimit);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: 扫描设备超时 (code: 0, type: 2)\n", 0), 0u) << r.err;
    // Not waiting for the listing (which would end 5 min after its start).
    EXPECT_LT(seconds_after_start_of(sc, {"idevice_id", "-l"}), kHangSeconds / 2);

    // A phone slower than the deadline is left out; the program ends normally while its worker runs. The
    // XR's tool run hangs, so waiting for it would end 5 min after its start; the scan limit (60 s) is one
    // that only a hang crosses, so the iPhone 12 is read within it however loaded the machine is.
    testsupport::Scenario two("iphone12");
    two.clone_phone("iphonexr", UXR, UXR);
    two.set_devices({U12, UXR});
    two.write("phones/" + UXR + "/info.txt.delay", std::to_string(kHangSeconds) + "\n");
    auto l = run_devprobe({"list", "--json", "--timeout", "60s"}, two.dir(), home.path(), {}, kLongToolLimit);
    EXPECT_EQ(l.exit_code, 0) << l.err;
    // Not waiting for the slow phone's run.
    EXPECT_LT(seconds_after_start_of(two, {"ideviceinfo", "-u", UXR}), kHangSeconds / 2);
    auto j = nlohmann::json::parse(l.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l.out;
    EXPECT_EQ(j["count"], 1);
    EXPECT_EQ(j["devices"][0]["udid"], U12);
}

TEST_F(CliReportsE2E, InfoJsonEscapesAndLocalTime) {
    testsupport::Scenario sc("iphone12");
    set_info_value(sc, U12, "DeviceName", "a<b>&c");
    auto r = run_devprobe({"info", U12, "--json"}, sc.dir(), home.path(), {{"TZ", "UTC"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(R"("deviceName": "a\u003cb\u003e\u0026c",)"), std::string::npos) << r.out;
    auto j = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(j.begin().key(), "udid");  // the bare record
    std::string seen = j["lastSeen"];
    EXPECT_EQ(seen.back(), 'Z') << seen;
    EXPECT_FALSE(j.contains("colorCn"));
    EXPECT_FALSE(j.contains("skuid"));
    // The zone from TZ: POSIX systems only (Windows takes the system's zone, which a test cannot set).
    if (std::string(platform::target_os()) != "windows") {
        auto sh = run_devprobe({"info", U12, "--json"}, sc.dir(), home.path(), {{"TZ", "Asia/Shanghai"}});
        auto js = nlohmann::json::parse(sh.out);
        EXPECT_EQ(std::string(js["lastSeen"]).substr(std::string(js["lastSeen"]).size() - 6), "+08:00");
    }
    EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(CliReportsE2E, UdidReachesTheProgramAsOneArgument) {
    testsupport::Scenario sc("iphone12");
    testsupport::TempDir t;
    const std::string marker = t.path() + "/pwned";
    const std::string evil = "x;touch " + marker + " #";
    auto r = run_devprobe({"info", evil, "--json"}, sc.dir(), home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(sc.count_calls({"ideviceinfo", "-u", evil}), 1);
    for (auto& c : sc.calls()) EXPECT_EQ(c[0], "ideviceinfo");
    EXPECT_FALSE(fs::exists(marker));
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["udid"], evil);
}

TEST_F(CliReportsE2E, NoPhoneTextsAlsoWithJson) {
    testsupport::Scenario sc;
    for (const char* c : {"battery", "storage"}) {
        auto r = run_devprobe({c, "--json"}, sc.dir(), home.path());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "未找到连接的设备\n请确保:\n1. 设备已通过 USB 连接到电脑\n2. 设备已信任此电脑\n");
    }
    auto i = run_devprobe({"info", "--json"}, sc.dir(), home.path());
    EXPECT_EQ(i.out.rfind("❌ 未找到连接的设备\n", 0), 0u);
}

TEST_F(CliReportsE2E, BatteryJsonOfTheXr) {
    testsupport::Scenario sc("iphonexr");
    auto r = run_devprobe({"battery", "--json", UXR}, sc.dir(), home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::ordered_json::parse(r.out);
    // Registry: 890 cycles, design 2942, nominal 2381 → round(80.93) = 81; no temperature in the domain.
    EXPECT_EQ(j["devices"][0]["batteryInfo"],
              nlohmann::ordered_json::parse(R"({"currentCapacity":80,"designCapacity":2942,"fullChargeCapacity":2381,
                "healthPercentage":81,"cycleCount":890,"isCharging":false,"chargingState":"Not Charging","externalConnected":true})"));
    EXPECT_EQ(j["version"], "v1.2.3");
    EXPECT_EQ(j["count"], 1);
}

TEST_F(CliReportsE2E, UnreadableBatteryInventsNothing) {
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/q_com.apple.mobile.battery.txt.fail", "passcode\n");
    auto r = run_devprobe({"battery", "--json"}, sc.dir(), home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    auto& b = j["devices"][0]["batteryInfo"];
    EXPECT_EQ(b["chargingState"], "Unknown");
    for (const char* k : {"currentCapacity", "designCapacity", "fullChargeCapacity", "healthPercentage", "cycleCount"})
        EXPECT_EQ(b[k], 0) << k;
    auto t = run_devprobe({"battery", "-v"}, sc.dir(), home.path());
    EXPECT_EQ(t.exit_code, 0);
    EXPECT_NE(t.out.find("❌ 无法读取电池信息"), std::string::npos);
    EXPECT_EQ(t.out.find("█"), std::string::npos);
}

class CliSkuE2E : public CliReportsE2E {
protected:
    void SetUp() override {
        CliReportsE2E::SetUp();
        if (IsSkipped()) return;
        if (!standin.ok()) GTEST_SKIP() << "stand-in did not start";
        fs::create_directories(home.path() + "/.devprobe");
    }
    void settings(const std::string& token) {
        std::ofstream(home.path() + "/.devprobe/devprobe.json")
            << nlohmann::json{{"default_token", token}, {"api_host", standin.base()}}.dump();
    }
    std::vector<nlohmann::json> sku_posts() const {
        std::vector<nlohmann::json> posts;
        auto log = nlohmann::json::parse(standin.log(), nullptr, false);
        if (log.is_array())
            for (auto& e : log)
                if (e.value("path", "") == "/wexlo/api/lurmo/desktop/QuerySku") posts.push_back(e);
        return posts;
    }
    testsupport::StandIn standin;
};

TEST_F(CliSkuE2E, ModelNumberLookedUpOnceWithTheToken) {
    testsupport::Scenario sc("iphone12");
    set_info_value(sc, U12, "ModelNumber", "MLPF3 CH/A");
    settings("");
    ASSERT_TRUE(standin.script_sku(R"([{"json":{"code":0,"msg":"ok","data":{"row":{"id":"9","if_del":0,"sku_id":"SKU-9",
        "sku_code":"MLPF3 CH/A","color_en":"Blue","color_cn":"蓝色","storage":"128GB","a_number":"A2404"}}}}])"));
    auto r = run_devprobe({"info", "--json", "--token", "tok-1"}, sc.dir(), home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto posts = sku_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"], "sku_code=MLPF3+CH%2FA&token=tok-1");
    EXPECT_EQ(posts[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["colorCn"], "蓝色");
    EXPECT_EQ(j["colorEn"], "Blue");
    EXPECT_EQ(j["storage"], "128GB");
    EXPECT_EQ(j["aNumber"], "A2404");
    EXPECT_EQ(j["skuid"], "SKU-9");
    EXPECT_EQ(r.err.find("tok-1"), std::string::npos);
}

TEST_F(CliSkuE2E, FaultsLeaveTheFieldsEmpty) {
    testsupport::Scenario sc("iphone12");
    settings("");
    const char* faults[] = {
        R"({"json":{"code":7,"msg":"refused"}})",
        R"({"json":{"code":0,"data":null}})",
        R"({"json":{"code":0,"data":{"row":{"if_del":"no","color_cn":"x"}}}})",
        R"({"body":"<html>busy</html>"})",
        R"({"json":{"code":0,"data":{"row":{"color_cn":"x"}}},"delay_before_headers_ms":120000})",
    };
    // The floor: the slowest run whose answer comes at once, measured here. The lookup's limit (1 s) cuts
    // the slow answer (2 min): that run takes about the floor and the limit, far less than the answer.
    double floor_s = 0;
    for (const char* f : faults) {
        ASSERT_TRUE(standin.script_sku(std::string("[") + f + "]"));
        auto r = run_devprobe({"info", "--json", "--token", "t"}, sc.dir(), home.path());
        EXPECT_EQ(r.exit_code, 0) << f;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        for (const char* k : {"colorCn", "colorEn", "storage", "aNumber", "skuid"})
            EXPECT_FALSE(j.contains(k)) << f << " " << k;
        if (f != faults[std::size(faults) - 1])
            floor_s = std::max(floor_s, r.seconds);
        else
            EXPECT_LT(r.seconds, floor_s + 30.0) << "the slowest quick run took " << floor_s << " s";
    }
}

TEST_F(CliSkuE2E, TokenPrecedence) {
    testsupport::Scenario sc("iphone12");
    auto answer = R"({"json":{"code":0,"data":{"row":{"color_cn":"x"}}}})";
    // No token anywhere: no request.
    settings("");
    run_devprobe({"info", "--json"}, sc.dir(), home.path());
    EXPECT_EQ(sku_posts().size(), 0u);
    // The settings file's default token.
    settings("from-file");
    standin.script_sku(std::string("[") + answer + "]");
    run_devprobe({"info", "--json"}, sc.dir(), home.path());
    // The environment beats the file; the flag beats both.
    standin.script_sku(std::string("[") + answer + "]");
    run_devprobe({"info", "--json"}, sc.dir(), home.path(), {{"DEVPROBE_TOKEN", "from-env"}});
    standin.script_sku(std::string("[") + answer + "]");
    run_devprobe({"info", "--json", "--token", "from-flag"}, sc.dir(), home.path(), {{"DEVPROBE_TOKEN", "from-env"}});
    auto posts = sku_posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0]["form"]["token"], "from-file");
    EXPECT_EQ(posts[1]["form"]["token"], "from-env");
    EXPECT_EQ(posts[2]["form"]["token"], "from-flag");
}

// A battery domain that answers but holds nothing health could be measured from (no design or
// full-charge capacity, no cycle count, registry and gas gauge silent): the text reports say the health
// is unknown and advise a new read instead of a replacement; JSON keeps healthPercentage 0 and its
// verbose summary grades the health "未知".
TEST_F(CliReportsE2E, UnmeasuredHealthIsUnknownNotReplace) {
    testsupport::Scenario sc("iphone12");
    fs::remove(sc.phone_dir(U12) + "/ioreg_AppleSmartBattery.xml");
    fs::remove(sc.phone_dir(U12) + "/diag_GasGauge.xml");
    auto line_of = [](const std::string& text, const std::string& label) {
        auto p = text.find(label);
        if (p == std::string::npos) return std::string();
        return text.substr(p, text.find('\n', p) - p);
    };
    for (const char* verbose : {"", "-v"}) {
        std::vector<std::string> args{"battery"};
        if (*verbose) args.push_back(verbose);
        auto t = run_devprobe(args, sc.dir(), home.path());
        ASSERT_EQ(t.exit_code, 0) << t.err;
        EXPECT_NE(t.out.find("当前电量:"), std::string::npos) << t.out;
        EXPECT_NE(line_of(t.out, "电池健康度:").find("未知"), std::string::npos) << t.out;
        EXPECT_NE(line_of(t.out, "健康状态:").find("未知"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("⚠️  无法读取电池健康度，请重新连接后再试\n"), std::string::npos)
            << t.out;
        EXPECT_EQ(t.out.find("需要更换"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("建议更换电池"), std::string::npos) << t.out;
    }
    for (const char* verbose : {"", "-v"}) {
        std::vector<std::string> args{"battery", "--json"};
        if (*verbose) args.push_back(verbose);
        auto r = run_devprobe(args, sc.dir(), home.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["devices"][0]["batteryInfo"]["healthPercentage"], 0);
        EXPECT_EQ(j["devices"][0]["batteryInfo"]["currentCapacity"], 87);
        if (*verbose) {
            EXPECT_EQ(j["devices"][0]["summary"]["health_status"], "未知") << r.out;
            EXPECT_EQ(j["devices"][0]["summary"]["health_percentage"], 0) << r.out;
        } else {
            EXPECT_FALSE(j["devices"][0].contains("summary"));
        }
    }
}
