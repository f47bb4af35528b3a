// The daemon run as the real binary over the fake libimobiledevice programs: protocol, concurrency,
// cache and pool as seen from outside, shut-down and output failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "daemon_harness.hpp"
#include "platform/paths.hpp"
#include "testing/eventually.hpp"

using namespace devprobe::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

namespace {
const std::string kIphone12 = "00008101-001C35A20E61002E";

class DaemonE2E : public ::testing::Test {
protected:
    TempDir home;
    std::unique_ptr<Scenario> scenario = std::make_unique<Scenario>("iphone12");
    // The product's limits a test sets (the test-only copy of the tool runs then); empty: the product's own.
    std::string limits;
    RunEnv env() const {
        RunEnv e{home.path(), scenario->dir, {}};
        e.limits = limits;
        return e;
    }
    std::unique_ptr<DaemonProcess> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--daemon"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto d = std::make_unique<DaemonProcess>(args, env());
        EXPECT_TRUE(d->started());
        return d;
    }
    // Runs of `ideviceinfo -u <udid>` alone (the identity read).
    int identity_runs(const std::string& udid) const {
        std::ifstream in(scenario->dir + "/calls.log");
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line, nullptr, false);
            if (!j.is_discarded() && j["argv"] == json::array({"ideviceinfo", "-u", udid})) ++n;
        }
        return n;
    }
};

std::string id_of(const json& j) { return j.value("id", std::string("<none>")); }
}  // namespace

