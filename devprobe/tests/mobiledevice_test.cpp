// Device access: listing with retries, the per-connection identity map, lock state, model table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "devices_test_support.hpp"
#include "logger/logger.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/paths.hpp"
#include "testing/eventually.hpp"

using namespace devprobe;
using namespace devprobe::mobiledevice;
using namespace std::chrono_literals;

namespace {
const std::string U12 = "00008101-001C35A20E61002E";
const std::string UXR = "00008020-000E48D1372A802E";

// The shared logger's lines at every level while it lives; the logger is as before afterwards.
class LogCapture {
public:
    LogCapture() {
        logger::GetLogger().SetOutput([this](const std::string& line) {
            std::lock_guard lk(mu_);
            lines_.push_back(line);
        });
        logger::GetLogger().set_level_for_test(logger::LogLevel::DEBUG);
    }
    ~LogCapture() {
        logger::GetLogger().set_level_for_test(logger::LogLevel::INFO);
        logger::GetLogger().SetOutput(nullptr);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};
}  // namespace

TEST(MobileDevice, ParseDeviceListAndIdentity) {
    EXPECT_EQ(parse_device_list("  AAA\r\n\r\n BBB \r\n"), (std::vector<std::string>{"AAA", "BBB"}));
    EXPECT_TRUE(parse_device_list("").empty());
    auto m = parse_identity_output(
        "DeviceName: a:b: c\n: skipped\nnocolon\nNonVolatileRAM: \n fm-activation-locked: WUVT\n"
        "K: 1\nK: 2\nEmpty:\n");
    EXPECT_EQ(m["DeviceName"], "a:b: c");
    EXPECT_EQ(m["fm-activation-locked"], "WUVT");
    EXPECT_EQ(m["K"], "2");
    EXPECT_EQ(m["Empty"], "");
    EXPECT_EQ(m.count(""), 0u);
    EXPECT_EQ(m.count("nocolon"), 0u);
}

TEST(MobileDevice, IdLockAndModelTable) {
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(id_lock_from_map(M{{"fm-activation-locked", "WUVT"}, {"ActivationState", "Activated"}}), "有锁");
    EXPECT_EQ(id_lock_from_map(M{{"fm-activation-locked", "YES"}}), "有锁");
    EXPECT_EQ(id_lock_from_map(M{{"fm-activation-locked", "Tk8="}}), "无锁");
    EXPECT_EQ(id_lock_from_map(M{{"fm-activation-locked", "NO"}}), "无锁");
    EXPECT_EQ(id_lock_from_map(M{{"fm-activation-locked", "yes"}}), "yes");
    EXPECT_EQ(id_lock_from_map(M{{"ActivationState", "Activated"}}), "Activated");
    EXPECT_EQ(id_lock_from_map(M{}), "");
    EXPECT_EQ(getModelName("iPad13,2"), "iPad Air (4th generation)");
    EXPECT_EQ(getModelName("iPhone13,2"), "iPhone 12");
    EXPECT_EQ(getModelName("iphone13,2"), "iphone13,2");
    EXPECT_EQ(getModelName("iPhone99,9"), "iPhone99,9");
    EXPECT_EQ(getModelName(""), "");
}

// The retry rule, for failures of the listing while the muxer runs.
TEST(MobileDevice, ListingRetriesThenAnswers) {
    testsupport::Scenario sc("iphone12");
    testsupport::MuxerSocket muxer;
    ASSERT_TRUE(muxer.ok());
    sc.muxer_address = muxer.address();
    sc.write("idevice_id.fail", "no-usbmuxd 3\n");
    std::vector<std::chrono::milliseconds> pauses;
    auto m = sc.manager(&pauses);
    auto l = m->GetDeviceList();
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(*l, std::vector<std::string>{U12});
    EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 4);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
}

TEST(MobileDevice, ListingFailsAfterFourAttempts) {
    testsupport::Scenario sc("iphone12");
    testsupport::MuxerSocket muxer;
    ASSERT_TRUE(muxer.ok());
    sc.muxer_address = muxer.address();
    sc.write("idevice_id.fail", "no-usbmuxd\n");
    auto m = sc.manager();
    auto l = m->GetDeviceList();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "操作在 3 次重试后仍然失败");
    EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 4);
}

