/*
 * Tests the login storage. save_auth_at writes a fixed JSON layout under the fixture's home
 * folder, with private permission bits and the token kept sealed rather than in the clear.
 * load_auth_at reads the file back against a clock value the caller gives, and deletes the file
 * once the login has expired. Malformed files come back as Json errors and stay on disk. Each test
 * points the home folder at a fresh temporary folder first, so the token file, its folder and the
 * key folder always start out absent.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "services/storage.hpp"
#include "support/core_test_support.hpp"

using namespace brindova;

namespace {

class ServicesStorage : public ::testing::Test {
protected:
    // The home folder is redirected before every test, so the token file is created under dir_, at
    // the path file() builds.
    void SetUp() override { testenv::use_home(dir_.path()); }
    std::string file() const { return dir_.path() + "/.orvanel/auth_token.json"; }
    // The entry's permission bits (0600 / 0700 for a private entry on Windows).
    static unsigned mode_of(const std::string& p) {
        // A missing entry yields 01000, which is outside 0777, so it can never pass a check for
        // 0600 or 0700.
        auto info = platform::file_info(p);
        return info ? info->permissions & 0777 : 01000;
    }
    coretest::TempDir dir_;
};

}  // namespace

TEST_F(ServicesStorage, SaveWritesExactBytesPrivatelyAndProtectsToken) {
    const std::string token = "tok-SECRET-1234567890";
    // login_time is passed in so the expiry arithmetic is fixed. The nick name mixes CJK text with
    // quotes to exercise escaping.
    ASSERT_TRUE(save_auth_at({token, "张三 \"QA\"", 7200}, 1760000000));
    std::string text = test_support::read_text(file());
    // The stored token is not the plain token, so the expected text is built from the token read
    // back from the file.
    auto rec = read_auth_storage(text);
    ASSERT_TRUE(rec) << rec.error().display();
    // The exact layout is a two-space indent, the key order token, nick_name, expire_time,
    // login_time, escaped quotes, and no newline after the closing brace.
    EXPECT_EQ(
        text,
        "{\n  \"token\": \"" + rec->token +
            "\",\n  \"nick_name\": \"张三 \\\"QA\\\"\",\n  \"expire_time\": 7200,\n  \"login_time\": 1760000000\n}");
    // Neither the whole token nor its distinctive fragment may appear anywhere in the file.
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dir_.path() + "/.orvanel"), 0700u);
    if (testenv::on_windows()) {
        // The system's data protection (current user) seals the token: no key of our own, and the system
        // itself opens what the file holds.
        EXPECT_FALSE(coretest::fs::exists(dir_.path() + "/.local/share/brindova/token.key"));
        // On Windows the stored token is base64 of the system-sealed bytes. Decoding it and
        // unsealing it as the current user must give back the original token.
        auto sealed = platform::base64::decode(rec->token);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(testenv::system_unprotect(*sealed), token);
    } else {
        // Elsewhere a key file of our own holds the secret, with the same private modes as the
        // token file and its folder.
        EXPECT_EQ(mode_of(dir_.path() + "/.local/share/brindova"), 0700u);
        EXPECT_EQ(mode_of(dir_.path() + "/.local/share/brindova/token.key"), 0600u);
    }

    // Loading at 1760000000 + 7199 is one second before login_time + expire_time, the first second
    // the next test shows to be expired.
    auto got = load_auth_at(1760000000 + 7199);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->token, token);
    EXPECT_EQ(got->nick_name, "张三 \"QA\"");
    EXPECT_EQ(got->expire_time, 7200);

    // A second save replaces the first, with its own login_time.
    ASSERT_TRUE(save_auth_at({"second", "李四", 60}, 1760000100));
    // Loading at exactly the new login_time works, so the first record, with its older time, is
    // gone.
    got = load_auth_at(1760000100);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "second");
    EXPECT_NE(test_support::read_text(file()).find("\"login_time\": 1760000100\n}"), std::string::npos);
    // Extreme numbers, control characters, and bytes that are not UTF-8 (written as U+FFFD).
    EXPECT_EQ(write_auth_storage({"a\x01\n/\u00e9", "\xff名", INT64_MIN, INT64_MAX}),
              "{\n  \"token\": \"a\\u0001\\n/\u00e9\",\n  \"nick_name\": \"\uFFFD名\",\n"
              "  \"expire_time\": -9223372036854775808,\n  \"login_time\": 9223372036854775807\n}");
}

TEST_F(ServicesStorage, ExpiresAtExactlyLoginTimePlusLifetimeAndDeletes) {
    // With a login_time of 1000 and a lifetime of 100, the time 1099 is still valid and 1100 =
    // 1000 + 100 is expired.
    ASSERT_TRUE(save_auth_at({"t", "n", 100}, 1000));
    ASSERT_TRUE(load_auth_at(1099));
    auto r = load_auth_at(1100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "配置错误: 登录已过期，请重新登录");
    // Expiry deletes the file, so a second load at the same time reports that no login is found
    // instead of that it expired.
    EXPECT_FALSE(coretest::fs::exists(file()));
    r = load_auth_at(1100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "配置错误: 未找到登录信息");
    // Clock set back: the login stays valid.
    ASSERT_TRUE(save_auth_at({"t", "n", 0}, 5000));
    // A lifetime of 0 expires at the login time itself, because 5000 + 0 is not after 5000.
    EXPECT_FALSE(load_auth_at(5000));
    ASSERT_TRUE(save_auth_at({"t", "n", 10}, 5000));
    // A clock 1000 seconds before login_time does not count as expired.
    EXPECT_TRUE(load_auth_at(4000));
}

TEST_F(ServicesStorage, MalformedFilesAreJsonErrorsAndKept) {
    ASSERT_TRUE(get_token_file());
    // Each pair is the raw file text and a substring that the error's display text must contain.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":7200.0,\"login_time\":1}", "expected i64"},
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":7200}", "missing field `login_time`"},
        {"{\"nick_name\":\"n\",\"expire_time\":7200}", "missing field `token`"},
        {"{\"token\":\"t\",\"token\":\"u\",\"nick_name\":\"n\",\"expire_time\":1,\"login_time\":1}",
         "duplicate field `token`"},
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":1,\"login_time\":9223372036854775808}", "expected i64"},
        {"{\"token\":1,\"nick_name\":\"n\",\"expire_time\":1,\"login_time\":1}", "expected a string"},
        {"[\"t\",\"n\",1,1]", "expected struct AuthStorage"},
        {"{\"token\":\"t\"} x", "syntax error"},
        // Exact texts: the reason, and where reading stopped (after the value, at the end of the object for
        // a missing field, after the second key for a field given twice).
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":1,\"login_time\":9223372036854775808}",
         "JSON 解析错误: invalid type: integer `9223372036854775808`, expected i64 at line 1 column 77"},
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":1,\"login_time\":-9223372036854775809}",
         "JSON 解析错误: invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 78"},
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":18446744073709551616,\"login_time\":1}",
         "JSON 解析错误: invalid type: floating point `1.8446744073709552e+19`, expected i64 at line 1 column 63"},
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":1e3,\"login_time\":1}",
         "JSON 解析错误: invalid type: floating point `1000.0`, expected i64 at line 1 column 46"},
        {"{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":true,\"login_time\":1}",
         "JSON 解析错误: invalid type: boolean `true`, expected i64 at line 1 column 47"},
        {"{\"token\":\"t\",\"expire_time\":\"7200\"}",
         "JSON 解析错误: invalid type: string \"7200\", expected i64 at line 1 column 33"},
        {"{\"token\":\"t\"}", "JSON 解析错误: missing field `nick_name` at line 1 column 13"},
        {"{\n  \"login_time\": 1,\n  \"token\": 1,\n  \"login_time\": 2\n}",
         "JSON 解析错误: duplicate field `login_time` at line 4 column 14"},
        {"null", "JSON 解析错误: invalid type: null, expected struct AuthStorage at line 1 column 4"},
        {"[\"t\",\"n\",1,1]", "JSON 解析错误: invalid type: sequence, expected struct AuthStorage at line 1 column 13"},
    };
    for (const auto& [text, want] : cases) {
        test_support::write_text(file(), text);
        // The load time lies far past every login_time in these texts, but each one fails while
        // being read, before any expiry check.
        auto r = load_auth_at(2000000000);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Json) << text;
        EXPECT_NE(r.error().display().find(want), std::string::npos) << r.error().display();
        // Unlike an expired login, a file that cannot be read as a record is left in place.
        EXPECT_TRUE(coretest::fs::exists(file())) << text;
    }
    // A byte that is not UTF-8 inside a string is reported as an Io error, not as a Json error.
    test_support::write_text(file(), std::string("{\"token\":\"\xff\"}"));
    auto r = load_auth_at(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

TEST_F(ServicesStorage, ExtremeTimesAndOlderClearTextTokens) {
    ASSERT_TRUE(get_token_file());
    // login_time -2^63: the difference overflows; the login is expired, nothing crashes.
    test_support::write_text(file(),
                             "{\"token\":\"t\",\"nick_name\":\"n\",\"expire_time\":9223372036854775807,"
                             "\"login_time\":-9223372036854775808}");
    // now − login_time = 1760000000 + 2^63 exceeds INT64_MAX. Even with the largest possible
    // lifetime, the result must be "expired" and not a wrap-around into a valid login.
    auto r = load_auth_at(1760000000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "登录已过期，请重新登录");
    // An older file with the token in the clear (and an extra key) is read, token unchanged.
    for (std::string plain : {"plain-token-abc", "QUJD", ""}) {
        test_support::write_text(file(), "{\"shop_name\":\"店\",\"token\":\"" + plain +
                                             "\",\"nick_name\":\"n\",\"expire_time\":100,\"login_time\":1000}");
        // The time 1050 lies within 1000 + 100, so only the token's reading is under test.
        auto got = load_auth_at(1050);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->token, plain);
    }
    // Keys no field names are ignored, even when given twice or holding keys given twice.
    test_support::write_text(file(),
                             "{\"shop\":{\"a\":1,\"a\":2},\"x\":1,\"x\":[2],\"token\":\"tok\",\"nick_name\":\"n\","
                             "\"expire_time\":100,\"login_time\":1000}");
    // Keys that no field names do not trigger the duplicate-field error, even when repeated or
    // nested.
    auto got = load_auth_at(1050);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->token, "tok");
}

TEST_F(ServicesStorage, ClearAndMissingHome) {
    // Clearing when nothing is stored still succeeds.
    EXPECT_TRUE(clear_auth());
    // save_auth and get_token use the current clock, and a lifetime of 100 seconds leaves room for
    // the test to run.
    ASSERT_TRUE(save_auth({"t", "n", 100}));
    EXPECT_TRUE(get_token());
    EXPECT_TRUE(clear_auth());
    EXPECT_FALSE(coretest::fs::exists(file()));
    auto r = get_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "未找到登录信息");
}
