#include "platform/concurrency.hpp"
#include "platform/shared_mutex.hpp"

#include "deadline.hpp"  // the library's own waiting by a deadline (src/)

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(PlatformConcurrency, ChannelDeliversEverythingThenCloses) {
    platform::Channel<int> ch(4);
    platform::WaitGroup wg;
    std::atomic<long> sum{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        wg.add();
        consumers.emplace_back([&] {
            while (auto v = ch.recv()) sum += *v;
            wg.done();
        });
    }
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(ch.send(i));
    ch.close();
    EXPECT_TRUE(wg.wait_for(10s));
    for (auto& t : consumers) t.join();
    EXPECT_EQ(sum.load(), 500500);
    EXPECT_FALSE(ch.send(1));
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(PlatformConcurrency, BoundedSendAndTimedReceive) {
    platform::Channel<int> ch(1);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_FALSE(ch.try_send(2));
    EXPECT_FALSE(ch.send_for(3, 20ms));
    EXPECT_EQ(ch.try_recv(), 1);
    EXPECT_EQ(ch.recv_for(20ms), std::nullopt);
    platform::WaitGroup wg;
    wg.add(1);
    EXPECT_FALSE(wg.wait_for(10ms));
    wg.done();
    EXPECT_TRUE(wg.wait_for(10ms));
}

// Threads that reach a new lock together, some reading first and then writing, as the first reads of a
// phone's identity do: a writer is always alone. (On Windows the C++ runtime's lock set itself up on first
// use, and threads arriving together could each set up one of their own.)
TEST(PlatformSharedMutex, AWriterIsAlwaysAlone) {
    constexpr int kLocks = 2000, kThreads = 4;
    struct Slot {
        platform::SharedMutex mu;
        std::atomic<int> inside{0};
        long written = 0;  // not atomic: the lock alone keeps it whole
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < kLocks; ++i) slots.push_back(std::make_unique<Slot>());
    std::atomic<int> arrived{0}, wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int k = 0; k < kLocks; ++k) {
                arrived.fetch_add(1);  // every thread takes lock k at about the same time
                while (arrived.load() < kThreads * (k + 1)) std::this_thread::yield();
                Slot& s = *slots[k];
                if (t % 2 == 1) std::shared_lock reading(s.mu);  // a look first, then the write
                std::unique_lock writing(s.mu);
                if (s.inside.fetch_add(1) != 0) ++wrong;
                ++s.written;
                std::this_thread::yield();
                s.inside.fetch_sub(1);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& s : slots) ASSERT_EQ(s->written, kThreads);

    platform::SharedMutex mu;
    // The try forms, from a thread that holds nothing, while this one reads and then writes.
    auto from_another_thread = [&](auto f) {
        bool got = false;
        std::thread([&] { got = f(); }).join();
        return got;
    };
    {
        std::shared_lock reading(mu);
        EXPECT_TRUE(from_another_thread([&] {
            const bool ok = mu.try_lock_shared();  // another reader joins
            if (ok) mu.unlock_shared();
            return ok;
        }));
        EXPECT_FALSE(from_another_thread([&] { return mu.try_lock(); }));  // a writer does not
    }
    std::unique_lock writing(mu);
    EXPECT_FALSE(from_another_thread([&] { return mu.try_lock_shared(); }));
    EXPECT_FALSE(from_another_thread([&] { return mu.try_lock(); }));
}

// A wait's milliseconds never wake it before the deadline, and stay within what every system's wait takes.
TEST(PlatformDeadline, MillisecondsUntilRoundUpAndStayBounded) {
    using std::chrono::nanoseconds;
    const auto now = std::chrono::steady_clock::now();
    const struct {
        nanoseconds ahead;
        int ms;
    } rows[] = {
        {-5ms, 0}, {0ms, 0}, {1ns, 1}, {1ms, 1}, {1500us, 2}, {999s, 999000}, {1000s, 1000000}, {24h, 1000000},
    };
    for (const auto& row : rows)
        EXPECT_EQ(platform::detail::ms_until(now + row.ahead, now), row.ms) << row.ahead.count() << " ns ahead";
}

// The name lookup's runner: an answer in time is handed over; a worker given up on frees its late result
// itself once it finishes.
TEST(PlatformDeadline, AnswersInTimeOrDropsTheLateResult) {
    using platform::detail::run_by_deadline;
    EXPECT_EQ(run_by_deadline<int>([] { return 7; }, std::chrono::steady_clock::now() + 60s), 7);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto result = std::make_shared<int>(8);
    const std::weak_ptr<int> seen = result;
    auto late = run_by_deadline<std::shared_ptr<int>>(
        [released, result = std::move(result)]() mutable {
            released.wait();
            return std::move(result);
        },
        std::chrono::steady_clock::now() + 20ms);
    EXPECT_FALSE(late);
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!seen.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(seen.expired());
}
