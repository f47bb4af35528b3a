/*
 * Checks one-shot devprobe runs against a scripted fake. Its rules match an exact argument vector
 * and answer with output, an exit code or a delay. Each test replaces the script, runs detection,
 * a single battery read or a config command, and reads the fake's start log for argv, stdin and
 * the token handed over. The cases cover output parsing and failures, a path that cannot start,
 * the run deadline, the choice of service host and token checks.
 */
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "services/devprobe_tool.hpp"
#include "services/storage.hpp"
#include "support/core_test_support.hpp"

using namespace brindova;
using coretest::json;
using namespace std::chrono_literals;

namespace {

// A rule is the fake's response fields plus the argv it answers to.
json rule(const json& match, const json& fields) {
    json r = fields;
    r["match"] = match;
    return r;
}

// Scripts here hold only one-shot rules.
json script_with(const json& rules) { return json{{"oneshot", rules}}; }

}  // namespace

TEST(ServicesDevprobeTool, ArgumentVectorsAndTokenOutsideCommandLines) {
    coretest::FakeDevprobeEnv env;
    json report = coretest::battery_report({coretest::phone("u1")});
    env.set_script(script_with(json::array({rule({"battery", "--json"}, {{"stdout_json", report}}),
                                            rule({"battery", "--json", "--", "u1"}, {{"stdout_json", report}})})));
    // Logging in stores the token that the next runs hand to devprobe outside argv.
    ASSERT_TRUE(save_auth({"tok-XYZ", "n", 3600}));
    auto d = detect_devices_normal();
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_EQ(d->devices.size(), 1u);
    EXPECT_EQ(d->devices[0].batteryInfo.designCapacity, 3227.0);
    auto b = battery_one_shot("u1");
    ASSERT_TRUE(b) << b.error().display();
    ASSERT_TRUE(set_devprobe_api_host("https://host with space"));
    ASSERT_TRUE(set_devprobe_token("tok new"));
    // After logout the next detection runs without any token.
    ASSERT_TRUE(clear_auth());
    ASSERT_TRUE(detect_devices_normal());

    // Five starts: detection, battery for u1, set-api-host, set-token, and detection after logout.
    auto starts = coretest::log_of_kind(env.log(), "start");
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_EQ(starts[0]["argv"], json({"battery", "--json"}));
    EXPECT_EQ(starts[0]["token"], "tok-XYZ");
    EXPECT_EQ(starts[1]["argv"], json({"battery", "--json", "--", "u1"}));
    EXPECT_EQ(starts[1]["token"], "tok-XYZ");
    // The host follows -- and arrives as one argument despite its space. Config runs carry no
    // token.
    EXPECT_EQ(starts[2]["argv"], json({"config", "set-api-host", "--", "https://host with space"}));
    EXPECT_TRUE(starts[2]["token"].is_null());
    // set-token takes the token from stdin, marked by -, so it never appears in argv.
    EXPECT_EQ(starts[3]["argv"], json({"config", "set-token", "-"}));
    EXPECT_EQ(starts[3]["stdin"], "tok new");
    EXPECT_TRUE(starts[3]["token"].is_null());
    EXPECT_TRUE(starts[4]["token"].is_null());  // no login: no token at all
    // No argument of any run may equal either token.
    for (auto& s : starts)
        for (auto& a : s["argv"]) {
            EXPECT_NE(a, "tok-XYZ");
            EXPECT_NE(a, "tok new");
        }
}

