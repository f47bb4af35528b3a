// List requests that need a scan take the scanner's shared runs and wait on no thread of their own,
// in-process over test pipes with a fake device manager whose listing hangs until the test lets it
// answer: a burst of refreshes costs one listing and no thread per request, every request is answered
// once, and each carries the SKU data of its own token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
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

class ListDevice : public testsupport::StubDevice {
public:
    using StubDevice::StubDevice;
    Result<std::string> GetDeviceName() override { return "Phone " + udid(); }
    Result<std::string> GetProductType() override { return std::string("iPhone13,2"); }
    Result<std::string> GetModelNumber() override { return std::string("MGJ83"); }
};

// A listing of `phones` phones (P1, P2, …) that hangs until released (at most a minute), counting its runs.
class HungListing : public testsupport::StubManager {
public:
    explicit HungListing(int phones = 1) : phones_(phones) {}
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        return std::shared_ptr<MobileDevice>(std::make_shared<ListDevice>(udid));
    }
    Result<std::vector<std::string>> GetDeviceList() override {
        ++runs;
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 60s, [this] { return released_; });
        std::vector<std::string> udids;
        for (int i = 1; i <= phones_; ++i) udids.push_back("P" + std::to_string(i));
        return udids;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::atomic<int> runs{0};

private:
    const int phones_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

// Threads of this process, where the system shows them (-1 elsewhere; under wine /proc would be the
// host's view of the emulator, not this program's).
int thread_count() {
#if defined(_WIN32)
    return -1;
#else
    std::error_code ec;
    const std::filesystem::path tasks("/proc/self/task");
    if (!std::filesystem::is_directory(tasks, ec)) return -1;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
#endif
}

// Reads JSON lines from `fd` until the line with `id` has come (or the input ends); false on its end.
bool read_until(platform::Fd fd, std::string& text, const std::string& id) {
    char buf[4096];
    while (text.find("\"id\":\"" + id + "\"") == std::string::npos) {
        if (!devprobe::testos::wait_readable(fd, 30s)) return false;
        auto n = platform::read_some(fd, buf, sizeof buf);
        if (!n || *n == 0) return false;
        text.append(buf, *n);
    }
    return true;
}

// The colour names the model and the token the lookup was made with.
std::optional<sku::SKUEntry> colour_of_token(const std::string& model, const std::string& token) {
    sku::SKUEntry e;
    e.ColorEN = model + "/" + token;
    return e;
}

// A daemon over test pipes whose listing hangs until released. However a test ends, the listing answers
// and the input ends, so the daemon's run can end.
struct HungDaemon {
    devprobe::testos::Pipe in, out{1u << 20}, err;  // room for every answer where the system lets us
    std::shared_ptr<HungListing> manager;
    std::unique_ptr<Daemon> daemon;
    std::future<std::expected<void, std::string>> run;
    std::function<void()> on_end;  // lets go of whatever else the test holds

    explicit HungDaemon(sku::SkuLookup lookup = colour_of_token, int phones = 1,
                        std::chrono::milliseconds scan_timeout = 30s)
        : manager(std::make_shared<HungListing>(phones)) {
        platform::ignore_sigpipe();
        if (!ok()) return;
        DaemonOptions o;
        o.in_fd = in.r;
        o.out_fd = out.w;
        o.err_fd = err.w;
        o.manager = manager;
        o.scan_timeout = scan_timeout;
        o.pool.sku = std::move(lookup);
        daemon = std::make_unique<Daemon>(o);
        run = std::async(std::launch::async, [this] { return daemon->Start(); });
    }
    ~HungDaemon() {
        manager->release();
        if (on_end) on_end();
        in.close_write();
        if (run.valid()) run.wait();
    }
    bool ok() const { return in.ok() && out.ok() && err.ok(); }
    // Ends the input and waits for the daemon's run to end.
    bool end() {
        in.close_write();
        return run.wait_for(60s) == std::future_status::ready && run.get().has_value();
    }
};

}  // namespace

