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

// The answer queue: a request that finds it idle writes its own answer; answers queued meanwhile go to
// the writer task in order once that line is done; a full queue holds producers back; closing it lets
// the writer finish what is queued. Every wait is bounded so a lost wake-up fails instead of hanging.
TEST(DaemonResponseQueue, HandOverOrderBoundAndClose) {
    using namespace std::chrono_literals;
    auto answer = [](const std::string& id) {
        Response r;
        r.ID = id;
        return r;
    };
    ResponseQueue q(2);
    std::vector<std::string> written;
    std::mutex written_mu;
    std::atomic<int> writer_done{0};  // lines the writer task has finished
    auto writer = std::async(std::launch::async, [&] {
        while (auto r = q.pop()) {
            {
                std::lock_guard lk(written_mu);
                written.push_back(r->ID);
            }
            q.done_writing();
            ++writer_done;
        }
    });
    // A failed assertion must not leave the tasks below waiting on the queue.
    struct Release {
        ResponseQueue& q;
        ~Release() {
            q.close();
            q.done_writing();
        }
    };
    auto count = [&] {
        std::lock_guard lk(written_mu);
        return written.size();
    };

    Response a = answer("a");
    Response d = answer("d");
    std::future<ResponseQueue::Push> blocked;
    Release release{q};
    ASSERT_EQ(q.push(a), ResponseQueue::Push::WriteYourself);  // idle: no hand-over
    Response b = answer("b"), c = answer("c");
    EXPECT_EQ(q.push(b), ResponseQueue::Push::Queued);  // "a" is being written
    EXPECT_EQ(q.push(c), ResponseQueue::Push::Queued);
    blocked = std::async(std::launch::async, [&] { return q.push(d); });  // queue full
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(count(), 0u);  // the writer task waits while "a" is written

    q.done_writing();  // "a" written: the writer task takes over
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    // "d" is queued behind "c", or, when the writer task had already emptied the queue, written by
    // its own request.
    const auto how = blocked.get();
    ASSERT_NE(how, ResponseQueue::Push::Closed);
    if (how == ResponseQueue::Push::WriteYourself) {
        {
            std::lock_guard lk(written_mu);
            written.push_back("d");
        }
        q.done_writing();
    }
    const int by_writer = how == ResponseQueue::Push::Queued ? 3 : 2;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         writer_done < by_writer && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    {
        std::lock_guard lk(written_mu);
        EXPECT_EQ(written, (std::vector<std::string>{"b", "c", "d"}));
    }

    // Idle again: the next answer is written by its request; one queued behind it is still written
    // after the queue closes.
    Response e = answer("e"), f = answer("f");
    ASSERT_EQ(q.push(e), ResponseQueue::Push::WriteYourself);
    EXPECT_EQ(q.push(f), ResponseQueue::Push::Queued);
    q.close();
    q.done_writing();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(written.back(), "f");
    Response g = answer("g");
    EXPECT_EQ(q.push(g), ResponseQueue::Push::Closed);
}
