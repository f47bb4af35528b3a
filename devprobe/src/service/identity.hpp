#pragma once
// The reader of a phone's identity record through its handle, shared by the scanner's record runs and the
// daemon pool's warm-up: the same getters in the same order; and the SKU completion of a record, which
// both call.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "sku/sku.hpp"
#include "types/types.hpp"

namespace devprobe::service {

struct IdentityRead {
    // UDID, LastSeen, the identity fields, IDLock and SaleArea (IsJailbroken false); no SKU fields.
    DeviceInfo info;
    // One of the six identity texts (name, product type, version, serial number, build, activation
    // state) was read.
    bool identity_read = false;
    // The first failure among those six.
    std::optional<Error> first_error;
};

struct IdentityReadOptions {
    // A debug line for each getter that failed (and each of IMEI, IMEI2, MEID, model number and ECID
    // that answered empty).
    bool debug_lines = false;
    // Called with the record right after the model number was read (before the ECID).
    std::function<void(DeviceInfo&)> after_model_number;
};

// Reads the identity of `udid` through `dev`: name, product type (and its marketing name), version,
// serial number, build, activation state, passcode, IMEI, IMEI2, MEID, model number, ECID, lock state,
// region, in this order. Never fails: failed getters leave their fields empty.
IdentityRead read_identity(mobiledevice::MobileDevice& dev, const std::string& udid, const IdentityReadOptions& o = {});

// Reads one phone's identity through `m` (connect, the getters in order, lock state, region; the handle
// is released on every path). Never fails: failed getters leave their fields empty, and a phone none of
// whose identity texts could be read is marked IdentityUnread.
DeviceInfo read_device_identity(mobiledevice::Manager& m, const std::string& udid);

// Copies an SKU entry's colour, storage, A-number and SKU id into the record.
void apply_sku(DeviceInfo& d, const sku::SKUEntry& e);
// Empties those fields again (the record as read, before any SKU completion).
void clear_sku(DeviceInfo& d);

// Whether a record has an SKU completion to make: a model number to look up, and a lookup.
bool has_sku_to_complete(const DeviceInfo& d, const sku::SkuLookup& sku);
// The SKU completion of a record under `token`: the lookup of its model number (none without one) and
// the entry's fields copied in. A lookup that finds nothing or throws leaves the record as it was read
// (DaemonPool.LookupThatFailsOrThrowsLeavesTheRecordAsRead; the scanner's record runs:
// ServiceScanner.ScansByCallbackShareTheRunsAndKeepTheirDeadline).
// `debug_lines`: a debug line tells what the lookup found.
void complete_sku(DeviceInfo& d, const std::string& token, const sku::SkuLookup& sku, bool debug_lines = true);

}  // namespace devprobe::service
