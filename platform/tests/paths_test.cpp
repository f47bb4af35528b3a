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

TEST(PlatformPaths, JoinAbsoluteParentAndSuffix) {
    struct JoinRow {
        const char* a;
        const char* b;
        const char* joined;
    };
    const JoinRow joins[] = {
        {"/home/op", ".devprobe", "/home/op/.devprobe"},
        {"/home/op/", ".devprobe", "/home/op/.devprobe"},
        {"/", "tmp", "/tmp"},
        {"", "devprobe.json", "devprobe.json"},
        {"dir", "", "dir"},
        {"assets", "linux/amd64", "assets/linux/amd64"},
        {"/opt/app", "/resources", "/opt/app/resources"},
    };
    for (const auto& row : joins) EXPECT_EQ(platform::join(row.a, row.b), row.joined) << row.a << " + " << row.b;
    EXPECT_EQ(platform::join("/opt", {"brindova", "binaries", "devprobe"}), "/opt/brindova/binaries/devprobe");
    EXPECT_EQ(platform::join("", {}), "");

    struct PathRow {
        const char* path;
        bool absolute;
        const char* parent;
    };
    const PathRow paths[] = {
        {"/usr/bin/devprobe", true, "/usr/bin"},
        {"/devprobe", true, ""},
        {"/", true, ""},
        {"assets/linux", false, "assets"},
        {"devprobe", false, ""},
        {"", false, ""},
        {"./x", false, "."},
    };
    for (const auto& row : paths) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(platform::is_absolute(row.path), row.absolute);
        EXPECT_EQ(platform::parent_dir(row.path), row.parent);
    }

    // No executable suffix here: names stay as they are.
    for (const char* name : {"devprobe", "idevice_id", "tool.exe", ""})
        EXPECT_EQ(platform::with_exe_suffix(name), name);
}

TEST(PlatformPaths, AbsolutePathsFromTheWorkingFolder) {
    TempDir tmp;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    const auto cwd = platform::current_dir();
    const std::string rel = platform::absolute_path("assets/x");
    const std::string abs = platform::absolute_path("/etc/x");
    std::filesystem::current_path(old);
    ASSERT_TRUE(cwd);
    EXPECT_EQ(*cwd, std::filesystem::canonical(tmp.path()).string());
    EXPECT_EQ(rel, *cwd + "/assets/x");
    EXPECT_EQ(abs, "/etc/x");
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
