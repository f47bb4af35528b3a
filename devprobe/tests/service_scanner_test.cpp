// The scanner: one shared deadline, parallel fetches, abandoned workers never waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "devices_test_support.hpp"
#include "fake_mobile_device.hpp"
#include "service/identity.hpp"
#include "service/scanner.hpp"
#include "testing/eventually.hpp"

using namespace devprobe;
using namespace devprobe::service;
using namespace std::chrono_literals;

namespace {
const std::string U12 = "00008101-001C35A20E61002E";

double since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

std::string seconds_text(double s) { return std::to_string(s) + "\n"; }

// A scenario with `n` copies of the iPhone 12 listed as P0…P(n-1).
std::vector<std::string> clone_phones(testsupport::Scenario& sc, int n) {
    std::vector<std::string> udids;
    for (int i = 0; i < n; ++i) {
        std::string u = "00008101-00000000000000P" + std::to_string(i);
        sc.clone_phone("iphone12", U12, u);
        udids.push_back(u);
    }
    sc.set_devices(udids);
    return udids;
}

Scanner::Options opts(const testsupport::Scenario& sc,
                      std::vector<std::pair<std::string, std::string>>* sku_calls = nullptr, std::mutex* mu = nullptr) {
    Scanner::Options o;
    o.manager = sc.manager();
    o.sku = [sku_calls, mu](const std::string& model, const std::string& token) -> std::optional<sku::SKUEntry> {
        if (sku_calls) {
            std::lock_guard g(*mu);
            sku_calls->push_back({model, token});
        }
        if (token.empty()) return std::nullopt;
        sku::SKUEntry e;
        e.ColorCN = "蓝色";
        e.ColorEN = "";
        e.Storage = "128GB";
        e.ANumber = "A2404";
        e.SKUID = "42";
        return e;
    };
    return o;
}
}  // namespace

// Each phone's identity run lasts 3 s after the fake logs its start. Fetched one after another, each run
// starts at least 3 s after the one before (6 s from the first to the third); fetched in parallel, all
// three start before the first has ended, however slow a program start is on a loaded machine, since
// they start together.
TEST(ServiceScanner, PhonesAreFetchedInParallel) {
    constexpr double kRun = 3.0;
    testsupport::Scenario sc;
    auto udids = clone_phones(sc, 3);
    for (auto& u : udids) sc.write("phones/" + u + "/info.txt.delay", seconds_text(kRun));
    // Limits far beyond the runs, however slow their starts: this is about when they start, not the limits.
    Scanner::Options o = opts(sc);
    o.manager = sc.manager(nullptr, 120s);
    Scanner s(std::move(o));
    s.SetScanTimeout(120s);
    auto r = s.ScanDevices(Context::background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 3u);
    std::vector<double> starts;
    for (auto& u : udids) {
        const auto t = sc.call_times({"ideviceinfo", "-u", u});
        ASSERT_EQ(t.size(), 1u) << u;
        starts.push_back(t.front());
    }
    const auto [first, last] = std::minmax_element(starts.begin(), starts.end());
    EXPECT_LT(*last - *first, kRun) << "the third run started " << *last - *first << " s after the first";
}

// How long one scan of this scenario takes here with nothing delayed: the floor that the limits of the
// tests below grow with on a loaded machine (a program start under wine can take seconds).
double quick_scan_seconds(const testsupport::Scenario& sc) {
    Scanner s(opts(sc));
    auto t0 = SteadyClock::now();
    auto r = s.ScanDevices(Context::background());
    EXPECT_TRUE(r) << r.error().text();
    return since(t0);
}

TEST(ServiceScanner, PhoneSlowerThanTheDeadlineIsLeftOut) {
    testsupport::Scenario sc;
    auto udids = clone_phones(sc, 2);
    // The slow phone's run hangs past the tool deadline (20 s); the scan limit stays well below it.
    const double limit = std::clamp(3 * quick_scan_seconds(sc), 3.0, 12.0);
    sc.write("phones/" + udids[1] + "/info.txt.delay", "60\n");
    Scanner::Options o = opts(sc);
    o.manager = sc.manager(nullptr, 20s);
    Scanner s(std::move(o));
    s.SetScanTimeout(std::chrono::milliseconds(static_cast<long>(limit * 1000)));
    auto t0 = SteadyClock::now();
    auto r = s.ScanDevices(Context::background());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().UDID, udids[0]);
    EXPECT_LT(since(t0), limit + 6.0);  // the abandoned worker (killed at 20 s) is not waited for
}