TEST(DaemonList, RefreshesDuringAScanJoinItEachWithItsOwnTokensSku) {
    HungDaemon h;
    ASSERT_TRUE(h.ok());

    // A burst of refreshes of three tokens; the ping after it is answered once the input loop has taken
    // every one of them.
    constexpr int kRequests = 60;
    const std::vector<std::string> tokens{"tok-a", "tok-b", "tok-c"};
    std::string input;
    for (int i = 0; i < kRequests; ++i)
        input += R"({"id":"l)" + std::to_string(i) + R"(","cmd":"list","params":{"refresh":true},"token":")" +
                 tokens[i % 3] + "\"}\n";
    input += R"({"id":"mark","cmd":"ping"})"
             "\n";
    const int threads_before = thread_count();
    ASSERT_TRUE(platform::write_all(h.in.w, input));
    std::string text;
    ASSERT_TRUE(read_until(h.out.r, text, "mark"));
    const int threads_waiting = thread_count();
    h.manager->release();
    h.in.close_write();
    // Every answer is read before the daemon ends: a pipe's buffer may hold far fewer than all of them.
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(read_until(h.out.r, text, "l" + std::to_string(i))) << i;
    ASSERT_TRUE(h.end());
    h.daemon.reset();
    h.out.close_write();
    char buf[4096];
    while (true) {
        auto n = platform::read_some(h.out.r, buf, sizeof buf);
        if (!n || *n == 0) break;
        text.append(buf, *n);
    }

    EXPECT_EQ(h.manager->runs.load(), 1);
    if (threads_before > 0) {
        EXPECT_LT(threads_waiting - threads_before, 10) << "a thread per waiting request";
    }
    std::map<std::string, int> seen;
    std::size_t pos = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; pos = nl + 1, nl = text.find('\n', pos)) {
        auto j = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        const std::string id = j.value("id", "");
        ++seen[id];
        if (id == "mark") continue;
        ASSERT_TRUE(j.value("success", false)) << j.dump();
        const auto& devices = j["data"]["devices"];
        ASSERT_EQ(devices.size(), 1u) << j.dump();
        const int i = std::stoi(id.substr(1));
        EXPECT_EQ(devices[0].value("colorEn", ""), "MGJ83/" + tokens[i % 3]) << id;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests + 1));
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// A device request keeps the token in force when it was read, however late its task reaches the pool:
// the info request's scan hangs while a later request brings another token.
TEST(DaemonList, ADeviceRequestKeepsTheTokenItWasReadWith) {
    HungDaemon h;
    ASSERT_TRUE(h.ok());

    ASSERT_TRUE(platform::write_all(h.in.w, R"({"id":"i","cmd":"info","token":"tok-a"})"
                                            "\n"
                                            R"({"id":"p","cmd":"ping","token":"tok-b"})"
                                            "\n"));
    std::string text;
    ASSERT_TRUE(read_until(h.out.r, text, "p"));  // tok-b is in force now
    h.manager->release();
    ASSERT_TRUE(read_until(h.out.r, text, "i"));
    ASSERT_TRUE(h.end());

    const auto at = text.find(R"({"id":"i")");
    ASSERT_NE(at, std::string::npos);
    auto j = nlohmann::json::parse(text.substr(at, text.find('\n', at) - at), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    ASSERT_TRUE(j.value("success", false)) << j.dump();
    EXPECT_EQ(j["data"]["deviceInfo"].value("colorEn", ""), "MGJ83/tok-a");
}

// Each token's SKU completion of a joined scan runs on its own: a token whose lookup does not answer
// holds up no other token's answers, and its own requests are answered once it does.
TEST(DaemonList, ASilentLookupOfOneTokenHoldsUpNoOtherJoinedToken) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // The silent token's lookup waits until the test opens the gate (at most a minute).
    HungDaemon h([gate](const std::string& model, const std::string& token) {
        if (token == "tok-silent") {
            std::unique_lock lk(gate->mu);
            gate->cv.wait_for(lk, 60s, [&] { return gate->open; });
        }
        return colour_of_token(model, token);
    });
    ASSERT_TRUE(h.ok());
    auto open_gate = [gate] {
        {
            std::lock_guard lk(gate->mu);
            gate->open = true;
        }
        gate->cv.notify_all();
    };
    h.on_end = open_gate;

    // The scan is opened by the first token; the silent token joins second, so a completion that takes
    // the tokens one after another would reach the others only after it.
    std::vector<std::string> tokens{"tok-0", "tok-silent"};
    for (int i = 1; i <= 8; ++i) tokens.push_back("tok-" + std::to_string(i));
    std::string input;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        input += R"({"id":"l)" + std::to_string(i) + R"(","cmd":"list","params":{"refresh":true},"token":")" +
                 tokens[i] + "\"}\n";
    input += R"({"id":"mark","cmd":"ping"})"
             "\n";
    ASSERT_TRUE(platform::write_all(h.in.w, input));
    std::string text;
    ASSERT_TRUE(read_until(h.out.r, text, "mark"));
    h.manager->release();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == "tok-silent") continue;
        ASSERT_TRUE(read_until(h.out.r, text, "l" + std::to_string(i))) << tokens[i] << " waited for another token";
    }
    EXPECT_EQ(text.find("\"id\":\"l1\""), std::string::npos) << "answered before its lookup did";
    open_gate();
    ASSERT_TRUE(read_until(h.out.r, text, "l1"));
    ASSERT_TRUE(h.end());

    std::size_t pos = 0;
    int answers = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; pos = nl + 1, nl = text.find('\n', pos)) {
        auto j = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        const std::string id = j.value("id", "");
        if (id == "mark") continue;
        ++answers;
        ASSERT_TRUE(j.value("success", false)) << j.dump();
        const auto& devices = j["data"]["devices"];
        ASSERT_EQ(devices.size(), 1u) << j.dump();
        EXPECT_EQ(devices[0].value("colorEn", ""), "MGJ83/" + tokens[std::stoi(id.substr(1))]) << id;
    }
    EXPECT_EQ(answers, static_cast<int>(tokens.size()));
}

