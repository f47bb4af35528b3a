#include "daemon/daemon.hpp"

#include <algorithm>
#include <map>

#include "config/config.hpp"
#include "info/storage/storage.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"
#include "platform/timefmt.hpp"
#include "service/identity.hpp"
#include "sku/sku.hpp"
#include "types/types.hpp"

namespace devprobe::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// The last part of the daemon's end, kept for the line on stderr that counts the dropped answers.
constexpr std::chrono::milliseconds kNoticeLimit{250};

// Writes `text` to `fd` on a thread of its own and waits for it until `deadline`: a stream nobody reads
// (a full pipe) cannot hold the caller up. A write not done by then runs on by itself. false when the
// text was not written by `deadline`.
bool write_by(platform::Fd fd, std::string text, Clock::time_point deadline) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    platform::ThreadOptions options;
    options.stack_size = 64u << 10;
    auto started = platform::start_detached(
        [done, fd, text = std::move(text)] {
            (void)platform::write_all(fd, text);
            std::lock_guard lk(done->mu);
            done->done = true;
            done->cv.notify_all();
        },
        options);
    if (!started) return false;
    std::unique_lock lk(done->mu);
    return done->cv.wait_until(lk, deadline, [&] { return done->done; });
}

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

}  // namespace

Daemon::Daemon() : Daemon(DaemonOptions{}) {}

Daemon::Daemon(DaemonOptions o) : o_(std::move(o)), out_(o_.out_fd) {
    manager_ = o_.manager;
    if (manager_ && !o_.pool.manager) {
        auto m = manager_;
        o_.pool.manager = [m] { return m; };
    }
    // One SKU lookup for the scans, the pool's warm-ups and the completion of joined list requests.
    if (!o_.pool.sku)
        o_.pool.sku = [](const std::string& model, const std::string& token) {
            return sku::GetSKUInfoWithToken(model, token);
        };
    sku_ = o_.pool.sku;
    pool_ = std::make_unique<ConnectionPool>(o_.pool);
    responses_ = std::make_unique<ResponseQueue>(o_.response_queue, o_.input_answer_room);
    service::Scanner::Options so;
    so.manager = manager_;
    so.sku = sku_;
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

void Daemon::queue(Response r, bool may_write) {
    if (responses_->push(r, may_write) == ResponseQueue::Push::WriteYourself) {
        write_response(std::move(r));
        responses_->done_writing();
    }
}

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
            queue(fail("", "解析请求失败: " + req.error()), false);
            continue;
        }
        // A new token serves the scans and reads that start from here on (a running scan keeps its own).
        // Both locks are held only to set it: no task or poll holds either across a wait.
        if (!req->Token.empty() && req->Token != token) {
            token = req->Token;
            SetAPIToken(token);
        }
        const bool quit = req->Cmd == "quit";
        dispatch(std::move(*req));
        if (quit) return {};
    }
}

void Daemon::dispatch(Request req) {
    // ping, quit and a list the cache answers touch no phone and wait for nothing: answered here, they
    // cannot hold anything up and save the hand-over to a worker (a burst of them costs no threads).
    // Every other request runs as a task of its own. Their answers go through the queue: the input loop
    // never takes the output lock, which a writer holds while a line is written to a client that may be
    // slow to read.
    // A list request that needs a scan while one runs for list requests joins it: a burst of refreshes
    // costs one task and one scan, however many come.
    bool answered = false, opened = false;
    if (req.Cmd == "quit" || req.Cmd == "ping") {
        handleRequest(req, false);
        answered = true;
    } else {
        try {
            answered = answer_from_cache(req, false) || join_list_scan(req, opened);
        } catch (...) {
            answered = false;  // its task answers it
        }
    }
    if (answered) return;
    wg_.add();
    tasks_.run([this, opened, r = std::move(req)] {
        if (opened)
            run_list_scan();
        else
            handleRequest(r);
        wg_.done();
    });
}

