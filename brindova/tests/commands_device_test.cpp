// The device commands end to end: the command harness (same dispatcher as the program) against the fake
// devprobe. Daemon waits are shortened through the harness's test options; the shipped values stay 3/15/30 s.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/process.hpp"
#include "services/timeout_texts.hpp"
#include "support/core_test_support.hpp"

using coretest::json;
using namespace std::chrono_literals;

namespace {

struct Run {
    std::string out, err;
    int code = -1;
};

// The harness's waits for answers (the daemon client's and the one-shot runs'): two minutes each, so only a
// hang makes a wait run out on a loaded machine. A test of a time-out sets the one it tests after these
// (a later option wins). The harness itself gets a deadline beyond them.
const std::vector<std::string> kAnswerWaits = {"--ping-ms",    "120000", "--list-ms",    "120000",
                                               "--battery-ms", "120000", "--oneshot-ms", "120000"};
constexpr auto kHarnessDeadline = 300s;

Run harness(const std::vector<std::string>& args, const std::string& script = {}) {
    platform::ProcessSpec spec;
    spec.program = BRINDOVA_HARNESS;
    spec.args = kAnswerWaits;
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    if (!script.empty()) spec.stdin_data = script;
    spec.timeout = kHarnessDeadline;
    auto r = platform::run_process(spec);
    return {r.out, r.err, r.status == platform::ProcessResult::Status::Exited ? r.exit_code : -1};
}

Run script(const std::string& text, std::vector<std::string> opts = {}) {
    std::vector<std::string> args = {"--startup-ms", "100"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back("script");
    args.push_back("-");
    return harness(args, text);
}

// The harness with a script in two parts: `rest` is written only once the harness has printed `ready` (a
// line of its standard output, on which a diagnostic line lands too), so the test waits for a state of
// the program instead of sleeping.
Run script_in_two_parts(const std::string& first, const std::string& ready, const std::string& rest) {
    platform::ProcessSpec spec;
    spec.program = BRINDOVA_HARNESS;
    spec.args = kAnswerWaits;
    spec.args.insert(spec.args.end(), {"--startup-ms", "100", "script", "-"});
    platform::Child::Options opts;
    opts.capture_stderr = true;
    std::string error;
    std::shared_ptr<platform::Child> child = platform::Child::spawn(spec, opts, error);
    if (!child) return {"", "harness did not start: " + error, -1};
    std::mutex m;
    Run r;
    auto pump = [&m, child](std::string& into, bool from_stderr) {
        char buf[4096];
        for (;;) {
            auto n = from_stderr ? child->read_some_stderr(buf, sizeof buf) : child->read_some(buf, sizeof buf);
            if (!n || *n == 0) return;
            std::lock_guard lk(m);
            into.append(buf, *n);
        }
    };
    std::thread out([&] { pump(r.out, false); });
    std::thread err([&] { pump(r.err, true); });
    auto output_has = [&](const std::string& text) {
        std::lock_guard lk(m);
        return r.out.find(text) != std::string::npos;
    };
    bool written = child->write_all(first).has_value();
    // Only a hang takes minutes; the ends below are for a harness that hangs.
    bool ready_seen = written && coretest::eventually([&] { return output_has(ready); }, kHarnessDeadline);
    if (ready_seen) written = child->write_all(rest).has_value();
    child->close_stdin();
    auto status = ready_seen && written ? child->wait_for(kHarnessDeadline) : std::nullopt;
    if (!status) child->kill_group();
    out.join();
    err.join();
    if (!status) r.err += ready_seen ? "\n[the harness did not end]" : "\n[the harness never printed: " + ready + "]";
    r.code = status && status->exited() ? status->code : -1;
    return r;
}

struct Line {
    long ms;
    std::string rest;
};
std::vector<Line> lines_of(const std::string& out, const std::string& prefix) {
    std::vector<Line> v;
    std::regex re(R"(^\[(\d+)\] (.*)$)");
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (std::regex_match(l, m, re) && m[2].str().rfind(prefix, 0) == 0) v.push_back({std::stol(m[1]), m[2]});
    }
    return v;
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Positions of `needles` in `hay`, which must appear in this order.
void expect_in_order(const std::string& hay, const std::vector<std::string>& needles) {
    std::size_t pos = 0;
    for (const auto& n : needles) {
        auto p = hay.find(n, pos);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n << "\n--- stderr ---\n" << hay;
        pos = p + n.size();
    }
}

std::size_t daemon_starts(const std::string& log) {
    std::size_t n = 0;
    for (auto& e : coretest::log_of_kind(log, "start"))
        if (e["mode"] == "daemon") ++n;
    return n;
}
std::size_t oneshot_starts(const std::string& log) {
    std::size_t n = 0;
    for (auto& e : coretest::log_of_kind(log, "start"))
        if (e["mode"] == "oneshot") ++n;
    return n;
}

json fallback_rule() {
    json r = json::object();
    r["match"] = json::array({"battery", "--json"});
    r["stdout_json"] = coretest::battery_report({coretest::phone("one-shot-phone")});
    return r;
}

json daemon_with_phone(const std::string& udid) {
    json d = json::object();
    d["phones"] = json::array({coretest::phone(udid)});
    return d;
}

}  // namespace

TEST(CommandsDevice, FirstDetectionStartsOneDaemon) {
    json s = json::object();
    s["daemons"] = json::array({daemon_with_phone("u1")});
    coretest::FakeDevprobeEnv env(s);
    auto r = script("call detect_devices\ncall detect_devices_with_refresh\n");
    ASSERT_EQ(r.code, 0) << r.err;
    auto answers = lines_of(r.out, "answer ");
    ASSERT_EQ(answers.size(), 2u) << r.out;
    for (auto& a : answers) {
        EXPECT_NE(a.rest.find(" ok {\"devices\":[{\"deviceInfo\":{\"udid\":\"u1\""), std::string::npos) << a.rest;
        EXPECT_NE(
            a.rest.find("\"batteryInfo\":{\"currentCapacity\":0.0,\"designCapacity\":0.0,\"fullChargeCapacity\":0.0,"
                        "\"healthPercentage\":0,\"cycleCount\":0.0,\"isCharging\":false,\"chargingState\":"
                        "\"Unknown\",\"externalConnected\":false}}]}"),
            std::string::npos)
            << a.rest;
    }
    expect_in_order(r.err, {"🚀 [性能] 守护进程检测开始，devprobe 路径获取耗时: ", "🔧 [性能] 守护进程需要初始化...",
                            "⏱️  [性能] 开始启动守护进程...",
                            "✅ [性能] 守护进程启动耗时: ", "✅ [性能] 守护进程 ping 耗时: ",
                            "✅ [性能] 守护进程初始化总耗时: ", "📋 [性能] 开始 list_devices (force_refresh=false)...",
                            "🚀 [性能] 守护进程检测开始（强制刷新），devprobe 路径获取耗时: ",
                            "📋 [性能] 开始 list_devices (force_refresh=true)...", "🔄 [性能] 强制刷新设备列表完成"});
    EXPECT_EQ(count(r.err, "守护进程需要初始化"), 1u);
    EXPECT_EQ(daemon_starts(env.log()), 1u);
    EXPECT_EQ(oneshot_starts(env.log()), 0u);
}

TEST(CommandsDevice, RequestNeverAnsweredRestartsOnceThenOneShot) {
    struct Case {
        const char* silent;      // the request the daemon never answers
        const char* limit_flag;  // its limit, set to 300 ms
        std::string timeout;     // the line written for each of the two timeouts
        std::vector<std::string> in_order;
    };
    const std::string list_timeout = brindova::list_timeout_text(300ms);  // the limit set below
    const Case cases[] = {
        {"ping",
         "--ping-ms",
         "✗ 守护进程 ping 超时",
         {"✗ 守护进程 ping 超时",
          "⚠️  [守护进程] 检测到守护进程异常: 命令执行失败: "
          "守护进程不可用，尝试重启...",
          "🔄 [守护进程] 重置守护进程客户端...", "🔄 [守护进程] 重新尝试检测设备...", "✗ 守护进程 ping 超时",
          "⚠️ 守护进程模式失败: 命令执行失败: 守护进程不可用，回退到普通模式"}},
        {"list",
         "--list-ms",
         "⚠️  [性能] " + list_timeout + "或守护进程已崩溃",
         {"⚠️  [守护进程] 检测到守护进程异常: 操作超时: " + list_timeout + "，尝试重启...",
          "⚠️ 守护进程模式失败: 操作超时: " + list_timeout + "，回退到普通模式"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.silent);
        json s = json::object();
        s["daemons"] = json::array({json{{"replies", {{c.silent, {{"mode", "silent"}}}}}}});
        s["oneshot"] = json::array({fallback_rule()});
        coretest::FakeDevprobeEnv env(s);
        auto r = script("call detect_devices\n", {c.limit_flag, "300"});
        ASSERT_EQ(r.code, 0) << r.err;
        auto answers = lines_of(r.out, "answer detect_devices ok ");
        ASSERT_EQ(answers.size(), 1u) << r.out;
        EXPECT_NE(answers[0].rest.find("one-shot-phone"), std::string::npos);
        EXPECT_EQ(count(r.err, c.timeout), 2u) << r.err;
        EXPECT_EQ(count(r.err, "检测到守护进程异常"), 1u) << r.err;
        expect_in_order(r.err, c.in_order);
        EXPECT_EQ(daemon_starts(env.log()), 2u);
        EXPECT_EQ(oneshot_starts(env.log()), 1u);
    }
}

TEST(CommandsDevice, DaemonDiedWhileIdleFallsBackWithoutRestart) {
    json first = daemon_with_phone("u1");
    first["exit_after_requests"] = 2;  // ping and list, then it exits
    json s = json::object();
    s["daemons"] = json::array({first, daemon_with_phone("u2")});
    s["oneshot"] = json::array({fallback_rule()});
    coretest::FakeDevprobeEnv env(s);
    // The second detection starts once the client has seen its daemon end (its I/O thread has stopped).
    auto r = script_in_two_parts("call detect_devices\n", "✗ [守护进程] 命令处理线程已退出",
                                 "call detect_devices\ncall reset_daemon_client\ncall detect_devices\n");
    ASSERT_EQ(r.code, 0) << r.err;
    auto answers = lines_of(r.out, "answer ");
    ASSERT_EQ(answers.size(), 4u) << r.out;
    EXPECT_NE(answers[0].rest.find("\"udid\":\"u1\""), std::string::npos);
    EXPECT_NE(answers[1].rest.find("one-shot-phone"), std::string::npos);
    EXPECT_EQ(answers[2].rest, "answer reset_daemon_client ok null");
    EXPECT_NE(answers[3].rest.find("\"udid\":\"u2\""), std::string::npos);
    EXPECT_EQ(count(r.err, "检测到守护进程异常"), 0u) << r.err;
    EXPECT_NE(
        r.err.find("⚠️ 守护进程模式失败: 命令执行失败: 发送 list 命令失败: sending on a closed "
                   "channel，回退到普通模式"),
        std::string::npos);
    EXPECT_EQ(daemon_starts(env.log()), 2u);
    EXPECT_EQ(oneshot_starts(env.log()), 1u);
}

TEST(CommandsDevice, ArgumentErrorsAndUnknownCommands) {
    coretest::FakeDevprobeEnv env;
    const std::pair<std::string, std::string> cases[] = {
        {"{}",
         "invalid args `udid` for command `get_device_battery`: command get_device_battery missing required key udid"},
        {"{\"udid\":5}",
         "invalid args `udid` for command `get_device_battery`: invalid type: integer `5`, expected a string"},
        {"[1]",
         "invalid args `udid` for command `get_device_battery`: command get_device_battery missing required key udid"},
    };
    for (const auto& [args, want] : cases) {
        auto r = harness({"call", "get_device_battery", args});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, want + "\n");
    }
    auto r = harness({"call", "Detect_Devices", "{}"});
    EXPECT_EQ(r.out, "Command Detect_Devices not found\n");
    r = harness({"call", "set_devprobe_token", "{\"token\":null}"});
    EXPECT_EQ(r.out, "invalid args `token` for command `set_devprobe_token`: invalid type: null, expected a string\n");
    r = harness({"call", "get_device_event", "{}"});
    EXPECT_EQ(r.out, "null\n");
    EXPECT_FALSE(coretest::fs::exists(env.log()));  // the tool never ran
}

TEST(CommandsDevice, WatchRestartDeliversEachEventOnce) {
    json s = json::object();
    s["daemons"] = json::parse(R"([{}, {"on_start": [{"sleep_ms": 300},
        {"write": "{\"event\":\"device_attached\",\"timestamp\":\"2025-03-01T10:00:00+08:00\",\"data\":{\"udid\":\"U-1\",\"deviceName\":\"小明的 iPhone\",\"productType\":\"iPhone14,2\"}}"}]}])");
    coretest::FakeDevprobeEnv env(s);
    // Once the event has come, a second second in which a copy of it would show.
    auto r = script_in_two_parts("call start_daemon_watch\ncall start_daemon_watch\n", "] event device-event ",
                                 "sleep 1000\n");
    ASSERT_EQ(r.code, 0) << r.err;
    auto events = lines_of(r.out, "event ");
    ASSERT_EQ(events.size(), 1u) << r.out;
    EXPECT_EQ(events[0].rest,
              "event device-event {\"eventType\":\"device_attached\",\"timestamp\":\"2025-03-01T10:00:00+08:00\","
              "\"data\":{\"udid\":\"U-1\",\"deviceName\":\"小明的 iPhone\",\"productType\":\"iPhone14,2\"}}");
    EXPECT_EQ(daemon_starts(env.log()), 2u);
    // The first daemon was dropped: its input closed.
    EXPECT_TRUE(coretest::eventually([&] { return !coretest::log_of_kind(env.log(), "eof").empty(); }));
}

