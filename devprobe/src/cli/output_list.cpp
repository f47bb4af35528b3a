/*
 * Provides the shared pieces of the text and JSON reports, plus the list and info outputs built
 * from them. Text reports run through write_each_phone, which keeps one ReportDevices for the
 * whole loop: handles opened while writing any phone are disconnected only after the last phone,
 * newest first. The string helpers return text that callers stream themselves. JSON outputs build
 * a json::Value and pass it to write_json, which writes nothing when marshalling fails.
 */
#include "cli/output_list.hpp"

#include <cstdio>
#include <memory>

#include "cli/table.hpp"
#include "info/battery/battery.hpp"
#include "info/storage/storage.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"

namespace devprobe::cli {

namespace {

// A no-phone text: the steps to check, then `hints`.
std::string no_device_text(std::string_view hints) {
    std::string s =
        "❌ 未找到连接的设备\n"
        "\n"
        "🔍 排查步骤:\n"
        "  1. 设备已通过 USB 数据线连接到电脑\n"
        "  2. 设备已解锁并信任此电脑\n"
        "  3. iTunes/访达能够识别设备\n"
        "  4. libimobiledevice 工具已安装\n"
        "\n";
    // The hints follow the blank line that ends the shared steps.
    s += hints;
    return s;
}

}  // namespace

const std::string ListNoDeviceText = no_device_text(
    "💡 提示:\n"
    "  - 如果首次连接，请在设备上点击'信任'\n"
    "  - 尝试重新插拔 USB 数据线\n"
    "  - 检查设备是否出现在 iTunes 或访达中\n"
    "\n"
    "📱 安装 libimobiledevice:\n"
    "  macOS: brew install libimobiledevice\n"
    "  Ubuntu: apt install libimobiledevice-utils\n"
    "  CentOS: yum install libimobiledevice\n");

const std::string InfoNoDeviceText = no_device_text("💡 提示: 运行 'devprobe list' 检查设备状态\n");

std::string repeat(std::string_view s, std::int64_t n) {
    std::string r;
    for (std::int64_t i = 0; i < n; ++i) r += s;
    return r;
}

std::string device_separator(std::size_t i, std::size_t n) {
    // No phones or one phone gives no separator; for i=1 and n=3 the header reads "设备 2/3".
    if (n <= 1) return "";
    return "\n设备 " + std::to_string(i + 1) + "/" + std::to_string(n) + "\n" + std::string(50, '=') + "\n";
}

std::string reading_title(std::string_view title, std::string_view device_name) {
    std::string s = "\n";
    s += title;
    s += " - ";
    s += device_name;
    s += "\n";
    s += std::string(30, '-');
    s += "\n";
    return s;
}

const char* true_false(bool b) { return b ? "true" : "false"; }

ReportDevices::ReportDevices() : mgr_(mobiledevice::device_manager_ptr()) {}

ReportDevices::~ReportDevices() {
    // Disconnect results are ignored, so one failing handle does not stop the others being
    // released.
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) (void)(*it)->Disconnect();
}

std::shared_ptr<mobiledevice::MobileDevice> ReportDevices::open(const std::string& udid) {
    std::shared_ptr<mobiledevice::MobileDevice> dev;
    // With no manager, or a failed connect, a null handle is returned and nothing is recorded.
    if (mgr_) {
        if (auto c = mgr_->Connect(udid)) dev = *c;
    }
    if (dev) opened_.push_back(dev);
    return dev;
}

void write_each_phone(const std::vector<DeviceInfo>& devices, std::ostream& out,
                      const std::function<void(const DeviceInfo& d, ReportDevices& opened)>& part) {
    const std::size_t n = devices.size();
    // Created outside the loop so that handles outlive the phone that opened them.
    ReportDevices opened;
    for (std::size_t i = 0; i < n; ++i) {
        out << device_separator(i, n);
        part(devices[i], opened);
    }
}

std::string field(std::string_view label, std::string_view value) {
    std::string s = platform::utf8::pad_right(label, 20);
    s += ' ';
    s += value;
    return s;
}