TEST(ServiceScanner, OneDeadlineCoversListingAndFetches) {
    testsupport::Scenario sc;
    auto udids = clone_phones(sc, 1);
    const double quick = quick_scan_seconds(sc);
    const double step = std::clamp(3 * quick, 2.0, 4.0);
    sc.write("idevice_id.delay", seconds_text(step));
    sc.write("phones/" + udids[0] + "/info.txt.delay", seconds_text(step));
    Scanner s(opts(sc));
    // Each step fits alone (with a quick scan's time to spare), both together do not.
    s.SetScanTimeout(std::chrono::milliseconds(static_cast<long>((1.5 * step + quick) * 1000)));
    auto r = s.ScanDevices(Context::background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
}

TEST(ServiceScanner, SlowListingTimesOut) {
    testsupport::Scenario sc("iphone12");
    sc.write("idevice_id.delay", "8\n");
    Scanner s(opts(sc));
    s.SetScanTimeout(500ms);
    auto t0 = SteadyClock::now();
    auto r = s.ScanDevices(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "扫描设备超时 (code: 0, type: 2)");
    EXPECT_LT(since(t0), 7.0);  // not waiting for the listing (8 s)
    s.SetScanTimeout(0s);
    EXPECT_EQ(s.ScanDevices(Context::background()).error().text(), "扫描设备超时 (code: 0, type: 2)");
}

TEST(ServiceScanner, FailedListingAndEmptyListing) {
    testsupport::Scenario sc("iphone12");
    testsupport::MuxerSocket muxer;  // a failure while the muxer runs
    ASSERT_TRUE(muxer.ok());
    sc.muxer_address = muxer.address();
    sc.write("idevice_id.fail", "no-usbmuxd\n");
    Scanner s(opts(sc));
    auto r = s.ScanDevices(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "扫描设备失败 (code: 0, type: 4)");
    ASSERT_NE(r.error().Unwrap(), nullptr);
    EXPECT_EQ(r.error().Unwrap()->text(), "操作在 3 次重试后仍然失败");

    testsupport::Scenario empty;
    Scanner s2(opts(empty));
    auto e = s2.ScanDevices(Context::background());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
}

TEST(ServiceScanner, RecordFieldsAndSkuCompletion) {
    testsupport::Scenario sc("iphone12");
    std::vector<std::pair<std::string, std::string>> calls;
    std::mutex mu;
    Scanner s(opts(sc, &calls, &mu));
    s.SetAPIToken("tok");
    auto r = s.ScanDevices(Context::background());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    const DeviceInfo& d = r->front();
    EXPECT_EQ(d.DeviceName, "小明的iPhone");
    EXPECT_EQ(d.ModelName, "iPhone 12");
    EXPECT_EQ(d.IMEI, "353039114829170");
    EXPECT_EQ(d.IMEI2, "353039115120942");
    EXPECT_EQ(d.ECID, "7940269490110510");
    EXPECT_EQ(d.IDLock, "有锁");
    EXPECT_EQ(d.SaleArea, "CH/A");
    EXPECT_EQ(d.ColorCN, "蓝色");
    EXPECT_EQ(d.ColorEN, "");
    EXPECT_EQ(d.SKUID, "42");
    EXPECT_FALSE(d.IsJailbroken);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"MGH83", "tok"}));
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
}

TEST(ServiceScanner, EmptyImeiAndModelNumberStayEmpty) {
    testsupport::Scenario sc("iphone12");
    std::string info = sc.read("phones/" + U12 + "/info.txt");
    auto blank = [&](const std::string& key) {
        auto p = info.find("\n" + key + ": ");
        ASSERT_NE(p, std::string::npos);
        auto e = info.find('\n', p + 1);
        info.replace(p + 1, e - p - 1, key + ": ");
    };
    blank("InternationalMobileEquipmentIdentity");
    blank("ModelNumber");
    sc.write("phones/" + U12 + "/info.txt", info);
    std::vector<std::pair<std::string, std::string>> calls;
    std::mutex mu;
    Scanner s(opts(sc, &calls, &mu));
    s.SetAPIToken("tok");
    auto r = s.ScanDevices(Context::background());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->front().IMEI, "");
    EXPECT_EQ(r->front().ModelNumber, "");
    EXPECT_TRUE(calls.empty());  // no model number: no lookup
    json::Value v = r->front();
    EXPECT_FALSE(v.contains("imei"));
    EXPECT_FALSE(v.contains("modelNumber"));
}