// The answers in `text`, by request id.
std::map<std::string, nlohmann::json> answers_by_id(const std::string& text) {
    std::map<std::string, nlohmann::json> by_id;
    std::size_t pos = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; pos = nl + 1, nl = text.find('\n', pos)) {
        auto j = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
        if (!j.is_discarded()) by_id[j.value("id", "")] = j;
    }
    return by_id;
}

// A joined refresh is completed phone by phone, each (phone, token) on its own: over 30 phones whose every
// lookup takes a silent service's full second, the joined token's answer comes within the scan limit with
// every phone's SKU data (one phone after another would take 30 s); and a lookup that throws leaves its
// records as read instead of failing the answer.
TEST(DaemonList, JoinedRefreshesCompleteEachPhoneOnItsOwn) {
    constexpr int kPhones = 30;
    const auto scan_limit = 20s;
    HungDaemon h(
        [](const std::string& model, const std::string& token) -> std::optional<sku::SKUEntry> {
            if (token == "tok-throws") throw std::runtime_error("lookup failed");
            std::this_thread::sleep_for(1s);  // the silent service's limit
            return colour_of_token(model, token);
        },
        kPhones, scan_limit);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(platform::write_all(h.in.w,
                                    R"({"id":"open","cmd":"list","params":{"refresh":true},"token":"tok-a"})"
                                    "\n"
                                    R"({"id":"joined","cmd":"list","params":{"refresh":true},"token":"tok-b"})"
                                    "\n"
                                    R"({"id":"throws","cmd":"list","params":{"refresh":true},"token":"tok-throws"})"
                                    "\n"
                                    R"({"id":"mark","cmd":"ping"})"
                                    "\n"));
    std::string text;
    ASSERT_TRUE(read_until(h.out.r, text, "mark"));
    const auto released = std::chrono::steady_clock::now();
    h.manager->release();
    for (const std::string id : {"open", "joined", "throws"}) ASSERT_TRUE(read_until(h.out.r, text, id)) << id;
    const auto answered = std::chrono::steady_clock::now() - released;
    EXPECT_LT(answered, scan_limit) << "the joined token's phones were completed one after another";
    EXPECT_EQ(h.manager->runs.load(), 1);
    ASSERT_TRUE(h.end());
    h.daemon.reset();
    h.out.close_write();
    char buf[4096];
    while (true) {  // the rest of the last answer
        auto n = platform::read_some(h.out.r, buf, sizeof buf);
        if (!n || *n == 0) break;
        text.append(buf, *n);
    }

    const auto by_id = answers_by_id(text);
    for (const auto& [id, token] :
         std::map<std::string, std::string>{{"open", "tok-a"}, {"joined", "tok-b"}, {"throws", ""}}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(by_id.contains(id));
        const auto& j = by_id.at(id);
        ASSERT_TRUE(j.value("success", false)) << j.dump();
        const auto& devices = j["data"]["devices"];
        ASSERT_EQ(devices.size(), static_cast<std::size_t>(kPhones)) << "phones left out at the scan limit";
        for (const auto& d : devices) {
            EXPECT_EQ(d.value("colorEn", ""), token.empty() ? "" : "MGJ83/" + token) << d.dump();
            EXPECT_EQ(d.value("modelNumber", ""), "MGJ83");
        }
    }
}

