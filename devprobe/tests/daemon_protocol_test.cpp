// Request reading, the line reader and the output writer of the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "platform/fd.hpp"
#include "platform/signals.hpp"
#include "test_os.hpp"

using namespace devprobe;
using namespace devprobe::daemon;

TEST(DaemonParseRequest, Table) {
    struct Case {
        std::string line;
        bool ok;
        std::string id, cmd, udid, token;
    };
    const std::vector<Case> cases = {
        {R"({"id":"a","cmd":"ping"})", true, "a", "ping", "", ""},
        {R"({"ID":"a","Cmd":"list","UDID":"u","TOKEN":"t"})", true, "a", "list", "u", "t"},
        {R"({"id":null,"cmd":"ping","other":{"x":1}})", true, "", "ping", "", ""},
        {"null", true, "", "", "", ""},
        {"  null  ", true, "", "", "", ""},
        {"", false, "", "", "", ""},
        {"   ", false, "", "", "", ""},
        {R"({"id":1,"cmd":"ping"})", false, "", "", "", ""},
        {R"({"id":"a","cmd":true})", false, "", "", "", ""},
        {R"({"id":"a","token":["x"]})", false, "", "", "", ""},
        {R"([1,2])", false, "", "", "", ""},
        {R"("ping")", false, "", "", "", ""},
        {R"({"id":"a"} {"id":"b"})", false, "", "", "", ""},
        {R"({"id":"a")", false, "", "", "", ""},
        {"\xEF\xBB\xBF{\"id\":\"a\"}", false, "", "", "", ""},
        {std::string("{\"id\":\"a\"}\0{}", 12), false, "", "", "", ""},
        {R"({"id":"d","params":)" + std::string(127, '[') + std::string(127, ']') + "}", true, "d", "", "", ""},
        {R"({"id":"d","params":)" + std::string(128, '[') + std::string(128, ']') + "}", false, "", "", "", ""},
        {R"({"id":"d","cmd":"ping","params":)" + std::string(32751, '[') + std::string(32751, ']') + "}", false, "", "",
         "", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.line);
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        if (!r) {
            EXPECT_FALSE(r.error().empty());
            continue;
        }
        EXPECT_EQ(r->ID, c.id) << c.line;
        EXPECT_EQ(r->Cmd, c.cmd) << c.line;
        EXPECT_EQ(r->UDID, c.udid) << c.line;
        EXPECT_EQ(r->Token, c.token) << c.line;
    }
}

TEST(DaemonParseRequest, RefreshOnlyForBooleanTrue) {
    struct Case {
        std::string params;
        bool refresh;
    };
    for (const auto& c : std::vector<Case>{{R"({"refresh":true})", true},
                                           {R"({"refresh":false})", false},
                                           {R"({"refresh":"true"})", false},
                                           {R"({"refresh":1})", false},
                                           {R"({"Refresh":true})", false},
                                           {R"(true)", false},
                                           {R"(null)", false},
                                           {R"([true])", false}}) {
        auto r = parse_request(R"({"id":"x","cmd":"list","params":)" + c.params + "}");
        ASSERT_TRUE(r) << c.params;
        EXPECT_EQ(refresh_requested(r->Params), c.refresh) << c.params;
    }
    EXPECT_FALSE(refresh_requested(parse_request(R"({"cmd":"list"})")->Params));
}

TEST(DaemonResponse, KeysAndEscaping) {
    Response ok{"a", true, json::Value::object(), ""};
    ok.Data["message"] = "守护进程正在退出 <&>";
    EXPECT_EQ(json::marshal(to_value(ok)).value(),
              R"({"id":"a","success":true,"data":{"message":"守护进程正在退出 \u003c\u0026\u003e"}})");
    Response bad{"", false, nullptr, "未知命令: x"};
    EXPECT_EQ(json::marshal(to_value(bad)).value(), R"({"id":"","success":false,"data":null,"error":"未知命令: x"})");
    // The writer's line is the same text as the generic encoding.
    for (const Response& r : {ok, bad, Response{"x\"<", true, json::Value::array({1.5, "a"}), ""}}) {
        EXPECT_EQ(encode_line(r).value(), json::marshal(to_value(r)).value() + "\n");
    }
    EXPECT_FALSE(encode_line(Response{"n", true, json::Value(std::nan("")), ""}).has_value());
    DeviceInfo d;
    d.UDID = "u";
    d.ProductType = "iPhone13,2";
    DeviceEvent e{EventType::Attached, "2025-03-01T10:00:00+08:00", attached_data(d)};
    EXPECT_EQ(
        json::marshal(to_value(e)).value(),
        R"({"event":"device_attached","timestamp":"2025-03-01T10:00:00+08:00","data":{"udid":"u","productType":"iPhone13,2"}})");
    EXPECT_EQ(json::marshal(detached_data("u")).value(), R"({"udid":"u"})");
}