void Daemon::shut_down(bool watch) {
    // Every request answers, every queued line is written, the watch tasks stop: all of it within one
    // tool deadline (the longest a task's tool run lasts) plus the drain limit, whether or not the
    // client reads. No wait here is without a deadline: the tasks, a task's wait for room in the queue,
    // the writers. What cannot be written by then is dropped and counted on stderr; a writer still
    // blocked in a write to a client that stopped reading is left to the process's end.
    const auto start = Clock::now();
    const auto end = start + o_.scan_timeout + o_.drain_limit;
    const auto answers_end = end - std::min<Clock::duration>(kNoticeLimit, o_.drain_limit / 2);
    responses_->give_up_at(answers_end);
    (void)wg_.wait_for(answers_end - Clock::now());
    const auto drain_end = std::min(answers_end, Clock::now() + o_.drain_limit);
    responses_->close();
    {
        std::unique_lock lk(done_mu_);
        done_cv_.wait_until(lk, drain_end, [this] { return writer_done_; });
    }
    if (watch) {
        watcher_->stop();
        events_->close();
        std::unique_lock lk(done_mu_);
        done_cv_.wait_until(lk, drain_end, [this] { return pusher_done_; });
    }
    const std::size_t dropped = responses_->abandon();
    // No line is left half-written, but for one stuck at a client that stopped reading.
    (void)out_.close_until(drain_end);
    if (dropped > 0) (void)write_by(o_.err_fd, "未能写出的响应已丢弃: " + std::to_string(dropped) + " 条\n", end);
}

void Daemon::handleRequest(const Request& req, bool may_write) {
    try {
        if (req.Cmd == "list") {
            handleList(req);
        } else if (req.Cmd == "info" || req.Cmd == "battery" || req.Cmd == "storage") {
            handle_device(req);
        } else if (req.Cmd == "ping") {
            handlePing(req, may_write);
        } else if (req.Cmd == "quit") {
            json::Value data = json::Value::object();
            data["message"] = "守护进程正在退出";
            queue(ok(req.ID, std::move(data)), may_write);
        } else {
            queue(fail(req.ID, "未知命令: " + req.Cmd), may_write);
        }
    } catch (const std::exception& e) {
        queue(fail(req.ID, std::string("内部错误: ") + e.what()), may_write);
    } catch (...) {
        queue(fail(req.ID, "内部错误"), may_write);
    }
}

