#include "commands/system.hpp"

#include <string_view>
#include <optional>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/signature.hpp"
#include "platform/utf8.hpp"
#include "services/api_client.hpp"

namespace brindova {

namespace {

constexpr const char* kServiceName = "Apple Mobile Device Service";
constexpr const char* kRegistryKey = "HKLM\\SOFTWARE\\Apple Inc.\\Apple Mobile Device Support";
constexpr const char* kArchFailure = "无法获取系统架构";
// The publisher whose signature the downloaded driver installer must carry (its certificate's CN).
constexpr const char* kAmsPublisher = "Apple Inc.";
constexpr std::chrono::seconds kQueryDeadline{30};   // sc query, reg query
constexpr std::chrono::seconds kStartDeadline{120};  // net start waits for the service to start

std::optional<std::string> env_text(const char* name) {
    auto v = platform::get_env(name);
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
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandOutcome to_command(const SystemOutcome& r) {
    if (!r) return std::unexpected(r.error());
    return json_string(*r);
}

// ---- download

struct Download {
    std::string path;
    long status = 0;
    bool head_done = false;
    std::optional<platform::OutputFile> file;
    bool create_failed = false;
    bool write_failed = false;
    std::string sys_error;

    // Creates (or empties) the target file; only once the answer's status is known to be a success.
    bool open_file() {
        if (file) return true;
        auto made = platform::OutputFile::create(path, platform::OutputFile::Mode::Truncate, 0600);
        if (!made) {
            create_failed = true;
            sys_error = made.error().message;
            return false;
        }
        file.emplace(std::move(*made));
        return true;
    }
};

bool on_dl_header(Download& d, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        d.head_done = false;
        d.status = api::http_status_of(line);
    } else if (line == "\r\n" || line == "\n") {
        if (d.status >= 200) d.head_done = true;
    }
    return true;
}

bool on_dl_body(Download& d, std::string_view piece) {
    if (d.status >= 400) return false;                   // a failed answer's body is never saved
    if (d.status >= 300 && d.status < 400) return true;  // nor a redirect's
    if (!d.open_file()) return false;
    if (auto written = d.file->write_all(piece); !written) {
        d.write_failed = true;
        d.sys_error = written.error().message;
        return false;
    }
    return true;
}

}  // namespace

SystemOutcome system_architecture() {
    auto arch = env_text("PROCESSOR_ARCHITECTURE");
    if (!arch) return std::unexpected(std::string(kArchFailure));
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
    auto reg = run_system("reg", {"query", kRegistryKey, "/v", "InstallDir"}, kQueryDeadline);
    st.installed = reg.ok();
    return st;
}

SystemOutcome start_ams_service() {
    auto r = run_system("net", {"start", kServiceName}, kStartDeadline);
    switch (r.status) {
        case platform::ProcessResult::Status::StartFailed:
            return std::unexpected("启动服务失败: " + r.start_error);
        case platform::ProcessResult::Status::TimedOut:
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
    s.base_url = base && !base->empty() ? *base : std::string(build_config::kStaticBaseUrl);
    if (auto ca = env_text("BRINDOVA_CA_FILE"); ca && !ca->empty()) s.ca_file = *ca;
    if (auto ca = env_text("BRINDOVA_AMS_CA_FILE"); ca && !ca->empty()) s.verify_ca_file = *ca;
    auto data = platform::local_app_data();
    if (!data) return std::unexpected(std::string("无法获取用户数据目录"));
    s.download_dir = platform::join(*data, {"brindova", "downloads"});
    return s;
}

SystemOutcome download_and_install_ams_with(const AmsDownloadSettings& s) {
    auto arch = system_architecture();
    if (!arch) return std::unexpected(arch.error());
    const std::string name = *arch == "x64" ? "AppleMobileDeviceSupport64.msi" : "AppleMobileDeviceSupport.msi";
    std::string base = s.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/mirtal/msi/" + name;

    if (auto made = platform::make_private_dir(s.download_dir); !made)
        return std::unexpected("创建文件失败: " + s.download_dir + ": " + made.error().message);
    // The folder must be ours alone: a package in a folder others can write to could be swapped.
    if (!platform::is_private_dir(s.download_dir))
        return std::unexpected("创建文件失败: " + s.download_dir + ": 下载目录不是当前用户的私有目录");

    Download d;
    d.path = platform::join(s.download_dir, name);

    platform::http::Request req;
    req.url = url;
    req.schemes = "https";
    req.follow_redirects = true;
    req.max_redirects = 10;
    req.ca_file = s.ca_file;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout);
    req.connect_timeout = std::chrono::milliseconds(30'000);
    req.on_head_line = [&d](std::string_view line) { return on_dl_header(d, line); };
    req.on_body = [&d](std::string_view piece) { return on_dl_body(d, piece); };
    auto reply = platform::http::perform(req);
    const std::string& reason = reply.error;
    const std::string& effective = reply.final_url;

    if (d.create_failed) return std::unexpected("创建文件失败: " + d.sys_error);
    if (d.write_failed) return std::unexpected("写入文件失败: " + d.sys_error);
    if (!d.head_done) return std::unexpected("下载失败: " + reason);
    if (d.status >= 400) return std::unexpected("下载失败: " + effective + ": status code " + std::to_string(d.status));
    if (!reply.completed) return std::unexpected("写入文件失败: " + reason);
    if (!d.open_file()) return std::unexpected("创建文件失败: " + d.sys_error);  // an empty body
    if (auto done = d.file->sync_and_close(); !done) return std::unexpected("写入文件失败: " + done.error().message);

    // Nothing runs a package whose signature does not verify or that its publisher did not sign; such a
    // file is not left behind either.
    if (auto bad = platform::untrusted_signature(d.path, s.verify_ca_file, kAmsPublisher)) {
        (void)platform::remove_file(d.path);
        return std::unexpected("启动安装程序失败: " + *bad);
    }

    platform::ProcessSpec spec;
    spec.program = "msiexec.exe";
    spec.args = {"/i", d.path};
    if (auto err = platform::spawn_detached(spec)) return std::unexpected("启动安装程序失败: " + *err);
    return std::string("正在安装 Apple Mobile Device Support，安装程序已启动");
}

SystemOutcome download_and_install_ams() {
    auto s = ams_download_settings_from_env();
    if (!s) {
        // The architecture is checked first, whatever else is missing.
        auto arch = system_architecture();
        if (!arch) return std::unexpected(arch.error());
        return std::unexpected("创建文件失败: " + s.error());
    }
    return download_and_install_ams_with(*s);
}

CommandOutcome cmd_get_system_architecture(const CommandArgs&) {
    return guarded([] { return to_command(system_architecture()); });
}

CommandOutcome cmd_check_apple_mobile_device_support(const CommandArgs&) {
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
    auto def = [](const char* name, bool window, CommandOutcome (*body)(const CommandArgs&)) {
        return CommandDef{name, window, [body](const CommandArgs& a, const AppHandle&) { return body(a); }};
    };
    table.push_back(def("get_system_architecture", true, cmd_get_system_architecture));
    table.push_back(def("check_apple_mobile_device_support", true, cmd_check_apple_mobile_device_support));
    table.push_back(def("start_apple_mobile_device_service", true, cmd_start_apple_mobile_device_service));
    table.push_back(def("download_and_install_ams", false, cmd_download_and_install_ams));
}

}  // namespace brindova
