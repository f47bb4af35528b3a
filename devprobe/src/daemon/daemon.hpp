#pragma once
// The JSON-lines daemon: requests on standard input (one JSON object a line), answers on standard output
// in the order they are ready, through a queue bounded in lines and bytes (ResponseQueue) and one output
// lock shared with the watch events; every line is flushed as soon as it is written. `info`, `battery`
// and `storage` run as tasks, a thread each while in flight; a list refresh is answered by its scan's
// callback and holds no thread; the others are answered as they are read. With watch mode a one-second
// poll writes attach/detach events.
//
// What it keeps, each with the tests that pin it:
// - Answers exactly once: a client that reads gets every answer once, also after the end of its input.
//   The end waits for every request task (a refresh counts as one until it is answered), then for the
//   client to take its answers as long as it takes bytes, however slowly, also while one long line
//   takes longer than the drain limit to pass. DaemonEnd.ASlowReaderGetsEveryAnswerOnce,
//   DaemonEnd.AReadingClientGetsTheAnswersOfSlowChainsAfterItsInputEnds,
//   DaemonEnd.AReaderTakingBytesSlowlyIsNeverStalledByLongLines.
// - The stall: a client that has taken no byte of the output for the drain limit while answers wait is
//   stalled. Nothing waits for room then and no task or scan starts for it; its answers are dropped and
//   counted until it takes output again. DaemonEnd.AStalledClientCostsNoTaskAndIsAnsweredOnceItReadsAgain.
// - The end: after the last task it waits for a stalled client at most the drain limit from its last
//   byte, plus short pauses, and counts on stderr exactly the answers dropped (the line stuck in its write
//   included), by a write that a full stderr cannot hold up. DaemonEnd.BoundedWhenTheClientStopsReading,
//   DaemonEnd.AClientThatStopsInsideALineIsWaitedForAtMostTheDrainLimit.
// - Room before work: a task starts only once a line fits in the queue, and a list refresh reserves the
//   room of its answer before its scan starts (its callback then queues the answer without waiting). So a
//   client that asks faster than it reads is slowed at its input by refreshes as by tasks, and no thread
//   waits with a refresh's answer. DaemonList.ARefreshOutrunningItsReaderIsSlowedAtItsInputLikeATask.
// - Refreshes share the scanner's runs: a burst during a scan costs one listing and no thread each, and
//   each answer carries its own token's SKU data, no token held up by another's lookup.
//   DaemonList.RefreshesDuringAScanJoinItEachWithItsOwnTokensSku,
//   DaemonList.ASilentLookupOfOneTokenHoldsUpNoOtherJoinedToken,
//   DaemonList.JoinedRefreshesCompleteEachPhoneOnItsOwn.
// - A failed refresh answers its scan's own error ("扫描设备超时 (code: 0, type: 2)", "扫描设备失败 (code: 0,
//   type: 4)"). DaemonList.AFailedRefreshAnswersTheScansOwnError.
// - A request keeps the token in force when it was read. DaemonList.ADeviceRequestKeepsTheTokenItWasReadWith.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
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
    // The answers waiting to be written: at most this many lines and this many bytes.
    std::size_t response_queue = 100;
    std::size_t answer_room = 1u << 20;
    std::size_t event_queue = 10;
    std::chrono::milliseconds event_offer{100};
    std::chrono::milliseconds watch_period{std::chrono::seconds(1)};
    std::chrono::milliseconds scan_timeout{std::chrono::seconds(10)};
    // An output from which no byte has been taken this long while answers wait counts as stalled. After
    // the end of input and the last request task, the daemon waits for a client that reads as long as it
    // takes bytes, and for a stalled one at most this limit (plus short pauses).
    std::chrono::milliseconds drain_limit{std::chrono::seconds(5)};
    DeviceCache::Options cache;
    ConnectionPool::Options pool;
    std::shared_ptr<mobiledevice::Manager> manager;  // default: the shared manager
};

// Start returns once every answer is written to a client that reads, or dropped for a stalled one (at
// most the drain limit after it took its last byte, plus short pauses); a line writer may then
// still be blocked in a write to a client that stopped reading, and the destructor waits for it: the
// process ends without destroying the daemon (run_daemon), and a test unblocks the output first.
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
    // Waits for every request task, then for the queued answers to be written (as long as the client
    // takes bytes; until it counts as stalled), stops the watch tasks, and counts on stderr the answers
    // dropped.
    void shut_down(bool watch);

    // Answers a request read with `token` in force: on the input loop when that waits for nothing (ping,
    // quit, unknown commands, a list the cache answers), by the scanner's callback for a list that needs
    // a scan, else by a task of its own. While the client is stalled no task or scan starts: the answer is
    // dropped.
    void handleRequest(const Request& req, const std::string& token);
    // Runs `task` as a counted request task.
    void start_task(std::function<void()> task);
    // A list request: from the cache when it may be (no refresh asked, fresh records there), else by a
    // scan answered by callback (counted as a request task until then), which takes the scanner's shared
    // runs like every other scan.
    void handleList(const Request& req, const std::string& token);
    void handleInfo(const Request& req, const std::string& token);
    void handleBattery(const Request& req, const std::string& token);
    void handleStorage(const Request& req, const std::string& token);
    void handlePing(const Request& req);
    // The pooled connection of the request's phone (its udid, else the first phone a scan finds); a
    // failure is answered here and gives nullptr.
    std::shared_ptr<DeviceConnection> target_connection(const Request& req, const std::string& token, bool* warmed);
    // Runs the handler of request `id`; an exception becomes its failed answer (in `room` when given).
    void answer_guarded(const std::string& id, const std::function<void()>& handler,
                        ResponseQueue::Reservation* room = nullptr) noexcept;
    // Encodes and queues an answer (dropped and counted when the client is stalled): in the room `room`
    // took, without waiting, when given (nothing when that room was used already), else waiting for room.
    void queue(const Response& r, ResponseQueue::Reservation* room = nullptr);
    void responseWriter();
    // Writes one encoded answer; true when it was refused because the output is closed.
    bool write_line(const std::string& line);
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
    // The room a list refresh reserves for its answer: the size of the last list answer.
    std::atomic<std::size_t> list_room_{1024};

    // initialized, apiToken, watchEnabled: held only to read or set them, never across a wait.
    mutable platform::SharedMutex mu_;
    bool initialized_ = false;
    std::string apiToken_;
    bool watchEnabled_ = false;
    // The phones announced; only the watch poll (one pass at a time, on its own thread) touches it.
    std::set<std::string> knownDevices_;

    platform::WaitGroup wg_;
    TaskRunner tasks_;
    std::unique_ptr<platform::Channel<DeviceEvent>> events_;
    std::unique_ptr<PeriodicTask> watcher_;  // the watch poll (checkDevices), every watch_period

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