TEST_F(DaemonE2E, PingIsOneCompactLine) {
    auto d = start();
    ASSERT_TRUE(d->send(R"({"id":"a","cmd":"ping"})"));
    auto line = d->read_line(kAnswerLimit);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find(' '), std::string::npos);
    auto j = json::parse(*line);
    EXPECT_EQ(j["id"], "a");
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["data"]["status"], "ok");
    EXPECT_EQ(j["data"]["version"], "1.0.0");
    EXPECT_TRUE(j["data"]["timestamp"].is_number_integer());
    EXPECT_FALSE(j.contains("error"));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(*line, StartsWith(R"({"id":"a","success":true,"data":{"status":"ok","version":"1.0.0","timestamp":)"));
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, MalformedLinesAreAnsweredAndTheDaemonGoesOn) {
    struct Case {
        std::string line;
        std::string id;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"", "", "解析请求失败: "},
        {"null", "", "未知命令: "},
        {R"({"id":5,"cmd":"ping"})", "", "解析请求失败: "},
        {R"({"ID":"k","CMD":"PING"})", "k", "未知命令: PING"},
        {R"({"id":"u","cmd":"reboot"})", "u", "未知命令: reboot"},
        {R"([{"id":"x","cmd":"ping"}])", "", "解析请求失败: "},
        {R"({"id":"t","cmd":"ping"} trailing)", "", "解析请求失败: "},
        {R"({"id":"n","cmd":null,"udid":null})", "n", "未知命令: "},
        {"{\"id\":\"c\xff\",\"cmd\":\"nope\"}", "c\xEF\xBF\xBD", "未知命令: nope"},
    };
    auto d = start();
    for (const auto& c : cases) {
        ASSERT_TRUE(d->send(c.line));
        auto j = d->read_json(kAnswerLimit);
        ASSERT_TRUE(j) << c.line;
        EXPECT_EQ(j->at("id"), c.id) << c.line;
        EXPECT_EQ(j->at("success"), false) << c.line;
        EXPECT_TRUE(j->at("data").is_null()) << c.line;
        EXPECT_THAT(j->at("error").get<std::string>(), StartsWith(c.error_prefix)) << c.line;
        if (c.error_prefix == "未知命令: ") {
            EXPECT_EQ(j->at("error"), "未知命令: ") << c.line;
        }
    }
    // Upper-case keys fill the fields; extra keys are ignored; a CR before the LF is dropped.
    ASSERT_TRUE(d->send("{\"Id\":\"ok\",\"Cmd\":\"ping\",\"extra\":[1,2]}\r"));
    auto j = d->read_json();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->at("id"), "ok");
    EXPECT_EQ(j->at("success"), true);
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, SlowBatteryDoesNotHoldUpPing) {
    // The battery read takes 20 s, far inside the tool limit this test sets (10 min): the ping's answer
    // comes long before it, and the read's own answer however slow a program start is here.
    limits = "tool=600";
    scenario->write("phones/" + kIphone12 + "/q_com.apple.mobile.battery.txt.delay", "20\n");
    auto d = start();
    ASSERT_TRUE(d->send(R"({"id":"bat","cmd":"battery","udid":")" + kIphone12 + R"("})"));
    // The battery read is under way (logged as it starts) when the ping goes out; the ping is answered
    // first, while the read still runs.
    ASSERT_TRUE(test_support::eventually([&] { return scenario->calls("ideviceinfo", "com.apple.mobile.battery") > 0; },
                                         kAnswerLimit, 5ms));
    ASSERT_TRUE(d->send(R"({"id":"p","cmd":"ping"})"));
    auto first = d->read_json(kAnswerLimit);
    ASSERT_TRUE(first);
    EXPECT_EQ(id_of(*first), "p");
    auto second = d->read_json(kAnswerLimit);
    ASSERT_TRUE(second);
    EXPECT_EQ(id_of(*second), "bat");
    EXPECT_EQ(second->at("success"), true);
    EXPECT_EQ(second->at("data")["batteryInfo"]["cycleCount"], 412);
    EXPECT_EQ(second->at("data")["deviceInfo"]["udid"], kIphone12);
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, ListCacheAndRefresh) {
    // The cache keeps a record 10 min here (the product's 10 s is what a loaded machine under wine may
    // take from one answer to the next).
    limits = "cache=600";
    auto d = start();
    auto list = [&](const std::string& id, const std::string& params) {
        std::string line =
            R"({"id":")" + id + R"(","cmd":"list")" + (params.empty() ? "" : ",\"params\":" + params) + "}";
        EXPECT_TRUE(d->send(line));
        auto j = d->read_json(kAnswerLimit);
        EXPECT_TRUE(j) << line;
        return j.value_or(json());
    };
    auto a = list("1", "");
    EXPECT_EQ(a["data"]["cached"], false);
    EXPECT_EQ(a["data"]["count"], 1);
    EXPECT_EQ(a["data"]["devices"][0]["udid"], kIphone12);
    const int runs = scenario->calls("idevice_id");
    auto b = list("2", "");
    EXPECT_EQ(b["data"]["cached"], true);
    EXPECT_EQ(b["data"]["devices"], a["data"]["devices"]);
    auto c = list("3", R"({"refresh":"true"})");
    EXPECT_EQ(c["data"]["cached"], true);
    EXPECT_EQ(scenario->calls("idevice_id"), runs);
    auto e = list("4", R"({"refresh":true})");
    EXPECT_EQ(e["data"]["cached"], false);
    EXPECT_EQ(scenario->calls("idevice_id"), runs + 1);
    // Keys of the list data, in order.
    std::vector<std::string> keys;
    for (auto it = e["data"].begin(); it != e["data"].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("cached", "count", "devices", "timestamp"));
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, ConcurrentBatteryRequestsWarmUpOnce) {
    scenario->write("phones/" + kIphone12 + "/info.txt.delay", "0.5\n");
    auto d = start();
    ASSERT_TRUE(d->send(R"({"id":"b1","cmd":"battery","udid":")" + kIphone12 + R"("})"));
    ASSERT_TRUE(d->send(R"({"id":"b2","cmd":"battery","udid":")" + kIphone12 + R"("})"));
    std::set<std::string> ids;
    json first;
    for (int i = 0; i < 2; ++i) {
        auto j = d->read_json(kAnswerLimit);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->at("success"), true) << j->dump();
        ids.insert(id_of(*j));
        if (i == 0)
            first = j->at("data")["batteryInfo"];
        else
            EXPECT_EQ(j->at("data")["batteryInfo"], first);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"b1", "b2"}));
    EXPECT_EQ(identity_runs(kIphone12), 1);
    // info from the same connection: no new identity read.
    ASSERT_TRUE(d->send(R"({"id":"i","cmd":"info","udid":")" + kIphone12 + R"("})"));
    auto info = d->read_json(kAnswerLimit);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("data")["deviceInfo"]["modelName"], "iPhone 12");
    EXPECT_EQ(identity_runs(kIphone12), 1);
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, FailedWarmUpIsNotKept) {
    scenario->write("phones/" + kIphone12 + "/fail", "pending\n");
    auto d = start();
    ASSERT_TRUE(d->send(R"({"id":"b1","cmd":"battery","udid":")" + kIphone12 + R"("})"));
    auto j = d->read_json(kAnswerLimit);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->at("success"), false);
    EXPECT_THAT(j->at("error").get<std::string>(), HasSubstr(kIphone12));
    scenario->remove("phones/" + kIphone12 + "/fail");
    ASSERT_TRUE(d->send(R"({"id":"b2","cmd":"battery","udid":")" + kIphone12 + R"("})"));
    j = d->read_json(kAnswerLimit);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->at("success"), true) << j->dump();
    EXPECT_EQ(j->at("data")["deviceInfo"]["serialNumber"], "F17FQ2XJ0DXK");
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, NoPhoneAndStorage) {
    scenario = std::make_unique<Scenario>("");
    auto d = start();
    ASSERT_TRUE(d->send(R"({"id":"b","cmd":"battery"})"));
    auto j = d->read_json(kAnswerLimit);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->at("error"), "未找到连接的设备");
    ASSERT_TRUE(d->send(R"({"id":"l","cmd":"list"})"));
    j = d->read_json(kAnswerLimit);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->at("data")["cached"], false);
    EXPECT_EQ(j->at("data")["count"], 0);
    EXPECT_EQ(j->at("data")["devices"], json::array());
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, EndOfInputWritesEveryAnswer) {
    scenario->write("phones/" + kIphone12 + "/q_com.apple.disk_usage.txt.delay", "1\n");
    auto d = start();
    std::set<std::string> want;
    for (int i = 0; i < 5; ++i) {
        const std::string id = "s" + std::to_string(i);
        want.insert(id);
        ASSERT_TRUE(d->send(R"({"id":")" + id + R"(","cmd":"storage","udid":")" + kIphone12 + R"("})"));
    }
    ASSERT_TRUE(d->send(R"({"id":"l","cmd":"list"})"));
    want.insert("l");
    d->close_stdin();
    std::set<std::string> got;
    while (auto j = d->read_json(kAnswerLimit)) {
        got.insert(id_of(*j));
        EXPECT_EQ(j->at("success"), true) << j->dump();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, QuitStopsReading) {
    auto d = start();
    ASSERT_TRUE(d->send(R"({"id":"q","cmd":"quit"})"
                        "\n"
                        R"({"id":"after","cmd":"ping"})"));
    std::vector<std::string> ids;
    while (auto j = d->read_json(kAnswerLimit)) ids.push_back(id_of(*j));
    EXPECT_EQ(ids, std::vector<std::string>{"q"});
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, LongLineEndsWithReadError) {
    auto d = start();
    d->send(std::string(70000, 'x'));
    EXPECT_EQ(d->wait_exit(), 1);
    EXPECT_THAT(d->read_stderr(), StartsWith("守护进程启动失败: 读取输入失败: "));
    EXPECT_FALSE(d->read_line(500ms));
}

TEST_F(DaemonE2E, LineAtTheLimitIsRead) {
    auto d = start();
    std::string line = R"({"id":"big","cmd":"ping","pad":")";
    line += std::string(65535 - line.size() - 2, 'p') + "\"}";
    ASSERT_EQ(line.size(), 65535u);
    ASSERT_TRUE(d->send(line));
    auto j = d->read_json(kAnswerLimit);
    ASSERT_TRUE(j);
    EXPECT_EQ(id_of(*j), "big");
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(DaemonE2E, ClosingInputRightAfterStartAlwaysExitsZero) {
    std::vector<std::unique_ptr<DaemonProcess>> ds;
    // Fewer under wine, where each start costs about a tenth of a second of the whole machine.
    const int daemons = std::string(platform::target_os()) == "windows" ? 12 : 50;
    for (int i = 0; i < daemons; ++i)
        ds.push_back(std::make_unique<DaemonProcess>(std::vector<std::string>{"--daemon", "--watch"}, env()));
    for (auto& d : ds) d->close_stdin();
    for (auto& d : ds) {
        EXPECT_EQ(d->wait_exit(kAnswerLimit), 0);
        EXPECT_EQ(d->read_stderr(), "");
    }
}

TEST_F(DaemonE2E, ClosedReaderIsReportedNotFatal) {
    auto d = start();
    d->close_stdout();
    ASSERT_TRUE(d->send(R"({"id":"1","cmd":"ping"})"));
    ASSERT_TRUE(d->send(R"({"id":"2","cmd":"ping"})"));
    std::this_thread::sleep_for(300ms);
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);  // not killed by SIGPIPE
    const std::string err = d->read_stderr();
    EXPECT_THAT(err, StartsWith("写入响应失败: "));
    // Both answers are reported (the failure is kept).
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

// A client that writes a burst, closes its input and never reads: the daemon ends once its output has
// taken no line for the drain limit, and the answers that never reached the client are counted exactly
// on stderr, the one stuck in its write at the end included.
TEST_F(DaemonE2E, AnswersAClientNeverReadAreCountedExactly) {
    auto d = start();
    constexpr int kPings = 3000;  // far more than a pipe holds
    std::string burst;
    for (int i = 0; i < kPings; ++i)
        burst += R"({"id":"p)" + std::to_string(i) +
                 R"(","cmd":"ping"})"
                 "\n";
    burst.pop_back();  // send() ends the last line
    ASSERT_TRUE(d->send(burst));
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(kAnswerLimit), 0);
    std::set<std::string> got;
    while (auto j = d->read_json(kAnswerLimit)) EXPECT_TRUE(got.insert(id_of(*j)).second) << id_of(*j);
    const std::string err = d->read_stderr();
    const auto at = err.find("未能写出的响应已丢弃: ");
    ASSERT_NE(at, std::string::npos) << err;
    const long dropped = std::stol(err.substr(at + std::string("未能写出的响应已丢弃: ").size()));
    EXPECT_EQ(static_cast<long>(got.size()) + dropped, kPings) << err;
}

