#include "daemon/daemon.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "config/config.hpp"
#include "platform/memory.hpp"
#include "platform/timefmt.hpp"
#include "service/identity.hpp"
#include "sku/sku.hpp"
#include "types/types.hpp"

namespace devprobe::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// After the last request task the writers go on writing this long at least (the watch events too).
constexpr std::chrono::milliseconds kEndPause{100};
// How long the end waits for a line writer that is not stuck to finish its bookkeeping.
constexpr std::chrono::milliseconds kSettle{100};
// The room a list answer reserves at least: about a phone's record.
constexpr std::size_t kListRoom = 1024;
// How long the end waits for the line on stderr that counts the dropped answers.
constexpr std::chrono::milliseconds kNoticeLimit{250};

std::string now_text() { return format_time(std::chrono::system_clock::now()); }

Response fail(const std::string& id, std::string error) {
    Response r;
    r.ID = id;
    r.Success = false;
    r.Error = std::move(error);
    return r;
}

Response ok(const std::string& id, json::Value data) {
    Response r;
    r.ID = id;
    r.Success = true;
    r.Data = std::move(data);
    return r;
}

// The data of a list answer.
json::Value list_data(const std::vector<DeviceInfo>& devices, bool cached) {
    json::Value data = json::Value::object();
    data["cached"] = cached;
    data["count"] = static_cast<std::int64_t>(devices.size());
    json::Value arr = json::Value::array();
    for (const auto& d : devices) arr.push_back(d);
    data["devices"] = std::move(arr);
    data["timestamp"] = now_text();
    return data;
}

}  // namespace

Daemon::Daemon() : Daemon(DaemonOptions{}) {}

Daemon::Daemon(DaemonOptions o) : o_(std::move(o)), out_(o_.out_fd) {
    manager_ = o_.manager;
    if (manager_ && !o_.pool.manager) {
        auto m = manager_;
        o_.pool.manager = [m] { return m; };
    }
    // One SKU lookup for the scans and the pool's warm-ups.
    if (!o_.pool.sku) o_.pool.sku = sku::default_sku_lookup();
    pool_ = std::make_unique<ConnectionPool>(o_.pool);
    ResponseQueue::Options qo;
    qo.lines = o_.response_queue;
    qo.bytes = o_.answer_room;
    qo.drain_limit = o_.drain_limit;
    responses_ = std::make_unique<ResponseQueue>(qo);
    // Every part of a line that goes out, an answer's or an event's, is output the client took.
    out_.on_progress([q = responses_.get()] { q->progress(); });
    service::Scanner::Options so;
    so.manager = manager_;
    so.sku = o_.pool.sku;
    scanner_ = std::make_unique<service::Scanner>(so);
    scanner_->SetScanTimeout(o_.scan_timeout);
    cache_ = std::make_unique<DeviceCache>(o_.cache);
    events_ = std::make_unique<platform::Channel<DeviceEvent>>(o_.event_queue);
}

Daemon::~Daemon() {
    if (watcher_) watcher_->stop();
    events_->close();
    responses_->close();
    if (writer_.joinable()) writer_.join();
    if (pusher_.joinable()) pusher_.join();
    watcher_.reset();
    wg_.wait();
}

void Daemon::SetAPIToken(const std::string& token) {
    {
        std::unique_lock lk(mu_);
        apiToken_ = token;
    }
    scanner_->SetAPIToken(token);
}

void Daemon::EnableWatchMode() {
    std::unique_lock lk(mu_);
    watchEnabled_ = true;
}

std::expected<void, Error> Daemon::initialize() {
    {
        std::shared_lock lk(mu_);
        if (initialized_) return {};
    }
    // Only Start initialises, before any task or poll runs: the manager's Init needs no lock around it.
    auto r = manager_ ? manager_->Init() : mobiledevice::deviceManager().Init();
    if (!r) return std::unexpected(r.error());
    std::unique_lock lk(mu_);
    initialized_ = true;
    return {};
}

void Daemon::write_stderr(const std::string& text) { (void)platform::write_all(o_.err_fd, text); }

