#pragma once
// Outputs of `storage`: the text report with its usage bar and state, and the JSON document.
#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "errors/errors.hpp"
#include "types/types.hpp"

namespace devprobe::cli {

void outputStorageInfoAsText(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out);
std::expected<void, Error> outputStorageInfoAsJSON(const std::vector<DeviceInfo>& devices, bool verbose,
                                                   std::ostream& out);
// 50-cell bar, then the used/available line. Amounts outside 0..total never break the bar.
void visualizeStorageUsage(std::int64_t total, std::int64_t available, std::int64_t used, std::ostream& out);

}  // namespace devprobe::cli
