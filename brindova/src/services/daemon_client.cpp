#include "services/daemon_client.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "platform/concurrency.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace brindova {

namespace {

std::mutex& limits_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
DaemonLimits& limits_slot() {
    static auto* l = new DaemonLimits;
    return *l;
}

const char* kClosedSend = "sending on a closed channel";
const char* kClosedRecv = "channel is empty and sending half is closed";

std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.exited()) return "exit status: " + std::to_string(status.code);
    const std::string name = status.signal_name();
    return "signal: " + std::to_string(status.code) + (name.empty() ? std::string() : " (" + name + ")");
}

// "Broken pipe (os error 32)": the system's text and its code.
std::string os_error_text(const platform::IoError& e) {
    return e.message + " (os error " + std::to_string(e.code) + ")";
}

}  // namespace

void diag_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)platform::write_all(platform::Fd::standard_error(), line);
}

void out_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)platform::write_all(platform::Fd::standard_output(), line);
}

std::string format_duration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns < 0) ns = 0;
    auto fmt = [](long long whole, long long frac, int digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac > 0) {
            std::string f = std::to_string(frac);
            f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1'000'000'000) return fmt(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return fmt(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return fmt(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::string new_request_id() { return platform::new_uuid(); }

DaemonLimits daemon_limits() {
    std::lock_guard lk(limits_mutex());
    return limits_slot();
}

void set_daemon_limits(const DaemonLimits& limits) {
    std::lock_guard lk(limits_mutex());
    limits_slot() = limits;
}

ojson to_ojson(const DeviceEvent& e) {
    ojson o = ojson::object();
    o["eventType"] = e.eventType;
    o["timestamp"] = e.timestamp;
    o["data"] = e.data;
    return o;
}

std::string write_device_event(const DeviceEvent& e) { return dump_compact(to_ojson(e)); }

std::expected<DeviceEvent, std::string> read_device_event(const ojson& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct DeviceEvent"));
    if (auto k = duplicated_field(v, {"event", "eventType", "timestamp", "data"}))
        return std::unexpected("duplicate field `" + std::string(*k == "event" ? "eventType" : *k) + "`");
    DeviceEvent ev;
    bool type_seen = false, ts_seen = false, data_seen = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        if (k == "event" || k == "eventType") {
            if (type_seen) return std::unexpected("duplicate field `eventType`");
            if (!it.value().is_string()) return std::unexpected(invalid_type(it.value(), "a string"));
            ev.eventType = it.value().get<std::string>();
            type_seen = true;
        } else if (k == "timestamp") {
            if (!it.value().is_string()) return std::unexpected(invalid_type(it.value(), "a string"));
            ev.timestamp = it.value().get<std::string>();
            ts_seen = true;
        } else if (k == "data") {
            ev.data = strip_duplicate_marks(it.value());
            data_seen = true;
        }
    }
    if (!type_seen) return std::unexpected("missing field `eventType`");
    if (!ts_seen) return std::unexpected("missing field `timestamp`");
    if (!data_seen) return std::unexpected("missing field `data`");
    return ev;
}

std::string build_request_line(const std::string& id, const std::string& cmd, const std::optional<std::string>& udid,
                               const std::optional<std::string>& token, bool refresh) {
    ojson o = ojson::object();
    o["id"] = id;
    o["cmd"] = cmd;
    if (udid) o["udid"] = *udid;
    if (token) o["token"] = *token;
    if (refresh) o["params"] = ojson{{"refresh", true}};
    return dump_compact(o);
}

