// Watch mode of the real daemon over the fake programs: attach/detach events, failed scans, events
// mixed with answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "daemon_harness.hpp"
#include "muxer_socket.hpp"
#include "platform/paths.hpp"
#include "testing/eventually.hpp"

using namespace devprobe::testing;
using ::testing::StartsWith;
using json = nlohmann::json;

namespace {

// Under wine every program start of a poll costs several times what it costs here, so the waits for a
// poll's events are wider there.
std::chrono::milliseconds scaled(std::chrono::milliseconds ms) {
    return std::string(platform::target_os()) == "windows" ? ms * 3 : ms;
}
const std::string kIphone12 = "00008101-001C35A20E61002E";
const std::string kXR = "00008020-000E48D1372A802E";
const std::string k13Pro = "00008110-000A2D4C1E3B801E";

class DaemonWatchE2E : public ::testing::Test {
protected:
    void SetUp() override { scenario.unplug(k13Pro); }  // two phones: the 12 and the XR
    TempDir home;
    Scenario scenario{"demo"};
    std::unique_ptr<DaemonProcess> start(std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{"--daemon", "--watch"},
                                                 RunEnv{home.path(), scenario.dir, std::move(extra)});
        EXPECT_TRUE(d->started());
        return d;
    }
    static bool is_event(const json& j) { return j.contains("event"); }
    // Waits until `n` more listings have started than had when it was called: the polls before the last
    // of them have then ended, their events written or on their way.
    static bool polls_done(const Scenario& sc, int n) {
        const int from = sc.calls("idevice_id");
        return test_support::eventually([&] { return sc.calls("idevice_id") >= from + n; }, kAnswerLimit, 10ms);
    }
    // The next event line as written (key order kept), skipping answers.
    static std::optional<std::string> next_event_line(DaemonProcess& d, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = d.read_line(left);
            if (!line) return std::nullopt;
            if (line->rfind("{\"event\":", 0) == 0) return line;
        }
    }
};
}  // namespace

