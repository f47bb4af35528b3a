#pragma once
// The scanner: from connected phones to DeviceInfo records under a deadline. One deadline covers the
// listing and every phone's fetch; phones are fetched in parallel. A caller stops waiting at its
// deadline; the workers it stopped waiting for run on detached, own their state (shared_ptr) and drop
// their results into it when they end, so nobody ever blocks on them.
//
// Work is shared, never repeated per caller: one listing runs at a time for every scan that waits for it
// (its retries bounded by the latest of their deadlines, its program killed when the last of them gives
// up), and one identity fetch per phone for every scan and lookup, whatever their tokens; only the SKU
// completion follows each caller's token. Tool runs and threads thus grow with the phones, never with the
// rate of requests.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/shared_mutex.hpp"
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
    using SkuLookup = std::function<std::optional<sku::SKUEntry>(const std::string& model, const std::string& token)>;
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

    using Then = std::function<void(const DeviceInfo&)>;
    // One phone's fetch: one identity read shared by every scan or lookup that wants the phone while it
    // runs, then the SKU completion once for each token they came with, one after another on its worker.
    struct Fetch {
        struct ForToken {
            std::optional<DeviceInfo> record;  // the identity completed under this token
            std::vector<Then> then;            // called with the record when it comes
            bool started = false;              // the worker completes it right now
        };
        std::map<std::string, ForToken> tokens;  // guarded by InFlight::mu
    };
    // The fetches under way, by UDID, and their records; one mutex guards all of them and is never held
    // across a read, a lookup or a call of a waiter's `then`. Owned jointly with the workers, which may
    // outlive the scanner.
    struct InFlight {
        std::mutex mu;
        std::map<std::string, std::shared_ptr<Fetch>> fetches;
    };
    // Calls `then` with the record of `udid` under `token`: now, when the fetch under way has it, else
    // when it comes (on the fetch's worker). A phone without a fetch gets a new one on a worker of its
    // own; false when no worker could be started. A phone thus has at most one identity read at a time,
    // however many scans gave up waiting for it and whatever their tokens.
    bool fetch(const std::string& udid, const std::string& token, Then then);

    // One listing shared by the scans that wait for it.
    struct Listing {
        std::optional<mobiledevice::Result<std::vector<std::string>>> result;
        int waiters = 0;
        // The latest deadline of its waiters (max: one of them has none).
        SteadyClock::time_point deadline = SteadyClock::time_point::min();
        std::shared_ptr<platform::RunCancel> cancel = std::make_shared<platform::RunCancel>();
        // A listing given up on that is still ending: this one starts after its end.
        std::shared_ptr<Listing> before;
    };
    // One mutex guards every listing's fields (never held across a run or a pause); `cv` tells of their
    // ends. Owned jointly with the listing workers.
    struct Listings {
        std::mutex mu;
        std::condition_variable cv;
        std::shared_ptr<Listing> current;  // the newest listing, while it runs
    };

    Options o_;
    std::shared_ptr<InFlight> inflight_ = std::make_shared<InFlight>();
    std::shared_ptr<Listings> listings_ = std::make_shared<Listings>();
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

// Reads one phone's identity through `m` (connect, the getters in order, lock state, region; the handle
// is released on every path). Never fails: failed getters leave their fields empty.
DeviceInfo readDeviceIdentity(mobiledevice::Manager& m, const std::string& udid);
// The SKU completion of an identity record under `token` (nothing without a model number).
void completeSku(DeviceInfo& d, const std::string& token, const Scanner::SkuLookup& sku);
// Both: one phone's record under `token`.
DeviceInfo fetchDeviceInfo(mobiledevice::Manager& m, const std::string& udid, const std::string& token,
                           const Scanner::SkuLookup& sku);

// Marketing name of a product type (the shared model table).
inline std::string getModelName(const std::string& productType) { return mobiledevice::getModelName(productType); }

}  // namespace devprobe::service
