/*
 * Keeps one process-wide daemon client in a locked slot, with a separate availability flag, and
 * builds device detection and battery queries on them. Detection starts and pings a daemon when
 * the flag is false, stores it, then lists devices through the locked client. A failure that
 * restart_test matches resets the slot and retries once; any other failure falls back to
 * detect_devices_normal. Battery queries use the stored client and fall back to battery_one_shot.
 */
#include "services/device_service.hpp"

#include <chrono>

#include "services/daemon_client.hpp"
#include "services/devprobe_tool.hpp"
#include "services/diagnostics.hpp"

namespace brindova {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Slot {
    std::mutex m;
    std::unique_ptr<DaemonClient> client;
};
struct Flag {
    std::mutex m;
    bool available = false;
};
// Process-wide and never destroyed, so threads still running at exit never meet a destroyed lock.
Slot& DAEMON_CLIENT() {
    static auto* s = new Slot;
    return *s;
}
Flag& DAEMON_AVAILABLE() {
    static auto* f = new Flag;
    return *f;
}

bool read_available() {
    std::lock_guard lk(DAEMON_AVAILABLE().m);
    return DAEMON_AVAILABLE().available;
}
void write_available(bool v) {
    std::lock_guard lk(DAEMON_AVAILABLE().m);
    DAEMON_AVAILABLE().available = v;
}

// Stores `c` in the slot; the client it replaces is dropped while the lock is held (dropping never blocks).
void store_client(std::unique_ptr<DaemonClient> c) {
    std::unique_ptr<DaemonClient> old;
    std::lock_guard lk(DAEMON_CLIENT().m);
    old = std::move(DAEMON_CLIENT().client);
    DAEMON_CLIENT().client = std::move(c);
    old.reset();
}

std::string dur_since(SteadyClock::time_point t) { return format_duration(SteadyClock::now() - t); }

// Restarts on a Timeout, or when the display text contains one of the three phrases. For example,
// detection_pass's "守护进程不可用" qualifies, but its "守护进程 ping 失败" and "守护进程启动失败" do not.
bool restart_test(const AppError& e) {
    if (e.kind() == AppError::Kind::Timeout) return true;
    std::string d = e.display();
    return d.find("通道已断开") != std::string::npos || d.find("守护进程不可用") != std::string::npos ||
           d.find("JSON 解析错误") != std::string::npos;
}

// login_token is consulted each time a client is made, and a running daemon keeps the token it was
// started with.
DaemonConfig daemon_config() {
    DaemonConfig cfg;
    cfg.tool_path = get_devprobe_path();
    cfg.token = login_token();
    cfg.watch = true;
    return cfg;
}

// One detection pass: start a daemon when none is marked available, then ask the stored client.
Result<DetectOutput> detection_pass(bool refresh) {
    auto t0 = SteadyClock::now();
    (void)get_devprobe_path();
    diag_line(std::string(refresh ? "🚀 [性能] 守护进程检测开始（强制刷新），devprobe 路径获取耗时: "
                                  : "🚀 [性能] 守护进程检测开始，devprobe 路径获取耗时: ") +
              dur_since(t0));
    // The flag, not the slot, decides whether to start a daemon. While the flag is true, whatever
    // client is stored gets used.
    if (!read_available()) {
        auto t1 = SteadyClock::now();
        diag_line("🔧 [性能] 守护进程需要初始化...");
        DaemonConfig cfg = daemon_config();
        diag_line("⏱️  [性能] 开始启动守护进程...");
        auto t2 = SteadyClock::now();
        auto client = DaemonClient::create(std::move(cfg));
        if (!client) {
            diag_line("⚠ 无法启动守护进程: " + client.error().display() + "，回退到普通模式");
            return std::unexpected(AppError::command_failed("守护进程启动失败"));
        }
        diag_line("✅ [性能] 守护进程启动耗时: " + dur_since(t2));
        auto t3 = SteadyClock::now();
        auto pong = (*client)->ping();
        if (!pong) {
            diag_line("⚠ devprobe 守护进程 ping 失败: " + pong.error().display() + "，回退到普通模式");
            // Drops the new client, which closes its request queue.
            client->reset();
            return std::unexpected(AppError::command_failed("守护进程 ping 失败"));
        }
        if (!*pong) {
            client->reset();
            return std::unexpected(AppError::command_failed("守护进程不可用"));
        }
        diag_line("✅ [性能] 守护进程 ping 耗时: " + dur_since(t3));
        store_client(std::move(*client));
        write_available(true);
        diag_line("✅ [性能] 守护进程初始化总耗时: " + dur_since(t1));
    }
    // The slot lock is held across list_devices, so concurrent detections and battery queries wait
    // behind it for up to the list limit. reset_daemon_client takes the same lock and must not run
    // while a guard is held.
    auto guard = get_daemon_client();
    if (!guard) return std::unexpected(guard.error());
    if (!guard->get()) return std::unexpected(AppError::command_failed("守护进程客户端未初始化"));
    auto list = guard->get()->list_devices(refresh);
    guard->lock.unlock();
    if (!list) return std::unexpected(list.error());
    if (refresh) diag_line("🔄 [性能] 强制刷新设备列表完成");
    return DetectOutput{std::move(list->devices)};
}

Result<DetectOutput> detect(bool refresh) {
    // At most one restart per call. A second failure of any kind, or a first failure that
    // restart_test does not match, falls back to normal detection.
    bool restart_allowed = true;
    for (;;) {
        auto r = detection_pass(refresh);
        if (r) return r;
        const AppError& e = r.error();
        if (restart_allowed && restart_test(e)) {
            diag_line("⚠️  [守护进程] 检测到守护进程异常: " + e.display() + "，尝试重启...");
            diag_line("🔄 [守护进程] 重置守护进程客户端...");
            reset_daemon_client();
            diag_line("🔄 [守护进程] 重新尝试检测设备...");
            restart_allowed = false;
            continue;
        }
        diag_line("⚠️ 守护进程模式失败: " + e.display() + "，回退到普通模式");
        return detect_devices_normal();
    }
}

}  // namespace