TEST_F(DaemonWatchE2E, AttachForPhonesPresentAtStartThenDetach) {
    auto d = start();
    std::set<std::string> attached;
    for (int i = 0; i < 2; ++i) {
        auto raw = next_event_line(*d, kAnswerLimit);
        ASSERT_TRUE(raw);
        auto e = std::optional<json>(json::parse(*raw));
        EXPECT_EQ(e->at("event"), "device_attached");
        attached.insert(e->at("data")["udid"].get<std::string>());
        // Whole seconds with an offset, no fraction.
        EXPECT_TRUE(std::regex_match(e->at("timestamp").get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
            << e->dump();
        if (e->at("data")["udid"] == kIphone12) {
            EXPECT_EQ(
                raw->substr(raw->find(",\"data\":")),
                R"(,"data":{"udid":"00008101-001C35A20E61002E","deviceName":"小明的iPhone","productType":"iPhone13,2","modelName":"iPhone 12","serialNumber":"F17FQ2XJ0DXK"}})");
        }
    }
    // Announced by the first scan after start (a second one may have begun meanwhile), whatever the
    // machine's speed.
    EXPECT_LE(scenario.calls("idevice_id"), 2);
    EXPECT_EQ(attached, (std::set<std::string>{kIphone12, kXR}));

    scenario.unplug(kXR);
    auto raw = next_event_line(*d, kAnswerLimit);
    ASSERT_TRUE(raw);
    auto e = json::parse(*raw);
    EXPECT_EQ(*raw, R"({"event":"device_detached","timestamp":)" + json(e.at("timestamp")).dump() +
                        R"(,"data":{"udid":"00008020-000E48D1372A802E"}})");
    // Nothing more while nothing changes.
    ASSERT_TRUE(polls_done(scenario, 2));
    EXPECT_FALSE(d->read_until(is_event, 500ms));
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

// Failed scans while the muxer runs.
TEST_F(DaemonWatchE2E, FailedScansChangeNothing) {
    devprobe::testsupport::MuxerSocket muxer;
    ASSERT_TRUE(muxer.ok());
    auto d = start({{"USBMUXD_SOCKET_ADDRESS", muxer.address()}});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(d->read_until(is_event, kAnswerLimit));
    scenario.write("idevice_id.fail", "no-usbmuxd\n");
    scenario.unplug(kXR);
    // A whole failed scan (its four attempts) and the start of the next: no event.
    ASSERT_TRUE(polls_done(scenario, 5));
    EXPECT_FALSE(d->read_until(is_event, 500ms));
    scenario.remove("idevice_id.fail");
    auto e = d->read_until(is_event, kAnswerLimit);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->at("event"), "device_detached");
    EXPECT_EQ(e->at("data")["udid"], kXR);
    // A phone plugged in later is announced.
    scenario.plug(k13Pro);
    e = d->read_until(is_event, kAnswerLimit);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->at("event"), "device_attached");
    EXPECT_EQ(e->at("data")["udid"], k13Pro);
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

// Pings sent while a phone comes and goes: every ping is answered, and every change is announced (each
// plug and unplug stays until a whole poll has seen it), besides the two phones present at the start.
TEST_F(DaemonWatchE2E, PingsWhileEventsFlow) {
    auto d = start();
    std::set<std::string> want;
    std::atomic<bool> seen{true};
    std::thread plugger([&] {
        for (int i = 0; i < 3; ++i) {
            scenario.plug(k13Pro);
            seen = seen && polls_done(scenario, 2);
            scenario.unplug(k13Pro);
            seen = seen && polls_done(scenario, 2);
        }
    });
    for (int i = 0; i < 20; ++i) {
        const std::string id = "p" + std::to_string(i);
        want.insert(id);
        ASSERT_TRUE(d->send(R"({"id":")" + id + R"(","cmd":"ping"})"));
        std::this_thread::sleep_for(scaled(150ms));
    }
    plugger.join();
    d->close_stdin();
    std::set<std::string> got;
    int events = 0;
    while (auto line = d->read_line(kAnswerLimit)) {
        auto j = json::parse(*line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << *line;
        if (j.contains("event")) {
            ++events;
        } else {
            got.insert(j["id"].get<std::string>());
        }
    }
    EXPECT_TRUE(seen) << "the daemon stopped polling";
    EXPECT_EQ(got, want);
    EXPECT_EQ(events, 2 + 6);
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonWatchE2E, ListIsServedFromThePollsCache) {
    auto d = start();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(d->read_until(is_event, kAnswerLimit));
    ASSERT_TRUE(d->send(R"({"id":"l","cmd":"list"})"));
    auto j = d->read_until([](const json& x) { return x.contains("id"); }, kAnswerLimit);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->at("data")["cached"], true);
    EXPECT_EQ(j->at("data")["count"], 2);
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

// The daemon ends (end of input, quit) while a poll still waits for a phone whose identity program
// hangs: no program of it is left running.
TEST_F(DaemonWatchE2E, NoToolRunOutlivesTheDaemon) {
    for (const bool quit : {false, true}) {
        Scenario sc("iphone12");
        // The identity program hangs (5 min) within the tool limit this test sets (10 min): a daemon that
        // waited for it, or left it to its limit, would end minutes later.
        sc.write("phones/" + kIphone12 + "/info.txt.delay", "300\n");
        RunEnv run_env{home.path(), sc.dir, {}, sc.private_fakes()};
        run_env.limits = "tool=600";
        DaemonProcess d({"--daemon", "--watch"}, run_env);
        ASSERT_TRUE(d.started());
        ASSERT_TRUE(test_support::eventually([&] { return sc.calls("ideviceinfo") > 0; }, kAnswerLimit, 10ms));
        ASSERT_EQ(sc.calls("ideviceinfo"), 1);
        if (quit) {
            ASSERT_TRUE(d.send(R"({"id":"q","cmd":"quit"})"));
            auto a = d.read_until([](const json& j) { return j.value("id", "") == "q"; }, kAnswerLimit);
            EXPECT_TRUE(a);
        } else {
            d.close_stdin();
        }
        EXPECT_EQ(d.wait_exit(120s), 0);  // not the hang's 5 min
        EXPECT_EQ(fake_processes(sc.dir), 0) << (quit ? "quit" : "end of input");
    }
}
