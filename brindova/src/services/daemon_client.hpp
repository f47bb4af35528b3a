#pragma once
// The desktop program's end of the devprobe daemon protocol: one `devprobe --daemon [--watch]` child,
// a reader thread (child stdout -> line queue) and an I/O thread (requests -> child stdin, lines ->
// replies and events), request ids (UUID v4), reply waits with per-command limits and the event queue.
// Threads own the shared state (never the client); destroying the client never blocks: it closes the
// request queue, the I/O thread closes the child's stdin and the daemon ends on its own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "models/device.hpp"
#include "models/device_event.hpp"
#include "services/daemon_limits.hpp"

namespace platform {
struct ExitStatus;
}

namespace brindova {

struct DaemonConfig {
    std::string tool_path;
    std::optional<std::string> token;  // placed in list and battery requests only
    bool watch = true;
};

struct DaemonDeviceList {
    std::string timestamp;
    std::string version;  // "unknown" when the answer has none
    std::vector<Device> devices;
    std::size_t count = 0;
};

// How the daemon's end reads in the client's diagnostics ("✗ [守护进程] 进程已退出: …"): "exit status: 3",
// "signal: 9 (SIGKILL)", and on Windows a system status in hex with its name, "exit status 0xC0000005
// (access violation)".
std::string daemon_exit_text(const platform::ExitStatus& status);

class DaemonClient {
public:
    // Starts the child and both threads, then pauses (limits.startup_pause).
    static Result<std::unique_ptr<DaemonClient>> create(DaemonConfig config, DaemonLimits limits = daemon_limits());
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    Result<bool> ping();
    Result<DaemonDeviceList> list_devices(bool force_refresh);
    Result<Device> get_battery(const std::optional<std::string>& udid);
    std::optional<DeviceEvent> try_recv_event();

    int child_pid() const { return pid_; }
    const DaemonConfig& config() const { return config_; }

    struct Shared;

private:
    DaemonClient() = default;
    DaemonConfig config_;
    DaemonLimits limits_;
    std::shared_ptr<Shared> shared_;
    int pid_ = -1;
};

}  // namespace brindova
