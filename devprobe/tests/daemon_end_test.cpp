// The daemon's end, in-process over test pipes with a fake device manager and small limits: a client
// that reads gets every answer exactly once, also of requests whose chain of slow reads outlasts every
// fixed deadline, and of answers far longer than what it takes within one drain limit as long as it
// takes bytes; a client that stopped reading is stalled after the drain limit, costs no task while it
// keeps sending, and gets answers again once it reads; the end waits for it at most the drain limit
// (plus short pauses), and the answers left unwritten are dropped and counted exactly on stderr (a full
// stderr included).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <expected>
#include <filesystem>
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

// A phone slow but not hung: its identity read and its disk-usage read each take `pause`.
class SlowDevice : public testsupport::TrustedDevice {
public:
    SlowDevice(std::string udid, std::chrono::milliseconds pause) : TrustedDevice(std::move(udid)), pause_(pause) {}
    Result<std::string> GetDeviceName() override {
        std::this_thread::sleep_for(pause_);
        return TrustedDevice::GetDeviceName();
    }
    Result<DynMap> GetDiskUsageInfo() override {
        std::this_thread::sleep_for(pause_);
        return DynMap{{"TotalDiskCapacity", std::int64_t{64'000'000'000}},
                      {"AmountDataAvailable", std::int64_t{16'000'000'000}}};
    }

private:
    std::chrono::milliseconds pause_;
};

class SlowManager : public EndManager {
public:
    explicit SlowManager(std::chrono::milliseconds pause) : pause_(pause) {}
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        return std::shared_ptr<MobileDevice>(std::make_shared<SlowDevice>(udid, pause_));
    }

private:
    std::chrono::milliseconds pause_;
};

// A phone whose name is `size` bytes long: every answer about it is one long line.
class LongNameDevice : public testsupport::TrustedDevice {
public:
    LongNameDevice(std::string udid, std::size_t size) : TrustedDevice(std::move(udid)), size_(size) {}
    Result<std::string> GetDeviceName() override { return std::string(size_, 'n'); }

private:
    std::size_t size_;
};

class LongNameManager : public EndManager {
public:
    explicit LongNameManager(std::size_t size) : size_(size) {}
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        return std::shared_ptr<MobileDevice>(std::make_shared<LongNameDevice>(udid, size_));
    }

private:
    std::size_t size_;
};

// Threads of this process, where the system shows them (-1 elsewhere; under wine /proc would be the
// host's view of the emulator, not this program's).
int threads_now() {
#if defined(_WIN32)
    return -1;
#else
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
#endif
}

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

// The drain limit of the long-line daemon.
constexpr auto kLongLineDrain = 300ms;

// A daemon over the test pipes whose every `info` answer is a line longer than `name` bytes, with a drain
// limit of kLongLineDrain.
std::unique_ptr<Daemon> long_line_daemon(devprobe::testos::Pipe& in, devprobe::testos::Pipe& out,
                                         devprobe::testos::Pipe& err, std::size_t name) {
    DaemonOptions o = options_over(in.r, out.w, err.w);
    o.manager = std::make_shared<LongNameManager>(name);
    o.drain_limit = kLongLineDrain;
    auto d = std::make_unique<Daemon>(o);
    d->SetAPIToken("t");
    return d;
}

}  // namespace

// Nobody reads the output (the pipe is full from the start): answers queued by the input loop (pings, a
// burst of them far beyond the queue's room too) and answers of tasks (info) are dropped once the client
// counts as stalled. Start returns, and the dropped answers are counted on stderr exactly: every request,
// the line stuck in its write included (the process ends right after Start, so that line is never
// completed; here the test closes the output instead of reading it). A full stderr does not hold the
// end up either.
TEST(DaemonEnd, BoundedWhenTheClientStopsReading) {
    platform::ignore_sigpipe();
    struct Case {
        const char* name;
        bool tasks;  // info requests, answered by tasks; else pings, answered by the input loop
        bool stderr_full;
        int requests;
        std::size_t queue;
    };
    for (const Case c :
         {Case{"pings", false, false, 760, 5}, Case{"info tasks", true, false, 40, 5},
          Case{"info tasks, stderr full", true, true, 40, 5}, Case{"pings beyond the room", false, false, 6000, 100}}) {
        SCOPED_TRACE(c.name);
        devprobe::testos::Pipe in, out(4096), err(4096);
        ASSERT_TRUE(in.ok() && out.ok() && err.ok());
        const std::size_t filler = out.fill();
        ASSERT_GT(filler, 0u);
        const std::size_t err_filler = c.stderr_full ? err.fill() : 0;

        DaemonOptions o = options_over(in.r, out.w, err.w);
        o.response_queue = c.queue;
        o.scan_timeout = 1000ms;
        o.drain_limit = 300ms;
        auto d = std::make_unique<Daemon>(o);
        d->SetAPIToken("t");  // keeps the settings file out of it

        std::string input;
        for (int i = 0; i < c.requests; ++i)
            input += c.tasks ? info("r" + std::to_string(i)) : ping("r" + std::to_string(i));
        auto feed = std::async(std::launch::async, [&] {
            EXPECT_TRUE(platform::write_all(in.w, input));
            in.close_write();
        });
        const auto started = std::chrono::steady_clock::now();
        auto run = std::async(std::launch::async, [&] { return d->Start(); });
        // The bound is about the drain limit; far longer means the end waits for the client.
        const auto ended = end_of(run, 20s, "with its output unread");
        EXPECT_TRUE(ended) << (ended ? "" : ended.error());
        // The client is stalled the drain limit after its first answer; the end then waits for nothing
        // more than short pauses. Waiting for the client, or for the default limit (5 s), crosses this.
        EXPECT_LT(std::chrono::steady_clock::now() - started, o.drain_limit + 3s);

        // A notice held up by a full stderr is written once stderr is read.
        std::string errs;
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             dropped_in(errs.substr(std::min(err_filler, errs.size()))) < 0 &&
             std::chrono::steady_clock::now() < until;) {
            if (devprobe::testos::wait_readable(err.r, 100ms) && !devprobe::testos::read_available(err.r, errs)) break;
        }
        feed.get();
        out.close_read();  // what was never written stays unwritten
        d.reset();

        ASSERT_GE(errs.size(), err_filler);
        errs.erase(0, err_filler);
        EXPECT_EQ(dropped_in(errs), c.requests) << errs;
    }
}

// A phone slow but not hung: the identity read of its warm-up and its storage read take longer together
// than any fixed deadline of the end (here the scan limit plus the drain limit). A client that closes
// its input right after its requests, and reads, still gets every answer.
TEST(DaemonEnd, AReadingClientGetsTheAnswersOfSlowChainsAfterItsInputEnds) {
    platform::ignore_sigpipe();
    devprobe::testos::Pipe in, out, err;
    ASSERT_TRUE(in.ok() && out.ok() && err.ok());
    DaemonOptions o = options_over(in.r, out.w, err.w);
    o.manager = std::make_shared<SlowManager>(400ms);
    o.scan_timeout = 100ms;
    o.drain_limit = 100ms;
    auto d = std::make_unique<Daemon>(o);
    d->SetAPIToken("t");

    Drain out_text(out.r);
    Drain err_text(err.r);
    const std::string input = R"({"id":"s","cmd":"storage","udid":"P1"})"
                              "\n"
                              R"({"id":"b","cmd":"battery","udid":"P2"})"
                              "\n" +
                              ping("p");
    ASSERT_TRUE(platform::write_all(in.w, input));
    in.close_write();
    auto run = std::async(std::launch::async, [&] { return d->Start(); });
    EXPECT_TRUE(end_of(run, 60s, "after its slow requests"));
    d.reset();
    out.close_write();
    err.close_write();

    const std::string text = out_text.text();
    auto ids = ids_of(text);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "p", "s"}));
    EXPECT_NE(text.find(R"("deviceUDID":"P1")"), std::string::npos) << text;
    EXPECT_EQ(err_text.text(), "");
}

