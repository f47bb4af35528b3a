// Watch mode in-process with a fake device manager: an event that cannot be queued leaves its phone
// unannounced, so a later poll announces it; every phone is announced exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/daemon.hpp"
#include "fake_mobile_device.hpp"
#include "platform/fd.hpp"
#include "platform/signals.hpp"
#include "test_os.hpp"
#include "testing/eventually.hpp"

using namespace devprobe;
using namespace devprobe::daemon;
using namespace devprobe::mobiledevice;
using namespace std::chrono_literals;

namespace {

// A phone whose identity cannot be read, as one still asking "Trust this computer?".
using UntrustedDevice = testsupport::StubDevice;

class ListManager : public testsupport::StubManager {
public:
    std::mutex mu;
    std::vector<std::string> listed;
    std::set<std::string> untrusted;
    std::atomic<int> listings{0};  // polls that have listed the phones
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        std::lock_guard lk(mu);
        if (untrusted.count(udid)) return std::shared_ptr<MobileDevice>(std::make_shared<UntrustedDevice>(udid));
        return std::shared_ptr<MobileDevice>(std::make_shared<testsupport::TrustedDevice>(udid));
    }
    Result<std::vector<std::string>> GetDeviceList() override {
        std::lock_guard lk(mu);
        ++listings;
        return listed;
    }
    // Waits until `n` more polls have listed the phones than had when it was called: the first of them
    // has then ended, its events offered.
    bool polls_done(int n) {
        const int from = listings.load();
        return test_support::eventually([&] { return listings.load() >= from + n + 1; }, 30s, 1ms);
    }
};
}  // namespace

TEST(DaemonWatch, EventsThatCannotBeQueuedAreOfferedAgain) {
    platform::ignore_sigpipe();
    devprobe::testos::Pipe in, out(4096);
    ASSERT_TRUE(in.ok() && out.ok());
    // A small output pipe, filled up: the event writer blocks on its first line.
    const std::size_t filler = out.fill();
    ASSERT_GT(filler, 0u);

    auto mgr = std::make_shared<ListManager>();
    mgr->listed = {"P1", "P2", "P3", "P4"};
    DaemonOptions o;
    o.in_fd = in.r;
    o.out_fd = out.w;
    o.event_queue = 1;
    o.event_offer = 20ms;
    o.watch_period = 50ms;
    o.manager = mgr;
    o.pool.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
    auto d = std::make_unique<Daemon>(o);
    d->SetAPIToken("t");  // keeps the settings file out of it
    d->EnableWatchMode();
    std::thread runner([&] { EXPECT_TRUE(d->Start()); });

    // A few polls run against the blocked output, then everything is read.
    ASSERT_TRUE(mgr->polls_done(5));
    std::string text;
    std::map<std::string, int> attached;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && attached.size() < 4) {
        if (!devprobe::testos::wait_readable(out.r, 100ms)) continue;
        char buf[4096];
        auto n = platform::read_some(out.r, buf, sizeof buf);
        if (!n || *n == 0) break;
        text.append(buf, *n);
        if (text.size() < filler) continue;
        std::string lines = text.substr(filler);
        attached.clear();
        std::size_t pos = 0;
        while (true) {
            auto nl = lines.find('\n', pos);
            if (nl == std::string::npos) break;
            auto j = nlohmann::json::parse(lines.substr(pos, nl - pos), nullptr, false);
            ASSERT_FALSE(j.is_discarded());
            EXPECT_EQ(j["event"], "device_attached");
            attached[j["data"]["udid"]]++;
            pos = nl + 1;
        }
    }
    EXPECT_EQ(attached, (std::map<std::string, int>{{"P1", 1}, {"P2", 1}, {"P3", 1}, {"P4", 1}}));

    // A phone removed: one detach event.
    {
        std::lock_guard lk(mgr->mu);
        mgr->listed = {"P1", "P2", "P3"};
    }
    std::string more;
    while (more.find('\n') == std::string::npos) {
        ASSERT_TRUE(devprobe::testos::wait_readable(out.r, 30s));
        char buf[4096];
        auto n = platform::read_some(out.r, buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0);
        more.append(buf, *n);
    }
    auto j = nlohmann::json::parse(more.substr(0, more.find('\n')));
    EXPECT_EQ(j["event"], "device_detached");
    EXPECT_EQ(j["data"], nlohmann::json({{"udid", "P4"}}));

    in.close_write();  // end of input: the daemon stops
    runner.join();
    d.reset();
}

namespace {
// Reads one line from `fd` within `limit` (empty on time-out or end).
std::string read_line(platform::Fd fd, std::string& buf, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buf.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        if (!devprobe::testos::wait_readable(fd, left)) continue;
        char tmp[4096];
        auto n = platform::read_some(fd, tmp, sizeof tmp);
        if (!n || *n == 0) return "";
        buf.append(tmp, *n);
    }
    auto nl = buf.find('\n');
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    return line;
}
}  // namespace

// A phone whose identity cannot be read counts as missing: it is not announced while it stays unreadable
// (only the readable phone is), it is announced with its identity once it can be read, and an announced
// phone whose identity read starts failing is reported detached.
TEST(DaemonWatch, PhoneWithUnreadableIdentityCountsAsMissing) {
    platform::ignore_sigpipe();
    devprobe::testos::Pipe in, out;
    ASSERT_TRUE(in.ok() && out.ok());
    auto mgr = std::make_shared<ListManager>();
    mgr->listed = {"U", "P1"};
    mgr->untrusted = {"U"};
    DaemonOptions o;
    o.in_fd = in.r;
    o.out_fd = out.w;
    o.watch_period = 30ms;
    o.manager = mgr;
    o.pool.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
    auto d = std::make_unique<Daemon>(o);
    d->SetAPIToken("t");
    d->EnableWatchMode();
    std::thread runner([&] { EXPECT_TRUE(d->Start()); });

    std::string buf;
    auto next_event = [&] {
        auto line = read_line(out.r, buf, 30s);
        auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        return j;
    };
    auto j = next_event();
    EXPECT_EQ(j["event"], "device_attached");
    EXPECT_EQ(j["data"]["udid"], "P1");
    // Several more polls: still no event for the unreadable phone.
    ASSERT_TRUE(mgr->polls_done(3));
    EXPECT_EQ(read_line(out.r, buf, 100ms), "");

    {
        std::lock_guard lk(mgr->mu);
        mgr->untrusted.clear();  // the operator taps "Trust"
    }
    j = next_event();
    EXPECT_EQ(j["event"], "device_attached");
    EXPECT_EQ(j["data"], nlohmann::json({{"udid", "U"},
                                         {"deviceName", "Phone U"},
                                         {"productType", "iPhone13,2"},
                                         {"modelName", "iPhone 12"},
                                         {"serialNumber", "SNU"}}));

    {
        std::lock_guard lk(mgr->mu);
        mgr->untrusted = {"U"};  // still listed, identity read fails again
    }
    j = next_event();
    EXPECT_EQ(j["event"], "device_detached");
    EXPECT_EQ(j["data"], nlohmann::json({{"udid", "U"}}));
    ASSERT_TRUE(mgr->polls_done(3));
    EXPECT_EQ(read_line(out.r, buf, 100ms), "");

    // The cache still holds the unreadable phone's record for `list`.
    auto cached = d->cache().Get();
    ASSERT_TRUE(cached.has_value());
    bool has_u = false;
    for (const auto& rec : *cached) has_u = has_u || rec.UDID == "U";
    EXPECT_TRUE(has_u);

    in.close_write();
    runner.join();
    d.reset();
}