// A failed read ends the daemon with its error even when nobody reads its stderr: here stderr is full
// of the reports of answers that could not be written to a closed output.
TEST_F(DaemonE2E, ReadErrorEndsTheDaemonWithItsStderrFull) {
    auto d = start();
    d->close_stdout();
    constexpr int kPings = 1350;  // their failure reports fill a pipe of 64 KiB, but the queue takes the rest
    std::string burst;
    for (int i = 0; i < kPings; ++i)
        burst += R"({"id":"p)" + std::to_string(i) +
                 R"(","cmd":"ping"})"
                 "\n";
    burst.pop_back();
    ASSERT_TRUE(d->send(burst));
    std::this_thread::sleep_for(1000ms);  // the reports are written meanwhile
    ASSERT_TRUE(d->send(std::string(70000, 'x')));
    EXPECT_EQ(d->wait_exit(kAnswerLimit), 1);
}

// Token precedence: --token, then DEVPROBE_TOKEN, then the settings file; a request's non-empty token
// replaces the daemon's for that request and every later one. Seen through the SKU lookups the phones'
// warm-ups make to the stand-in service.
TEST_F(DaemonE2E, TokenPrecedence) {
    StandIn service;
    ASSERT_TRUE(service.started());
    const std::string xr = "00008020-000E48D1372A802E";
    scenario = std::make_unique<Scenario>("demo");
    {
        std::filesystem::create_directories(home.path() + "/.devprobe");
        std::ofstream(home.path() + "/.devprobe/devprobe.json")
            << R"({"default_token":"filetok","api_host":")" << service.url << R"("})";
    }
    auto battery = [](DaemonProcess& d, const std::string& id, const std::string& udid, const std::string& token) {
        std::string line = R"({"id":")" + id + R"(","cmd":"battery","udid":")" + udid + "\"";
        if (!token.empty()) line += R"(,"token":")" + token + "\"";
        EXPECT_TRUE(d.send(line + "}"));
        auto j = d.read_json(kAnswerLimit);
        EXPECT_TRUE(j);
        if (j) {
            EXPECT_EQ(j->at("success"), true) << j->dump();
        }
    };
    {
        RunEnv e = env();
        e.extra = {{"DEVPROBE_TOKEN", "envtok"}};
        DaemonProcess d({"--daemon"}, e);
        battery(d, "1", kIphone12, "");
        battery(d, "2", xr, "reqtok");
        d.close_stdin();
        EXPECT_EQ(d.wait_exit(), 0);
    }
    {
        RunEnv e = env();
        e.extra = {{"DEVPROBE_TOKEN", "envtok"}};
        DaemonProcess d({"--daemon", "--token", "clitok"}, e);
        battery(d, "3", kIphone12, "");
        d.close_stdin();
        EXPECT_EQ(d.wait_exit(), 0);
    }
    {
        DaemonProcess d({"--daemon"}, env());
        battery(d, "4", kIphone12, "");
        battery(d, "5", xr, "");
        d.close_stdin();
        EXPECT_EQ(d.wait_exit(), 0);
    }
    EXPECT_EQ(service.tokens_of("/QuerySku"),
              (std::vector<std::string>{"envtok", "reqtok", "clitok", "filetok", "filetok"}));
}

