// The daemon's end, in-process over test pipes with a fake device manager and small limits: after the
// end of its input the daemon ends within one tool deadline plus its drain limit even when nobody reads
// its output (the answers left unwritten are dropped and counted on stderr, a full stderr included), and
// with a reader every answer still arrives exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/daemon.hpp"
#include "fake_mobile_device.hpp"
#include "platform/fd.hpp"
#include "platform/signals.hpp"
#include "test_os.hpp"

using namespace devprobe;
using namespace devprobe::daemon;
using namespace devprobe::mobiledevice;
using namespace std::chrono_literals;

namespace {

class EndManager : public testsupport::StubManager {
public:
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        return std::shared_ptr<MobileDevice>(std::make_shared<testsupport::TrustedDevice>(udid));
    }
    Result<std::vector<std::string>> GetDeviceList() override { return std::vector<std::string>{"P1"}; }
};

DaemonOptions options_over(platform::Fd in, platform::Fd out, platform::Fd err) {
    DaemonOptions o;
    o.in_fd = in;
    o.out_fd = out;
    o.err_fd = err;
    o.manager = std::make_shared<EndManager>();
    o.pool.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
    return o;
}

std::string ping(const std::string& id) { return R"({"id":")" + id + R"(","cmd":"ping"})" + "\n"; }
std::string info(const std::string& id) { return R"({"id":")" + id + R"(","cmd":"info","udid":"P1"})" + "\n"; }

// Reads `fd` on a thread of its own until its end, optionally pausing after every chunk (a slow client).
class Drain {
public:
    explicit Drain(platform::Fd fd, std::size_t chunk = 65536, std::chrono::milliseconds pause = 0ms)
        : done_(std::async(std::launch::async, [fd, chunk, pause] {
              std::string text;
              std::vector<char> buf(chunk);
              while (true) {
                  auto n = platform::read_some(fd, buf.data(), buf.size());
                  if (!n || *n == 0) return text;
                  text.append(buf.data(), *n);
                  if (pause.count() > 0) std::this_thread::sleep_for(pause);
              }
          })) {}
    // Everything read; the stream's write ends must be closed first.
    std::string text() {
        EXPECT_EQ(done_.wait_for(30s), std::future_status::ready);
        return done_.get();
    }

private:
    std::future<std::string> done_;
};

// Waits for the daemon's run to end. One that has not ended by `limit` never will (its tasks wait for
// each other): the test program ends here with a failure instead of hanging.
std::expected<void, std::string> end_of(std::future<std::expected<void, std::string>>& run,
                                        std::chrono::milliseconds limit, const char* what) {
    if (run.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the daemon did not end " << what;
        std::fprintf(stderr, "the daemon did not end %s\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return run.get();
}

// The ids of the JSON lines in `text`, in order.
std::vector<std::string> ids_of(const std::string& text) {
    std::vector<std::string> ids;
    std::size_t pos = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; pos = nl + 1, nl = text.find('\n', pos)) {
        auto j = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << text.substr(pos, nl - pos);
        if (!j.is_discarded()) ids.push_back(j.value("id", std::string("<none>")));
    }
    EXPECT_EQ(pos, text.size()) << "a line left unfinished";
    return ids;
}

// The number in the stderr line that counts the dropped answers, or -1 when there is none.
long dropped_in(const std::string& err) {
    std::smatch m;
    static const std::regex line("未能写出的响应已丢弃: ([0-9]+) 条\n");
    return std::regex_search(err, m, line) ? std::stol(m[1]) : -1;
}

}  // namespace