DaemonLine classify_daemon_line(const std::string& line) {
    DaemonLine out;
    if (line.empty()) return out;
    if (line == "EXIT") {
        out.kind = DaemonLine::Kind::Exit;
        return out;
    }
    if (line[0] != '{' && line[0] != '[') return out;
    auto parsed = parse_json_text(line);
    if (!parsed) {
        const AppError& e = parsed.error();
        out.kind = DaemonLine::Kind::Unreadable;
        out.error = e.text();
        if (e.line() > 0) out.error += " at line " + std::to_string(e.line()) + " column " + std::to_string(e.column());
        return out;
    }
    const ojson& v = parsed->value;
    if (!v.is_object()) return out;
    if (v.contains("event")) {
        auto ev = read_device_event(v);
        if (!ev) return out;
        out.kind = DaemonLine::Kind::Event;
        out.event = std::move(*ev);
        return out;
    }
    auto idit = v.find("id");
    if (idit == v.end() || !idit->is_string()) return out;
    if (duplicated_field(v, {"id", "success", "data", "error"})) return out;
    // DaemonResponse: id (text), success (flag) required; data any (null when absent); error text.
    auto sit = v.find("success");
    if (sit == v.end() || !sit->is_boolean()) return out;
    if (auto eit = v.find("error"); eit != v.end()) {
        if (!eit->is_string()) return out;
        out.error = eit->get<std::string>();
    }
    out.kind = DaemonLine::Kind::Reply;
    out.id = idit->get<std::string>();
    out.success = sit->get<bool>();
    if (auto dit = v.find("data"); dit != v.end()) out.data = *dit;
    return out;
}

// ------------------------------------------------------------------ shared state and threads

using ReplyValue = std::expected<ojson, AppError>;
using ReplyChannel = platform::Channel<ReplyValue>;

struct RequestItem {
    std::string id;
    std::string line;  // with its line feed
    std::shared_ptr<ReplyChannel> reply;
};

struct DaemonClient::Shared {
    platform::Channel<RequestItem> requests;      // many senders, the I/O thread receives
    platform::Channel<std::string> lines;         // reader thread -> I/O thread
    platform::Channel<DeviceEvent> events;        // I/O thread -> try_recv_event
    std::mutex event_lock;                        // guards the receiving end of `events`
};

