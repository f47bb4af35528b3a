// The daemon's device cache with an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/cache.hpp"
#include "daemon/periodic.hpp"
#include "testing/eventually.hpp"

using namespace devprobe;
using namespace devprobe::daemon;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

namespace {
struct FakeClock {
    std::atomic<SysClock::rep> t{SysClock::now().time_since_epoch().count()};
    SysClock::time_point now() const { return SysClock::time_point(SysClock::duration(t.load())); }
    void advance(std::chrono::milliseconds d) { t += std::chrono::duration_cast<SysClock::duration>(d).count(); }
};

DeviceInfo rec(const std::string& udid, SysClock::time_point seen, const std::string& name = "") {
    DeviceInfo d;
    d.UDID = udid;
    d.DeviceName = name;
    d.LastSeen = seen;
    return d;
}

std::vector<std::string> udids(const std::optional<std::vector<DeviceInfo>>& v) {
    std::vector<std::string> out;
    if (v)
        for (const auto& d : *v) out.push_back(d.UDID);
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

TEST(DaemonCache, FreshnessCountsFromLastSeen) {
    FakeClock clock;
    DeviceCache c({10s, 1h, [&] { return clock.now(); }});
    EXPECT_FALSE(c.Get());
    const auto now = clock.now();
    c.Set({rec("old", now - 12s), rec("new", now - 3s), rec("edge", now - 10s)});
    EXPECT_EQ(udids(c.Get()), std::vector<std::string>{"new"});
    // The record stored now but read 9.5 s ago ages out half a second later.
    c.Set({rec("late", now - 9500ms)});
    EXPECT_EQ(udids(c.Get()), (std::vector<std::string>{"late", "new"}));
    clock.advance(600ms);
    EXPECT_EQ(udids(c.Get()), std::vector<std::string>{"new"});
    clock.advance(7s);
    EXPECT_FALSE(c.Get());
}

TEST(DaemonCache, SetReplacesAndNeverRemoves) {
    FakeClock clock;
    DeviceCache c({10s, 1h, [&] { return clock.now(); }});
    c.Set({rec("a", clock.now(), "first"), rec("b", clock.now())});
    c.Set({});
    EXPECT_EQ(c.size(), 2u);
    c.Set({rec("a", clock.now(), "second")});
    auto got = c.Get();
    ASSERT_TRUE(got);
    for (const auto& d : *got) {
        if (d.UDID == "a") {
            EXPECT_EQ(d.DeviceName, "second");
        }
    }
    // Copies: changing what Get handed out changes nothing stored.
    (*got)[0].DeviceName = "changed";
    const auto again = c.Get();
    ASSERT_TRUE(again);
    for (const auto& d : *again) EXPECT_NE(d.DeviceName, "changed");
}

TEST(DaemonCache, CleanupDeletesOnlyOlderThanLimit) {
    FakeClock clock;
    DeviceCache c({10s, 1h, [&] { return clock.now(); }});
    const auto now = clock.now();
    c.Set({rec("old", now - 11s), rec("edge", now - 10s), rec("new", now)});
    c.cleanup();
    EXPECT_EQ(c.size(), 2u);  // "edge" is exactly the limit old: kept by cleanup, not served by Get
    EXPECT_EQ(udids(c.Get()), std::vector<std::string>{"new"});
}

TEST(DaemonCache, CleanupTaskRunsOnItsInterval) {
    FakeClock clock;
    DeviceCache c({10s, 20ms, [&] { return clock.now(); }});
    c.Set({rec("old", clock.now() - 1h)});
    EXPECT_TRUE(test_support::eventually([&] { return c.size() == 0; }, 30000ms, 10ms));
}

// The task the cache cleaner, the pool cleaner and the watch poll run on. Every wait is bounded, so a
// fault fails the test instead of hanging it.
TEST(DaemonPeriodic, StopStartsNoPassAndDoesNotWaitForTheRunningOne) {
    std::mutex mu;
    std::condition_variable cv;
    int passes = 0;
    bool release = false, pass_ended = false;
    auto task = std::make_unique<PeriodicTask>(1ms, [&] {
        std::unique_lock lk(mu);
        ++passes;
        cv.notify_all();
        cv.wait_for(lk, 300s, [&] { return release; });
        pass_ended = true;
    });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 300s, [&] { return passes == 1; }));
    }
    task->stop();
    {
        std::lock_guard lk(mu);
        EXPECT_FALSE(pass_ended);  // stop() returned while the pass was still held
        release = true;
    }
    cv.notify_all();
    task.reset();
    EXPECT_EQ(passes, 1);
}

TEST(DaemonPeriodic, PassAfterAnOverrunIsDueAtOnce) {
    using Steady = std::chrono::steady_clock;
    // Long enough that only a hang delays a woken thread this long.
    constexpr auto kInterval = 2s;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Steady::time_point> starts;
    bool release = false;
    Steady::time_point released_at;
    {
        PeriodicTask task(kInterval, [&] {
            std::unique_lock lk(mu);
            starts.push_back(Steady::now());
            cv.notify_all();
            if (starts.size() == 1) cv.wait_for(lk, 300s, [&] { return release; });
        });
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 300s, [&] { return starts.size() == 1; }));
        // The first pass outlasts three ticks of the grid.
        lk.unlock();
        std::this_thread::sleep_for(3 * kInterval);
        lk.lock();
        released_at = Steady::now();
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lk, 300s, [&] { return starts.size() >= 2; }));
    }
    // Due at once, not one interval after the overrun ended; the missed ticks are not made up.
    EXPECT_LT(starts[1] - released_at, kInterval);
    EXPECT_LE(starts.size(), 3u);
}