namespace {
struct Pipe : devprobe::testos::Pipe {
    Pipe() { EXPECT_TRUE(ok()); }
    void write_all(const std::string& s) const { ASSERT_TRUE(platform::write_all(w, s)); }
    void close_w() { close_write(); }
};
}  // namespace

TEST(DaemonLineReader, SplitsLinesAndEnforcesTheLimit) {
    Pipe p;
    std::thread writer([&] {
        p.write_all("a\r\nb\n\n");
        p.write_all(std::string(15, 'x') + "\n");  // 16 bytes with its line end: at the limit
        p.write_all("last\r");
        p.close_w();
    });
    LineReader r(p.r, 16);
    std::string line, err;
    std::vector<std::string> got;
    LineReader::Status st;
    while ((st = r.next(line, err)) == LineReader::Status::Line) got.push_back(line);
    writer.join();
    EXPECT_EQ(st, LineReader::Status::End);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", std::string(15, 'x'), "last"}));

    Pipe q;
    q.write_all("ok\n" + std::string(16, 'y') + "\n");
    q.close_w();
    LineReader r2(q.r, 16);
    EXPECT_EQ(r2.next(line, err), LineReader::Status::Line);
    EXPECT_EQ(r2.next(line, err), LineReader::Status::Error);
    EXPECT_NE(err.find("16"), std::string::npos);

    Pipe z;  // a line that never ends stops at the limit without waiting for more input
    z.write_all(std::string(40, 'z'));
    LineReader r3(z.r, 16);
    EXPECT_EQ(r3.next(line, err), LineReader::Status::Error);
}

TEST(DaemonOutputWriter, FailureIsKept) {
    platform::ignore_sigpipe();
    Pipe p;
    OutputWriter w(p.w);
    {
        std::lock_guard lk(w.lock());
        EXPECT_FALSE(w.write_line_locked("one\n"));
    }
    char buf[8];
    std::size_t got = 0;
    while (got < 4) {
        auto n = platform::read_some(p.r, buf + got, 4 - got);
        ASSERT_TRUE(n && *n > 0);
        got += *n;
    }
    p.close_read();
    std::lock_guard lk(w.lock());
    auto e1 = w.write_line_locked("two\n");
    ASSERT_TRUE(e1);
    EXPECT_NE(e1->find("write"), std::string::npos);
    auto e2 = w.write_line_locked("three\n");
    EXPECT_EQ(e2, e1);
}

// The answer queue, driven by hand as the writer task would drive it. Every wait is bounded so a lost
// wake-up fails instead of hanging.
namespace {

using namespace std::chrono_literals;
using Push = ResponseQueue::Push;
using Take = ResponseQueue::Take;

ResponseQueue::Options queue_options(std::size_t lines, std::size_t bytes, std::chrono::milliseconds drain) {
    ResponseQueue::Options o;
    o.lines = lines;
    o.bytes = bytes;
    o.drain_limit = drain;
    return o;
}

// Takes the next line as the writer task does (a test that fails leaves no producer waiting: the queue
// is abandoned at the end of each test).
std::string take(ResponseQueue& q) {
    std::string line;
    EXPECT_EQ(q.pop(line), Take::Line);
    return line;
}

}  // namespace

