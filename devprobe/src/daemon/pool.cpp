#include "daemon/pool.hpp"

#include "info/battery/battery.hpp"

namespace devprobe::daemon {

DeviceInfo fillDeviceInfo(mobiledevice::MobileDevice& dev, const std::string& udid, const std::string& token,
                          const ConnectionPool::SkuLookup& sku, bool& identity_read, std::optional<Error>& first_error) {
    DeviceInfo d;
    d.UDID = udid;
    d.LastSeen = std::chrono::system_clock::now();
    identity_read = false;
    auto take = [&](auto&& r, auto&& assign) {
        if (r) {
            identity_read = true;
            assign(*r);
        } else if (!first_error) {
            first_error = r.error();
        }
    };
    take(dev.GetDeviceName(), [&](const std::string& v) { d.DeviceName = v; });
    take(dev.GetProductType(), [&](const std::string& v) {
        d.ProductType = v;
        d.ModelName = mobiledevice::getModelName(v);
    });
    take(dev.GetProductVersion(), [&](const std::string& v) { d.ProductVersion = v; });
    take(dev.GetSerialNumber(), [&](const std::string& v) { d.SerialNumber = v; });
    take(dev.GetBuildVersion(), [&](const std::string& v) { d.BuildVersion = v; });
    take(dev.GetActivationState(), [&](const std::string& v) { d.ActivationState = v; });
    if (auto v = dev.IsPasscodeEnabled()) d.PasscodeEnabled = *v;
    if (auto v = dev.GetIMEI(); v && !v->empty()) d.IMEI = *v;
    if (auto v = dev.GetIMEI2(); v && !v->empty()) d.IMEI2 = *v;
    if (auto v = dev.GetMEID(); v && !v->empty()) d.MEID = *v;
    if (auto v = dev.GetModelNumber(); v && !v->empty()) {
        d.ModelNumber = *v;
        if (sku) {
            if (auto e = sku(d.ModelNumber, token)) {
                d.ColorCN = e->ColorCN;
                d.ColorEN = e->ColorEN;
                d.Storage = e->Storage;
                d.ANumber = e->ANumber;
                d.SKUID = e->SKUID;
            }
        }
    }
    if (auto v = dev.GetECID(); v && !v->empty()) d.ECID = *v;
    d.IDLock = dev.GetIDLock();
    d.SaleArea = dev.GetSaleArea();
    d.IsJailbroken = false;
    return d;
}

ConnectionPool::ConnectionPool() : ConnectionPool(Options{}) {}

ConnectionPool::ConnectionPool(Options o) : o_(std::move(o)) {
    if (!o_.manager) o_.manager = [] { return mobiledevice::deviceManagerPtr(); };
    if (!o_.sku) o_.sku = [](const std::string& m, const std::string& t) { return sku::GetSKUInfoWithToken(m, t); };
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

std::expected<void, Error> ConnectionPool::warmup(DeviceConnection& c) {
    // Identity and battery are read at the same time on the same handle.
    BatteryInfo battery = battery::UnknownBatteryInfo();
    auto read_battery = [&c, &battery] {
        battery::Provider p(c.Device);
        if (auto r = p.GetBatteryInfo()) battery = *r;
    };
    std::thread battery_task;
    try {
        battery_task = std::thread(read_battery);
    } catch (...) {
        read_battery();
    }
    bool identity_read = false;
    std::optional<Error> first_error;
    DeviceInfo info = fillDeviceInfo(*c.Device, c.UDID, c.apiToken, o_.sku, identity_read, first_error);
    if (battery_task.joinable()) battery_task.join();
    c.deviceInfo = std::move(info);
    c.batteryInfo = battery;
    c.CachedAt = now();
    if (!identity_read) {
        Error cause = first_error ? *first_error : Error::New("no identity values");
        return std::unexpected(Error::Wrapf("读取设备 " + c.UDID + " 的身份信息失败", std::move(cause)));
    }
    return {};
}

std::expected<std::shared_ptr<DeviceConnection>, Error> ConnectionPool::Get(const std::string& udid, const std::string& token) {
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
    std::unique_lock lk(mu_);
    if (auto it = connections_.find(udid); it != connections_.end() && fresh(*it->second, now_ns())) {
        it->second->LastUsed.store(now_ns());
        return it->second;
    }
    auto c = std::make_shared<DeviceConnection>();
    c->UDID = udid;
    c->LastUsed.store(now_ns());
    c->apiToken = token;
    auto mgr = o_.manager();
    if (mgr) {
        if (auto dev = mgr->Connect(udid); dev && *dev) c->Device = *dev;
    }
    if (!c->Device) {
        connections_.erase(udid);
        return std::unexpected(Error::New("device not connected: nil device reference"));
    }
    // A stale connection still stored is replaced (a request that holds it keeps using it).
    connections_[udid] = c;
    if (auto r = warmup(*c); !r) {
        connections_.erase(udid);
        return std::unexpected(r.error());
    }
    return c;
}

void ConnectionPool::cleanup() {
    std::unique_lock lk(mu_);
    const std::int64_t t = now_ns();
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!fresh(*it->second, t)) {
            if (it->second->Device) (void)it->second->Device->Disconnect();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t ConnectionPool::size() const {
    std::shared_lock lk(mu_);
    return connections_.size();
}

}  // namespace devprobe::daemon