TEST(ServiceScanner, LookupOfAnUnknownUdidAndItsDeadline) {
    testsupport::Scenario sc("iphone12");
    Scanner s(opts(sc));
    auto r = s.GetDeviceByUDID(Context::with_timeout(10s), "0000-NOT-CONNECTED");
    ASSERT_TRUE(r);
    DeviceInfo want;
    want.UDID = "0000-NOT-CONNECTED";
    want.LastSeen = r->LastSeen;
    want.IdentityUnread = true;  // marked so the daemon's watch can leave it out
    EXPECT_EQ(*r, want);

    sc.write("phones/" + U12 + "/info.txt.delay", "8\n");
    auto t0 = SteadyClock::now();
    auto slow = s.GetDeviceByUDID(Context::with_timeout(300ms), U12);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text(), "获取设备 " + U12 + " 信息超时 (code: 0, type: 2)");
    EXPECT_LT(since(t0), 7.0);  // not waiting for the phone (8 s)
}

TEST(ServiceScanner, CloseThenScanAgain) {
    testsupport::Scenario sc("iphone12");
    Scanner s(opts(sc));
    EXPECT_TRUE(s.ScanDevices(Context::background()));
    EXPECT_TRUE(s.initialized());
    EXPECT_TRUE(s.Close());
    EXPECT_FALSE(s.initialized());
    auto r = s.ScanDevices(Context::background());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
}

// Scans and lookups of one scanner run side by side: none waits for another to end.
TEST(ServiceScanner, ScansAndLookupsOverlap) {
    testsupport::Scenario sc("iphone12");
    sc.write("idevice_id.delay", "1\n");
    sc.write("phones/" + U12 + "/info.txt.delay", "1\n");
    Scanner s(opts(sc));
    // The floor: one scan alone (listing, then the phone), measured here.
    auto t0 = SteadyClock::now();
    ASSERT_TRUE(s.ScanDevices(Context::background()));
    const double alone = since(t0);

    std::vector<std::thread> ts;
    std::vector<double> took(4);
    t0 = SteadyClock::now();
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&, i] {
            auto r = s.ScanDevices(Context::background());
            EXPECT_TRUE(r && r->size() == 1u);
            took[i] = since(t0);
        });
    ts.emplace_back([&] {
        auto r = s.GetDeviceByUDID(Context::background(), U12);
        EXPECT_TRUE(r && r->ProductType == "iPhone13,2");
        took[3] = since(t0);
    });
    for (auto& t : ts) t.join();
    for (double t : took) EXPECT_LT(t, 1.8 * alone) << "one scan alone took " << alone << " s";
}

// A phone whose fetch is still running is not fetched again: later scans wait for that same fetch
// (one identity run however many scans gave up on it); once it has ended, the next scan reads anew.
TEST(ServiceScanner, OneFetchPerPhoneAtATime) {
    // The floor: one whole scan (listing, then the phone) on this machine, measured here. Each short scan
    // gets three floors, so its listing always fits; the phone's read outlasts all three short scans.
    const double floor_s = quick_scan_seconds(testsupport::Scenario("iphone12"));
    const auto short_timeout = std::max(std::chrono::milliseconds(static_cast<long>(3000 * floor_s)), 300ms);
    const double delay_s = 4 * std::chrono::duration<double>(short_timeout).count() + 1;
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/info.txt.delay", std::to_string(delay_s) + "\n");
    Scanner::Options o = opts(sc);
    // The tool runs' deadline outlasts the slow read.
    o.manager = sc.manager(nullptr, std::chrono::milliseconds(static_cast<long>(1000 * (delay_s + 10))));
    Scanner s(std::move(o));
    s.SetScanTimeout(short_timeout);
    for (int i = 0; i < 3; ++i) {
        auto r = s.ScanDevices(Context::background());
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    s.SetScanTimeout(std::chrono::milliseconds(static_cast<long>(1000 * (delay_s + 10))));
    auto r = s.ScanDevices(Context::background());  // waits for the fetch the first scan started
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().ProductType, "iPhone13,2");
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
    sc.write("phones/" + U12 + "/info.txt.delay", "0\n");
    ASSERT_TRUE(s.ScanDevices(Context::background()));
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 2);
}