std::expected<void, std::string> Daemon::Start() {
    if (auto r = initialize(); !r) return std::unexpected("初始化守护进程失败: " + r.error().text());
    bool watch = false;
    {
        std::shared_lock lk(mu_);
        watch = watchEnabled_;
    }
    std::string token = resolve_token();
    start_output(watch);
    // A failed read of the input ends the run at once; its end or a quit lets every request answer.
    if (auto read = read_requests(token); !read) return read;
    shut_down(watch);
    return {};
}

std::string Daemon::resolve_token() {
    // The settings file is read without the daemon's lock: only this thread sets the token from here on.
    std::string own;
    {
        std::shared_lock lk(mu_);
        own = apiToken_;
    }
    std::string token = config::token_in_force(own);
    if (own.empty() && !token.empty()) SetAPIToken(token);
    return token;
}

void Daemon::start_output(bool watch) {
    writer_ = std::thread([this] { responseWriter(); });
    if (watch) {
        watcher_ = std::make_unique<PeriodicTask>(o_.watch_period, [this] { checkDevices(); });
        pusher_ = std::thread([this] { eventPusher(); });
    }
}

std::expected<void, std::string> Daemon::read_requests(std::string token) {
    LineReader reader(o_.in_fd, o_.max_line);
    std::string line, read_error;
    while (true) {
        const auto st = reader.next(line, read_error);
        if (st == LineReader::Status::End) return {};
        if (st == LineReader::Status::Error) return std::unexpected("读取输入失败: " + read_error);

        auto req = parse_request(line);
        if (!req) {
            queue(fail("", "解析请求失败: " + req.error()));
            continue;
        }
        // A new token serves this request and every later one; a request already read keeps the token
        // it was read with. Both locks are held only to set it: no task or poll holds either across a wait.
        if (!req->Token.empty() && req->Token != token) {
            token = req->Token;
            SetAPIToken(token);
        }
        const bool quit = req->Cmd == "quit";
        handleRequest(*req, token);
        if (quit) return {};
    }
}

void Daemon::shut_down(bool watch) {
    // Every request task answers first: each is bounded by its own tool deadlines, and none waits for
    // room past the moment the client counts as stalled.
    wg_.wait();
    // The writers go on writing what waits (events too) until it is written, for a client that reads as
    // long as it takes bytes, or until the client has taken no byte for the drain limit; then nothing
    // more is waited for.
    const auto pause_end = Clock::now() + kEndPause;
    const bool drained = responses_->wait_drained();
    if (drained) std::this_thread::sleep_until(pause_end);
    const auto writers_end = drained ? Clock::now() + o_.drain_limit : Clock::now();
    if (watch) {
        watcher_->stop();
        events_->close();
        std::unique_lock lk(done_mu_);
        done_cv_.wait_until(lk, writers_end, [this] { return pusher_done_; });
    }
    responses_->close();
    {
        std::unique_lock lk(done_mu_);
        done_cv_.wait_until(lk, writers_end, [this] { return writer_done_; });
    }
    // No line starts from here on. A writer not stuck in a write refuses what is left at once; a line
    // still stuck at a client that stopped reading is never completed (the process ends) and counts as
    // dropped, like the lines left queued.
    if (out_.close_until(Clock::now() + kSettle)) {
        std::unique_lock lk(done_mu_);
        done_cv_.wait_until(lk, Clock::now() + kSettle, [this] { return writer_done_; });
    }
    const std::size_t dropped = responses_->abandon();
    if (dropped > 0)
        (void)write_by(o_.err_fd, "未能写出的响应已丢弃: " + std::to_string(dropped) + " 条\n",
                       Clock::now() + kNoticeLimit);
}

void Daemon::start_task(std::function<void()> task) {
    wg_.add();
    try {
        tasks_.run([this, task = std::move(task)] {
            task();
            wg_.done();
        });
    } catch (...) {
        wg_.done();
        throw;
    }
}

