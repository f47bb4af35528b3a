// The daemon's connection pool with a fake device manager and an injected clock, and over the fake tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "daemon/pool.hpp"
#include "devices_test_support.hpp"
#include "fake_mobile_device.hpp"
#include "testing/eventually.hpp"

using namespace devprobe;
using namespace devprobe::daemon;
using namespace devprobe::mobiledevice;
using namespace std::chrono_literals;

namespace {
using testsupport::failed;

// Holds the phone's reads while closed, as a phone whose tool runs hang does.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int entered = 0;  // reads that reached the gate since it was last closed
    void pass() {
        std::unique_lock l(mu);
        ++entered;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    void close() {
        std::lock_guard l(mu);
        open = false;
        entered = 0;  // reads that passed while it was open do not count as held
    }
    void release() {
        std::lock_guard l(mu);
        open = true;
        cv.notify_all();
    }
    bool wait_entered(int n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 30s, [&] { return entered >= n; });
    }
};

struct Phone {
    Gate gate;
    std::atomic<int> identity_reads{0};
    std::atomic<int> battery_reads{0};
    std::atomic<int> disconnects{0};
    std::atomic<bool> identity_fails{false};
    std::atomic<int> cycles{100};
    std::atomic<int> battery_timeouts{0};  // the next reads of the battery domain that time out
};

// A phone whose identity answers (or fails, as told) and whose reads can be held at its gate.
class FakeDevice : public testsupport::StubDevice {
public:
    FakeDevice(std::string udid, Phone& p) : StubDevice(std::move(udid)), p_(p) {}
    Result<std::string> ident(const std::string& v) {
        if (p_.identity_fails) return failed<std::string>();
        return v;
    }
    Result<void> Disconnect() override {
        ++p_.disconnects;
        return {};
    }
    Result<std::string> GetActivationState() override { return ident("Activated"); }
    Result<DynMap> GetBatteryInfo() override {
        ++p_.battery_reads;
        p_.gate.pass();
        for (int n = p_.battery_timeouts.load(); n > 0;)
            if (p_.battery_timeouts.compare_exchange_weak(n, n - 1)) return std::unexpected(Error::plain("timed out"));
        return DynMap{{"BatteryCurrentCapacity", std::int64_t{50}},
                      {"BatteryCycleCount", std::int64_t{p_.cycles.load()}},
                      {"BatteryIsCharging", false}};
    }
    Result<std::string> GetBuildVersion() override { return ident("21F90"); }
    Result<std::string> GetDeviceName() override {
        ++p_.identity_reads;
        p_.gate.pass();
        return ident("Phone " + udid());
    }
    Result<std::string> GetECID() override { return ident("123"); }
    std::string GetIDLock() override { return p_.identity_fails ? "" : "无锁"; }
    Result<std::string> GetIMEI() override { return ident("356"); }
    Result<std::string> GetIMEI2() override { return ident(""); }
    Result<std::string> GetMEID() override { return ident(""); }
    Result<std::string> GetModelNumber() override { return ident("MGJ83"); }
    Result<std::string> GetProductType() override { return ident("iPhone13,2"); }
    Result<std::string> GetProductVersion() override { return ident("17.5"); }
    std::string GetSaleArea() override { return "CH"; }
    Result<std::string> GetSerialNumber() override { return ident("SN" + udid()); }
    Result<bool> IsPasscodeEnabled() override {
        if (p_.identity_fails) return failed<bool>();
        return true;
    }

private:
    Phone& p_;
};

class FakeManager : public testsupport::StubManager {
public:
    std::map<std::string, Phone> phones;
    std::atomic<int> connects{0};
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        ++connects;
        return std::shared_ptr<MobileDevice>(std::make_shared<FakeDevice>(udid, phones[udid]));
    }
};

struct FakeSteady {
    std::atomic<SteadyClock::rep> t{1'000'000'000'000};
    SteadyClock::time_point now() const { return SteadyClock::time_point(SteadyClock::duration(t.load())); }
    void advance(std::chrono::milliseconds d) { t += std::chrono::duration_cast<SteadyClock::duration>(d).count(); }
};