// A request nested far deeper than 128 levels (a whole 64 KB line of it) is answered as unreadable
// like any other, also on a 4 MB stack (on Windows the stack the program itself asks for), and the
// daemon goes on.
TEST_F(DaemonE2E, DeepNestingIsAParseError) {
    const std::size_t levels = 32751;
    std::string deep =
        R"({"id":"d","cmd":"ping","params":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    ASSERT_LT(deep.size(), 65536u);
    platform::ProcessSpec s;
    if (std::string(platform::target_os()) == "windows") {
        s.program = devprobe_binary();
        s.args = {"--daemon"};
    } else {
        s.program = "/bin/sh";
        s.args = {"-c", "ulimit -s 4096 && exec \"$0\" --daemon", devprobe_binary()};
    }
    s.stdin_data = deep + "\n" + R"({"id":"p","cmd":"ping"})" + "\n";
    s.timeout = kAnswerLimit;
    apply_env(s, env());
    auto r = platform::run_process(s);
    ASSERT_EQ(r.status, platform::ProcessResult::Status::Exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0);
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["id"], "");
    EXPECT_EQ(lines[0]["success"], false);
    EXPECT_THAT(lines[0]["error"].get<std::string>(), StartsWith("解析请求失败: "));
    EXPECT_EQ(lines[1]["id"], "p");
    EXPECT_EQ(lines[1]["success"], true);
}

