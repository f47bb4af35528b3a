// The form POST and the seven operations against the intake service stand-in.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>

#include "build_config.hpp"
#include "intake_test_support.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "services/api_client.hpp"
#include "services/storage.hpp"

using namespace brindova;
using intake_test::HomeEnv;
using intake_test::Standin;
using nlohmann::json;

namespace {

// Every operation is a POST to this path with the operation name appended, for example kOpPath +
// "Remove".
const std::string kOpPath = "/wexlo/api/lurmo/desktop/";

ReadPhoneRequest phone() {
    ReadPhoneRequest r;
    r.udid = "00008030-001A";
    r.serial_number = "F2LXK0";
    r.read_time = "2025-03-01 10:00:00";
    return r;
}

// Every token-carrying operation, called with valid arguments; answers the display text of a failure or
// "" on success.
std::vector<std::pair<std::string, std::function<std::string()>>> token_operations() {
    // Generic so it takes each operation's own result type; it gives "" on success and the display
    // text on failure.
    auto text = [](auto r) { return r ? std::string() : r.error().display(); };
    return {
        {"ReadPhone", [=] { return text(api::read_phone(phone())); }},
        {"QueryInboundRecord",
         [=] {
             return text(api::query_inbound_record({"", "", "", 1, 20}));
         }},
        {"Inbound",
         [=] {
             // One item whose fields go out in order as id, condition, purchase_cost, market_price
             // and sale_price (see the req_list check in InboundSendsTheItemListAsCompactJson).
             return text(api::inbound({{{"A1", -4, 1200, 0, 0}}}));
         }},
        {"QueryCondition", [=] { return text(api::query_condition()); }},
        {"Remove", [=] { return text(api::remove("1,2")); }},
    };
}

class ServicesApiClient : public ::testing::Test {
protected:
    // Requests that expect an answer get a limit only a hang crosses (HomeEnv's); a test of a time-out sets
    // a short one and has the stand-in hold its answer far longer.
    void SetUp() override { home_.set("API_DEV_BASE_URL", standin_.url()); }
    // 120 seconds. The rows of CommonFailuresReadAlikeOnEverySystem restore this limit before each
    // scene, and RedirectRules restores it after its slow-body step.
    static constexpr const char* kAnswerLimit = "120";
    // The default token "tok-1" is the value RemoveSendsEncodedFormWithTokenAndNoExpect expects in
    // the posted form.
    void login(const std::string& token = "tok-1") {
        ASSERT_TRUE(save_auth(StoredLogin{token, "店员", 7200}).has_value());
    }
    // Requests recorded by standin_, one JSON entry each, with method, path, headers, body and the
    // parsed form.
    json log() { return standin_.log(); }

    HomeEnv home_;
    Standin standin_;
};

// Always returns at least one piece: "" gives {""}, "a&b" gives {"a","b"}, and "a&" gives
// {"a",""}. When no separator is left, p - start is huge, so substr takes the rest of the string.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

}  // namespace

TEST(ServicesApiSettings, BaseUrlAndTimeoutFromEnvironment) {
    HomeEnv h;
    // A fresh HomeEnv has no API_ENV, so the development URL from build_config is chosen.
    EXPECT_EQ(api::get_api_base_url(), build_config::kDevBaseUrl);  // unset API_ENV: development
    h.set("API_ENV", "prod");
    EXPECT_EQ(api::get_api_base_url(), build_config::kProdBaseUrl);
    h.set("API_PROD_BASE_URL", "");
    // Once API_PROD_BASE_URL is set, even to an empty string, it replaces the built-in production
    // URL.
    EXPECT_EQ(api::get_api_base_url(), "");  // set, even empty: used unchanged
    // API_ENV must equal "prod" exactly. Other cases, a leading space, or an empty value all fall
    // back to the development URL.
    for (const char* env : {"Prod", "PROD", " prod", ""}) {
        h.set("API_ENV", env);
        h.set("API_DEV_BASE_URL", "http://dev.example/x/");
        EXPECT_EQ(api::get_api_base_url(), "http://dev.example/x/") << env;
    }
    if (!testenv::on_windows()) {           // (Windows' environment is UTF-16: it holds no invalid UTF-8)
        h.set("API_DEV_BASE_URL", "\xff");  // not valid UTF-8: the built-in
        EXPECT_EQ(api::get_api_base_url(), build_config::kDevBaseUrl);
    }

    // A timeout must be all ASCII digits with at most one leading '+', and must fit in 64 bits.
    // Anything else gives the default of 10. The largest uint64 value is accepted, and one more is
    // refused rather than wrapped.
    const std::vector<std::pair<std::string, std::uint64_t>> rows = {{"30", 30},
                                                                     {"+30", 30},
                                                                     {"0", 0},
                                                                     {" 30", 10},
                                                                     {"30s", 10},
                                                                     {"-1", 10},
                                                                     {"1.5", 10},
                                                                     {"", 10},
                                                                     {"++1", 10},
                                                                     {"18446744073709551615", 18446744073709551615ull},
                                                                     {"18446744073709551616", 10}};
    for (const auto& [v, want] : rows) {
        h.set("API_TIMEOUT", v);
        EXPECT_EQ(api::get_timeout(), want) << "'" << v << "'";
    }
    // With no variable at all, the default is the same 10.
    h.unset("API_TIMEOUT");
    EXPECT_EQ(api::get_timeout(), 10u);
}

