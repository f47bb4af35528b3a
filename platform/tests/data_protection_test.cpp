#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_util.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using platform_test::on_windows;
using Kind = platform::ProtectionError::Kind;

TEST(PlatformDataProtection, SealsForThisUserOnly) {
    platform_test::TempDir tmp;
    const std::string keys = tmp / "app/brindova";
    auto sealed = platform::protect("secret-token", keys);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
    EXPECT_EQ(platform::key_file(keys), keys + (on_windows ? "\\token.key" : "/token.key"));
    if (on_windows) {
        // The system keeps the user's key: no key file, nothing made in the folder.
        EXPECT_FALSE(platform::exists(keys));
    } else {
        EXPECT_EQ(platform_test::mode_of(keys), 0700u);
        EXPECT_EQ(platform_test::mode_of(platform::key_file(keys)), 0600u);
        EXPECT_EQ(std::filesystem::file_size(platform_test::fs_path(platform::key_file(keys))), 32u);
    }
    EXPECT_EQ(platform::unprotect(*sealed, keys), "secret-token");
    const std::string long_secret(100000, 's');
    EXPECT_EQ(platform::unprotect(*platform::protect(long_secret, keys), keys), long_secret);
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
    // On Windows a blob of the system's form that does not open is sealed data whose key is gone; here a
    // box that fails its check is not ours.
    const Kind damaged = on_windows ? Kind::WrongKey : Kind::NotSealed;
    const Row rows[] = {
        {"too short to be sealed", "plain", keys, Kind::NotSealed},
        {"a plain token", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", keys, Kind::NotSealed},
        {"empty", "", keys, Kind::NotSealed},
        {"tampered", tampered, keys, damaged},
        {"cut short", sealed->substr(0, sealed->size() - 1), keys, damaged},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = platform::unprotect(row.sealed, row.key_dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, row.kind);
    }
}

// Another user's key. Here: a key folder without a key cannot open what another folder's key sealed. On
// Windows the key is the user's account's, which one test cannot switch.
TEST(PlatformDataProtection, AnotherUsersKeyOpensNothing) {
    if (on_windows) GTEST_SKIP() << "the key belongs to the user account (and under wine to no user at all)";
    platform_test::TempDir tmp;
    auto sealed = platform::protect("secret-token", tmp / "mine");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(platform::protect("x", tmp / "other"));
    auto r = platform::unprotect(*sealed, tmp / "other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::NotSealed);  // no key there: nothing to open with
}

// The key file's life (set aside when damaged, kept when unreadable) exists only where the key is a file:
// Windows keeps no key file.
#if !defined(_WIN32)
TEST(PlatformDataProtection, ADamagedKeyIsSetAsideNeverOverwritten) {
    platform_test::TempDir tmp;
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
    EXPECT_EQ(platform_test::entries(keys),
              (std::set<std::string>{"token.key", "token.key.bad", "token.key.bad.1", "token.key.bad.2"}));
    EXPECT_EQ(platform_test::read_text(key + ".bad"), "short");
    EXPECT_EQ(platform_test::read_text(key + ".bad.1"), "second");
    EXPECT_TRUE(std::filesystem::is_directory(key + ".bad.2"));
}

TEST(PlatformDataProtection, AKeyThatCannotBeReadIsKept) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    platform_test::TempDir tmp;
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
    EXPECT_EQ(platform_test::entries(tmp.path()), (std::set<std::string>{"token.key"}));
    EXPECT_EQ(platform::unprotect(*sealed, tmp.path()), "token");
}
#endif
