#pragma once
// Outputs of `list` (aligned table or DeviceList JSON) and `info` (sectioned text or JSON).
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "types/types.hpp"

namespace devprobe::cli {

// The no-phone texts (each line ends with '\n'): the same steps to check, then each command's hints.
extern const std::string ListNoDeviceText;  // 17 lines
extern const std::string InfoNoDeviceText;  // 9 lines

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
std::expected<void, Error> write_json(const json::Value& v, std::ostream& out);
// The battery and storage documents: {timestamp, version, devices, count}, stamped with `started` (when
// the reads began), then written as by write_json.
std::expected<void, Error> write_readings_document(TimePoint started, json::Value devices, std::size_t count,
                                                   std::ostream& out);
// One phone's entry of those documents: {deviceInfo, <info_key>: info, summary (only when given)}.
json::Value reading_entry(const DeviceInfo& d, const char* info_key, json::Value info,
                          const std::optional<std::map<std::string, json::Value>>& summary);
// printf("%.1f") of a real.
std::string fixed1(double v);
// `s` repeated n times (nothing for n <= 0).
std::string repeat(std::string_view s, std::int64_t n);
// The header of phone i (from 0) of n: "\n设备 i+1/n\n" and 50 '=' on their own line; empty for one phone.
std::string device_separator(std::size_t i, std::size_t n);
// The title of one phone's reading in the battery and storage reports: "\n<title> - <name>\n" and 30 '-'
// on their own line.
std::string reading_title(std::string_view title, std::string_view device_name);
// "true" or "false".
const char* true_false(bool b);

// The device handles one text report opens through the shared manager; all are released, last opened
// first, when the report ends.
class ReportDevices {
public:
    ReportDevices();
    ~ReportDevices();
    ReportDevices(const ReportDevices&) = delete;
    ReportDevices& operator=(const ReportDevices&) = delete;
    // The phone's handle; none when it cannot be had (the providers then report nothing read).
    std::shared_ptr<mobiledevice::MobileDevice> open(const std::string& udid);

private:
    std::shared_ptr<mobiledevice::Manager> mgr_;
    std::vector<std::shared_ptr<mobiledevice::MobileDevice>> opened_;
};

// The per-phone loop of the text reports: for each phone in order, the separator of several phones
// (device_separator), then `part` writes that phone's report. The handles `part` opens through `opened`
// stay open until every phone is written.
void write_each_phone(const std::vector<DeviceInfo>& devices, std::ostream& out,
                      const std::function<void(const DeviceInfo& d, ReportDevices& opened)>& part);

}  // namespace devprobe::cli
