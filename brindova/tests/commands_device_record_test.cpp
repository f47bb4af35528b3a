// Intake record commands end to end through the command harness and the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "intake_test_support.hpp"
#include "platform/timefmt.hpp"
#include "services/storage.hpp"

using namespace brindova;
using intake_test::harness_call;
using intake_test::HomeEnv;
using intake_test::Standin;
using nlohmann::json;

namespace {

// Builds a read_phone request with all 15 fields as strings, empty except udid. The logged form
// later counts these 15 plus the token.
json read_phone_request() {
    json r = json::object();
    for (const char* k : {"sku_id", "serial_number", "imei1", "model_type", "system_version", "battery_health",
                          "charge_count", "sales_model", "ecid", "udid", "jailbreak_status", "activation_status",
                          "id_lock_status", "sales_region", "read_time"})
        r[k] = "";
    r["udid"] = "00008030-001A";
    return r;
}

// Builds a record in which every field has the type the list expects: the text keys are empty and
// the integer keys are zero.
json good_record() {
    json r = json::object();
    for (const char* k : intake_test::kInboundRecordTextKeys) r[k] = "";
    for (const char* k : intake_test::kInboundRecordIntegerKeys) r[k] = 0;
    return r;
}

// Same setup as the login tests. login() saves a valid login with token tok-9, so that the record
// commands have a token to send.
class CommandsDeviceRecord : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(BRINDOVA_HARNESS).empty()) GTEST_SKIP() << "no command harness in this build";
        home_.set("API_DEV_BASE_URL", standin_.url());
    }
    void login() { ASSERT_TRUE(save_auth(StoredLogin{"tok-9", "n", 7200}).has_value()); }

    HomeEnv home_;
    Standin standin_;
};

}  // namespace

TEST_F(CommandsDeviceRecord, RemoveSendsTheEncodedIdsWithTheToken) {
    login();
    standin_.script_op("Remove", json::array({{{"json", {{"code", 0}, {"msg", "ok"}, {"data", {{"removed", 2}}}}}}}));
    // The ids text mixes a space, &, =, a comma, a non-ASCII character and ~ to exercise
    // percent-encoding.
    auto r = harness_call("remove", R"({"ids":"a b&c=d,中~"})");
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, R"({"code":0,"data":{"removed":2},"msg":"ok"})");
    auto log = standin_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/wexlo/api/lurmo/desktop/Remove");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    // No Expect header is sent with the form.
    EXPECT_FALSE(log[0]["headers"].contains("expect"));
    std::string body = log[0]["body"];
    std::vector<std::string> pairs;
    // Splits the body on &. When find returns npos, the last substr takes the rest and the loop
    // ends. The pair order is not fixed, hence the sort.
    for (std::size_t s = 0;;) {
        auto p = body.find('&', s);
        pairs.push_back(body.substr(s, p - s));
        if (p == std::string::npos) break;
        s = p + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    // Worked through: the space becomes %20, & becomes %26, = becomes %3D, the comma becomes %2C,
    // 中 becomes its UTF-8 bytes %E4%B8%AD, and ~ stays as it is.
    EXPECT_EQ(pairs, (std::vector<std::string>{"ids=a%20b%26c%3Dd%2C%E4%B8%AD~", "token=tok-9"}));
}

TEST_F(CommandsDeviceRecord, StrictArgumentsFailBeforeAnythingIsSent) {
    login();
    // Splices the cost text raw into one reqList item, so "\"100\"" yields a JSON string and 99.5
    // a floating-point number.
    auto items = [](const std::string& cost) {
        return R"({"reqList":[{"id":"A1","condition":-4,"purchase_cost":)" + cost +
               R"(,"market_price":0,"sale_price":0}]})";
    };
    json rp_num = read_phone_request();
    rp_num["battery_health"] = 93;
    struct Row {
        std::string command, args, out;
    };
    // 2147483648 is one past the i32 maximum. Floats, even 100.0, and numeric strings are refused.
    // reqList must be an array under exactly that name, and its items need an id. read_phone
    // fields must be strings, and the query needs page_size rather than pageSize. ids must be
    // text, and submit_stock needs deviceId.
    const std::vector<Row> rows = {
        {"inbound", items("2147483648"),
         "invalid args `reqList` for command `inbound`: invalid value: integer `2147483648`, expected i32"},
        {"inbound", items("99.5"),
         "invalid args `reqList` for command `inbound`: invalid type: floating point `99.5`, expected i32"},
        {"inbound", items("100.0"),
         "invalid args `reqList` for command `inbound`: invalid type: floating point `100.0`, expected i32"},
        {"inbound", items("\"100\""),
         "invalid args `reqList` for command `inbound`: invalid type: string \"100\", expected i32"},
        {"inbound", R"({"reqList":{}})",
         "invalid args `reqList` for command `inbound`: invalid type: map, expected a sequence"},
        {"inbound", R"({"reqList":null})",
         "invalid args `reqList` for command `inbound`: invalid type: null, expected a sequence"},
        {"inbound", R"({"req_list":[]})",
         "invalid args `reqList` for command `inbound`: command inbound missing required key reqList"},
        {"inbound", R"({"reqList":[{}]})", "invalid args `reqList` for command `inbound`: missing field `id`"},
        {"read_phone", R"({"request":"x"})",
         "invalid args `request` for command `read_phone`: invalid type: string \"x\", expected struct "
         "ReadPhoneRequest"},
        {"read_phone", json({{"request", rp_num}}).dump(),
         "invalid args `request` for command `read_phone`: invalid type: integer `93`, expected a string"},
        {"query_inbound_record", R"({"request":{"keyword":"","bt":"","et":"","page":1,"pageSize":20}})",
         "invalid args `request` for command `query_inbound_record`: missing field `page_size`"},
        {"remove", R"({"ids":5})",
         "invalid args `ids` for command `remove`: invalid type: integer `5`, expected a string"},
        {"submit_stock", R"({"request":{}})",
         "invalid args `request` for command `submit_stock`: missing field `deviceId`"},
    };
    for (const auto& row : rows) {
        auto r = harness_call(row.command, row.args);
        EXPECT_FALSE(r.ok) << row.args;
        EXPECT_EQ(r.out, row.out) << row.args;
    }
    // Every row failed before a request was made.
    EXPECT_TRUE(standin_.log().empty());
}

