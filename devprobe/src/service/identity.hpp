#pragma once
// The one reader of a phone's identity through its handle, shared by the scanner's fetch and the daemon
// pool's warm-up: the same getters in the same order, and the same copy of an SKU entry's fields.
#include <functional>
#include <optional>
#include <string>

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

// Copies an SKU entry's colour, storage, A-number and SKU id into the record.
void apply_sku(DeviceInfo& d, const sku::SKUEntry& e);
// Empties those fields again (the record as read, before any SKU completion).
void clear_sku(DeviceInfo& d);

}  // namespace devprobe::service
