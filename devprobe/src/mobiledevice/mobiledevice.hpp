#pragma once
// Device access through the libimobiledevice command-line programs: `Manager` (the set of connected
// phones) and `MobileDevice` (one phone), their real implementations that run `idevice_id`,
// `ideviceinfo` and `idevicediagnostics`, and the product-type → marketing-name table.
//
// Every program run has a deadline (10 s unless configured); past it the program's process group is
// killed and the run fails like any failed run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/errors.hpp"
#include "platform/concurrency.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "types/types.hpp"

namespace devprobe::mobiledevice {

// A dynamic value: 64-bit integer, double, text or boolean.
using DynValue = std::variant<std::int64_t, double, std::string, bool>;
// A map from text keys to dynamic values (sorted by key).
using DynMap = std::map<std::string, DynValue>;
using DiagnosticQueryResult = DynMap;

using DeviceStatus = int;
inline constexpr DeviceStatus DeviceStatusConnected = 1;
using DeviceEventCallback = std::function<void(const std::string& udid, DeviceStatus status)>;

template <class T>
using Result = std::expected<T, Error>;

// What bounds a listing that callers wait for. `deadline` answers the latest moment one of them still waits
// (none: no limit); it is asked before every attempt and pause, so a caller who joins later extends it.
// `cancel` ends the running attempt's program when nobody waits any longer.
struct ListingBounds {
    std::function<std::optional<std::chrono::steady_clock::time_point>()> deadline;
    std::shared_ptr<const platform::RunCancel> cancel;
};

// The failure of a listing that stopped because its callers' deadline came (or nobody waits any longer)
// before an attempt succeeded: a PhoneError of ErrorTypeTimeout with this message.
inline constexpr const char* kListingOutOfTime = "listing stopped at its callers' deadline";

// One phone.
class MobileDevice {
public:
    virtual ~MobileDevice() = default;

    virtual Result<void> Connect(const std::string& udid) = 0;
    virtual Result<void> Disconnect() = 0;
    virtual Result<std::string> ExportDeviceInfoAsJSON() = 0;
    virtual Result<std::string> GetActivationState() = 0;
    virtual Result<DynMap> GetBatteryInfo() = 0;
    virtual Result<std::string> GetBuildVersion() = 0;
    virtual Result<DeviceInfo> GetDeviceInfo() = 0;
    virtual Result<std::string> GetDeviceName() = 0;
    virtual Result<DynMap> GetDiskUsageInfo() = 0;
    virtual Result<std::map<std::string, std::string>> GetDomainInfo(const std::string& domain) = 0;
    virtual Result<std::string> GetECID() = 0;
    virtual Result<DynMap> GetGasGaugeInfo() = 0;
    virtual std::string GetIDLock() = 0;
    virtual Result<std::string> GetIMEI() = 0;
    virtual Result<std::string> GetIMEI2() = 0;
    virtual Result<std::string> GetMEID() = 0;
    virtual Result<std::string> GetMLBSerialNumber() = 0;
    virtual Result<std::string> GetModelNumber() = 0;
    virtual Result<std::string> GetProductType() = 0;
    virtual Result<std::string> GetProductVersion() = 0;
    virtual std::string GetSaleArea() = 0;
    virtual Result<std::string> GetSerialNumber() = 0;
    virtual DeviceStatus GetStatus() = 0;
    virtual std::string GetUDID() = 0;
    virtual Result<std::string> GetValueFromDomain(const std::string& domain, const std::string& key) = 0;
    virtual bool IsConnected() = 0;
    virtual Result<bool> IsPasscodeEnabled() = 0;
    virtual Result<DiagnosticQueryResult> QueryIORegistry(const std::string& entry) = 0;
    virtual Result<std::uint16_t> StartService(const std::string& name) = 0;
};

// The set of connected phones.
class Manager {
public:
    virtual ~Manager() = default;

    virtual void Cleanup() = 0;
    // Never fails for the real manager: the handle runs nothing until a value is read.
    virtual Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) = 0;
    virtual Result<std::vector<std::string>> GetDeviceList() = 0;
    // The listing within `bounds`: no attempt starts, and no pause is taken, that would end past its
    // deadline; a cancelled listing ends its running program. Default: GetDeviceList().
    virtual Result<std::vector<std::string>> GetDeviceListBounded(const ListingBounds& bounds) {
        (void)bounds;
        return GetDeviceList();
    }
    virtual Result<void> Init() = 0;
    virtual Result<void> SubscribeEvents(DeviceEventCallback cb) = 0;
    virtual Result<void> UnsubscribeEvents() = 0;
};

// The most a program's answer may hold; a longer one is a failed run.
inline constexpr std::size_t kMaxToolOutput = 1u << 20;

