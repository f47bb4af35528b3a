#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

using namespace std::chrono_literals;
using platform_test::on_windows;

// The thread gets the stack asked for (rounded up to whole pages, on Windows to the 64 KiB allocation
// granularity, at most), joined or detached, and carries its name cut to what the system keeps (Linux: 15
// bytes; Windows: all of it), never splitting a character.
TEST(PlatformThread, StackSizeAndName) {
    struct Case {
        std::size_t stack;
        bool detached;
        std::string name, shown;
    };
    // Growing sizes: the system may hand a new thread the cached stack of an ended one when that is
    // large enough, and an earlier, smaller one never is (beyond the page rounding).
    // Wine reserves at least 1 MiB for any thread, so the Windows rows ask for more than that.
    const std::size_t base = on_windows ? (1u << 20) : 0;
    const std::vector<Case> cases = {
        {base + (256u << 10), false, "worker", "worker"},
        {base + (512u << 10), true, "answer-writer-0123", on_windows ? "answer-writer-0123" : "answer-writer-0"},
        // 20 bytes; byte 15 is inside "信"
        {base + (512u << 10) + 100, true, "ab读取设备信息", on_windows ? "ab读取设备信息" : "ab读取设备"},
        {base + (2u << 20), false, "", ""},
    };
    for (const auto& c : cases) {
        std::promise<std::pair<std::size_t, std::string>> seen;
        auto body = [&] { seen.set_value({platform_test::own_stack_size(), platform_test::own_thread_name()}); };
        platform::ThreadOptions o{.stack_size = c.stack, .name = c.name};
        auto got = seen.get_future();
        if (c.detached) {
            ASSERT_TRUE(platform::start_detached(body, o).has_value());
        } else {
            auto t = platform::Thread::start(body, o);
            ASSERT_TRUE(t.has_value()) << t.error();
            EXPECT_TRUE(t->joinable());
            t->join();
            EXPECT_FALSE(t->joinable());
        }
        ASSERT_EQ(got.wait_for(120s), std::future_status::ready);
        const auto [stack, name] = got.get();
        EXPECT_GE(stack, c.stack) << c.stack;
        EXPECT_LT(stack, c.stack + (64u << 10)) << c.stack;
        if (!c.name.empty()) {
            EXPECT_EQ(name, c.shown);
        }
    }
}

// A thread that cannot be started says why, and its function never runs.
TEST(PlatformThread, FailedStartRunsNothing) {
    std::atomic<bool> ran{false};
    platform::ThreadOptions huge;
    huge.stack_size = std::size_t{1} << 62;
    auto t = platform::Thread::start([&] { ran = true; }, huge);
    ASSERT_FALSE(t.has_value());
    EXPECT_FALSE(t.error().empty());
    auto d = platform::start_detached([&] { ran = true; }, huge);
    ASSERT_FALSE(d.has_value());
    EXPECT_FALSE(d.error().empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
}
