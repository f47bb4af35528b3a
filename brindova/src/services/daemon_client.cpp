/*
 * Runs the devprobe daemon as a child process and talks to it in lines. A caller queues a request
 * item holding an id, a JSON line and a one-slot reply channel. The I/O thread writes the line to
 * the child's stdin and files the reply channel under its id, while the reader thread turns the
 * child's stdout into trimmed lines on the line channel. The I/O thread classifies each line,
 * handing replies to the waiting caller and events to the event channel. When the child exits or
 * stdout fails, the reader sends "EXIT", the I/O thread stops, and shutdown_io closes every
 * channel so that all waiters wake as Closed.
 */
#include "services/daemon_client.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "json/json_record.hpp"
#include "platform/concurrency.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "services/daemon_lines.hpp"
#include "services/diagnostics.hpp"
#include "services/request_id.hpp"
#include "services/timeout_texts.hpp"

namespace brindova {

// A plain exit reads "exit status: 3". Anything that did not exit is read as a signal, and the
// signal's name is added in parentheses only when signal_name gives one.
std::string daemon_exit_text(const platform::ExitStatus& status) {
    // A system status (an unhandled exception or a loader failure on Windows) reads in hex with its name.
    if (status.exited() && status.crashed()) return status.description();
    if (status.exited()) return "exit status: " + std::to_string(status.code);
    const std::string name = status.signal_name();
    return "signal: " + std::to_string(status.code) + (name.empty() ? std::string() : " (" + name + ")");
}

namespace {

// The tails of the commands' failure texts: kClosedSend when the request queue no longer accepts
// items, kClosedRecv when a battery reply channel closes without a value.
const char* kClosedSend = "sending on a closed channel";
const char* kClosedRecv = "channel is empty and sending half is closed";

// "Broken pipe (os error 32)": the system's text and its code.
std::string os_error_text(const platform::IoError& e) {
    return e.message + " (os error " + std::to_string(e.code) + ")";
}

using namespace record_tables;

// The records of the daemon's lines, as the client reads them.
struct DaemonDeviceListRaw {
    std::string timestamp;
    std::optional<std::string> version;  // none when absent or null
    std::vector<DeviceInfo> devices;
    std::uint64_t count = 0;  // checked, not used: the list's own length counts
};

struct DaemonBatteryResponseRaw {
    std::string timestamp;
    DeviceInfo deviceInfo;
    BatteryInfo batteryInfo;
};

// Built on first use and never freed, so the table outlives any thread still reading it at exit.
// The version key may be missing or null, the other three are required, and each device is read as
// a DaemonDeviceInfo record.
const Fields<DaemonDeviceListRaw>& device_list_fields() {
    using R = DaemonDeviceListRaw;
    static const auto* f = new Fields<R>{
        {"timestamp", &R::timestamp, jr::text},
        {"version", &R::version, jr::nullable(jr::text), Optional},
        {"devices", &R::devices,
         jr::list_of([](const ojson& x) { return read_device_info(x, "struct DaemonDeviceInfo"); })},
        {"count", &R::count, jr::u64},
    };
    return *f;
}

// Built the same way as device_list_fields. All three keys are required, and the device info is
// read with the one-argument read_device_info.
const Fields<DaemonBatteryResponseRaw>& battery_response_fields() {
    using R = DaemonBatteryResponseRaw;
    static const auto* f = new Fields<R>{
        {"timestamp", &R::timestamp, jr::text},
        {"deviceInfo", &R::deviceInfo, [](const ojson& x) { return read_device_info(x); }},
        {"batteryInfo", &R::batteryInfo, read_battery_info},
    };
    return *f;
}

}  // namespace

// ------------------------------------------------------------------ shared state and threads

using ReplyValue = std::expected<ojson, AppError>;
using ReplyChannel = platform::Channel<ReplyValue>;

// One queued request. The I/O thread files `reply` under `id` once `line` has been written, and
// the waiting caller holds the other end of `reply`.
struct RequestItem {
    std::string id;
    std::string line;  // with its line feed
    std::shared_ptr<ReplyChannel> reply;
};

// The client and both threads hold this through shared_ptr, so it lives until the last of them
// lets go. event_lock lets try_recv_event be called from several threads on the single receiving
// end of `events`.
struct DaemonClient::Shared {
    platform::Channel<RequestItem> requests;  // many senders, the I/O thread receives
    platform::Channel<std::string> lines;     // reader thread -> I/O thread
    platform::Channel<DeviceEvent> events;    // I/O thread -> try_recv_event
    std::mutex event_lock;                    // guards the receiving end of `events`
};

namespace {

// Reader thread: one trimmed, non-empty line of the child's stdout after another onto the line queue.
void reader_main(std::shared_ptr<platform::Child> child, std::shared_ptr<DaemonClient::Shared> sh) {
    std::string buf;
    char chunk[8192];
    bool eof = false;
    // Logs the reason and, when asked, puts "EXIT" on the line queue so that the I/O thread stops
    // as if the daemon had sent it. Every failure path below passes true.
    auto finish = [&](bool send_exit, const std::string& why) {
        if (!why.empty()) diag_line(why);
        if (send_exit) sh->lines.send("EXIT");
    };
    for (;;) {
        // Checked before each line. Once the child has exited, output still in `buf` or in the
        // pipe is not forwarded, and the I/O thread is told to stop.
        if (auto st = child->try_wait()) {
            finish(true, "✗ [守护进程] 进程已退出: " + daemon_exit_text(*st));
            break;
        }
        // Read one line: everything up to and including the next line feed, or up to the end of output.
        std::size_t nl;
        // Reads chunks of up to 8192 bytes until a line feed is buffered or a read returns 0
        // bytes. A read error jumps to done after sending "EXIT".
        while ((nl = buf.find('\n')) == std::string::npos && !eof) {
            auto n = child->read_some(chunk, sizeof chunk);
            if (!n) {
                finish(true, "✗ [守护进程] 读取 stdout 失败: " + os_error_text(n.error()));
                goto done;
            }
            // A zero-byte read marks the end of output. Whatever remains in the buffer, even
            // without a line feed, becomes the last line.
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
        // Empty only when output has ended with nothing buffered, because a found line always
        // holds at least its line feed.
        if (line.empty()) {
            finish(true, "✗ [守护进程] stdout 已关闭");
            break;
        }
        // The check covers the whole line, so one invalid byte stops the reader instead of
        // skipping that line.
        if (!platform::utf8::is_valid(line)) {
            finish(true, "✗ [守护进程] 读取 stdout 失败: stream did not contain valid UTF-8");
            break;
        }
        std::string_view trimmed = platform::utf8::trim_unicode(line);
        // Whitespace-only lines, including a bare line feed, never reach the I/O thread.
        if (trimmed.empty()) continue;
        // A failed send means the line queue is closed, which shutdown_io does. The reader then
        // ends without sending "EXIT".
        if (!sh->lines.send(std::string(trimmed))) {
            diag_line("✗ [守护进程] stdout 通道已断开");
            break;
        }
    }
done:
    diag_line("✗ [守护进程] stdout 读取线程已退出");
    // Every way out of the loop reaches this point, including the goto from a read error, so
    // stdout is closed on all of them.
    child->close_stdout();
}

void shutdown_io(std::shared_ptr<platform::Child>& child, DaemonClient::Shared& sh,
                 std::map<std::string, std::shared_ptr<ReplyChannel>>& pending) {
    // The hand-over closes before any waiting caller is woken: a request made after a failure always
    // fails at the hand-over, never queued behind it. The line says so once it holds.
    sh.requests.close();
    out_line("✗ [守护进程] 命令处理线程已退出");
    while (auto item = sh.requests.try_recv()) item->reply->close();
    // Requests that were written but not yet answered are woken the same way.
    for (auto& [id, reply] : pending) reply->close();
    pending.clear();
    // Closing stdin lets the daemon see the end of its input. Closing the line queue makes the
    // reader's next send fail, so the reader stops too.
    child->close_stdin();
    sh.lines.close();
    // Drops this thread's hold on the child. The reader thread keeps its own hold until it
    // returns.
    child.reset();
}

// Handles one line of the daemon's output.
void handle_line(const std::string& line, DaemonClient::Shared& sh,
                 std::map<std::string, std::shared_ptr<ReplyChannel>>& pending, bool& exit_now) {
    DaemonLine d = classify_daemon_line(line);
    switch (d.kind) {
        case DaemonLine::Kind::Ignored:
            return;
        // "EXIT" comes either from the daemon itself or from the reader thread after the child
        // exits or stdout ends or fails. In every case the I/O loop stops.
        case DaemonLine::Kind::Exit:
            diag_line("✗ [守护进程] 收到退出信号");
            exit_now = true;
            return;
        case DaemonLine::Kind::Unreadable:
            diag_line("[守护进程] JSON 解析失败: " + d.error);
            return;
        case DaemonLine::Kind::Event:
            diag_line("📱 [守护进程] 收到事件: " + d.event.eventType);
            sh.events.send(std::move(d.event));
            return;
        case DaemonLine::Kind::Reply:
            break;
    }
    // A reply whose id has no waiter, because it is unknown or already answered, is dropped.
    auto p = pending.find(d.id);
    if (p == pending.end()) return;
    // The entry is removed before the value is sent, so a second reply with the same id is
    // ignored. try_send is used because the caller may already have stopped waiting.
    auto reply = std::move(p->second);
    pending.erase(p);
    if (d.success)
        reply->try_send(ReplyValue(std::move(d.data)));
    else
        reply->try_send(ReplyValue(std::unexpected(AppError::command_failed(std::move(d.error)))));
}

// I/O thread: at most one request and at most one output line per pass; a pass waits 100 ms for a request.
void io_main(std::shared_ptr<platform::Child> child, std::shared_ptr<DaemonClient::Shared> sh) {
    // Maps the ids of written but unanswered requests to their reply channels. Only this thread
    // touches it.
    std::map<std::string, std::shared_ptr<ReplyChannel>> pending;
    for (;;) {
        // The 100 ms wait is the only wait in a pass. With no requests arriving, a pass still
        // handles one line at least every 100 ms; with a steady stream of requests, lines are
        // still taken one per pass.
        auto item = sh->requests.recv_for(std::chrono::milliseconds(100));
        // The loop ends only once the queue is closed and empty. The client's destructor closes
        // it, and so does create when a thread fails to start.
        if (!item && sh->requests.closed()) {
            diag_line("✗ [守护进程] 命令通道已断开");
            break;
        }
        if (item) {
            // A failed write answers that caller at once with an Io error that carries the system
            // text and an "Os { code, message }" form. The request is not filed as pending, and
            // `continue` also skips line handling for this pass.
            if (auto w = child->write_all(item->line); !w) {
                const platform::IoError& err = w.error();
                std::string msg = os_error_text(err);
                diag_line("✗ [守护进程] 写入 stdin 失败: " + msg);
                AppError e = AppError::io(
                    msg, "Os { code: " + std::to_string(err.code) + ", message: \"" + err.message + "\" }");
                item->reply->try_send(ReplyValue(std::unexpected(std::move(e))));
                continue;
            }
            // Filed only after the write succeeded, so every pending entry was actually sent. A
            // repeated id would replace the earlier waiter.
            pending[item->id] = std::move(item->reply);
        }
        auto line = sh->lines.try_recv();
        if (!line) continue;
        bool exit_now = false;
        handle_line(*line, *sh, pending, exit_now);
        if (exit_now) break;
    }
    // Reached both on "EXIT" and on a closed request queue.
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
    // spawn signals failure with a null pointer and fills `error`.
    std::unique_ptr<platform::Child> raw = platform::Child::spawn(spec, opts, error);
    if (!raw) return std::unexpected(AppError::command_failed("启动守护进程失败: " + error));
    std::shared_ptr<platform::Child> child(std::move(raw));

    std::unique_ptr<DaemonClient> c(new DaemonClient);
    c->config_ = std::move(config);
    c->limits_ = limits;
    c->pid_ = child->pid();
    c->shared_ = std::make_shared<Shared>();
    try {
        // Both threads are detached, and each keeps its own shared_ptr to the child and to Shared,
        // so they can outlive the client.
        std::thread(reader_main, child, c->shared_).detach();
        std::thread(io_main, child, c->shared_).detach();
    } catch (const std::exception& e) {
        // A thread that cannot start: close the request queue (ends an I/O thread that did start) and the
        // child's stdin so the daemon ends.
        c->shared_->requests.close();
        child->close_stdin();
        return std::unexpected(AppError::command_failed(std::string("启动守护进程失败: ") + e.what()));
    }
    // After this, the child is owned only by the two threads.
    child.reset();
    // The pause comes after both threads are running, so create always takes at least
    // startup_pause before the first request can be sent.
    std::this_thread::sleep_for(limits.startup_pause);
    return c;
}

// Closing the request queue is all the destructor does. The I/O thread notices within one 100 ms
// pass and runs shutdown_io, and nothing here waits for that.
DaemonClient::~DaemonClient() {
    if (shared_) shared_->requests.close();
}

namespace {
struct SendOutcome {
    bool queued;
    std::shared_ptr<ReplyChannel> reply;
};
// The reply channel holds one value. `queued` is false once the request queue is closed. The line
// feed is added here because build_request_line returns the line without it.
SendOutcome send_request(DaemonClient::Shared& sh, const std::string& line, const std::string& id) {
    auto reply = std::make_shared<ReplyChannel>(1);
    bool ok = sh.requests.send(RequestItem{id, line + "\n", reply});
    return {ok, reply};
}
enum class WaitEnd { Value, Closed, TimedOut };
// No value on a closed channel means shutdown woke the wait, which gives Closed; no value on an
// open channel gives TimedOut. A reply that arrives after a timeout goes into the abandoned
// channel, and no one reads it.
WaitEnd wait_reply(ReplyChannel& ch, std::chrono::milliseconds limit, std::optional<ReplyValue>& out) {
    out = ch.recv_for(limit);
    if (out) return WaitEnd::Value;
    return ch.closed() ? WaitEnd::Closed : WaitEnd::TimedOut;
}
}  // namespace

// A timeout, a closed channel or a failed reply each give false after a log line, not an error.
// Only a closed request queue gives an error. No token is sent with ping.
Result<bool> DaemonClient::ping() {
    std::string id = new_request_id();
    auto s = send_request(*shared_, build_request_line(id, "ping", std::nullopt, std::nullopt, false), id);
    if (!s.queued) return std::unexpected(AppError::command_failed(std::string("发送 ping 命令失败: ") + kClosedSend));
    std::optional<ReplyValue> r;
    switch (wait_reply(*s.reply, limits_.ping, r)) {
        case WaitEnd::TimedOut:
            diag_line("✗ 守护进程 ping 超时");
            return false;
        case WaitEnd::Closed:
            diag_line("✗ 守护进程响应通道已断开");
            return false;
        case WaitEnd::Value:
            break;
    }
    if (!*r) {
        diag_line("✗ 守护进程 ping 失败: " + r->error().debug());
        return false;
    }
    return true;
}

// Sends list with the token and the refresh flag. A closed reply channel and a timeout produce
// texts that restart_test in the device service matches ("通道已断开", Timeout kind), so detection then
// restarts the daemon.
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
            diag_line("⚠️  [性能] " + list_timeout_text(limits_.list) + "或守护进程已崩溃");
            return std::unexpected(AppError::timeout(list_timeout_text(limits_.list)));
        case WaitEnd::Value:
            break;
    }
    if (!*r) return std::unexpected(AppError::command_failed("list 命令失败: " + r->error().debug()));
    diag_line("✅ [性能] list 响应接收耗时: " + format_duration(std::chrono::steady_clock::now() - start));

