#include "service/scanner.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logger/logger.hpp"
#include "service/identity.hpp"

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

// readDeviceIdentity that always answers a record, so a waiting caller is always woken: a failure inside
// (an allocation, a thread) leaves only the UDID and the time set, like a phone whose getters all failed.
DeviceInfo safe_identity(mobiledevice::Manager& m, const std::string& udid) {
    try {
        return readDeviceIdentity(m, udid);
    } catch (...) {
        DeviceInfo d;
        d.UDID = udid;
        d.LastSeen = std::chrono::system_clock::now();
        d.IdentityUnread = true;
        return d;
    }
}

// completeSku on a copy; a failure inside leaves the record as it was.
DeviceInfo safe_complete(const DeviceInfo& identity, const std::string& token, const Scanner::SkuLookup& sku) {
    DeviceInfo d = identity;
    try {
        completeSku(d, token, sku);
    } catch (...) {
        return identity;
    }
    return d;
}

PhoneError scan_failed(Error cause) {
    PhoneError pe = make_phone_error(ErrorTypeNotFound, "扫描设备失败");
    pe.WithCause(std::move(cause));
    return pe;
}

Error scan_timeout() { return Error(make_phone_error(ErrorTypeTimeout, "扫描设备超时")); }

// A listing that stopped at its callers' deadline (or because nobody waited any longer).
bool listing_out_of_time(const Error& e) {
    const PhoneError* pe = e.as_phone();
    return pe && pe->Type == ErrorTypeTimeout && pe->Message == mobiledevice::kListingOutOfTime;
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
    // The token is copied: the scan keeps the one in force at its start, and a token change never
    // waits for a scan.
    std::string token;
    {
        std::shared_lock lk(mu_);
        token = apiToken_;
    }
    return ScanDevices(ctx, token);
}

std::expected<std::vector<DeviceInfo>, Error> Scanner::ScanDevices(const Context& ctx, const std::string& token) {
    (void)Initialize();
    SteadyClock::duration timeout;
    {
        std::shared_lock lk(mu_);
        timeout = scanTimeout_;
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
        {
            std::lock_guard g(st->mu);
            ++st->pending;
        }
        bool started = fetch(udid, token, [st](const DeviceInfo& d) {
            std::lock_guard g(st->mu);
            st->done.push_back(d);
            --st->pending;
            st->cv.notify_all();
        });
        if (!started) {
            std::lock_guard g(st->mu);
            --st->pending;
        }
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
    if (ctx.expired()) return std::unexpected(scan_timeout());
    const auto ls = listings_;
    const SteadyClock::time_point deadline = ctx.deadline.value_or(SteadyClock::time_point::max());
    std::shared_ptr<Listing> l;
    bool start = false;
    {
        std::lock_guard g(ls->mu);
        if (ls->current && !ls->current->result && !ls->current->cancel->cancelled()) {
            l = ls->current;  // the listing under way: its result answers this scan too
        } else {
            l = std::make_shared<Listing>();
            if (ls->current && !ls->current->result) l->before = ls->current;  // given up on, still ending
            ls->current = l;
            start = true;
        }
        ++l->waiters;
        l->deadline = std::max(l->deadline, deadline);
    }
    if (start) {
        bool started = start_detached([ls, l, mgr = manager()] {
            // Always publishes a result, so the waiters and a later listing waiting for its end are woken.
            std::optional<mobiledevice::Result<std::vector<std::string>>> r;
            struct Publish {
                Listings& ls;
                Listing& l;
                std::optional<mobiledevice::Result<std::vector<std::string>>>& r;
                ~Publish() {
                    {
                        std::lock_guard g(ls.mu);
                        l.result = r ? std::move(*r)
                                     : mobiledevice::Result<std::vector<std::string>>(
                                           std::unexpected(Error::plain("the listing failed")));
                        l.before.reset();
                        if (ls.current.get() == &l) ls.current.reset();
                    }
                    ls.cv.notify_all();
                }
            } publish{*ls, *l, r};
            {
                // One listing at a time: one given up on ends (its program killed) before this one starts.
                std::unique_lock g(ls->mu);
                if (l->before) ls->cv.wait(g, [&] { return l->before->result || l->cancel->cancelled(); });
                if (l->cancel->cancelled()) {
                    r = std::unexpected(Error::phone(ErrorTypeTimeout, mobiledevice::kListingOutOfTime));
                    return;
                }
            }
            mobiledevice::ListingBounds bounds;
            Listings* lsp = ls.get();
            Listing* lp = l.get();
            bounds.deadline = [lsp, lp]() -> std::optional<SteadyClock::time_point> {
                std::lock_guard g(lsp->mu);
                if (lp->deadline == SteadyClock::time_point::max()) return std::nullopt;
                return lp->deadline;
            };
            bounds.cancel = l->cancel;
            r = mgr->GetDeviceListBounded(bounds);
        });
        if (!started) {
            {
                std::lock_guard g(ls->mu);
                l->result = std::unexpected(Error::plain("cannot start a worker thread"));
                if (ls->current == l) ls->current.reset();
            }
            ls->cv.notify_all();
        }
    }
    std::unique_lock g(ls->mu);
    const bool answered = wait_until(g, ls->cv, ctx.deadline, [&] { return l->result.has_value(); });
    // A listing that nobody waits for any longer is ended.
    if (--l->waiters == 0 && !l->result) l->cancel->cancel();
    if (!answered) return std::unexpected(scan_timeout());
    mobiledevice::Result<std::vector<std::string>> r = *l->result;
    g.unlock();
    if (!r) {
        if (listing_out_of_time(r.error())) return std::unexpected(scan_timeout());
        return std::unexpected(Error(scan_failed(r.error())));
    }
    return *r;
}

std::expected<DeviceInfo, Error> Scanner::getDeviceInfo(const Context& ctx, const std::string& udid,
                                                        const std::string& token) {
    auto timeout = [&] {
        return std::unexpected(Error(make_phone_error(ErrorTypeTimeout, "获取设备 " + udid + " 信息超时")));
    };
    if (ctx.expired()) return timeout();
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<DeviceInfo> result;
    };
    auto st = std::make_shared<State>();
    bool started = fetch(udid, token, [st](const DeviceInfo& d) {
        std::lock_guard g(st->mu);
        st->result = d;
        st->cv.notify_all();
    });
    if (!started) return timeout();
    std::unique_lock g(st->mu);
    if (!wait_until(g, st->cv, ctx.deadline, [&] { return st->result.has_value(); })) return timeout();
    return *st->result;
}