// Two QueryInboundRecord answers are queued and consumed in order by the two calls below.
TEST_F(CommandsDeviceRecord, AnswersRefusalsAndTheLenientRecordList) {
    login();
    // A page with one bad record: data null, code and msg kept.
    json bad = good_record();
    // condition given as text where an integer is expected makes this one record bad.
    bad["condition"] = "5";
    standin_.script_op(
        "QueryInboundRecord",
        json::array({{{"json", {{"code", 0}, {"msg", "ok"}, {"data", {{"list", {good_record(), bad}}, {"total", 2}}}}}},
                     {{"json", {{"code", 7}, {"msg", "已存在"}, {"data", nullptr}}}}}));
    // Both page-size spellings are given; page_size is the one required, and the extra pageSize
    // does not cause a failure.
    const std::string query = R"({"request":{"keyword":"","bt":"","et":"","page":1,"pageSize":1,"page_size":20}})";
    auto r = harness_call("query_inbound_record", query);
    ASSERT_TRUE(r.ok) << r.out;
    // One bad record blanks the whole data to null, while code and msg pass through and the call
    // still succeeds.
    EXPECT_EQ(r.out, R"({"code":0,"data":null,"msg":"ok"})");
    r = harness_call("query_inbound_record", query);
    ASSERT_TRUE(r.ok);
    // For this command a refusal is not a failure: data null is answered as an empty list with
    // total 0, with the code and msg kept.
    EXPECT_EQ(r.out, R"({"code":7,"data":{"list":[],"total":0},"msg":"已存在"})");

    const json refusal = {{"code", 7}, {"msg", "已存在"}, {"data", nullptr}};
    // The other record commands turn the same refusal into a failure that carries the server's
    // msg.
    for (const char* op : {"ReadPhone", "Inbound", "QueryCondition", "Remove"})
        standin_.script_op(op, json::array({{{"json", refusal}}}));
    EXPECT_EQ(harness_call("read_phone", json({{"request", read_phone_request()}}).dump()).out, "API 返回错误: 已存在");
    EXPECT_EQ(harness_call("inbound", R"({"reqList":[]})").out, "API 返回错误: 已存在");
    EXPECT_EQ(harness_call("query_condition", "{}").out, "API 返回错误: 已存在");
    EXPECT_EQ(harness_call("remove", R"({"ids":""})").out, "API 返回错误: 已存在");

    standin_.script_op(
        "ReadPhone", json::array({{{"json", {{"code", 0}, {"msg", ""}, {"data", {{"state", 0}, {"id", "100001"}}}}}}}));
    r = harness_call("read_phone", json({{"request", read_phone_request()}}).dump());
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, R"({"code":0,"data":{"id":"100001","state":0},"msg":""})");
    EXPECT_EQ(standin_.log().back()["form"].size(), 16u);  // 15 fields and the token
}

// Without a stored login, each of the five record commands fails before sending anything.
TEST_F(CommandsDeviceRecord, WithoutAValidLoginNothingIsSent) {
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"read_phone", json({{"request", read_phone_request()}}).dump()},
        {"query_inbound_record", R"({"request":{"keyword":"","bt":"","et":"","page":1,"page_size":20}})"},
        {"inbound", R"({"reqList":[]})"},
        {"query_condition", "{}"},
        {"remove", R"({"ids":"1"})"},
    };
    for (const auto& [cmd, args] : calls) {
        auto r = harness_call(cmd, args);
        EXPECT_FALSE(r.ok) << cmd;
        EXPECT_EQ(r.out, "配置错误: 未找到登录信息") << cmd;
    }
    auto stock = harness_call(
        "submit_stock",
        R"({"request":{"deviceId":"d","condition":"9成新","purchaseCost":1,"deviceInfo":{"deviceName":"","serialNumber":"","imei":"","modelNumber":"","productType":"","productVersion":"","color":"","storage":"","batteryHealth":0,"cycleCount":0,"saleArea":""}}})");
    // submit_stock needs no login and sends nothing. It answers on its own with a stock id
    // starting STOCK_.
    ASSERT_TRUE(stock.ok) << stock.out;
    auto sj = json::parse(stock.out);
    EXPECT_EQ(sj["message"], "入库成功");
    EXPECT_EQ(sj["stock_id"].get<std::string>().rfind("STOCK_", 0), 0u);

    // Saved 60 seconds ago with a lifetime of 60, the login ends no later than the call. The call
    // reports it expired and deletes the file.
    ASSERT_TRUE(save_auth_at(StoredLogin{"old", "n", 60}, platform::unix_seconds_now() - 60).has_value());
    EXPECT_EQ(harness_call("query_condition", "{}").out, "配置错误: 登录已过期，请重新登录");
    EXPECT_FALSE(std::filesystem::exists(home_.login_file()));
    // With the file gone, the next call finds no login at all.
    EXPECT_EQ(harness_call("remove", R"({"ids":"1"})").out, "配置错误: 未找到登录信息");
    EXPECT_TRUE(standin_.log().empty());
}