std::string heading(std::string_view title) {
    std::string s = "\n";
    s += title;
    s += "\n";
    s += std::string(20, '-');
    s += "\n";
    return s;
}

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::expected<void, Error> write_json(const json::Value& v, std::ostream& out) {
    auto s = json::marshal_indent(v, "", "  ");
    // The writer's message becomes the cause, and nothing reaches out in this case.
    if (!s) {
        PhoneError pe = make_phone_error(ErrorTypeUnknown, "JSON 序列化失败");
        pe.WithCause(Error::plain(s.error()));
        return std::unexpected(Error(std::move(pe)));
    }
    out << *s << "\n";
    return {};
}

std::expected<void, Error> write_readings_document(TimePoint started, json::Value devices, std::size_t count,
                                                   std::ostream& out) {
    json::Value doc = json::Value::object();
    // Stamped with the caller's start time rather than the time of writing.
    doc["timestamp"] = format_time(started);
    doc["version"] = Version;
    doc["devices"] = std::move(devices);
    doc["count"] = static_cast<std::int64_t>(count);
    return write_json(doc, out);
}

json::Value reading_entry(const DeviceInfo& d, const char* info_key, json::Value info,
                          const std::optional<std::map<std::string, json::Value>>& summary) {
    json::Value e = json::Value::object();
    e["deviceInfo"] = json::Value(d);
    e[info_key] = std::move(info);
    if (summary) {
        json::Value s = json::Value::object();
        // The summary is copied key by key. An empty map still yields "summary": {}, which the
        // verbose storage JSON relies on.
        for (const auto& [k, v] : *summary) s[k] = v;
        e["summary"] = std::move(s);
    }
    return e;
}

namespace {

// A byte-length cut that never splits a character.
std::string shorten(const std::string& s, std::size_t limit, std::size_t keep) {
    // With limit 12 and keep 9, a 13-byte name keeps at most 9 bytes of whole characters, plus
    // "...".
    if (s.size() <= limit) return s;
    return std::string(platform::utf8::truncate_bytes(s, keep)) + "...";
}

}  // namespace

void outputDevicesAsTable(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out) {
    // An empty list prints only the no-phone text, with no table and no count line.
    if (devices.empty()) {
        out << ListNoDeviceText;
        return;
    }
    TableWriter t;
    std::vector<std::string> header{"UDID", "设备名称", "机型", "系统版本"};
    // The verbose columns are appended in the same order as the row values below, so header and
    // rows stay aligned.
    if (verbose) header.insert(header.end(), {"序列号", "激活状态", "密码"});
    t.add_row(header);
    for (const DeviceInfo& d : devices) {
        std::vector<std::string> row{d.UDID, shorten(d.DeviceName, 12, 9), shorten(d.ModelName, 8, 5),
                                     d.ProductVersion};
        if (verbose)
            row.insert(row.end(), {shorten(d.SerialNumber, 12, 9), d.ActivationState, true_false(d.PasscodeEnabled)});
        t.add_row(row);
    }
    t.flush(out);
    out << "\n找到 " << devices.size() << " 个设备\n";
}

std::expected<void, Error> outputDevicesAsJSON(const std::vector<DeviceInfo>& devices, std::ostream& out) {
    DeviceList l;
    // The timestamp is taken at the moment of writing, unlike the readings documents.
    l.Timestamp = std::chrono::system_clock::now();
    l.Devices = devices;
    l.Count = static_cast<std::int64_t>(devices.size());
    json::Value v = l;
    return write_json(v, out);
}

