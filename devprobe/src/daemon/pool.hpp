#pragma once
// The daemon's connection pool: one device handle per phone, with the phone's identity and battery read
// once when the connection is made (its warm-up) and served to `info` and `battery` while the connection
// keeps being used. A connection idle for the limit is replaced at its next use and removed by the
// cleanup task. A connection whose identity could not be read is not kept: the request fails and the
// next one tries again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "daemon/periodic.hpp"
#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "sku/sku.hpp"
#include "types/types.hpp"

namespace devprobe::daemon {

using SteadyClock = std::chrono::steady_clock;

struct DeviceConnection {
    std::string UDID;
    std::shared_ptr<mobiledevice::MobileDevice> Device;
    // Steady-clock time of the last Get that returned this connection (nanoseconds since the epoch).
    std::atomic<std::int64_t> LastUsed{0};
    DeviceInfo deviceInfo;    // read at warm-up, never changed afterwards
    BatteryInfo batteryInfo;  // read at warm-up, never changed afterwards
    SteadyClock::time_point CachedAt{};
    std::string apiToken;     // token in force when the connection was made
};

class ConnectionPool {
public:
    using SkuLookup = std::function<std::optional<sku::SKUEntry>(const std::string& model, const std::string& token)>;
    struct Options {
        std::chrono::milliseconds ttl{std::chrono::seconds(30)};
        std::chrono::milliseconds cleanup_interval{std::chrono::seconds(60)};
        std::function<SteadyClock::time_point()> now;                   // default: the steady clock
        std::function<std::shared_ptr<mobiledevice::Manager>()> manager;  // default: the shared manager
        SkuLookup sku;                                                   // default: the process-wide lookup
    };
    ConnectionPool();
    explicit ConnectionPool(Options o);
    ~ConnectionPool();  // stops and joins the cleanup task
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The phone's connection: a fresh one from the pool, or a new one after its warm-up. Fails only when
    // the phone's identity could not be read (nothing is kept then).
    std::expected<std::shared_ptr<DeviceConnection>, Error> Get(const std::string& udid, const std::string& token);
    // One cleanup pass: disconnects and removes connections idle for the limit or more.
    void cleanup();
    std::size_t size() const;

private:
    SteadyClock::time_point now() const;
    std::int64_t now_ns() const;
    bool fresh(const DeviceConnection& c, std::int64_t t) const;
    std::expected<void, Error> warmup(DeviceConnection& c);

    Options o_;
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<DeviceConnection>> connections_;

    // Last member: stopped and joined first, while the records are still there.
    std::unique_ptr<PeriodicTask> cleaner_;
};

// The identity fill of a pooled connection, in the order the pool reads it (SKU completion right after
// the model number). `identity_read` is false when none of the identity values could be read.
DeviceInfo fillDeviceInfo(mobiledevice::MobileDevice& dev, const std::string& udid, const std::string& token,
                          const ConnectionPool::SkuLookup& sku, bool& identity_read, std::optional<Error>& first_error);

}  // namespace devprobe::daemon