TEST(MobileDevice, ListingAttemptKilledAtItsDeadline) {
    testsupport::Scenario sc("iphone12");
    sc.write("idevice_id.delay", "600\n");
    auto m = sc.manager(nullptr, 300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto l = m->GetDeviceList();
    EXPECT_FALSE(l);
    // Four 300 ms attempts (the pauses are not slept here), however slow their starts: waiting for even
    // one run takes 10 min.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s);
}

// Without a running muxer (on Linux its normal state while no phone is plugged in) the listing program
// fails; that has found no phone, at its first run, whichever way the muxer is missing: no socket, a
// socket left behind, a closed port. Failures of another kind, and any failure while the muxer runs or
// while its state cannot be told, keep the retry rule. The muxer is looked at only after a run that
// ended with a failure status.
TEST(MobileDevice, ListingWithoutMuxerFindsNoPhone) {
    testsupport::MuxerSocket running, left_behind(testsupport::MuxerSocket::Kind::LeftBehind);
    ASSERT_TRUE(running.ok() && left_behind.ok());
    // A TCP port that refuses connections: bound, never listening, held for the test.
    testsupport::MuxerSocket closed(testsupport::MuxerSocket::Kind::ClosedPort);
    ASSERT_TRUE(closed.ok());
    const std::string closed_port = closed.address();
    testsupport::TempDir tmp;
    const std::string absent = testsupport::absent_muxer_address(tmp.path());
    const std::string unusable = "UNIX:" + tmp.path() + "/" + std::string(120, 'x');  // too long to connect to

    enum class Want { Phones, NoPhone, Failure };
    struct Case {
        std::string what;
        std::string muxer;  // USBMUXD_SOCKET_ADDRESS
        std::vector<std::pair<std::string, std::string>> files;
        Want want;
        int attempts;  // listing attempts (program runs, or starts for a missing program)
        int probes;    // looks at the muxer
        bool program_missing = false;
        std::chrono::milliseconds attempt = 10s;  // time limit of one listing run
    };
    const std::vector<std::pair<std::string, std::string>> stopped{{"usbmuxd", "stopped\n"}};
    const Case cases[] = {
        {"no muxer: no socket", absent, stopped, Want::NoPhone, 1, 1},
        {"no muxer: socket left behind", left_behind.address(), stopped, Want::NoPhone, 1, 1},
        {"no muxer: TCP port closed", closed_port, stopped, Want::NoPhone, 1, 1},
        {"no muxer, another failure status", absent, {{"idevice_id.exit", "1\n"}}, Want::NoPhone, 1, 1},
        {"muxer running, no phone", running.address(), {{"devices", ""}}, Want::NoPhone, 1, 0},
        {"muxer running, listing fails", running.address(), {{"idevice_id.fail", "no-usbmuxd\n"}}, Want::Failure, 4, 4},
        {"muxer running, fails three times",
         running.address(),
         {{"idevice_id.fail", "no-usbmuxd 3\n"}},
         Want::Phones,
         4,
         3},
        {"muxer state unknown", unusable, stopped, Want::Failure, 4, 4},
        {"no muxer, listing killed at its deadline",
         absent,
         {{"idevice_id.delay", "600\n"}},
         Want::Failure,
         4,
         0,
         false,
         300ms},
        {"no muxer, listing program missing", absent, stopped, Want::Failure, 4, 0, true},
        // A crash is no answer of the program: the muxer is not asked.
        {"no muxer, listing crashes",
         absent,
         {{"usbmuxd", "stopped\n"}, {"idevice_id.fail", "crash\n"}},
         Want::Failure,
         4,
         0},
        {"no muxer, listing misses its DLL",
         left_behind.address(),
         {{"idevice_id.fail", "crash=0xC0000135\n"}},
         Want::Failure,
         4,
         0},
        {"muxer running, listing crashes", running.address(), {{"idevice_id.fail", "crash\n"}}, Want::Failure, 4, 0},
        {"no muxer, listing crashes once", absent, {{"idevice_id.fail", "crash=0xC0000139 1\n"}}, Want::Phones, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::Scenario sc("iphone12");
        for (const auto& [name, text] : c.files) sc.write(name, text);
        auto runner = std::make_shared<ToolRunner>(*sc.runner(c.attempt));
        if (c.program_missing) runner->locate = [&](const std::string& t) { return tmp.path() + "/missing/" + t; };
        std::vector<std::chrono::milliseconds> pauses;
        std::atomic<int> probes{0};
        RealManager::Options o;
        o.runner = runner;
        o.list_attempt_timeout = c.attempt;
        o.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
        o.muxer = [&, address = c.muxer] {
            ++probes;
            return probe_muxer(muxer_address(address));
        };
        auto l = RealManager(o).GetDeviceList();
        switch (c.want) {
            case Want::Phones:
                ASSERT_TRUE(l) << l.error().text();
                EXPECT_EQ(*l, std::vector<std::string>{U12});
                break;
            case Want::NoPhone:
                ASSERT_TRUE(l) << l.error().text();
                EXPECT_TRUE(l->empty());
                break;
            case Want::Failure:
                ASSERT_FALSE(l);
                EXPECT_EQ(l.error().text(), "操作在 3 次重试后仍然失败");
                break;
        }
        EXPECT_EQ(static_cast<int>(pauses.size()) + 1, c.attempts);
        // Every run is logged, except where the program is missing or may be killed before it logs.
        if (!c.program_missing && c.attempt == 10s) {
            EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), c.attempts);
        }
        EXPECT_EQ(probes.load(), c.probes);
    }
}