TEST(CommandsDevice, BatteryReadHoldingTheClientDelaysEvents) {
    json d = daemon_with_phone("u1");
    // The event comes while the battery read is under way (as soon as the daemon has its request).
    d["replies"] = json::parse(
        R"({"battery": {"before": [{"event": "device_detached", "data": {"udid": "gone"}}], "delay_ms": 3000}})");
    json s = json::object();
    s["daemons"] = json::array({d});
    coretest::FakeDevprobeEnv env(s);
    auto r = script_in_two_parts("call start_daemon_watch\nspawn get_device_battery {\"udid\":\"u1\"}\nwait\n",
                                 "] event device-event ", "");
    ASSERT_EQ(r.code, 0) << r.err;
    auto battery = lines_of(r.out, "answer get_device_battery ok ");
    auto events = lines_of(r.out, "event device-event ");
    ASSERT_EQ(battery.size(), 1u) << r.out;
    ASSERT_EQ(events.size(), 1u) << r.out;
    EXPECT_NE(battery[0].rest.find("\"currentCapacity\":2815.0"), std::string::npos);
    EXPECT_GE(events[0].ms, battery[0].ms - 20) << r.out;
}

TEST(CommandsDevice, SlowTaskCommandsRunSideBySide) {
    json rule = json::object();
    rule["match"] = json::array({"config", "set-token", "-"});
    rule["delay_ms"] = 3000;
    json s = json::object();
    s["oneshot"] = json::array({rule});
    coretest::FakeDevprobeEnv env(s);
    // One alone first, after a command that answers at once: from that answer to its own is the time of
    // one slow command on this machine now (the 3 s tool run and what the machine adds).
    std::string text = "call get_device_event {}\nspawn set_devprobe_token {\"token\":\"alone\"}\nwait\n";
    for (int i = 0; i < 8; ++i) text += "spawn set_devprobe_token {\"token\":\"t" + std::to_string(i) + "\"}\n";
    text += "wait\n";
    auto r = script(text);
    ASSERT_EQ(r.code, 0) << r.err;
    auto marker = lines_of(r.out, "answer get_device_event ok null");
    auto answers = lines_of(r.out, "answer set_devprobe_token ok null");
    ASSERT_EQ(marker.size(), 1u) << r.out;
    ASSERT_EQ(answers.size(), 9u) << r.out;
    const long one = answers[0].ms - marker[0].ms;
    // The eight side by side take about one such time; two at a time would take four tool runs (12 s),
    // one after another eight (24 s).
    for (std::size_t i = 1; i < answers.size(); ++i)
        EXPECT_LT(answers[i].ms - answers[0].ms, 2 * one) << "one alone: " << one << " ms\n" << r.out;
    EXPECT_EQ(oneshot_starts(env.log()), 9u);
}
