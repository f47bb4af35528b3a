// Strict reading and declared-order writing of the intake records.
#include <gtest/gtest.h>

#include <functional>

#include "support/intake_samples.hpp"
#include "models/api.hpp"

using namespace brindova;
using nlohmann::json;

namespace {

// Builds a valid inbound record: each text key set to "v_<key>", and the integer fields at edge
// values, namely negative, zero and the i32 maximum. It is the base that each
// RecordListLenientEnvelope case changes in one key, and purchase_cost -5 is later checked to come
// through unchanged.
json record() {
    json r = json::object();
    for (const char* k : intake_test::kInboundRecordTextKeys) r[k] = std::string("v_") + k;
    r["condition"] = -4;
    r["purchase_cost"] = -5;
    r["market_price"] = 0;
    r["sale_price"] = 2147483647;
    r["state"] = 2;
    return r;
}

}  // namespace

// Floating values always carry a decimal point, so 100.0 and 1e2 both read as "floating point
// `100.0`". An unsigned value above the i64 range is printed in full. In strings, quote, backslash
// and newline are escaped while non-ASCII text stays as it is.
TEST(ModelsApi, ValueDescriptions) {
    EXPECT_EQ(json_text::describe(json(nullptr)), "null");
    EXPECT_EQ(json_text::describe(json(true)), "boolean `true`");
    EXPECT_EQ(json_text::describe(json::parse("5")), "integer `5`");
    EXPECT_EQ(json_text::describe(json::parse("-5")), "integer `-5`");
    EXPECT_EQ(json_text::describe(json::parse("18446744073709551615")), "integer `18446744073709551615`");
    EXPECT_EQ(json_text::describe(json::parse("99.5")), "floating point `99.5`");
    EXPECT_EQ(json_text::describe(json::parse("100.0")), "floating point `100.0`");
    EXPECT_EQ(json_text::describe(json::parse("1e2")), "floating point `100.0`");
    EXPECT_EQ(json_text::describe(json("a\"b\\c\n中")), "string \"a\\\"b\\\\c\\n中\"");
    EXPECT_EQ(json_text::describe(json::array()), "sequence");
    EXPECT_EQ(json_text::describe(json::object()), "map");
}

// The numeric fields are i32: 2147483648, one above the maximum, is refused, and -2147483648 is
// accepted. A float is refused even when it is whole, such as 100.0, and numeric text is not
// converted.
TEST(ModelsApi, InboundItemListStrictReading) {
    struct Row {
        std::string list;
        std::string reason;  // empty: reads
    };
    const std::vector<Row> rows = {
        {R"([{"id":"A1","condition":-4,"purchase_cost":2147483648,"market_price":0,"sale_price":0}])",
         "invalid value: integer `2147483648`, expected i32"},
        {R"([{"id":"A1","condition":-4,"purchase_cost":2147483647,"market_price":-2147483648,"sale_price":0}])", ""},
        {R"([{"id":"A1","condition":-4,"purchase_cost":99.5,"market_price":0,"sale_price":0}])",
         "invalid type: floating point `99.5`, expected i32"},
        {R"([{"id":"A1","condition":-4,"purchase_cost":100.0,"market_price":0,"sale_price":0}])",
         "invalid type: floating point `100.0`, expected i32"},
        {R"([{"id":"A1","condition":-4,"purchase_cost":"100","market_price":0,"sale_price":0}])",
         "invalid type: string \"100\", expected i32"},
        {R"([{}])", "missing field `id`"},
        {R"([{"id":"A1"}])", "missing field `condition`"},
        {R"({})", "invalid type: map, expected a sequence"},
        {R"(null)", "invalid type: null, expected a sequence"},
        {R"([5])", "invalid type: integer `5`, expected struct InboundItem"},
        {R"([])", ""},
        // several faults: the first member in ascending key order is named
        {R"([{"sale_price":"x","condition":"y","id":1}])", "invalid type: string \"y\", expected i32"},
        // members not named are skipped, whatever they hold
        {R"([{"id":"A1","condition":-4,"purchase_cost":1,"market_price":0,"sale_price":0,"product_name":{"x":[1]}}])",
         ""},
    };
    // An empty reason means the list must read, and the error is printed only when it does not.
    for (const auto& row : rows) {
        auto r = read_inbound_item_list(json::parse(row.list));
        if (row.reason.empty()) {
            EXPECT_TRUE(r.has_value()) << row.list << " → " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << row.list;
            EXPECT_EQ(r.error(), row.reason) << row.list;
        }
    }
}