namespace {

// Reader thread: one trimmed, non-empty line of the child's stdout after another onto the line queue.
void reader_main(std::shared_ptr<platform::Child> child, std::shared_ptr<DaemonClient::Shared> sh) {
    std::string buf;
    char chunk[8192];
    bool eof = false;
    auto finish = [&](bool send_exit, const std::string& why) {
        if (!why.empty()) diag_line(why);
        if (send_exit) sh->lines.send("EXIT");
    };
    for (;;) {
        if (auto st = child->try_wait()) {
            finish(true, "✗ [守护进程] 进程已退出: " + exit_status_text(*st));
            break;
        }
        // Read one line: everything up to and including the next line feed, or up to the end of output.
        std::size_t nl;
        while ((nl = buf.find('\n')) == std::string::npos && !eof) {
            auto n = child->read_some(chunk, sizeof chunk);
            if (!n) {
                finish(true, "✗ [守护进程] 读取 stdout 失败: " + os_error_text(n.error()));
                goto done;
            }
            if (*n == 0) eof = true;
            buf.append(chunk, *n);
        }
        std::string line;
        if (nl != std::string::npos) {
            line = buf.substr(0, nl + 1);
            buf.erase(0, nl + 1);
        } else {
            line.swap(buf);
        }
        if (line.empty()) {
            finish(true, "✗ [守护进程] stdout 已关闭");
            break;
        }
        if (!platform::utf8::is_valid(line)) {
            finish(true, "✗ [守护进程] 读取 stdout 失败: stream did not contain valid UTF-8");
            break;
        }
        std::string_view trimmed = platform::utf8::trim_unicode(line);
        if (trimmed.empty()) continue;
        if (!sh->lines.send(std::string(trimmed))) {
            diag_line("✗ [守护进程] stdout 通道已断开");
            break;
        }
    }
done:
    diag_line("✗ [守护进程] stdout 读取线程已退出");
    child->close_stdout();
}

void shutdown_io(std::shared_ptr<platform::Child>& child, DaemonClient::Shared& sh,
                 std::map<std::string, std::shared_ptr<ReplyChannel>>& pending) {
    out_line("✗ [守护进程] 命令处理线程已退出");
    // The hand-over closes before any waiting caller is woken: a request made after a failure always
    // fails at the hand-over, never queued behind it.
    sh.requests.close();
    while (auto item = sh.requests.try_recv()) item->reply->close();
    for (auto& [id, reply] : pending) reply->close();
    pending.clear();
    child->close_stdin();
    sh.lines.close();
    child.reset();
}

// Handles one line of the daemon's output.
void handle_line(const std::string& line, DaemonClient::Shared& sh,
                 std::map<std::string, std::shared_ptr<ReplyChannel>>& pending, bool& exit_now) {
    DaemonLine d = classify_daemon_line(line);
    switch (d.kind) {
        case DaemonLine::Kind::Ignored: return;
        case DaemonLine::Kind::Exit:
            diag_line("✗ [守护进程] 收到退出信号");
            exit_now = true;
            return;
        case DaemonLine::Kind::Unreadable: diag_line("[守护进程] JSON 解析失败: " + d.error); return;
        case DaemonLine::Kind::Event:
            diag_line("📱 [守护进程] 收到事件: " + d.event.eventType);
            sh.events.send(std::move(d.event));
            return;
        case DaemonLine::Kind::Reply: break;
    }
    auto p = pending.find(d.id);
    if (p == pending.end()) return;
    auto reply = std::move(p->second);
    pending.erase(p);
    if (d.success)
        reply->try_send(ReplyValue(std::move(d.data)));
    else
        reply->try_send(ReplyValue(std::unexpected(AppError::command_failed(std::move(d.error)))));
}

// I/O thread: at most one request and at most one output line per pass; a pass waits 100 ms for a request.
void io_main(std::shared_ptr<platform::Child> child, std::shared_ptr<DaemonClient::Shared> sh) {
    std::map<std::string, std::shared_ptr<ReplyChannel>> pending;
    for (;;) {
        auto item = sh->requests.recv_for(std::chrono::milliseconds(100));
        if (!item && sh->requests.closed()) {
            diag_line("✗ [守护进程] 命令通道已断开");
            break;
        }
        if (item) {
            if (auto w = child->write_all(item->line); !w) {
                const platform::IoError& err = w.error();
                std::string msg = os_error_text(err);
                diag_line("✗ [守护进程] 写入 stdin 失败: " + msg);
                AppError e = AppError::io(msg, "Os { code: " + std::to_string(err.code) + ", message: \"" +
                                                   err.message + "\" }");
                item->reply->try_send(ReplyValue(std::unexpected(std::move(e))));
                continue;
            }
            pending[item->id] = std::move(item->reply);
        }
        auto line = sh->lines.try_recv();
        if (!line) continue;
        bool exit_now = false;
        handle_line(*line, *sh, pending, exit_now);
        if (exit_now) break;
    }
    shutdown_io(child, *sh, pending);
}

}  // namespace

// ------------------------------------------------------------------ client

Result<std::unique_ptr<DaemonClient>> DaemonClient::create(DaemonConfig config, DaemonLimits limits) {
    platform::ProcessSpec spec;
    spec.program = config.tool_path;
    spec.args.push_back("--daemon");
    if (config.watch) spec.args.push_back("--watch");
    // The token travels only inside requests, never through the command line or the environment.
    spec.env_unset.push_back("DEVPROBE_TOKEN");
    platform::Child::Options opts;
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    opts.capture_stderr = false;
    std::string error;
    std::unique_ptr<platform::Child> raw = platform::Child::spawn(spec, opts, error);
    if (!raw) return std::unexpected(AppError::command_failed("启动守护进程失败: " + error));
    std::shared_ptr<platform::Child> child(std::move(raw));

    std::unique_ptr<DaemonClient> c(new DaemonClient);
    c->config_ = std::move(config);
    c->limits_ = limits;
    c->pid_ = child->pid();
    c->shared_ = std::make_shared<Shared>();
    try {
        std::thread(reader_main, child, c->shared_).detach();
        std::thread(io_main, child, c->shared_).detach();
    } catch (const std::exception& e) {
        // A thread that cannot start: close the request queue (ends an I/O thread that did start) and the
        // child's stdin so the daemon ends.
        c->shared_->requests.close();
        child->close_stdin();
        return std::unexpected(AppError::command_failed(std::string("启动守护进程失败: ") + e.what()));
    }
    child.reset();
    std::this_thread::sleep_for(limits.startup_pause);
    return c;
}