// A scan waiting for a hung phone holds nothing another caller needs: setting the token or the limit,
// asking whether the scanner is initialised and looking up another phone all return while the scan
// still waits. The scan goes on with the token it started with; what starts after the change uses
// the new one.
TEST(ServiceScanner, SettingsAndLookupsNeverWaitForARunningScan) {
    testsupport::Scenario sc;
    auto udids = clone_phones(sc, 2);  // P0 hangs, P1 answers
    std::vector<std::pair<std::string, std::string>> calls;
    std::mutex mu;
    // The floor: one lookup of the healthy phone with no scan running, measured here.
    double floor_s = 0;
    {
        Scanner w(opts(sc));
        const auto t0 = SteadyClock::now();
        ASSERT_TRUE(w.GetDeviceByUDID(Context::background(), udids[1]));
        floor_s = since(t0);
    }
    // The scan's limit leaves ample room for every call below, however loaded the machine.
    const auto limit = std::max(std::chrono::milliseconds(static_cast<long>(30000 * floor_s)), 3000ms);
    Scanner::Options o = opts(sc, &calls, &mu);
    o.manager = sc.manager(nullptr, limit + 2s);  // the hung phone's run ends at this deadline
    Scanner s(std::move(o));
    s.SetAPIToken("old");
    s.SetScanTimeout(limit);
    // Its run would answer long after the limit; the deadline ends it first.
    sc.write("phones/" + udids[0] + "/info.txt.delay",
             std::to_string(std::chrono::duration<double>(limit).count() + 30) + "\n");

    std::atomic<bool> scan_done{false};
    std::optional<std::expected<std::vector<DeviceInfo>, Error>> scan;
    std::thread scanner([&] {
        scan = s.ScanDevices(Context::background());
        scan_done = true;
    });
    // The hung phone's read has started, and the healthy phone's fetch of the scan has ended (its lookup
    // made with the old token). Each within the scan's limit, which leaves ample room for it.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return sc.count_calls({"ideviceinfo", "-u", udids[0]}) == 1;
        },
        limit, 1ms));
    EXPECT_TRUE(test_support::eventually(
        [&] {
            std::lock_guard g(mu);
            return calls.size() == 1u;
        },
        limit, 1ms));

    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"SetAPIToken", [&] { s.SetAPIToken("new"); }},
        {"SetScanTimeout", [&] { s.SetScanTimeout(limit); }},
        {"initialized", [&] { EXPECT_TRUE(s.initialized()); }},
        {"Initialize", [&] { EXPECT_TRUE(s.Initialize()); }},
        {"GetDeviceByUDID",
         [&] {
             auto r = s.GetDeviceByUDID(Context::background(), udids[1]);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->SKUID, "42");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto t = SteadyClock::now();
        c.call();
        EXPECT_FALSE(scan_done) << "returned only after the scan, " << since(t) << " s";
        EXPECT_LT(since(t), 3 * floor_s + 0.25 * std::chrono::duration<double>(limit).count());
    }
    scanner.join();
    ASSERT_TRUE(scan && *scan);
    ASSERT_EQ((*scan)->size(), 1u);  // the hung phone is left out at the limit
    EXPECT_EQ((*scan)->front().UDID, udids[1]);
    std::lock_guard g(mu);
    using Call = std::pair<std::string, std::string>;
    EXPECT_EQ(calls, (std::vector<Call>{{"MGH83", "old"}, {"MGH83", "new"}}));
}

namespace {
// The real manager over the fakes, counting the listings under way in it (a listing's call returns only
// after its program has ended and been reaped).
class CountingManager : public testsupport::StubManager {
public:
    explicit CountingManager(std::shared_ptr<mobiledevice::RealManager> real) : real_(std::move(real)) {}
    mobiledevice::Result<std::shared_ptr<mobiledevice::MobileDevice>> Connect(const std::string& udid) override {
        return real_->Connect(udid);
    }
    mobiledevice::Result<std::vector<std::string>> GetDeviceList() override {
        Count c(*this);
        return real_->GetDeviceList();
    }
    mobiledevice::Result<std::vector<std::string>> GetDeviceListBounded(const mobiledevice::ListingBounds& b) override {
        Count c(*this);
        return real_->GetDeviceListBounded(b);
    }
    int running() const { return running_.load(); }
    int most() const { return most_.load(); }

private:
    struct Count {
        CountingManager& m;
        explicit Count(CountingManager& mm) : m(mm) {
            const int n = ++m.running_;
            int seen = m.most_.load();
            while (n > seen && !m.most_.compare_exchange_weak(seen, n)) {
            }
        }
        ~Count() { --m.running_; }
    };
    std::shared_ptr<mobiledevice::RealManager> real_;
    std::atomic<int> running_{0}, most_{0};
};
}  // namespace

// A scanner whose listing hangs for a minute (an attempt left to its own limit would run until the hang
// ends), with a scan limit of 300 ms, counting the listing runs.
struct HungListingScanner {
    testsupport::Scenario sc{"iphone12"};
    std::shared_ptr<CountingManager> counting;
    std::unique_ptr<Scanner> s;
    HungListingScanner() {
        sc.write("idevice_id.delay", "60\n");
        counting = std::make_shared<CountingManager>(sc.manager(nullptr, 120s));
        Scanner::Options o = opts(sc);
        o.manager = counting;
        s = std::make_unique<Scanner>(std::move(o));
        s->SetScanTimeout(300ms);
    }
};

