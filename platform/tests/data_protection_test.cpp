#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "test_util.hpp"

using platform_test::entries;
using platform_test::mode_of;
using platform_test::TempDir;
using Kind = platform::ProtectionError::Kind;

TEST(PlatformDataProtection, SealsForThisUserOnly) {
    TempDir tmp;
    const std::string keys = tmp / "app/brindova";
    auto sealed = platform::protect("secret-token", keys);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
    EXPECT_EQ(platform::key_file(keys), keys + "/token.key");
    EXPECT_EQ(mode_of(keys), 0700u);
    EXPECT_EQ(mode_of(platform::key_file(keys)), 0600u);
    EXPECT_EQ(std::filesystem::file_size(platform::key_file(keys)), 32u);
    EXPECT_EQ(platform::unprotect(*sealed, keys), "secret-token");
    // The key is made once: a second seal opens with the same key, and differs (fresh nonce).
    auto again = platform::protect("secret-token", keys);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);
    EXPECT_EQ(platform::unprotect(*again, keys), "secret-token");
    EXPECT_EQ(platform::unprotect(*platform::protect("", keys), keys), "");

    struct Row {
        const char* what;
        std::string sealed;
        std::string key_dir;
        Kind kind;
    };
    std::string tampered = *sealed;
    tampered.back() ^= 1;
    const Row rows[] = {
        {"too short to be sealed", "plain", keys, Kind::NotSealed},
        {"tampered", tampered, keys, Kind::NotSealed},
        {"another user's key", *sealed, tmp / "other", Kind::NotSealed},  // no key there: nothing to open with
    };
    ASSERT_TRUE(platform::protect("x", tmp / "other"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = platform::unprotect(row.sealed, row.key_dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, row.kind);
    }
}

TEST(PlatformDataProtection, ADamagedKeyIsSetAsideNeverOverwritten) {
    TempDir tmp;
    const std::string keys = tmp.path();
    const std::string key = platform::key_file(keys);
    auto sealed = platform::protect("token", keys);
    ASSERT_TRUE(sealed);

    platform_test::write_text(key, "short", 0600);  // damaged: not 32 bytes
    auto r = platform::unprotect(*sealed, keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::WrongKey);
    EXPECT_EQ(platform_test::read_text(key + ".bad"), "short");
    EXPECT_EQ(std::filesystem::file_size(key), 32u);  // a fresh key took its place
    // Sealed under the replaced key: lost, not mistaken for a plain value.
    EXPECT_EQ(platform::unprotect(*sealed, keys).error().kind, Kind::WrongKey);

    // A second damage is kept beside the first; a folder at the key's place is damage too.
    platform_test::write_text(key, "second", 0600);
    auto fresh = platform::protect("new", keys);
    ASSERT_TRUE(fresh);
    std::filesystem::remove(key);
    ::mkdir(key.c_str(), 0700);
    EXPECT_EQ(platform::unprotect(*fresh, keys).error().kind, Kind::WrongKey);
    EXPECT_EQ(entries(keys),
              (std::set<std::string>{"token.key", "token.key.bad", "token.key.bad.1", "token.key.bad.2"}));
    EXPECT_EQ(platform_test::read_text(key + ".bad"), "short");
    EXPECT_EQ(platform_test::read_text(key + ".bad.1"), "second");
    EXPECT_TRUE(std::filesystem::is_directory(key + ".bad.2"));
}

TEST(PlatformDataProtection, AKeyThatCannotBeReadIsKept) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    TempDir tmp;
    const std::string key = platform::key_file(tmp.path());
    auto sealed = platform::protect("token", tmp.path());
    ASSERT_TRUE(sealed);
    const std::string before = platform_test::read_text(key);
    ASSERT_EQ(::chmod(key.c_str(), 0), 0);
    for (auto r : {platform::unprotect(*sealed, tmp.path()), platform::protect("token", tmp.path())}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::System);
        EXPECT_EQ(r.error().message, "Permission denied");
    }
    ::chmod(key.c_str(), 0600);
    EXPECT_EQ(platform_test::read_text(key), before);
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"token.key"}));
    EXPECT_EQ(platform::unprotect(*sealed, tmp.path()), "token");
}