// Where the programs look for the muxer: USBMUXD_SOCKET_ADDRESS, else the system's default (a
// unix-domain socket on Linux, the mobile device service's loopback port on Windows).
TEST(MobileDevice, MuxerAddress) {
    using K = platform::SocketAddress::Kind;
    struct Case {
        std::optional<std::string> setting;
        std::string want;  // text() of the address
        K kind;
    };
    const std::map<std::string, std::pair<std::string, K>> defaults{{"linux", {"UNIX:/var/run/usbmuxd", K::Local}},
                                                                    {"windows", {"127.0.0.1:27015", K::Tcp}}};
    const auto& [def, def_kind] = defaults.at(platform::target_os());
    const Case cases[] = {
        {std::nullopt, def, def_kind},
        {"", def, def_kind},
        {"UNIX:/tmp/mux.sock", "UNIX:/tmp/mux.sock", K::Local},
        {"UNIX:", def, def_kind},
        {"127.0.0.1:27015", "127.0.0.1:27015", K::Tcp},
        {"localhost:27015", "localhost:27015", K::Tcp},
        {"[::1]:27015", "[::1]:27015", K::Tcp},
        {"host:0", def, def_kind},
        {"host:65536", def, def_kind},
        {"host:27x", def, def_kind},
        {":27015", def, def_kind},
        {"/tmp/mux.sock", def, def_kind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        auto a = muxer_address(c.setting);
        EXPECT_EQ(a.text(), c.want);
        EXPECT_EQ(a.kind, c.kind);
    }
}

TEST(MobileDevice, OneIdentityRunPerConnection) {
    testsupport::Scenario sc("iphone12");
    auto m = sc.manager();
    auto dev = *m->Connect(U12);
    EXPECT_EQ(*dev->GetDeviceName(), "小明的iPhone");
    EXPECT_EQ(*dev->GetProductType(), "iPhone13,2");
    EXPECT_EQ(*dev->GetModelNumber(), "MGH83");
    EXPECT_EQ(dev->GetIDLock(), "有锁");
    (void)dev->GetSerialNumber();
    (void)dev->IsPasscodeEnabled();
    (void)dev->GetSaleArea();
    auto info = dev->GetDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ModelName, "iPhone 12");
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
    auto nokey = dev->GetIMEI2();
    EXPECT_EQ(*nokey, "353039115120942");
    auto absent = dev->GetValueFromDomain("", "NoSuchKey");
    EXPECT_EQ(*absent, "");
    EXPECT_FALSE(dev->IsPasscodeEnabled());  // the listing has no PasscodeEnabled line
    EXPECT_EQ(dev->IsPasscodeEnabled().error().text(), "key not found: PasscodeEnabled");
    // Disconnect drops the map: the next read runs the program again.
    (void)dev->Disconnect();
    (void)dev->GetDeviceName();
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 2);
}