// A hung listing (a wedged muxer) is shared by every scan that comes while it runs, at any rate of
// scans: one listing at a time, each scan answered "扫描设备超时" at its own limit, and the listing ended,
// its program killed, once the last scan has given up.
TEST(ServiceScanner, HungListingIsSharedAndEndsWithItsLastScan) {
    HungListingScanner h;
    auto& sc = h.sc;
    auto& counting = h.counting;
    Scanner& s = *h.s;
    std::vector<std::thread> scans;
    std::vector<std::string> answers(30);
    for (int i = 0; i < 30; ++i) {  // 30 scans at 50/s
        scans.emplace_back([&, i] {
            auto r = s.ScanDevices(Context::background());
            answers[i] = r ? "a list" : r.error().text();
        });
        std::this_thread::sleep_for(20ms);
    }
    for (auto& t : scans) t.join();
    const auto last = SteadyClock::now();
    for (const auto& a : answers) EXPECT_EQ(a, "扫描设备超时 (code: 0, type: 2)");
    EXPECT_EQ(counting->most(), 1);
    EXPECT_TRUE(test_support::eventually([&] { return counting->running() == 0; }, 90s, 5ms));
    // Within the time to kill and reap a program, however loaded the machine: not the hang's 60 s.
    EXPECT_LT(since(last), 20.0);
    // Each attempt ends at the latest limit of its scans at its start: a few sequential runs in all (a
    // listing of its own per scan would start at least one run each).
    EXPECT_LT(sc.count_calls({"idevice_id", "-l"}), 30);
}

