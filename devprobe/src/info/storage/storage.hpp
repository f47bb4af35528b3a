#pragma once
// Storage provider: a phone's disk-usage domain as a StorageInfo (bytes) and a summary map.
// A phone whose disk-usage domain cannot be read, or that reports no total, gets no made-up values:
// all zeros, marked as not read so reports can say so.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "types/json_writer.hpp"
#include "types/types.hpp"

namespace devprobe::storage {

struct Reading {
    StorageInfo info;
    bool read = false;  // the domain was read and gave a total
};

// Trim, then the battery provider's integer rule.
std::int64_t parseSizeString(std::string_view text);

// The record from a disk-usage map (the domain already read).
Reading storage_from(const mobiledevice::DynMap& disk);

// Summary map (keys sorted at both levels). Percentages are 0 when the total is not above 0.
std::map<std::string, json::Value> summary_of(const StorageInfo& s);

class Provider {
public:
    explicit Provider(std::shared_ptr<mobiledevice::MobileDevice> device) : dev_(std::move(device)) {}

    Reading read();
    std::expected<StorageInfo, Error> GetStorageInfo();
    std::expected<std::map<std::string, json::Value>, Error> FormatStorageSummary();

private:
    std::shared_ptr<mobiledevice::MobileDevice> dev_;
};

}  // namespace devprobe::storage