void Daemon::handleRequest(const Request& req, const std::string& token) {
    // ping, quit, unknown commands and a list the cache answers touch no phone and wait for nothing:
    // answered here, they cannot hold anything up and cost no thread. A list request that needs a scan
    // is answered by the scanner's callback, holding no thread while it waits. Every other request runs
    // as a task of its own. Each keeps the token in force when it was read.
    using Handler = void (Daemon::*)(const Request&, const std::string&);
    try {
        Handler handler = nullptr;
        if (req.Cmd == "list") {
            handleList(req, token);
            return;
        } else if (req.Cmd == "info") {
            handler = &Daemon::handleInfo;
        } else if (req.Cmd == "battery") {
            handler = &Daemon::handleBattery;
        } else if (req.Cmd == "storage") {
            handler = &Daemon::handleStorage;
        } else if (req.Cmd == "ping") {
            handlePing(req);
            return;
        } else if (req.Cmd == "quit") {
            json::Value data = json::Value::object();
            data["message"] = "守护进程正在退出";
            queue(ok(req.ID, std::move(data)));
            return;
        } else {
            queue(fail(req.ID, "未知命令: " + req.Cmd));
            return;
        }
        // While the answers' room is used up, no task starts (a client that stopped reading cannot pile
        // up threads whose answers wait): the input loop waits for room, at most until the client counts
        // as stalled; a stalled client gets no task, its answer would only be dropped.
        if (!responses_->wait_room()) {
            responses_->drop();
            return;
        }
        start_task([this, handler, req, token] { answer_guarded(req.ID, [&] { (this->*handler)(req, token); }); });
    } catch (const std::exception& e) {
        queue(fail(req.ID, std::string("内部错误: ") + e.what()));
    } catch (...) {
        queue(fail(req.ID, "内部错误"));
    }
}

void Daemon::answer_guarded(const std::string& id, const std::function<void()>& handler,
                            ResponseQueue::Reservation* room) noexcept {
    try {
        handler();
    } catch (const std::exception& e) {
        try {
            queue(fail(id, std::string("内部错误: ") + e.what()), room);
        } catch (...) {
        }
    } catch (...) {
        try {
            queue(fail(id, "内部错误"), room);
        } catch (...) {
        }
    }
}

void Daemon::handleList(const Request& req, const std::string& token) {
    if (!refresh_requested(req.Params)) {
        if (auto cached = cache_->Get()) {
            queue(ok(req.ID, list_data(*cached, true)));
            return;
        }
    }
    // A scan is needed: one that waits on no thread, taking the scanner's shared listing and records
    // (a scan under way is joined, not repeated). Like a task, it starts only once the room of its answer
    // is taken (the input loop waits for it, at most until the client counts as stalled: a client that
    // asks faster than it reads is slowed here), so the scan's callback queues the answer without
    // waiting. A stalled client gets no scan: its answer would only be dropped. It counts as a request
    // task until it is answered.
    auto room = std::make_shared<ResponseQueue::Reservation>(responses_->reserve(list_room_.load()));
    if (!*room) {
        responses_->drop();
        return;
    }
    wg_.add();
    struct Answered {
        platform::WaitGroup& wg;
        ~Answered() { wg.done(); }
    };
    auto answered = std::make_shared<Answered>(wg_);
    try {
        scanner_->ScanDevicesThen(service::Context::background(), token,
                                  [this, id = req.ID, answered, room](service::Scanner::ScanResult scan) {
                                      answer_guarded(
                                          id,
                                          [&] {
                                              if (!scan) {
                                                  queue(fail(id, scan.error().text()), room.get());
                                                  return;
                                              }
                                              cache_->Set(*scan);
                                              queue(ok(id, list_data(*scan, false)), room.get());
                                          },
                                          room.get());
                                  });
    } catch (const std::exception& e) {
        // Not started: answered in the room taken (a no-op when the callback answered already).
        queue(fail(req.ID, std::string("内部错误: ") + e.what()), room.get());
    }
}

