#pragma once
// Host-system commands: the system architecture, Apple Mobile Device Support (installed? service
// running?), starting its service, and downloading, verifying and starting its installer.
//
// System programs (sc, reg, net, msiexec.exe, osslsigncode) are run by name through PATH with argument
// vectors, each with a deadline; nothing goes through a shell.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "commands/registry.hpp"

namespace brindova {

using SystemOutcome = std::expected<std::string, std::string>;

struct AmsStatus {
    bool installed = false;
    bool service_running = false;
};

// "x64" / "x86", or "无法获取系统架构".
SystemOutcome system_architecture();
// Never fails: a program that cannot start (or does not finish in time) counts as "no".
AmsStatus check_ams_support();
// "Apple Mobile Device Service 已启动", or "启动服务失败: " and net's error output (unchanged).
SystemOutcome start_ams_service();

// What the download needs from its surroundings; ams_download_settings_from_env reads the environment.
struct AmsDownloadSettings {
    std::string base_url;        // static-content server (BRINDOVA_STATIC_BASE_URL, else the built-in)
    std::string ca_file;         // CA bundle for the HTTPS download (BRINDOVA_CA_FILE); empty: system's
    std::string verify_ca_file;  // CA bundle for the signature check (BRINDOVA_AMS_CA_FILE); empty: system's
    std::string download_dir;    // private folder (<LocalAppData>/brindova/downloads)
    std::chrono::seconds timeout{300};
};
std::expected<AmsDownloadSettings, std::string> ams_download_settings_from_env();

// Downloads the installer for the architecture into the private folder, verifies its signature and
// starts `msiexec.exe /i <file>` without waiting.
SystemOutcome download_and_install_ams_with(const AmsDownloadSettings& settings);
SystemOutcome download_and_install_ams();

// The command bodies as the dispatcher calls them (JSON text answers).
CommandOutcome cmd_get_system_architecture(const CommandArgs& args);
CommandOutcome cmd_check_apple_mobile_device_support(const CommandArgs& args);
CommandOutcome cmd_start_apple_mobile_device_service(const CommandArgs& args);
CommandOutcome cmd_download_and_install_ams(const CommandArgs& args);

}  // namespace brindova