// A phone whose identity read hangs is read once however many tokens ask for it: scans with a new token
// each join the read under way, and each token that waited gets the SKU completion under its own token.
TEST(ServiceScanner, OneIdentityRunWhateverTheToken) {
    const double floor_s = quick_scan_seconds(testsupport::Scenario("iphone12"));
    const auto limit = std::max(std::chrono::milliseconds(static_cast<long>(3000 * floor_s)), 150ms);
    const int scans = 8;
    const double delay_s = scans * std::chrono::duration<double>(limit).count() + 1.5;
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/info.txt.delay", std::to_string(delay_s) + "\n");
    std::vector<std::pair<std::string, std::string>> calls;
    std::mutex mu;
    Scanner::Options o = opts(sc, &calls, &mu);
    o.manager = sc.manager(nullptr, std::chrono::milliseconds(static_cast<long>(1000 * (delay_s + 10))));
    auto sku = o.sku;
    o.sku = [sku](const std::string& model, const std::string& token) {
        auto e = sku(model, token);
        if (e) e->SKUID = "sku-" + token;
        return e;
    };
    Scanner s(std::move(o));
    s.SetScanTimeout(limit);
    for (int i = 0; i < scans; ++i) {
        s.SetAPIToken("t" + std::to_string(i));
        auto r = s.ScanDevices(Context::background());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->empty());  // left out at the limit
    }
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
    s.SetAPIToken("last");
    auto r = s.GetDeviceByUDID(
        Context::with_timeout(std::chrono::milliseconds(static_cast<long>(1000 * (delay_s + 10)))), U12);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ProductType, "iPhone13,2");
    EXPECT_EQ(r->SKUID, "sku-last");
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
    // Every token that waited is completed under its own token, once (on the fetch's worker, one after
    // another: the earlier scans' tokens may still be under way).
    EXPECT_TRUE(test_support::eventually([&] {
        std::lock_guard g(mu);
        return calls.size() >= static_cast<std::size_t>(scans + 1);
    }));
    std::lock_guard g(mu);
    std::vector<std::string> tokens;
    for (const auto& c : calls) {
        EXPECT_EQ(c.first, "MGH83");
        tokens.push_back(c.second);
    }
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, (std::vector<std::string>{"last", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
}

// The identity reader that the scanner and the pool share: its getters in their order, the first failure
// among the identity texts, the hook right after the model number, and empty answers left empty.
TEST(ServiceScanner, IdentityReaderOrderAndFailures) {
    struct Recording : testsupport::StubDevice {
        using StubDevice::StubDevice;
        std::vector<std::string> order;
        mobiledevice::Result<std::string> note(const char* what, mobiledevice::Result<std::string> v) {
            order.push_back(what);
            return v;
        }
        mobiledevice::Result<std::string> GetDeviceName() override {
            return note("name", std::unexpected(Error::plain("exit status 255")));
        }
        mobiledevice::Result<std::string> GetProductType() override { return note("type", "iPhone13,2"); }
        mobiledevice::Result<std::string> GetProductVersion() override { return note("version", "17.0"); }
        mobiledevice::Result<std::string> GetSerialNumber() override { return note("serial", "S"); }
        mobiledevice::Result<std::string> GetBuildVersion() override { return note("build", "B"); }
        mobiledevice::Result<std::string> GetActivationState() override { return note("activation", "Activated"); }
        mobiledevice::Result<bool> IsPasscodeEnabled() override {
            order.push_back("passcode");
            return true;
        }
        mobiledevice::Result<std::string> GetIMEI() override { return note("imei", ""); }
        mobiledevice::Result<std::string> GetIMEI2() override { return note("imei2", "I2"); }
        mobiledevice::Result<std::string> GetMEID() override { return note("meid", "M"); }
        mobiledevice::Result<std::string> GetModelNumber() override { return note("model", "MGH83"); }
        mobiledevice::Result<std::string> GetECID() override { return note("ecid", "E"); }
        std::string GetIDLock() override {
            order.push_back("idlock");
            return "无锁";
        }
        std::string GetSaleArea() override {
            order.push_back("region");
            return "CH/A";
        }
    } dev("U");
    IdentityReadOptions o;
    std::string ecid_at_hook = "unset";
    o.after_model_number = [&](DeviceInfo& d) {
        ecid_at_hook = d.ECID;
        dev.order.push_back("hook:" + d.ModelNumber);
    };
    IdentityRead r = read_identity(dev, "U", o);
    EXPECT_EQ(dev.order,
              (std::vector<std::string>{"name", "type", "version", "serial", "build", "activation", "passcode", "imei",
                                        "imei2", "meid", "model", "hook:MGH83", "ecid", "idlock", "region"}));
    EXPECT_EQ(ecid_at_hook, "");
    EXPECT_TRUE(r.identity_read);
    ASSERT_TRUE(r.first_error);
    EXPECT_EQ(r.first_error->text(), "exit status 255");
    EXPECT_EQ(r.info.UDID, "U");
    EXPECT_EQ(r.info.ModelName, "iPhone 12");
    EXPECT_EQ(r.info.IMEI, "");
    EXPECT_EQ(r.info.IMEI2, "I2");
    EXPECT_TRUE(r.info.PasscodeEnabled);
    EXPECT_EQ(r.info.IDLock, "无锁");
    EXPECT_EQ(r.info.SKUID, "");

    testsupport::StubDevice dead("D");  // every read fails
    IdentityRead none = read_identity(dead, "D");
    EXPECT_FALSE(none.identity_read);
    ASSERT_TRUE(none.first_error);
}

// Each token's SKU completion of a phone runs on its own: scans with twenty tokens that share one fetch,
// under a lookup that takes 1 s each time, all find the phone within their limit (one completion after
// another would take 20 s), each record completed under its own token, once per token.
TEST(ServiceScanner, SlowLookupsOfOneTokenHoldUpNoOther) {
    const double floor_s = quick_scan_seconds(testsupport::Scenario("iphone12"));
    constexpr int kTokens = 20;
    const auto lookup = 1s;
    // Room for the listing, the read and one lookup on a loaded machine; far from twenty lookups.
    const double limit_s = std::clamp(3 + 4 * floor_s, 4.0, 10.0);
    testsupport::Scenario sc("iphone12");
    // The read lasts until every scan has come (twenty threads started at once), so they all share one
    // fetch.
    sc.write("phones/" + U12 + "/info.txt.delay", seconds_text(limit_s / 4));
    std::vector<std::pair<std::string, std::string>> calls;
    std::mutex mu;
    Scanner::Options o = opts(sc, &calls, &mu);
    auto sku = o.sku;
    o.sku = [sku, lookup](const std::string& model, const std::string& token) {
        std::this_thread::sleep_for(lookup);
        auto e = sku(model, token);
        if (e) e->SKUID = "sku-" + token;
        return e;
    };
    Scanner s(std::move(o));
    s.SetScanTimeout(std::chrono::milliseconds(static_cast<long>(limit_s * 1000)));
    std::vector<std::optional<std::expected<std::vector<DeviceInfo>, Error>>> got(kTokens);
    std::vector<std::thread> scans;
    for (int i = 0; i < kTokens; ++i)
        scans.emplace_back([&, i] { got[i] = s.ScanDevices(Context::background(), "t" + std::to_string(i)); });
    for (auto& t : scans) t.join();
    for (int i = 0; i < kTokens; ++i) {
        SCOPED_TRACE("token t" + std::to_string(i));
        ASSERT_TRUE(got[i] && *got[i]) << (got[i] ? got[i]->error().text() : "no answer");
        ASSERT_EQ((*got[i])->size(), 1u) << "the phone was left out at the limit of " << limit_s << " s";
        EXPECT_EQ((*got[i])->front().SKUID, "sku-t" + std::to_string(i));
    }
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
    std::lock_guard g(mu);
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(kTokens));
}

