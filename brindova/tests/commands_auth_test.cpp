// Login commands end to end: command harness → dispatcher → intake client → stand-in, and the login file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "intake_test_support.hpp"
#include "services/storage.hpp"
#if !defined(_WIN32)
#include "support/login_test_support.hpp"
#endif

using namespace brindova;
using intake_test::harness_call;
using intake_test::HomeEnv;
using intake_test::Standin;
using nlohmann::json;
using test_support::read_text;

namespace {

// Each test gets its own HomeEnv and Standin. SetUp points API_DEV_BASE_URL at the Standin, so
// every intake request the commands make lands in its log. The test is skipped when the build has
// no command harness.
class CommandsAuth : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(BRINDOVA_HARNESS).empty()) GTEST_SKIP() << "no command harness in this build";
        home_.set("API_DEV_BASE_URL", standin_.url());
    }
    // Queues one scripted answer for the Verify operation: an array of one entry whose "json"
    // member is the body. Each verify_login call consumes one entry.
    void script_verify(const json& answer) { standin_.script_op("Verify", json::array({{{"json", answer}}})); }
    // An existing login file holding a plain token.
    std::string existing_login() {
        std::filesystem::create_directories(home_.dir.path() + "/.orvanel");
        // The returned text is what the failure tests compare the login file against, byte for
        // byte.
        std::string text = write_auth_storage(AuthStorage{"old-plain-token", "旧", 7200, 1700000000});
        std::ofstream(home_.login_file(), std::ios::binary) << text;
        return text;
    }

    // HomeEnv is declared first, so it is built before the Standin and destroyed after it.
    HomeEnv home_;
    Standin standin_;
};

}  // namespace

TEST_F(CommandsAuth, VerifyLoginSavesTheLoginAndAnswersDataWhole) {
    script_verify({{"code", 0},
                   {"msg", "登录成功"},
                   {"data",
                    {{"token", "tok-secret-123"},
                     {"shop_qr", "http://x/qr.png"},
                     {"nick_name", "店员0000"},
                     {"expire_time", 7200},
                     {"shop_name", "门店"}}}});
    // harness_call runs one command with its JSON arguments. ok is false on a failure, and out
    // holds either the answer or the error text.
    auto r = harness_call("verify_login", R"({"mobile":"13800000000","code":"1234"})");
    ASSERT_TRUE(r.ok) << r.out;
    // The answer's keys come out sorted (code, data, msg) although the script gave code, msg,
    // data. The data object is passed on with all five fields, shop_qr and shop_name included.
    EXPECT_EQ(
        r.out,
        R"({"code":0,"data":{"expire_time":7200,"nick_name":"店员0000","shop_name":"门店","shop_qr":"http://x/qr.png","token":"tok-secret-123"},"msg":"登录成功"})");
    // The file was written before the answer: it is there, holds the four keys and not the plain token.
    std::string file = read_text(home_.login_file());
    // The token is not stored as plain text, yet get_auth_status below hands it back unchanged, so
    // the program can turn the stored form back into the token.
    EXPECT_EQ(file.find("tok-secret-123"), std::string::npos);
    auto stored = json::parse(file);
    // Only four keys are kept; the extra shop fields of the answer are dropped.
    EXPECT_EQ(stored.size(), 4u);
    EXPECT_FALSE(stored.contains("shop_qr"));
    // The status answer has three keys, the token among them, read back from the file just
    // written.
    auto status = harness_call("get_auth_status", "{}");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.out, R"({"expire_time":7200,"nick_name":"店员0000","token":"tok-secret-123"})");
    // The first logged request's form holds just the two arguments: with no login yet, no token
    // entry is added.
    auto form = standin_.log()[0]["form"];
    EXPECT_EQ(form, json({{"mobile", "13800000000"}, {"code", "1234"}}));  // no token pair
}

