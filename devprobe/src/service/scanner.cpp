#include "service/scanner.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "logger/logger.hpp"

namespace devprobe::service {

namespace {

// Starts `f` on a detached thread; false when no thread could be started. Exceptions stay inside.
template <class F>
bool start_detached(F&& f) {
    try {
        std::thread([fn = std::forward<F>(f)]() mutable {
            try {
                fn();
            } catch (...) {
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// Waits on `cv` until `ready()` or the deadline (none: no limit). True when ready.
template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                const std::optional<SteadyClock::time_point>& deadline, Pred ready) {
    if (!deadline) {
        cv.wait(lk, ready);
        return true;
    }
    return cv.wait_until(lk, *deadline, ready);
}

// fetchDeviceInfo that always answers a record, so a waiting caller is always woken: a failure inside
// (an allocation, a thread) leaves only the UDID and the time set, like a phone whose getters all failed.
DeviceInfo safe_fetch(mobiledevice::Manager& m, const std::string& udid, const std::string& token,
                      const Scanner::SkuLookup& sku) {
    try {
        return fetchDeviceInfo(m, udid, token, sku);
    } catch (...) {
        DeviceInfo d;
        d.UDID = udid;
        d.LastSeen = std::chrono::system_clock::now();
        d.IdentityUnread = true;
        return d;
    }
}

}  // namespace

Scanner::Scanner() : Scanner(Options{}) {}
Scanner::Scanner(Options o) : o_(std::move(o)) {
    if (!o_.sku)
        o_.sku = [](const std::string& model, const std::string& token) {
            return sku::GetSKUInfoWithToken(model, token);
        };
}

std::shared_ptr<mobiledevice::Manager> Scanner::manager() const {
    return o_.manager ? o_.manager : mobiledevice::device_manager_ptr();
}

bool Scanner::initialized() const {
    std::lock_guard lk(init_mu_);
    return initialized_;
}

std::expected<void, Error> Scanner::Initialize() {
    // One Init at a time, run without the lock: callers that come meanwhile wait for its end (a
    // condition wait, no lock held), so nothing else that takes the lock waits for the manager.
    std::unique_lock lk(init_mu_);
    init_cv_.wait(lk, [this] { return !initializing_; });
    if (initialized_) return {};
    initializing_ = true;
    lk.unlock();
    struct Done {
        Scanner& s;
        ~Done() {
            {
                std::lock_guard g(s.init_mu_);
                s.initializing_ = false;
            }
            s.init_cv_.notify_all();
        }
    } done{*this};
    logger::Debug("初始化设备扫描器");
    (void)manager()->Init();  // the real manager's Init never fails
    {
        std::lock_guard g(init_mu_);
        initialized_ = true;
    }
    logger::Debug("设备扫描器初始化成功");
    return {};
}

void Scanner::SetScanTimeout(SteadyClock::duration d) {
    std::unique_lock lk(mu_);
    scanTimeout_ = d;
}

void Scanner::SetAPIToken(std::string token) {
    std::unique_lock lk(mu_);
    apiToken_ = std::move(token);
}

std::expected<void, Error> Scanner::Close() {
    {
        std::unique_lock lk(init_mu_);
        init_cv_.wait(lk, [this] { return !initializing_; });
        if (!initialized_) return {};
        initialized_ = false;
    }
    logger::Debug("关闭设备扫描器");
    manager()->Cleanup();
    return {};
}

std::expected<std::vector<DeviceInfo>, Error> Scanner::ScanDevices(const Context& ctx) {
    (void)Initialize();
    // The token and the limit are copied: the scan keeps the ones in force at its start, and a token
    // change never waits for a scan.
    SteadyClock::duration timeout;
    std::string token;
    {
        std::shared_lock lk(mu_);
        timeout = scanTimeout_;
        token = apiToken_;
    }
    // Saturating "now + scan time-out".
    auto now = SteadyClock::now();
    SteadyClock::time_point limit =
        timeout > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + timeout;
    Context scan = ctx.with_deadline(limit);

    logger::Debug("开始扫描设备");
    auto udids = getDeviceList(scan);
    if (!udids) return std::unexpected(udids.error());
    logger::Debug("找到 %d 个设备", static_cast<int>(udids->size()));

    // Each phone's fetch is shared with any scan that still waits for it; the results are gathered
    // in the order the fetches finish.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<DeviceInfo> done;  // in finish order
        std::size_t pending = 0;
    };
    auto st = std::make_shared<State>();
    for (const std::string& udid : *udids) {
        auto f = fetch(udid, token);
        if (!f) continue;
        {
            std::lock_guard g(st->mu);
            ++st->pending;
        }
        f->on_result([st](const DeviceInfo& d) {
            std::lock_guard g(st->mu);
            st->done.push_back(d);
            --st->pending;
            st->cv.notify_all();
        });
    }
    std::unique_lock g(st->mu);
    if (!wait_until(g, st->cv, scan.deadline, [&] { return st->pending == 0; })) {
        // Phones whose fetch missed the deadline are left out; their workers finish on their own.
        for (const std::string& udid : *udids) {
            bool got = false;
            for (const DeviceInfo& d : st->done) got = got || d.UDID == udid;
            if (!got)
                logger::Debug("获取设备 %s 信息失败: %s", udid,
                              Error(make_phone_error(ErrorTypeTimeout, "获取设备 " + udid + " 信息超时")).text());
        }
    }
    std::vector<DeviceInfo> result = st->done;
    g.unlock();
    logger::Debug("成功获取 %d 个设备的信息", static_cast<int>(result.size()));
    return result;
}

std::expected<DeviceInfo, Error> Scanner::GetDeviceByUDID(const Context& ctx, const std::string& udid) {
    (void)Initialize();
    std::string token;
    {
        std::shared_lock lk(mu_);
        token = apiToken_;
    }
    return getDeviceInfo(ctx, udid, token);
}

std::expected<std::vector<std::string>, Error> Scanner::getDeviceList(const Context& ctx) {
    if (ctx.expired()) return std::unexpected(Error(make_phone_error(ErrorTypeTimeout, "扫描设备超时")));
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<mobiledevice::Result<std::vector<std::string>>> result;
    };
    auto slot = std::make_shared<Slot>();
    auto mgr = manager();
    bool started = start_detached([slot, mgr] {
        auto r = mgr->GetDeviceList();
        std::lock_guard g(slot->mu);
        slot->result = std::move(r);
        slot->cv.notify_all();
    });
    if (!started) {
        PhoneError pe = make_phone_error(ErrorTypeNotFound, "扫描设备失败");
        pe.WithCause(Error::plain("cannot start a worker thread"));
        return std::unexpected(Error(std::move(pe)));
    }
    std::unique_lock g(slot->mu);
    if (!wait_until(g, slot->cv, ctx.deadline, [&] { return slot->result.has_value(); }))
        return std::unexpected(Error(make_phone_error(ErrorTypeTimeout, "扫描设备超时")));
    if (!*slot->result) {
        PhoneError pe = make_phone_error(ErrorTypeNotFound, "扫描设备失败");
        pe.WithCause(slot->result->error());
        return std::unexpected(Error(std::move(pe)));
    }
    return **slot->result;
}

std::expected<DeviceInfo, Error> Scanner::getDeviceInfo(const Context& ctx, const std::string& udid,
                                                        const std::string& token) {
    auto timeout = [&] {
        return std::unexpected(Error(make_phone_error(ErrorTypeTimeout, "获取设备 " + udid + " 信息超时")));
    };
    if (ctx.expired()) return timeout();
    auto f = fetch(udid, token);
    if (!f) return timeout();
    std::unique_lock g(f->mu);
    if (!wait_until(g, f->cv, ctx.deadline, [&] { return f->result.has_value(); })) return timeout();
    return *f->result;
}

void Scanner::Fetch::on_result(std::function<void(const DeviceInfo&)> f) {
    {
        std::lock_guard g(mu);
        if (!result) {
            then.push_back(std::move(f));
            return;
        }
    }
    f(*result);
}

std::shared_ptr<Scanner::Fetch> Scanner::fetch(const std::string& udid, const std::string& token) {
    auto inflight = inflight_;
    std::lock_guard lk(inflight->mu);
    if (auto it = inflight->fetches.find(udid); it != inflight->fetches.end() && it->second->token == token)
        return it->second;
    auto f = std::make_shared<Fetch>();
    f->token = token;
    bool started = start_detached([inflight, f, mgr = manager(), udid, token, sku = o_.sku] {
        DeviceInfo d = safe_fetch(*mgr, udid, token, sku);
        std::vector<std::function<void(const DeviceInfo&)>> then;
        {
            std::lock_guard g(f->mu);
            f->result = std::move(d);
            then.swap(f->then);
            f->cv.notify_all();
        }
        for (auto& t : then) t(*f->result);  // the result is never changed again
        std::lock_guard g(inflight->mu);
        if (auto it = inflight->fetches.find(udid); it != inflight->fetches.end() && it->second == f)
            inflight->fetches.erase(it);
    });
    if (!started) return nullptr;
    inflight->fetches[udid] = f;
    return f;
}

DeviceInfo fetchDeviceInfo(mobiledevice::Manager& m, const std::string& udid, const std::string& token,
                           const Scanner::SkuLookup& sku) {
    DeviceInfo d;
    d.UDID = udid;
    d.LastSeen = std::chrono::system_clock::now();
    auto conn = m.Connect(udid);
    if (!conn || !*conn) {
        d.IdentityUnread = true;
        return d;
    }
    std::shared_ptr<mobiledevice::MobileDevice> dev = *conn;
    struct Release {
        mobiledevice::MobileDevice& dev;
        ~Release() { (void)dev.Disconnect(); }
    } release{*dev};

    logger::Debug("获取设备 %s 的信息", udid);
    // The identity counts as unread when none of the six identity texts could be read.
    bool identity_read = false;
    if (auto v = dev->GetDeviceName()) {
        d.DeviceName = *v;
        identity_read = true;
    } else {
        logger::Debug("获取设备名称失败: %s", v.error().text());
    }
    if (auto v = dev->GetProductType()) {
        d.ProductType = *v;
        d.ModelName = mobiledevice::getModelName(*v);
        identity_read = true;
    } else {
        logger::Debug("获取产品类型失败: %s", v.error().text());
    }
    auto text = [&identity_read](const mobiledevice::Result<std::string>& v, std::string& field, const char* what) {
        if (v) {
            field = *v;
            identity_read = true;
        } else {
            logger::Debug(what, v.error().text());
        }
    };
    text(dev->GetProductVersion(), d.ProductVersion, "获取系统版本失败: %s");
    text(dev->GetSerialNumber(), d.SerialNumber, "获取序列号失败: %s");
    text(dev->GetBuildVersion(), d.BuildVersion, "获取构建版本失败: %s");
    text(dev->GetActivationState(), d.ActivationState, "获取激活状态失败: %s");
    if (auto v = dev->IsPasscodeEnabled())
        d.PasscodeEnabled = *v;
    else
        logger::Debug("检查密码状态失败: %s", v.error().text());
    // These five count an empty answer as a failure too (the field stays empty either way).
    auto optional = [](const mobiledevice::Result<std::string>& v, std::string& field, const char* what) {
        if (v && !v->empty())
            field = *v;
        else
            logger::Debug(what, v ? std::string() : v.error().text());
    };
    optional(dev->GetIMEI(), d.IMEI, "获取IMEI1失败: %s");
    optional(dev->GetIMEI2(), d.IMEI2, "获取IMEI2失败: %s");
    optional(dev->GetMEID(), d.MEID, "获取MEID失败: %s");
    optional(dev->GetModelNumber(), d.ModelNumber, "获取ModelNumber失败: %s");
    optional(dev->GetECID(), d.ECID, "获取ECID失败: %s");

    if (!d.ModelNumber.empty() && sku) {
        if (auto e = sku(d.ModelNumber, token); !e) {
            logger::Debug("SKU数据库中未找到ModelNumber: %s", d.ModelNumber);
        } else {
            logger::Debug("从SKU数据库获取到设备详细信息: %s", sku::describe(*e));
            d.ColorCN = e->ColorCN;
            d.ColorEN = e->ColorEN;
            d.Storage = e->Storage;
            d.ANumber = e->ANumber;
            d.SKUID = e->SKUID;
        }
    }
    d.IDLock = dev->GetIDLock();
    d.SaleArea = dev->GetSaleArea();
    d.IsJailbroken = false;
    d.IdentityUnread = !identity_read;
    return d;
}

}  // namespace devprobe::service