TEST(ModelsApi, ArgumentRecordsStrictReading) {
    // The base holds all 15 keys as empty text and reads. Each bad variant below changes exactly
    // one key from this base.
    json rp = json::object();
    for (const char* k : {"sku_id", "serial_number", "imei1", "model_type", "system_version", "battery_health",
                          "charge_count", "sales_model", "ecid", "udid", "jailbreak_status", "activation_status",
                          "id_lock_status", "sales_region", "read_time"})
        rp[k] = "";
    EXPECT_TRUE(read_read_phone_request(rp).has_value());
    json bad = rp;
    bad["battery_health"] = 93;
    EXPECT_EQ(read_read_phone_request(bad).error(), "invalid type: integer `93`, expected a string");
    bad = rp;
    bad["udid"] = nullptr;
    EXPECT_EQ(read_read_phone_request(bad).error(), "invalid type: null, expected a string");
    bad = rp;
    bad.erase("sku_id");
    EXPECT_EQ(read_read_phone_request(bad).error(), "missing field `sku_id`");
    EXPECT_EQ(read_read_phone_request(json("x")).error(),
              "invalid type: string \"x\", expected struct ReadPhoneRequest");
    EXPECT_EQ(read_read_phone_request(json(nullptr)).error(), "invalid type: null, expected struct ReadPhoneRequest");

    // Key names are exact: "pageSize" does not stand in for page_size, so page_size is reported
    // missing.
    json q = {{"keyword", ""}, {"bt", ""}, {"et", ""}, {"page", 0}, {"pageSize", 20}};
    EXPECT_EQ(read_query_inbound_record_request(q).error(), "missing field `page_size`");
    // Among bt, et, keyword, page and page_size, keyword comes first in key order. So its integer
    // is reported rather than the text in page.
    q = {{"keyword", 5}, {"bt", ""}, {"et", ""}, {"page", "1"}, {"page_size", 20}};
    EXPECT_EQ(read_query_inbound_record_request(q).error(), "invalid type: integer `5`, expected a string");
    // Negative page and page_size are read as they are, with no range check.
    q = {{"keyword", ""}, {"bt", ""}, {"et", ""}, {"page", -1}, {"page_size", -1}};
    ASSERT_TRUE(read_query_inbound_record_request(q).has_value());
    EXPECT_EQ(read_query_inbound_record_request(q)->page_size, -1);

    json dev = {{"deviceName", ""},    {"serialNumber", ""},   {"imei", ""},    {"modelNumber", ""},
                {"productType", ""},   {"productVersion", ""}, {"color", ""},   {"storage", ""},
                {"batteryHealth", 90}, {"cycleCount", 10},     {"saleArea", ""}};
    // peerPrice and salePrice are optional: absent and null both give none. deviceInfo must be an
    // object, and text there is refused as "expected struct DeviceStockInfo".
    json stock = {{"deviceId", "d"}, {"deviceInfo", dev}, {"condition", "9成新"}, {"purchaseCost", 1}};
    auto s = read_stock_request(stock);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->peerPrice.has_value());
    stock["peerPrice"] = nullptr;
    stock["salePrice"] = 7;
    s = read_stock_request(stock);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->peerPrice.has_value());
    EXPECT_EQ(s->salePrice.value_or(0), 7);
    stock.erase("purchaseCost");
    EXPECT_EQ(read_stock_request(stock).error(), "missing field `purchaseCost`");
    stock["purchaseCost"] = 1;
    stock["deviceInfo"] = "x";
    EXPECT_EQ(read_stock_request(stock).error(), "invalid type: string \"x\", expected struct DeviceStockInfo");

    EXPECT_TRUE(read_login_request(json{{"username", ""}, {"password", ""}}).has_value());
}

