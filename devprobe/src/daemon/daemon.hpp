#pragma once
// The JSON-lines daemon: requests on standard input (one JSON object a line), one task per request,
// answers on standard output in the order the tasks finish, through a 100-answer queue and one output
// lock shared with the watch events; every line is flushed as soon as it is written. With watch mode a
// one-second poll writes attach/detach events.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cache.hpp"
#include "daemon/line_io.hpp"
#include "daemon/periodic.hpp"
#include "daemon/pool.hpp"
#include "daemon/protocol.hpp"
#include "daemon/response_queue.hpp"
#include "daemon/task_runner.hpp"
#include "platform/concurrency.hpp"
#include "platform/fd.hpp"
#include "platform/shared_mutex.hpp"
#include "service/scanner.hpp"

namespace devprobe::daemon {

struct DaemonOptions {
    platform::Fd in_fd = platform::Fd::standard_input();
    platform::Fd out_fd = platform::Fd::standard_output();
    platform::Fd err_fd = platform::Fd::standard_error();
    std::size_t max_line = 65536;
    std::size_t response_queue = 100;
    // Answers of the input loop (ping, quit, cached lists, malformed lines) that may wait beyond the
    // queue before the input loop waits for room: a client that sends a burst, closes its input and
    // reads nothing still lets the daemon reach that end (and so its bounded end).
    std::size_t input_answer_room = 4096;
    std::size_t event_queue = 10;
    std::chrono::milliseconds event_offer{100};
    std::chrono::milliseconds watch_period{std::chrono::seconds(1)};
    std::chrono::milliseconds scan_timeout{std::chrono::seconds(10)};
    // Longest wait at shut-down for queued lines to be written (a client that stopped reading). The end
    // after the input's end or a quit lasts at most scan_timeout (a tool run of a task) plus this.
    std::chrono::milliseconds drain_limit{std::chrono::seconds(5)};
    DeviceCache::Options cache;
    ConnectionPool::Options pool;
    std::shared_ptr<mobiledevice::Manager> manager;  // default: the shared manager
};

// Start returns within its bound even when the client stopped reading; a line writer may then still be
// blocked in a write, and the destructor waits for it: the process ends without destroying the daemon
// (run_daemon), and a test unblocks the output first.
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

    // The list cache (the watch tests look at what a poll left in it).
    DeviceCache& cache() { return *cache_; }

private:
    // The steps of Start.
    std::expected<void, Error> initialize();
    // The token of the first requests: --token, then DEVPROBE_TOKEN, then the settings file.
    std::string resolve_token();
    // The response writer and, in watch mode, the poll and the event pusher.
    void start_output(bool watch);
    // Reads requests until the input ends, fails or asks to quit; `token` is the one in force.
    std::expected<void, std::string> read_requests(std::string token);
    // Answers a request on the input loop when that waits for nothing, else hands it to a task.
    void dispatch(Request req);
    // Waits for the tasks to answer, then (at most drain_limit) for the queued lines to be written and
    // the watch threads to end; the whole end lasts at most scan_timeout plus drain_limit. Answers not
    // written by then are dropped and their number written to stderr (where that cannot block).
    void shut_down(bool watch);

    // `may_write`: the answer may be written by the caller itself when the queue is idle (false for the
    // input loop, which leaves every line to the writer).
    void handleRequest(const Request& req, bool may_write = true);
    // A list request that needs a scan joins the one running for list requests, if any (no thread
    // waits for it on its own); else it opens one (`opened`), which its task runs in run_list_scan.
    // True when it joined.
    bool join_list_scan(const Request& req, bool& opened);
    // Runs the open list scan and answers every list request that joined it.
    void run_list_scan() noexcept;
    // A list request on its own: from the cache, or by a scan of its own.
    void handleList(const Request& req);
    // Answers a list request from the cache when it may be (no refresh asked, fresh records there).
    bool answer_from_cache(const Request& req, bool may_write = true);
    void handle_device(const Request& req);  // info, battery, storage
    void handlePing(const Request& req, bool may_write = true);
    void queue(Response r, bool may_write = true);
    void responseWriter();
    void write_response(Response r);
    void write_stderr(const std::string& text);

    // watch mode
    void checkDevices();
    void eventPusher();
    void pushEvent(const DeviceEvent& e);

    DaemonOptions o_;
    std::shared_ptr<mobiledevice::Manager> manager_;
    std::unique_ptr<ConnectionPool> pool_;
    std::unique_ptr<ResponseQueue> responses_;
    std::unique_ptr<service::Scanner> scanner_;
    std::unique_ptr<DeviceCache> cache_;

    // initialized, apiToken, watchEnabled: held only to read or set them, never across a wait.
    mutable platform::SharedMutex mu_;
    bool initialized_ = false;
    std::string apiToken_;
    bool watchEnabled_ = false;
    // The list requests waiting for the running list scan (none while no list scan runs), each with the
    // token in force when it was read; held only to add or take them.
    struct ListWaiter {
        std::string id;
        std::string token;
    };
    std::mutex list_mu_;
    std::optional<std::vector<ListWaiter>> list_waiters_;
    // The SKU completion of a joined request of another token: the lookup the scanner and the pool use.
    service::Scanner::SkuLookup sku_;
    // The phones announced; only the watch poll (one pass at a time, on its own thread) touches it.
    std::set<std::string> knownDevices_;

    platform::WaitGroup wg_;
    TaskRunner tasks_;
    std::unique_ptr<platform::Channel<DeviceEvent>> events_;
    std::unique_ptr<PeriodicTask> watcher_;  // the watch poll, every watch_period

    OutputWriter out_;
    std::thread writer_, pusher_;
    std::mutex done_mu_;
    std::condition_variable done_cv_;
    bool writer_done_ = false, pusher_done_ = false;
};

// The process's daemon run (the root command's --daemon): makes the daemon, hands it the token and
// watch mode, runs it. The caller ends the process right after (without static destructors).
std::expected<void, std::string> run_daemon(const std::string& token, bool watch);

}  // namespace devprobe::daemon
