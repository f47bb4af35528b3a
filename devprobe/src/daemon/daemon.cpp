#include "daemon/daemon.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.hpp"
#include "info/storage/storage.hpp"
#include "platform/env.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "types/json_reader.hpp"
#include "types/types.hpp"

namespace devprobe::daemon {
namespace {

bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

std::string now_text() { return FormatTime(std::chrono::system_clock::now()); }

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

void write_all_fd(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
    }
}

}  // namespace

// ---------------------------------------------------------------- protocol

std::expected<Request, std::string> parse_request(std::string_view line) {
    if (blank(line)) return std::unexpected(std::string("unexpected end of JSON input"));
    const std::string text = platform::utf8::is_valid(line) ? std::string(line) : platform::utf8::sanitize(line);
    auto read = json::read(text);
    if (!read) return std::unexpected(read.error().message);
    const json::Value& doc = *read;
    Request req;
    if (doc.is_null()) return req;
    if (!doc.is_object()) return std::unexpected(std::string("cannot unmarshal ") + json::kind_name(doc) + " into a request object");
    std::optional<std::string> type_error;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string key = json::fold_key(it.key());
        const json::Value& v = it.value();
        std::string* field = nullptr;
        if (key == "id") field = &req.ID;
        else if (key == "cmd") field = &req.Cmd;
        else if (key == "udid") field = &req.UDID;
        else if (key == "token") field = &req.Token;
        else if (key == "params") {
            req.Params = v;
            continue;
        } else {
            continue;
        }
        if (v.is_null()) continue;
        if (!v.is_string()) {
            if (!type_error) type_error = std::string("cannot unmarshal ") + json::kind_name(v) + " into request field " + key + " of type string";
            continue;
        }
        *field = v.get<std::string>();
    }
    if (type_error) return std::unexpected(*type_error);
    return req;
}

bool refresh_requested(const json::Value& params) {
    if (!params.is_object()) return false;
    auto it = params.find("refresh");
    return it != params.end() && it->is_boolean() && it->get<bool>();
}

json::Value to_value(const Response& r) {
    json::Value v = json::Value::object();
    v["id"] = r.ID;
    v["success"] = r.Success;
    v["data"] = r.Data;
    if (!r.Error.empty()) v["error"] = r.Error;
    return v;
}

std::expected<std::string, std::string> encode_line(const Response& r) {
    auto data = json::marshal(r.Data);
    if (!data) return std::unexpected(data.error());
    std::string line;
    line.reserve(data->size() + r.ID.size() + r.Error.size() + 64);
    line += "{\"id\":";
    line += json::quote(r.ID);
    line += r.Success ? ",\"success\":true,\"data\":" : ",\"success\":false,\"data\":";
    line += *data;
    if (!r.Error.empty()) {
        line += ",\"error\":";
        line += json::quote(r.Error);
    }
    line += "}\n";
    return line;
}

json::Value to_value(const DeviceEvent& e) {
    json::Value v = json::Value::object();
    v["event"] = e.type == EventType::Attached ? "device_attached" : "device_detached";
    v["timestamp"] = e.timestamp;
    v["data"] = e.data;
    return v;
}

json::Value attached_data(const DeviceInfo& d) {
    json::Value v = json::Value::object();
    v["udid"] = d.UDID;
    if (!d.DeviceName.empty()) v["deviceName"] = d.DeviceName;
    if (!d.ProductType.empty()) v["productType"] = d.ProductType;
    if (!d.ModelName.empty()) v["modelName"] = d.ModelName;
    if (!d.SerialNumber.empty()) v["serialNumber"] = d.SerialNumber;
    return v;
}

json::Value detached_data(const std::string& udid) {
    json::Value v = json::Value::object();
    v["udid"] = udid;
    return v;
}

