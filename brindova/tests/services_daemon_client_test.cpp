/*
 * Exercises the daemon client against a scripted fake devprobe and, in the last test, against the
 * real daemon over fake device programs. Each test builds a JSON script that sets the fake's
 * daemons, their replies and their start-up writes. It then reads the fake's log of start, input,
 * eof and signal records to check what the client sent and when. Clients come from start(), which
 * uses the answering limits so that only a hang crosses a wait. The checks cover replies, errors,
 * stderr diagnostics, event order and how the child ends, and table tests cover the helpers for
 * durations, time-out texts, exit texts and record decoding.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "models/device_event.hpp"
#include "platform/process.hpp"
#include "services/daemon_client.hpp"
#include "services/daemon_lines.hpp"
#include "services/diagnostics.hpp"
#include "services/timeout_texts.hpp"
#include "services/storage.hpp"
#include "support/core_test_support.hpp"

using namespace brindova;
using coretest::json;
using namespace std::chrono_literals;

namespace {

using coretest::answering_daemon_limits;

// Creates a client on the fake devprobe with the given token and limits. A failed create is
// reported through EXPECT_TRUE with its error text and returns nullptr, so the test goes on.
// Callers that use the result without ASSERT_TRUE rely on create succeeding.
std::unique_ptr<DaemonClient> start(std::optional<std::string> token = std::nullopt,
                                    DaemonLimits l = answering_daemon_limits()) {
    auto c = DaemonClient::create(DaemonConfig{BRINDOVA_FAKE_DEVPROBE, std::move(token), true}, l);
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? std::move(*c) : nullptr;
}

using testenv::process_gone;

// Matches a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. Every request id the client writes must match it.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

// The cases use the largest unit in which the value is at least one and drop trailing zeros. So
// 523100900 ns reads as 523.1009ms, 1500 ms as 1.5s and an exact 2 s as 2s.
TEST(ServicesDaemonClient, FormatsDurations) {
    EXPECT_EQ(format_duration(1500ms), "1.5s");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(523100900)), "523.1009ms");
    EXPECT_EQ(format_duration(87us), "87µs");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(12)), "12ns");
    EXPECT_EQ(format_duration(2s), "2s");
}

// A time-out says how long the client waited: the shipped limits give the fixed texts, a shortened
// limit its own figure.
TEST(ServicesDaemonClient, TimeoutTextsFollowTheirLimits) {
    // Each wait is written in seconds with trailing zeros dropped: 61010 ms gives 61.01, 250 ms
    // gives 0.25 and 0 ms gives 0. The time-out texts below embed this figure, so shortening a
    // limit changes the message.
    const std::pair<std::chrono::milliseconds, const char*> waits[] = {
        {15000ms, "15秒"}, {30000ms, "30秒"}, {300ms, "0.3秒"}, {1500ms, "1.5秒"},
        {250ms, "0.25秒"}, {1ms, "0.001秒"},  {0ms, "0秒"},     {61010ms, "61.01秒"},
    };
    for (const auto& [wait, text] : waits) EXPECT_EQ(wait_text(wait), text) << wait.count();
    // Default-constructed limits are the shipped ones, so the fixed 15 and 30 second texts hold
    // only while those defaults stay.
    const DaemonLimits shipped;
    EXPECT_EQ(list_timeout_text(shipped.list), "list 命令超时（15秒），设备可能已掉线");
    EXPECT_EQ(battery_timeout_text(shipped.battery), "battery 命令超时（30秒），I/O 线程可能被阻塞");
}

// The daemon's end as the client's diagnostics name it: a Windows system status in hex with its name.
TEST(ServicesDaemonClient, DaemonExitTexts) {
    using platform::ExitStatus;
    // One expected text per system for a single exit status. The loop picks the column for the
    // running system and skips a nullptr one.
    struct Row {
        ExitStatus status;
        const char* posix;    // nullptr: not on this system
        const char* windows;  // nullptr: not on this system
    };
    // 0xC0000005 as a signed int is 3221225477 - 4294967296 = -1073741819, the decimal POSIX
    // shows. On Windows the two known codes carry a name and 0xC0001234 shows hex alone.
    // 0xBFFFFFFF sits just below them and keeps the plain decimal form. The signal row exists only
    // on POSIX.
    const Row rows[] = {
        {ExitStatus::exited_with(0), "exit status: 0", "exit status: 0"},
        {ExitStatus::exited_with(3), "exit status: 3", "exit status: 3"},
        {ExitStatus::signaled_by(9), "signal: 9 (SIGKILL)", nullptr},
        {ExitStatus::exited_with(static_cast<int>(0xC0000005u)), "exit status: -1073741819",
         "exit status 0xC0000005 (access violation)"},
        {ExitStatus::exited_with(static_cast<int>(0xC0000135u)), "exit status: -1073741515",
         "exit status 0xC0000135 (DLL not found)"},
        {ExitStatus::exited_with(static_cast<int>(0xC0001234u)), "exit status: -1073737164", "exit status 0xC0001234"},
        {ExitStatus::exited_with(static_cast<int>(0xBFFFFFFFu)), "exit status: -1073741825",
         "exit status: -1073741825"},
    };
    for (const auto& r : rows) {
        const char* want = testenv::on_windows() ? r.windows : r.posix;
        if (!want) continue;
        EXPECT_EQ(daemon_exit_text(r.status), want) << r.status.code;
    }
}

TEST(ServicesDaemonClient, RequestLinesAsWritten) {
    json script = json::parse(R"({"daemons": [{"phones": []}]})");
    script["daemons"][0]["phones"].push_back(coretest::phone("u1"));
    coretest::FakeDevprobeEnv env(script);
    {
        auto c = start("tok-1");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->ping().value());
        ASSERT_TRUE(c->list_devices(false));
        ASSERT_TRUE(c->list_devices(true));
        auto b = c->get_battery("u1");
        ASSERT_TRUE(b) << b.error().display();
        EXPECT_EQ(b->deviceInfo.udid, "u1");
        EXPECT_EQ(b->batteryInfo.currentCapacity, 2815.0);
        // A battery request without a UDID is still sent; its line simply omits the udid key.
        ASSERT_TRUE(c->get_battery(std::nullopt));
    }
    {
        auto c = start(std::nullopt);
        ASSERT_TRUE(c->list_devices(false));
    }
    // Five lines come from the token-holding client and one from the second client, in the order
    // the calls were made.
    auto lines = coretest::log_of_kind(env.log(), "input");
    ASSERT_EQ(lines.size(), 6u);
    std::set<std::string> ids;
    std::vector<std::string> shapes;
    for (auto& e : lines) {
        std::string raw = e["line"];
        json j = json::parse(raw);
        std::string id = j["id"];
        EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
        ids.insert(id);
        std::string rest = raw;
        // Replacing the id with a fixed marker leaves a shape that pins key order, optional keys
        // and the absence of spaces. Ping carries no token, a refresh adds params, and a false
        // refresh adds nothing.
        rest.replace(rest.find(id), id.size(), "ID");
        shapes.push_back(rest);
    }
    // Six distinct ids: each request gets a fresh one, across both clients.
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(shapes, (std::vector<std::string>{
                          R"({"id":"ID","cmd":"ping"})",
                          R"({"id":"ID","cmd":"list","token":"tok-1"})",
                          R"({"id":"ID","cmd":"list","token":"tok-1","params":{"refresh":true}})",
                          R"({"id":"ID","cmd":"battery","udid":"u1","token":"tok-1"})",
                          R"({"id":"ID","cmd":"battery","token":"tok-1"})",
                          R"({"id":"ID","cmd":"list"})",
                      }));
    // The token never reaches the daemon's command line or environment.
    for (auto& s : coretest::log_of_kind(env.log(), "start")) {
        // Both daemons start with the same two flags and no token, so the token travels only
        // inside request lines.
        EXPECT_EQ(s["argv"], json({"--daemon", "--watch"}));
        EXPECT_TRUE(s["token"].is_null());
    }
}

TEST(ServicesDaemonClient, GarbageBeforeReplyIsDropped) {
    // Five unusable lines and a reply carrying an id that no request owns come before the real
    // list reply. The client must skip them all and still return the list.
    json before = json::parse(R"([{"write": "hello"}, {"write": "[1]"}, {"write": "{oops"},
        {"write": "{\"id\":5}"}, {"write": "{\"id\":\"no-such-id\",\"success\":true,\"data\":{}}"},
        {"write": "   "}])");
    json script = json::parse(R"({"daemons": [{"phones": [], "replies": {"list": {}}}]})");
    script["daemons"][0]["phones"].push_back(coretest::phone("u1"));
    script["daemons"][0]["replies"]["list"]["before"] = before;
    coretest::FakeDevprobeEnv env(script);
    auto c = start();
    ::testing::internal::CaptureStderr();
    auto l = c->list_devices(false);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l) << l.error().display();
    ASSERT_EQ(l->devices.size(), 1u);
    EXPECT_EQ(l->devices[0].deviceInfo.udid, "u1");
    EXPECT_EQ(l->devices[0].batteryInfo.chargingState, "Unknown");
    EXPECT_EQ(l->count, 1u);
    EXPECT_EQ(l->version, "unknown");
    std::size_t n = 0;
    // Counts every occurrence of the parse-failure text. Exactly one is expected, so only one of
    // the six leading lines produces that message and the others are skipped without it.
    for (std::size_t p = err.find("JSON 解析失败"); p != std::string::npos; p = err.find("JSON 解析失败", p + 1)) ++n;
    EXPECT_EQ(n, 1u) << err;
    EXPECT_NE(err.find("[守护进程] JSON 解析失败: "), std::string::npos);
    // The timing messages frame the call: a start line naming force_refresh, one after the command
    // is sent, and the total at the end.
    EXPECT_NE(err.find("📋 [性能] 开始 list_devices (force_refresh=false)..."), std::string::npos);
    EXPECT_NE(err.find("⏱️  [性能] list 命令已发送，等待响应..."), std::string::npos);
    EXPECT_NE(err.find("✅ [性能] list_devices 总耗时: "), std::string::npos);
}

TEST(ServicesDaemonClient, DaemonExitingAfterBatteryRequestFailsAtOnce) {
    // The scripted daemon exits on receiving the battery request instead of answering.
    coretest::FakeDevprobeEnv env(json::parse(R"({"daemons": [{"replies": {"battery": {"mode": "exit"}}}]})"));
    const DaemonLimits l = answering_daemon_limits();  // the failure must not wait for the battery limit
    auto c = start(std::nullopt, l);
    auto t0 = std::chrono::steady_clock::now();
    auto b = c->get_battery("u1");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display(), "命令执行失败: 接收 battery 响应失败: channel is empty and sending half is closed");
    // Closing the reply channel must end the wait at once. Half the battery limit is the bound,
    // well above normal scheduling delays.
    EXPECT_LT(took, l.battery / 2);  // at once, not after the limit
    // From now on every request fails at the hand-over.
    auto l2 = c->list_devices(false);
    ASSERT_FALSE(l2);
    EXPECT_EQ(l2.error().display(), "命令执行失败: 发送 list 命令失败: sending on a closed channel");
    auto p = c->ping();
    ASSERT_FALSE(p);
    // text() gives the bare message, while display() on the other failures adds the kind's prefix.
    EXPECT_EQ(p.error().text(), "发送 ping 命令失败: sending on a closed channel");
    int pid = c->child_pid();
    // The exited child must still be reaped, so process_gone has to turn true within the polling
    // window.
    EXPECT_TRUE(coretest::eventually([&] { return process_gone(pid); })) << "child not reaped";
}

TEST(ServicesDaemonClient, EventsQueuedInOrderOnePerPass) {
    // The daemon sleeps 200 ms, then writes five events alternating attached and detached, for u0
    // to u4.
    json acts = json::parse(R"([{"sleep_ms": 200}])");
    for (int i = 0; i < 5; ++i) {
        // Written raw, so the data's key order (udid before deviceName) is the daemon's own.
        std::string type = i % 2 ? "device_detached" : "device_attached";
        acts.push_back({{"write", "{\"event\":\"" + type +
                                      "\",\"timestamp\":\"2025-03-01T10:00:00+08:00\","
                                      "\"data\":{\"udid\":\"u" +
                                      std::to_string(i) + "\",\"deviceName\":\"名\"}}"}});
    }
    json script = json::parse(R"({"daemons": [{}]})");
    script["daemons"][0]["on_start"] = acts;
    coretest::FakeDevprobeEnv env(script);
    auto c = start();
    std::vector<DeviceEvent> got;
    std::vector<std::chrono::steady_clock::time_point> at;
    // Each poll drains every event already queued and stamps when each was taken, so the stamps
    // show when the client made the events available.
    ASSERT_TRUE(coretest::eventually([&] {
        while (auto e = c->try_recv_event()) {
            got.push_back(std::move(*e));
            at.push_back(std::chrono::steady_clock::now());
        }
        return got.size() >= 5;
    }));
    ASSERT_EQ(got.size(), 5u);
    // Events come out in the order the daemon wrote them.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].data["udid"], "u" + std::to_string(i));
    // An event read with the key event is written back with eventType as its first key. Its data
    // keeps the daemon's own key order and text.
    EXPECT_EQ(write_device_event(got[0]).substr(0, 40), R"({"eventType":"device_attached","timestam)");
    EXPECT_NE(write_device_event(got[0]).find(R"("data":{"udid":"u0","deviceName":"名"}})"), std::string::npos);
    // One line per pass: the fifth event comes at least about four idle passes after the first.
    EXPECT_GE(at[4] - at[0], 300ms);
}

TEST(ServicesDaemonClient, DroppingIdleClientClosesInputWithoutSignal) {
    coretest::FakeDevprobeEnv env;
    auto c = start();
    ASSERT_TRUE(c->ping().value());
    int pid = c->child_pid();
    std::this_thread::sleep_for(300ms);  // idle
    // Wall-clock milliseconds since the epoch, to compare with the t stamp the fake logs when its
    // input reaches end of file.
    auto dropped_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Destroying the client must close the daemon's input. The test expects end of file to be
    // logged soon after, the daemon to be reaped and no signal to be sent.
    c.reset();
    ASSERT_TRUE(coretest::eventually([&] { return !coretest::log_of_kind(env.log(), "eof").empty(); }));
    long long eof_ms = coretest::log_of_kind(env.log(), "eof")[0]["t"];
    // About 150 ms in practice; far below the client's limits, which a drop that waited would wait for.
    EXPECT_LT(eof_ms - dropped_ms, 60000);
    EXPECT_TRUE(coretest::eventually([&] { return process_gone(pid); })) << "daemon not reaped";
    EXPECT_TRUE(coretest::log_of_kind(env.log(), "signal").empty());
}

TEST(ServicesDaemonClient, FailureRepliesTimeoutsAndUnreadableAnswers) {
    // The first daemon answers every request (with failures and unreadable answers), under limits only a
    // hang crosses; the second never answers, under short limits.
    coretest::FakeDevprobeEnv env(json::parse(R"({"daemons": [{"replies": {
        "ping": [{"mode": "error", "error": "坏了 \"x\""}, {"data": null}],
        "list": [{"mode": "error"}, {"data": {"timestamp": "t", "devices": []}},
                 {"data": {"timestamp": "t", "devices": [], "count": 0, "version": "1.0"}}],
        "battery": [{"data": {"timestamp": "t"}}]}},
        {"replies": {"ping": {"mode": "silent"}, "list": {"mode": "silent"}, "battery": {"mode": "silent"}}}]})"));
    // These 1000 ms limits go only to the silent client, so each of its three calls times out
    // after about a second and its texts carry 1秒.
    DaemonLimits l = answering_daemon_limits();
    l.ping = 1000ms;
    l.list = 1000ms;
    l.battery = 1000ms;
    auto c = start();
    ::testing::internal::CaptureStderr();
    // A failed ping yields false rather than an error and logs the cause. Quotes inside the error
    // text come out escaped within CommandFailed.
    EXPECT_FALSE(c->ping().value());  // error reply
    EXPECT_TRUE(c->ping().value());   // success without data
    // l1, l3 and l4 take the first daemon's three list replies in order; l2 belongs to the silent
    // client.
    auto l1 = c->list_devices(false);
    auto l3 = c->list_devices(false);
    auto l4 = c->list_devices(false);
    auto b = c->get_battery("u1");
    auto silent = start(std::nullopt, l);
    EXPECT_FALSE(silent->ping().value());  // silence
    auto l2 = silent->list_devices(false);
    auto b2 = silent->get_battery("u1");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("✗ 守护进程 ping 失败: CommandFailed(\"坏了 \\\"x\\\"\")"), std::string::npos) << err;
    EXPECT_NE(err.find("✗ 守护进程 ping 超时"), std::string::npos);
    ASSERT_FALSE(l1);
    // An error reply without a message shows an empty CommandFailed text.
    EXPECT_EQ(l1.error().display(), "命令执行失败: list 命令失败: CommandFailed(\"\")");
    ASSERT_FALSE(l2);
    EXPECT_EQ(l2.error().kind(), AppError::Kind::Timeout);
    EXPECT_EQ(l2.error().display(), "操作超时: list 命令超时（1秒），设备可能已掉线");
    // The stderr warning reuses the list time-out text and appends a note that the daemon may have
    // crashed.
    EXPECT_NE(err.find("⚠️  [性能] " + list_timeout_text(l.list) + "或守护进程已崩溃"), std::string::npos) << err;
    ASSERT_FALSE(l3);
    // A list record lacking count fails as a Json error and is also logged on stderr with the same
    // reason.
    EXPECT_EQ(l3.error().display(), "JSON 解析错误: missing field `count`");
    EXPECT_NE(err.find("✗ [守护进程] JSON 解析失败: missing field `count`"), std::string::npos);
    ASSERT_TRUE(l4);
    EXPECT_EQ(l4->version, "1.0");
    // A battery answer holding only a timestamp fails on the first absent field, deviceInfo.
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display(), "JSON 解析错误: missing field `deviceInfo`");
    ASSERT_FALSE(b2);
    EXPECT_EQ(b2.error().kind(), AppError::Kind::Timeout);
    EXPECT_EQ(b2.error().display(), "操作超时: " + battery_timeout_text(l.battery));
}

// What the client makes of each record of the daemon's lines and answers: the same kinds, keys and
// reasons for every one of them (an event's key may also be `event`; a reply that does not read is
// dropped; the list's `version` is "unknown" when absent or null).
TEST(ServicesDaemonClient, DaemonLinesAndAnswersReadByTheirRecords) {
    // Both event and eventType name the event type. Giving both, or event twice, fails as a
    // duplicate of eventType. data may be any value, null included, but must be present.
    const std::pair<std::string, std::string> events[] = {
        {R"({"event":"a","timestamp":"t","data":{"k":1}})", "ok a"},
        {R"({"eventType":"a","timestamp":"t","data":null})", "ok a"},
        {R"({"event":"a","eventType":"b","timestamp":"t","data":1})", "duplicate field `eventType`"},
        {R"({"event":"a","event":"b","timestamp":"t","data":1})", "duplicate field `eventType`"},
        {R"({"event":5,"timestamp":"t","data":1})", "invalid type: integer `5`, expected a string"},
        {R"({"event":"a","timestamp":null,"data":1})", "invalid type: null, expected a string"},
        {R"({"event":"a","data":1})", "missing field `timestamp`"},
        {R"({"timestamp":"t"})", "missing field `eventType`"},
        {R"({"event":"a","timestamp":"t"})", "missing field `data`"},
        {R"([1])", "invalid type: sequence, expected struct DeviceEvent"},
    };
    for (const auto& [line, want] : events) {
        // Each line here is valid JSON, so the parse result is dereferenced directly and only the
        // record reading can fail.
        auto ev = read_device_event(parse_json_text(line)->value);
        EXPECT_EQ(ev ? "ok " + ev->eventType : ev.error(), want) << line;
    }
    // Lines: events need the key `event`; replies need a text `id` and a flag `success`.
    const std::pair<std::string, std::string> lines[] = {
        {R"({"event":"a","timestamp":"t","data":{}})", "event a"},
        {R"({"eventType":"a","timestamp":"t","data":{}})", "ignored"},
        {R"({"event":"a","eventType":"b","timestamp":"t","data":{}})", "ignored"},
        {R"({"id":"x","success":true})", "reply x true null "},
        {R"({"id":"x","success":false,"error":"e","data":{"a":1},"more":2})", "reply x false {\"a\":1} e"},
        {R"({"id":"x","success":true,"error":null})", "ignored"},
        {R"({"id":5,"success":true})", "ignored"},
        {R"({"id":"x","success":"true"})", "ignored"},
        {R"({"id":"x","id":"y","success":true})", "ignored"},
        {R"({"success":true})", "ignored"},
        {R"(["x",true])", "ignored"},
    };
    for (const auto& [line, want] : lines) {
        // A reply's data prints as null when absent and its error as empty, hence the trailing
        // space in the plain success case. Extra keys such as more are dropped. A null error or a
        // repeated id makes the whole line ignored.
        DaemonLine d = classify_daemon_line(line);
        std::string got = d.kind == DaemonLine::Kind::Event   ? "event " + d.event.eventType
                          : d.kind == DaemonLine::Kind::Reply ? "reply " + d.id + (d.success ? " true " : " false ") +
                                                                    dump_compact(d.data) + " " + d.error
                                                              : "ignored";
        EXPECT_EQ(got, want) << line;
    }

    // Answers to list and battery requests.
    json p = coretest::phone("u1");
    // A complete battery record with every field the decoder asks for.
    json b = json::parse(R"({"currentCapacity":1,"designCapacity":2,"fullChargeCapacity":3,"healthPercentage":4,
        "cycleCount":5,"isCharging":false,"chargingState":"x","externalConnected":false})");
    // count is read as unsigned, so -1 fails, and it is not checked against the device list: count
    // 7 with one phone passes. A null or absent version becomes unknown. An empty version stays
    // empty, which leaves two spaces in the expected text.
    const std::pair<json, std::string> list_answers[] = {
        {json::array(), "invalid type: sequence, expected struct DaemonDeviceListRaw"},
        {{{"timestamp", 5}, {"devices", json::array()}, {"count", 0}}, "invalid type: integer `5`, expected a string"},
        {{{"timestamp", "t"}, {"version", 5}, {"devices", json::array()}, {"count", 0}},
         "invalid type: integer `5`, expected a string"},
        {{{"timestamp", "t"}, {"devices", json::object()}, {"count", 0}}, "invalid type: map, expected a sequence"},
        {{{"timestamp", "t"}, {"devices", {p, 5}}, {"count", 2}},
         "invalid type: integer `5`, expected struct DaemonDeviceInfo"},
        {{{"timestamp", "t"}, {"devices", {json{{"udid", 1}}}}, {"count", 1}},
         "invalid type: integer `1`, expected a string"},
        {{{"timestamp", "t"}, {"devices", json::array()}, {"count", -1}}, "invalid type: integer `-1`, expected u64"},
        {{{"devices", json::array()}}, "missing field `timestamp`"},
        {{{"timestamp", "t"}, {"count", 0}}, "missing field `devices`"},
        {{{"timestamp", "t"}, {"version", nullptr}, {"devices", {p}}, {"count", 7}}, "ok unknown 1"},
        {{{"timestamp", "t"}, {"devices", json::array()}, {"count", 0}}, "ok unknown 0"},
        {{{"timestamp", "t"}, {"version", ""}, {"devices", json::array()}, {"count", 0}}, "ok  0"},
    };
    // Unknown keys in a battery answer, such as x, are ignored. A text value where f64 is expected
    // fails.
    const std::pair<json, std::string> battery_answers[] = {
        {json::array(), "invalid type: sequence, expected struct DaemonBatteryResponseRaw"},
        {{{"timestamp", 1}, {"deviceInfo", p}, {"batteryInfo", b}}, "invalid type: integer `1`, expected a string"},
        {{{"timestamp", "t"}, {"deviceInfo", 5}, {"batteryInfo", b}},
         "invalid type: integer `5`, expected struct DeviceInfo"},
        {{{"timestamp", "t"}, {"deviceInfo", p}, {"batteryInfo", {{"currentCapacity", "1"}}}},
         "invalid type: string \"1\", expected f64"},
        {{{"timestamp", "t"}, {"deviceInfo", p}}, "missing field `batteryInfo`"},
        {{{"deviceInfo", p}, {"batteryInfo", b}}, "missing field `timestamp`"},
        {{{"timestamp", "t"}, {"deviceInfo", p}, {"batteryInfo", b}, {"x", 1}}, "ok u1 x"},
    };
    // The reply queues are filled from the tables in the order the loops below send requests, so
    // the nth request takes the nth answer.
    json script = json::parse(R"({"daemons": [{"replies": {"list": [], "battery": []}}]})");
    for (const auto& [data, want] : list_answers) script["daemons"][0]["replies"]["list"].push_back({{"data", data}});
    for (const auto& [data, want] : battery_answers)
        script["daemons"][0]["replies"]["battery"].push_back({{"data", data}});
    // One last list reply is written raw so that version can appear twice, which a json object
    // cannot hold. {id} stands where the request's id goes.
    script["daemons"][0]["replies"]["list"].push_back(
        {{"mode", "raw"},
         {"line",
          R"({"id":"{id}","success":true,"data":{"timestamp":"t","version":"a","version":"b","devices":[],"count":0}})"}});
    coretest::FakeDevprobeEnv env(script);
    auto c = start();
    ASSERT_TRUE(c);
    ::testing::internal::CaptureStderr();
    // A success is shown as its version and count, a failure in its debug form. Both sides are
    // built the same way, so one comparison covers either outcome.
    for (const auto& [data, want] : list_answers) {
        auto r = c->list_devices(false);
        EXPECT_EQ(r ? "ok " + r->version + " " + std::to_string(r->count) : r.error().debug(),
                  r ? want : "Json(Error(" + debug_quoted(want) + ", line: 0, column: 0))")
            << data.dump();
    }
    // Takes the raw reply with version twice, queued after the table's answers.
    auto dup = c->list_devices(false);
    for (const auto& [data, want] : battery_answers) {
        auto r = c->get_battery("u1");
        EXPECT_EQ(r ? "ok " + r->deviceInfo.udid + " " + r->batteryInfo.chargingState : r.error().debug(),
                  r ? want : "Json(Error(" + debug_quoted(want) + ", line: 0, column: 0))")
            << data.dump();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "JSON 解析错误: duplicate field `version`");
    // List and battery decoding failures are logged with different prefixes, each on its own line.
    EXPECT_NE(err.find("✗ [守护进程] JSON 解析失败: missing field `devices`\n"), std::string::npos) << err;
    EXPECT_NE(err.find("✗ [守护进程] battery JSON 解析失败: missing field `batteryInfo`\n"), std::string::npos) << err;
}

// Keys given twice: a record's own key fails that record at once (a list answer with `count` twice is a
// Json failure, not a lost reply); one inside a value passed on unchanged (event data) does not matter and
// leaves no trace in what is forwarded.
TEST(ServicesDaemonClient, DuplicateKeysFailOnlyTheRecordThatOwnsThem) {
    // The first list reply repeats count in the record itself. The second repeats a inside the
    // extra key x, which the record ignores. The start-up event repeats udid and k inside its
    // data.
    coretest::FakeDevprobeEnv env(json::parse(R"({"daemons": [{"replies": {
        "list": [{"mode": "raw", "line":
            "{\"id\":\"{id}\",\"success\":true,\"data\":{\"timestamp\":\"t\",\"devices\":[],\"count\":0,\"count\":1}}"},
                 {"mode": "raw", "line":
            "{\"id\":\"{id}\",\"success\":true,\"data\":{\"timestamp\":\"t\",\"devices\":[],\"count\":0,\"x\":{\"a\":1,\"a\":1}}}"}]},
        "on_start": [{"write":
            "{\"event\":\"device_attached\",\"timestamp\":\"t\",\"data\":{\"udid\":\"a\",\"udid\":\"b\",\"x\":{\"k\":1,\"k\":2}}}"}]}]})"));
    const DaemonLimits limits = answering_daemon_limits();
    auto c = start(std::nullopt, limits);
    ASSERT_TRUE(c);
    std::optional<DeviceEvent> ev;
    // Polls until the start-up event is queued.
    ASSERT_TRUE(coretest::eventually([&] { return (ev = c->try_recv_event()).has_value(); }));
    // Inside forwarded data a repeated key keeps its last value, so udid is b and k is 2, and no
    // duplicate survives in the written event.
    EXPECT_EQ(write_device_event(*ev),
              R"({"eventType":"device_attached","timestamp":"t","data":{"udid":"b","x":{"k":2}}})");
    ::testing::internal::CaptureStderr();
    auto start_time = std::chrono::steady_clock::now();
    auto l1 = c->list_devices(false);
    auto l2 = c->list_devices(false);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(l1);
    EXPECT_EQ(l1.error().display(), "JSON 解析错误: duplicate field `count`");
    EXPECT_TRUE(l2) << l2.error().display();
    // Both calls end on replies; a lost reply would have waited out the list limit, far past half
    // of it.
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, limits.list / 2);  // answered, not timed out
}

TEST(ServicesDaemonClient, InvalidUtf8OutputEndsTheClient) {
    // At start the daemon writes one line that is not valid UTF-8.
    coretest::FakeDevprobeEnv env(json::parse(R"({"daemons": [{"on_start": [{"write_hex": "7b22ff7d0a"}]}]})"));
    auto c = start();
    // After that line the client ends, and every later ping fails at the send. Pings are retried
    // until that happens.
    ASSERT_TRUE(coretest::eventually([&] {
        auto p = c->ping();
        return !p && p.error().text().find("sending on a closed channel") != std::string::npos;
    }));
}

TEST(ServicesDaemonClient, StartFailure) {
    // A path that does not exist makes create fail. rfind from position 0 checks that the display
    // starts with the start-failure prefix.
    auto c = DaemonClient::create(DaemonConfig{"/nonexistent/devprobe", std::nullopt, true}, answering_daemon_limits());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display().rfind("命令执行失败: 启动守护进程失败: ", 0), 0u) << c.error().display();
}

// Integration: the real devprobe daemon over the fake libimobiledevice programs.
TEST(ServicesDaemonClientIntegration, RealDevprobeDaemon) {
    // The real daemon and the fake device programs come from build settings, and both must exist
    // before anything runs.
    const std::string tool = BRINDOVA_REAL_DEVPROBE;
    ASSERT_TRUE(coretest::fs::exists(tool)) << "devprobe not built at " << tool;
    const std::string fake_bin = BRINDOVA_FAKE_IDEVICE_BIN;
    ASSERT_TRUE(coretest::fs::exists(fake_bin + "/" + platform::with_exe_suffix("idevice_id")))
        << "fake libimobiledevice programs missing";
    coretest::TempDir dir;
    testenv::use_home(dir.path());
    // A scenario with one phone, plugged in after the daemon has started.
    std::string scen = dir.file("scenario");
    ASSERT_TRUE(coretest::copy_scenario("iphone12", scen));
    // The first line of the scenario's devices file names the phone used throughout. It is
    // unplugged before the daemon starts, so plugging it in later shows up as an event.
    std::string devices = test_support::read_text(scen + "/devices");
    std::string first_udid = devices.substr(0, devices.find('\n'));
    ASSERT_FALSE(first_udid.empty());
    ASSERT_TRUE(coretest::set_plugged(scen, first_udid, false));
    testenv::set_env("FAKE_IDEVICE_DIR", scen);
    // The fake programs' directory goes in front of PATH so the daemon finds them before any
    // installed ones.
    testenv::set_env("PATH", fake_bin + testenv::path_list_separator() + platform::get_env("PATH").value_or(""));

    DaemonLimits l = answering_daemon_limits();  // the real daemon's answers, also on a loaded machine
    l.startup_pause = 300ms;
    auto c = DaemonClient::create(DaemonConfig{tool, std::nullopt, true}, l);
    ASSERT_TRUE(c) << c.error().display();
    auto p = (*c)->ping();
    ASSERT_TRUE(p && *p);
    // With the phone still unplugged, a refreshed list is empty.
    auto empty = (*c)->list_devices(true);
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_TRUE(empty->devices.empty());
    // Plugging the phone in must produce an attached event for its UDID, after which list and
    // battery both see it. Unplugging it produces the detached event.
    ASSERT_TRUE(coretest::set_plugged(scen, first_udid, true));
    std::optional<DeviceEvent> ev;
    ASSERT_TRUE(coretest::eventually([&] { return (ev = (*c)->try_recv_event()).has_value(); }));
    EXPECT_EQ(ev->eventType, "device_attached");
    EXPECT_EQ(ev->data["udid"], first_udid);
    auto list = (*c)->list_devices(true);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_FALSE(list->devices.empty());
    EXPECT_EQ(list->devices[0].deviceInfo.udid, first_udid);
    auto b = (*c)->get_battery(first_udid);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->deviceInfo.udid, first_udid);
    ASSERT_TRUE(coretest::set_plugged(scen, first_udid, false));
    ASSERT_TRUE(coretest::eventually([&] { return (ev = (*c)->try_recv_event()).has_value(); }));
    EXPECT_EQ(ev->eventType, "device_detached");
    EXPECT_EQ(ev->data["udid"], first_udid);
}
