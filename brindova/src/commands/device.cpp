/*
 * Turns the device service's results into command answers and forwards daemon events to the page.
 * Each command body calls one service function and answers with its JSON writer's text. On failure
 * it answers with the error's display text, and with "null" when there is nothing to return. The
 * pump's emitter and started flag live in one mutex-guarded singleton. ensure_event_pump, reached
 * through start_daemon_watch, stores the newest emitter and starts the polling thread at most
 * once, and pump_main reads the emitter under that lock on each turn.
 */
#include "commands/device.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "models/device_event.hpp"
#include "services/diagnostics.hpp"
#include "commands/devprobe_config.hpp"
#include "services/device_service.hpp"

namespace brindova {

CommandOutcome cmd_detect_devices(const CommandArgs&) {
    auto r = detect_devices();
    if (!r) return std::unexpected(r.error().display());
    return write_detect_output(*r);
}

CommandOutcome cmd_detect_devices_with_refresh(const CommandArgs&) {
    auto r = detect_devices_with_refresh();
    if (!r) return std::unexpected(r.error().display());
    return write_detect_output(*r);
}

CommandOutcome cmd_get_device_battery(const CommandArgs& args) {
    auto udid = args.text("udid");
    if (!udid) return std::unexpected(udid.error());
    auto r = get_device_battery(*udid);
    if (!r) return std::unexpected(r.error().display());
    return write_device(*r);
}

CommandOutcome cmd_reset_daemon_client(const CommandArgs&) {
    reset_daemon_client();
    return std::string("null");
}

CommandOutcome cmd_start_daemon_watch(const CommandArgs&, const AppHandle& app) {
    auto r = start_daemon_watch();
    if (!r) return std::unexpected(r.error().display());
    // The pump starts only after the watch has started; app.events may be null, and then an
    // earlier emitter, if any, stays in use.
    ensure_event_pump(app.events);
    return std::string("null");
}

CommandOutcome cmd_get_device_event(const CommandArgs&) {
    auto r = get_device_event();
    if (!r) return std::unexpected(r.error().display());
    // Success with no event pending is answered as JSON null rather than as a failure.
    if (!*r) return std::string("null");
    return write_device_event(**r);
}

namespace {

struct Pump {
    std::mutex m;
    bool started = false;
    std::shared_ptr<EventEmitter> emitter;
};
Pump& pump() {
    static auto* p = new Pump;  // never destroyed: the pump thread runs until the process ends
    return *p;
}

void pump_main() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::shared_ptr<EventEmitter> em;
        {
            std::lock_guard lk(pump().m);
            // The emitter is copied under the lock and used after the lock is released, so a slow
            // emit never blocks ensure_event_pump.
            em = pump().emitter;
        }
        if (!em) continue;  // nobody to forward to yet: leave the events queued in the client
        auto r = get_device_event();
        if (!r) {
            diag_line("✗ [设备监听] 获取事件失败: " + r.error().display());
            continue;
        }
        if (!*r) continue;
        // A throwing emit is logged and the loop goes on; the event it carried is not fetched
        // again.
        try {
            em->emit("device-event", write_device_event(**r));
        } catch (const std::exception& e) {
            diag_line(std::string("✗ [设备监听] 推送事件失败: ") + e.what());
        } catch (...) {
            diag_line("✗ [设备监听] 推送事件失败: unknown error");
        }
    }
}

}  // namespace

void ensure_event_pump(std::shared_ptr<EventEmitter> emitter) {
    std::lock_guard lk(pump().m);
    // The emitter is replaced before the started check, so a later call with a new emitter takes
    // effect even though no second thread starts.
    if (emitter) pump().emitter = std::move(emitter);
    if (pump().started) return;
    try {
        std::thread(pump_main).detach();
        // started is set only after the thread launched; if creating it throws, started stays
        // false and the next call tries again.
        pump().started = true;
    } catch (const std::exception& e) {
        diag_line(std::string("✗ [设备监听] 启动事件转发失败: ") + e.what());
    }
}

void register_device_commands(std::vector<CommandDef>& table) {
    // Adapts a body that takes only the arguments to the table's two-argument form;
    // cmd_start_daemon_watch needs the AppHandle and is added as is.
    auto plain = [](CommandOutcome (*f)(const CommandArgs&)) {
        return [f](const CommandArgs& a, const AppHandle&) { return f(a); };
    };
    table.push_back({"detect_devices", false, plain(cmd_detect_devices)});
    table.push_back({"detect_devices_with_refresh", false, plain(cmd_detect_devices_with_refresh)});
    table.push_back({"get_device_battery", false, plain(cmd_get_device_battery)});
    table.push_back({"reset_daemon_client", false, plain(cmd_reset_daemon_client)});
    table.push_back({"start_daemon_watch", false, cmd_start_daemon_watch});
    table.push_back({"get_device_event", false, plain(cmd_get_device_event)});
    table.push_back({"auto_set_devprobe_host", false, plain(cmd_auto_set_devprobe_host)});
    table.push_back({"set_devprobe_host", false, plain(cmd_set_devprobe_host)});
    table.push_back({"set_devprobe_token", false, plain(cmd_set_devprobe_token)});
}

}  // namespace brindova