void outputDeviceInfoAsText(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out) {
    // Connections opened for the verbose sections stay open until the report ends.
    write_each_phone(devices, out, [&](const DeviceInfo& d, ReportDevices& opened) {
        out << heading("基本信息");
        out << field("UDID:", d.UDID) << "\n";
        out << field("设备名称:", d.DeviceName) << "\n";
        out << field("机型:", d.ModelName) << "\n";
        out << field("产品类型:", d.ProductType) << "\n";
        out << field("系统版本:", d.ProductVersion) << "\n";
        out << field("构建版本:", d.BuildVersion) << "\n";
        out << field("序列号:", d.SerialNumber) << "\n";
        out << field("激活状态:", d.ActivationState) << "\n";
        out << field("密码已启用:", true_false(d.PasscodeEnabled)) << "\n";
        out << field("已越狱:", true_false(d.IsJailbroken)) << "\n";

        // The section is shown only when at least one of these six fields is set.
        if (!d.ModelNumber.empty() || !d.ColorCN.empty() || !d.Storage.empty() || !d.ANumber.empty() ||
            !d.IDLock.empty() || !d.SaleArea.empty()) {
            out << heading("设备规格信息");
            if (!d.ModelNumber.empty()) out << field("型号编号:", d.ModelNumber) << "\n";
            if (!d.ANumber.empty()) out << field("A码:", d.ANumber) << "\n";
            if (!d.IDLock.empty()) out << field("ID锁:", d.IDLock) << "\n";
            if (!d.SaleArea.empty()) out << field("销售地区:", d.SaleArea) << "\n";
            // A Chinese color name gets the English one appended in parentheses; an English name
            // alone gets its own label.
            if (!d.ColorCN.empty()) {
                out << field("颜色(中文):", d.ColorCN);
                if (!d.ColorEN.empty()) out << " (" << d.ColorEN << ")";
                out << "\n";
            } else if (!d.ColorEN.empty()) {
                out << field("颜色(英文):", d.ColorEN) << "\n";
            }
            if (!d.Storage.empty()) out << field("存储容量:", d.Storage) << "\n";
        }

        if (verbose) {
            out << heading("详细信息");
            out << field("上次连接时间:", platform::format_local_datetime(d.LastSeen)) << "\n";
            out << heading("设备识别信息");
            if (!d.IMEI.empty()) out << field("IMEI1:", d.IMEI) << "\n";
            if (!d.IMEI2.empty()) out << field("IMEI2:", d.IMEI2) << "\n";
            if (!d.MEID.empty()) out << field("MEID:", d.MEID) << "\n";
            if (!d.ECID.empty()) out << field("ECID:", d.ECID) << "\n";
        }

        out << heading("状态");
        // Any activation state other than "Activated" is shown as 未激活.
        out << field("设备状态:", d.ActivationState == "Activated" ? "正常" : "未激活") << "\n";
        out << field("信任状态:", d.PasscodeEnabled ? "已锁定" : "已信任") << "\n";

        if (verbose) {
            // The handle may be null; the providers then report nothing read, and the failure
            // lines are printed.
            auto dev = opened.open(d.UDID);

            out << heading("存储信息");
            storage::Reading s = storage::Provider(dev).read();
            if (!s.read) {
                out << "❌ 无法读取存储信息\n";
            } else {
                out << field("总容量:", FormatBytes(s.info.TotalCapacity)) << "\n";
                out << field("可用容量:", FormatBytes(s.info.AvailableCapacity)) << "\n";
                out << field("已用容量:", FormatBytes(s.info.UsedCapacity)) << "\n";
                out << field("使用率:", fixed1(s.info.GetUsagePercentage()) + "%") << "\n";
            }

            out << heading("电池信息");
            // Both the call's result and its read flag must hold before any value is printed.
            auto b = battery::Provider(dev).read();
            if (!b || !b->read) {
                out << "❌ 无法读取电池信息\n";
            } else {
                out << field("当前电量:", std::to_string(b->info.CurrentCapacity) + "%") << "\n";
                out << field("电池健康度:", battery::health_unmeasured(b->info)
                                                ? std::string(battery::UnknownGrade)
                                                : fixed1(b->info.HealthPercentage) + "%")
                    << "\n";
                out << field("充电状态:", b->info.ChargingState) << "\n";
                if (b->info.CycleCount > 0)
                    out << field("充电循环:", std::to_string(b->info.CycleCount) + " 次") << "\n";
            }
        }
    });
}

std::expected<void, Error> outputDeviceInfoAsJSON(const std::vector<DeviceInfo>& devices, std::ostream& out) {
    // Exactly one phone gives the bare record. Zero phones take the object form with count 0.
    if (devices.size() == 1) {
        json::Value v = devices.front();
        return write_json(v, out);
    }
    json::Value v = json::Value::object();
    v["count"] = static_cast<std::int64_t>(devices.size());
    json::Value list = json::Value::array();
    for (const DeviceInfo& d : devices) list.push_back(json::Value(d));
    v["devices"] = std::move(list);
    v["timestamp"] = format_time(std::chrono::system_clock::now());
    v["version"] = Version;
    return write_json(v, out);
}

}  // namespace devprobe::cli
