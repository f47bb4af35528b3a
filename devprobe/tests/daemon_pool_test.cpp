// The daemon's connection pool with a fake device manager and an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/pool.hpp"

using namespace devprobe;
using namespace devprobe::daemon;
using namespace devprobe::mobiledevice;
using namespace std::chrono_literals;

namespace {
template <class T>
Result<T> failed() {
    return std::unexpected(Error::New("exit status 255"));
}

struct Phone {
    std::atomic<int> identity_reads{0};
    std::atomic<int> battery_reads{0};
    std::atomic<int> disconnects{0};
    std::atomic<bool> identity_fails{false};
    std::atomic<int> cycles{100};
    std::chrono::milliseconds identity_delay{0};
};

class FakeDevice : public MobileDevice {
public:
    FakeDevice(std::string udid, Phone& p) : udid_(std::move(udid)), p_(p) {}
    Result<std::string> ident(const std::string& v) {
        if (p_.identity_fails) return failed<std::string>();
        return v;
    }
    Result<void> Connect(const std::string&) override { return {}; }
    Result<void> Disconnect() override {
        ++p_.disconnects;
        return {};
    }
    Result<std::string> ExportDeviceInfoAsJSON() override { return failed<std::string>(); }
    Result<std::string> GetActivationState() override { return ident("Activated"); }
    Result<DynMap> GetBatteryInfo() override {
        ++p_.battery_reads;
        return DynMap{{"BatteryCurrentCapacity", std::int64_t{50}}, {"BatteryCycleCount", std::int64_t{p_.cycles.load()}},
                      {"BatteryIsCharging", false}};
    }
    Result<std::string> GetBuildVersion() override { return ident("21F90"); }
    Result<DeviceInfo> GetDeviceInfo() override { return failed<DeviceInfo>(); }
    Result<std::string> GetDeviceName() override {
        ++p_.identity_reads;
        if (p_.identity_delay.count()) std::this_thread::sleep_for(p_.identity_delay);
        return ident("Phone " + udid_);
    }
    Result<DynMap> GetDiskUsageInfo() override { return failed<DynMap>(); }
    Result<std::map<std::string, std::string>> GetDomainInfo(const std::string&) override {
        return failed<std::map<std::string, std::string>>();
    }
    Result<std::string> GetECID() override { return ident("123"); }
    Result<DynMap> GetGasGaugeInfo() override { return failed<DynMap>(); }
    std::string GetIDLock() override { return p_.identity_fails ? "" : "无锁"; }
    Result<std::string> GetIMEI() override { return ident("356"); }
    Result<std::string> GetIMEI2() override { return ident(""); }
    Result<std::string> GetMEID() override { return ident(""); }
    Result<std::string> GetMLBSerialNumber() override { return failed<std::string>(); }
    Result<std::string> GetModelNumber() override { return ident("MGJ83"); }
    Result<std::string> GetProductType() override { return ident("iPhone13,2"); }
    Result<std::string> GetProductVersion() override { return ident("17.5"); }
    std::string GetSaleArea() override { return "CH"; }
    Result<std::string> GetSerialNumber() override { return ident("SN" + udid_); }
    DeviceStatus GetStatus() override { return DeviceStatusConnected; }
    std::string GetUDID() override { return udid_; }
    Result<std::string> GetValueFromDomain(const std::string&, const std::string&) override { return failed<std::string>(); }
    bool IsConnected() override { return true; }
    Result<bool> IsPasscodeEnabled() override {
        if (p_.identity_fails) return failed<bool>();
        return true;
    }
    Result<DiagnosticQueryResult> QueryIORegistry(const std::string&) override { return failed<DiagnosticQueryResult>(); }
    Result<std::uint16_t> StartService(const std::string&) override { return std::uint16_t{0}; }

private:
    std::string udid_;
    Phone& p_;
};

class FakeManager : public Manager {
public:
    std::map<std::string, Phone> phones;
    std::atomic<int> connects{0};
    void Cleanup() override {}
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        ++connects;
        return std::shared_ptr<MobileDevice>(std::make_shared<FakeDevice>(udid, phones[udid]));
    }
    Result<std::vector<std::string>> GetDeviceList() override { return std::vector<std::string>{}; }
    Result<void> Init() override { return {}; }
    Result<void> SubscribeEvents(DeviceEventCallback) override { return {}; }
    Result<void> UnsubscribeEvents() override { return {}; }
};

struct FakeSteady {
    std::atomic<SteadyClock::rep> t{1'000'000'000'000};
    SteadyClock::time_point now() const { return SteadyClock::time_point(SteadyClock::duration(t.load())); }
    void advance(std::chrono::milliseconds d) { t += std::chrono::duration_cast<SteadyClock::duration>(d).count(); }
};

class PoolTest : public ::testing::Test {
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

TEST_F(PoolTest, WarmUpOnceAndServeCopies) {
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

TEST_F(PoolTest, ConcurrentGetsForANewPhoneWarmUpOnce) {
    mgr->phones["A"].identity_delay = 100ms;
    ConnectionPool pool(opts());
    std::vector<std::thread> ts;
    std::vector<std::shared_ptr<DeviceConnection>> got(8);
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            auto r = pool.Get("A", "");
            if (r) got[i] = *r;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(mgr->phones["A"].identity_reads, 1);
    EXPECT_EQ(mgr->connects, 1);
    for (const auto& c : got) EXPECT_EQ(c.get(), got[0].get());
}

TEST_F(PoolTest, FailedIdentityIsNotKept) {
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

TEST_F(PoolTest, CleanupRemovesIdleConnections) {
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

TEST_F(PoolTest, CleanupTaskRunsOnItsInterval) {
    auto o = opts();
    o.cleanup_interval = 20ms;
    ConnectionPool pool(o);
    ASSERT_TRUE(pool.Get("A", ""));
    clock.advance(31s);
    for (int i = 0; i < 200 && pool.size() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.size(), 0u);
}