std::shared_ptr<DeviceConnection> Daemon::target_connection(const Request& req, const std::string& token,
                                                            bool* warmed) {
    std::string target = req.UDID;
    if (target.empty()) {
        auto scan = scanner_->ScanDevices(service::Context::background(), token);
        if (!scan) {
            queue(fail(req.ID, scan.error().text()));
            return nullptr;
        }
        if (scan->empty()) {
            queue(fail(req.ID, "未找到连接的设备"));
            return nullptr;
        }
        target = scan->front().UDID;
    }
    auto conn = pool_->Get(target, token, warmed);
    if (!conn) {
        queue(fail(req.ID, conn.error().text()));
        return nullptr;
    }
    return *conn;
}

void Daemon::handleInfo(const Request& req, const std::string& token) {
    auto c = target_connection(req, token, nullptr);
    if (!c) return;
    json::Value data = json::Value::object();
    data["deviceInfo"] = c->deviceInfo;
    data["timestamp"] = now_text();
    queue(ok(req.ID, std::move(data)));
}

void Daemon::handleBattery(const Request& req, const std::string& token) {
    bool warmed = false;
    auto c = target_connection(req, token, &warmed);
    if (!c) return;
    json::Value data = json::Value::object();
    // A battery the warm-up could not read is read again by the requests after it.
    data["batteryInfo"] = pool_->battery_of(*c, !warmed);
    data["deviceInfo"] = c->deviceInfo;
    data["timestamp"] = now_text();
    queue(ok(req.ID, std::move(data)));
}

void Daemon::handleStorage(const Request& req, const std::string& token) {
    auto c = target_connection(req, token, nullptr);
    if (!c) return;
    auto s = pool_->storage_of(*c);
    if (!s) {
        queue(fail(req.ID, s.error().text()));
        return;
    }
    json::Value data = json::Value::object();
    data["deviceUDID"] = c->UDID;
    data["storageInfo"] = *s;
    data["timestamp"] = now_text();
    queue(ok(req.ID, std::move(data)));
}

void Daemon::handlePing(const Request& req) {
    json::Value data = json::Value::object();
    data["status"] = "ok";
    data["version"] = "1.0.0";
    data["timestamp"] = static_cast<std::int64_t>(platform::unix_seconds_now());
    queue(ok(req.ID, std::move(data)));
}

void Daemon::queue(const Response& r, ResponseQueue::Reservation* room) {
    // Encoded here, so what waits is counted in bytes and holds nothing but its text.
    auto line = encode_line(r);
    if (!line) {
        write_stderr("写入响应失败: " + line.error() + "\n");
        return;  // a reservation left unused counts its answer as dropped
    }
    if (!room) {
        (void)responses_->push(std::move(*line));
        return;
    }
    if (!*room) return;  // answered already
    // The next refresh reserves what this one's answer took.
    list_room_.store(std::max(line->size(), kListRoom));
    (void)room->push(std::move(*line));
}

bool Daemon::write_line(const std::string& line) {
    bool refused = false;
    try {
        std::optional<std::string> err;
        {
            std::lock_guard lk(out_.lock());
            err = out_.write_line_locked(line, &refused);
        }
        if (err && !refused) write_stderr("写入响应失败: " + *err + "\n");
    } catch (const std::exception& e) {
        write_stderr(std::string("写入响应失败: ") + e.what() + "\n");
    }
    return refused;
}

void Daemon::responseWriter() {
    std::string line;
    while (true) {
        const auto take = responses_->pop(line);
        if (take == ResponseQueue::Take::End) break;
        if (take == ResponseQueue::Take::Idle) {
            // A burst is over: what it took goes back to the system.
            platform::memory::release_free();
            continue;
        }
        const bool refused = write_line(line);
        std::string().swap(line);  // a long line's buffer is not kept
        responses_->done_writing(refused);
    }
    std::lock_guard lk(done_mu_);
    writer_done_ = true;
    done_cv_.notify_all();
}

std::expected<void, std::string> run_daemon(const std::string& token, bool watch) {
    // Few allocator arenas: a burst of request threads then shares them instead of each keeping one.
    platform::memory::limit_arenas(2);
    // Lives until the process ends: its tasks may still run when Start returns.
    auto* d = new Daemon();
    if (!token.empty()) d->SetAPIToken(token);
    if (watch) d->EnableWatchMode();
    return d->Start();
}

}  // namespace devprobe::daemon