LineReader::Status LineReader::next(std::string& line, std::string& error) {
    // The unread text is buf_[start_, end); lines are taken from its front without moving the rest,
    // which moves only when more has to be read.
    while (true) {
        const auto pos = buf_.find('\n', scan_from_);
        if (pos != std::string::npos) {
            if (pos + 1 - start_ > max_) {
                error = "输入行超过 " + std::to_string(max_) + " 字节";
                return Status::Error;
            }
            line.assign(buf_, start_, pos - start_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            start_ = pos + 1;
            scan_from_ = start_;
            return Status::Line;
        }
        scan_from_ = buf_.size();
        if (buf_.size() - start_ >= max_) {
            error = "输入行超过 " + std::to_string(max_) + " 字节";
            return Status::Error;
        }
        if (eof_) {
            if (buf_.size() == start_) return Status::End;
            line.assign(buf_, start_, std::string::npos);
            buf_.clear();
            start_ = scan_from_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Status::Line;
        }
        if (start_ > 0) {
            buf_.erase(0, start_);
            scan_from_ -= start_;
            start_ = 0;
        }
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buf_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            eof_ = true;
        } else if (errno != EINTR) {
            error = std::string("read /dev/stdin: ") + std::strerror(errno);
            return Status::Error;
        }
    }
}

std::optional<std::string> OutputWriter::write_line_locked(const std::string& line) {
    if (failed_) return failed_;
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t w = ::write(fd_, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            failed_ = std::string("write /dev/stdout: ") + (w < 0 ? std::strerror(errno) : "short write");
            return failed_;
        }
        off += static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- answers

ResponseQueue::Push ResponseQueue::push(Response& r) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [this] { return closed_ || q_.size() < cap_; });
    if (closed_) return Push::Closed;
    if (q_.empty() && !writing_) {
        writing_ = true;
        return Push::WriteYourself;
    }
    q_.push_back(std::move(r));
    // While a line is being written, its writer's done_writing() hands over; waking the writer task
    // now would only make it find the output busy and sleep again.
    const bool wake = !writing_;
    lk.unlock();
    if (wake) ready_.notify_one();
    return Push::Queued;
}

std::optional<Response> ResponseQueue::pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [this] { return (!q_.empty() && !writing_) || (closed_ && q_.empty()); });
    if (q_.empty()) return std::nullopt;
    writing_ = true;
    Response r = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return r;
}

void ResponseQueue::done_writing() {
    std::unique_lock lk(mu_);
    writing_ = false;
    // The writer task has work only when answers are queued or the queue is closed; a request that
    // wrote its own answer to an empty queue wakes nobody.
    const bool wake = !q_.empty() || closed_;
    lk.unlock();
    if (wake) ready_.notify_one();
}

void ResponseQueue::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_.notify_all();
    not_full_.notify_all();
}

// ---------------------------------------------------------------- tasks

TaskRunner::TaskRunner(std::chrono::milliseconds idle_limit) : st_(std::make_shared<State>()) {
    st_->idle_limit = idle_limit;
}

namespace {

// A worker's stack: a task waits on locks and tools and builds one answer, which needs far less than
// the default 8 MB; a burst of waiting tasks then costs little.
constexpr std::size_t kWorkerStack = 512u << 10;

struct WorkerStart {
    std::function<void()> fn;
};

void* worker_main(void* p) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(p));
    try {
        start->fn();
    } catch (...) {
    }
    return nullptr;
}

// Starts `fn` on a detached thread with a small stack; false when no thread could be started.
bool start_worker(std::function<void()> fn) {
    auto start = std::make_unique<WorkerStart>(WorkerStart{std::move(fn)});
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, kWorkerStack);
    pthread_t t;
    const int rc = ::pthread_create(&t, &attr, worker_main, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    start.release();  // the thread owns it now
    return true;
}

}  // namespace

void TaskRunner::run(std::function<void()> task) {
    {
        std::lock_guard lk(st_->mu);
        if (st_->idle > st_->queue.size()) {
            st_->queue.push_back(std::move(task));
            st_->cv.notify_one();
            return;
        }
        ++st_->workers;
    }
    bool started = false;
    try {
        started = start_worker([st = st_, task] { work(st, task); });
    } catch (...) {
    }
    if (!started) {
        {
            std::lock_guard lk(st_->mu);
            --st_->workers;
        }
        task();  // no thread to be had: run it here rather than drop it
    }
}

void TaskRunner::work(std::shared_ptr<State> st, std::function<void()> first) {
    first();
    first = nullptr;
    std::unique_lock lk(st->mu);
    while (true) {
        ++st->idle;
        const bool got = st->cv.wait_for(lk, st->idle_limit, [&] { return !st->queue.empty(); });
        --st->idle;
        if (!got) {
            // The last worker of a burst to go gives the memory of the burst back to the system.
            const bool last = --st->workers == 0;
            lk.unlock();
            if (last) ::malloc_trim(0);
            return;
        }
        auto task = std::move(st->queue.front());
        st->queue.pop_front();
        lk.unlock();
        task();
        task = nullptr;
        lk.lock();
    }
}

