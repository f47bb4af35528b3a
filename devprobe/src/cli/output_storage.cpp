/*
 * Renders the storage command. The text report goes through write_each_phone; the JSON document
 * reads phones one after another, in input order. The text report prints sizes with
 * FormatBytesDecimal, draws a 50-cell bar, and picks the state from the usage percentage. The JSON
 * path connects, reads and disconnects each phone in turn. Every phone gets an entry holding
 * whatever info the provider's reading carries, even when nothing was read.
 */
#include "cli/output_storage.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "cli/output_list.hpp"
#include "info/storage/storage.hpp"
#include "mobiledevice/mobiledevice.hpp"

namespace devprobe::cli {

void visualizeStorageUsage(std::int64_t total, std::int64_t available, std::int64_t used, std::ostream& out) {
    double u = 0, a = 0;
    // A total of 0 or less leaves both ratios at 0, giving an empty bar and 0.0% for both.
    if (total > 0) {
        u = static_cast<double>(used) / static_cast<double>(total);
        a = static_cast<double>(available) / static_cast<double>(total);
    }
    double c = u * 50;
    // isfinite guards against NaN or infinite ratios. Example: used 96e9 of 128e9 gives u=0.75 and
    // c=37.5, so 37 full cells and 13 empty.
    std::int64_t cells = std::isfinite(c) ? static_cast<std::int64_t>(std::clamp(c, 0.0, 50.0)) : 0;
    out << "[" << repeat("█", cells) << repeat("░", 50 - cells) << "]\n";
    out << "已用: " << FormatBytesDecimal(used) << " (" << fixed1(u * 100)
        << "%) | 可用: " << FormatBytesDecimal(available) << " (" << fixed1(a * 100) << "%)\n";
}

void outputStorageInfoAsText(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out) {
    write_each_phone(devices, out, [&](const DeviceInfo& d, ReportDevices& opened) {
        // A null handle yields a reading with read false, which takes the early return.
        storage::Reading r = storage::Provider(opened.open(d.UDID)).read();

        out << reading_title("存储信息", d.DeviceName);
        if (!r.read) {
            // Nothing was read: no sizes, bars or state are made up.
            out << "❌ 无法读取存储信息\n";
            return;
        }
        const StorageInfo& s = r.info;
        out << field("总容量:", FormatBytesDecimal(s.TotalCapacity)) << "\n";
        out << field("可用容量:", FormatBytesDecimal(s.AvailableCapacity)) << "\n";
        out << field("已用容量:", FormatBytesDecimal(s.UsedCapacity)) << "\n";
        if (s.SystemCapacity > 0) out << field("系统占用:", FormatBytesDecimal(s.SystemCapacity)) << "\n";
        double usage = s.GetUsagePercentage();
        out << field("使用率:", fixed1(usage) + "%") << "\n";
        out << "\n使用情况:\n";
        visualizeStorageUsage(s.TotalCapacity, s.AvailableCapacity, s.UsedCapacity, out);
        if (verbose) {
            out << heading("详细信息");
            out << field("总容量(字节):", std::to_string(s.TotalCapacity) + " 字节") << "\n";
            out << field("可用容量(字节):", std::to_string(s.AvailableCapacity) + " 字节") << "\n";
            out << field("已用容量(字节):", std::to_string(s.UsedCapacity) + " 字节") << "\n";
            out << field("系统占用(字节):", std::to_string(s.SystemCapacity) + " 字节") << "\n";
        }
        out << heading("存储状态");
        // Usage of 79.9 counts as good, 80 up to just below 95 as low, and 95 or more as critical.
        if (usage < 80)
            out << "状态: 良好\n";
        else if (usage < 95)
            out << "状态: 空间不足 (建议清理)\n";
        else
            out << "状态: 空间严重不足 (需要立即清理)\n";
    });
}

std::expected<void, Error> outputStorageInfoAsJSON(const std::vector<DeviceInfo>& devices, bool verbose,
                                                   std::ostream& out) {
    const TimePoint started = std::chrono::system_clock::now();
    json::Value list = json::Value::array();
    auto mgr = mobiledevice::device_manager_ptr();
    for (const DeviceInfo& d : devices) {
        std::shared_ptr<mobiledevice::MobileDevice> dev;
        if (auto c = mgr->Connect(d.UDID)) dev = *c;
        storage::Provider p(dev);
        // The info is taken whether or not the read succeeded, so a failed phone still gets an
        // entry.
        StorageInfo s = p.read().info;
        if (dev) (void)dev->Disconnect();
        // Verbose: a summary always, empty when it cannot be had.
        std::optional<std::map<std::string, json::Value>> summary;
        // value_or makes a verbose entry always carry a summary object, even an empty one.
        if (verbose) summary = p.FormatStorageSummary().value_or(std::map<std::string, json::Value>{});
        list.push_back(reading_entry(d, "storageInfo", json::Value(s), summary));
    }
    return write_readings_document(started, std::move(list), devices.size(), out);
}

}  // namespace devprobe::cli
