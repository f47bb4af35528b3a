/*
 * Answers the host-system commands by reading environment variables and running Windows system
 * programs. check_ams_support and start_ams_service run sc, reg and net through run_system, each
 * bounded by a deadline. download_and_install_ams builds its settings from the environment and an
 * optional hook, downloads the architecture's installer into a private folder, checks its
 * signature and launches msiexec without waiting. The cmd_ bodies wrap each step in guarded and
 * turn text results into JSON strings. Three of the four run on the window's thread, so the check
 * and start commands hold it until their programs finish or their deadlines pass.
 */
#include "commands/system.hpp"

#include <atomic>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/signature.hpp"
#include "platform/utf8.hpp"
#include "services/download.hpp"

namespace brindova {

namespace {

constexpr const char* kServiceName = "Apple Mobile Device Service";
constexpr const char* kRegistryKey = "HKLM\\SOFTWARE\\Apple Inc.\\Apple Mobile Device Support";
constexpr const char* kArchFailure = "无法获取系统架构";
// The publisher whose signature the downloaded driver installer must carry (its certificate's CN).
constexpr const char* kAmsPublisher = "Apple Inc.";
constexpr std::chrono::seconds kQueryDeadline{30};   // sc query, reg query
constexpr std::chrono::seconds kStartDeadline{120};  // net start waits for the service to start

// An atomic holding a plain function pointer, so set_ams_settings_hook and a download on a task
// thread never race on the pointer itself.
std::atomic<AmsSettingsHook> g_settings_hook{nullptr};

std::optional<std::string> env_text(const char* name) {
    auto v = platform::get_env(name);
    // A variable that is unset or not valid UTF-8 counts as absent, so callers treat both cases
    // the same.
    if (!v || !platform::utf8::is_valid(*v)) return std::nullopt;
    return v;
}

platform::ProcessResult run_system(const std::string& program, std::vector<std::string> args,
                                   std::chrono::seconds deadline) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
    return platform::run_process(spec);
}

std::string json_string(const std::string& s) {
    // error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing, so any text
    // becomes a valid JSON string.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandOutcome to_command(const SystemOutcome& r) {
    if (!r) return std::unexpected(r.error());
    return json_string(*r);
}

}  // namespace

SystemOutcome system_architecture() {
    auto arch = env_text("PROCESSOR_ARCHITECTURE");
    if (!arch) return std::unexpected(std::string(kArchFailure));
    // A 32-bit process on 64-bit Windows sees x86 here but has PROCESSOR_ARCHITEW6432 set, so it
    // answers x64; any other value, ARM64 included, answers x86.
    if (*arch == "AMD64" || *arch == "x86") {
        if (env_text("PROCESSOR_ARCHITEW6432")) return std::string("x64");
        return std::string(*arch == "AMD64" ? "x64" : "x86");
    }
    return std::string("x86");
}

AmsStatus check_ams_support() {
    AmsStatus st;
    auto sc = run_system("sc", {"query", kServiceName}, kQueryDeadline);
    // The exit code of sc is not looked at: its report of the state is.
    if (sc.started() && platform::system_program_text(sc.out).find("RUNNING") != std::string::npos)
        st.service_running = true;
    // installed is reg's ok() alone, so a start failure or a timeout reads as not installed.
    auto reg = run_system("reg", {"query", kRegistryKey, "/v", "InstallDir"}, kQueryDeadline);
    st.installed = reg.ok();
    return st;
}

SystemOutcome start_ams_service() {
    auto r = run_system("net", {"start", kServiceName}, kStartDeadline);
    // Each way net can end maps to its own failure text; only a normal exit goes on to the
    // exit-code check.
    switch (r.status) {
        case platform::ProcessResult::Status::StartFailed:
            return std::unexpected("启动服务失败: " + r.start_error);
        case platform::ProcessResult::Status::TimedOut:
            // With the 120-second deadline this reads "启动服务失败: net start 未在 120 秒内结束".
            return std::unexpected("启动服务失败: net start 未在 " + std::to_string(kStartDeadline.count()) +
                                   " 秒内结束");
        case platform::ProcessResult::Status::Signaled:
            return std::unexpected("启动服务失败: net 被信号 " + std::to_string(r.signal) + " 终止");
        case platform::ProcessResult::Status::Exited:
            break;
    }
    if (r.exit_code == 0) return std::string("Apple Mobile Device Service 已启动");
    // net writes in the console's code page ("拒绝访问" in GBK on a Chinese system).
    return std::unexpected("启动服务失败: " + platform::system_program_text(r.err));
}