class DaemonPool : public ::testing::Test {
protected:
    void SetUp() override {
        mgr = std::make_shared<FakeManager>();
        mgr->phones["A"];
        mgr->phones["B"];
    }
    ConnectionPool::Options opts() {
        ConnectionPool::Options o;
        o.ttl = 30s;
        o.cleanup_interval = 1h;
        o.now = [this] { return clock.now(); };
        o.manager = [this] { return std::static_pointer_cast<Manager>(mgr); };
        o.sku = [this](const std::string& model, const std::string& token) -> std::optional<sku::SKUEntry> {
            sku_tokens.push_back(token);
            if (token == "throws") throw std::runtime_error("lookup failed");
            if (token.empty()) return std::nullopt;
            sku::SKUEntry e;
            e.ColorCN = "蓝色";
            e.SKUID = "sku-" + model;
            return e;
        };
        return o;
    }
    std::shared_ptr<FakeManager> mgr;
    FakeSteady clock;
    std::vector<std::string> sku_tokens;
};
}  // namespace

TEST_F(DaemonPool, WarmUpOnceAndServeCopies) {
    ConnectionPool pool(opts());
    auto a = pool.Get("A", "tok");
    ASSERT_TRUE(a) << a.error().text();
    const auto& info = (*a)->deviceInfo;
    EXPECT_EQ(info.UDID, "A");
    EXPECT_EQ(info.ModelName, "iPhone 12");
    EXPECT_EQ(info.SerialNumber, "SNA");
    EXPECT_EQ(info.IMEI, "356");
    EXPECT_EQ(info.IMEI2, "");
    EXPECT_EQ(info.SKUID, "sku-MGJ83");
    EXPECT_EQ(info.IDLock, "无锁");
    EXPECT_TRUE(info.PasscodeEnabled);
    EXPECT_EQ((*a)->batteryInfo.CycleCount, 100);
    EXPECT_EQ(sku_tokens, std::vector<std::string>{"tok"});

    // Used again within the limit: the same connection and values, no new read.
    mgr->phones["A"].cycles = 200;
    clock.advance(20s);
    auto again = pool.Get("A", "other");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), a->get());
    EXPECT_EQ((*again)->batteryInfo.CycleCount, 100);
    EXPECT_EQ(mgr->phones["A"].identity_reads, 1);
    // Used every 20 s: never replaced.
    for (int i = 0; i < 5; ++i) {
        clock.advance(20s);
        EXPECT_EQ(pool.Get("A", "")->get(), a->get());
    }
    // Idle 31 s: a new connection with fresh values, even though the cleanup has not run.
    clock.advance(31s);
    auto fresh = pool.Get("A", "");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->get(), a->get());
    EXPECT_EQ((*fresh)->batteryInfo.CycleCount, 200);
    EXPECT_EQ((*fresh)->deviceInfo.SKUID, "");  // made without a token
    EXPECT_EQ(mgr->phones["A"].identity_reads, 2);
}

TEST_F(DaemonPool, ConcurrentGetsForANewPhoneWarmUpOnce) {
    Phone& a = mgr->phones["A"];
    a.gate.close();  // the warm-up is held until every other request waits for it
    ConnectionPool pool(opts());
    std::vector<std::thread> ts;
    std::vector<std::shared_ptr<DeviceConnection>> got(8);
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            auto r = pool.Get("A", "");
            if (r) got[i] = *r;
        });
    const bool all_waiting = test_support::eventually([&] { return pool.stats().waiting == 7; }, 30s, 1ms);
    a.gate.release();
    for (auto& t : ts) t.join();
    EXPECT_TRUE(all_waiting);
    EXPECT_EQ(mgr->phones["A"].identity_reads, 1);
    EXPECT_EQ(mgr->connects, 1);
    for (const auto& c : got) EXPECT_EQ(c.get(), got[0].get());
}