// Nobody reads the output after the end of input (the pipe is full from the start): answers queued by the
// input loop (pings) and answers held by tasks waiting for room in the queue (info) are dropped once the
// bound is reached. Start returns, the dropped answers are counted on stderr (the count and the lines
// that made it out add up to every request), and a full stderr does not hold the end up either.
TEST(DaemonEnd, BoundedWhenTheClientStopsReading) {
    platform::ignore_sigpipe();
    struct Case {
        const char* name;
        bool tasks;  // info requests, answered by tasks; else pings, answered by the input loop
        bool stderr_full;
    };
    for (const Case c :
         {Case{"pings", false, false}, Case{"info tasks", true, false}, Case{"info tasks, stderr full", true, true}}) {
        SCOPED_TRACE(c.name);
        devprobe::testos::Pipe in, out(4096), err(4096);
        ASSERT_TRUE(in.ok() && out.ok() && err.ok());
        const std::size_t filler = out.fill();
        ASSERT_GT(filler, 0u);
        const std::size_t err_filler = c.stderr_full ? err.fill() : 0;

        const int requests = c.tasks ? 40 : 760;
        DaemonOptions o = options_over(in.r, out.w, err.w);
        // Far more pings than the queue holds: the input loop's own room lets it reach the end of input.
        o.response_queue = 5;
        o.scan_timeout = 1000ms;
        o.drain_limit = 300ms;
        auto d = std::make_unique<Daemon>(o);
        d->SetAPIToken("t");  // keeps the settings file out of it

        std::string input;
        for (int i = 0; i < requests; ++i)
            input += c.tasks ? info("r" + std::to_string(i)) : ping("r" + std::to_string(i));
        auto feed = std::async(std::launch::async, [&] {
            EXPECT_TRUE(platform::write_all(in.w, input));
            in.close_write();
        });
        auto run = std::async(std::launch::async, [&] { return d->Start(); });
        // The bound is 1.3 s; far longer means the end waits for the client.
        const auto ended = end_of(run, 20s, "with its output unread");
        EXPECT_TRUE(ended) << (ended ? "" : ended.error());

        // Let the output flow (a writer blocked at the end finishes its line), then take it all. A notice
        // held up by a full stderr is written once stderr is read: it is awaited before stderr closes.
        Drain out_text(out.r);
        std::string errs;
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             dropped_in(errs.substr(std::min(err_filler, errs.size()))) < 0 &&
             std::chrono::steady_clock::now() < until;) {
            if (devprobe::testos::wait_readable(err.r, 100ms) && !devprobe::testos::read_available(err.r, errs)) break;
        }
        feed.get();
        d.reset();
        out.close_write();

        const std::string text = out_text.text();
        ASSERT_GE(text.size(), filler);
        const auto ids = ids_of(text.substr(filler));
        std::map<std::string, int> seen;
        for (const auto& id : ids) EXPECT_EQ(++seen[id], 1) << id << " written twice";
        ASSERT_GE(errs.size(), err_filler);
        errs.erase(0, err_filler);
        const long dropped = dropped_in(errs);
        EXPECT_GT(dropped, 0) << errs;
        EXPECT_EQ(static_cast<long>(ids.size()) + dropped, requests) << errs;
    }
}

// A client that reads slowly gets every answer of a burst exactly once after the end of input, the input
// loop's answers in the order they were asked; nothing is reported dropped. The one-answer queue keeps
// the tasks waiting for room, where a producer that writes its own answer must still pass the room on.
TEST(DaemonEnd, ASlowReaderGetsEveryAnswerOnce) {
    platform::ignore_sigpipe();
    devprobe::testos::Pipe in, out(4096), err;
    ASSERT_TRUE(in.ok() && out.ok() && err.ok());
    DaemonOptions o = options_over(in.r, out.w, err.w);
    o.response_queue = 1;
    auto d = std::make_unique<Daemon>(o);
    d->SetAPIToken("t");

    std::string input;
    std::vector<std::string> pings;
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) {
        const std::string id = (i % 3 == 0 ? "i" : "p") + std::to_string(i);
        input += i % 3 == 0 ? info(id) : ping(id);
        if (i % 3 != 0) pings.push_back(id);
    }
    Drain out_text(out.r, 4096, 1ms);
    Drain err_text(err.r);
    auto feed = std::async(std::launch::async, [&] {
        EXPECT_TRUE(platform::write_all(in.w, input));
        in.close_write();
    });
    auto run = std::async(std::launch::async, [&] { return d->Start(); });
    EXPECT_TRUE(end_of(run, 60s, "while its output was read"));
    feed.get();
    d.reset();
    out.close_write();
    err.close_write();

    const auto ids = ids_of(out_text.text());
    std::map<std::string, int> seen;
    for (const auto& id : ids) ++seen[id];
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
    std::vector<std::string> ping_order;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(ping_order),
                 [](const std::string& id) { return id[0] == 'p'; });
    EXPECT_EQ(ping_order, pings);
    EXPECT_EQ(err_text.text(), "");
}
