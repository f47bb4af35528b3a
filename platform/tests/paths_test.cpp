/*
 * Tests the platform layer's path and environment functions against tables of expected results,
 * with rows for the other system skipped through on_windows. Home and application-data lookups are
 * checked with their variables set, unset and set to unusable values; the fallback results are
 * compared with the passwd entry on Linux. Further tests cover program and temp folders, joining,
 * parents, absoluteness, bare names, the executable suffix, absolute paths built from the working
 * folder, environment get, set and unset, paths over 260 characters, and the Windows manifest.
 * Each ScopedEnv holds its variable only for its enclosing block, so the blocks stay separate.
 */
#include "platform/paths.hpp"
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_util.hpp"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

using platform_test::on_windows;

namespace {

// Where the system says the home is when the variable is not used ("" when it cannot say).
std::string system_home() {
#if defined(_WIN32)
    return {};  // the known folder: checked for being absolute only
#else
    // The passwd entry of the real user id; a missing entry or home gives "", and the test then
    // skips its comparison with the passwd home.
    struct passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
#endif
}

}  // namespace

TEST(PlatformPaths, HomeAndLocalAppData) {
    // The variables that name the home and the application data, and what the latter is below the home.
    const char* home_var = on_windows ? "USERPROFILE" : "HOME";
    const char* data_var = on_windows ? "LOCALAPPDATA" : "XDG_DATA_HOME";
    // Both values are absolute on their system, so they are taken as given; the Windows data value
    // keeps its forward slashes and other drive, unchanged.
    const char* home = on_windows ? "C:\\Users\\operator" : "/home/operator";
    const char* data = on_windows ? "D:/data/local" : "/data/xdg";
    {
        platform_test::ScopedEnv h(home_var, home);
        platform_test::ScopedEnv x(data_var, data);
        EXPECT_EQ(platform::home_dir(), home);
        EXPECT_EQ(platform::local_app_data(), data);
    }
    if (!on_windows) {
        // With XDG_DATA_HOME unset, the data folder is expected to be derived from the home:
        // "/home/operator" gives "/home/operator/.local/share".
        platform_test::ScopedEnv h(home_var, home);
        platform_test::ScopedEnv x(data_var, nullptr);
        EXPECT_EQ(platform::local_app_data(), "/home/operator/.local/share");
    }
    // Relative, empty or missing values are ignored: the system's own folders are used.
    platform_test::ScopedEnv h0(home_var, nullptr);
    platform_test::ScopedEnv x0(data_var, nullptr);
    // Taken with both variables unset, these are the baseline that every unusable value below must
    // reproduce; on Linux they may be empty optionals.
    const auto sys_home = platform::home_dir();
    const auto sys_data = platform::local_app_data();
    if (on_windows) {
        ASSERT_TRUE(sys_home && sys_data);
        EXPECT_TRUE(platform::is_absolute(*sys_home)) << *sys_home;
        EXPECT_TRUE(platform::is_absolute(*sys_data)) << *sys_data;
    }
    // "C:relative" is drive-relative on Windows and an ordinary relative name on Linux; the cast
    // gives the list one element type so nullptr, meaning unset, can be a row.
    for (const char* bad : {"relative/home", "", "C:relative", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(bad ? bad : "(unset)");
        platform_test::ScopedEnv h(home_var, bad);
        platform_test::ScopedEnv x(data_var, bad);
        EXPECT_EQ(platform::home_dir(), sys_home);
        EXPECT_EQ(platform::local_app_data(), sys_data);
    }
    const std::string pw = system_home();
    // Compared only when the passwd home is absolute; a home of "/" must give "/.local/share" and
    // not "//.local/share".
    if (!pw.empty() && pw.front() == '/') {
        EXPECT_EQ(sys_home, pw);
        EXPECT_EQ(sys_data, (pw == "/" ? "" : pw) + "/.local/share");
    }
}

TEST(PlatformPaths, ProgramTempAndTargetConstants) {
    auto exe = platform::program_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(platform::is_absolute(*exe)) << *exe;
    // The running binary is this test program, so its file name is known on each system.
    EXPECT_EQ(platform_test::utf8(platform_test::fs_path(*exe).filename()),
              on_windows ? "platform_tests.exe" : "platform_tests");
    auto dir = platform::program_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, platform::parent_dir(*exe));
    EXPECT_TRUE(platform::is_directory(*dir));
    if (on_windows) {
        const std::string t = platform::temp_dir();
        EXPECT_TRUE(platform::is_absolute(t)) << t;
        EXPECT_TRUE(platform::is_directory(t)) << t;
        // The Windows temp folder is expected without a trailing backslash.
        EXPECT_NE(t.back(), '\\');
    } else {
        {
            // A trailing slash is dropped: "/var/tmp/" gives "/var/tmp".
            platform_test::ScopedEnv t("TMPDIR", "/var/tmp/");
            EXPECT_EQ(platform::temp_dir(), "/var/tmp");
        }
        {
            // A relative TMPDIR is ignored and "/tmp" is used instead.
            platform_test::ScopedEnv t("TMPDIR", "tmp-relative");
            EXPECT_EQ(platform::temp_dir(), "/tmp");
        }
    }
    EXPECT_STREQ(platform::exe_suffix(), on_windows ? ".exe" : "");
    EXPECT_STREQ(platform::target_os(), on_windows ? "windows" : "linux");
#if defined(__x86_64__)
    EXPECT_STREQ(platform::target_arch(), "amd64");
#elif defined(__aarch64__)
    EXPECT_STREQ(platform::target_arch(), "arm64");
#endif
}