TEST_F(DaemonPool, FailedIdentityIsNotKept) {
    mgr->phones["A"].identity_fails = true;
    ConnectionPool pool(opts());
    auto r = pool.Get("A", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("A"), std::string::npos);
    EXPECT_EQ(pool.size(), 0u);
    mgr->phones["A"].identity_fails = false;
    r = pool.Get("A", "");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->deviceInfo.SerialNumber, "SNA");
    EXPECT_EQ(mgr->phones["A"].identity_reads, 2);
}

// The warm-up completes the SKU once, under the warming request's token. A lookup that finds nothing or
// throws leaves the record as read: the request is answered with the identity, and the connection is kept.
TEST_F(DaemonPool, LookupThatFailsOrThrowsLeavesTheRecordAsRead) {
    for (const std::string token : {"", "throws"}) {
        SCOPED_TRACE("token \"" + token + "\"");
        SetUp();
        sku_tokens.clear();
        ConnectionPool pool(opts());
        auto r = pool.Get("A", token);
        ASSERT_TRUE(r) << r.error().text();
        const DeviceInfo& info = (*r)->deviceInfo;
        EXPECT_EQ(info.SerialNumber, "SNA");
        EXPECT_EQ(info.ModelNumber, "MGJ83");
        EXPECT_EQ(info.ECID, "123");  // read after the lookup
        EXPECT_EQ(info.SKUID, "");
        EXPECT_EQ(info.ColorCN, "");
        EXPECT_EQ((*r)->batteryInfo.CycleCount, 100);
        EXPECT_EQ(pool.size(), 1u);
        // Kept: another token's request takes the same record, with no new read or lookup.
        auto again = pool.Get("A", "tok");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(), r->get());
        EXPECT_EQ(sku_tokens, std::vector<std::string>{token});
        EXPECT_EQ(mgr->phones["A"].identity_reads, 1);
    }
}

TEST_F(DaemonPool, CleanupRemovesIdleConnections) {
    ConnectionPool pool(opts());
    auto held = pool.Get("A", "");
    ASSERT_TRUE(held);
    ASSERT_TRUE(pool.Get("B", ""));
    clock.advance(29s);
    ASSERT_TRUE(pool.Get("B", ""));  // B used again
    clock.advance(1s);               // A idle exactly 30 s
    pool.cleanup();
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(mgr->phones["A"].disconnects, 1);
    EXPECT_EQ(mgr->phones["B"].disconnects, 0);
    // The request that still holds A keeps its values.
    EXPECT_EQ((*held)->deviceInfo.UDID, "A");
}

TEST_F(DaemonPool, CleanupTaskRunsOnItsInterval) {
    auto o = opts();
    o.cleanup_interval = 20ms;
    ConnectionPool pool(o);
    ASSERT_TRUE(pool.Get("A", ""));
    clock.advance(31s);
    EXPECT_TRUE(test_support::eventually([&] { return pool.size() == 0; }, 30s, 10ms));
}

namespace {
// Runs calls that may block on threads of their own and waits for each with a bound, so that a call
// stuck behind a hung warm-up fails the test instead of hanging it. At the end every phone's gate is
// released and every thread joined.
class Calls {
public:
    explicit Calls(FakeManager& m) : m_(m) {}
    ~Calls() {
        for (auto& [udid, p] : m_.phones) p.gate.release();
        for (auto& t : threads_) t.join();
    }
    template <class F>
    auto start(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        threads_.emplace_back(std::move(task));
        return fut;
    }
    // The call's result, or nothing when it did not return within the bound.
    template <class F>
    auto within(F f) -> std::optional<decltype(f())> {
        auto fut = start(std::move(f));
        if (fut.wait_for(kBound) != std::future_status::ready) return std::nullopt;
        return fut.get();
    }
    // True once `pred` holds (polled on a thread of its own), false when it did not within the bound.
    template <class F>
    bool eventually(F pred) {
        auto r = within([pred] { return test_support::eventually(pred, kBound, 1ms); });
        return r && *r;
    }
    // Far beyond any call here however loaded the machine; only a call that waits for a gate held shut
    // (the fault) reaches it.
    static constexpr auto kBound = 30s;

private:
    FakeManager& m_;
    std::vector<std::thread> threads_;
};

using Got = std::future<ConnectionPool::Result>;

bool ready(Got& f, std::chrono::milliseconds d = Calls::kBound) { return f.wait_for(d) == std::future_status::ready; }
}  // namespace