DaemonClient::~DaemonClient() {
    if (shared_) shared_->requests.close();
}

namespace {
struct SendOutcome {
    bool queued;
    std::shared_ptr<ReplyChannel> reply;
};
SendOutcome send_request(DaemonClient::Shared& sh, const std::string& line, const std::string& id) {
    auto reply = std::make_shared<ReplyChannel>(1);
    bool ok = sh.requests.send(RequestItem{id, line + "\n", reply});
    return {ok, reply};
}
enum class WaitEnd { Value, Closed, TimedOut };
WaitEnd wait_reply(ReplyChannel& ch, std::chrono::milliseconds limit, std::optional<ReplyValue>& out) {
    out = ch.recv_for(limit);
    if (out) return WaitEnd::Value;
    return ch.closed() ? WaitEnd::Closed : WaitEnd::TimedOut;
}
}  // namespace

Result<bool> DaemonClient::ping() {
    std::string id = new_request_id();
    auto s = send_request(*shared_, build_request_line(id, "ping", std::nullopt, std::nullopt, false), id);
    if (!s.queued) return std::unexpected(AppError::command_failed(std::string("发送 ping 命令失败: ") + kClosedSend));
    std::optional<ReplyValue> r;
    switch (wait_reply(*s.reply, limits_.ping, r)) {
        case WaitEnd::TimedOut: diag_line("✗ 守护进程 ping 超时"); return false;
        case WaitEnd::Closed: diag_line("✗ 守护进程响应通道已断开"); return false;
        case WaitEnd::Value: break;
    }
    if (!*r) {
        diag_line("✗ 守护进程 ping 失败: " + r->error().debug());
        return false;
    }
    return true;
}

Result<DaemonDeviceList> DaemonClient::list_devices(bool force_refresh) {
    auto start = std::chrono::steady_clock::now();
    diag_line(std::string("📋 [性能] 开始 list_devices (force_refresh=") + (force_refresh ? "true" : "false") + ")...");
    std::string id = new_request_id();
    auto s = send_request(*shared_, build_request_line(id, "list", std::nullopt, config_.token, force_refresh), id);
    if (!s.queued) return std::unexpected(AppError::command_failed(std::string("发送 list 命令失败: ") + kClosedSend));
    diag_line("⏱️  [性能] list 命令已发送，等待响应...");
    std::optional<ReplyValue> r;
    switch (wait_reply(*s.reply, limits_.list, r)) {
        case WaitEnd::Closed:
            diag_line("⚠️  [守护进程] 通道已断开，守护进程可能已崩溃");
            return std::unexpected(AppError::command_failed("守护进程响应通道已断开"));
        case WaitEnd::TimedOut:
            diag_line("⚠️  [性能] list 命令超时（15秒），设备可能已掉线或守护进程已崩溃");
            return std::unexpected(AppError::timeout("list 命令超时（15秒），设备可能已掉线"));
        case WaitEnd::Value: break;
    }
    if (!*r) return std::unexpected(AppError::command_failed("list 命令失败: " + r->error().debug()));
    diag_line("✅ [性能] list 响应接收耗时: " + format_duration(std::chrono::steady_clock::now() - start));

    const ojson& v = **r;
    auto fail = [&](std::string msg) -> Result<DaemonDeviceList> {
        diag_line("✗ [守护进程] JSON 解析失败: " + msg);
        return std::unexpected(AppError::json(std::move(msg)));
    };
    if (!v.is_object()) return fail(invalid_type(v, "struct DaemonDeviceListRaw"));
    if (auto k = duplicated_field(v, {"timestamp", "version", "devices", "count"}))
        return fail("duplicate field `" + *k + "`");
    DaemonDeviceList out;
    bool ts = false, devs = false, count = false;
    std::vector<DeviceInfo> listed;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const ojson& x = it.value();
        if (k == "timestamp") {
            if (!x.is_string()) return fail(invalid_type(x, "a string"));
            out.timestamp = x.get<std::string>();
            ts = true;
        } else if (k == "version") {
            if (x.is_null()) continue;
            if (!x.is_string()) return fail(invalid_type(x, "a string"));
            out.version = x.get<std::string>();
        } else if (k == "devices") {
            if (!x.is_array()) return fail(invalid_type(x, "a sequence"));
            for (const auto& e : x) {
                auto d = read_device_info(e, "struct DaemonDeviceInfo");
                if (!d) return fail(d.error());
                listed.push_back(std::move(*d));
            }
            devs = true;
        } else if (k == "count") {
            if (!x.is_number_unsigned()) return fail(invalid_type(x, "u64"));
            count = true;
        }
    }
    if (!ts) return fail("missing field `timestamp`");
    if (!devs) return fail("missing field `devices`");
    if (!count) return fail("missing field `count`");
    if (out.version.empty() && !v.contains("version")) out.version = "unknown";
    if (v.contains("version") && v["version"].is_null()) out.version = "unknown";
    out.devices = devices_from_listed(std::move(listed));
    out.count = out.devices.size();
    diag_line("✅ [性能] list_devices 总耗时: " + format_duration(std::chrono::steady_clock::now() - start));
    return out;
}

