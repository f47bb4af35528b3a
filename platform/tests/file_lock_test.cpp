#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include "test_util.hpp"

using platform_test::TempDir;
using Clock = std::chrono::steady_clock;

TEST(PlatformFileLock, OneHolderAtATime) {
    TempDir tmp;
    const std::string path = tmp / "state.lock";
    platform::FileLock first;
    ASSERT_TRUE(first.take(path, Clock::now()));
    EXPECT_TRUE(first.writable());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another holder (a lock of its own opening, as another process has) waits, then gives up.
    platform::FileLock second;
    const auto start = Clock::now();
    auto r = second.take(path, start + std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));

    first.release();
    EXPECT_TRUE(second.take(path, Clock::now()));
    {
        platform::FileLock third;
        EXPECT_FALSE(third.take(path, Clock::now()));
    }
}

TEST(PlatformFileLock, FoldersThatCannotBeWrittenAndRefusedPaths) {
    TempDir tmp;
    ::mkdir((tmp / "ro").c_str(), 0700);
    platform::FileLock made;
    ASSERT_TRUE(made.take(tmp / "ro/existing.lock", Clock::now()));
    made.release();
    ::chmod((tmp / "ro/existing.lock").c_str(), 0400);
    ::chmod((tmp / "ro").c_str(), 0500);
    ::symlink((tmp / "target").c_str(), (tmp / "link.lock").c_str());
    const bool privileged = ::geteuid() == 0;  // permissions do not stop root

    struct Row {
        std::string path;
        bool ok;
        bool writable;
        int code;
    };
    const Row rows[] = {
        {tmp / "ro/existing.lock", true, privileged, 0},  // locked for reading
        {tmp / "ro/absent.lock", true, privileged, 0},    // nothing can be written there: no lock needed
        {tmp / "link.lock", false, false, ELOOP},
        {tmp / "missing/x.lock", false, false, ENOENT},
    };
    for (const auto& row : rows) {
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
    if (!privileged) {
        platform::FileLock a, b;
        ASSERT_TRUE(a.take(tmp / "ro/existing.lock", Clock::now()));
        auto r = b.take(tmp / "ro/existing.lock", Clock::now());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().timed_out);
    }
    ::chmod((tmp / "ro").c_str(), 0700);
}