TEST(PlatformPaths, JoinAbsoluteParentAndSuffix) {
    struct JoinRow {
        bool windows;  // the row of that system
        const char* a;
        const char* b;
        const char* joined;
    };
    // A separator is added only when a does not already end in one, and a leading separator in b
    // does not start a new root, so "/opt/app" and "/resources" give "/opt/app/resources". On
    // Windows the added separator is a backslash while b's own slashes stay: "assets" and
    // "windows/amd64" give "assets\windows/amd64". An empty side yields the other side.
    const JoinRow joins[] = {
        {false, "/home/op", ".devprobe", "/home/op/.devprobe"},
        {false, "/home/op/", ".devprobe", "/home/op/.devprobe"},
        {false, "/", "tmp", "/tmp"},
        {false, "", "devprobe.json", "devprobe.json"},
        {false, "dir", "", "dir"},
        {false, "assets", "linux/amd64", "assets/linux/amd64"},
        {false, "/opt/app", "/resources", "/opt/app/resources"},
        {false, "a\\", "b", "a\\/b"},  // a backslash is a name's character here
        {true, "C:\\Users\\op", ".devprobe", "C:\\Users\\op\\.devprobe"},
        {true, "C:\\Users\\op\\", ".devprobe", "C:\\Users\\op\\.devprobe"},
        {true, "C:/Users/op/", "x", "C:/Users/op/x"},
        {true, "C:\\", "tmp", "C:\\tmp"},
        {true, "", "devprobe.json", "devprobe.json"},
        {true, "dir", "", "dir"},
        {true, "assets", "windows/amd64", "assets\\windows/amd64"},
        {true, "C:\\app", "\\resources", "C:\\app\\resources"},
        {true, "C:\\app", "/resources", "C:\\app\\resources"},
        {true, "\\\\server\\share", "x", "\\\\server\\share\\x"},
    };
    for (const auto& row : joins) {
        if (row.windows != on_windows) continue;
        EXPECT_EQ(platform::join(row.a, row.b), row.joined) << row.a << " + " << row.b;
    }
    EXPECT_EQ(platform::join(on_windows ? "C:\\opt" : "/opt", {"brindova", "binaries", "devprobe"}),
              on_windows ? "C:\\opt\\brindova\\binaries\\devprobe" : "/opt/brindova/binaries/devprobe");
    // An empty base with no parts yields an empty path.
    EXPECT_EQ(platform::join("", {}), "");

    struct PathRow {
        bool windows;
        const char* path;
        bool absolute;
        const char* parent;
    };
    // On Windows a path is absolute only with a drive and separator, a UNC server and share, or
    // the "\\?\" prefix; "C:x", "\x" and "/x" are not. The parent of an entry directly under a
    // root is "", as for "/devprobe", "c:\devprobe.exe" and "\\server\share\x"; a bare name also
    // has parent "".
    const PathRow paths[] = {
        {false, "/usr/bin/devprobe", true, "/usr/bin"},
        {false, "/devprobe", true, ""},
        {false, "/", true, ""},
        {false, "assets/linux", false, "assets"},
        {false, "devprobe", false, ""},
        {false, "", false, ""},
        {false, "./x", false, "."},
        {false, "C:\\x", false, ""},
        {true, "C:\\Program Files\\devprobe.exe", true, "C:\\Program Files"},
        {true, "C:/Program Files/devprobe.exe", true, "C:/Program Files"},
        {true, "c:\\devprobe.exe", true, ""},
        {true, "C:\\", true, ""},
        {true, "C:x", false, ""},
        {true, "C:", false, ""},
        {true, "\\x", false, ""},
        {true, "/x", false, ""},
        {true, "\\\\server\\share\\dir\\x", true, "\\\\server\\share\\dir"},
        {true, "\\\\server\\share\\x", true, ""},
        {true, "\\\\server\\share", true, ""},
        {true, "\\\\server", false, ""},
        {true, "\\\\?\\C:\\long\\x", true, "\\\\?\\C:\\long"},
        {true, "assets\\windows", false, "assets"},
        {true, "assets/windows", false, "assets"},
        {true, "devprobe", false, ""},
        {true, "", false, ""},
        {true, ".\\x", false, "."},
    };
    for (const auto& row : paths) {
        if (row.windows != on_windows) continue;
        SCOPED_TRACE(row.path);
        EXPECT_EQ(platform::is_absolute(row.path), row.absolute);
        EXPECT_EQ(platform::parent_dir(row.path), row.parent);
    }

    // A bare name is searched for on PATH; anything with a folder part names a file itself.
    struct BareRow {
        const char* path;
        bool linux_bare, windows_bare;
    };
    // On Linux only '/' is a folder separator, so "assets\idevice_id.exe" and ".\idevice_id" are
    // bare there; on Windows either slash or a drive makes a path. An empty name is bare on
    // neither system.
    const BareRow bare[] = {
        {"idevice_id", true, true},
        {"idevice_id.exe", true, true},
        {"assets/idevice_id", false, false},
        {"assets\\idevice_id.exe", true, false},
        {"C:\\t\\idevice_id.exe", true, false},
        {"/usr/bin/idevice_id", false, false},
        {".\\idevice_id", true, false},
        {"", false, false},
    };
    for (const auto& row : bare)
        EXPECT_EQ(platform::is_bare_name(row.path), on_windows ? row.windows_bare : row.linux_bare) << row.path;

    struct SuffixRow {
        const char* name;
        const char* linux_name;
        const char* windows_name;
    };
    // On Windows ".exe" is appended unless the name already ends in it, ignoring case, so
    // "TOOL.EXE" is kept but "tool.exe.bak" gets it, and "" becomes ".exe"; on Linux names are
    // unchanged.
    const SuffixRow suffixes[] = {
        {"devprobe", "devprobe", "devprobe.exe"},
        {"idevice_id", "idevice_id", "idevice_id.exe"},
        {"tool.exe", "tool.exe", "tool.exe"},
        {"TOOL.EXE", "TOOL.EXE", "TOOL.EXE"},
        {"tool.exe.bak", "tool.exe.bak", "tool.exe.bak.exe"},
        {"", "", ".exe"},
    };
    for (const auto& row : suffixes)
        EXPECT_EQ(platform::with_exe_suffix(row.name), on_windows ? row.windows_name : row.linux_name) << row.name;
}

