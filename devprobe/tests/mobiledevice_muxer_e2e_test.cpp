// The built devprobe on a computer where the phones' muxer runs only while a phone is plugged in (as
// Debian's udev rule runs it): with no muxer running, the reports and the daemon answer exactly as with
// a running muxer and no phone; in watch mode the last phone's unplug is announced and the phone plugged
// back is announced again; and a poll without a muxer runs the listing program once.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "daemon_harness.hpp"
#include "muxer_socket.hpp"
#include "testing/eventually.hpp"

using namespace devprobe::testing;
using devprobe::testsupport::MuxerSocket;
using json = nlohmann::json;

namespace {

const std::string kIphone12 = "00008101-001C35A20E61002E";

// How the muxer is missing.
enum class Absence {
    NoSocket,    // no socket file: the muxer has exited (udev's `usbmuxd -x`) or never started
    LeftBehind,  // a socket file nobody listens on
    PortClosed,  // USBMUXD_SOCKET_ADDRESS names a TCP port nobody listens on
};

// Timestamps differ from run to run; everything else must be the same bytes.
std::string without_timestamps(const std::string& s) {
    static const std::regex ts(R"re("timestamp":( ?)"[^"]*")re");
    return std::regex_replace(s, ts, R"re("timestamp":$1"T")re");
}

bool is_event(const json& j) { return j.contains("event"); }

class MobileDeviceNoMuxer : public ::testing::Test {
protected:
    TempDir home;
    MuxerSocket running;
    MuxerSocket left_behind{MuxerSocket::Kind::LeftBehind};
    MuxerSocket closed_port{MuxerSocket::Kind::ClosedPort};

    std::string address(Absence a) const {
        switch (a) {
            case Absence::NoSocket:
                return devprobe::testsupport::absent_muxer_address(home.path());
            case Absence::LeftBehind:
                return left_behind.address();
            case Absence::PortClosed:
                return closed_port.address();
        }
        return "";
    }
    RunEnv env(const Scenario& sc, const std::string& muxer) const {
        return RunEnv{home.path(), sc.dir, {{"USBMUXD_SOCKET_ADDRESS", muxer}}};
    }
    // A computer with a running muxer and no phone, and one with no muxer at all.
    static std::unique_ptr<Scenario> no_phone() { return std::make_unique<Scenario>(""); }
    static std::unique_ptr<Scenario> muxer_stopped() {
        auto sc = std::make_unique<Scenario>("");
        sc->write("usbmuxd", "stopped\n");
        return sc;
    }
    int listings(const Scenario& sc) const { return sc.calls("idevice_id", "-l"); }

    // The same answers (exit status, stderr, stdout) without a muxer as with a running muxer and no
    // phone, from one listing run.
    void check_report(const std::vector<std::string>& args, Absence absence) {
        auto base_sc = no_phone();
        auto base = run_devprobe(args, env(*base_sc, running.address()));
        auto sc = muxer_stopped();
        auto got = run_devprobe(args, env(*sc, address(absence)));
        EXPECT_EQ(got.code, base.code) << got.err;
        EXPECT_EQ(base.code, 0) << base.err;
        EXPECT_EQ(got.err, base.err);
        EXPECT_EQ(without_timestamps(got.out), without_timestamps(base.out));
        EXPECT_FALSE(base.out.empty());
        EXPECT_EQ(listings(*sc), 1);
    }

    // The daemon's `list`, from the cache's side and with a refresh.
    std::vector<std::string> daemon_lists(const Scenario& sc, const std::string& muxer) {
        DaemonProcess d({"--daemon"}, env(sc, muxer));
        EXPECT_TRUE(d.started());
        std::vector<std::string> out;
        for (const char* req : {R"({"id":"1","cmd":"list"})", R"({"id":"2","cmd":"list","params":{"refresh":true}})"}) {
            EXPECT_TRUE(d.send(req));
            auto line = d.read_line(kAnswerLimit);
            EXPECT_TRUE(line) << d.read_stderr();
            out.push_back(without_timestamps(line.value_or("")));
        }
        d.close_stdin();
        EXPECT_EQ(d.wait_exit(), 0);
        return out;
    }
    void check_daemon_list(Absence absence) {
        auto base_sc = no_phone();
        auto base = daemon_lists(*base_sc, running.address());
        EXPECT_EQ(base[0],
                  R"({"id":"1","success":true,"data":{"cached":false,"count":0,"devices":[],"timestamp":"T"}})");
        auto sc = muxer_stopped();
        EXPECT_EQ(daemon_lists(*sc, address(absence)), base);
        EXPECT_EQ(listings(*sc), 2);
    }

    // Watch mode with the muxer run as udev runs it: the phone's attach, its unplug (the muxer exits
    // with it) announced, the phone plugged back (the muxer starts again) announced with its identity.
    void check_last_unplug(Absence absence) {
        Scenario sc("iphone12");
        sc.write("usbmuxd", "udev\n");
        DaemonProcess d({"--daemon", "--watch"}, env(sc, address(absence)));
        ASSERT_TRUE(d.started());
        auto attached = [&](const json& j) { return is_event(j) && j["event"] == "device_attached"; };
        auto e = d.read_until(is_event, kAnswerLimit);
        ASSERT_TRUE(e) << d.read_stderr();
        EXPECT_TRUE(attached(*e)) << e->dump();
        EXPECT_EQ((*e)["data"]["udid"], kIphone12);

        sc.unplug(kIphone12);
        e = d.read_until(is_event, kAnswerLimit);
        ASSERT_TRUE(e) << "no event after the last phone was unplugged and the muxer went away";
        EXPECT_EQ(
            e->dump(),
            json({{"event", "device_detached"}, {"timestamp", (*e)["timestamp"]}, {"data", {{"udid", kIphone12}}}})
                .dump());
        // Checks without a muxer change nothing and answer no phone: once two more have run (the first of
        // them has then ended), no event has come.
        const int before = listings(sc);
        ASSERT_TRUE(test_support::eventually([&] { return listings(sc) >= before + 2; }, kAnswerLimit, 10ms));
        EXPECT_FALSE(d.read_until(is_event, 500ms));
        ASSERT_TRUE(d.send(R"({"id":"l","cmd":"list","params":{"refresh":true}})"));
        auto l = d.read_until([](const json& j) { return j.value("id", "") == "l"; }, kAnswerLimit);
        ASSERT_TRUE(l);
        EXPECT_EQ((*l)["success"], true) << l->dump();
        EXPECT_EQ((*l)["data"]["count"], 0);

        sc.plug(kIphone12);
        e = d.read_until(is_event, kAnswerLimit);
        ASSERT_TRUE(e) << "the phone plugged back was not announced";
        EXPECT_TRUE(attached(*e)) << e->dump();
        EXPECT_EQ((*e)["data"]["udid"], kIphone12);
        EXPECT_EQ((*e)["data"]["deviceName"], "小明的iPhone");
        EXPECT_EQ((*e)["data"]["serialNumber"], "F17FQ2XJ0DXK");
        d.close_stdin();
        EXPECT_EQ(d.wait_exit(), 0);
    }

    // Watch mode with no muxer: each poll (one a second, the first a second after the start) runs the
    // listing program once, so by T seconds after the start at most T runs have begun.
    void check_one_listing_per_poll(Absence absence) {
        auto sc = muxer_stopped();
        const auto t0 = std::chrono::steady_clock::now();
        DaemonProcess d({"--daemon", "--watch"}, env(*sc, address(absence)));
        ASSERT_TRUE(d.started());
        const auto until = t0 + kAnswerLimit;
        while (listings(*sc) < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        const int runs = listings(*sc);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_GE(runs, 4) << "the daemon did not poll";
        EXPECT_LE(runs, static_cast<int>(seconds)) << runs << " listing runs in " << seconds << " s";
        EXPECT_FALSE(d.read_until(is_event, 100ms));
        d.close_stdin();
        EXPECT_EQ(d.wait_exit(), 0);
    }
};

}  // namespace

TEST_F(MobileDeviceNoMuxer, IsNoPhone) {
    ASSERT_TRUE(running.ok() && left_behind.ok());
    ASSERT_FALSE(closed_port.address().empty());
    enum class Check { Report, DaemonList, LastUnplugAnnounced, OneListingPerPoll };
    struct Row {
        std::string what;
        Check check;
        std::vector<std::string> args;
        Absence absence;
    };
    const Row rows[] = {
        {"list", Check::Report, {"list"}, Absence::NoSocket},
        {"list -v", Check::Report, {"list", "-v"}, Absence::LeftBehind},
        {"list --json", Check::Report, {"list", "--json"}, Absence::NoSocket},
        {"list --json, TCP muxer", Check::Report, {"list", "--json"}, Absence::PortClosed},
        {"info", Check::Report, {"info"}, Absence::LeftBehind},
        {"info --json", Check::Report, {"info", "--json"}, Absence::NoSocket},
        {"battery --json (the desktop's one-shot detection)",
         Check::Report,
         {"battery", "--json"},
         Absence::PortClosed},
        {"storage", Check::Report, {"storage"}, Absence::NoSocket},
        {"daemon list", Check::DaemonList, {}, Absence::NoSocket},
        {"daemon list, socket left behind", Check::DaemonList, {}, Absence::LeftBehind},
        {"watch: the last unplug is announced, the phone plugged back too",
         Check::LastUnplugAnnounced,
         {},
         Absence::NoSocket},
        {"watch: one listing run per poll", Check::OneListingPerPoll, {}, Absence::LeftBehind},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        switch (row.check) {
            case Check::Report:
                check_report(row.args, row.absence);
                break;
            case Check::DaemonList:
                check_daemon_list(row.absence);
                break;
            case Check::LastUnplugAnnounced:
                check_last_unplug(row.absence);
                break;
            case Check::OneListingPerPoll:
                check_one_listing_per_poll(row.absence);
                break;
        }
    }
}