TEST(ServicesDevprobeTool, DetectionOutputsAndFailures) {
    coretest::FakeDevprobeEnv env;
    json report = coretest::battery_report({coretest::phone("u1"), coretest::phone("u2")});
    struct Case {
        const char* name;
        json fields;
        int phones;           // -1: failure
        const char* failure;  // display text prefix
    };
    // 1 << 20 = 1048576 repetitions of a short warning on stderr must not keep a valid report from
    // being read. Empty output and the no-phone texts, with blank or extra lines, count as zero
    // phones. A lone brace or a negative count is a JSON failure. A non-zero exit keeps stderr
    // verbatim in the message, spaces and newlines included.
    const Case cases[] = {
        {"1 MiB stderr before a valid report",
         {{"stderr_repeat", {{"text", "warn "}, {"count", 1 << 20}}}, {"stdout_json", report}},
         2,
         nullptr},
        {"empty output", {{"stdout", ""}}, 0, nullptr},
        {"no-phone text", {{"stdout", " \r\n未找到连接的设备\n\n"}}, 0, nullptr},
        {"several-line text", {{"stdout", "❌ 未找到连接的设备\n💡 请检查 USB 连接\n"}}, 0, nullptr},
        {"empty devices", {{"stdout", R"({"timestamp":"t","version":"v","devices":[],"count":0})"}}, 0, nullptr},
        {"only a brace", {{"stdout", "{"}}, -1, "JSON 解析错误: "},
        {"count -1",
         {{"stdout", R"({"timestamp":"t","version":"v","devices":[],"count":-1})"}},
         -1,
         "JSON 解析错误: invalid type: integer `-1`, expected u64"},
        {"non-zero exit",
         {{"stderr", "  出错了\n\n"}, {"exit", 1}},
         -1,
         "命令执行失败: devprobe 返回错误:   出错了\n\n"},
        {"invalid UTF-8 in stderr",
         {{"stderr_hex", "41ff42"}, {"exit", 3}},
         -1,
         "命令执行失败: devprobe 返回错误: A\xEF\xBF\xBD"
         "B"},
    };
    for (const auto& c : cases) {
        env.set_script(script_with(json::array({rule({"battery", "--json"}, c.fields)})));
        auto r = detect_devices_normal();
        if (c.phones >= 0) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().display();
            EXPECT_EQ(r->devices.size(), static_cast<std::size_t>(c.phones)) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // rfind from position 0 tests that the display starts with the expected text.
            EXPECT_EQ(r.error().display().rfind(c.failure, 0), 0u) << c.name << ": " << r.error().display();
        }
    }
}

TEST(ServicesDevprobeTool, SingleBatteryRun) {
    coretest::FakeDevprobeEnv env;
    json report = coretest::battery_report({coretest::phone("other")});
    // Empty output and the no-phone text share one message. A valid report with no phones gives a
    // different one, naming the requested UDID.
    const std::tuple<json, std::string> cases[] = {
        {{{"stdout_json", report}}, ""},
        {{{"stdout", "❌ 未找到连接的设备\n"}}, "命令执行失败: 未找到设备或返回数据为空"},
        {{{"stdout", ""}}, "命令执行失败: 未找到设备或返回数据为空"},
        {{{"stdout", R"({"timestamp":"t","version":"v","devices":[],"count":0})"}},
         "命令执行失败: 未找到 UDID 为 u9 的设备"},
        {{{"stderr", "boom"}, {"exit", 1}}, "命令执行失败: devprobe battery 返回错误: boom"},
    };
    for (const auto& [fields, want] : cases) {
        env.set_script(script_with(json::array({rule({"battery", "--json", "--", "u9"}, fields)})));
        auto r = battery_one_shot("u9");
        if (want.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->deviceInfo.udid, "other");  // the first phone, UDID not compared
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), want);
        }
    }
}