TEST(ServicesApiSettings, PercentEncodingAndQuotedBodies) {
    // Unreserved characters (letters, digits, "-._~") stay as they are. Every other byte becomes
    // %XX in upper-case hex, so 中 becomes its three UTF-8 bytes %E4%B8%AD.
    EXPECT_EQ(api::percent_encode("a b&c=d,中~"), "a%20b%26c%3Dd%2C%E4%B8%AD~");
    EXPECT_EQ(api::percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(api::percent_encode("+/%\n"), "%2B%2F%25%0A");
    // No pairs give an empty body with no separator. One pair gives key=value with the value
    // encoded.
    EXPECT_EQ(api::form_body({}), "");
    EXPECT_EQ(api::form_body({{"k", "v w"}}), "k=v%20w");

    // The token inside nested data is blanked, and the other fields and their order stay as they
    // were.
    EXPECT_EQ(api::quote_body(R"({"code":0,"data":{"token":"s3cret","x":1}})"),
              R"({"code":0,"data":{"token":"","x":1}})");
    // A non-string value is replaced by a quoted "", and the spaces on each side are kept.
    EXPECT_EQ(api::quote_body(R"({"token" : 12345 ,"a":"b"})"), R"({"token" : "" ,"a":"b"})");
    // An unterminated token string is still blanked, and a closing quote is supplied.
    EXPECT_EQ(api::quote_body(R"({"token":"unterminated)"), R"({"token":"")");
    std::string long_cn;
    for (int i = 0; i < 400; ++i) long_cn += "中";
    std::string cut = api::quote_body(long_cn);
    // 400 three-byte characters are cut to 300 characters, 900 bytes. A cut falling inside a
    // character would have given a byte count that is not a multiple of 3.
    EXPECT_EQ(cut.size(), 300u * 3u);  // 300 characters, none split
    EXPECT_EQ(api::quote_body("plain"), "plain");
}

// Checks the full request: method, path, form content type, no Expect header, and a body with the
// ids and the saved token.
TEST_F(ServicesApiClient, RemoveSendsEncodedFormWithTokenAndNoExpect) {
    login();
    standin_.script_op("Remove", json::array({{{"json", {{"code", 0}, {"msg", "ok"}, {"data", {{"removed", 1}}}}}}}));
    auto r = api::remove("a b&c=d,中~");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The answer comes back as a compact JSON object with keys in sorted order.
    EXPECT_EQ(write_json(*r), R"({"code":0,"data":{"removed":1},"msg":"ok"})");

    auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["path"], kOpPath + "Remove");
    EXPECT_EQ(e["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_FALSE(e["headers"].contains("expect"));
    auto pairs = split(e["body"].get<std::string>(), '&');
    // Sorted so the check does not depend on the order of the pairs in the body.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::string>{"ids=a%20b%26c%3Dd%2C%E4%B8%AD~", "token=tok-1"}));
}

// With a login saved, the forms still hold only mobile, or mobile and code, and no token. Verify
// sends an empty mobile as it is.
TEST_F(ServicesApiClient, SendSmsAndVerifyCarryNoTokenEvenWithALogin) {
    login();
    standin_.script_op("SendSms", json::array({{{"json", {{"code", 0}, {"msg", "sent"}, {"data", nullptr}}}}}));
    standin_.script_op("Verify", json::array({{{"json", {{"code", 0}, {"msg", "ok"}, {"data", nullptr}}}}}));
    ASSERT_TRUE(api::send_sms("13800000000").has_value());
    ASSERT_TRUE(api::verify("", "0000").has_value());
    auto entries = log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["form"], json({{"mobile", "13800000000"}}));
    EXPECT_EQ(entries[1]["form"], json({{"mobile", ""}, {"code", "0000"}}));
}

// Mobiles refused here: ten digits, a +86 prefix, full-width digits, a trailing space, and a
// letter. Codes refused here: a letter, five digits, three digits, full-width digits, and a
// leading space. The empty log proves none of these calls sent a request.
TEST_F(ServicesApiClient, ArgumentChecksComeFirst) {
    login();
    for (const char* mobile :
         {"1380000000", "+8613800000000", "１３８００００００００", "13800000000 ", "1380000000a"}) {
        auto r = api::send_sms(mobile);
        ASSERT_FALSE(r.has_value()) << mobile;
        EXPECT_EQ(r.error().display(), "配置错误: 手机号格式不正确") << mobile;
    }
    for (const char* code : {"12a4", "12345", "123", "１２３４", " 123"}) {
        auto r = api::verify("13800000000", code);
        ASSERT_FALSE(r.has_value()) << code;
        EXPECT_EQ(r.error().display(), "配置错误: 验证码格式不正确") << code;
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(ServicesApiClient, RefusalsBecomeApiErrorsExceptForTheRecordQuery) {
    login();
    const json refusal = {{"code", 7}, {"msg", "已存在"}, {"data", nullptr}};
    // Every token operation is given the same refusal, with code 7 and a message.
    for (const auto& [op, call] : token_operations()) {
        standin_.script_op(op, json::array({{{"json", refusal}}}));
        std::string err = call();
        // A refused record query still counts as success, so text() gives "".
        if (op == "QueryInboundRecord") {
            EXPECT_EQ(err, "");
            // Scripted again because the first call used up the one queued answer (see the two
            // answers queued for two calls in InboundSendsTheItemListAsCompactJson).
            standin_.script_op(op, json::array({{{"json", refusal}}}));
            auto r = api::query_inbound_record({"", "", "", 1, 20});
            ASSERT_TRUE(r.has_value());
            // The refusal's code and msg are kept, and data is replaced by an empty list with
            // total 0.
            EXPECT_EQ(write_json(*r), R"({"code":7,"data":{"list":[],"total":0},"msg":"已存在"})");
        } else {
            EXPECT_EQ(err, "API 返回错误: 已存在") << op;
        }
    }
    standin_.script_op("SendSms", json::array({{{"json", refusal}}}));
    EXPECT_EQ(api::send_sms("13800000000").error().display(), "API 返回错误: 已存在");
    standin_.script_op("Verify", json::array({{{"json", {{"code", 1}, {"msg", ""}, {"data", nullptr}}}}}));
    // An empty msg leaves nothing after the prefix.
    EXPECT_EQ(api::verify("13800000000", "1234").error().display(), "API 返回错误: ");
    // A SendSms refusal without a data key does not read: the raw body is reported instead of msg.
    standin_.script_op("SendSms", json::array({{{"body", R"({"code":1,"msg":"m"})"}}}));
    EXPECT_EQ(api::send_sms("13800000000").error().display(), R"(HTTP 请求错误: {"code":1,"msg":"m"})");
}

TEST_F(ServicesApiClient, NoLoginAndExpiredLoginSendNothing) {
    // With no saved login, every token operation fails with the same configuration error.
    for (const auto& [op, call] : token_operations()) EXPECT_EQ(call(), "配置错误: 未找到登录信息") << op;
    // Saved with a time 7200 seconds in the past, matching the 7200 in the login, so the next call
    // finds it expired.
    ASSERT_TRUE(save_auth_at(StoredLogin{"old", "n", 7200}, platform::unix_seconds_now() - 7200).has_value());
    ASSERT_TRUE(std::filesystem::exists(home_.login_file()));
    // The first call on an expired login reports the expiry and removes the file. The next call
    // reports a missing login. Neither call sends anything.
    EXPECT_EQ(api::query_condition().error().display(), "配置错误: 登录已过期，请重新登录");
    EXPECT_FALSE(std::filesystem::exists(home_.login_file()));
    EXPECT_EQ(api::query_condition().error().display(), "配置错误: 未找到登录信息");
    EXPECT_TRUE(log().empty());
}

TEST_F(ServicesApiClient, TimeLimits) {
    login();
    home_.set("API_TIMEOUT", "1");
    // Answers held ten minutes: cut by the one-second limit, never waited for.
    standin_.script_op("QueryCondition",
                       json::array({{{"delay_before_headers_ms", 600000}, {"json", {{"code", 0}, {"msg", ""}}}}}));
    // Measured so the test proves the one-second limit stopped the call, rather than the
    // ten-minute delay ending.
    auto t0 = std::chrono::steady_clock::now();
    auto r = api::query_condition();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(r.error().display().rfind("HTTP 请求错误: 请求失败: ", 0), 0u) << r.error().display();
    EXPECT_LT(took, std::chrono::milliseconds(120000));

    // The headers come at once but the body is held back, so the failure comes from reading the
    // answer and has a different prefix.
    standin_.script_op("QueryCondition",
                       json::array({{{"delay_after_headers_ms", 600000}, {"json", {{"code", 0}, {"msg", ""}}}}}));
    t0 = std::chrono::steady_clock::now();
    r = api::query_condition();
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("HTTP 请求错误: 读取响应失败: ", 0), 0u) << r.error().display();
    EXPECT_LT(took, std::chrono::milliseconds(120000));

    // 0 is a limit of zero seconds: an immediate time-out, nothing sent.
    standin_.reset();
    home_.set("API_TIMEOUT", "0");
    r = api::query_condition();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("HTTP 请求错误: 请求失败: ", 0), 0u);
    EXPECT_TRUE(log().empty());

    // A huge limit is clamped, not wrapped into a tiny or absent one.
    home_.set("API_TIMEOUT", "18446744073709551615");
    standin_.script_op("QueryCondition",
                       json::array({{{"delay_before_headers_ms", 300}, {"json", {{"code", 0}, {"msg", ""}}}}}));
    EXPECT_TRUE(api::query_condition().has_value());
}

// The failures an operator meets most, as the same texts on every system (the HTTP client of each system
// words them alike): no server at the address, no answer in time, an answer that is not JSON, a server
// error. Measured times are shown as N.
TEST_F(ServicesApiClient, CommonFailuresReadAlikeOnEverySystem) {
    login();
    auto digits_as_n = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (std::isdigit(static_cast<unsigned char>(text[i]))) {
                if (out.empty() || out.back() != 'N') out += 'N';
                while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    struct Row {
        const char* what;
        std::function<void()> scene;
        std::string want;  // digits shown as N
    };
    // Each scene changes only its own setting. The loop resets the base URL and the limit before
    // it runs.
    const std::vector<Row> rows = {
        {"refused connection", [&] { home_.set("API_DEV_BASE_URL", "http://127.0.0.1:1"); },
         "HTTP 请求错误: 请求失败: Failed to connect to N.N.N.N port N after N ms: Couldn't connect to server"},
        {"time-out",
         [&] {
             home_.set("API_TIMEOUT", "1");
             standin_.script_op(
                 "QueryCondition",
                 json::array({{{"delay_before_headers_ms", 600000}, {"json", {{"code", 0}, {"msg", ""}}}}}));
         },
         "HTTP 请求错误: 请求失败: Operation timed out after N milliseconds with N bytes received"},
        {"not JSON",
         [&] {
             standin_.script_op("QueryCondition", json::array({{{"body", "Service Unavailable"}}}));
         },
         "HTTP 请求错误: Service Unavailable"},
        {"HTTP 500",
         [&] {
             standin_.script_op("QueryCondition", json::array({{{"status", 500}, {"body", "Internal Server Error"}}}));
         },
         "HTTP 请求错误: 请求失败: " + digits_as_n(standin_.url()) +
             "/wexlo/api/lurmo/desktop/QueryCondition: "
             "status code N"},
    };
    for (const auto& row : rows) {
        // The reset keeps the unreachable URL and the one-second limit of earlier rows from
        // leaking into later ones.
        home_.set("API_DEV_BASE_URL", standin_.url());
        home_.set("API_TIMEOUT", kAnswerLimit);
        row.scene();
        auto r = api::query_condition();
        ASSERT_FALSE(r.has_value()) << row.what;
        EXPECT_EQ(digits_as_n(r.error().display()), row.want) << row.what << ": " << r.error().display();
    }
}

TEST_F(ServicesApiClient, RedirectRules) {
    login();
    const json ok = {{"code", 0}, {"msg", "ok"}, {"data", nullptr}};
    // 307: returned as the answer, not followed.
    standin_.script_op("Remove", json::array({{{"status", 307}, {"redirect_to", "/elsewhere"}, {"body", "moved"}}}));
    auto r = api::remove("1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "API 返回错误: HTTP 307: moved");
    EXPECT_EQ(log().size(), 1u);

    // 302: a GET without the form or the token.
    standin_.reset();
    // A redirect without a status is the 302 case. The second logged request is a GET with no body
    // and no content type, so neither the form nor the token goes along.
    standin_.script_op("Remove", json::array({{{"redirect_to", "/target"}}}));
    standin_.script_path("/target", json::array({{{"json", ok}}}));
    ASSERT_TRUE(api::remove("1").has_value());
    auto entries = log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["method"], "GET");
    EXPECT_EQ(entries[1]["path"], "/target");
    EXPECT_EQ(entries[1]["body"], "");
    EXPECT_FALSE(entries[1]["headers"].contains("content-type"));

    // After a redirect the request is a GET, so a 307 or 308 is followed too (still without the form).
    for (int code : {307, 308}) {
        standin_.reset();
        standin_.script_op("Remove", json::array({{{"redirect_to", "/step"}}}));
        standin_.script_path("/step", json::array({{{"status", code}, {"redirect_to", "/target"}}}));
        standin_.script_path("/target", json::array({{{"json", ok}}}));
        auto rr = api::remove("1");
        EXPECT_TRUE(rr.has_value()) << code << " " << rr.error().display();
        entries = log();
        // Three requests: the POST, the GET to /step, and the GET to /target.
        ASSERT_EQ(entries.size(), 3u) << code;
        EXPECT_EQ(entries[2]["method"], "GET");
        EXPECT_EQ(entries[2]["path"], "/target");
        EXPECT_EQ(entries[2]["body"], "");
    }

    // A redirect's body is not waited for.
    standin_.reset();
    // A 300-second limit, so the only thing that could end the call quickly is not waiting for the
    // 600-second redirect body.
    home_.set("API_TIMEOUT", "300");
    standin_.script_op(
        "Remove", json::array({{{"redirect_to", "/target"}, {"delay_after_headers_ms", 600000}, {"body", "slow"}}}));
    standin_.script_path("/target", json::array({{{"json", ok}}}));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(api::remove("1").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120000));  // the body takes 10 min
    home_.set("API_TIMEOUT", kAnswerLimit);

    // A 3xx without Location is the answer.
    standin_.reset();
    // Without redirect_to, the 302 is returned as it is, status and body included.
    standin_.script_op("Remove", json::array({{{"status", 302}, {"body", "no location"}}}));
    EXPECT_EQ(api::remove("1").error().display(), "API 返回错误: HTTP 302: no location");

    // Four chained redirects are followed; a fifth fails.
    for (int hops : {4, 5}) {
        standin_.reset();
        standin_.script_op("Remove", json::array({{{"redirect_to", "/hop1"}}}));
        // Adds hops 1 to hops-1 in the chain; the last hop answers ok.
        for (int i = 1; i < hops; ++i)
            standin_.script_path("/hop" + std::to_string(i),
                                 json::array({{{"redirect_to", "/hop" + std::to_string(i + 1)}}}));
        standin_.script_path("/hop" + std::to_string(hops), json::array({{{"json", ok}}}));
        auto rr = api::remove("1");
        if (hops == 4) {
            EXPECT_TRUE(rr.has_value()) << rr.error().display();
        } else {
            ASSERT_FALSE(rr.has_value());
            EXPECT_EQ(rr.error().display().rfind("HTTP 请求错误: 请求失败: ", 0), 0u) << rr.error().display();
            // For hops == 5 there are five redirects: Remove and /hop1 to /hop4. Five requests are
            // logged, and /hop5 is never asked.
            EXPECT_EQ(log().size(), 5u);
        }
    }

    // 404 after a redirect names the final URL and the first.
    standin_.reset();
    standin_.script_op("Remove", json::array({{{"redirect_to", "/gone"}}}));
    // The JSON body of this 404 is not read. The error names only the URLs and the status.
    standin_.script_path("/gone", json::array({{{"status", 404}, {"json", {{"code", 404}}}}}));
    EXPECT_EQ(api::remove("1").error().display(), "HTTP 请求错误: 请求失败: " + standin_.url() +
                                                      "/gone: status code 404 (redirected from " + standin_.url() +
                                                      kOpPath + "Remove)");
}

TEST_F(ServicesApiClient, StatusesBodiesAndUrls) {
    login();
    // A 404 with a JSON body is a request failure that quotes the URL, not the body's msg.
    standin_.script_op("QueryCondition", json::array({{{"status", 404}, {"json", {{"code", 404}, {"msg", "x"}}}}}));
    EXPECT_EQ(api::query_condition().error().display(),
              "HTTP 请求错误: 请求失败: " + standin_.url() + kOpPath + "QueryCondition: status code 404");

    standin_.script_op("QueryCondition", json::array({{{"body", ""}}}));
    // An empty body gives the prefix with nothing quoted.
    EXPECT_EQ(api::query_condition().error().display(), "HTTP 请求错误: ");
    standin_.script_op("QueryCondition",
                       json::array({{{"body", "<html>oops</html>"}, {"headers", {{"Content-Type", "text/html"}}}}}));
    EXPECT_EQ(api::query_condition().error().display(), "HTTP 请求错误: <html>oops</html>");

    // A body quoted in an error text: token blanked, at most 300 characters.
    std::string big = R"({"code":"0","token":"s3cret-token","pad":")" + std::string(1000, 'x') + "\"}";
    standin_.script_op("QueryCondition", json::array({{{"body", big}}}));
    std::string shown = api::query_condition().error().display();
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    EXPECT_EQ(shown, "HTTP 请求错误: " + api::quote_body(big));
    EXPECT_EQ(platform::utf8::count_code_points(api::quote_body(big)), 300u);

    // gzip answers are decompressed (not by wine's WinHTTP, which leaves them as they came; Windows' own
    // decompresses them); invalid UTF-8 becomes U+FFFD.
    if (!testenv::on_windows()) {
        standin_.script_op(
            "QueryCondition",
            json::array(
                {{{"gzip", true}, {"json", {{"code", 0}, {"msg", "压缩"}, {"data", {{"condition", {{"7", "x"}}}}}}}}}));
        auto gz = api::query_condition();
        ASSERT_TRUE(gz.has_value()) << gz.error().display();
        EXPECT_EQ(write_json(*gz), R"({"code":0,"data":{"condition":{"7":"x"}},"msg":"压缩"})");
    }
    standin_.script_op("QueryCondition",
                       json::array({{{"body_base64", "eyJjb2RlIjowLCJtc2ciOiL/In0="}}}));  // {"code":0,"msg":"\xff"}
    auto r = api::query_condition();
    ASSERT_TRUE(r.has_value());
    // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(r->msg, "\xEF\xBF\xBD");

    // A body over 10 MiB is a read failure.
    std::string huge = "{\"code\":0,\"msg\":\"" + std::string(10 * 1024 * 1024 + 10, 'a') + "\"}";
    standin_.script_op("QueryCondition", json::array({{{"body", huge}}}));
    EXPECT_EQ(api::query_condition().error().display().rfind("HTTP 请求错误: 读取响应失败: ", 0), 0u);

    // Deeply nested JSON is refused as unreadable.
    standin_.script_op("QueryCondition", json::array({{{"body", std::string(200, '[') + std::string(200, ']')}}}));
    EXPECT_EQ(api::query_condition().error().kind(), AppError::Kind::Http);

    // Base URL with a path and trailing slashes.
    standin_.reset();
    // The trailing slashes are dropped and the "/prefix" path is kept in front of kOpPath.
    home_.set("API_DEV_BASE_URL", standin_.url() + "/prefix//");
    standin_.script_op("QueryCondition", json::array({{{"json", {{"code", 0}, {"msg", ""}}}}}));
    ASSERT_TRUE(api::query_condition().has_value());
    EXPECT_EQ(log()[0]["path"], "/prefix" + kOpPath + "QueryCondition");

    // An empty production URL is used as it is, and the client rejects it.
    home_.set("API_ENV", "prod");
    // Empty, and used as it is (see BaseUrlAndTimeoutFromEnvironment). The failure comes from the
    // request itself, not from the settings.
    home_.set("API_PROD_BASE_URL", "");
    EXPECT_EQ(api::query_condition().error().display().rfind("HTTP 请求错误: 请求失败: ", 0), 0u);
}

TEST_F(ServicesApiClient, RecordQueryEnvelopeIsLenient) {
    login();
    // Every query sends page 0 and page size -1, which the form checks below read back as text.
    auto query = [&](json answer) {
        standin_.script_op("QueryInboundRecord", json::array({answer}));
        auto r = api::query_inbound_record({"关键 词", "", "", 0, -1});
        return r ? write_json(*r) : r.error().display();
    };
    // A top-level array still succeeds, reading as code 0, an empty msg and an empty list with
    // total 0.
    EXPECT_EQ(query({{"json", json::array()}}), R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
    // The non-integer code 1.0 reads back as code 0 with data null, and msg is kept.
    EXPECT_EQ(query({{"body", R"({"code":1.0,"msg":"m","data":{"list":[{}],"total":1}})"}}),
              R"({"code":0,"data":null,"msg":"m"})");
    EXPECT_EQ(query({{"body", "not json"}}), "HTTP 请求错误: not json");
    // The form of the last logged request holds the keyword with its space undecoded, and page
    // numbers as decimal text.
    auto form = log().back()["form"];
    EXPECT_EQ(form["keyword"], "关键 词");
    EXPECT_EQ(form["page"], "0");
    EXPECT_EQ(form["page_size"], "-1");
    EXPECT_EQ(form["bt"], "");
}

TEST_F(ServicesApiClient, InboundSendsTheItemListAsCompactJson) {
    login();
    standin_.script_op("Inbound", json::array({{{"json", {{"code", 0}, {"msg", ""}, {"data", {{"suc_total", 1}}}}}},
                                               {{"json", {{"code", 0}, {"msg", ""}, {"data", {{"suc_total", 0}}}}}}}));
    auto r = api::inbound({{{"A1", -4, 1200, 0, 0}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(write_json(*r), R"({"code":0,"data":{"suc_total":1},"msg":""})");
    // An empty item list is sent as "[]".
    ASSERT_TRUE(api::inbound({}).has_value());
    auto entries = log();
    EXPECT_EQ(entries[0]["form"]["req_list"],
              R"([{"id":"A1","condition":-4,"purchase_cost":1200,"market_price":0,"sale_price":0}])");
    EXPECT_EQ(entries[1]["form"]["req_list"], "[]");
}

TEST_F(ServicesApiClient, ProxyVariablesAreIgnored) {
    login();
    // Every proxy variable points at a closed port, so only a client that ignores them can
    // succeed.
    for (const char* k : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        home_.set(k, "http://127.0.0.1:1");
    standin_.script_op("QueryCondition", json::array({{{"json", {{"code", 0}, {"msg", ""}}}}}));
    auto r = api::query_condition();
    EXPECT_TRUE(r.has_value()) << r.error().display();
}

TEST(ServicesApiTls, SelfSignedServerIsRefused) {
    if (testenv::on_windows()) GTEST_SKIP() << "the test certificates are made by this machine's openssl (Python)";
    HomeEnv home;
    const std::string& ca = intake_test::test_ca_dir();
    Standin tls({"--mode", "scripted", "--tls-cert", ca + "/selfsigned.crt", "--tls-key", ca + "/selfsigned.key"});
    ASSERT_TRUE(save_auth(StoredLogin{"tok", "n", 7200}).has_value());
    home.set("API_DEV_BASE_URL", tls.tls_url());
    tls.script_op("QueryCondition", json::array({{{"json", {{"code", 0}, {"msg", ""}}}}}));
    auto r = api::query_condition();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("HTTP 请求错误: 请求失败: ", 0), 0u) << r.error().display();
    // Nothing is logged because the refused certificate stops the call before any request arrives.
    EXPECT_TRUE(tls.log().empty());
}

TEST(ServicesApiLocal, MockAnswers) {
    EXPECT_EQ(
        write_json(api::login_mock()),
        R"({"success":true,"token":"mock_token_abc123","message":"登录成功","user_info":{"id":"12345","username":"admin","display_name":"管理员"}})");
    // The length of "mock_token_abc123".
    EXPECT_EQ(api::login_mock().token.size(), 17u);
    // The stock id is "STOCK_" followed by the seconds passed in.
    EXPECT_EQ(write_json(api::submit_stock_mock_at(1700000000)),
              R"({"success":true,"message":"入库成功","stock_id":"STOCK_1700000000"})");
}
