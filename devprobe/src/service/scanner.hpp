#pragma once
// The scanner: from connected phones to DeviceInfo records under a deadline. One deadline covers the
// listing and every phone's record; phones are read in parallel. A scan stops waiting at its deadline;
// the runs it stopped waiting for go on, own their state (shared_ptr) and hand their results to whoever
// still waits for them, so nobody ever blocks on them. Work is shared, never repeated per caller: tool
// runs grow with the phones, never with the rate of requests. Every run a scan shares goes through
// platform::SingleFlight; Initialize is a one-time start of its own (one Init at a time, the others
// waiting for its end).
//
// What it keeps, each with the tests that pin it:
// - One deadline for the listing and the records; a phone whose record misses it is left out; a listing
//   that misses it answers "扫描设备超时" (2), one that fails "扫描设备失败" (4).
//   ServiceScanner.OneDeadlineCoversListingAndFetches, ServiceScanner.PhoneSlowerThanTheDeadlineIsLeftOut,
//   ServiceScanner.SlowListingTimesOut, ServiceScanner.FailedListingAndEmptyListing,
//   ServiceScanner.PhonesAreFetchedInParallel.
// - One listing at a time for every scan that waits for it, its retries bounded by the latest of their
//   deadlines, its program killed once the last of them gives up; the next starts only after it ended.
//   ServiceScanner.HungListingIsSharedAndEndsWithItsLastScan.
// - One identity read per phone at a time for every scan and lookup, whatever their tokens.
//   ServiceScanner.OneFetchPerPhoneAtATime, ServiceScanner.OneIdentityRunWhateverTheToken.
// - One record run per (phone, token), its SKU completion on a worker of its own: one slow lookup holds
//   up no other phone or token, and a lookup that throws leaves the record as read.
//   ServiceScanner.SlowLookupsOfOneTokenHoldUpNoOther, ServiceScanner.ScansByCallbackShareTheRunsAndKeepTheirDeadline.
// - A scan waits on no thread of its own: `ScanDevicesThen` answers by callback, at the scan's deadline
//   at the latest; `ScanDevices` is the same scan with the caller waiting. Settings and lookups never wait
//   for a scan. ServiceScanner.ScansByCallbackShareTheRunsAndKeepTheirDeadline,
//   ServiceScanner.ScansAndLookupsOverlap, ServiceScanner.SettingsAndLookupsNeverWaitForARunningScan.
// - The done contract: a scan's callback must not block (the daemon's queues its answer in room taken
//   before the scan). It is called on a thread of the scanner's timers, never on the thread that completed
//   the scan, so even one that waits holds up no other scan: another scan is still answered at its
//   deadline, and a record that came in time reaches every scan riding its run.
//   ServiceScanner.AnAnswerThatWaitsHoldsUpNoOtherScan.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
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
    using ScanResult = std::expected<std::vector<DeviceInfo>, Error>;
    using ScanDone = std::function<void(ScanResult)>;

    // All connected phones, in the order their records were read. Errors: "扫描设备超时" (2),
    // "扫描设备失败" (4). A phone whose record misses the deadline is left out.
    ScanResult ScanDevices(const Context& ctx);
    // The same with `token` for the SKU completion instead of the one in force.
    ScanResult ScanDevices(const Context& ctx, const std::string& token);
    // The same scan answered by callback: `done` is called once, by the scan's deadline at the latest, on a
    // thread of the scanner's timers (on this one only when no thread can be started). It must not block:
    // a `done` that waits holds a timer thread (and one more starts to keep the other deadlines) for as
    // long as it waits.
    void ScanDevicesThen(const Context& ctx, const std::string& token, ScanDone done);
    // The record of one UDID (not checked against the listing), bounded by the caller's context only.
    // Error: "获取设备 %s 信息超时" (2).
    std::expected<DeviceInfo, Error> GetDeviceByUDID(const Context& ctx, const std::string& udid);
    void SetScanTimeout(SteadyClock::duration d);
    void SetAPIToken(std::string token);
    std::expected<void, Error> Close();

    bool initialized() const;

private:
    std::shared_ptr<mobiledevice::Manager> manager() const;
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

    // What a scan's runs share; the callbacks of the shared runs hold it, never the scanner.
    struct Runs {
        SkuLookup sku;
        Listings listings{platform::Abandoned::Cancel};
        Records records;
        Identities identities;
        // How a record's run starts, for `Records::join` and `Records::join_then`.
        static Records::Start record_run(const std::shared_ptr<Runs>& runs,
                                         const std::shared_ptr<mobiledevice::Manager>& mgr, const std::string& udid,
                                         const std::string& token);
    };
    struct Scan;
    // A scan of `token` within `ctx`, not begun yet, answering `done`.
    std::shared_ptr<Scan> new_scan(const Context& ctx, const std::string& token, ScanDone done);

    Options o_;
    // Joined by the scans' callbacks and the runs' workers, which may outlive the scanner.
    std::shared_ptr<Runs> runs_;
    std::shared_ptr<platform::Timers> timers_ = std::make_shared<platform::Timers>();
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