    // The reply data must read as DaemonDeviceListRaw; if it does not, the result is a Json error
    // carrying the reader's message.
    auto raw = jr::read_record(**r, "struct DaemonDeviceListRaw", device_list_fields());
    if (!raw) {
        diag_line("✗ [守护进程] JSON 解析失败: " + raw.error().message);
        return std::unexpected(AppError::json(std::move(raw.error().message)));
    }
    DaemonDeviceList out;
    out.timestamp = std::move(raw->timestamp);
    out.version = raw->version ? std::move(*raw->version) : "unknown";
    out.devices = devices_from_listed(std::move(raw->devices));
    // count is the length of the converted list. The daemon's own count is only checked for its
    // type.
    out.count = out.devices.size();
    diag_line("✅ [性能] list_devices 总耗时: " + format_duration(std::chrono::steady_clock::now() - start));
    return out;
}

// With no udid, the request line has no udid key. Unlike list_devices, a closed channel here gives
// the kClosedRecv text, and a timeout is not logged.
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
            return std::unexpected(AppError::timeout(battery_timeout_text(limits_.battery)));
        case WaitEnd::Value:
            break;
    }
    if (!*r) return std::unexpected(AppError::command_failed("battery 命令失败: " + r->error().debug()));
    auto raw = jr::read_record(**r, "struct DaemonBatteryResponseRaw", battery_response_fields());
    if (!raw) {
        diag_line("✗ [守护进程] battery JSON 解析失败: " + raw.error().message);
        return std::unexpected(AppError::json(std::move(raw.error().message)));
    }
    // The Device is formed from the answer's deviceInfo and batteryInfo. The answer's timestamp is
    // read but not kept.
    return Device{std::move(raw->deviceInfo), std::move(raw->batteryInfo)};
}

// Never waits: returns none when no event is queued.
std::optional<DeviceEvent> DaemonClient::try_recv_event() {
    std::lock_guard lk(shared_->event_lock);
    return shared_->events.try_recv();
}

}  // namespace brindova