TEST(PlatformPaths, AbsolutePathsFromTheWorkingFolder) {
    platform_test::TempDir tmp;
    // The old working folder is restored before any ASSERT can return, so a failure never leaves
    // the process inside the folder that TempDir removes.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(platform_test::fs_path(tmp.path()));
    const auto cwd = platform::current_dir();
    const std::string rel = platform::absolute_path("assets/x");
    const std::string abs = platform::absolute_path(on_windows ? "C:\\etc\\x" : "/etc/x");
    std::filesystem::current_path(old);
    ASSERT_TRUE(cwd);
    EXPECT_EQ(*cwd, tmp.path());
    EXPECT_EQ(rel, platform::join(*cwd, "assets/x"));
    // The relative path is appended unchanged after the system separator, so on Windows "assets/x"
    // keeps its forward slash.
    EXPECT_EQ(rel, *cwd + (on_windows ? "\\" : "/") + "assets/x");
    EXPECT_EQ(abs, on_windows ? "C:\\etc\\x" : "/etc/x");
}

TEST(PlatformEnv, GetAndSet) {
    // Starts from an unset variable so the first lookup must find nothing.
    platform_test::ScopedEnv guard("PLATFORM_ENV_TEST", nullptr);
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), std::nullopt);
    // A non-ASCII value set through set_env must read back as the same UTF-8 bytes.
    EXPECT_TRUE(platform::set_env("PLATFORM_ENV_TEST", "值 with spaces"));
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), "值 with spaces");
    EXPECT_TRUE(platform::set_env("PLATFORM_ENV_TEST", "plain"));
    EXPECT_STREQ(std::getenv("PLATFORM_ENV_TEST"), "plain");  // the C runtime's view agrees
    EXPECT_TRUE(platform::set_env("PLATFORM_ENV_TEST", ""));
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), "");  // set but empty is not unset
    // A 5000-character value must round-trip whole.
    const std::string long_value(5000, 'v');
    EXPECT_TRUE(platform::set_env("PLATFORM_ENV_TEST", long_value));
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), long_value);
    // Names that are empty or contain '=' are refused, and looking up an empty name finds nothing.
    EXPECT_FALSE(platform::set_env("BAD=NAME", "x"));
    EXPECT_FALSE(platform::set_env("", "x"));
    EXPECT_EQ(platform::get_env(""), std::nullopt);
}

