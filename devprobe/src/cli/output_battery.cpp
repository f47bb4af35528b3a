/*
 * Renders the battery command. The text report goes through write_each_phone with one handle per
 * phone; the JSON document reads every phone on its own thread. The text report grades health only
 * when it was measured, and picks advice from HealthPercentage and CycleCount. In the JSON path
 * each task appends one Result to the shared State under its mutex and decrements pending. The
 * caller waits on the condition variable until pending is zero, joins the threads, then lists the
 * results in finish order.
 */
#include "cli/output_battery.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/output_list.hpp"
#include "info/battery/battery.hpp"
#include "mobiledevice/mobiledevice.hpp"

namespace devprobe::cli {

const char* const BatteryStorageNoDeviceText =
    "未找到连接的设备\n"
    "请确保:\n"
    "1. 设备已通过 USB 连接到电脑\n"
    "2. 设备已信任此电脑\n";

void visualizeBatteryLevel(std::int64_t level, std::ostream& out) {
    // The value is truncated toward zero: level 57 gives 11.4, so 11 full cells and 9 empty ones.
    // Negative levels clamp to 0 cells and levels above 100 to 20.
    std::int64_t cells = static_cast<std::int64_t>(static_cast<double>(level) / 100.0 * 20.0);
    cells = std::clamp<std::int64_t>(cells, 0, 20);
    // Level 20 gets the red marker but the "偏低" status, because the severe status needs a level
    // below 20.
    const char* marker = level <= 20 ? "🔴" : level <= 50 ? "🟡" : "🟢";
    out << marker << " [" << repeat("█", cells) << repeat("░", 20 - cells) << "] " << level << "%\n";
    if (level == 100)
        out << "状态: 已充满\n";
    else if (level >= 80)
        out << "状态: 电量充足\n";
    else if (level >= 50)
        out << "状态: 电量正常\n";
    else if (level < 20)
        out << "状态: 电量严重不足，请立即充电\n";
    else
        out << "状态: 电量偏低，建议充电\n";
}

void outputBatteryInfoAsText(const std::vector<DeviceInfo>& devices, bool verbose, std::ostream& out) {
    write_each_phone(devices, out, [&](const DeviceInfo& d, ReportDevices& opened) {
        battery::Provider provider(opened.open(d.UDID));
        auto r = provider.read();

        out << reading_title("电池信息", d.DeviceName);
        // Both a failed call and a reading that obtained nothing end up here.
        if (!r || !r->read) {
            // Nothing was read: no numbers, bars or advice are made up.
            out << "❌ 无法读取电池信息\n";
            return;
        }
        const BatteryInfo& b = r->info;
        // A health nobody measured is said to be unknown, never graded or advised on.
        const bool unmeasured = battery::health_unmeasured(b);
        auto grade = provider.GetBatteryHealth();
        out << field("当前电量:", std::to_string(b.CurrentCapacity) + "%") << "\n";
        out << field("电池健康度:", unmeasured ? std::string(battery::UnknownGrade) : fixed1(b.HealthPercentage) + "%")
            << "\n";
        out << field("健康状态:", grade && !unmeasured ? *grade : std::string(battery::UnknownGrade)) << "\n";
        out << field("充电状态:", b.ChargingState) << (b.IsCharging ? " 🔌" : " 🔋") << "\n";
        // A cycle count of 0 is treated as not reported and is left out.
        if (b.CycleCount > 0) out << field("充电循环:", std::to_string(b.CycleCount) + " 次") << "\n";
        out << "\n电量指示:\n";
        visualizeBatteryLevel(b.CurrentCapacity, out);

        if (verbose) {
            out << heading("详细信息");
            if (b.DesignCapacity > 0) out << field("设计容量:", std::to_string(b.DesignCapacity) + " mAh") << "\n";
            if (b.FullChargeCapacity > 0)
                out << field("完全充电容量:", std::to_string(b.FullChargeCapacity) + " mAh") << "\n";
            out << field("外部电源连接:", true_false(b.ExternalConnected)) << "\n";
            if (b.AdapterVoltage > 0) out << field("适配器电压:", std::to_string(b.AdapterVoltage) + " mV") << "\n";
            if (b.AdapterCurrent > 0) out << field("适配器电流:", std::to_string(b.AdapterCurrent) + " mA") << "\n";
            if (b.Watts > 0) out << field("充电功率:", fixed1(static_cast<double>(b.Watts)) + " W") << "\n";
            if (b.BatteryTemperature > 0) out << field("电池温度:", fixed1(b.BatteryTemperature) + "°C") << "\n";
            out << heading("状态指示");
            out << "健康状态: " << true_false(b.IsHealthy()) << "\n";
            out << "低电量: " << true_false(b.IsLowBattery()) << "\n";
        }

        out << heading("健康建议");
        if (unmeasured)
            out << "⚠️  无法读取电池健康度，请重新连接后再试\n";
        else if (b.HealthPercentage >= 80)
            out << "✅ 电池状态良好，正常使用即可\n";
        else if (b.HealthPercentage >= 60)
            out << "⚠️  电池健康度一般，建议注意充电习惯\n";
        else
            out << "❌ 电池健康度较差，建议更换电池\n";
        // This extra line is independent of the health advice above, so it can follow even the
        // "good" advice.
        if (b.CycleCount > 800) out << "💡 充电循环次数较高，考虑更换电池以获得更好的续航\n";
    });
}

std::expected<void, Error> outputBatteryInfoAsJSON(const std::vector<DeviceInfo>& devices, bool verbose,
                                                   std::ostream& out) {
    // The timestamp marks when the reads began, not when the document is written.
    const TimePoint started = std::chrono::system_clock::now();

    struct Result {
        DeviceInfo device;
        BatteryInfo battery;
        std::optional<std::map<std::string, json::Value>> summary;
    };
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Result> done;  // in finish order
        std::size_t pending = 0;
    };
    // Each task holds its own copy of the shared_ptr, so State lives until the last of the caller
    // and the tasks releases it.
    auto st = std::make_shared<State>();
    st->pending = devices.size();
    auto mgr = mobiledevice::device_manager_ptr();
    std::vector<std::thread> workers;
    for (const DeviceInfo& d : devices) {
        // d is captured by value, so every thread works on its own record.
        auto task = [st, mgr, d, verbose] {
            // The result starts from unknown info, so a phone that cannot be reached still gets an
            // entry. Exceptions are swallowed so that pending is always decremented; otherwise the
            // wait below would never end.
            Result r{d, battery::unknown_battery_info(), std::nullopt};
            try {
                std::shared_ptr<mobiledevice::MobileDevice> dev;
                if (auto c = mgr->Connect(d.UDID)) dev = *c;
                battery::Provider p(dev);
                if (auto b = p.GetBatteryInfo()) r.battery = *b;
                if (dev) (void)dev->Disconnect();
                if (verbose)
                    if (auto s = p.FormatBatterySummary()) r.summary = std::move(*s);
            } catch (...) {
            }
            std::lock_guard g(st->mu);
            st->done.push_back(std::move(r));
            --st->pending;
            st->cv.notify_all();
        };
        try {
            // If a thread cannot be started, the task runs inline and still decrements pending
            // itself.
            workers.emplace_back(task);
        } catch (...) {
            task();  // no thread available: read this phone here
        }
    }
    {
        std::unique_lock g(st->mu);
        // The predicate also covers tasks that finished before the wait began, as well as spurious
        // wakeups.
        st->cv.wait(g, [&] { return st->pending == 0; });
    }
    // Every task has already published its result, so the joins only collect threads that are
    // ending.
    for (auto& w : workers) w.join();

    json::Value list = json::Value::array();
    // Entries follow finish order, not input order. Each task pushes exactly one result, so the
    // count passed below matches the list.
    for (const Result& r : st->done)
        list.push_back(reading_entry(r.device, "batteryInfo", json::Value(r.battery), r.summary));
    return write_readings_document(started, std::move(list), devices.size(), out);
}

}  // namespace devprobe::cli
