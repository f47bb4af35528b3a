#include "service/scanner.hpp"

#include "logger/logger.hpp"
#include "platform/thread.hpp"

namespace devprobe::service {

namespace {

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

// Runs `work` for `run` on a detached worker: its callers may give up at their deadlines while it runs
// on. A worker that cannot be started fails the run.
template <class Run, class Work>
void on_worker(const Run& run, Work work) {
    auto started = platform::start_detached([run, work = std::move(work)] { run.deliver(work); });
    if (!started) run.fail("cannot start a worker thread: " + started.error());
}

// The record of a phone none of whose values could be read.
DeviceInfo unread_record(const std::string& udid) {
    DeviceInfo d;
    d.UDID = udid;
    d.LastSeen = std::chrono::system_clock::now();
    d.IdentityUnread = true;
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
    if (!o_.sku) o_.sku = sku::default_sku_lookup();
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

    // Each phone's record is shared with any scan or lookup that still waits for it under this token;
    // the results are gathered in the order the fetches finish.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<DeviceInfo> done;  // in finish order
        std::size_t pending = 0;
    };
    auto st = std::make_shared<State>();
    {
        std::lock_guard g(st->mu);
        st->pending = udids->size();
    }
    for (const std::string& udid : *udids) {
        records_.join_then({udid, token}, record_run(udid, token), [st](const Records::Outcome& r) {
            std::lock_guard g(st->mu);
            if (r) st->done.push_back(*r);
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
    if (ctx.expired()) return std::unexpected(scan_timeout());
    auto r = listings_.join({}, ctx.deadline, [mgr = manager()](const Listings::Run& run) {
        on_worker(run, [run, mgr]() -> mobiledevice::Result<std::vector<std::string>> {
            // One listing at a time: one given up on ends (its program killed) before this one starts.
            if (!run.after_previous())
                return std::unexpected(Error::phone(ErrorTypeTimeout, mobiledevice::kListingOutOfTime));
            mobiledevice::ListingBounds bounds;
            bounds.deadline = [run] { return run.deadline(); };
            bounds.cancel = run.cancel_signal();
            return mgr->GetDeviceListBounded(bounds);
        });
    });
    if (!r) {
        if (r.error().kind == platform::FlightMiss::Kind::Deadline) return std::unexpected(scan_timeout());
        return std::unexpected(Error(scan_failed(Error::plain(r.error().what))));
    }
    if (!*r) {
        if (listing_out_of_time(r->error())) return std::unexpected(scan_timeout());
        return std::unexpected(Error(scan_failed(r->error())));
    }
    return std::move(**r);
}

Scanner::Records::Start Scanner::record_run(const std::string& udid, const std::string& token) const {
    return [identities = identities_, mgr = manager(), udid, token, sku = o_.sku](const Records::Run& run) {
        // The phone's one identity read runs on a worker of its own, whatever the token; the records
        // waiting for it hold no thread meanwhile, however many tokens come. Once it is there, each token
        // that has a lookup to make completes on a worker of its own, so no token waits for another's.
        identities->join_then(
            udid,
            [mgr, udid](const Identities::Run& read) {
                on_worker(read, [mgr, udid] { return read_device_identity(*mgr, udid); });
            },
            [run, udid, token, sku](const Identities::Outcome& identity) {
                DeviceInfo d = identity ? *identity : unread_record(udid);
                if (d.ModelNumber.empty() || !sku) {
                    run.publish(std::move(d));  // nothing to complete
                    return;
                }
                on_worker(run, [d = std::move(d), token, sku] {
                    DeviceInfo completed = d;
                    try {
                        complete_sku(completed, token, sku);
                    } catch (...) {
                        return d;  // a failed completion leaves the record as read
                    }
                    return completed;
                });
            });
    };
}

std::expected<DeviceInfo, Error> Scanner::getDeviceInfo(const Context& ctx, const std::string& udid,
                                                        const std::string& token) {
    if (!ctx.expired())
        if (auto r = records_.join({udid, token}, ctx.deadline, record_run(udid, token))) return std::move(*r);
    return std::unexpected(Error(make_phone_error(ErrorTypeTimeout, "获取设备 " + udid + " 信息超时")));
}

}  // namespace devprobe::service