TEST(ServicesDevprobeTool, ToolThatCannotStartOrNeverEnds) {
    coretest::FakeDevprobeEnv env;
    // DEVPROBE_PATH is read once into a cache, so the cache is cleared first. A later change of
    // the variable is ignored until the next clear.
    testenv::set_env("DEVPROBE_PATH", "/nonexistent");
    reset_devprobe_path_cache_for_testing();
    EXPECT_EQ(get_devprobe_path(), "/nonexistent");
    auto r = detect_devices_normal();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("命令执行失败: 执行 /nonexistent 失败: ", 0), 0u) << r.error().display();
    auto b = battery_one_shot("u1");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display().rfind("命令执行失败: 执行 /nonexistent battery 失败: ", 0), 0u);
    auto t = set_devprobe_token("x");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().display().rfind("命令执行失败: 执行 /nonexistent 失败: ", 0), 0u);
    // The cache keeps the first result for the process.
    testenv::set_env("DEVPROBE_PATH", BRINDOVA_FAKE_DEVPROBE);
    EXPECT_EQ(get_devprobe_path(), "/nonexistent");

    reset_devprobe_path_cache_for_testing();
    // The tool hangs far past the deadline (a run that waited for it would take ten minutes).
    env.set_script(script_with(json::array({rule({"battery", "--json"}, {{"delay_ms", 600000}, {"stdout", ""}})})));
    // The deadline drops to 300 ms for this run and goes back to 60 s right after, so later runs
    // keep the longer deadline.
    set_one_shot_deadline(300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto slow = detect_devices_normal();
    set_one_shot_deadline(60s);
    ASSERT_FALSE(slow);
    // The run ends as a Timeout, long before the tool's 600000 ms delay.
    EXPECT_EQ(slow.error().kind(), AppError::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s);  // not waiting for the tool
}

TEST(ServicesDevprobeTool, ServiceHostChoiceAndSettingFailures) {
    coretest::FakeDevprobeEnv env;
    const std::string prod = build_config::kProdBaseUrl, dev = build_config::kDevBaseUrl;
    // Only an unset API_ENV or exactly prod picks the production host. An empty value or any other
    // case of prod picks the dev host.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, prod}, {"prod", prod}, {"dev", dev}, {"", dev}, {"PROD", dev}, {"Prod", dev},
    };
    for (const auto& [value, host] : cases) {
        if (value)
            testenv::set_env("API_ENV", *value);
        else
            testenv::unset_env("API_ENV");
        ASSERT_TRUE(auto_set_devprobe_api_host());
        auto starts = coretest::log_of_kind(env.log(), "start");
        EXPECT_EQ(starts.back()["argv"], json({"config", "set-api-host", "--", host})) << value.value_or("(unset)");
    }
    env.set_script(
        script_with(json::array({rule({"config", "set-api-host", "--", ""}, {{"stderr", "bad host\n"}, {"exit", 1}}),
                                 rule({"config", "set-token", "-"}, {{"stderr", "no\n"}, {"exit", 2}})})));
    auto h = set_devprobe_api_host("");
    ASSERT_FALSE(h);
    // A failing setting keeps devprobe's stderr in the message, trailing newline included.
    EXPECT_EQ(h.error().display(), "命令执行失败: 设置 api-host 失败: bad host\n");
    auto t = set_devprobe_token("x");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().display(), "命令执行失败: 设置 token 失败: no\n");
}

TEST(ServicesDevprobeTool, TokensWithLineBreaksOrNulAreRefusedBeforeAnyRun) {
    coretest::FakeDevprobeEnv env;
    // The NUL case is built with its length, 5, since a plain literal would stop at the NUL. Every
    // token holding CR, LF or NUL is refused before devprobe starts, as the empty start log shows.
    for (const std::string& token : {std::string("a\nb"), std::string("trailnl\n"), std::string("\r\ncrlf\r\n"),
                                     std::string("cr\r"), std::string("nul\0x", 5)}) {
        auto r = set_devprobe_token(token);
        ASSERT_FALSE(r) << token;
        EXPECT_EQ(r.error().display(), "命令执行失败: 设置 token 失败: token 含有回车、换行或 NUL 字符");
    }
    EXPECT_TRUE(coretest::log_of_kind(env.log(), "start").empty());
    ASSERT_TRUE(set_devprobe_token("plain token"));
    auto starts = coretest::log_of_kind(env.log(), "start");
    ASSERT_EQ(starts.size(), 1u);
    // A token with a space is accepted and reaches stdin unchanged.
    EXPECT_EQ(starts[0]["stdin"], "plain token");
}