TEST(MobileDevice, ConcurrentFirstReadsCauseOneRun) {
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/info.txt.delay", "0.3\n");
    auto dev = *sc.manager()->Connect(U12);
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok += dev->GetProductType().has_value(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
}

// A failed identity run is kept for the handle: every later getter of that handle fails at once with
// the same failure (one run per fetch, even for a phone asking "Trust this computer?"); a new handle,
// or the same one after Disconnect, runs the program again.
TEST(MobileDevice, FailedIdentityLoadIsKeptForTheHandle) {
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/info.txt.fail", "pending 1\n");
    auto m = sc.manager();
    auto dev = *m->Connect(U12);
    auto first = dev->GetProductType();
    ASSERT_FALSE(first);
    auto info = dev->GetDeviceInfo();  // every identity getter
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ProductType, "");
    EXPECT_EQ(dev->GetIDLock(), "");
    EXPECT_EQ(dev->GetSerialNumber().error().text(), first.error().text());
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);

    auto next = *m->Connect(U12);  // the next fetch
    EXPECT_EQ(*next->GetProductType(), "iPhone13,2");
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 2);
    (void)dev->Disconnect();
    EXPECT_EQ(*dev->GetProductType(), "iPhone13,2");
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 3);
}

// One identity run per handle while it hangs: a second reader of the handle starts no run of its own and
// takes the first run's result, whether it answers late or is killed at its limit; a reader of another
// handle never waits for it.
TEST(MobileDevice, ReadersOfAHandleShareItsHungIdentityRun) {
    // The hang lasts many times an ordinary identity read, measured here first (a busy machine is slow),
    // and at least 15 s, which only a hung program start takes.
    std::chrono::milliseconds floor{0};
    {
        testsupport::Scenario sc("demo");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ((*sc.manager()->Connect(UXR))->GetProductType().value_or(""), "iPhone11,8");
        floor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    const auto hang = std::max<std::chrono::milliseconds>(15s, 10 * floor);
    struct Row {
        std::string what;
        std::string delay;  // seconds the identity run of U12 takes
        std::chrono::milliseconds limit;
        bool answers;  // within the run limit
    };
    const Row rows[] = {
        {"answers late", std::to_string(hang.count() / 1000.0) + "\n", 3 * hang, true},
        {"killed at its limit", "600\n", hang, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::Scenario sc("demo");
        sc.write("phones/" + U12 + "/info.txt.delay", row.delay);
        auto m = sc.manager(nullptr, row.limit);
        auto dev = *m->Connect(U12);
        std::optional<Result<std::string>> first, second;
        std::atomic<bool> first_done{false};
        std::thread t1([&] {
            first = dev->GetSerialNumber();
            first_done = true;
        });
        test_support::eventually([&] { return sc.count_calls({"ideviceinfo", "-u", U12}) > 0; }, 300s, 10ms);
        EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);  // the threads are joined below
        std::thread t2([&] { second = dev->GetSerialNumber(); });

        // Another phone's handle, read while the run hangs, answers before it ends.
        auto other = *m->Connect(UXR);
        EXPECT_EQ(other->GetProductType().value_or(""), "iPhone11,8");
        EXPECT_FALSE(first_done.load()) << "the other handle's read waited for the hung run";

        t1.join();
        t2.join();
        EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 1);
        ASSERT_TRUE(first && second);
        ASSERT_EQ(first->has_value(), row.answers) << (first->has_value() ? **first : first->error().text());
        if (row.answers) {
            EXPECT_EQ(**second, **first);
        } else {
            ASSERT_FALSE(second->has_value());
            EXPECT_EQ(second->error().text(), first->error().text());
            EXPECT_NE(first->error().text().find("killed after its time limit"), std::string::npos);
        }
    }
}

// While the identity run of a handle is under way, the UDID and the domain and diagnostics queries of
// the same handle do not wait for it.
TEST(MobileDevice, QueriesDoNotWaitForTheIdentityRun) {
    testsupport::Scenario sc("iphone12");
    // The identity run lasts many times a query, measured here first (a busy machine is slow), and at
    // least 15 s, which only a hung program start takes.
    std::chrono::milliseconds floor{0};
    {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE((*sc.manager()->Connect(U12))->GetDomainInfo("com.apple.mobile.battery"));
        floor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    const auto hang = std::max<std::chrono::milliseconds>(15s, 10 * floor);
    sc.write("phones/" + U12 + "/info.txt.delay", std::to_string(hang.count() / 1000.0) + "\n");
    auto dev = *sc.manager(nullptr, 2 * hang)->Connect(U12);
    std::atomic<bool> identity_done{false};
    std::thread identity([&] {
        (void)dev->GetProductType();
        identity_done = true;
    });
    ASSERT_TRUE(test_support::eventually([&] { return sc.count_calls({"ideviceinfo", "-u", U12}) == 1; }, 300s, 5ms));
    EXPECT_EQ(dev->GetUDID(), U12);
    EXPECT_FALSE(identity_done.load());
    auto battery = dev->GetDomainInfo("com.apple.mobile.battery");
    EXPECT_TRUE(battery);
    EXPECT_FALSE(identity_done.load());
    identity.join();
}

TEST(MobileDevice, UdidIsOneArgumentNeverAShell) {
    testsupport::Scenario sc("iphone12");
    testsupport::TempDir tmp;
    const std::string marker = tmp.path() + "/pwned";
    const std::string evil = "x;touch " + marker + " #";
    auto dev = *sc.manager()->Connect(evil);
    EXPECT_FALSE(dev->GetProductType());
    EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", evil}), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MobileDevice, IdentityRunKilledAtItsDeadline) {
    testsupport::Scenario sc("iphone12");
    sc.write("phones/" + U12 + "/info.txt.delay", "600\n");
    auto dev = *sc.manager(nullptr, 300ms)->Connect(U12);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(dev->GetProductType());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s);  // a start however slow, not the run's 10 min
}