std::expected<AmsDownloadSettings, std::string> ams_download_settings_from_env() {
    AmsDownloadSettings s;
    auto base = env_text("BRINDOVA_STATIC_BASE_URL");
    // An empty BRINDOVA_STATIC_BASE_URL falls back to the built-in address, the same as an unset
    // one.
    s.base_url = base && !base->empty() ? *base : std::string(build_config::kStaticBaseUrl);
    auto data = platform::local_app_data();
    if (!data) return std::unexpected(std::string("无法获取用户数据目录"));
    s.download_dir = platform::join(*data, {"brindova", "downloads"});
    // The hook runs last, so anything it sets overrides what the environment gave.
    if (const auto hook = g_settings_hook.load()) hook(s);
    return s;
}

void set_ams_settings_hook(AmsSettingsHook hook) { g_settings_hook.store(hook); }

SystemOutcome download_and_install_ams_with(const AmsDownloadSettings& s) {
    auto arch = system_architecture();
    if (!arch) return std::unexpected(arch.error());
    const std::string name = *arch == "x64" ? "AppleMobileDeviceSupport64.msi" : "AppleMobileDeviceSupport.msi";
    std::string base = s.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/mirtal/msi/" + name;

    // The folder is created first and checked afterwards, so an existing folder that is not
    // private also fails before anything is downloaded.
    if (auto made = platform::make_private_dir(s.download_dir); !made)
        return std::unexpected("创建文件失败: " + s.download_dir + ": " + made.error().message);
    // The folder must be ours alone: a package in a folder others can write to could be swapped.
    if (!platform::is_private_dir(s.download_dir))
        return std::unexpected("创建文件失败: " + s.download_dir + ": 下载目录不是当前用户的私有目录");

    Download d;
    d.path = platform::join(s.download_dir, name);
    d.url = url;
    d.ca_file = s.ca_file;
    d.timeout = s.timeout;
    // download_file's failure text is passed on unchanged, without the prefixes used elsewhere
    // here.
    if (auto got = download_file(d); !got) return std::unexpected(got.error());

    // Nothing runs a package whose signature does not verify or that its publisher did not sign; such a
    // file is not left behind either.
    if (auto bad = platform::untrusted_signature(d.path, s.verify_ca_file, kAmsPublisher)) {
        (void)platform::remove_file(d.path);
        return std::unexpected("启动安装程序失败: " + *bad);
    }

    platform::ProcessSpec spec;
    spec.program = "msiexec.exe";
    spec.args = {"/i", d.path};
    // A result from spawn_detached is a launch failure; the installer itself is not awaited, so
    // success here means only that it was started.
    if (auto err = platform::spawn_detached(spec)) return std::unexpected("启动安装程序失败: " + *err);
    return std::string("正在安装 Apple Mobile Device Support，安装程序已启动");
}

SystemOutcome download_and_install_ams() {
    auto s = ams_download_settings_from_env();
    if (!s) {
        // The architecture is checked first, whatever else is missing.
        auto arch = system_architecture();
        if (!arch) return std::unexpected(arch.error());
        // The settings failure is reported under the same file-creation prefix as the folder
        // errors.
        return std::unexpected("创建文件失败: " + s.error());
    }
    return download_and_install_ams_with(*s);
}

CommandOutcome cmd_get_system_architecture(const CommandArgs&) {
    return guarded([] { return to_command(system_architecture()); });
}

CommandOutcome cmd_check_apple_mobile_device_support(const CommandArgs&) {
    // The JSON is assembled by hand from two booleans, for example
    // {"installed":true,"service_running":false}; guarded still catches anything check_ams_support
    // throws.
    return guarded([]() -> CommandOutcome {
        auto st = check_ams_support();
        return std::string("{\"installed\":") + (st.installed ? "true" : "false") +
               ",\"service_running\":" + (st.service_running ? "true" : "false") + "}";
    });
}

CommandOutcome cmd_start_apple_mobile_device_service(const CommandArgs&) {
    return guarded([] { return to_command(start_ams_service()); });
}

CommandOutcome cmd_download_and_install_ams(const CommandArgs&) {
    return guarded([] { return to_command(download_and_install_ams()); });
}

void register_system_commands(std::vector<CommandDef>& table) {
    // Each body is wrapped without the AppHandle; window=true runs it inline on the window's
    // thread, and false sends it to a task thread.
    auto def = [](const char* name, bool window, CommandOutcome (*body)(const CommandArgs&)) {
        return CommandDef{name, window, [body](const CommandArgs& a, const AppHandle&) { return body(a); }};
    };
    table.push_back(def("get_system_architecture", true, cmd_get_system_architecture));
    table.push_back(def("check_apple_mobile_device_support", true, cmd_check_apple_mobile_device_support));
    table.push_back(def("start_apple_mobile_device_service", true, cmd_start_apple_mobile_device_service));
    // download_and_install_ams is the only one of the four sent to a task thread.
    table.push_back(def("download_and_install_ams", false, cmd_download_and_install_ams));
}

}  // namespace brindova
