// Bad answers from the intake service: read whole, refused with a clear error, and no secret quoted.
#include <gtest/gtest.h>

#include "intake_test_support.hpp"
#include "platform/base64.hpp"
#include "services/api_client.hpp"
#include "services/storage.hpp"

using namespace brindova;
using intake_test::HomeEnv;
using intake_test::Standin;
using nlohmann::json;

namespace {

// Each test here talks to standin_ through the dev base URL and holds a saved login whose token is
// kToken. Any failure text that quotes a body can therefore be searched for that token.
class ServicesApiBadAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        home_.set("API_DEV_BASE_URL", standin_.url());
        ASSERT_TRUE(save_auth(StoredLogin{kToken, "店员", 7200}).has_value());
    }
    // Scripts one answer for the next Remove call, then calls api::remove. It returns "ok " plus
    // the compact JSON on success, or the display text on failure, so every case is a single
    // string comparison.
    std::string remove_with(const json& answer) {
        standin_.script_op("Remove", json::array({answer}));
        auto r = api::remove("1");
        return r ? "ok " + write_json(*r) : r.error().display();
    }
    // The '+', '/' and '=' make the token change under percent-encoding, so a form echo shows it
    // differently from a plain echo. The tests search for the part "s3cret", which survives in
    // both forms.
    static constexpr const char* kToken = "TOK+/=s3cret";
    HomeEnv home_;
    Standin standin_;
};

}  // namespace

TEST_F(ServicesApiBadAnswers, AnswersAreReadWholeAndBounded) {
    const std::string ok = R"({"code":0,"msg":"ok","data":null})";
    struct Case {
        const char* name;
        json answer;
        std::string want;
    };
    std::string many = "{\"code\":0,\"msg\":\"\",\"data\":[";
    // Builds 600000 empty objects, with a comma only before the second and later ones: i=0 adds
    // "{}", i=1 adds ",{}".
    for (int i = 0; i < 600000; ++i) many += i ? ",{}" : "{}";
    many += "]}";
    // Well-formed JSON nested 100000 arrays deep: all opening brackets first, then all closing
    // ones.
    const std::string deep =
        "{\"code\":0,\"msg\":\"\",\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Every case but the plain one is refused with the "HTTP 请求错误: " prefix and the body quoted.
    // The NUL and byte-order-mark bodies are quoted whole, bytes included. The two long ASCII
    // bodies are cut to their first 300 bytes, which for ASCII are 300 characters.
    const Case cases[] = {
        {"a refusal after a NUL",
         {{"body_base64", platform::base64::encode(ok + std::string(1, '\0') + R"({"code":1,"msg":"refused"})")}},
         "HTTP 请求错误: " + ok + std::string(1, '\0') + R"({"code":1,"msg":"refused"})"},
        {"a byte-order mark",
         {{"body_base64", platform::base64::encode("\xEF\xBB\xBF" + ok)}},
         "HTTP 请求错误: \xEF\xBB\xBF" + ok},
        {"100 000 levels", {{"body", deep}}, "HTTP 请求错误: " + deep.substr(0, 300)},
        {"too many values", {{"body", many}}, "HTTP 请求错误: " + many.substr(0, 300)},
        // (WinHTTP hands on no body after a 101.)
        {"status 101",
         {{"status", 101}, {"body", "switched"}, {"close", true}},
         testenv::on_windows() ? "API 返回错误: HTTP 101: " : "API 返回错误: HTTP 101: switched"},
        {"plain answer", {{"body", ok}}, R"(ok {"code":0,"data":null,"msg":"ok"})"},
    };
    // The case name labels a failing comparison.
    for (const auto& c : cases) EXPECT_EQ(remove_with(c.answer), c.want) << c.name;
}

// A "token" value is replaced by "" whatever its JSON type, under an escaped key, at any depth,
// and in echoed text.
TEST_F(ServicesApiBadAnswers, TokensAreBlankedWhateverTheirForm) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string want;  // the quoted body
    };
    const Case cases[] = {
        {"array value", 200, R"({"code":"x", "token" : ["a","b"] ,"msg":"m"})",
         R"({"code":"x", "token" : "" ,"msg":"m"})"},
        {"object value", 200, R"({"code":"x","token":{"v":"TOKVAL"}})", R"({"code":"x","token":""})"},
        {"escaped key", 200, R"({"code":"x","to\u006ben":"ABC"})", R"({"code":"x","to\u006ben":""})"},
        {"nested", 200, R"({"code":"x","data":[{"token":7}]})", R"({"code":"x","data":[{"token":""}]})"},
        {"echoed form", 200, "<html>bad request: ids=1&token=TOK%2B%2F%3Ds3cret</html>",
         "<html>bad request: ids=1&token=</html>"},
        {"echoed form, lower-case escapes", 200, "token=TOK%2b%2f%3ds3cret;", "token=;"},
        {"echoed plain", 307, "your token TOK+/=s3cret is bad", "your token  is bad"},
    };
    for (const auto& c : cases) {
        // Each case scripts its own status, so the 307 case shows that bodies of non-200 answers
        // are blanked too.
        standin_.script_op("Remove", json::array({{{"status", c.status}, {"body", c.body}}}));
        auto r = api::remove("1");
        ASSERT_FALSE(r) << c.name;
        std::string shown = r.error().display();
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.name << ": " << shown;
        EXPECT_EQ(shown.find("TOKVAL"), std::string::npos) << c.name << ": " << shown;
        // Drops the error-kind prefix up to the first ": ". A 307 answer is additionally prefixed
        // with "HTTP 307: ", as RedirectRules also shows.
        EXPECT_EQ(shown.substr(shown.find(": ") + 2), c.status == 200 ? c.want : "HTTP 307: " + c.want) << c.name;
    }
}