// What a program prints is kept up to a limit: a longer answer (a program flooding its output) is a
// failed run, not a cut one, and the memory it may take stays bounded.
TEST(MobileDevice, OverlongAnswerIsAFailedRun) {
    testsupport::Scenario sc("iphone12");
    std::string info = sc.read("phones/" + U12 + "/info.txt");
    while (info.size() <= kMaxToolOutput) info += "Filler: " + std::string(120, 'x') + "\n";
    sc.write("phones/" + U12 + "/info.txt", info);
    auto dev = *sc.manager()->Connect(U12);
    auto r = dev->GetProductType();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("output larger than"), std::string::npos) << r.error().text();
}

// The programs' `return -1` without a muxer (255 on Linux, 0xFFFFFFFF on Windows) is their own exit
// status, no crash: with no muxer running the listing has found no phone at its first run; while the
// muxer runs it is a failed run under the retry rule, and every failure names the code.
TEST(MobileDevice, ReturnMinusOneIsAnExitStatus) {
    const bool windows = std::string(platform::target_os()) == "windows";
    const std::string want = windows ? "exit status -1" : "exit status 255";
    const int want_status = windows ? -1 : 255;
    testsupport::MuxerSocket running;
    ASSERT_TRUE(running.ok());
    testsupport::TempDir tmp;
    for (bool muxer : {false, true}) {
        SCOPED_TRACE(muxer ? "muxer running" : "no muxer");
        testsupport::Scenario sc("iphone12");
        sc.muxer_address = muxer ? running.address() : testsupport::absent_muxer_address(tmp.path());
        sc.write("usbmuxd", "stopped\n");  // every program answers as without a muxer
        int status = 0;
        auto run = sc.runner()->run("idevice_id", {"-l"}, std::nullopt, &status);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().text(), want);
        EXPECT_EQ(status, want_status);
        LogCapture log;
        auto l = sc.manager()->GetDeviceList();
        if (!muxer) {
            ASSERT_TRUE(l) << l.error().text();
            EXPECT_TRUE(l->empty());
            EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 2);
        } else {
            ASSERT_FALSE(l) << l->size() << " phones";
            EXPECT_EQ(l.error().text(), "操作在 3 次重试后仍然失败");
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 4u);
            for (const auto& line : lines) EXPECT_TRUE(line.ends_with(": " + want + "\n")) << line;
            EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 5);
        }
        // The phone's identity read ends the same way ("not found").
        auto dev = *sc.manager()->Connect(U12);
        auto name = dev->GetDeviceName();
        ASSERT_FALSE(name);
        EXPECT_EQ(name.error().text(), want);
    }
}

