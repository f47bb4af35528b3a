#include "service/scanner.hpp"

#include <atomic>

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
Scanner::Scanner(Options o) : o_(std::move(o)), runs_(std::make_shared<Runs>()) {
    if (!o_.sku) o_.sku = sku::default_sku_lookup();
    runs_->sku = o_.sku;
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

// One scan: its listing, then each listed phone's record, gathered until all are there or its deadline.
struct Scanner::Scan {
    std::shared_ptr<Runs> runs;
    std::shared_ptr<mobiledevice::Manager> mgr;
    std::shared_ptr<platform::Timers> timers;
    std::string token;
    std::optional<SteadyClock::time_point> deadline;

    // Held only to read or change the fields below, never across a call out.
    std::mutex mu;
    bool completed = false;
    ScanDone done;
    std::optional<platform::Timers::Id> alarm;  // the deadline's call, for a scan answered by callback
    Listings::Ticket listing;
    std::optional<std::vector<std::string>> udids;  // once listed
    std::vector<DeviceInfo> got;                    // the records, in the order they came
    std::size_t pending = 0;                        // listed phones whose record has not come

    // Answers the scan with `r`, unless it was answered already.
    static void complete(const std::shared_ptr<Scan>& s, ScanResult r) {
        ScanDone done;
        std::optional<platform::Timers::Id> alarm;
        {
            std::lock_guard lk(s->mu);
            if (s->completed) return;
            s->completed = true;
            done = std::move(s->done);
            s->done = nullptr;
            alarm = s->alarm;
        }
        if (alarm) (void)s->timers->cancel(*alarm);
        if (r) logger::Debug("成功获取 %d 个设备的信息", static_cast<int>(r->size()));
        if (!done) return;
        // Answered on a thread of the timers, never on the thread that completed the scan (a shared run's
        // worker, whose other callers get the same record next, or the timers' own): a callback that
        // waits holds up no other scan, its record or its deadline.
        struct Answer {
            Answer(ScanDone d, ScanResult res) : done(std::move(d)), r(std::move(res)) {}
            ScanDone done;
            ScanResult r;
            std::atomic<bool> given{false};
            void give() noexcept {
                if (given.exchange(true)) return;
                try {
                    done(std::move(r));
                } catch (...) {
                }
            }
        };
        auto answer = std::make_shared<Answer>(std::move(done), std::move(r));
        std::expected<platform::Timers::Id, std::string> posted = std::unexpected(std::string());
        try {
            posted = s->timers->schedule(SteadyClock::now(), [answer] { answer->give(); });
        } catch (...) {
        }
        if (!posted) answer->give();  // no thread to be had: answered here rather than never
    }

    static void begin(const std::shared_ptr<Scan>& s) {
        if (s->deadline && SteadyClock::now() >= *s->deadline) {
            complete(s, std::unexpected(scan_timeout()));
            return;
        }
        logger::Debug("开始扫描设备");
        auto ticket = s->runs->listings.join_then(
            {}, s->deadline,
            [mgr = s->mgr](const Listings::Run& run) {
                on_worker(run, [run, mgr]() -> mobiledevice::Result<std::vector<std::string>> {
                    // One listing at a time: one given up on ends (its program killed) before this one starts.
                    if (!run.after_previous())
                        return std::unexpected(Error::phone(ErrorTypeTimeout, mobiledevice::kListingOutOfTime));
                    mobiledevice::ListingBounds bounds;
                    bounds.deadline = [run] { return run.deadline(); };
                    bounds.cancel = run.cancel_signal();
                    return mgr->GetDeviceListBounded(bounds);
                });
            },
            [s](const Listings::Outcome& r) { listed(s, r); });
        bool leave = false;
        {
            std::lock_guard lk(s->mu);
            leave = s->completed;  // its deadline came meanwhile
            if (!leave) s->listing = ticket;
        }
        if (leave) (void)ticket.leave();
    }

    static void listed(const std::shared_ptr<Scan>& s, const Listings::Outcome& r) {
        if (!r) {
            complete(s, std::unexpected(Error(scan_failed(Error::plain(r.error().what)))));
            return;
        }
        if (!*r) {
            complete(
                s, std::unexpected(listing_out_of_time(r->error()) ? scan_timeout() : Error(scan_failed(r->error()))));
            return;
        }
        const std::vector<std::string>& udids = **r;
        {
            std::lock_guard lk(s->mu);
            if (s->completed) return;
            s->udids = udids;
            s->pending = udids.size();
        }
        logger::Debug("找到 %d 个设备", static_cast<int>(udids.size()));
        if (udids.empty()) {
            complete(s, std::vector<DeviceInfo>{});
            return;
        }
        // Each phone's record is shared with every scan and lookup that waits for it under this token.
        for (const std::string& udid : udids) {
            s->runs->records.join_then({udid, s->token}, Runs::record_run(s->runs, s->mgr, udid, s->token),
                                       [s](const Records::Outcome& rec) {
                                           std::optional<std::vector<DeviceInfo>> all;
                                           {
                                               std::lock_guard lk(s->mu);
                                               if (rec) s->got.push_back(*rec);
                                               if (--s->pending == 0) all = s->got;
                                           }
                                           if (all) complete(s, std::move(*all));
                                       });
        }
    }

    // The deadline: the records there so far (phones whose record missed it are left out; their runs
    // go on for whoever still waits), or a time-out while the listing has not answered.
    static void expire(const std::shared_ptr<Scan>& s) {
        Listings::Ticket listing;
        std::optional<std::vector<std::string>> udids;
        std::vector<DeviceInfo> got;
        {
            std::lock_guard lk(s->mu);
            if (s->completed) return;
            listing = s->listing;
            udids = s->udids;
            got = s->got;
        }
        if (!udids) {
            (void)listing.leave();  // the last scan to leave ends the listing
            complete(s, std::unexpected(scan_timeout()));
            return;
        }
        for (const std::string& udid : *udids) {
            bool in = false;
            for (const DeviceInfo& d : got) in = in || d.UDID == udid;
            if (!in)
                logger::Debug("获取设备 %s 信息失败: %s", udid,
                              Error(make_phone_error(ErrorTypeTimeout, "获取设备 " + udid + " 信息超时")).text());
        }
        complete(s, std::move(got));
    }
};

std::shared_ptr<Scanner::Scan> Scanner::new_scan(const Context& ctx, const std::string& token, ScanDone done) {
    SteadyClock::duration timeout;
    {
        std::shared_lock lk(mu_);
        timeout = scanTimeout_;
    }
    // Saturating "now + scan time-out".
    auto now = SteadyClock::now();
    SteadyClock::time_point limit =
        timeout > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + timeout;
    auto s = std::make_shared<Scan>();
    s->runs = runs_;
    s->mgr = manager();
    s->timers = timers_;
    s->token = token;
    s->deadline = ctx.with_deadline(limit).deadline;
    s->done = std::move(done);
    return s;
}

Scanner::ScanResult Scanner::ScanDevices(const Context& ctx) {
    // The token is copied: the scan keeps the one in force at its start, and a token change never
    // waits for a scan.
    std::string token;
    {
        std::shared_lock lk(mu_);
        token = apiToken_;
    }
    return ScanDevices(ctx, token);
}

Scanner::ScanResult Scanner::ScanDevices(const Context& ctx, const std::string& token) {
    (void)Initialize();
    struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<ScanResult> result;
    };
    auto answer = std::make_shared<Answer>();
    auto s = new_scan(ctx, token, [answer](ScanResult r) {
        {
            std::lock_guard lk(answer->mu);
            answer->result = std::move(r);
        }
        answer->cv.notify_all();
    });
    Scan::begin(s);
    std::unique_lock lk(answer->mu);
    auto answered = [&] { return answer->result.has_value(); };
    if (!wait_until(lk, answer->cv, s->deadline, answered)) {
        // This thread is the scan's timer; the answer is there once the expiry returns, or is being given
        // by the thread that completed the scan just before.
        lk.unlock();
        Scan::expire(s);
        lk.lock();
        answer->cv.wait(lk, answered);
    }
    return std::move(*answer->result);
}

