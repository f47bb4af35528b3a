// The common flow of the four report commands (scanner, token, time-out, one phone or all phones) and
// their outputs; the doctor command's run step.
#include "cli/reports.hpp"

#include "cli/doctor.hpp"
#include "cli/duration.hpp"
#include "cli/output_battery.hpp"
#include "cli/output_list.hpp"
#include "cli/output_storage.hpp"
#include "config/config.hpp"
#include "errors/errors.hpp"
#include "logger/logger.hpp"
#include "service/scanner.hpp"

namespace devprobe::cli {

namespace {

// Sets up a scanner with the token and timeout, gathers devices and dispatches on the command name
// to the text or JSON output. Any scanner or output error is returned as it is.
std::expected<void, Error> run(const ReportRequest& req, std::ostream& out) {
    logger::Debug("执行 %s 命令", req.command);
    service::Scanner scanner;
    // Closes the scanner on every return path; the result of Close is ignored.
    struct CloseOnExit {
        service::Scanner& s;
        ~CloseOnExit() { (void)s.Close(); }
    } closer{scanner};

    std::string token = config::token_in_force(req.token_flag);
    // A token is set only when one is in force; otherwise the scanner keeps its own setting.
    if (!token.empty()) {
        scanner.SetAPIToken(token);
        logger::Debug("已设置API token");
    }

    auto d = parse_duration(req.timeout_text);
    if (!d) {
        // A bad timeout becomes an invalid-argument error whose cause is the parser's message.
        PhoneError pe = make_phone_error(ErrorTypeInvalidArgument, "无效的超时时间格式");
        pe.WithCause(Error::plain(d.error()));
        return std::unexpected(Error(std::move(pe)));
    }
    // Saturating "now + duration".
    auto now = service::SteadyClock::now();
    auto dur = std::chrono::duration_cast<service::SteadyClock::duration>(*d);
    // When now plus the timeout would overflow, the deadline becomes time_point::max() instead of
    // wrapping.
    auto deadline =
        dur > service::SteadyClock::time_point::max() - now ? service::SteadyClock::time_point::max() : now + dur;
    scanner.SetScanTimeout(dur);
    service::Context ctx{deadline};

    std::vector<DeviceInfo> devices;
    // "list" always scans every device, even when a UDID is given; other commands look up only the
    // first positional word.
    if (req.command != "list" && !req.positional.empty()) {
        auto one = scanner.GetDeviceByUDID(ctx, req.positional.front());
        if (!one) return std::unexpected(one.error());
        devices.push_back(std::move(*one));
    } else {
        auto all = scanner.ScanDevices(ctx);
        if (!all) return std::unexpected(all.error());
        devices = std::move(*all);
    }

    if (req.command == "list") {
        if (req.json) return outputDevicesAsJSON(devices, out);
        outputDevicesAsTable(devices, req.verbose, out);
        return {};
    }
    if (req.command == "info") {
        // No device found is not an error: a fixed text is printed and the command succeeds.
        if (devices.empty()) {
            out << InfoNoDeviceText;
            return {};
        }
        if (req.json) return outputDeviceInfoAsJSON(devices, out);
        outputDeviceInfoAsText(devices, req.verbose, out);
        return {};
    }
    if (req.command == "battery" || req.command == "storage") {
        if (devices.empty()) {
            out << BatteryStorageNoDeviceText;
            return {};
        }
        if (req.command == "battery") {
            if (req.json) return outputBatteryInfoAsJSON(devices, req.verbose, out);
            outputBatteryInfoAsText(devices, req.verbose, out);
            return {};
        }
        if (req.json) return outputStorageInfoAsJSON(devices, req.verbose, out);
        outputStorageInfoAsText(devices, req.verbose, out);
        return {};
    }
    // Any other command name fails with an error.
    return std::unexpected(Error::plain("unknown report command: " + req.command));
}

}  // namespace

namespace {

// Runs a command's step and flushes its output; any failure, thrown ones included, becomes the error
// text the command line prints.
template <class F>
std::expected<void, std::string> run_step(std::ostream& out, F&& step) {
    // Error values become their text. Exceptions become their what() text, and anything else
    // thrown becomes "internal error". The output is flushed before an error value is returned.
    try {
        auto r = step();
        out.flush();
        if (!r) return std::unexpected(r.error().text());
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("internal error"));
    }
}

}  // namespace

std::expected<void, std::string> run_report(const ReportRequest& req, std::ostream& out) {
    return run_step(out, [&] { return run(req, out); });
}

std::expected<void, std::string> run_doctor(std::ostream& out) {
    return run_step(out, [&] { return runDoctorCommand(out); });
}

}  // namespace devprobe::cli