// ---------------------------------------------------------------- daemon

Daemon::Daemon() : Daemon(DaemonOptions{}) {}

Daemon::Daemon(DaemonOptions o) : o_(std::move(o)), out_(o_.out_fd) {
    manager_ = o_.manager;
    if (manager_ && !o_.pool.manager) {
        auto m = manager_;
        o_.pool.manager = [m] { return m; };
    }
    pool_ = std::make_unique<ConnectionPool>(o_.pool);
    responses_ = std::make_unique<ResponseQueue>(o_.response_queue);
    service::Scanner::Options so;
    so.manager = manager_;
    scanner_ = std::make_unique<service::Scanner>(so);
    scanner_->SetScanTimeout(o_.scan_timeout);
    cache_ = std::make_unique<DeviceCache>(o_.cache);
    events_ = std::make_unique<platform::Channel<DeviceEvent>>(o_.event_queue);
}

Daemon::~Daemon() {
    {
        std::lock_guard lk(stop_mu_);
        stopWatch_ = true;
    }
    stop_cv_.notify_all();
    events_->close();
    responses_->close();
    if (writer_.joinable()) writer_.join();
    if (pusher_.joinable()) pusher_.join();
    if (monitor_.joinable()) monitor_.join();
    wg_.wait();
}

void Daemon::SetAPIToken(const std::string& token) {
    std::unique_lock lk(mu_);
    apiToken_ = token;
    scanner_->SetAPIToken(token);
}

void Daemon::EnableWatchMode() {
    std::unique_lock lk(mu_);
    watchEnabled_ = true;
}

std::string Daemon::api_token() const {
    std::shared_lock lk(mu_);
    return apiToken_;
}

std::expected<void, Error> Daemon::initialize() {
    std::unique_lock lk(mu_);
    if (initialized_) return {};
    auto r = manager_ ? manager_->Init() : mobiledevice::deviceManager().Init();
    if (!r) return std::unexpected(r.error());
    initialized_ = true;
    return {};
}

void Daemon::write_stderr(const std::string& text) { write_all_fd(o_.err_fd, text); }

void Daemon::queue(Response r) {
    if (responses_->push(r) == ResponseQueue::Push::WriteYourself) {
        writeResponse(std::move(r));
        responses_->done_writing();
    }
}

std::expected<void, std::string> Daemon::Start() {
    if (auto r = initialize(); !r) return std::unexpected("初始化守护进程失败: " + r.error().text());

    // Token: --token, then the environment, then the settings file.
    bool watch = false;
    {
        std::unique_lock lk(mu_);
        if (apiToken_.empty()) {
            if (auto env = platform::get_env("DEVPROBE_TOKEN"); env && !env->empty()) {
                apiToken_ = *env;
            } else {
                auto& cfg = config::GetConfig();
                (void)cfg.load();
                apiToken_ = cfg.default_token();
            }
            if (!apiToken_.empty()) scanner_->SetAPIToken(apiToken_);
        }
        watch = watchEnabled_;
    }

    writer_ = std::thread([this] { responseWriter(); });
    if (watch) {
        monitor_ = std::thread([this] { monitorDevices(); });
        pusher_ = std::thread([this] { eventPusher(); });
    }

    LineReader reader(o_.in_fd, o_.max_line);
    std::string line, read_error;
    while (true) {
        const auto st = reader.next(line, read_error);
        if (st == LineReader::Status::End) break;
        if (st == LineReader::Status::Error) return std::unexpected("读取输入失败: " + read_error);

        auto req = parse_request(line);
        if (!req) {
            queue(fail("", "解析请求失败: " + req.error()));
            continue;
        }
        if (!req->Token.empty()) {
            std::unique_lock lk(mu_);
            if (req->Token != apiToken_) {
                apiToken_ = req->Token;
                scanner_->SetAPIToken(apiToken_);
            }
        }
        const bool quit = req->Cmd == "quit";
        // ping, quit and a list the cache answers touch no phone and wait for nothing: answered here,
        // they cannot hold anything up and save the hand-over to a worker (a burst of them costs no
        // threads). Every other request runs as a task of its own.
        bool answered = false;
        if (quit || req->Cmd == "ping") {
            handleRequest(*req);
            answered = true;
        } else {
            try {
                answered = answerFromCache(*req);
            } catch (...) {
                answered = false;  // its task answers it
            }
        }
        if (!answered) {
            wg_.add();
            tasks_.run([this, r = std::move(*req)] {
                handleRequest(r);
                wg_.done();
            });
        }
        if (quit) break;
    }

    // Shut-down: every request answers, every queued line is written, the watch tasks stop.
    wg_.wait();
    responses_->close();
    {
        std::unique_lock lk(done_mu_);
        done_cv_.wait_for(lk, o_.drain_limit, [this] { return writer_done_; });
    }
    if (watch) {
        {
            std::lock_guard lk(stop_mu_);
            stopWatch_ = true;
        }
        stop_cv_.notify_all();
        events_->close();
        std::unique_lock lk(done_mu_);
        done_cv_.wait_for(lk, o_.drain_limit, [this] { return pusher_done_; });
    }
    // No line is left half-written.
    std::lock_guard lk(out_.lock());
    return {};
}

