#include "platform/paths.hpp"
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