// Whatever the server answers, an existing login file must keep its exact bytes whenever
// verify_login does not save a new login.
TEST_F(CommandsAuth, VerifyLoginLeavesAnExistingLoginUntouchedOnFailure) {
    const std::string before = existing_login();
    struct Row {
        const char* what;
        json answer;
        bool ok;
        std::string out;
    };
    // Refusals (non-zero code) become failures carrying the server's msg. A missing token fails
    // parsing, and so does a text expire_time, since "7200" is not coerced to a number. A null or
    // absent data succeeds, is answered with data null, and saves nothing.
    const std::vector<Row> rows = {
        {"refusal", {{"code", 1002}, {"msg", "验证码错误"}, {"data", nullptr}}, false, "API 返回错误: 验证码错误"},
        {"data without token",
         {{"code", 0}, {"msg", "ok"}, {"data", {{"nick_name", "n"}, {"expire_time", 1}}}},
         false,
         "解析登录数据失败: missing field `token`"},
        {"expire_time as text",
         {{"code", 0}, {"msg", "ok"}, {"data", {{"nick_name", "n"}, {"expire_time", "7200"}, {"token", "t"}}}},
         false,
         "解析登录数据失败: invalid type: string \"7200\", expected i64"},
        {"data null", {{"code", 0}, {"msg", "ok"}, {"data", nullptr}}, true, R"({"code":0,"data":null,"msg":"ok"})"},
        {"data absent", {{"code", 0}, {"msg", "ok"}}, true, R"({"code":0,"data":null,"msg":"ok"})"},
    };
    for (const auto& row : rows) {
        script_verify(row.answer);
        auto r = harness_call("verify_login", R"({"mobile":"13800000000","code":"1234"})");
        EXPECT_EQ(r.ok, row.ok) << row.what;
        EXPECT_EQ(r.out, row.out) << row.what;
        EXPECT_EQ(read_text(home_.login_file()), before) << row.what;
    }

    // The login cannot be saved (the per-user key folder cannot be made): a failure, and the old file stays.
    // (On Windows the system's data protection needs no key folder.)
    if (testenv::on_windows()) return;
    // A plain file takes the name data/brindova under the test home, so the key folder cannot be
    // created there and the save fails after the server has answered.
    std::filesystem::create_directories(home_.dir.path() + "/data");
    std::ofstream(home_.dir.path() + "/data/brindova") << "not a folder";
    script_verify({{"code", 0}, {"msg", "ok"}, {"data", {{"nick_name", "n"}, {"expire_time", 7200}, {"token", "t"}}}});
    auto r = harness_call("verify_login", R"({"mobile":"13800000000","code":"1234"})");
    EXPECT_FALSE(r.ok);
    // Only the prefix is fixed; the rest is the operating system's reason.
    EXPECT_EQ(r.out.rfind("保存登录信息失败: IO 错误: ", 0), 0u) << r.out;
    EXPECT_EQ(read_text(home_.login_file()), before);
}

// Argument checks run before configuration, login or network. Here there is no base URL and no
// login file, yet each row fails with its own argument error.
TEST_F(CommandsAuth, ArgumentChecksBeforeAnythingElse) {
    home_.unset("API_DEV_BASE_URL");  // no API_* at all, no login file
    struct Row {
        const char* command;
        const char* args;
        std::string out;
    };
    // Codes with a letter or with full-width digits are refused, and so are a ten-digit mobile, a
    // +86 prefix and full-width digits in the mobile. A missing key is named in the error, a
    // number is not taken for a string, and login's request needs a password.
    const std::vector<Row> rows = {
        {"verify_login", R"({"mobile":"13800000000","code":"12a4"})", "配置错误: 验证码格式不正确"},
        {"verify_login", R"({"mobile":"13800000000","code":"１２３４"})", "配置错误: 验证码格式不正确"},
        {"send_sms_code", R"({"mobile":"1380000000"})", "配置错误: 手机号格式不正确"},
        {"send_sms_code", R"({"mobile":"+8613800000000"})", "配置错误: 手机号格式不正确"},
        {"send_sms_code", R"({"mobile":"１３８０００００００"})", "配置错误: 手机号格式不正确"},
        {"verify_login", R"({})",
         "invalid args `mobile` for command `verify_login`: command verify_login missing required key mobile"},
        {"verify_login", R"({"mobile":"1"})",
         "invalid args `code` for command `verify_login`: command verify_login missing required key code"},
        {"send_sms_code", R"({"mobile":13800000000})",
         "invalid args `mobile` for command `send_sms_code`: invalid type: integer `13800000000`, expected a string"},
        {"login", R"({"request":{"username":"a"}})",
         "invalid args `request` for command `login`: missing field `password`"},
    };
    for (const auto& row : rows) {
        auto r = harness_call(row.command, row.args);
        EXPECT_FALSE(r.ok) << row.command << " " << row.args;
        EXPECT_EQ(r.out, row.out) << row.command << " " << row.args;
    }
    // No row reached the server, and none created a login file.
    EXPECT_TRUE(standin_.log().empty());
    EXPECT_FALSE(std::filesystem::exists(home_.login_file()));
}

// With no login file, get_auth_status answers null. Logout succeeds twice in a row, the second
// time with nothing to delete.
TEST_F(CommandsAuth, StatusLogoutAndLocalLogin) {
    EXPECT_EQ(harness_call("get_auth_status", "{}").out, "null");
    ASSERT_TRUE(save_auth(StoredLogin{"tok", "n", 7200}).has_value());
    EXPECT_EQ(harness_call("get_auth_status", "{}").out, R"({"expire_time":7200,"nick_name":"n","token":"tok"})");
    for (int i = 0; i < 2; ++i) {
        auto r = harness_call("logout", "{}");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, "null");
    }
    EXPECT_FALSE(std::filesystem::exists(home_.login_file()));
    EXPECT_EQ(harness_call("get_auth_status", "{}").out, "null");

    // An expired login reads as none and is deleted.
    ASSERT_TRUE(save_auth_at(StoredLogin{"tok", "n", 10}, 1000).has_value());
    // Saved at time 1000 with a lifetime of 10, the login ended at 1010, long before now, so
    // reading it both answers null and removes the file.
    EXPECT_EQ(harness_call("get_auth_status", "{}").out, "null");
    EXPECT_FALSE(std::filesystem::exists(home_.login_file()));

    // The login command answers a fixed success even for empty credentials. It writes no login
    // file and sends no request.
    auto r = harness_call("login", R"({"request":{"username":"","password":""}})");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(
        r.out,
        R"({"success":true,"token":"mock_token_abc123","message":"登录成功","user_info":{"id":"12345","username":"admin","display_name":"管理员"}})");
    EXPECT_FALSE(std::filesystem::exists(home_.login_file()));
    EXPECT_TRUE(standin_.log().empty());
}

