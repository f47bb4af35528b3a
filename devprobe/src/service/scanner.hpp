#pragma once
// The scanner: from connected phones to DeviceInfo records under a deadline. One deadline covers the
// listing and every phone's fetch; phones are fetched in parallel. A caller stops waiting at its
// deadline; the workers it stopped waiting for run on detached, own their state (shared_ptr) and drop
// their results into it when they end, so nobody ever blocks on them.
//
// Work is shared, never repeated per caller: one listing runs at a time for every scan that waits for it
// (its retries bounded by the latest of their deadlines, its program killed when the last of them gives
// up), and one identity read per phone for every scan and lookup, whatever their tokens; each token's SKU
// completion of a phone runs once, on a worker of its own, so one token's slow lookup holds up no other
// token. Tool runs thus grow with the phones, never with the rate of requests.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/concurrency.hpp"
#include "platform/shared_mutex.hpp"
#include "service/identity.hpp"
#include "sku/sku.hpp"
#include "types/types.hpp"

namespace devprobe::service {

using SteadyClock = std::chrono::steady_clock;

// A deadline handed in by the caller; none means no limit of its own.
struct Context {
    std::optional<SteadyClock::time_point> deadline;

    static Context background() { return {}; }
    static Context with_timeout(SteadyClock::duration d) { return Context{SteadyClock::now() + d}; }
    // A derived context: the earlier of this one's deadline and `tp`.
    Context with_deadline(SteadyClock::time_point tp) const {
        if (deadline && *deadline <= tp) return *this;
        return Context{tp};
    }
    bool expired() const { return deadline && SteadyClock::now() >= *deadline; }
};

class Scanner {
public:
    using SkuLookup = sku::SkuLookup;
    struct Options {
        // Default: the shared device manager at each call.
        std::shared_ptr<mobiledevice::Manager> manager;
        // Default: the process-wide SKU lookup.
        SkuLookup sku;
    };

    Scanner();
    explicit Scanner(Options o);
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    std::expected<void, Error> Initialize();
    // All connected phones, in the order their fetches finished. Errors: "扫描设备超时" (2),
    // "扫描设备失败" (4). A phone whose fetch misses the deadline is left out.
    std::expected<std::vector<DeviceInfo>, Error> ScanDevices(const Context& ctx);
    // The same with `token` for the SKU completion instead of the one in force.
    std::expected<std::vector<DeviceInfo>, Error> ScanDevices(const Context& ctx, const std::string& token);
    // The record of one UDID (not checked against the listing), bounded by the caller's context only.
    // Error: "获取设备 %s 信息超时" (2).
    std::expected<DeviceInfo, Error> GetDeviceByUDID(const Context& ctx, const std::string& udid);
    void SetScanTimeout(SteadyClock::duration d);
    void SetAPIToken(std::string token);
    std::expected<void, Error> Close();

    bool initialized() const;

private:
    std::shared_ptr<mobiledevice::Manager> manager() const;
    // The shared listing (the one running, or a new one) within `ctx`: "扫描设备超时" when its deadline
    // comes first, "扫描设备失败" with the listing's failure.
    std::expected<std::vector<std::string>, Error> getDeviceList(const Context& ctx);
    std::expected<DeviceInfo, Error> getDeviceInfo(const Context& ctx, const std::string& udid,
                                                   const std::string& token);

    // The listing: one at a time, given up on (its program killed) when its last scan gives up; the next
    // one starts only after that one has ended.
    using Listings = platform::SingleFlight<std::monostate, mobiledevice::Result<std::vector<std::string>>>;
    // A phone's identity read (by UDID): one at a time, whatever the token; it runs on to its end when
    // nobody waits any longer, and callers that come meanwhile join it.
    using Identities = platform::SingleFlight<std::string, DeviceInfo>;
    // A phone's record under one token (by UDID and token): the phone's identity read, then the token's
    // SKU completion on a worker of its own.
    using Records = platform::SingleFlight<std::pair<std::string, std::string>, DeviceInfo>;
    // How a record's run starts, for `Records::join` and `Records::join_then`.
    Records::Start record_run(const std::string& udid, const std::string& token) const;

    Options o_;
    Listings listings_{platform::Abandoned::Cancel};
    Records records_;
    // Joined by the records' runs, whose workers may outlive the scanner.
    std::shared_ptr<Identities> identities_ = std::make_shared<Identities>();
    // The settings a scan or lookup copies at its start; held only to copy or set them, never across
    // a tool run or a wait.
    mutable platform::SharedMutex mu_;
    SteadyClock::duration scanTimeout_ = std::chrono::seconds(10);
    std::string apiToken_;
    // The initialisation state; the manager's Init and Cleanup run without it.
    mutable std::mutex init_mu_;
    std::condition_variable init_cv_;
    bool initialized_ = false;
    bool initializing_ = false;
};

}  // namespace devprobe::service