// A program that crashed or could not be loaded (a signal; on Windows an exception or loader status) has
// failed, with the muxer running or not: its failure names the status (in hex with its name on Windows).
TEST(MobileDevice, CrashedRunIsAFailureWithItsStatus) {
    const bool windows = std::string(platform::target_os()) == "windows";
    testsupport::MuxerSocket running;
    ASSERT_TRUE(running.ok());
    testsupport::TempDir tmp;
    struct Row {
        std::string mode;
        std::string windows_text;
    };
    const Row rows[] = {
        {"crash", "exit status 0xC0000005 (access violation)"},
        {"crash=0xC0000135", "exit status 0xC0000135 (DLL not found)"},
        {"crash=0xC000007B", "exit status 0xC000007B (bad image format)"},
        {"crash=0x80000003", "exit status 0x80000003 (breakpoint)"},
        {"crash=0xE06D7363", "exit status 0xE06D7363 (C++ exception)"},
        {"crash=0xE0434352", "exit status 0xE0434352 (.NET exception)"},
    };
    const std::string linux_text = "signal: 11";
    for (const auto& row : rows) {
        for (bool muxer : {false, true}) {
            SCOPED_TRACE(row.mode + (muxer ? ", muxer running" : ", no muxer"));
            const std::string want = windows ? row.windows_text : linux_text;
            testsupport::Scenario sc("iphone12");
            if (muxer) {
                sc.muxer_address = running.address();
            } else {
                sc.muxer_address = testsupport::absent_muxer_address(tmp.path());
                sc.write("usbmuxd", "stopped\n");
            }
            sc.write("fail", row.mode + "\n");
            int status = -1;
            auto run = sc.runner()->run("idevice_id", {"-l"}, std::nullopt, &status);
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().text(), want);
            EXPECT_EQ(status, 0);
            LogCapture log;
            auto l = sc.manager()->GetDeviceList();
            ASSERT_FALSE(l) << "a crash read as " << l->size() << " phones";
            EXPECT_EQ(l.error().text(), "操作在 3 次重试后仍然失败");
            // The fixed text keeps no reason: each attempt's is in the log, at debug level.
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 4u);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_NE(lines[i].find("[DEBUG]"), std::string::npos) << lines[i];
                const std::string said = "操作第 " + std::to_string(i + 1) + " 次尝试失败: " + want + "\n";
                EXPECT_TRUE(lines[i].ends_with(said)) << lines[i];
            }
            // The phone's own reads crash the same way.
            auto dev = *sc.manager()->Connect(U12);
            auto name = dev->GetDeviceName();
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().text(), want);
        }
    }
}

// A handle released (or connected anew) while its identity run is under way: the reader that runs the
// program gets that run's values, and so does the reader waiting for it; the result is not kept for the
// handle, so the next read runs the program again. A reader that comes only after the change runs the
// program anew for the changed handle, and that result is kept.
//
// Whether the second reader arrives before the change is the scheduler's choice, and no state of the
// handle shows it while it waits: calls.log tells afterwards (one identity run for both readers, or a run
// of its own), and each order is checked for what it must give. The order where the reader waits for the
// old run must turn up within a few attempts, each giving the reader longer to arrive.
TEST(MobileDevice, RunOverAChangedHandleAnswersItsOwnReaders) {
    bool waited_for_the_old_run = false;
    for (const auto pause : {50ms, 250ms, 1000ms, 2500ms}) {
        SCOPED_TRACE("attempt giving the reader " + std::to_string(pause.count()) + " ms");
        testsupport::Scenario sc("iphone12");
        // The run outlasts the reader's arrival and the change by far (they start no program).
        const auto run = 10s + 2 * pause;
        sc.write("phones/" + U12 + "/info.txt.delay", std::to_string(run.count() / 1000.0) + "\n");
        auto m = sc.manager(nullptr, 600s);  // a run limit far past the run
        auto dev = *m->Connect(U12);
        std::optional<Result<std::string>> leader, waiter;
        std::thread t1([&] { leader = dev->GetProductType(); });
        ASSERT_TRUE(test_support::eventually(
            [&] {
                return sc.count_calls({"ideviceinfo", "-u", U12}) == 1;
            },
            300s, 5ms));
        std::thread t2([&] { waiter = dev->GetSerialNumber(); });
        std::this_thread::sleep_for(pause);
        EXPECT_TRUE(dev->Disconnect());
        t1.join();
        t2.join();
        ASSERT_TRUE(leader && waiter);
        ASSERT_TRUE(*leader) << leader->error().text();
        EXPECT_EQ(**leader, "iPhone13,2");
        ASSERT_TRUE(*waiter) << waiter->error().text();
        EXPECT_EQ(**waiter, "F17FQ2XJ0DXK");

        const int runs = sc.count_calls({"ideviceinfo", "-u", U12});
        ASSERT_TRUE(runs == 1 || runs == 2) << runs << " identity runs for two readers";
        const bool waited = runs == 1;
        sc.write("phones/" + U12 + "/info.txt.delay", "0\n");
        EXPECT_EQ(dev->GetProductType().value_or(""), "iPhone13,2");
        // After one shared run the read runs the program again (that result was not kept); after the late
        // reader's own run it runs nothing (that one was): two runs in all either way.
        EXPECT_EQ(sc.count_calls({"ideviceinfo", "-u", U12}), 2)
            << (waited ? "the reader waited for the old run" : "the reader came after the change");
        if (waited) {
            waited_for_the_old_run = true;
            break;
        }
    }
    EXPECT_TRUE(waited_for_the_old_run) << "the reader that came while the run was under way never took its result";
}

