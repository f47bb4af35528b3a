// The one JSON text reader and the readers routed through it: whole byte range, no byte-order mark,
// 128 levels, a bounded number of values; the tool's lines and outputs and the login file read with it.
#include <gtest/gtest.h>

#include "json/json_text.hpp"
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

std::string many_empty_objects(std::size_t n) {
    std::string s = "[";
    s.reserve(3 * n + 2);
    for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]";
}

}  // namespace

TEST(CoreJsonText, ReadsTheWholeTextWithinItsLimits) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: reads
        int line, column;
    };
    const std::string nul_after =
        std::string(R"({"code":0,"msg":"ok","data":null})") + '\0' + R"({"code":1,"msg":"refused"})";
    const std::string nul_in_string = std::string("{\"a\":\"x") + '\0' + "y\"}";
    const Case cases[] = {
        {"plain", R"( {"a":[1,2,{"b":null}]} )", nullptr, 0, 0},
        {"NUL after a value", nul_after, "unexpected NUL character", 1, 34},
        {"NUL inside a string", nul_in_string, "control character (\\u0000-\\u001F) found while parsing a string", 1,
         8},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value", 1, 1},
        {"128 levels", nested(128), nullptr, 0, 0},
        {"129 levels", nested(129), "recursion limit exceeded", 1, 129},
        {"100 000 levels under a key", "{\"x\":" + nested(100000) + "}", "recursion limit exceeded", 1, 133},
        {"brackets inside strings do not count", "[\"" + std::string(500, '[') + "\"]", nullptr, 0, 0},
        {"values at the limit", many_empty_objects(json_text::kMaxValues - 1), nullptr, 0, 0},
        {"one value too many", many_empty_objects(json_text::kMaxValues), "too many values (more than 400000)", 1,
         static_cast<int>(3 * json_text::kMaxValues - 1)},
        {"keys are not values", "{" + std::string("\"k\":1") + "}", nullptr, 0, 0},
        {"trailing text", "{} x",
         "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input", 1, 4},
    };
    for (const auto& c : cases) {
        auto r = json_text::read<nlohmann::json>(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(r.error().line, c.line) << c.name;
        EXPECT_EQ(r.error().column, c.column) << c.name;
    }
}

TEST(CoreJsonText, ValuesAreDescribedOneWay) {
    const std::pair<nlohmann::ordered_json, const char*> cases[] = {
        {"a\x01\"b", R"(string "a\u{1}\"b")"},
        {nullptr, "null"},
        {true, "boolean `true`"},
        {-5, "integer `-5`"},
        {5.0, "floating point `5.0`"},
        {nlohmann::ordered_json::array(), "sequence"},
        {nlohmann::ordered_json::object(), "map"},
    };
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(json_text::describe(v), want);
        EXPECT_EQ(json_text::describe(nlohmann::json(v)), want);
    }
}

TEST(CoreJsonText, ToolOutputsAndTheLoginFileAreReadWhole) {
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
    const std::string good = coretest::read_file(file);
    for (const std::string& bad : {good + std::string(1, '\0') + "garbage", "\xEF\xBB\xBF" + good}) {
        coretest::write_file(file, bad);
        auto r = load_auth_at(1760000001);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Json) << r.error().display();
    }
}

TEST(CoreJsonText, DeepDaemonLinesAreDroppedNotFatal) {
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
    auto c =
        DaemonClient::create(DaemonConfig{BRINDOVA_FAKE_DEVPROBE, std::nullopt, true}, coretest::fast_daemon_limits());
    ASSERT_TRUE(c) << c.error().display();
    auto first = (*c)->list_devices(false);
    EXPECT_FALSE(first);
    auto second = (*c)->list_devices(false);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->devices.size(), 1u);
}

TEST(CoreJsonText, RecordErrorsNameWhereReadingStopped) {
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