Result<ClientGuard> get_daemon_client() {
    // std::mutex::lock either succeeds or throws std::system_error (for instance on a deadlock the library
    // detects); that is the lock that "cannot be taken".
    try {
        std::unique_lock lk(DAEMON_CLIENT().m);
        return ClientGuard{std::move(lk), &DAEMON_CLIENT().client};
    } catch (const std::system_error& e) {
        return std::unexpected(AppError::command_failed(std::string("获取守护进程锁失败: ") + e.what()));
    }
}

// Lock errors are swallowed, so reset always returns. The client is dropped inside the lock and
// the flag is cleared afterwards, so the next detection starts a new daemon.
void reset_daemon_client() {
    try {
        std::unique_ptr<DaemonClient> old;
        std::lock_guard lk(DAEMON_CLIENT().m);
        old = std::move(DAEMON_CLIENT().client);
        old.reset();
    } catch (const std::system_error&) {
    }
    try {
        write_available(false);
    } catch (const std::system_error&) {
    }
}

Result<DetectOutput> detect_devices() { return detect(false); }
Result<DetectOutput> detect_devices_with_refresh() { return detect(true); }

// A lock failure, an empty slot or a failed battery call all end in battery_one_shot. The slot
// lock is released first, so the one-shot query does not hold it.
Result<Device> get_device_battery(const std::string& udid) {
    auto guard = get_daemon_client();
    if (!guard) {
        diag_line("⚠️ 获取守护进程客户端失败: " + guard.error().display() + "，回退到普通模式");
    } else if (guard->get()) {
        auto r = guard->get()->get_battery(udid);
        if (r) return r;
        diag_line("⚠️ 守护进程获取电池信息失败: " + r.error().display() + "，回退到普通模式");
    }
    if (guard) guard->lock.unlock();
    return battery_one_shot(udid);
}

// Starts a client without a ping and without checking the flag. Any stored client is replaced.
Result<void> start_daemon_watch() {
    auto client = DaemonClient::create(daemon_config());
    if (!client) return std::unexpected(client.error());
    store_client(std::move(*client));
    write_available(true);
    return {};
}

// A lock failure and an empty slot both give no event rather than an error.
Result<std::optional<DeviceEvent>> get_device_event() {
    auto guard = get_daemon_client();
    if (!guard) {
        diag_line("⚠️ 获取守护进程客户端失败: " + guard.error().display());
        return std::optional<DeviceEvent>{};
    }
    if (!guard->get()) return std::optional<DeviceEvent>{};
    return guard->get()->try_recv_event();
}

bool daemon_available_for_testing() { return read_available(); }

}  // namespace brindova
