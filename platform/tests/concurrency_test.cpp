#include "platform/concurrency.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
