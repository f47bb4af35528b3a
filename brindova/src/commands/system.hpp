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

// What the download needs from its surroundings; ams_download_settings_from_env reads the static-content
// address from the environment, then lets the settings hook (if any) change the result.
struct AmsDownloadSettings {
    std::string base_url;        // static-content server (BRINDOVA_STATIC_BASE_URL, else the built-in)
    std::string ca_file;         // CA bundle for the HTTPS download; empty: the system's
    std::string verify_ca_file;  // CA bundle for the signature check; empty: the system's
    std::string download_dir;    // private folder (<LocalAppData>/brindova/downloads)
    std::chrono::seconds timeout{300};
};
std::expected<AmsDownloadSettings, std::string> ams_download_settings_from_env();

// The program installs no hook: its download and signature check trust the system's anchors alone. The
// command harness and the tests, which serve a package signed by a CA of their own, install one that
// names their CA bundles. Install it before any command runs (or, in a test, while none does).
using AmsSettingsHook = void (*)(AmsDownloadSettings& settings);
void set_ams_settings_hook(AmsSettingsHook hook);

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