// The array form maps elements to fields in declared order. A short array names the expected
// count, with "element" singular for a one-field record. A long array asks for fewer elements.
// Elements are checked one by one, so in "[1]" the bad first element is reported before the short
// length. A record nested in a page is checked the same way and needs 34 elements.
TEST(ModelsApi, RecordsWrittenAsArraysOfTheirFieldValues) {
    struct Row {
        const char* what;
        std::function<std::string(const json&)> read;  // "" when it reads
        const char* doc;
        std::string error;
    };
    // Success maps to an empty string, so each row compares a single string against its expected
    // error.
    auto msg = [](auto r) { return r ? std::string() : r.error(); };
    const auto login = [&](const json& v) { return msg(read_login_request(v)); };
    const auto inbound_data = [&](const json& v) { return msg(read_inbound_response_data(v)); };
    const auto page = [&](const json& v) { return msg(read_query_inbound_record_data(v)); };
    const auto envelope = [&](const json& v) { return msg(read_query_inbound_record_response(v)); };
    const auto sms = [&](const json& v) { return msg(read_send_sms_response(v)); };
    const std::vector<Row> rows = {
        {"login", login, R"(["u","p"])", ""},
        {"login short", login, R"([])", "invalid length 0, expected struct LoginRequest with 2 elements"},
        {"login long", login, R"(["u","p","x"])", "invalid length 3, expected fewer elements in array"},
        {"login bad element first", login, R"([1])", "invalid type: integer `1`, expected a string"},
        {"one-field record", inbound_data, R"([])",
         "invalid length 0, expected struct InboundResponseData with 1 element"},
        {"page", page, R"([[],0])", ""},
        {"page short", page, R"([[]])", "invalid length 1, expected struct QueryInboundRecordData with 2 elements"},
        {"record short", page, R"([[["id"]],1])", "invalid length 1, expected struct InboundRecord with 34 elements"},
        {"envelope, null data", envelope, R"([3,null,"m"])", ""},
        {"envelope, data element needed", envelope, R"([3])",
         "invalid length 1, expected struct QueryInboundRecordResponse with 3 elements"},
        {"sms", sms, R"([0,null,""])", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(r.read(json::parse(r.doc)), r.error) << r.what;
    // An envelope read from its array form is written back as an object, with keys code, data,
    // msg.
    auto env = read_query_inbound_record_response(json::parse(R"([3,null,"m"])"));
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(write_json(*env), R"({"code":3,"data":null,"msg":"m"})");
}

// The three responses differ in what they need from data. send_sms needs the data key to be
// present but accepts any content. read_phone accepts absent or null data but refuses content that
// is not a valid record, such as {}, [], a numeric id or a text state. remove accepts both. Every
// one of them needs an i32 integer code and a text msg.
TEST(ModelsApi, EnvelopeReading) {
    struct Row {
        const char* what;
        std::string body;
        bool sms_ok, read_phone_ok, remove_ok;
    };
    const std::vector<Row> rows = {
        {"no data key", R"({"code":1,"msg":"m"})", false, true, true},
        {"data null", R"({"code":0,"msg":"m","data":null})", true, true, true},
        {"data empty object", R"({"code":0,"msg":"m","data":{}})", true, false, true},
        {"data empty array", R"({"code":0,"msg":"m","data":[]})", true, false, true},
        {"msg null", R"({"code":0,"msg":null,"data":null})", false, false, false},
        {"code text", R"({"code":"0","msg":"","data":null})", false, false, false},
        {"code float", R"({"code":0.0,"msg":"","data":null})", false, false, false},
        {"code too big", R"({"code":2147483648,"msg":"","data":null})", false, false, false},
        {"id as number", R"({"code":0,"msg":"","data":{"id":5,"state":0}})", true, false, true},
        {"state as text", R"({"code":0,"msg":"","data":{"id":"5","state":"0"}})", true, false, true},
        {"array of the field values", R"([0,null,""])", true, true, true},
        {"array, data element missing", R"([0])", false, false, false},
        {"number", R"(5)", false, false, false},
    };
    for (const auto& r : rows) {
        json v = json::parse(r.body);
        EXPECT_EQ(read_send_sms_response(v).has_value(), r.sms_ok) << r.what;
        EXPECT_EQ(read_read_phone_response(v).has_value(), r.read_phone_ok) << r.what;
        EXPECT_EQ(read_remove_response(v).has_value(), r.remove_ok) << r.what;
    }
    // expire_time is i64: text is refused, and 9223372036854775808, one above the i64 maximum, is
    // refused as a value.
    EXPECT_EQ(read_verify_data(json{{"expire_time", "7200"}, {"nick_name", "n"}, {"token", "t"}}).error(),
              "invalid type: string \"7200\", expected i64");
    EXPECT_EQ(read_verify_data(json{{"expire_time", 7200}, {"nick_name", "n"}}).error(), "missing field `token`");
    EXPECT_EQ(
        read_verify_data(json::parse(R"({"expire_time":9223372036854775808,"nick_name":"n","token":"t"})")).error(),
        "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(ModelsApi, WritersUseDeclaredOrderAndGenericDataKeepsAscendingKeys) {
    // The data member keeps keys that VerifyData lacks, namely shop_name and shop_qr. It is
    // written with keys in ascending order whatever order they were read in.
    auto v = read_verify_response(json::parse(
        R"({"msg":"ok","data":{"token":"t","shop_qr":"q","nick_name":"n","expire_time":7200,"shop_name":"s"},"code":0})"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(
        write_json(*v),
        R"({"code":0,"data":{"expire_time":7200,"nick_name":"n","shop_name":"s","shop_qr":"q","token":"t"},"msg":"ok"})");
    auto rp = read_read_phone_response(json::parse(R"({"msg":"","data":{"state":1,"id":"9"},"code":0})"));
    ASSERT_TRUE(rp.has_value());
    EXPECT_EQ(write_json(*rp), R"({"code":0,"data":{"id":"9","state":1},"msg":""})");
    auto rm = read_remove_response(json::parse(R"({"code":0,"msg":""})"));
    // A response read without data is written with "data":null.
    EXPECT_EQ(write_json(*rm), R"({"code":0,"data":null,"msg":""})");
    EXPECT_EQ(write_json(VerifyData{7200, "名字", "tok"}), R"({"expire_time":7200,"nick_name":"名字","token":"tok"})");
    // The absent optional fourth member is left out of the output entirely, not written as null.
    LoginResponse lr{true, "t", "m", std::nullopt};
    EXPECT_EQ(write_json(lr), R"({"success":true,"token":"t","message":"m"})");
    StockResponse sr{true, "入库成功", std::string("STOCK_1")};
    EXPECT_EQ(write_json(sr), R"({"success":true,"message":"入库成功","stock_id":"STOCK_1"})");

    std::vector<InboundItem> items = {{"A1", -4, 1200, 0, 0}, {"q\"\\\n\x01中", 1, -1, 2, 3}};
    EXPECT_EQ(
        write_inbound_item_list(items),
        "[{\"id\":\"A1\",\"condition\":-4,\"purchase_cost\":1200,\"market_price\":0,\"sale_price\":0},"
        "{\"id\":\"q\\\"\\\\\\n\\u0001中\",\"condition\":1,\"purchase_cost\":-1,\"market_price\":2,\"sale_price\":3}]");
    EXPECT_EQ(write_inbound_item_list({}), "[]");
}

TEST(ModelsApi, RecordListLenientEnvelope) {
    // The envelope gets code 3 and msg "m" and, unless data is discarded, a data key. A discarded
    // value here stands for "no data key".
    auto page_of = [](json data) {
        json doc = {{"code", 3}, {"msg", "m"}};
        if (!data.is_discarded()) doc["data"] = std::move(data);
        return write_json(lenient_query_inbound_record_response(doc));
    };
    // Absent or null data gives an empty page, while data that is not a complete page, such as {}
    // or a list without total, gives null. Extra keys such as page are dropped.
    EXPECT_EQ(page_of(json(json::value_t::discarded)), R"({"code":3,"data":{"list":[],"total":0},"msg":"m"})");
    EXPECT_EQ(page_of(nullptr), R"({"code":3,"data":{"list":[],"total":0},"msg":"m"})");
    EXPECT_EQ(page_of(json::object()), R"({"code":3,"data":null,"msg":"m"})");
    EXPECT_EQ(page_of(json{{"list", json::array()}}), R"({"code":3,"data":null,"msg":"m"})");
    EXPECT_EQ(page_of(json{{"list", json::array()}, {"total", 0}, {"page", 1}}),
              R"({"code":3,"data":{"list":[],"total":0},"msg":"m"})");

    // One bad record loses the whole page.
    for (auto [key, val] : std::vector<std::pair<std::string, json>>{{"id", 17},
                                                                     {"udid", nullptr},
                                                                     {"battery_health", 95},
                                                                     {"condition", json::parse("5.0")},
                                                                     {"condition", "5"},
                                                                     {"state", json::parse("2147483648")}}) {
        json bad = record();
        bad[key] = val;
        EXPECT_EQ(page_of(json{{"list", {record(), bad, record()}}, {"total", 3}}),
                  R"({"code":3,"data":null,"msg":"m"})")
            << key;
    }
    json missing = record();
    missing.erase("condition_cn");
    EXPECT_EQ(page_of(json{{"list", {record(), missing}}, {"total", 2}}), R"({"code":3,"data":null,"msg":"m"})");
    // Key case matters: "ID" does not stand in for "id", so the record lacks id.
    json renamed = record();
    renamed.erase("id");
    renamed["ID"] = "x";
    EXPECT_EQ(page_of(json{{"list", {renamed}}, {"total", 1}}), R"({"code":3,"data":null,"msg":"m"})");

    // A good record: exactly the 34 keys in table order, extra keys dropped, -5 kept.
    json extra = record();
    extra["zzz"] = 1;
    extra["product_name"] = "引号\"反斜杠\\换行\n";
    std::string out = page_of(json{{"list", {extra}}, {"total", 0}});
    // Parsing as ordered_json keeps the output's key order so it can be compared with
    // kInboundRecordKeys. "zzz" must be gone, and the escaped product_name must round-trip.
    auto parsed = nlohmann::ordered_json::parse(out);
    const auto& rec = parsed["data"]["list"][0];
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected(std::begin(intake_test::kInboundRecordKeys),
                                            std::end(intake_test::kInboundRecordKeys));
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(rec["purchase_cost"], -5);
    EXPECT_EQ(rec["product_name"], "引号\"反斜杠\\换行\n");
    EXPECT_EQ(parsed["data"]["total"], 0);

    // code and msg
    auto envelope = [](const char* text) {
        return write_json(lenient_query_inbound_record_response(json::parse(text)));
    };
    // A top-level array or object missing code and msg gets code 0 and msg "". So do a code that
    // is not an integer, such as 1.0 or "1", and a msg that is not text, such as 5.
    EXPECT_EQ(envelope("[]"), R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
    EXPECT_EQ(envelope("{}"), R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
    EXPECT_EQ(envelope(R"({"code":1.0,"msg":5})"), R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
    // 4294967297, which is 2^32+1, comes out as code 1.
    EXPECT_EQ(envelope(R"({"code":4294967297,"msg":"x"})"), R"({"code":1,"data":{"list":[],"total":0},"msg":"x"})");
    EXPECT_EQ(envelope(R"({"code":9223372036854775808})"), R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
    EXPECT_EQ(envelope(R"({"code":"1"})"), R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
}

TEST(ModelsApi, ParseRefusesDeepNesting) {
    // 128 levels read and 129 do not. Brackets inside a string do not count toward depth. Text
    // after the value is refused, while whitespace around it is accepted.
    std::string ok(128, '[');
    ok += std::string(128, ']');
    EXPECT_TRUE(json_text::read<json>(ok).has_value());
    std::string deep(129, '[');
    deep += std::string(129, ']');
    EXPECT_FALSE(json_text::read<json>(deep).has_value());
    // brackets inside strings do not count
    EXPECT_TRUE(json_text::read<json>("{\"a\":\"" + std::string(500, '[') + "\"}").has_value());
    EXPECT_FALSE(json_text::read<json>("{\"a\":1} x").has_value());
    EXPECT_TRUE(json_text::read<json>("  {\"a\":1}\n").has_value());
}