// While a list refresh waits for a phone whose tool runs hang, the daemon goes on reading its input:
// each request below is answered about as fast as the same request with no scan running (its floor,
// measured first in the same run), not after the scan. Token changes serve the requests after them
// (the stand-in service sees the new token) while the running scan keeps the token it started with.
// The test sets the limits that would otherwise cap what it may allow: a tool run may take 10 min, the
// scan 60 s, a listed record stays 10 min in the cache; the hung phone's runs sleep 5 min.
TEST_F(DaemonE2E, RequestsDuringAHungScanAreAnsweredAtOnce) {
    using namespace std::chrono_literals;
    constexpr auto kScanLimit = 60s;
    limits = "tool=600,scan=60,cache=600";
    StandIn service;
    ASSERT_TRUE(service.started());
    const std::string hung = "00008020-000E48D1372A802E";
    const std::string pro = "00008110-000A2D4C1E3B801E";
    scenario = std::make_unique<Scenario>("demo");
    std::filesystem::create_directories(home.path() + "/.devprobe");
    std::ofstream(home.path() + "/.devprobe/devprobe.json")
        << R"({"default_token":"tok0","api_host":")" << service.url << R"("})";
    auto d = start();
    using Clock = std::chrono::steady_clock;
    std::vector<json> early;  // answers that came before the one waited for
    // Sends `line` and waits for the answer with id `id`; the time it took.
    auto ask = [&](const std::string& line, const std::string& id, json* answer = nullptr) {
        const auto t0 = Clock::now();
        EXPECT_TRUE(d->send(line));
        auto j = d->read_until([&](const json& a) { return id_of(a) == id; }, kAnswerLimit, &early);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
        EXPECT_TRUE(j) << line;
        if (j) {
            EXPECT_EQ(j->at("success"), true) << j->dump();
            if (answer) *answer = *j;
        }
        return took;
    };
    // Fills the cache with all three phones; how long a scan of them takes here when none of them delays.
    json warm;
    auto quick_scan = ask(R"({"id":"warm","cmd":"list","params":{"refresh":true}})", "warm", &warm);
    ASSERT_EQ(warm["data"]["count"], 3);

    struct Row {
        std::string name, id;
        std::function<std::string(int phase)> line;  // phase 0: the floor, 1: during the scan
        std::chrono::microseconds floor{0};
    };
    // The floor reads the iPhone 12 for `info`, the scan phase the 13 Pro (not pooled yet either time).
    std::vector<Row> rows = {
        {"(a) ping with a new token", "a",
         [](int ph) { return R"({"id":"a","cmd":"ping","token":")" + std::string(ph ? "new-a" : "floor-a") + "\"}"; }},
        {"(b) plain ping", "b", [](int) { return std::string(R"({"id":"b","cmd":"ping"})"); }},
        {"(c) info with another new token", "c",
         [&](int ph) {
             return R"({"id":"c","cmd":"info","udid":")" + (ph ? pro : kIphone12) + R"(","token":")" +
                    (ph ? "new-c" : "floor-c") + "\"}";
         }},
        {"(d) list from the cache", "d", [](int) { return std::string(R"({"id":"d","cmd":"list"})"); }},
    };
    std::chrono::microseconds slowest{0};
    for (auto& r : rows) {
        r.floor = ask(r.line(0), r.id);
        slowest = std::max(slowest, r.floor);
    }
    const std::size_t lookups_before = service.tokens_of("/QuerySku").size();

    // The scan: the XR hangs (every run of it sleeps 5 min); the iPhone 12 is slow enough that its SKU
    // lookup comes after the rows' token changes, and read well within the scan limit. The changes go out
    // once the scan has reached the hung phone (within a quick scan's time) and are answered within their
    // bounds below (at most five times the slowest floor each): the iPhone 12's runs take a quick scan's
    // time, five slowest floors and two seconds more, all measured here.
    ASSERT_TRUE(d->send(R"({"id":"tok","cmd":"ping","token":"scan-tok"})"));
    ASSERT_TRUE(d->read_until([](const json& a) { return id_of(a) == "tok"; }, kAnswerLimit));
    scenario->write("phones/" + hung + "/delay", "300\n");
    const auto slow = std::chrono::duration<double>(quick_scan + 5 * slowest + 2s);
    ASSERT_LT(slow, kScanLimit / 2) << "the quick requests took longer here than the scan limit allows for";
    scenario->write("phones/" + kIphone12 + "/delay", std::to_string(slow.count()) + "\n");
    const int hung_runs = scenario->calls("ideviceinfo", hung);
    const auto scan_start = Clock::now();
    ASSERT_TRUE(d->send(R"({"id":"L","cmd":"list","params":{"refresh":true}})"));
    ASSERT_TRUE(
        test_support::eventually([&] { return scenario->calls("ideviceinfo", hung) > hung_runs; }, kAnswerLimit, 1ms))
        << "the scan never reached the hung phone";

    // The four requests go out one right after the other, as a client's would; each is timed from its
    // own line to its answer.
    std::map<std::string, Clock::time_point> sent;
    for (const auto& r : rows) {
        sent[r.id] = Clock::now();
        ASSERT_TRUE(d->send(r.line(1)));
    }
    std::map<std::string, json> answers;
    std::map<std::string, std::chrono::microseconds> took;
    json list;
    while (answers.size() < rows.size()) {
        auto j = d->read_json(kAnswerLimit);
        ASSERT_TRUE(j) << "an answer is missing";
        const std::string id = id_of(*j);
        if (id == "L") {
            list = *j;
            continue;
        }
        took[id] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent[id]);
        answers[id] = *j;
        EXPECT_TRUE(list.is_null()) << id << " answered after the scan";
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const json& answer = answers[r.id];
        EXPECT_EQ(answer["success"], true) << answer.dump();
        const auto bound = 3 * r.floor + 2 * slowest;
        std::printf("%-34s floor %8.1f ms  during the scan %8.1f ms  bound %8.1f ms\n", r.name.c_str(),
                    r.floor.count() / 1000.0, took[r.id].count() / 1000.0, bound.count() / 1000.0);
        EXPECT_LE(took[r.id], bound);
        if (r.id == "c") {
            EXPECT_EQ(answer["data"]["deviceInfo"]["udid"], pro);
        }
        if (r.id == "d") {
            EXPECT_EQ(answer["data"]["cached"], true);
        }
    }
    if (list.is_null()) {
        auto j = d->read_until([](const json& a) { return id_of(a) == "L"; }, kScanLimit + kAnswerLimit);
        ASSERT_TRUE(j);
        list = *j;
    }
    std::printf("the scan answered after %.1f s\n", std::chrono::duration<double>(Clock::now() - scan_start).count());
    // The hung phone is left out at the scan limit; the others are there.
    EXPECT_EQ(list["data"]["cached"], false);
    std::set<std::string> udids;
    for (const auto& p : list["data"]["devices"]) udids.insert(p["udid"]);
    EXPECT_EQ(udids, (std::set<std::string>{kIphone12, pro}));
    // After the floors: the scan's lookups with the token in force at its start (the 13 Pro's at once,
    // the slow iPhone 12's after the rows' changes), the 13 Pro's warm-up with the new token.
    auto tokens = service.tokens_of("/QuerySku");
    ASSERT_GE(tokens.size(), lookups_before);
    std::vector<std::string> during(tokens.begin() + static_cast<std::ptrdiff_t>(lookups_before), tokens.end());
    EXPECT_THAT(during, ::testing::UnorderedElementsAre("scan-tok", "scan-tok", "new-c"));
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.back(), "scan-tok");
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(kAnswerLimit), 0);
}

// A battery that could not be read when the connection was made is read again at the next request,
// which answers the real values; the phone's identity is not read again.
TEST_F(DaemonE2E, BatteryUnreadAtWarmUpIsReadAgain) {
    scenario->write("phones/" + kIphone12 + "/q_com.apple.mobile.battery.txt.fail", "mux-error 1\n");
    auto d = start();
    const std::vector<int> cycles = {0, 412, 412};  // unknown, then read, then kept
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const std::string id = "b" + std::to_string(i);
        ASSERT_TRUE(d->send(R"({"id":")" + id + R"(","cmd":"battery","udid":")" + kIphone12 + R"("})"));
        auto j = d->read_json(kAnswerLimit);
        ASSERT_TRUE(j);
        EXPECT_EQ(id_of(*j), id);
        EXPECT_EQ(j->at("success"), true) << j->dump();
        EXPECT_EQ(j->at("data")["batteryInfo"]["cycleCount"], cycles[i]) << id;
        EXPECT_EQ(j->at("data")["deviceInfo"]["serialNumber"], "F17FQ2XJ0DXK");
    }
    EXPECT_EQ(identity_runs(kIphone12), 1);
    d->close_stdin();
    EXPECT_EQ(d->wait_exit(), 0);
}
