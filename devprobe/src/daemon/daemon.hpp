#pragma once
// The JSON-lines daemon: requests on standard input (one JSON object a line), one task per request,
// answers on standard output in the order the tasks finish, through a 100-answer queue and one output
// lock shared with the watch events; every line is flushed as soon as it is written. With watch mode a
// one-second poll writes attach/detach events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/cache.hpp"
#include "daemon/pool.hpp"
#include "platform/concurrency.hpp"
#include "service/scanner.hpp"
#include "types/json_writer.hpp"

namespace devprobe::daemon {

// ---- protocol ----

struct Request {
    std::string ID;
    std::string Cmd;
    std::string UDID;
    std::string Token;
    json::Value Params;  // null when absent
};

// Parses one input line. Keys match without regard to letter case; absent or null values leave a field
// empty; other keys are ignored; a value of the wrong type, a value that is not an object (null aside)
// or text after the value make the line unparsable (the error describes the fault).
std::expected<Request, std::string> parse_request(std::string_view line);

// True only when params is an object whose member "refresh" is the boolean true.
bool refresh_requested(const json::Value& params);

struct Response {
    std::string ID;
    bool Success = false;
    json::Value Data;   // null on failure
    std::string Error;  // left out when empty
};
json::Value to_value(const Response& r);
// The response as one compact line with its "\n" (the same text as marshal(to_value(r)) + "\n").
std::expected<std::string, std::string> encode_line(const Response& r);

enum class EventType { Attached, Detached };
struct DeviceEvent {
    EventType type;
    std::string timestamp;  // RFC 3339, whole seconds, local offset
    json::Value data;
};
json::Value to_value(const DeviceEvent& e);
// Attach data: udid always; deviceName, productType, modelName, serialNumber when not empty.
json::Value attached_data(const DeviceInfo& d);
json::Value detached_data(const std::string& udid);

// Reads lines from a file descriptor: a line ends at "\n" (a "\r" before it is dropped); a last line
// without "\n" still counts. A line longer than the limit (its line end included) is an error.
class LineReader {
public:
    enum class Status { Line, End, Error };
    explicit LineReader(int fd, std::size_t max_line = 65536) : fd_(fd), max_(max_line) {}
    Status next(std::string& line, std::string& error);

private:
    int fd_;
    std::size_t max_;
    std::string buf_;
    std::size_t start_ = 0;  // where the unread text begins
    std::size_t scan_from_ = 0;
    bool eof_ = false;
};

// The one writer of standard output. Each line is written whole under the output lock and reaches the
// descriptor at once. A failed write is kept: every later write fails the same way.
class OutputWriter {
public:
    explicit OutputWriter(int fd) : fd_(fd) {}
    std::mutex& lock() { return mu_; }
    // Caller holds lock(). Returns the error text on failure.
    std::optional<std::string> write_line_locked(const std::string& line);

private:
    int fd_;
    std::mutex mu_;
    std::optional<std::string> failed_;
};

// The answers waiting to be written: a bounded FIFO queue (producers wait while it is full) in front of
// one line writer at a time. When nothing is queued and no line is being written, the producer is told
// to write its answer itself (in order, under the output lock), which saves waking the writer task.
class ResponseQueue {
public:
    explicit ResponseQueue(std::size_t capacity) : cap_(capacity) {}
    enum class Push { Queued, WriteYourself, Closed };
    // Queues `r`, or answers WriteYourself (then the caller writes `r` and calls done_writing()).
    Push push(Response& r);
    // The writer task: the next answer to write (marks writing), or nullopt once closed and empty.
    std::optional<Response> pop();
    void done_writing();
    void close();

private:
    std::mutex mu_;
    std::condition_variable ready_, not_full_;
    std::deque<Response> q_;
    std::size_t cap_;
    bool writing_ = false;
    bool closed_ = false;
};

// Runs every task at once on a thread of its own: an idle worker takes it, or a new worker starts, so a
// task never waits for another. Workers left idle for `idle_limit` end (the last one to end hands the
// freed memory back to the system); their stacks are small. Workers own their shared state, so they may
// outlive the runner.
class TaskRunner {
public:
    explicit TaskRunner(std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
    void run(std::function<void()> task);

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        std::size_t idle = 0;
        std::size_t workers = 0;  // started and not yet ended
        std::chrono::milliseconds idle_limit;
    };
    static void work(std::shared_ptr<State> st, std::function<void()> first);
    std::shared_ptr<State> st_;
};

// ---- the daemon ----

struct DaemonOptions {
    int in_fd = 0;
    int out_fd = 1;
    int err_fd = 2;
    std::size_t max_line = 65536;
    std::size_t response_queue = 100;
    std::size_t event_queue = 10;
    std::chrono::milliseconds event_offer{100};
    std::chrono::milliseconds watch_period{std::chrono::seconds(1)};
    std::chrono::milliseconds scan_timeout{std::chrono::seconds(10)};
    // Longest wait at shut-down for queued lines to be written (a client that stopped reading).
    std::chrono::milliseconds drain_limit{std::chrono::seconds(5)};
    DeviceCache::Options cache;
    ConnectionPool::Options pool;
    std::shared_ptr<mobiledevice::Manager> manager;  // default: the shared manager
};

class Daemon {
public:
    Daemon();
    explicit Daemon(DaemonOptions o);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void SetAPIToken(const std::string& token);
    void EnableWatchMode();
    // Runs until the input ends or a "quit" request; returns an error when the start or the reading fails.
    std::expected<void, std::string> Start();

    // Used by tests.
    std::string api_token() const;
    DeviceCache& cache() { return *cache_; }
    ConnectionPool& pool() { return *pool_; }

private:
    std::expected<void, Error> initialize();
    void handleRequest(const Request& req);
    void handleList(const Request& req);
    // Answers a list request from the cache when it may be (no refresh asked, fresh records there).
    bool answerFromCache(const Request& req);
    void handleDevice(const Request& req);  // info, battery, storage
    void handlePing(const Request& req);
    void queue(Response r);
    void responseWriter();
    void writeResponse(Response r);
    void write_stderr(const std::string& text);

    // watch mode
    void monitorDevices();
    void checkDevices();
    void eventPusher();
    void pushEvent(const DeviceEvent& e);

    DaemonOptions o_;
    std::shared_ptr<mobiledevice::Manager> manager_;
    std::unique_ptr<ConnectionPool> pool_;
    std::unique_ptr<ResponseQueue> responses_;
    std::unique_ptr<service::Scanner> scanner_;
    std::unique_ptr<DeviceCache> cache_;

    mutable std::shared_mutex mu_;  // initialized, apiToken, watchEnabled, knownDevices
    bool initialized_ = false;
    std::string apiToken_;
    bool watchEnabled_ = false;
    std::set<std::string> knownDevices_;

    platform::WaitGroup wg_;
    TaskRunner tasks_;
    std::unique_ptr<platform::Channel<DeviceEvent>> events_;
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopWatch_ = false;

    OutputWriter out_;
    std::thread writer_, monitor_, pusher_;
    std::mutex done_mu_;
    std::condition_variable done_cv_;
    bool writer_done_ = false, pusher_done_ = false;
};

// The process's daemon run (the root command's --daemon): makes the daemon, hands it the token and
// watch mode, runs it. The caller ends the process right after (without static destructors).
std::expected<void, std::string> run_daemon(const std::string& token, bool watch);

}  // namespace devprobe::daemon