// A second, stateful Standin expects the SMS code 4321, and API_DEV_BASE_URL is repointed to it
// for this test only.
TEST_F(CommandsAuth, SmsThenLoginAgainstTheStatefulStandin) {
    Standin stateful({"--mode", "stateful", "--sms-code", "4321"});
    home_.set("API_DEV_BASE_URL", stateful.url());
    auto sms = harness_call("send_sms_code", R"({"mobile":"13800001234"})");
    ASSERT_TRUE(sms.ok) << sms.out;
    EXPECT_EQ(sms.out, R"({"code":0,"data":null,"msg":"验证码已发送"})");
    auto bad = harness_call("verify_login", R"({"mobile":"13800001234","code":"0000"})");
    EXPECT_EQ(bad.out, "API 返回错误: 验证码错误");
    auto ok = harness_call("verify_login", R"({"mobile":"13800001234","code":"4321"})");
    ASSERT_TRUE(ok.ok) << ok.out;
    auto data = json::parse(ok.out)["data"];
    auto status = json::parse(harness_call("get_auth_status", "{}").out);
    // The token the status reports is the one the successful verify answered.
    EXPECT_EQ(status["token"], data["token"]);
    // The stored token now carries the record commands.
    auto cond = harness_call("query_condition", "{}");
    ASSERT_TRUE(cond.ok) << cond.out;
    // query_condition succeeds only because the saved token is sent with it. The condition table
    // maps the key "-4" to its label.
    EXPECT_EQ(json::parse(cond.out)["data"]["condition"]["-4"], "9成新");
}

#if defined(_WIN32)
TEST_F(CommandsAuth, AReadOnlyHomeKeepsTheLogin) {
    GTEST_SKIP() << "POSIX only: a read-only mount seen by a forked child";
}
#else
// The login and a scripted successful Verify are set up before the home folder is snapshotted, so
// the snapshot holds the login file.
TEST_F(CommandsAuth, AReadOnlyHomeKeepsTheLogin) {
    ASSERT_TRUE(save_auth(StoredLogin{"tok-ro", "店员0000", 7200}).has_value());
    script_verify({{"code", 0}, {"msg", "ok"}, {"data", {{"nick_name", "n"}, {"expire_time", 7200}, {"token", "t2"}}}});
    const auto before = logintest::snapshot(home_.dir.path());
    // The commands run in a process that sees the home folder mounted read-only.
    const std::string got = logintest::run_in_child(
        [&]() -> std::string {
            // An empty reason means the read-only view was made. Otherwise the child reports why,
            // and the test is skipped below.
            if (auto why = logintest::make_read_only_view(home_.dir.path()); !why.empty()) return "unavailable: " + why;
            std::string out;
            // Order matters: a status read, then a verify whose save must fail, then a logout
            // whose delete must fail, then a second status read showing the old login survived.
            for (auto [command, args] : {std::pair{"get_auth_status", "{}"},
                                         {"verify_login", R"({"mobile":"13800000000","code":"1234"})"},
                                         {"logout", "{}"},
                                         {"get_auth_status", "{}"}}) {
                auto r = harness_call(command, args);
                out += std::string(command) + (r.ok ? " ok: " : " failed: ") + r.out + "\n";
            }
            return out;
        },
        std::chrono::seconds(120));
    // A child that could not get a read-only view skips the test rather than failing it.
    if (got.rfind("unavailable: ", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got,
              "get_auth_status ok: {\"expire_time\":7200,\"nick_name\":\"店员0000\",\"token\":\"tok-ro\"}\n"
              "verify_login failed: 保存登录信息失败: IO 错误: Read-only file system (os error 30)\n"
              "logout failed: IO 错误: Read-only file system (os error 30)\n"
              "get_auth_status ok: {\"expire_time\":7200,\"nick_name\":\"店员0000\",\"token\":\"tok-ro\"}\n");
    EXPECT_EQ(logintest::snapshot(home_.dir.path()), before);
    // Verify still reaches the server before the save fails, so exactly one request is logged.
    EXPECT_EQ(standin_.log().size(), 1u);  // the one Verify; its login could not be kept
}
#endif