// How a libimobiledevice program is run: path lookup, time limit.
struct ToolRunner {
    // Per-run time limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Finds the program to run for a tool name; default: the assets folder, then PATH, then the name.
    std::function<std::string(const std::string&)> locate;
    // Variables added to the inherited environment of every run (tests point fakes at a scenario).
    std::vector<std::pair<std::string, std::string>> env_set;

    // Runs the tool (arguments as given, each one argument, never through a shell) and answers its
    // standard output. Fails when it cannot start, exits non-zero, is killed, or passes the earlier of
    // `timeout` and `deadline`. `exit_status`, when given, receives the status of a program that ended
    // by itself with a non-zero status, and 0 in every other case (a crash included: a signal, or on
    // Windows an exception or loader status, "exit status 0xC0000005 (access violation)"). A run that
    // `cancel` ends fails as one past its deadline.
    Result<std::string> run(const std::string& tool, const std::vector<std::string>& args,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                            int* exit_status = nullptr,
                            std::shared_ptr<const platform::RunCancel> cancel = nullptr) const;
};

// ---- the phone muxer
// The programs reach phones through the muxer daemon (usbmuxd). On a Linux desktop it runs only while a
// phone is plugged in: udev starts it and tells it to exit when the last phone is removed. Without it
// `idevice_id -l` fails (exit 255, "ERROR: Unable to retrieve device list!"), which then means "no phone", not a
// failure (MobileDevice.ListingWithoutMuxerFindsNoPhone, MobileDeviceNoMuxer.IsNoPhone).

inline constexpr const char* kMuxerAddressVariable = "USBMUXD_SOCKET_ADDRESS";
inline constexpr std::chrono::milliseconds kMuxerProbeTimeout{2000};

// Where the programs look for the muxer, given the value of USBMUXD_SOCKET_ADDRESS: "UNIX:<path>",
// "<host>:<port>" or "[<IPv6 address>]:<port>"; unset, empty or not of these forms: the system's default
// (platform::default_muxer_address()).
platform::SocketAddress muxer_address(const std::optional<std::string>& setting);

enum class MuxerState {
    Running,  // something accepts connections at its address
    Absent,   // its socket is absent or refuses connections
    Unknown,  // cannot tell (time-out, no permission, ...): taken as running
};
MuxerState probe_muxer(const platform::SocketAddress& address, std::chrono::milliseconds timeout = kMuxerProbeTimeout);
// The muxer at the address this process's environment names.
MuxerState probe_muxer();