// Scans answered by callback take the runs the waiting scans take: three tokens by callback and one on a
// thread, started while the listing runs, make one listing and one identity read, each answered with its
// own token's record; a lookup that throws leaves its record as read. A callback scan whose listing hangs
// is answered at its deadline, and the listing is ended once its last scan has gone.
TEST(ServiceScanner, ScansByCallbackShareTheRunsAndKeepTheirDeadline) {
    struct Answers {
        std::mutex mu;
        std::condition_variable cv;
        std::map<std::string, Scanner::ScanResult> by_token;
        Scanner::ScanDone to(const std::string& token) {
            return [this, token](Scanner::ScanResult r) {
                std::lock_guard l(mu);
                EXPECT_FALSE(by_token.contains(token)) << token << " answered twice";
                by_token.emplace(token, std::move(r));
                cv.notify_all();
            };
        }
        bool wait_for(std::size_t n) {
            std::unique_lock l(mu);
            return cv.wait_for(l, 60s, [&] { return by_token.size() >= n; });
        }
    };
    {
        testsupport::Scenario sc("iphone12");
        sc.write("idevice_id.delay", "0.5\n");  // every scan comes while the listing runs
        Scanner::Options o = opts(sc);
        auto sku = o.sku;
        o.sku = [sku](const std::string& model, const std::string& token) {
            if (token == "throws") throw std::runtime_error("lookup failed");
            auto e = sku(model, token);
            if (e) e->SKUID = "sku-" + token;
            return e;
        };
        Scanner s(std::move(o));
        s.SetScanTimeout(60s);
        Answers answers;
        for (const std::string token : {"a", "throws", "b"})
            s.ScanDevicesThen(Context::background(), token, answers.to(token));
        auto waited = s.ScanDevices(Context::background(), "c");
        ASSERT_TRUE(answers.wait_for(3));
        ASSERT_TRUE(waited && waited->size() == 1u) << (waited ? "no phone" : waited.error().text());
        EXPECT_EQ(waited->front().SKUID, "sku-c");
        std::lock_guard l(answers.mu);
        for (const std::string token : {"a", "throws", "b"}) {
            SCOPED_TRACE(token);
            const auto& r = answers.by_token.at(token);
            ASSERT_TRUE(r && r->size() == 1u) << (r ? "no phone" : r.error().text());
            EXPECT_EQ(r->front().UDID, U12);
            EXPECT_FALSE(r->front().ModelNumber.empty());
            EXPECT_EQ(r->front().SKUID, token == "throws" ? "" : "sku-" + token);
        }
        EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 1);
        EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
    }
    {
        HungListingScanner h;
        Scanner& s = *h.s;
        auto& counting = h.counting;
        Answers answers;
        s.ScanDevicesThen(Context::background(), "a", answers.to("a"));
        ASSERT_TRUE(answers.wait_for(1));
        {
            std::lock_guard l(answers.mu);
            const auto& r = answers.by_token.at("a");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "扫描设备超时 (code: 0, type: 2)");
        }
        // Killed, not run to the end of its hang.
        EXPECT_TRUE(test_support::eventually([&] { return counting->running() == 0; }, 30s, 5ms));
    }
}

namespace {
// Phones whose listing and identity reads each wait until the test lets them go (at most a minute).
class GatedManager : public testsupport::StubManager {
public:
    explicit GatedManager(std::vector<std::string> udids) : udids_(std::move(udids)) {}
    mobiledevice::Result<std::shared_ptr<mobiledevice::MobileDevice>> Connect(const std::string& udid) override {
        {
            std::unique_lock l(mu_);
            ++reads_;
            cv_.notify_all();
            cv_.wait_for(l, 60s, [&] { return reads_open_ || ended_; });
        }
        return std::shared_ptr<mobiledevice::MobileDevice>(std::make_shared<testsupport::TrustedDevice>(udid));
    }
    mobiledevice::Result<std::vector<std::string>> GetDeviceList() override {
        std::unique_lock l(mu_);
        cv_.wait_for(l, 60s, [&] { return listing_open_ || ended_; });
        return udids_;
    }
    void open_listing() {
        std::lock_guard l(mu_);
        listing_open_ = true;
        cv_.notify_all();
    }
    // Waits until `n` identity reads have started.
    bool reads_started(int n) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 30s, [&] { return reads_ >= n; });
    }
    void open_reads() {
        std::lock_guard l(mu_);
        reads_open_ = true;
        cv_.notify_all();
    }
    void end() {
        std::lock_guard l(mu_);
        ended_ = true;
        cv_.notify_all();
    }

