#pragma once
// The scanner: from connected phones to DeviceInfo records under a deadline. One deadline covers the
// listing and every phone's fetch; phones are fetched in parallel. A caller stops waiting at its
// deadline; the workers it stopped waiting for run on detached, own their state (shared_ptr) and drop
// their results into it when they end, so nobody ever blocks on them.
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
    // The record of one UDID (not checked against the listing), bounded by the caller's context only.
    // Error: "获取设备 %s 信息超时" (2).
    std::expected<DeviceInfo, Error> GetDeviceByUDID(const Context& ctx, const std::string& udid);
    void SetScanTimeout(SteadyClock::duration d);
    void SetAPIToken(std::string token);
    std::expected<void, Error> Close();

    bool initialized() const;

private:
    std::shared_ptr<mobiledevice::Manager> manager() const;
    std::expected<std::vector<std::string>, Error> getDeviceList(const Context& ctx);
    std::expected<DeviceInfo, Error> getDeviceInfo(const Context& ctx, const std::string& udid,
                                                   const std::string& token);

    // One phone's fetch, shared by every scan or lookup that wants the same phone while it runs.
    struct Fetch {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<DeviceInfo> result;
        std::string token;
        std::vector<std::function<void(const DeviceInfo&)>> then;  // called with the result when it comes
        // Calls `f` with the result now when there is one, else when it comes.
        void on_result(std::function<void(const DeviceInfo&)> f);
    };
    // The fetches under way, by UDID. Owned jointly with the workers, which may outlive the scanner.
    struct InFlight {
        std::mutex mu;
        std::map<std::string, std::shared_ptr<Fetch>> fetches;
    };
    // The running fetch of `udid` made with `token`, or a new one started on a worker of its own;
    // nullptr when no worker could be started. A phone thus has at most one fetch at a time, however
    // many scans gave up waiting for it.
    std::shared_ptr<Fetch> fetch(const std::string& udid, const std::string& token);

    Options o_;
    std::shared_ptr<InFlight> inflight_ = std::make_shared<InFlight>();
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

// Reads one phone's identity through `m` (connect, the getters in order, SKU completion, lock state,
// region; the handle is released on every path). Never fails: failed getters leave their fields empty.
DeviceInfo fetchDeviceInfo(mobiledevice::Manager& m, const std::string& udid, const std::string& token,
                           const Scanner::SkuLookup& sku);

// Marketing name of a product type (the shared model table).
inline std::string getModelName(const std::string& productType) { return mobiledevice::getModelName(productType); }

}  // namespace devprobe::service