void Daemon::handleRequest(const Request& req) {
    try {
        if (req.Cmd == "list") {
            handleList(req);
        } else if (req.Cmd == "info" || req.Cmd == "battery" || req.Cmd == "storage") {
            handleDevice(req);
        } else if (req.Cmd == "ping") {
            handlePing(req);
        } else if (req.Cmd == "quit") {
            json::Value data = json::Value::object();
            data["message"] = "守护进程正在退出";
            queue(ok(req.ID, std::move(data)));
        } else {
            queue(fail(req.ID, "未知命令: " + req.Cmd));
        }
    } catch (const std::exception& e) {
        queue(fail(req.ID, std::string("内部错误: ") + e.what()));
    } catch (...) {
        queue(fail(req.ID, "内部错误"));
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

bool Daemon::answerFromCache(const Request& req) {
    if (req.Cmd != "list" || refresh_requested(req.Params)) return false;
    auto cached = cache_->Get();
    if (!cached) return false;
    queue(ok(req.ID, list_data(*cached, true)));
    return true;
}

void Daemon::handleList(const Request& req) {
    if (answerFromCache(req)) return;
    auto scan = scanner_->ScanDevices(service::Context::Background());
    if (!scan) {
        queue(fail(req.ID, scan.error().text()));
        return;
    }
    cache_->Set(*scan);
    queue(ok(req.ID, list_data(*scan, false)));
}

void Daemon::handleDevice(const Request& req) {
    std::string target = req.UDID;
    if (target.empty()) {
        auto scan = scanner_->ScanDevices(service::Context::Background());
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
    auto conn = pool_->Get(target, token);
    if (!conn) {
        queue(fail(req.ID, conn.error().text()));
        return;
    }
    const auto& c = **conn;
    json::Value data = json::Value::object();
    if (req.Cmd == "info") {
        data["deviceInfo"] = c.deviceInfo;
    } else if (req.Cmd == "battery") {
        data["batteryInfo"] = c.batteryInfo;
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

void Daemon::handlePing(const Request& req) {
    json::Value data = json::Value::object();
    data["status"] = "ok";
    data["version"] = "1.0.0";
    data["timestamp"] = static_cast<std::int64_t>(platform::unix_seconds_now());
    queue(ok(req.ID, std::move(data)));
}

void Daemon::writeResponse(Response r) {
    try {
        auto line = encode_line(r);
        std::lock_guard lk(out_.lock());
        if (!line) {
            write_stderr("写入响应失败: " + line.error() + "\n");
            return;
        }
        if (auto err = out_.write_line_locked(*line)) write_stderr("写入响应失败: " + *err + "\n");
    } catch (const std::exception& e) {
        write_stderr(std::string("写入响应失败: ") + e.what() + "\n");
    }
}

void Daemon::responseWriter() {
    while (auto r = responses_->pop()) {
        writeResponse(std::move(*r));
        responses_->done_writing();
    }
    std::lock_guard lk(done_mu_);
    writer_done_ = true;
    done_cv_.notify_all();
}

std::expected<void, std::string> run_daemon(const std::string& token, bool watch) {
    // Few allocator arenas: a burst of request threads then shares them instead of each keeping one.
    ::mallopt(M_ARENA_MAX, 2);
    // Lives until the process ends: its tasks may still run when Start returns.
    auto* d = new Daemon();
    if (!token.empty()) d->SetAPIToken(token);
    if (watch) d->EnableWatchMode();
    return d->Start();
}

}  // namespace devprobe::daemon
