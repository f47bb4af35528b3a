#include "platform/paths.hpp"
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <fcntl.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.hpp"

using platform_test::TempDir;

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string passwd_home() {
    struct passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

}  // namespace

TEST(PlatformPaths, HomeAndLocalAppData) {
    {
        ScopedEnv h("HOME", "/home/operator");
        ScopedEnv x("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(platform::home_dir(), "/home/operator");
        EXPECT_EQ(platform::local_app_data(), "/home/operator/.local/share");
    }
    {
        ScopedEnv h("HOME", "/home/operator");
        ScopedEnv x("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(platform::local_app_data(), "/data/xdg");
    }
    {
        ScopedEnv h("HOME", "/home/operator");
        ScopedEnv x("XDG_DATA_HOME", "relative/xdg");  // relative values are ignored
        EXPECT_EQ(platform::local_app_data(), "/home/operator/.local/share");
    }
    const std::string pw = passwd_home();
    if (!pw.empty() && pw.front() == '/') {
        for (const char* bad : {"relative/home", "", static_cast<const char*>(nullptr)}) {
            ScopedEnv h("HOME", bad);
            ScopedEnv x("XDG_DATA_HOME", nullptr);
            EXPECT_EQ(platform::home_dir(), pw);
            EXPECT_EQ(platform::local_app_data(), (pw == "/" ? "" : pw) + "/.local/share");
        }
    }
}

TEST(PlatformPaths, ProgramTempAndTargetConstants) {
    auto exe = platform::program_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_tests");
    auto dir = platform::program_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, std::filesystem::path(*exe).parent_path().string());
    {
        ScopedEnv t("TMPDIR", "/var/tmp/");
        EXPECT_EQ(platform::temp_dir(), "/var/tmp");
    }
    {
        ScopedEnv t("TMPDIR", "tmp-relative");
        EXPECT_EQ(platform::temp_dir(), "/tmp");
    }
    EXPECT_STREQ(platform::exe_suffix(), "");
    EXPECT_STREQ(platform::target_os(), "linux");
#if defined(__x86_64__)
    EXPECT_STREQ(platform::target_arch(), "amd64");
#elif defined(__aarch64__)
    EXPECT_STREQ(platform::target_arch(), "arm64");
#endif
}

TEST(PlatformPaths, MakePrivateDir) {
    TempDir tmp;
    const std::string nested = tmp / "a/b/brindova";
    ASSERT_TRUE(platform::make_private_dir(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    // Existing folder with loose permissions is tightened; trailing slash accepted.
    ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
    ASSERT_TRUE(platform::make_private_dir(nested + "/"));
    EXPECT_EQ(mode_of(nested), 0700u);
    // A file in the way.
    platform_test::write_text(tmp / "file", "x");
    errno = 0;
    EXPECT_FALSE(platform::make_private_dir(tmp / "file"));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(platform::make_private_dir(tmp / "file/sub"));
    EXPECT_FALSE(platform::make_private_dir(""));
}

TEST(PlatformPaths, WriteFileAtomicAndReadFile) {
    TempDir tmp;
    const std::string p = tmp / "settings.json";
    ASSERT_EQ(platform::write_file_atomic(p, "{\"a\":1}"), std::nullopt);
    EXPECT_EQ(platform::read_file(p), "{\"a\":1}");
    EXPECT_EQ(mode_of(p), 0600u);

    mode_t old_umask = ::umask(077);  // the asked mode wins over the umask
    ASSERT_EQ(platform::write_file_atomic(p, std::string("bin\0ary", 7), 0644), std::nullopt);
    ::umask(old_umask);
    EXPECT_EQ(platform::read_file(p), std::string("bin\0ary", 7));
    EXPECT_EQ(mode_of(p), 0644u);

    const std::string big(3u << 20, 'q');
    ASSERT_EQ(platform::write_file_atomic(p, big), std::nullopt);
    EXPECT_EQ(platform::read_file(p), big);
    ASSERT_EQ(platform::write_file_atomic(p, ""), std::nullopt);
    EXPECT_EQ(platform::read_file(p), "");

    // Failure: missing folder; the reason is the system's text.
    EXPECT_EQ(platform::write_file_atomic(tmp / "missing/x.json", "x"),
              std::optional<std::string>("No such file or directory"));
    // Failure on rename (target is a non-empty folder): old content kept, no temp file left.
    ::mkdir((tmp / "dir").c_str(), 0755);
    platform_test::write_text(tmp / "dir/inner", "keep");
    EXPECT_TRUE(platform::write_file_atomic(tmp / "dir", "x").has_value());
    EXPECT_EQ(platform::read_file(tmp / "dir/inner"), "keep");

    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);  // settings.json and dir only

    errno = 0;
    EXPECT_EQ(platform::read_file(tmp / "nope"), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(platform::read_file(tmp.path()), std::nullopt);
    EXPECT_EQ(errno, EISDIR);
}

TEST(PlatformPaths, ReadRegularFileReadsOnlyBoundedRegularFiles) {
    TempDir tmp;
    platform_test::write_text(tmp / "abc", "abc");
    platform_test::write_text(tmp / "empty", "");
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    ::mkdir((tmp / "dir").c_str(), 0700);
    ::symlink((tmp / "abc").c_str(), (tmp / "link").c_str());
    {
        int fd = ::open((tmp / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);  // sparse: 1 TiB that no reader may take whole
        ::close(fd);
    }
    using Kind = platform::ReadFailure::Kind;
    struct Row {
        const char* name;
        std::size_t limit;
        std::optional<std::string> text;  // else the failure below
        Kind kind = Kind::System;
        int error = 0;
    };
    const Row rows[] = {
        {"abc", 3, "abc"},
        {"abc", 2, std::nullopt, Kind::TooLarge},
        {"empty", 0, ""},
        {"huge", 1u << 20, std::nullopt, Kind::TooLarge},
        {"fifo", 1u << 20, std::nullopt, Kind::NotRegular},
        {"dir", 1u << 20, std::nullopt, Kind::NotRegular},
        {"link", 1u << 20, std::nullopt, Kind::NotRegular},
        {"missing", 1u << 20, std::nullopt, Kind::System, ENOENT},
        {"abc/below", 1u << 20, std::nullopt, Kind::System, ENOTDIR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = platform::read_regular_file(tmp / row.name, row.limit);
        if (row.text) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *row.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, row.kind);
            EXPECT_EQ(got.error().error, row.error);
        }
    }
}

TEST(PlatformPaths, NoReplaceWritesAndLeftoversOfKilledWriters) {
    TempDir tmp;
    const std::string p = tmp / "token.key";
    ASSERT_EQ(platform::write_file_new(p, "first"), 0);
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(platform::write_file_new(p, "second"), EEXIST);
    EXPECT_EQ(platform_test::read_text(p), "first");
    platform_test::write_text(tmp / "other", "other");
    EXPECT_EQ(platform::rename_noreplace(tmp / "other", p), EEXIST);
    EXPECT_EQ(platform_test::read_text(p), "first");
    EXPECT_EQ(platform::rename_noreplace(tmp / "other", tmp / "moved"), 0);
    EXPECT_EQ(platform_test::read_text(tmp / "moved"), "other");
    EXPECT_EQ(platform::rename_noreplace(tmp / "missing", tmp / "x"), ENOENT);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"moved", "token.key"}));  // no temp file left behind

    // Leftovers: the temp names of the atomic writes and the per-process names of earlier builds; files
    // that only look alike, and a folder, stay.
    for (const char* name : {"token.key.tmp-0123456789abcdef", "token.key.tmp.1", "token.key.tmp.4242",
                             "token.key.tmp-0123", "token.key.tmp-0123456789ABCDEF", "token.key.tmp.",
                             "token.key.tmp.12a", "token.keyx.tmp-0123456789abcdef", "token.key.bad"})
        platform_test::write_text(tmp / name, "x");
    ::mkdir((tmp / "token.key.tmp-fedcba9876543210").c_str(), 0700);
    EXPECT_EQ(platform::remove_temp_leftovers(p), 3u);
    names.clear();
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"moved", "token.key", "token.key.bad", "token.key.tmp-0123",
                                            "token.key.tmp-0123456789ABCDEF", "token.key.tmp-fedcba9876543210",
                                            "token.key.tmp.", "token.key.tmp.12a", "token.keyx.tmp-0123456789abcdef"}));
    EXPECT_EQ(platform::remove_temp_leftovers(tmp / "missing-folder/token.key"), 0u);
}

TEST(PlatformEnv, GetAndSet) {
    ScopedEnv guard("PLATFORM_ENV_TEST", nullptr);
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), std::nullopt);
    EXPECT_TRUE(platform::set_env("PLATFORM_ENV_TEST", "值 with spaces"));
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), "值 with spaces");
    EXPECT_TRUE(platform::set_env("PLATFORM_ENV_TEST", ""));
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), "");  // set but empty is not unset
    EXPECT_FALSE(platform::set_env("BAD=NAME", "x"));
    EXPECT_FALSE(platform::set_env("", "x"));
    EXPECT_EQ(platform::get_env(""), std::nullopt);
}
