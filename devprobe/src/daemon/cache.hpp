#pragma once
// The daemon's device cache: the DeviceInfo records of the last scans, keyed by UDID, served while
// younger than the freshness limit. A record's age counts from its lastSeen (when its read began), not
// from when it was stored. A cleanup task deletes records older than the limit.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/periodic.hpp"
#include "platform/shared_mutex.hpp"
#include "types/types.hpp"

namespace devprobe::daemon {

class DeviceCache {
public:
    struct Options {
        std::chrono::milliseconds ttl{std::chrono::seconds(10)};
        std::chrono::milliseconds cleanup_interval{std::chrono::seconds(30)};
        std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
    };
    DeviceCache();
    explicit DeviceCache(Options o);
    ~DeviceCache();  // stops and joins the cleanup task
    DeviceCache(const DeviceCache&) = delete;
    DeviceCache& operator=(const DeviceCache&) = delete;

    // Copies of the records younger than the limit (no defined order); nullopt when there are none.
    std::optional<std::vector<DeviceInfo>> Get() const;
    // Stores a copy of each record under its UDID, replacing older ones; removes nothing.
    void Set(const std::vector<DeviceInfo>& records);
    // One cleanup pass: deletes records older than the limit. The task runs it every interval.
    void cleanup();
    std::size_t size() const;

private:
    std::chrono::system_clock::time_point now() const;

    Options o_;
    mutable platform::SharedMutex mu_;
    std::map<std::string, DeviceInfo> devices_;

    // Last member: stopped and joined first, while the records are still there.
    std::unique_ptr<PeriodicTask> cleaner_;
};

}  // namespace devprobe::daemon
