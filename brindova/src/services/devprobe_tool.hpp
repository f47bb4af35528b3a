#pragma once
// Where the devprobe tool is, and its one-shot runs: the battery report as JSON (detection fallback and the
// single-phone battery fallback) and the `config` commands that set the tool's service host and token.
//
// Lookup order: DEVPROBE_PATH (used unchanged), then the program's folder and its `resources` and
// `binaries` folders, then — only in development builds configured with BRINDOVA_DEV_TOOL_LOOKUP=ON (off
// by default, never in the installed program) — the development tree's folders, then PATH; the bare name
// last. The first result is cached for
// the process.
//
// The token never goes on a command line: one-shot runs pass it in the environment (DEVPROBE_TOKEN),
// `config set-token -` reads it from standard input. Positional values follow `--`. Every run has a
// deadline (60 s; then Timeout).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "models/device.hpp"
#include "platform/process.hpp"

namespace brindova {

std::string get_devprobe_path();
void reset_devprobe_path_cache_for_testing();

// Deadline of a one-shot run (60 s). Tests shorten it.
std::chrono::milliseconds one_shot_deadline();
void set_one_shot_deadline(std::chrono::milliseconds d);

// The token of a valid stored login, or none (every failure of load_auth counts as none, silently).
std::optional<std::string> login_token();

// Runs the tool once: `args` as given, `token` in DEVPROBE_TOKEN (removed from the environment when none),
// `stdin_data` written to its input (else empty input), with the one-shot deadline.
platform::ProcessResult run_devprobe_once(const std::string& path, const std::vector<std::string>& args,
                                          const std::optional<std::string>& token,
                                          std::optional<std::string> stdin_data = std::nullopt);

// `battery --json`: the connected phones with their batteries.
Result<DetectOutput> detect_devices_normal();
// `battery --json -- <udid>`: the first phone of the report.
Result<Device> battery_one_shot(const std::string& udid);
// `config set-api-host -- <host>`.
Result<void> set_devprobe_api_host(const std::string& host);
// `config set-token -` with the token on standard input.
Result<void> set_devprobe_token(const std::string& token);
// API_ENV "prod" (or unset / not text) selects the built-in production base URL, anything else the
// development one; then set_devprobe_api_host.
Result<void> auto_set_devprobe_api_host();
// The two built-in base URLs (build settings).
std::string builtin_prod_base_url();
std::string builtin_dev_base_url();

}  // namespace brindova
