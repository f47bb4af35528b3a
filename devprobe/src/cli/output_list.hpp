#pragma once
// Outputs of `list` (aligned table or DeviceList JSON) and `info` (sectioned text or JSON).
#include <expected>
#include <ostream>
#include <vector>

#include "errors/errors.hpp"
#include "types/types.hpp"

namespace devprobe::cli {

// The no-phone texts (each line ends with '\n').
extern const char* const ListNoDeviceText;  // 17 lines
extern const char* const InfoNoDeviceText;  // 9 lines

// The table of phones (or the no-phone text for an empty list), then the count line.
void outputDevicesAsTable(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out);
// The DeviceList document (also for an empty list). Error: "JSON 序列化失败" (0); nothing printed then.
std::expected<void, Error> outputDevicesAsJSON(const std::vector<DeviceInfo>& devices, std::ostream& out);

// The sectioned report of each phone (verbose: details, identifiers, storage and battery read through
// the shared device manager).
void outputDeviceInfoAsText(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out);
// One phone: the bare record; several: {count, devices, timestamp, version}.
std::expected<void, Error> outputDeviceInfoAsJSON(const std::vector<DeviceInfo>& devices, std::ostream& out);

// Shared by the report outputs: "%-20s %s" counting characters.
std::string field(std::string_view label, std::string_view value);
// "\n<title>\n" + 20 dashes + "\n".
std::string heading(std::string_view title);
// Writes an indented JSON document and a line break; "JSON 序列化失败" (0) on a writer failure.
std::expected<void, Error> writeJSON(const json::Value& v, std::ostream& out);
// printf("%.1f") of a real.
std::string fixed1(double v);

}  // namespace devprobe::cli
