#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "test_util.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#endif

using namespace platform_test::codes;
using platform_test::on_windows;
using Clock = std::chrono::steady_clock;

namespace {

// Permissions do not stop root (nor the read-only flag of a file under wine run by root).
bool privileged(const platform_test::TempDir& tmp) {
#if defined(_WIN32)
    const std::string probe = tmp / "read-only-probe";
    platform_test::write_text(probe, "", 0400);
    const bool opened = std::ofstream(platform_test::fs_path(probe), std::ios::app).is_open();
    platform_test::set_mode(probe, 0600);
    platform::remove_file(probe);
    return opened;
#else
    (void)tmp;
    return ::geteuid() == 0;
#endif
}

}  // namespace

TEST(PlatformFileLock, OneHolderAtATime) {
    platform_test::TempDir tmp;
    const std::string path = tmp / "state.lock";
    platform::FileLock first;
    ASSERT_TRUE(first.take(path, Clock::now()));
    EXPECT_TRUE(first.writable());
    EXPECT_TRUE(platform::is_regular_file(path));
    EXPECT_EQ(platform_test::mode_of(path), 0600u);

    // Another holder (a lock of its own opening, as another process has) waits, then gives up.
    platform::FileLock second;
    const auto start = Clock::now();
    auto r = second.take(path, start + std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));

    // The lock file itself stays readable and writable while it is held.
    platform_test::write_text(path, "pid 42");
    EXPECT_EQ(platform_test::read_text(path), "pid 42");

    first.release();
    EXPECT_TRUE(second.take(path, Clock::now()));
    {
        platform::FileLock third;
        EXPECT_FALSE(third.take(path, Clock::now()));
    }
}

TEST(PlatformFileLock, FoldersThatCannotBeWrittenAndRefusedPaths) {
    platform_test::TempDir tmp;
    const bool root = privileged(tmp);
    platform_test::make_dir(tmp / "ro", 0700);
    platform::FileLock made;
    ASSERT_TRUE(made.take(tmp / "ro/existing.lock", Clock::now()));
    made.release();
    platform_test::set_mode(tmp / "ro/existing.lock", 0400);
    // A folder nobody may write to: POSIX only (a folder's read-only flag means nothing on Windows).
    if (!on_windows) platform_test::set_mode(tmp / "ro", 0500);
    const bool links = platform_test::make_symlink(tmp / "target", tmp / "link.lock");
    EXPECT_TRUE(links || on_windows);

    struct Row {
        std::string path;
        bool ok;
        bool writable;
        int code;
        bool present = true;
    };
    const Row rows[] = {
        {tmp / "ro/existing.lock", true, root, 0},             // locked for reading
        {tmp / "ro/absent.lock", true, root, 0, !on_windows},  // nothing can be written there
        {tmp / "link.lock", false, false, kLink, links},
        {tmp / "missing/x.lock", false, false, kNoPath},
    };
    for (const auto& row : rows) {
        if (!row.present) continue;
        SCOPED_TRACE(row.path);
        platform::FileLock lock;
        auto r = lock.take(row.path, Clock::now());
        ASSERT_EQ(r.has_value(), row.ok);
        if (r) {
            EXPECT_EQ(lock.writable(), row.writable);
        } else {
            EXPECT_FALSE(r.error().timed_out);
            EXPECT_EQ(r.error().error.code, row.code);
        }
    }
    // Read-only locks still exclude each other.
    if (!root) {
        platform::FileLock a, b;
        ASSERT_TRUE(a.take(tmp / "ro/existing.lock", Clock::now()));
        auto r = b.take(tmp / "ro/existing.lock", Clock::now());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().timed_out);
    }
    platform_test::set_mode(tmp / "ro", 0700);
    platform_test::set_mode(tmp / "ro/existing.lock", 0600);
}

// The lock holds across processes: a second run of this program, told by the environment which lock to
// take, is kept out while this one holds it. (Windows: until processes can be started there, this runs
// here only.)
#if !defined(_WIN32)
TEST(PlatformFileLock, KeepsAnotherProcessOut) {
    constexpr const char* kVar = "PLATFORM_LOCK_TEST_OTHER_HOLDER";
    if (auto path = platform::get_env(kVar)) {
        // The second process.
        platform::FileLock lock;
        auto r = lock.take(*path, Clock::now() + std::chrono::milliseconds(100));
        std::printf("lock: %s\n", r ? "taken" : r.error().timed_out ? "timed out" : r.error().error.message.c_str());
        return;
    }
    platform_test::TempDir tmp;
    const std::string path = tmp / "state.lock";
    auto other = [&] {
        platform::ProcessSpec spec;
        spec.program = *platform::program_path();
        spec.args = {"--gtest_filter=PlatformFileLock.KeepsAnotherProcessOut"};
        spec.env_set = {{kVar, path}};
        spec.timeout = std::chrono::seconds(60);
        auto r = platform::run_process(spec);
        EXPECT_TRUE(r.ok()) << r.err;
        auto at = r.out.find("lock: ");
        return at == std::string::npos ? r.out : r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
    };
    platform::FileLock lock;
    ASSERT_TRUE(lock.take(path, Clock::now()));
    EXPECT_EQ(other(), "timed out");
    lock.release();
    EXPECT_EQ(other(), "taken");
    EXPECT_TRUE(lock.take(path, Clock::now()));  // and let go when that process ended
}
#endif
