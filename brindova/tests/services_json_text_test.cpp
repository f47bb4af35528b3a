// The readers routed through the one JSON text reader: the tool's one-shot outputs and daemon lines and
// the login file are read whole, within the reader's limits, and their errors name where reading stopped.
#include <gtest/gtest.h>

#include "models/device.hpp"
#include "services/daemon_client.hpp"
#include "services/storage.hpp"
#include "support/core_test_support.hpp"

using namespace brindova;
using coretest::json;
using namespace std::chrono_literals;

namespace {

std::string nested(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

TEST(ServicesJsonText, ToolOutputsAndTheLoginFileAreReadWhole) {
    // A one-shot report nested beyond the limit, and one with text after a NUL.
    auto deep = read_device_response("{\"x\":" + nested(100000) + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().display(), "JSON 解析错误: recursion limit exceeded at line 1 column 133");
    std::string report = coretest::battery_report({coretest::phone("u1")}).dump();
    auto nul = read_device_response(report + std::string(1, '\0') + "garbage");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), AppError::Kind::Json);

    // A login file: a valid document, then a NUL and garbage; with a byte-order mark.
    coretest::TempDir home;
    testenv::use_home(home.path());
    ASSERT_TRUE(save_auth_at({"tok-1", "n", 7200}, 1760000000));
    const std::string file = home.path() + "/.orvanel/auth_token.json";
    const std::string good = test_support::read_text(file);
    for (const std::string& bad : {good + std::string(1, '\0') + "garbage", "\xEF\xBB\xBF" + good}) {
        test_support::write_text(file, bad);
        auto r = load_auth_at(1760000001);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Json) << r.error().display();
    }
}

TEST(ServicesJsonText, DeepDaemonLinesAreDroppedNotFatal) {
    // A list answer with one unknown key holding 100 000 levels, and an event whose data is 70 000 deep:
    // both lines are unreadable and dropped; the client stays usable.
    json script = json::parse(R"({"daemons": [{"phones": []}]})");
    script["daemons"][0]["phones"].push_back(coretest::phone("u1"));
    script["daemons"][0]["on_start"] = json::array(
        {{{"write", "{\"event\":\"device_attached\",\"timestamp\":\"t\",\"data\":" + nested(70000, "1") + "}"}}});
    script["daemons"][0]["replies"]["list"] = json::array(
        {{{"mode", "raw"},
          {"line", R"({"id":"{id}","success":true,"data":{"cached":false,"count":0,"devices":[],"timestamp":"t","x":)" +
                       nested(100000) + "}}"}},
         {{"mode", "reply"}}});
    coretest::FakeDevprobeEnv env(script);
    // The dropped answer leaves the first request to its limit (its answer never comes); the second is
    // answered at once, far within the same limit.
    DaemonLimits limits = coretest::answering_daemon_limits();
    limits.list = 20s;
    auto c = DaemonClient::create(DaemonConfig{BRINDOVA_FAKE_DEVPROBE, std::nullopt, true}, limits);
    ASSERT_TRUE(c) << c.error().display();
    auto first = (*c)->list_devices(false);
    EXPECT_FALSE(first);
    auto second = (*c)->list_devices(false);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->devices.size(), 1u);
}

TEST(ServicesJsonText, RecordErrorsNameWhereReadingStopped) {
    struct Case {
        const char* name;
        std::string text;
        std::string display;
    };
    auto phone = coretest::phone("u1");
    auto report = [&](const json& p) {
        json r = coretest::battery_report({coretest::phone("u0"), p});
        return r.dump(2);
    };
    json wrong_flag = phone;
    wrong_flag["passcodeEnabled"] = "true";
    json no_udid = phone;
    no_udid.erase("udid");
    const Case cases[] = {
        // The second phone's flag: the position of the closing quote of "true" in the indented report.
        {"wrong kind", report(wrong_flag),
         "JSON 解析错误: invalid type: string \"true\", expected a boolean at line 59 column 33"},
        {"missing key", report(no_udid), "JSON 解析错误: missing field `udid` at line 64 column 7"},
        {"not an object", "[1]",
         "JSON 解析错误: invalid type: sequence, expected struct DeviceResponse at line 1 column 3"},
        {"count", R"({"timestamp":"t","version":"v","devices":[],"count":-1}  )",
         "JSON 解析错误: invalid type: integer `-1`, expected u64 at line 1 column 54"},
        {"key given twice", "{\"timestamp\":\"t\",\n\"timestamp\":\"u\",\"version\":\"v\",\"devices\":[],\"count\":0}",
         "JSON 解析错误: duplicate field `timestamp` at line 2 column 11"},
    };
    for (const auto& c : cases) {
        auto r = read_device_response(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
    // The login file likewise.
    const std::pair<std::string, std::string> login[] = {
        {"{\n  \"token\": 5,\n  \"nick_name\": \"n\",\n  \"expire_time\": 1,\n  \"login_time\": 2\n}\n",
         "JSON 解析错误: invalid type: integer `5`, expected a string at line 2 column 12"},
        {"{\n  \"token\": \"t\",\n  \"nick_name\": \"n\"\n}\n\n",
         "JSON 解析错误: missing field `expire_time` at line 4 column 1"},
    };
    for (const auto& [text, want] : login) {
        auto r = read_auth_storage(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(), want);
    }
}