void Scanner::ScanDevicesThen(const Context& ctx, const std::string& token, ScanDone done) {
    (void)Initialize();
    auto s = new_scan(ctx, token, std::move(done));
    if (s->deadline) {
        // Cancelled when the scan completes before it.
        auto alarm = timers_->schedule(*s->deadline, [s] { Scan::expire(s); });
        if (!alarm) {
            Scan::complete(s, std::unexpected(Error(scan_failed(Error::plain(alarm.error())))));
            return;
        }
        std::lock_guard lk(s->mu);
        s->alarm = *alarm;
    }
    Scan::begin(s);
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

Scanner::Records::Start Scanner::Runs::record_run(const std::shared_ptr<Runs>& runs,
                                                  const std::shared_ptr<mobiledevice::Manager>& mgr,
                                                  const std::string& udid, const std::string& token) {
    return [runs, mgr, udid, token](const Records::Run& run) {
        // The phone's one identity read runs on a worker of its own, whatever the token; the records
        // waiting for it hold no thread meanwhile, however many tokens come. Once it is there, each token
        // that has a lookup to make completes on a worker of its own, so no record waits for another's.
        runs->identities.join_then(
            udid,
            [mgr, udid](const Identities::Run& read) {
                on_worker(read, [mgr, udid] { return read_device_identity(*mgr, udid); });
            },
            [run, udid, token, sku = runs->sku](const Identities::Outcome& identity) {
                DeviceInfo d = identity ? *identity : unread_record(udid);
                if (!has_sku_to_complete(d, sku)) {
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
        if (auto r = runs_->records.join({udid, token}, ctx.deadline, Runs::record_run(runs_, manager(), udid, token)))
            return std::move(*r);
    return std::unexpected(Error(make_phone_error(ErrorTypeTimeout, "获取设备 " + udid + " 信息超时")));
}

}  // namespace devprobe::service