bool Scanner::fetch(const std::string& udid, const std::string& token, Then then) {
    auto inflight = inflight_;
    std::unique_lock lk(inflight->mu);
    if (auto it = inflight->fetches.find(udid); it != inflight->fetches.end()) {
        Fetch::ForToken& t = it->second->tokens[token];
        if (!t.record) {
            t.then.push_back(std::move(then));
            return true;
        }
        DeviceInfo d = *t.record;  // completed already under this token
        lk.unlock();
        then(d);
        return true;
    }
    auto f = std::make_shared<Fetch>();
    f->tokens[token].then.push_back(std::move(then));
    inflight->fetches[udid] = f;
    lk.unlock();
    bool started = start_detached([inflight, f, mgr = manager(), udid, sku = o_.sku] {
        const DeviceInfo identity = safe_identity(*mgr, udid);
        // Each token that waits gets its completion, one after another; the fetch ends (and leaves the
        // table) when no token waits for one, so a caller that comes later starts a new fetch.
        for (;;) {
            std::string token;
            {
                std::lock_guard lk(inflight->mu);
                auto next =
                    std::find_if(f->tokens.begin(), f->tokens.end(), [](const auto& t) { return !t.second.started; });
                if (next == f->tokens.end()) {
                    if (auto it = inflight->fetches.find(udid); it != inflight->fetches.end() && it->second == f)
                        inflight->fetches.erase(it);
                    return;
                }
                next->second.started = true;
                token = next->first;
            }
            DeviceInfo d = safe_complete(identity, token, sku);
            std::vector<Then> then;
            {
                std::lock_guard lk(inflight->mu);
                Fetch::ForToken& t = f->tokens[token];
                t.record = d;
                then.swap(t.then);
            }
            for (auto& t : then) {
                try {
                    t(d);
                } catch (...) {
                }
            }
        }
    });
    if (!started) {
        std::lock_guard lk(inflight->mu);
        if (auto it = inflight->fetches.find(udid); it != inflight->fetches.end() && it->second == f)
            inflight->fetches.erase(it);
        return false;
    }
    return true;
}

DeviceInfo readDeviceIdentity(mobiledevice::Manager& m, const std::string& udid) {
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
    IdentityReadOptions o;
    o.debug_lines = true;
    IdentityRead r = read_identity(*dev, udid, o);
    // The identity counts as unread when none of the six identity texts could be read.
    r.info.IdentityUnread = !r.identity_read;
    return std::move(r.info);
}

void completeSku(DeviceInfo& d, const std::string& token, const Scanner::SkuLookup& sku) {
    if (d.ModelNumber.empty() || !sku) return;
    if (auto e = sku(d.ModelNumber, token); !e) {
        logger::Debug("SKU数据库中未找到ModelNumber: %s", d.ModelNumber);
    } else {
        logger::Debug("从SKU数据库获取到设备详细信息: %s", sku::describe(*e));
        apply_sku(d, *e);
    }
}

DeviceInfo fetchDeviceInfo(mobiledevice::Manager& m, const std::string& udid, const std::string& token,
                           const Scanner::SkuLookup& sku) {
    DeviceInfo d = readDeviceIdentity(m, udid);
    completeSku(d, token, sku);
    return d;
}

}  // namespace devprobe::service