// Lines leave in the order they came; a producer finding the lines or the bytes used up waits for room,
// a line longer than the whole room still goes alone; a closed queue gives what it holds, then its end.
TEST(DaemonResponseQueue, OrderRoomAndClose) {
    ResponseQueue q(queue_options(2, 10, 30s));
    EXPECT_EQ(q.push("a"), Push::Queued);
    EXPECT_EQ(q.push("b"), Push::Queued);
    auto third = std::async(std::launch::async, [&] { return q.push("c"); });  // two lines wait: no room
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(take(q), "a");
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(third.get(), Push::Queued);
    q.done_writing();
    EXPECT_EQ(take(q), "b");
    q.done_writing();
    EXPECT_EQ(take(q), "c");
    q.done_writing();

    EXPECT_EQ(q.push(std::string(25, 'L')), Push::Queued);                     // longer than the room, but alone
    auto small = std::async(std::launch::async, [&] { return q.push("s"); });  // the bytes are used up
    EXPECT_EQ(small.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(take(q), std::string(25, 'L'));
    ASSERT_EQ(small.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(small.get(), Push::Queued);

    q.close();
    EXPECT_EQ(q.push("late"), Push::Dropped);
    q.done_writing();
    EXPECT_EQ(take(q), "s");
    q.done_writing();
    std::string line;
    EXPECT_EQ(q.pop(line), Take::End);
    EXPECT_EQ(q.abandon(), 1u);  // the one refused after the close
}

// Room made by a taken line reaches every producer it fits: a producer whose line does not fit yet
// must not swallow the wake-up of one whose line does.
TEST(DaemonResponseQueue, RoomReachesEveryProducerItFits) {
    ResponseQueue q(queue_options(100, 100, 30s));
    ASSERT_EQ(q.push(std::string(60, 'a')), Push::Queued);
    ASSERT_EQ(q.push(std::string(30, 'b')), Push::Queued);
    // Waits first, and still does not fit once "a" is taken (30 + 80 > 100).
    auto big = std::async(std::launch::async, [&] { return q.push(std::string(80, 'c')); });
    std::this_thread::sleep_for(100ms);
    auto fits = std::async(std::launch::async, [&] { return q.push(std::string(50, 'd')); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fits.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(take(q).size(), 60u);
    // Far below the drain limit: the line that fits is queued at once, not when a stall is declared.
    ASSERT_EQ(fits.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fits.get(), Push::Queued);
    EXPECT_EQ(big.wait_for(0ms), std::future_status::timeout);
    q.done_writing();
    EXPECT_EQ(take(q).size(), 30u);
    q.done_writing();
    EXPECT_EQ(take(q).size(), 50u);  // now "c" fits
    q.done_writing();
    ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(big.get(), Push::Queued);
    EXPECT_EQ(q.abandon(), 1u);  // "c" left queued
}

// An output that takes no line for the drain limit while lines wait is stalled: a waiting producer gives
// up then, later ones do not wait at all, and each counts as dropped; once the writer finishes its line
// the stall ends. The count is exact: the line being written at the end counts too.
TEST(DaemonResponseQueue, StallDropsAndCountsUntilALineIsTaken) {
    // Long enough that a push that does not wait never takes as long, however loaded the machine.
    const auto drain = 1000ms;
    ResponseQueue q(queue_options(1, 1000, drain));
    const auto idle = std::chrono::steady_clock::now();  // the output turns busy after this
    ASSERT_EQ(q.push("a"), Push::Queued);
    EXPECT_EQ(take(q), "a");  // being written, and stuck
    ASSERT_EQ(q.push("b"), Push::Queued);
    EXPECT_FALSE(q.stalled());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.push("c"), Push::Dropped);  // no room: waits until the stall, not longer
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(now - idle, drain);  // the stall counts from when the output turned busy
    EXPECT_LT(now - t0, 10s);
    EXPECT_TRUE(q.stalled());
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.push("d"), Push::Dropped);  // stalled: no wait
    EXPECT_LT(std::chrono::steady_clock::now() - t1, drain);
    q.drop();  // a request not started
    EXPECT_FALSE(q.wait_drained());

    q.done_writing();  // "a" written: the client reads again
    EXPECT_FALSE(q.stalled());
    EXPECT_EQ(take(q), "b");
    q.done_writing();
    EXPECT_TRUE(q.wait_drained());
    ASSERT_EQ(q.push("e"), Push::Queued);
    EXPECT_EQ(take(q), "e");  // being written at the end
    ASSERT_EQ(q.push("f"), Push::Queued);
    EXPECT_EQ(q.abandon(), 3u + 2u);  // c, d, the request not started; e being written, f queued
    q.done_writing(true);             // refused after the end: already counted
    EXPECT_EQ(q.push("g"), Push::Dropped);
}

// Bytes taken from the line being written are progress, however long the line takes: a producer keeps
// waiting for room and nothing is dropped. Once no byte is taken for the drain limit the output is
// stalled, until bytes are taken again. Progress comes every twentieth of the limit, which a loaded
// machine still keeps well inside it.
TEST(DaemonResponseQueue, BytesTakenOfALongLineKeepTheOutputReading) {
    const auto drain = 400ms;
    ResponseQueue q(queue_options(1, 1000, drain));
    ASSERT_EQ(q.push("a"), Push::Queued);
    EXPECT_EQ(take(q), "a");  // a long line, being written
    ASSERT_EQ(q.push("b"), Push::Queued);
    auto c = std::async(std::launch::async, [&] { return q.push("c"); });  // no room
    // A machine so loaded that this thread got no turn for half the limit proves nothing either way: the
    // longest gap between two progress reports is measured.
    auto longest = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    for (const auto t0 = last; std::chrono::steady_clock::now() - t0 < 3 * drain;) {
        q.progress();
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
        if (std::chrono::steady_clock::now() - now < drain / 2) {
            EXPECT_FALSE(q.stalled());
        }
        std::this_thread::sleep_for(20ms);
    }
    if (longest < drain / 2) {
        EXPECT_EQ(c.wait_for(0ms), std::future_status::timeout) << "dropped while bytes were taken";
    }
    ASSERT_EQ(c.wait_for(10s), std::future_status::ready);  // nothing taken from here on
    EXPECT_EQ(c.get(), Push::Dropped);
    EXPECT_TRUE(q.stalled());
    q.progress();
    EXPECT_FALSE(q.stalled());
    EXPECT_EQ(q.abandon(), 1u + 2u);  // c; a being written, b queued
}

// Once a burst has gone through and the writer has idled a while, the writer is told once that its
// memory may go back.
TEST(DaemonResponseQueue, IdleAfterABurst) {
    auto o = queue_options(100, 1000, 30s);
    o.release_after = 10;
    o.release_idle = 50ms;
    ResponseQueue q(o);
    ASSERT_EQ(q.push(std::string(20, 'x')), Push::Queued);
    EXPECT_EQ(take(q).size(), 20u);
    q.done_writing();
    std::string line;
    EXPECT_EQ(q.pop(line), Take::Idle);
    auto next = std::async(std::launch::async, [&] { return q.pop(line); });
    EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);  // once only
    q.close();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), Take::End);
}