// A client that stops reading but keeps sending: once it counts as stalled its requests start no task
// (no thread each), their answers are dropped and counted; once it reads again, the answers waiting are
// written and new requests are answered. Every request is answered or counted, once.
TEST(DaemonEnd, AStalledClientCostsNoTaskAndIsAnsweredOnceItReadsAgain) {
    platform::ignore_sigpipe();
    devprobe::testos::Pipe in, out(4096), err;
    ASSERT_TRUE(in.ok() && out.ok() && err.ok());
    const std::size_t filler = out.fill();
    ASSERT_GT(filler, 0u);
    DaemonOptions o = options_over(in.r, out.w, err.w);
    o.scan_timeout = 1000ms;
    o.drain_limit = 200ms;
    auto d = std::make_unique<Daemon>(o);
    d->SetAPIToken("t");
    auto run = std::async(std::launch::async, [&] { return d->Start(); });
    // However the test ends, the input ends and the output is read, so the daemon's run can end.
    struct Finish {
        devprobe::testos::Pipe& in;
        ~Finish() { in.close_write(); }
    } finish{in};

    // Answered by the input loop at once, so all of them wait before the client counts as stalled (answers
    // of tasks could come after it, however loaded the machine is, and be dropped).
    std::string waiting;
    for (int i = 0; i < 10; ++i) waiting += ping("w" + std::to_string(i));
    ASSERT_TRUE(platform::write_all(in.w, waiting));
    std::this_thread::sleep_for(5 * o.drain_limit);  // nothing taken for longer than the drain limit

    constexpr int kIgnored = 1500;
    std::string burst;
    for (int i = 0; i < kIgnored; ++i) burst += info("x" + std::to_string(i));
    burst += ping("mark");
    const int before = threads_now();
    std::atomic<int> peak{before};
    std::atomic<bool> sampling{true};
    auto sampler = std::async(std::launch::async, [&] {
        while (sampling) {
            peak = std::max(peak.load(), threads_now());
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(platform::write_all(in.w, burst));
    std::this_thread::sleep_for(300ms);  // the input loop takes the rest of the burst
    sampling = false;
    sampler.get();
    if (before > 0) {
        EXPECT_LT(peak - before, 5) << "a thread per request of a stalled client";
    }

    // The client reads again: the first line written ends the stall, then new requests are answered.
    std::string text;
    char buf[65536];
    while (text.size() <= filler || text.find(R"("id":"w)", filler) == std::string::npos) {
        ASSERT_TRUE(devprobe::testos::wait_readable(out.r, 30s));
        auto n = platform::read_some(out.r, buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0);
        text.append(buf, *n);
    }
    Drain rest(out.r);
    Drain err_text(err.r);
    ASSERT_TRUE(platform::write_all(in.w, info("after") + ping("end")));
    in.close_write();
    EXPECT_TRUE(end_of(run, 60s, "once its client read again"));
    d.reset();
    out.close_write();
    err.close_write();
    text += rest.text();

    const auto ids = ids_of(text.substr(filler));
    std::map<std::string, int> seen;
    for (const auto& id : ids) EXPECT_EQ(++seen[id], 1) << id << " written twice";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(seen.count("w" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(seen.count("after"), 1u);
    EXPECT_EQ(seen.count("end"), 1u);
    const std::string errs = err_text.text();
    const long dropped = dropped_in(errs);
    EXPECT_EQ(static_cast<long>(ids.size()) + std::max(dropped, 0L), 10 + kIgnored + 1 + 2) << errs;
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

// A client that reads slowly but never stops, while every answer is a line that takes it far longer than
// the drain limit to pass: bytes are taken from the output all along, so the client is never stalled;
// every answer arrives exactly once and nothing is dropped. The reader takes 512 bytes after every pause
// of a millisecond: at its fastest a line takes it more than twice the drain limit (beyond what the pipe
// holds), while it needs only a few reads (a page of the pipe) for each tenth of the drain limit, which a
// loaded machine still gives it.
TEST(DaemonEnd, AReaderTakingBytesSlowlyIsNeverStalledByLongLines) {
    platform::ignore_sigpipe();
    devprobe::testos::Pipe in, out, err;
    ASSERT_TRUE(in.ok() && out.ok() && err.ok());
    constexpr std::size_t kName = 384u << 10;
    auto d = long_line_daemon(in, out, err, kName);

    Drain out_text(out.r, 512, 1ms);
    Drain err_text(err.r);
    std::vector<std::string> asked;
    std::string input;
    for (int i = 0; i < 3; ++i) {
        asked.push_back("i" + std::to_string(i));
        input += info(asked.back());
    }
    asked.push_back("p");
    input += ping("p");
    ASSERT_TRUE(platform::write_all(in.w, input));
    in.close_write();
    auto run = std::async(std::launch::async, [&] { return d->Start(); });
    EXPECT_TRUE(end_of(run, 60s, "while its output was read slowly"));
    d.reset();
    out.close_write();
    err.close_write();

    const std::string text = out_text.text();
    auto ids = ids_of(text);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, asked);
    EXPECT_GT(text.size(), 3 * kName);
    EXPECT_EQ(err_text.text(), "");
}

// A client that takes part of a long line and then stops reading: the bytes it took do not keep it
// reading. After the last task the end waits for it at most the drain limit from the moment it stopped
// (plus short pauses), and every answer is either read whole or counted dropped, the line cut off in
// its write included.
TEST(DaemonEnd, AClientThatStopsInsideALineIsWaitedForAtMostTheDrainLimit) {
    platform::ignore_sigpipe();
    devprobe::testos::Pipe in, out, err;
    ASSERT_TRUE(in.ok() && out.ok() && err.ok());
    constexpr std::size_t kName = 384u << 10;
    auto d = long_line_daemon(in, out, err, kName);

    // Reads the first long line in part, then stops.
    auto stopped = std::async(std::launch::async, [&] {
        std::string text;
        char buf[4096];
        while (text.size() < kName / 2) {
            auto n = platform::read_some(out.r, buf, sizeof buf);
            if (!n || *n == 0) break;
            text.append(buf, *n);
        }
        return std::make_pair(std::chrono::steady_clock::now(), text);
    });
    Drain err_text(err.r);
    constexpr int kRequests = 4;
    std::string input;
    for (int i = 0; i < kRequests - 1; ++i) input += info("i" + std::to_string(i));
    input += ping("p");
    ASSERT_TRUE(platform::write_all(in.w, input));
    in.close_write();
    auto run = std::async(std::launch::async, [&] { return d->Start(); });
    EXPECT_TRUE(end_of(run, 20s, "after its client stopped reading"));
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    auto [stop, text] = stopped.get();
    EXPECT_LT(ended - stop, kLongLineDrain + 3s);
    out.close_read();  // the line stuck in its write fails now
    d.reset();
    err.close_write();

    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const auto whole = ids_of(text).size();
    const std::string errs = err_text.text();
    EXPECT_EQ(static_cast<long>(whole) + dropped_in(errs), kRequests) << errs;
}