Result<Device> DaemonClient::get_battery(const std::optional<std::string>& udid) {
    std::string id = new_request_id();
    auto s = send_request(*shared_, build_request_line(id, "battery", udid, config_.token, false), id);
    if (!s.queued)
        return std::unexpected(AppError::command_failed(std::string("发送 battery 命令失败: ") + kClosedSend));
    std::optional<ReplyValue> r;
    switch (wait_reply(*s.reply, limits_.battery, r)) {
        case WaitEnd::Closed:
            return std::unexpected(AppError::command_failed(std::string("接收 battery 响应失败: ") + kClosedRecv));
        case WaitEnd::TimedOut:
            return std::unexpected(AppError::timeout("battery 命令超时（30秒），I/O 线程可能被阻塞"));
        case WaitEnd::Value: break;
    }
    if (!*r) return std::unexpected(AppError::command_failed("battery 命令失败: " + r->error().debug()));
    const ojson& v = **r;
    auto fail = [&](std::string msg) -> Result<Device> {
        diag_line("✗ [守护进程] battery JSON 解析失败: " + msg);
        return std::unexpected(AppError::json(std::move(msg)));
    };
    if (!v.is_object()) return fail(invalid_type(v, "struct DaemonBatteryResponseRaw"));
    if (auto k = duplicated_field(v, {"timestamp", "deviceInfo", "batteryInfo"}))
        return fail("duplicate field `" + *k + "`");
    Device d;
    bool ts = false, di = false, bi = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        if (k == "timestamp") {
            if (!it.value().is_string()) return fail(invalid_type(it.value(), "a string"));
            ts = true;
        } else if (k == "deviceInfo") {
            auto x = read_device_info(it.value());
            if (!x) return fail(x.error());
            d.deviceInfo = std::move(*x);
            di = true;
        } else if (k == "batteryInfo") {
            auto x = read_battery_info(it.value());
            if (!x) return fail(x.error());
            d.batteryInfo = std::move(*x);
            bi = true;
        }
    }
    if (!ts) return fail("missing field `timestamp`");
    if (!di) return fail("missing field `deviceInfo`");
    if (!bi) return fail("missing field `batteryInfo`");
    return d;
}

std::optional<DeviceEvent> DaemonClient::try_recv_event() {
    std::lock_guard lk(shared_->event_lock);
    return shared_->events.try_recv();
}

}  // namespace brindova