// Both views lose the variable (on Windows the system's and the C runtime's); removing one that is not set
// succeeds; a name the system cannot hold is refused and changes nothing.
TEST(PlatformEnv, Unset) {
    platform_test::ScopedEnv guard("PLATFORM_ENV_TEST", "值");
    ASSERT_EQ(platform::get_env("PLATFORM_ENV_TEST"), "值");
    EXPECT_TRUE(platform::unset_env("PLATFORM_ENV_TEST"));
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), std::nullopt);
    EXPECT_EQ(std::getenv("PLATFORM_ENV_TEST"), nullptr);
    EXPECT_TRUE(platform::unset_env("PLATFORM_ENV_TEST"));  // already gone
    EXPECT_TRUE(platform::set_env("PLATFORM_ENV_TEST", ""));
    EXPECT_TRUE(platform::unset_env("PLATFORM_ENV_TEST"));  // set but empty
    EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST"), std::nullopt);
    platform_test::ScopedEnv other("PLATFORM_ENV_TEST2", "kept");
    // An empty name or one with '=' at either end is refused and leaves the neighbouring variable
    // untouched.
    for (const char* bad : {"", "PLATFORM_ENV_TEST2=", "=PLATFORM_ENV_TEST2"}) {
        EXPECT_FALSE(platform::unset_env(bad)) << bad;
        EXPECT_EQ(platform::get_env("PLATFORM_ENV_TEST2"), "kept") << bad;
    }
    // A null name is refused rather than treated as empty.
    EXPECT_FALSE(platform::unset_env(nullptr));
}
// Paths longer than the old 260-character limit: files are written, read, described and removed.
// (Windows 10 takes them in a program whose manifest declares it long-path aware, where the system has
// long paths enabled; wine has no limit.)
TEST(PlatformPaths, PathsLongerThan260CharactersWork) {
    platform_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string folder = dir.path();
    // Each step appends 60 'l's, a dash and the current length, so folder names differ and the
    // loop ends past 300 characters; a 20-character start reaches 343 after five steps.
    const std::string part(60, 'l');
    while (folder.size() < 300) folder = platform::join(folder, part + "-" + std::to_string(folder.size()));
    std::error_code ec;
    std::filesystem::create_directories(platform_test::fs_path(folder), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string file = platform::join(folder, "devprobe.json");
    // Over 300 characters, the file path is surely past 260 however long the temp folder is.
    ASSERT_GT(file.size(), 300u);

    ASSERT_TRUE(platform::write_file_atomic(file, "{\"token\":\"x\"}\n").has_value());
    auto text = platform::read_file(file);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, "{\"token\":\"x\"}\n");
    EXPECT_TRUE(platform::is_regular_file(file));
    EXPECT_TRUE(platform::is_directory(folder));
    EXPECT_TRUE(platform::remove_file(file).has_value());
    EXPECT_FALSE(platform::exists(file));
}

#if defined(_WIN32)
// The program carries its application manifest: Windows 10 as its system and long-path awareness.
TEST(PlatformPaths, ProgramDeclaresLongPathAwareness) {
    // A null module means the running executable; manifest resource 1 is the one Windows reads for
    // a program.
    HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    ASSERT_NE(loaded, nullptr);
    // The resource is not null-terminated, so its length comes from SizeofResource.
    const std::string manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found));
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos);
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
    // The test requires the manifest to set no active code page.
    EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
}
#endif