private:
    const std::vector<std::string> udids_;
    std::mutex mu_;
    std::condition_variable cv_;
    int reads_ = 0;
    bool listing_open_ = false, reads_open_ = false, ended_ = false;
};

// A scan's answer as it comes: when, and what.
struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Scanner::ScanResult> result;
    SteadyClock::time_point at;
    Scanner::ScanDone to() {
        return [this](Scanner::ScanResult r) {
            std::lock_guard l(mu);
            EXPECT_FALSE(result) << "answered twice";
            result = std::move(r);
            at = SteadyClock::now();
            cv.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock l(mu);
        return cv.wait_for(l, limit, [&] { return result.has_value(); });
    }
};

// An answer callback that waits (the fault it guards against: a callback queuing its answer while the
// client reads nothing) until the test lets it go, at most half a minute.
struct WaitingCallback {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, left = false;
    Scanner::ScanDone done() {
        return [this](Scanner::ScanResult) {
            std::unique_lock l(mu);
            entered = true;
            cv.notify_all();
            cv.wait_for(l, 30s, [&] { return released; });
            left = true;
            cv.notify_all();
        };
    }
    bool wait_entered() {
        std::unique_lock l(mu);
        return cv.wait_for(l, 30s, [&] { return entered; });
    }
    // Lets it go, and waits until it has returned.
    void release() {
        std::unique_lock l(mu);
        released = true;
        cv.notify_all();
        if (entered) {
            EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return left; }));
        }
    }
};
}  // namespace

// A scan's callback that waits holds up no other scan. One whose deadline falls while another scan's
// answer waits (on the thread that would otherwise keep the deadlines) is answered at its deadline; and a
// record that came in time reaches every scan riding its run, also when the first rider's callback
// waits: the second is answered with the phone at once, not left to its deadline without it.
TEST(ServiceScanner, AnAnswerThatWaitsHoldsUpNoOtherScan) {
    {
        SCOPED_TRACE("a deadline");
        auto mgr = std::make_shared<GatedManager>(std::vector<std::string>{"P1"});  // its listing hangs
        Scanner::Options o;
        o.manager = mgr;
        o.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
        Scanner s(std::move(o));
        s.SetScanTimeout(60s);
        WaitingCallback first;
        s.ScanDevicesThen(Context::with_timeout(50ms), "t", first.done());
        ASSERT_TRUE(first.wait_entered());  // answered at its deadline, and waiting
        Answer second;
        const auto deadline = SteadyClock::now() + 200ms;
        s.ScanDevicesThen(Context{deadline}, "t", second.to());
        const bool answered = second.wait(10s);
        first.release();
        mgr->end();
        ASSERT_TRUE(answered) << "held up by the other scan's callback";
        std::lock_guard l(second.mu);
        ASSERT_FALSE(*second.result);
        EXPECT_EQ(second.result->error().text(), "扫描设备超时 (code: 0, type: 2)");
        EXPECT_GE(second.at, deadline);
        EXPECT_LT(second.at - deadline, 5s);  // only a hang crosses this
    }
    {
        SCOPED_TRACE("a record");
        auto mgr = std::make_shared<GatedManager>(std::vector<std::string>{"P1"});
        Scanner::Options o;
        o.manager = mgr;
        o.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
        Scanner s(std::move(o));
        s.SetScanTimeout(60s);
        WaitingCallback first;
        Answer second;
        // Both ride one listing and then one record run of the phone, the first one's callback first.
        s.ScanDevicesThen(Context::background(), "t", first.done());
        s.ScanDevicesThen(Context::with_timeout(10s), "t", second.to());
        mgr->open_listing();
        ASSERT_TRUE(mgr->reads_started(1));
        mgr->open_reads();
        ASSERT_TRUE(first.wait_entered());
        const bool answered = second.wait(30s);
        first.release();
        mgr->end();
        ASSERT_TRUE(answered);
        std::lock_guard l(second.mu);
        ASSERT_TRUE(*second.result) << second.result->error().text();
        ASSERT_EQ((*second.result)->size(), 1u) << "the record that came in time was left out";
        EXPECT_EQ((*second.result)->front().UDID, "P1");
    }
}
