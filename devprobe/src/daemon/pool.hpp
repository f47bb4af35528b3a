#pragma once
// The daemon's connection pool: one device handle per phone, kept while it is used, with the phone's
// identity and battery as its warm-up read them, served to `info` and `battery`.
// - Connections: the warm-up reads the identity and the battery on the new handle at the same time. A
//   connection idle for the limit is replaced at its next use and removed by the cleanup task, which
//   neither waits for nor removes a warm-up under way (WarmUpOnceAndServeCopies,
//   CleanupRemovesIdleConnections, CleanupTaskRunsOnItsInterval, WarmUpRunsOutsideThePoolLock).
// - Warm-up once per phone: it runs outside the pool's lock in the request that found no connection, so a
//   phone whose reads hang holds up only the requests for that phone; those that come meanwhile, whatever
//   their token, wait for that warm-up and take its result, success or failure
//   (ConcurrentGetsForANewPhoneWarmUpOnce, WarmUpRunsOutsideThePoolLock). A connection whose identity
//   could not be read is not kept: the request fails and the next one tries again (FailedIdentityIsNotKept).
// - SKU completion: once per phone, within the warm-up right after the model number, under the token of
//   the request that warms it; the connection serves that record to every token until it is replaced
//   (WarmUpOnceAndServeCopies). A lookup that finds nothing or throws leaves the record as read: the
//   request is answered and the connection kept (LookupThatFailsOrThrowsLeavesTheRecordAsRead).
// - Battery re-read: a battery the warm-up could not read is not kept; later `battery` requests read it
//   again, one read per phone at a time whose result every request meanwhile takes, until one succeeds
//   (BatteryUnreadAtWarmUpIsReadAgain).
// - Storage read: one read per phone at a time, whose result answers every request for the phone that
//   comes while it runs (StorageReadIsSharedByTheRequestsMeanwhile).
// The tests are DaemonPool's, in daemon_pool_test.cpp.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "daemon/periodic.hpp"
#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/concurrency.hpp"
#include "platform/shared_mutex.hpp"
#include "sku/sku.hpp"
#include "types/types.hpp"

namespace devprobe::daemon {

using SteadyClock = std::chrono::steady_clock;

struct DeviceConnection {
    std::string UDID;
    std::shared_ptr<mobiledevice::MobileDevice> Device;
    // Steady-clock time of the last Get that returned this connection (nanoseconds since the epoch).
    std::atomic<std::int64_t> LastUsed{0};
    DeviceInfo deviceInfo;  // read at warm-up, never changed afterwards
    // The battery reading; once the connection is shared, read and written under battery_mu only.
    // Unread (battery_read false) it holds the unknown record until a later read succeeds.
    BatteryInfo batteryInfo;
    bool battery_read = false;
    SteadyClock::time_point CachedAt{};
    std::string apiToken;  // token in force when the connection was made

    std::mutex battery_mu;
};

class ConnectionPool {
public:
    using SkuLookup = sku::SkuLookup;
    struct Options {
        std::chrono::milliseconds ttl{std::chrono::seconds(30)};
        std::chrono::milliseconds cleanup_interval{std::chrono::seconds(60)};
        std::function<SteadyClock::time_point()> now;                     // default: the steady clock
        std::function<std::shared_ptr<mobiledevice::Manager>()> manager;  // default: the shared manager
        SkuLookup sku;                                                    // default: the process-wide lookup
    };
    ConnectionPool();
    explicit ConnectionPool(Options o);
    ~ConnectionPool();  // stops and joins the cleanup task
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    using Result = std::expected<std::shared_ptr<DeviceConnection>, Error>;

    // The phone's connection: a fresh one from the pool, or a new one after its warm-up (the one running
    // for this phone, when there is one). Fails only when the phone's identity could not be read
    // (nothing is kept then). `warmed`, when given, tells whether the connection came from a warm-up
    // made for this call (its own or one it waited for), whose battery reading is then the newest.
    Result Get(const std::string& udid, const std::string& token, bool* warmed = nullptr);
    // One cleanup pass: disconnects and removes connections idle for the limit or more. Warm-ups under
    // way are not in the pool and are left alone.
    void cleanup();
    // The connection's battery record: the one read so far, or, when the battery could not be read yet
    // and `reread`, a new read (one at a time per phone; requests that come meanwhile take its
    // result). Never fails: a battery still unreadable answers the unknown record.
    BatteryInfo battery_of(DeviceConnection& c, bool reread = true);
    // The phone's storage as the storage provider reads it through the connection's handle: one read per
    // phone at a time, whose result answers every request for the phone that comes while it runs.
    std::expected<StorageInfo, Error> storage_of(DeviceConnection& c);
    // Connections in the pool (warm-ups under way not counted).
    std::size_t size() const;

    struct Stats {
        std::size_t connections = 0;  // in the pool
        std::size_t warming = 0;      // phones with a warm-up under way
        std::size_t waiting = 0;      // requests waiting for another request's warm-up
    };
    // A snapshot; it never waits for a warm-up.
    Stats stats() const;

private:
    // A warm-up's result, and whether it came from a warm-up (not from a connection that another
    // request's warm-up had just put into the pool).
    struct Warmed {
        Result result;
        bool warmed = false;
    };

    SteadyClock::time_point now() const;
    std::int64_t now_ns() const;
    bool fresh(const DeviceConnection& c, std::int64_t t) const;
    std::expected<void, Error> warmup(DeviceConnection& c);
    // Connects to the phone and warms the connection up (no pool lock held).
    Result connect(const std::string& udid, const std::string& token);
    // The run of a phone's warm-up: a connection fresh by now answers as it is; otherwise a stale one is
    // dropped, a new one warms up and, when it succeeded, enters the pool.
    Warmed warm(const std::string& udid, const std::string& token);

    Options o_;
    mutable platform::SharedMutex mu_;
    std::map<std::string, std::shared_ptr<DeviceConnection>> connections_;
    // The warm-ups, battery reads again and storage reads under way, by UDID.
    platform::SingleFlight<std::string, Warmed> warmups_;
    platform::SingleFlight<std::string, BatteryInfo> battery_reads_;
    platform::SingleFlight<std::string, std::expected<StorageInfo, Error>> storage_reads_;

    // Last member: stopped and joined first, while the records are still there.
    std::unique_ptr<PeriodicTask> cleaner_;
};

// The identity fill of a pooled connection, in the order the pool reads it (SKU completion right after
// the model number). `identity_read` is false when none of the identity values could be read.
DeviceInfo fill_device_info(mobiledevice::MobileDevice& dev, const std::string& udid, const std::string& token,
                            const ConnectionPool::SkuLookup& sku, bool& identity_read,
                            std::optional<Error>& first_error);

}  // namespace devprobe::daemon