namespace {
// A listing that fails: it hangs past any scan limit (until the end), or its program crashed.
class FailingListing : public testsupport::StubManager {
public:
    explicit FailingListing(bool hangs) : hangs_(hangs) {}
    Result<std::vector<std::string>> GetDeviceList() override {
        if (!hangs_) return std::unexpected(Error::plain("idevice_id crashed (signal 11)"));
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 60s, [this] { return ended_; });
        return std::vector<std::string>{};
    }
    void end() {
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }

private:
    const bool hangs_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
};
}  // namespace

// A refresh whose scan fails answers with the scan's own error: a listing that hangs past the scan limit
// is a time-out, one that crashed a failure.
TEST(DaemonList, AFailedRefreshAnswersTheScansOwnError) {
    platform::ignore_sigpipe();
    for (const auto& [hangs, error] :
         {std::pair{true, "扫描设备超时 (code: 0, type: 2)"}, std::pair{false, "扫描设备失败 (code: 0, type: 4)"}}) {
        SCOPED_TRACE(error);
        devprobe::testos::Pipe in, out, err;
        ASSERT_TRUE(in.ok() && out.ok() && err.ok());
        auto manager = std::make_shared<FailingListing>(hangs);
        DaemonOptions o;
        o.in_fd = in.r;
        o.out_fd = out.w;
        o.err_fd = err.w;
        o.manager = manager;
        o.scan_timeout = 200ms;  // the hung listing stays far past it
        o.pool.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
        Daemon d(o);
        d.SetAPIToken("t");
        auto run = std::async(std::launch::async, [&] { return d.Start(); });
        ASSERT_TRUE(platform::write_all(in.w, R"({"id":"l","cmd":"list","params":{"refresh":true}})"
                                              "\n"));
        std::string text;
        const bool answered = read_until(out.r, text, "l");
        manager->end();
        in.close_write();
        ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
        ASSERT_TRUE(answered);
        const auto j = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << text;
        EXPECT_FALSE(j.value("success", true));
        EXPECT_EQ(j.value("error", ""), error) << j.dump();
    }
}

