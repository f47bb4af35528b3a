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
#include <string_view>
#include <vector>

#include "error.hpp"
#include "models/device.hpp"

namespace brindova {

// One diagnostic line to standard error (written whole, so lines of several threads do not mix).
void diag_line(std::string_view text);
// One line to standard output.
void out_line(std::string_view text);
// Elapsed time as "1.5s", "523.1009ms", "87µs", "12ns".
std::string format_duration(std::chrono::nanoseconds d);
// A fresh random version-4 UUID, 36 lower-case characters.
std::string new_request_id();

struct DaemonConfig {
    std::string tool_path;
    std::optional<std::string> token;  // placed in list and battery requests only
    bool watch = true;
};

// Waits of the client. The shipped values are fixed; tests (and the test-only harness) shorten them. A
// wait that runs out is reported with the wait itself, so each text below follows its limit.
struct DaemonLimits {
    std::chrono::milliseconds ping{3000};
    std::chrono::milliseconds list{15000};     // list_timeout_text
    std::chrono::milliseconds battery{30000};  // battery_timeout_text
    std::chrono::milliseconds startup_pause{1000};
};
DaemonLimits daemon_limits();
void set_daemon_limits(const DaemonLimits& limits);

// A wait in seconds as the time-out texts write it: "15秒", "0.3秒".
std::string wait_text(std::chrono::milliseconds wait);
// The Timeout texts of a list or battery request whose wait ran out; with the shipped limits
// "list 命令超时（15秒），设备可能已掉线" and "battery 命令超时（30秒），I/O 线程可能被阻塞".
std::string list_timeout_text(std::chrono::milliseconds wait);
std::string battery_timeout_text(std::chrono::milliseconds wait);

struct DeviceEvent {
    std::string eventType;
    std::string timestamp;
    ojson data;  // forwarded with its key order
};
ojson to_ojson(const DeviceEvent& e);
std::string write_device_event(const DeviceEvent& e);
// Reads an event object (key `event` or `eventType`, `timestamp`, `data`; all required).
ReadResult<DeviceEvent> read_device_event(const ojson& v);

// One line of the daemon's output as the client takes it: nothing (empty, not JSON-looking, or not a
// reply or event it can read), the exit signal, an unreadable JSON text (error: the reader's message with
// its position), an event, or a reply (id, success, data — null when absent —, error text).
struct DaemonLine {
    enum class Kind { Ignored, Exit, Unreadable, Event, Reply };
    Kind kind = Kind::Ignored;
    DeviceEvent event;
    std::string id;
    bool success = false;
    ojson data;
    std::string error;
};
DaemonLine classify_daemon_line(const std::string& line);

struct DaemonDeviceList {
    std::string timestamp;
    std::string version;  // "unknown" when the answer has none
    std::vector<Device> devices;
    std::size_t count = 0;
};

// The request line the client writes (compact, keys id, cmd, udid, token, params; absent keys left out),
// without the line feed.
std::string build_request_line(const std::string& id, const std::string& cmd, const std::optional<std::string>& udid,
                               const std::optional<std::string>& token, bool refresh);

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