// A warm-up runs outside the pool's lock: a phone whose reads hang holds up only the requests for it,
// which share its one warm-up and its result.
TEST_F(DaemonPool, WarmUpRunsOutsideThePoolLock) {
    constexpr int N = 6;
    struct Case {
        const char* name;
        std::function<void(ConnectionPool&, Calls&)> run;
    };
    const std::vector<Case> cases = {
        {"a hung phone's warm-up does not delay another phone",
         [this](ConnectionPool& pool, Calls& calls) {
             Phone& a = mgr->phones["A"];
             a.gate.close();
             Got ga = calls.start([&] { return pool.Get("A", ""); });
             ASSERT_TRUE(a.gate.wait_entered(1));
             Got gb = calls.start([&] { return pool.Get("B", ""); });
             ASSERT_TRUE(ready(gb)) << "B waited for A's warm-up";
             auto b = gb.get();
             ASSERT_TRUE(b) << b.error().text();
             EXPECT_EQ((*b)->deviceInfo.SerialNumber, "SNB");
             auto st = calls.within([&] { return pool.stats(); });
             ASSERT_TRUE(st);
             EXPECT_EQ(st->connections, 1u);
             EXPECT_EQ(st->warming, 1u);
             EXPECT_FALSE(ready(ga, 0ms));
             a.gate.release();
             ASSERT_TRUE(ready(ga));
             auto r = ga.get();
             ASSERT_TRUE(r) << r.error().text();
             EXPECT_EQ((*r)->deviceInfo.SerialNumber, "SNA");
             EXPECT_EQ(pool.size(), 2u);
         }},
        {"concurrent requests for a phone share its one warm-up",
         [this](ConnectionPool& pool, Calls& calls) {
             Phone& a = mgr->phones["A"];
             a.gate.close();
             std::vector<Got> got;
             got.push_back(calls.start([&] { return pool.Get("A", "tok"); }));
             ASSERT_TRUE(a.gate.wait_entered(1));
             for (int i = 1; i < N; ++i) got.push_back(calls.start([&] { return pool.Get("A", ""); }));
             ASSERT_TRUE(calls.eventually([&] { return pool.stats().waiting == N - 1; }));
             // Nothing about the pool waits for the warm-up, and it is not in the pool yet.
             EXPECT_EQ(calls.within([&] { return pool.size(); }), std::optional<std::size_t>(0));
             a.gate.release();
             for (auto& g : got) {
                 ASSERT_TRUE(ready(g));
                 auto r = g.get();
                 ASSERT_TRUE(r) << r.error().text();
                 EXPECT_EQ((*r)->apiToken, "tok");
                 EXPECT_EQ((*r)->deviceInfo.SKUID, "sku-MGJ83");
             }
             EXPECT_EQ(mgr->connects, 1);
             EXPECT_EQ(a.identity_reads, 1);
             EXPECT_EQ(a.battery_reads, 1);
             auto st = pool.stats();
             EXPECT_EQ(st.connections, 1u);
             EXPECT_EQ(st.warming, 0u);
             EXPECT_EQ(st.waiting, 0u);
         }},
        {"a failed warm-up is shared by its waiters and not kept",
         [this](ConnectionPool& pool, Calls& calls) {
             Phone& a = mgr->phones["A"];
             a.identity_fails = true;
             a.gate.close();
             std::vector<Got> got;
             got.push_back(calls.start([&] { return pool.Get("A", ""); }));
             ASSERT_TRUE(a.gate.wait_entered(1));
             for (int i = 1; i < N; ++i) got.push_back(calls.start([&] { return pool.Get("A", ""); }));
             ASSERT_TRUE(calls.eventually([&] { return pool.stats().waiting == N - 1; }));
             a.gate.release();
             for (auto& g : got) {
                 ASSERT_TRUE(ready(g));
                 auto r = g.get();
                 ASSERT_FALSE(r);
                 EXPECT_NE(r.error().text().find("读取设备 A 的身份信息失败"), std::string::npos) << r.error().text();
             }
             EXPECT_EQ(mgr->connects, 1);
             EXPECT_EQ(a.identity_reads, 1);
             EXPECT_EQ(pool.size(), 0u);
             // The next request after it tries again.
             a.identity_fails = false;
             auto r = calls.within([&] { return pool.Get("A", ""); });
             ASSERT_TRUE(r && *r);
             EXPECT_EQ(mgr->connects, 2);
             EXPECT_EQ(pool.size(), 1u);
         }},
        {"the cleanup neither waits for nor removes a warm-up",
         [this](ConnectionPool& pool, Calls& calls) {
             Phone& a = mgr->phones["A"];
             auto old = pool.Get("A", "");
             ASSERT_TRUE(old && pool.Get("B", ""));
             clock.advance(31s);  // both idle past the limit
             a.gate.close();
             Got ga = calls.start([&] { return pool.Get("A", ""); });
             ASSERT_TRUE(a.gate.wait_entered(1));
             ASSERT_TRUE(calls.within([&] {
                 pool.cleanup();
                 return true;
             })) << "the cleanup waited for the warm-up";
             EXPECT_EQ(mgr->phones["B"].disconnects, 1);
             EXPECT_EQ(a.disconnects, 0);  // the replaced connection is dropped, not disconnected
             auto st = pool.stats();
             EXPECT_EQ(st.connections, 0u);
             EXPECT_EQ(st.warming, 1u);
             a.gate.release();
             ASSERT_TRUE(ready(ga));
             auto r = ga.get();
             ASSERT_TRUE(r) << r.error().text();
             EXPECT_NE(r->get(), old->get());
             pool.cleanup();
             EXPECT_EQ(pool.size(), 1u);
             EXPECT_EQ(a.disconnects, 0);
             EXPECT_EQ(pool.Get("A", "")->get(), r->get());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ConnectionPool pool(opts());
        Calls calls(*mgr);
        c.run(pool, calls);
    }
}

// A battery that could not be read at warm-up is not kept: the connection keeps its identity, and each
// later request reads the battery again (one read at a time per connection) until a read succeeds.
TEST_F(DaemonPool, BatteryUnreadAtWarmUpIsReadAgain) {
    ConnectionPool pool(opts());
    Phone& a = mgr->phones["A"];
    a.battery_timeouts = 2;
    // Each request as the daemon makes it: the warm-up's own reading for the requests it served.
    auto battery = [&pool](const std::string& udid) -> std::optional<std::pair<DeviceConnection*, BatteryInfo>> {
        bool warmed = false;
        auto c = pool.Get(udid, "", &warmed);
        if (!c) return std::nullopt;
        return std::pair{c->get(), pool.battery_of(**c, !warmed)};
    };
    auto first = battery("A");
    ASSERT_TRUE(first);
    // The warm-up's read timed out: the unknown record.
    EXPECT_EQ(first->second.CycleCount, 0);
    EXPECT_EQ(first->second.ChargingState, "Unknown");
    EXPECT_EQ(a.battery_reads, 1);
    struct Step {
        int cycles;  // answered
        int reads;   // battery reads so far
    };
    const Step steps[] = {{0, 2}, {100, 3}, {100, 3}};  // fails once more, then read and kept
    for (const auto& st : steps) {
        clock.advance(10s);
        auto r = battery("A");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, first->first);  // the same connection throughout
        EXPECT_EQ(r->second.CycleCount, st.cycles);
        EXPECT_EQ(a.battery_reads, st.reads);
    }
    EXPECT_EQ(a.identity_reads, 1);
    EXPECT_EQ(mgr->connects, 1);

    // Requests that come while a read runs take its result; nothing else waits for it.
    Phone& b = mgr->phones["B"];
    b.battery_timeouts = 1;
    auto c = pool.Get("B", "");
    ASSERT_TRUE(c);
    b.gate.close();
    Calls calls(*mgr);
    std::vector<std::future<BatteryInfo>> got;
    for (int i = 0; i < 4; ++i) got.push_back(calls.start([&pool, c] { return pool.battery_of(**c); }));
    ASSERT_TRUE(b.gate.wait_entered(1));
    EXPECT_TRUE(
        calls.within([&] { return pool.Get("A", "") && pool.Get("B", "") && pool.size() == 2; }).value_or(false))
        << "the pool waited for a battery read";
    b.gate.release();
    for (auto& g : got) {
        ASSERT_EQ(g.wait_for(Calls::kBound), std::future_status::ready);
        EXPECT_EQ(g.get().CycleCount, 100);
    }
    EXPECT_EQ(b.battery_reads, 2);  // the warm-up's and one read again
}

// A phone's storage read is shared: the requests that come while it runs take its result, so a burst of
// `storage` requests runs one disk-usage read of the phone, not one each.
TEST_F(DaemonPool, StorageReadIsSharedByTheRequestsMeanwhile) {
    const std::string udid = "00008101-001C35A20E61002E";
    const std::vector<std::string> disk_usage = {"ideviceinfo", "-u", udid, "-q", "com.apple.disk_usage"};
    testsupport::Scenario sc("iphone12");
    // The tools' deadline far beyond the read held below: only a hang reaches it.
    auto real = sc.manager(nullptr, 10min);
    ConnectionPool::Options o;
    o.cleanup_interval = 1h;
    o.manager = [real] { return std::static_pointer_cast<Manager>(real); };
    o.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
    ConnectionPool pool(o);
    auto c = pool.Get(udid, "");
    ASSERT_TRUE(c) << c.error().text();
    const auto start = SteadyClock::now();
    auto alone = pool.storage_of(**c);  // what one read alone answers, and how long it takes in this run
    const auto one_read = SteadyClock::now() - start;
    ASSERT_TRUE(alone) << alone.error().text();
    ASSERT_GT(alone->TotalCapacity, 0);
    ASSERT_EQ(sc.count_calls(disk_usage), 1);

    // The shared read lasts ten whole tool runs of this run (2 s at least): starting the other requests,
    // mere threads, takes far less than that however loaded the machine.
    const auto held = std::max<SteadyClock::duration>(2s, one_read * 10);
    sc.write("phones/" + udid + "/q_com.apple.disk_usage.txt.delay",
             std::to_string(std::chrono::duration<double>(held).count()) + "\n");
    constexpr int kRequests = 50;
    std::vector<std::optional<std::expected<StorageInfo, Error>>> got(kRequests);
    std::vector<std::thread> requests;
    requests.emplace_back([&] { got[0] = pool.storage_of(**c); });
    // The others come while the first one's read runs.
    ASSERT_TRUE(test_support::eventually([&] { return sc.count_calls(disk_usage) == 2; }, 60s, 2ms));
    for (int i = 1; i < kRequests; ++i) requests.emplace_back([&, i] { got[i] = pool.storage_of(**c); });
    for (auto& t : requests) t.join();
    for (const auto& g : got) {
        ASSERT_TRUE(g && *g) << (g ? g->error().text() : "no answer");
        EXPECT_EQ((*g)->TotalCapacity, alone->TotalCapacity);
        EXPECT_EQ((*g)->AvailableCapacity, alone->AvailableCapacity);
    }
    EXPECT_EQ(sc.count_calls(disk_usage), 2);
}
