/*
 * Holds copies of DeviceInfo records keyed by UDID behind a shared lock. Set replaces entries, Get
 * copies out those younger than the ttl, and a periodic task started in the constructor runs
 * cleanup to erase older ones. Time comes from the injected clock when one is given.
 */
#include "daemon/cache.hpp"

namespace devprobe::daemon {

DeviceCache::DeviceCache() : DeviceCache(Options{}) {}

DeviceCache::DeviceCache(Options o) : o_(std::move(o)) {
    cleaner_ = std::make_unique<PeriodicTask>(o_.cleanup_interval, [this] { cleanup(); });
}

DeviceCache::~DeviceCache() = default;

std::chrono::system_clock::time_point DeviceCache::now() const {
    return o_.now ? o_.now() : std::chrono::system_clock::now();
}

std::optional<std::vector<DeviceInfo>> DeviceCache::Get() const {
    std::shared_lock lk(mu_);
    if (devices_.empty()) return std::nullopt;
    const auto t = now();
    std::vector<DeviceInfo> out;
    for (const auto& [udid, d] : devices_) {
        // Strict less-than: a record exactly ttl old (10s by default) is not served, yet cleanup's
        // greater-than keeps it until it is older.
        if (t - d.LastSeen < o_.ttl) out.push_back(d);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void DeviceCache::Set(const std::vector<DeviceInfo>& records) {
    std::unique_lock lk(mu_);
    for (const auto& d : records) devices_[d.UDID] = d;
}

void DeviceCache::cleanup() {
    std::unique_lock lk(mu_);
    const auto t = now();
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (t - it->second.LastSeen > o_.ttl) {
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t DeviceCache::size() const {
    std::shared_lock lk(mu_);
    return devices_.size();
}

}  // namespace devprobe::daemon