// A reservation takes the room of one answer before the work that makes it starts: it counts toward the
// bound (a producer waits while reservations fill the room), and queuing its answer never waits, also
// when the answer is longer than reserved and the queue is full. A reservation is refused while the
// output is stalled; one left unused counts its answer as dropped; one still taken when the queue is
// abandoned is counted there, once.
TEST(DaemonResponseQueue, AReservationHoldsRoomAndItsAnswerNeverWaits) {
    const auto drain = 1000ms;
    ResponseQueue q(queue_options(2, 100, drain));
    auto r1 = q.reserve(40);
    ASSERT_TRUE(r1);
    ASSERT_EQ(q.push(std::string(50, 'a')), Push::Queued);                    // 40 + 50 fit
    auto late = std::async(std::launch::async, [&] { return q.push("b"); });  // two lines: no room
    auto r2 = std::async(std::launch::async, [&] { return q.reserve(1); });   // no room either
    EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(r2.wait_for(0ms), std::future_status::timeout);
    // The reserved answer goes in at once, longer than reserved, beside the line and the waiting producers.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r1.push(std::string(80, 'R')), Push::Queued);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, drain);
    EXPECT_FALSE(r1);
    EXPECT_EQ(r1.push("again"), Push::Dropped);  // used already: nothing queued, nothing counted
    EXPECT_EQ(take(q).size(), 50u);
    q.done_writing();
    EXPECT_EQ(take(q).size(), 80u);
    q.done_writing();
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(late.get(), Push::Queued);
    ASSERT_EQ(r2.wait_for(10s), std::future_status::ready);
    {
        auto unused = r2.get();
        ASSERT_TRUE(unused);
    }                         // never answered: dropped
    EXPECT_EQ(take(q), "b");  // being written, and stuck
    ASSERT_EQ(q.push("c"), Push::Queued);
    ASSERT_EQ(q.push("d"), Push::Queued);  // the room is used up
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.reserve(1));  // waits for room until the stall, then is refused
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
    EXPECT_TRUE(q.stalled());
    q.done_writing();  // the client reads again
    EXPECT_EQ(take(q), "c");
    q.done_writing();
    auto kept = q.reserve(1);
    ASSERT_TRUE(kept);
    EXPECT_EQ(q.abandon(), 3u);                // the unused reservation; d queued; the one still taken
    EXPECT_EQ(kept.push("k"), Push::Dropped);  // counted by the abandon already
}