// Ends every program run of this process before it exits: no new run starts afterwards (it fails at
// once), and the process group of every child is killed and the child reaped (waiting at most about
// `limit` for a child stuck in the kernel).
void stop_tool_runs(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The retry rule: attempt, then up to `retries` more attempts with pauses that start at `first_pause`
// and double. Each failed attempt is logged at debug level with its reason (a crash with its status); all
// failed → "操作在 %d 次重试后仍然失败", the fixed text, which keeps no reason. With `bounds`, no attempt
// starts and no pause is taken that would end at or past their deadline, nor once they are cancelled: the
// loop stops with kListingOutOfTime instead (the default pause then ends early on a cancellation).
Result<std::vector<std::string>> executeWithRetry(const std::function<Result<std::vector<std::string>>()>& attempt,
                                                  int retries, std::chrono::milliseconds first_pause,
                                                  const std::function<void(std::chrono::milliseconds)>& sleep,
                                                  const ListingBounds* bounds = nullptr);

// Splits `idevice_id -l` output into trimmed, non-empty UDIDs in order.
std::vector<std::string> parse_device_list(std::string_view out);

// Parses `ideviceinfo -u U` output into the identity map (first ':' splits; key and value trimmed;
// lines without ':' or starting with ':' skipped; later duplicates win).
std::map<std::string, std::string> parse_identity_output(std::string_view out);

// Activation-lock rule over an identity map ("有锁", "无锁", a raw value or "").
std::string id_lock_from_map(const std::map<std::string, std::string>& m);

class RealDevice : public MobileDevice {
public:
    RealDevice(std::string udid, std::shared_ptr<const ToolRunner> runner);

    Result<void> Connect(const std::string& udid) override;
    Result<void> Disconnect() override;
    Result<std::string> ExportDeviceInfoAsJSON() override;
    Result<std::string> GetActivationState() override;
    Result<DynMap> GetBatteryInfo() override;
    Result<std::string> GetBuildVersion() override;
    Result<DeviceInfo> GetDeviceInfo() override;
    Result<std::string> GetDeviceName() override;
    Result<DynMap> GetDiskUsageInfo() override;
    Result<std::map<std::string, std::string>> GetDomainInfo(const std::string& domain) override;
    Result<std::string> GetECID() override;
    Result<DynMap> GetGasGaugeInfo() override;
    std::string GetIDLock() override;
    Result<std::string> GetIMEI() override;
    Result<std::string> GetIMEI2() override;
    Result<std::string> GetMEID() override;
    Result<std::string> GetMLBSerialNumber() override;
    Result<std::string> GetModelNumber() override;
    Result<std::string> GetProductType() override;
    Result<std::string> GetProductVersion() override;
    std::string GetSaleArea() override;
    Result<std::string> GetSerialNumber() override;
    DeviceStatus GetStatus() override { return DeviceStatusConnected; }
    std::string GetUDID() override;
    Result<std::string> GetValueFromDomain(const std::string& domain, const std::string& key) override;
    bool IsConnected() override { return true; }
    Result<bool> IsPasscodeEnabled() override;
    Result<DiagnosticQueryResult> QueryIORegistry(const std::string& entry) override;
    Result<std::uint16_t> StartService(const std::string&) override { return std::uint16_t{0}; }

private:
    using Identity = std::map<std::string, std::string>;
    // One identity run of this handle: its result and the handle's generation when it started.
    struct Load {
        std::uint64_t generation = 0;
        Result<std::shared_ptr<const Identity>> result;
    };
    // The identity map of this handle: the kept one, the result of the run under way (for the reader that
    // runs it and for those that wait for it, also when the handle changed meanwhile), or a new run.
    Result<std::shared_ptr<const Identity>> loadDeviceInfoMap();
    // The identity run itself: the program's answer, kept for the handle unless it changed meanwhile.
    Load load_identity();
    Result<std::string> executeIdeviceCmd(const std::string& key);
    std::string executeIdeviceCmdNoError(const std::string& key);
    Result<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args) const;
    std::string udid_copy() const;

    std::shared_ptr<const ToolRunner> runner_;
    // The UDID has a lock of its own: reading it never waits for an identity run.
    mutable std::mutex udid_mu_;
    std::string udid_;
    // Guards info_, load_error_ and generation_; never held across the identity run.
    mutable std::mutex mu_;
    // The identity run: one at a time; readers of the handle that come while it runs take its result, so
    // one run serves them all.
    platform::SingleFlight<std::monostate, Load> loads_;
    // Counts Connect and Disconnect: a run that started before one of them answers its own readers (the
    // one that runs it included), but its result is not kept for the handle; readers that come after the
    // change wait for that run to end and then run the program again.
    std::uint64_t generation_ = 0;
    std::shared_ptr<const Identity> info_;
    // A failed identity run of this handle: the later reads of the handle fail with it at once (the
    // next handle runs the program again).
    std::optional<Error> load_error_;
};

class RealManager : public Manager {
public:
    struct Options {
        int retries = 3;
        std::chrono::milliseconds first_pause{100};
        std::chrono::milliseconds list_attempt_timeout{std::chrono::seconds(10)};
        std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
        std::shared_ptr<const ToolRunner> runner;              // default: 10 s per run, assets lookup
        // Asked after a listing run that ended with a failure status; default: probe_muxer().
        std::function<MuxerState()> muxer;
    };
    RealManager();
    explicit RealManager(Options opts);

    void Cleanup() override {}
    Result<std::shared_ptr<MobileDevice>> Connect(const std::string& udid) override;
    // `idevice_id -l` under the retry rule, each attempt bound to `d`. An attempt whose run ends with a
    // failure status while the muxer is absent has found no phone: the list is empty and no further
    // attempt is made. A run that crashed is a failure whatever the muxer's state.
    Result<std::vector<std::string>> GetDeviceList() override;
    Result<std::vector<std::string>> GetDeviceListWithTimeout(std::chrono::milliseconds d);
    // Each attempt's run ends at the earlier of the attempt limit and the bounds' deadline, or when they
    // are cancelled.
    Result<std::vector<std::string>> GetDeviceListBounded(const ListingBounds& bounds) override;
    Result<void> Init() override { return {}; }
    Result<void> SubscribeEvents(DeviceEventCallback) override { return {}; }
    Result<void> UnsubscribeEvents() override { return {}; }

private:
    Result<std::vector<std::string>> list(std::chrono::milliseconds d, const ListingBounds* bounds);
    Options opts_;
};

// The tool's one shared manager, made on first use and never destroyed (workers that outlive their
// callers may still use it while the process ends).
Manager& deviceManager();
// Replaces the shared manager (tests and benchmarks). Not for use while other threads read it.
void set_device_manager(std::shared_ptr<Manager> m);
std::shared_ptr<Manager> device_manager_ptr();

// Marketing name for a product type, or the product type itself when the table lacks it.
std::string getModelName(const std::string& productType);

}  // namespace devprobe::mobiledevice
