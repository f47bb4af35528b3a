#include "daemon/cache.hpp"

namespace devprobe::daemon {

DeviceCache::DeviceCache() : DeviceCache(Options{}) {}

DeviceCache::DeviceCache(Options o) : o_(std::move(o)) {
    cleaner_ = std::thread([this] { loop(); });
}

DeviceCache::~DeviceCache() {
    {
        std::lock_guard lk(stop_mu_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (cleaner_.joinable()) cleaner_.join();
}

std::chrono::system_clock::time_point DeviceCache::now() const {
    return o_.now ? o_.now() : std::chrono::system_clock::now();
}

std::optional<std::vector<DeviceInfo>> DeviceCache::Get() const {
    std::shared_lock lk(mu_);
    if (devices_.empty()) return std::nullopt;
    const auto t = now();
    std::vector<DeviceInfo> out;
    for (const auto& [udid, d] : devices_) {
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

void DeviceCache::loop() {
    std::unique_lock lk(stop_mu_);
    while (!stop_) {
        if (stop_cv_.wait_for(lk, o_.cleanup_interval, [this] { return stop_; })) return;
        lk.unlock();
        cleanup();
        lk.lock();
    }
}

}  // namespace devprobe::daemon