namespace {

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

bool Daemon::answer_from_cache(const Request& req, bool may_write) {
    if (req.Cmd != "list" || refresh_requested(req.Params)) return false;
    auto cached = cache_->Get();
    if (!cached) return false;
    queue(ok(req.ID, list_data(*cached, true)), may_write);
    return true;
}

bool Daemon::join_list_scan(const Request& req, bool& opened) {
    opened = false;
    if (req.Cmd != "list") return false;
    ListWaiter w{req.ID, {}};
    {
        std::shared_lock lk(mu_);
        w.token = apiToken_;
    }
    std::vector<ListWaiter> first;
    first.push_back(w);
    std::lock_guard lk(list_mu_);
    if (list_waiters_) {
        list_waiters_->push_back(std::move(w));
        return true;
    }
    list_waiters_ = std::move(first);
    opened = true;
    return false;
}

void Daemon::handleList(const Request& req) {
    if (answer_from_cache(req)) return;
    auto scan = scanner_->ScanDevices(service::Context::background());
    if (!scan) {
        queue(fail(req.ID, scan.error().text()));
        return;
    }
    cache_->Set(*scan);
    queue(ok(req.ID, list_data(*scan, false)));
}

void Daemon::run_list_scan() noexcept {
    // The scan runs with the token of the request that opened it. A request of another token that
    // joined it gets the same records completed with its own token's SKU data. However the scan ends,
    // every request that joined is answered, and the next list request opens a scan of its own.
    std::string token;
    {
        std::lock_guard lk(list_mu_);
        if (list_waiters_ && !list_waiters_->empty()) token = list_waiters_->front().token;
    }
    std::optional<std::expected<std::vector<DeviceInfo>, Error>> scan;
    try {
        scan = scanner_->ScanDevices(service::Context::background(), token);
        if (*scan) cache_->Set(**scan);
    } catch (...) {
    }
    std::vector<ListWaiter> waiters;
    {
        std::lock_guard lk(list_mu_);
        if (list_waiters_) waiters = std::move(*list_waiters_);
        list_waiters_.reset();
    }
    std::map<std::string, json::Value> by_token;  // one answer's data per token
    for (const auto& w : waiters) {
        try {
            if (!scan) {
                queue(fail(w.id, "内部错误"));
                continue;
            }
            if (!*scan) {
                queue(fail(w.id, scan->error().text()));
                continue;
            }
            auto it = by_token.find(w.token);
            if (it == by_token.end()) {
                std::vector<DeviceInfo> records = **scan;
                if (w.token != token) {
                    for (auto& d : records) {
                        service::clear_sku(d);
                        service::complete_sku(d, w.token, sku_);
                    }
                }
                it = by_token.emplace(w.token, list_data(records, false)).first;
            }
            queue(ok(w.id, it->second));
        } catch (...) {
            try {
                queue(fail(w.id, "内部错误"));
            } catch (...) {
            }
        }
    }
}

void Daemon::handle_device(const Request& req) {
    std::string target = req.UDID;
    if (target.empty()) {
        auto scan = scanner_->ScanDevices(service::Context::background());
        if (!scan) {
            queue(fail(req.ID, scan.error().text()));
            return;
        }
        if (scan->empty()) {
            queue(fail(req.ID, "未找到连接的设备"));
            return;
        }
        target = scan->front().UDID;
    }
    std::string token;
    {
        std::shared_lock lk(mu_);
        token = apiToken_;
    }
    bool warmed = false;
    auto conn = pool_->Get(target, token, &warmed);
    if (!conn) {
        queue(fail(req.ID, conn.error().text()));
        return;
    }
    auto& c = **conn;
    json::Value data = json::Value::object();
    if (req.Cmd == "info") {
        data["deviceInfo"] = c.deviceInfo;
    } else if (req.Cmd == "battery") {
        // A battery the warm-up could not read is read again by the requests after it.
        data["batteryInfo"] = pool_->battery_of(c, !warmed);
        data["deviceInfo"] = c.deviceInfo;
    } else {
        storage::Provider p(c.Device);
        auto s = p.GetStorageInfo();
        if (!s) {
            queue(fail(req.ID, s.error().text()));
            return;
        }
        data["deviceUDID"] = target;
        data["storageInfo"] = *s;
    }
    data["timestamp"] = now_text();
    queue(ok(req.ID, std::move(data)));
}

void Daemon::handlePing(const Request& req, bool may_write) {
    json::Value data = json::Value::object();
    data["status"] = "ok";
    data["version"] = "1.0.0";
    data["timestamp"] = static_cast<std::int64_t>(platform::unix_seconds_now());
    queue(ok(req.ID, std::move(data)), may_write);
}

void Daemon::write_response(Response r) {
    try {
        auto line = encode_line(r);
        if (!line) {
            write_stderr("写入响应失败: " + line.error() + "\n");
            return;
        }
        std::optional<std::string> err;
        {
            std::lock_guard lk(out_.lock());
            err = out_.write_line_locked(*line);
        }
        if (err) write_stderr("写入响应失败: " + *err + "\n");
    } catch (const std::exception& e) {
        write_stderr(std::string("写入响应失败: ") + e.what() + "\n");
    }
}

void Daemon::responseWriter() {
    while (auto r = responses_->pop()) {
        write_response(std::move(*r));
        responses_->done_writing();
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
