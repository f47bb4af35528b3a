/*
 * Checks the device service's stored daemon client and its battery fallback against the fake
 * devprobe. With no client, or when the daemon's battery call fails, battery readings come from a
 * one-shot devprobe run. Each test first sets the answering limits and clears the stored client.
 */
#include <gtest/gtest.h>

#include "services/device_service.hpp"
#include "services/devprobe_tool.hpp"
#include "support/core_test_support.hpp"

using namespace brindova;
using coretest::json;
using namespace std::chrono_literals;

namespace {
// No test here waits for a limit to pass: waits only a hang crosses, a short pause after a start.
void fast() { set_daemon_limits(coretest::answering_daemon_limits()); }
// Builds a one-shot rule that answers battery --json -- udid with a report holding that one phone.
json battery_rule(const std::string& udid) {
    json r = json::object();
    r["match"] = json::array({"battery", "--json", "--", udid});
    r["stdout_json"] = coretest::battery_report({coretest::phone(udid)});
    return r;
}
}  // namespace

TEST(ServicesDeviceService, EmptySlotAnswersQuietly) {
    json s = json::object();
    s["oneshot"] = json::array({battery_rule("u1")});
    coretest::FakeDevprobeEnv env(s);
    fast();
    // Resetting twice checks that clearing an already empty slot leaves no client and raises no
    // error.
    reset_daemon_client();
    reset_daemon_client();
    EXPECT_FALSE(daemon_available_for_testing());
    ::testing::internal::CaptureStderr();
    auto ev = get_device_event();
    auto b = get_device_battery("u1");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ev);
    // With no client the event call still succeeds, holding no event.
    EXPECT_FALSE(ev->has_value());
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->batteryInfo.healthPercentage, 87.0);
    EXPECT_EQ(err, "");  // no client: straight to the one-shot run, no warning
}

TEST(ServicesDeviceService, WatchStartFailureKeepsStateAndBatteryFallsBack) {
    json s = json::object();
    s["daemons"] = json::parse(R"([{"replies": {"battery": {"mode": "error", "error": "读取失败"}}}])");
    s["oneshot"] = json::array({battery_rule("u2")});
    coretest::FakeDevprobeEnv env(s);
    fast();
    reset_daemon_client();
    ASSERT_TRUE(start_daemon_watch());
    EXPECT_TRUE(daemon_available_for_testing());

    ::testing::internal::CaptureStderr();
    // The daemon's battery error is logged as a warning, and the value comes from the one-shot
    // rule for u2.
    auto b = get_device_battery("u2");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->deviceInfo.udid, "u2");
    EXPECT_NE(err.find("⚠️ 守护进程获取电池信息失败: 命令执行失败: battery 命令失败: "
                       "CommandFailed(\"读取失败\")，回退到普通模式"),
              std::string::npos)
        << err;

    // A watch start that fails leaves the stored client and the flag as they were.
    testenv::set_env("DEVPROBE_PATH", "/nonexistent");
    // The path cache must be cleared, or the new DEVPROBE_PATH would not be read.
    reset_devprobe_path_cache_for_testing();
    auto w = start_daemon_watch();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display().rfind("命令执行失败: 启动守护进程失败: ", 0), 0u);
    // The failed start leaves the earlier client in place and the flag set.
    EXPECT_TRUE(daemon_available_for_testing());
    auto g = get_daemon_client();
    ASSERT_TRUE(g);
    EXPECT_NE(g->get(), nullptr);
}
