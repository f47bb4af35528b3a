#include "daemon/pool.hpp"

#include <thread>

#include "info/battery/battery.hpp"
#include "info/storage/storage.hpp"
#include "service/identity.hpp"

namespace devprobe::daemon {

DeviceInfo fill_device_info(mobiledevice::MobileDevice& dev, const std::string& udid, const std::string& token,
                            const ConnectionPool::SkuLookup& sku, bool& identity_read,
                            std::optional<Error>& first_error) {
    service::IdentityReadOptions o;
    // The connection's SKU completion follows the model number at once, without debug lines.
    o.after_model_number = [&](DeviceInfo& d) { service::complete_sku(d, token, sku, false); };
    service::IdentityRead r = service::read_identity(dev, udid, o);
    identity_read = r.identity_read;
    if (!first_error) first_error = std::move(r.first_error);
    return std::move(r.info);
}

ConnectionPool::ConnectionPool() : ConnectionPool(Options{}) {}

ConnectionPool::ConnectionPool(Options o) : o_(std::move(o)) {
    if (!o_.manager) o_.manager = [] { return mobiledevice::device_manager_ptr(); };
    if (!o_.sku) o_.sku = sku::default_sku_lookup();
    cleaner_ = std::make_unique<PeriodicTask>(o_.cleanup_interval, [this] { cleanup(); });
}

ConnectionPool::~ConnectionPool() = default;

SteadyClock::time_point ConnectionPool::now() const { return o_.now ? o_.now() : SteadyClock::now(); }

std::int64_t ConnectionPool::now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

bool ConnectionPool::fresh(const DeviceConnection& c, std::int64_t t) const {
    return t - c.LastUsed.load() < std::chrono::duration_cast<std::chrono::nanoseconds>(o_.ttl).count();
}

namespace {

// One battery read of a handle: the reading, or the unknown record marked as not read.
battery::Reading read_battery_of(const std::shared_ptr<mobiledevice::MobileDevice>& dev) {
    try {
        battery::Provider p(dev);
        if (auto r = p.read()) return *r;
    } catch (...) {
    }
    return battery::Reading{battery::unknown_battery_info(), false};
}

}  // namespace

std::expected<void, Error> ConnectionPool::warmup(DeviceConnection& c) {
    // Identity and battery are read at the same time on the same handle.
    battery::Reading battery{battery::unknown_battery_info(), false};
    auto read_battery = [&c, &battery] { battery = read_battery_of(c.Device); };
    std::thread battery_task;
    try {
        battery_task = std::thread(read_battery);
    } catch (...) {
        read_battery();
    }
    // The battery task uses this frame: it is joined on every way out, an exception's included.
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{battery_task};
    bool identity_read = false;
    std::optional<Error> first_error;
    DeviceInfo info = fill_device_info(*c.Device, c.UDID, c.apiToken, o_.sku, identity_read, first_error);
    if (battery_task.joinable()) battery_task.join();
    c.deviceInfo = std::move(info);
    c.batteryInfo = battery.info;
    c.battery_read = battery.read;
    c.CachedAt = now();
    if (!identity_read) {
        Error cause = first_error ? *first_error : Error::plain("no identity values");
        return std::unexpected(Error::with_prefix("读取设备 " + c.UDID + " 的身份信息失败", std::move(cause)));
    }
    return {};
}

ConnectionPool::Result ConnectionPool::connect(const std::string& udid, const std::string& token) {
    auto c = std::make_shared<DeviceConnection>();
    c->UDID = udid;
    c->LastUsed.store(now_ns());
    c->apiToken = token;
    auto mgr = o_.manager();
    if (mgr) {
        if (auto dev = mgr->Connect(udid); dev && *dev) c->Device = *dev;
    }
    if (!c->Device) return std::unexpected(Error::plain("device not connected: nil device reference"));
    if (auto r = warmup(*c); !r) return std::unexpected(r.error());
    return c;
}

ConnectionPool::Warmed ConnectionPool::warm(const std::string& udid, const std::string& token) {
    {
        std::unique_lock lk(mu_);
        if (auto it = connections_.find(udid); it != connections_.end()) {
            if (fresh(*it->second, now_ns())) return Warmed{it->second, false};  // warmed up just before
            // A stale connection still stored is dropped (a request that holds it keeps using it).
            connections_.erase(it);
        }
    }
    Result r = connect(udid, token);
    if (r) {
        // In the pool before the warm-up ends, so a request never finds neither.
        std::unique_lock lk(mu_);
        connections_[udid] = *r;
    }
    return Warmed{std::move(r), true};
}

ConnectionPool::Result ConnectionPool::Get(const std::string& udid, const std::string& token, bool* warmed) {
    if (warmed) *warmed = false;
    {
        std::shared_lock lk(mu_);
        auto it = connections_.find(udid);
        if (it != connections_.end() && fresh(*it->second, now_ns())) {
            auto c = it->second;
            lk.unlock();
            c->LastUsed.store(now_ns());
            return c;
        }
    }
    // The phone's one warm-up, run by this request or another one; bounded by its tool runs' deadlines.
    auto w = warmups_.join_here(udid, std::nullopt, [&] { return warm(udid, token); });
    if (!w)
        return std::unexpected(
            Error::with_prefix("读取设备 " + udid + " 的身份信息失败", Error::plain(w.error().what)));
    if (warmed) *warmed = w->warmed;
    if (w->result) (*w->result)->LastUsed.store(now_ns());
    return std::move(w->result);
}

BatteryInfo ConnectionPool::battery_of(DeviceConnection& c, bool reread) {
    {
        std::lock_guard g(c.battery_mu);
        if (c.battery_read || !reread) return c.batteryInfo;
    }
    // One read again per phone at a time, whichever of its connections asks (a stale one still in use
    // included); the requests that come meanwhile take its result, read or not.
    auto r = battery_reads_.join_here(c.UDID, std::nullopt, [&c] {
        {
            std::lock_guard g(c.battery_mu);
            if (c.battery_read) return c.batteryInfo;  // a read that ended just before succeeded
        }
        battery::Reading r = read_battery_of(c.Device);
        std::lock_guard g(c.battery_mu);
        if (r.read) {
            c.batteryInfo = r.info;
            c.battery_read = true;
        }
        return c.batteryInfo;
    });
    if (r) return *r;
    std::lock_guard g(c.battery_mu);
    return c.batteryInfo;
}

std::expected<StorageInfo, Error> ConnectionPool::storage_of(DeviceConnection& c) {
    auto r =
        storage_reads_.join_here(c.UDID, std::nullopt, [&c] { return storage::Provider(c.Device).GetStorageInfo(); });
    if (!r) return std::unexpected(Error::plain(r.error().what));
    return std::move(*r);
}

void ConnectionPool::cleanup() {
    // Disconnected after the lock is released: a handle's release never holds up the pool.
    std::vector<std::shared_ptr<DeviceConnection>> idle;
    {
        std::unique_lock lk(mu_);
        const std::int64_t t = now_ns();
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!fresh(*it->second, t)) {
                idle.push_back(std::move(it->second));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& c : idle)
        if (c->Device) (void)c->Device->Disconnect();
}

std::size_t ConnectionPool::size() const {
    std::shared_lock lk(mu_);
    return connections_.size();
}

ConnectionPool::Stats ConnectionPool::stats() const {
    const auto warming = warmups_.stats();
    std::shared_lock lk(mu_);
    return Stats{connections_.size(), warming.runs, warming.waiting};
}

}  // namespace devprobe::daemon