namespace {
// Three phones, listed and read at once.
class QuickPhones : public testsupport::StubManager {
public:
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override {
        return std::shared_ptr<MobileDevice>(std::make_shared<ListDevice>(udid));
    }
    Result<std::vector<std::string>> GetDeviceList() override { return std::vector<std::string>{"P1", "P2", "P3"}; }
};

struct SlowReaderRun {
    int sent = 0;            // requests the daemon took in while the reader was slow
    int thread_growth = -1;  // the most threads beyond those before it (-1: not shown by this system)
    int answered = 0;        // answers read in all
};

// A client that sends `request` lines (numbered) every 2 ms while it reads one answer line every 40 ms,
// for `window`; then it reads at full speed and ends its input, and every answer is read.
SlowReaderRun slow_reader(const std::string& request, std::chrono::milliseconds window) {
    platform::ignore_sigpipe();
    SlowReaderRun result;
    devprobe::testos::Pipe in(4096), out(4096), err;
    EXPECT_TRUE(in.ok() && out.ok() && err.ok());
    if (!in.ok() || !out.ok() || !err.ok()) return result;
    DaemonOptions o;
    o.in_fd = in.r;
    o.out_fd = out.w;
    o.err_fd = err.w;
    o.manager = std::make_shared<QuickPhones>();
    o.pool.sku = [](const std::string&, const std::string&) { return std::optional<sku::SKUEntry>(); };
    auto d = std::make_unique<Daemon>(o);
    d->SetAPIToken("t");
    const int before = thread_count();
    auto run = std::async(std::launch::async, [&] { return d->Start(); });

    std::atomic<bool> slow{true};
    std::atomic<int> sent{0};
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; slow; ++i) {
            const std::string id = "r" + std::to_string(i);
            std::string line = request;
            line.replace(line.find("ID"), 2, id);
            if (!platform::write_all(in.w, line + "\n")) return;
            ++sent;
            std::this_thread::sleep_for(2ms);
        }
    });
    auto reader = std::async(std::launch::async, [&] {
        std::string text;
        char buf[4096];
        while (slow) {
            char c = 0;
            auto n = platform::read_some(out.r, &c, 1);
            if (!n || *n == 0) return text;
            text += c;
            if (c == '\n') std::this_thread::sleep_for(40ms);
        }
        while (true) {
            auto n = platform::read_some(out.r, buf, sizeof buf);
            if (!n || *n == 0) return text;
            text.append(buf, *n);
        }
    });
    int peak = before;
    for (const auto end = std::chrono::steady_clock::now() + window; std::chrono::steady_clock::now() < end;) {
        peak = std::max(peak, thread_count());
        std::this_thread::sleep_for(5ms);
    }
    result.sent = sent.load();
    if (before > 0) result.thread_growth = peak - before;
    slow = false;
    EXPECT_EQ(writer.wait_for(60s), std::future_status::ready);
    const int total = sent.load();
    in.close_write();
    EXPECT_EQ(run.wait_for(60s), std::future_status::ready);
    d.reset();
    out.close_write();
    EXPECT_EQ(reader.wait_for(60s), std::future_status::ready);
    const std::string text = reader.get();
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) ++result.answered;
    EXPECT_EQ(result.answered, total) << "an answer lost or doubled";
    return result;
}
}  // namespace

// A client that asks faster than it reads is slowed at its input by list refreshes as by info requests:
// a refresh takes the room of its answer before its scan starts, so the daemon takes in about as many
// refreshes as info requests (the answers waiting stay within the queue's bound), and no thread waits
// per refresh. Were refreshes started at once, every request sent would be taken in and the scans' answers
// would wait on threads of their own, growing with the requests.
TEST(DaemonList, ARefreshOutrunningItsReaderIsSlowedAtItsInputLikeATask) {
    constexpr auto kWindow = 2s;
    const auto info = slow_reader(R"({"id":"ID","cmd":"info","udid":"P1"})", kWindow);
    const auto list = slow_reader(R"({"id":"ID","cmd":"list","params":{"refresh":true}})", kWindow);
    RecordProperty("info_sent", info.sent);
    RecordProperty("list_sent", list.sent);
    RecordProperty("info_threads", info.thread_growth);
    RecordProperty("list_threads", list.thread_growth);
    std::printf("taken in: info %d, list %d; thread growth: info %d, list %d\n", info.sent, list.sent,
                info.thread_growth, list.thread_growth);
    EXPECT_LT(list.sent, 2 * info.sent + 50) << "refreshes were taken in faster than they were read";
    if (info.thread_growth >= 0 && list.thread_growth >= 0) {
        EXPECT_LT(list.thread_growth, 2 * info.thread_growth + 10) << "threads waiting with refreshes' answers";
    }
}