// The retry rule within its callers' bounds: no pause is taken, and no attempt started, that would end at
// or past their deadline, and none once they are cancelled; the listing then stops with its own failure.
TEST(MobileDevice, RetriesStayWithinTheBounds) {
    struct Row {
        const char* what;
        std::chrono::milliseconds deadline_in;  // from now
        bool cancelled;
        int attempts;
        std::vector<std::chrono::milliseconds> pauses;
    };
    const Row rows[] = {
        // Pauses of 3, 6 and 12 s (never slept here): the third would end past a deadline 10 s away.
        {"deadline", 10s, false, 3, {3s, 6s}},
        {"deadline passed", -1s, false, 0, {}},
        {"cancelled", 60s, true, 0, {}},
        {"unbounded", 0s, false, 4, {3s, 6s, 12s}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ListingBounds b;
        if (row.deadline_in != 0s) {
            const auto deadline = std::chrono::steady_clock::now() + row.deadline_in;
            b.deadline = [deadline] { return std::optional(deadline); };
        }
        auto cancel = std::make_shared<platform::RunCancel>();
        if (row.cancelled) cancel->cancel();
        b.cancel = cancel;
        int attempts = 0;
        std::vector<std::chrono::milliseconds> pauses;
        auto r = executeWithRetry(
            [&]() -> Result<std::vector<std::string>> {
                ++attempts;
                return std::unexpected(Error::plain("exit status 1"));
            },
            3, 3s, [&](std::chrono::milliseconds p) { pauses.push_back(p); }, &b);
        ASSERT_FALSE(r);
        EXPECT_EQ(attempts, row.attempts);
        EXPECT_EQ(pauses, row.pauses);
        if (row.attempts == 4)
            EXPECT_EQ(r.error().text(), "操作在 3 次重试后仍然失败");
        else
            EXPECT_EQ(r.error().text(), Error::phone(ErrorTypeTimeout, kListingOutOfTime).text());
    }
}

// A hung listing within bounds: its run ends at their deadline, far before its own limit (here 20 min,
// past the hang's 10 min, so that a run left to its own limit shows whatever the load), and at once when
// they are cancelled.
TEST(MobileDevice, BoundedListingEndsAtTheDeadlineAndOnCancel) {
    testsupport::Scenario sc("iphone12");
    auto m = sc.manager(nullptr, 1200s);
    // The floor: one listing here (a program start under wine or on a loaded machine can be slow). The
    // deadline leaves the hung run many times that to start, and at least 15 s.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(m->GetDeviceList());
    const auto bound = std::max<std::chrono::steady_clock::duration>(15s, 10 * (std::chrono::steady_clock::now() - t0));
    sc.write("idevice_id.delay", "600\n");
    ListingBounds b;
    t0 = std::chrono::steady_clock::now();
    b.deadline = [d = t0 + bound] { return std::optional(d); };
    auto r = m->GetDeviceListBounded(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), Error::phone(ErrorTypeTimeout, kListingOutOfTime).text());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound + 120s);  // not the hang's 10 min, nor retries
    EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 2);

    auto cancel = std::make_shared<platform::RunCancel>();
    ListingBounds c;
    c.cancel = cancel;
    std::chrono::steady_clock::time_point cancelled_at{};
    std::thread canceller([&] {
        test_support::eventually([&] { return sc.count_calls({"idevice_id", "-l"}) >= 3; }, 300s, 5ms);
        cancelled_at = std::chrono::steady_clock::now();
        cancel->cancel();
    });
    r = m->GetDeviceListBounded(c);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), Error::phone(ErrorTypeTimeout, kListingOutOfTime).text());
    EXPECT_EQ(sc.count_calls({"idevice_id", "-l"}), 3);  // the cancelled run, no retry
    EXPECT_LT(ended - cancelled_at, 120s);               // not the hang's 10 min
}
