#pragma once
// Outputs of `battery`: the text report with its bar and advice, and the JSON document whose entries
// are read in parallel and listed in the order their reads finished.
#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "errors/errors.hpp"
#include "types/types.hpp"

namespace devprobe::cli {

// The no-phone text of `battery` and `storage` (also printed for --json).
extern const char* const BatteryStorageNoDeviceText;

void outputBatteryInfoAsText(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out);
std::expected<void, Error> outputBatteryInfoAsJSON(const std::vector<DeviceInfo>& devices, bool verbose,
                                                   std::ostream& out);
// Marker, 20-cell bar and level, then the status line. Levels outside 0..100 never break the bar.
void visualizeBatteryLevel(std::int64_t level, std::ostream& out);

}  // namespace devprobe::cli
