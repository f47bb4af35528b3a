#include "platform/concurrency.hpp"
#include "platform/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
