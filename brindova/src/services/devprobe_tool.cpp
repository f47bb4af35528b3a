/*
 * Finds the devprobe executable once per process and runs it as a child for battery reports and
 * `config` commands, turning its exit, output and deadline into Results. get_devprobe_path caches
 * its first search result under the same mutex that guards the deadline. run_devprobe_once builds
 * the process spec with the token in the environment and reads the deadline at call time. Each
 * command wrapper checks start and deadline failures first, then the exit status, then parses the
 * sanitized, trimmed output with read_device_response.
 */
#include "services/devprobe_tool.hpp"

#include <mutex>

#include "build_config.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "services/diagnostics.hpp"
#include "services/storage.hpp"

#ifndef BRINDOVA_DEV_TOOL_LOOKUP
// Defaulting to 0 compiles the development-tree candidates out unless the build defines this macro
// as non-zero.
#define BRINDOVA_DEV_TOOL_LOOKUP 0
#endif

namespace brindova {

namespace {

// One mutex guards both the cached path and the deadline, so a deadline read briefly waits on a
// cache access.
struct PathCache {
    std::mutex m;
    std::optional<std::string> value;
    std::chrono::milliseconds deadline{60000};
};
PathCache& cache() {
    // Allocated on the heap and never freed, so calls made during process exit still find a live
    // mutex.
    static auto* c = new PathCache;
    return *c;
}

std::string tool_name() { return platform::with_exe_suffix("devprobe"); }

std::string search_tool() {
    // The variable is used only when it is valid UTF-8, otherwise the search continues. It is
    // returned without checking that it is executable.
    if (auto v = platform::get_env("DEVPROBE_PATH"); v && platform::utf8::is_valid(*v)) return *v;
    const std::string name = tool_name();
    if (auto e = platform::program_dir()) {
        std::vector<std::string> candidates = {platform::join(*e, name), platform::join(*e, {"resources", name}),
                                               platform::join(*e, {"binaries", name})};
#if BRINDOVA_DEV_TOOL_LOOKUP
        // Development tree: the build output of the tool beside the desktop program's, the native project's
        // binaries folder, then binaries folders further up.
        std::string e1 = platform::parent_dir(*e), e2 = e1.empty() ? "" : platform::parent_dir(e1),
                    e3 = e2.empty() ? "" : platform::parent_dir(e2);
        // Each folder level up is tried only if the one below has a parent. Example: with program
        // folder /a/b/c/d, e1=/a/b/c, e2=/a/b and e3=/a, giving /a/b/c/devprobe/<name>, then
        // /a/brindova/binaries/<name>, then the binaries folders of /a/b/c, /a/b and /a.
        if (!e1.empty()) candidates.push_back(platform::join(e1, {"devprobe", name}));
        if (!e3.empty()) candidates.push_back(platform::join(e3, {"brindova", "binaries", name}));
        if (!e1.empty()) candidates.push_back(platform::join(e1, {"binaries", name}));
        if (!e2.empty()) candidates.push_back(platform::join(e2, {"binaries", name}));
        if (!e3.empty()) candidates.push_back(platform::join(e3, {"binaries", name}));
#endif
        // The first executable candidate in list order wins, sanitized to valid UTF-8.
        for (const auto& c : candidates)
            if (platform::is_executable(c)) return platform::utf8::sanitize(c);
    }
    if (auto found = platform::locate_program(name)) return platform::utf8::sanitize(*found);
    // The bare name leaves resolution to process start, so a missing tool shows up only as a start
    // failure when a run is attempted.
    return name;
}

std::string stderr_text(const platform::ProcessResult& r) { return platform::utf8::sanitize(r.err); }

}  // namespace

std::string get_devprobe_path() {
    {
        std::lock_guard lk(cache().m);
        // Fast path: a cached value is returned without searching.
        if (cache().value) return *cache().value;
    }
    // The search runs outside the lock so filesystem probing does not block deadline readers; two
    // threads may both search.
    std::string found = search_tool();
    std::lock_guard lk(cache().m);
    // The first stored result stays cached; this call still returns its own result.
    if (!cache().value) cache().value = found;
    return found;
}

void reset_devprobe_path_cache_for_testing() {
    std::lock_guard lk(cache().m);
    // The next get_devprobe_path call searches again.
    cache().value.reset();
}

std::chrono::milliseconds one_shot_deadline() {
    std::lock_guard lk(cache().m);
    return cache().deadline;
}

void set_one_shot_deadline(std::chrono::milliseconds d) {
    std::lock_guard lk(cache().m);
    cache().deadline = d;
}

std::optional<std::string> login_token() {
    // Every load_auth failure becomes nullopt. load_auth can also delete an expired login file as
    // a side effect.
    auto r = load_auth();
    if (!r) return std::nullopt;
    return r->token;
}

platform::ProcessResult run_devprobe_once(const std::string& path, const std::vector<std::string>& args,
                                          const std::optional<std::string>& token,
                                          std::optional<std::string> stdin_data) {
    platform::ProcessSpec spec;
    spec.program = path;
    spec.args = args;
    spec.stdin_data = std::move(stdin_data);
    // Removing the variable keeps a DEVPROBE_TOKEN inherited by this process from reaching the
    // tool when there is no login.
    if (token)
        spec.env_set.emplace_back("DEVPROBE_TOKEN", *token);
    else
        spec.env_unset.push_back("DEVPROBE_TOKEN");
    spec.timeout = one_shot_deadline();
    return platform::run_process(spec);
}

namespace {

// Start failure and deadline outcomes shared by every run; nullopt when the run ended by itself.
std::optional<AppError> start_or_deadline_error(const platform::ProcessResult& r, const std::string& path,
                                                const std::string& what) {
    if (r.status == platform::ProcessResult::Status::StartFailed)
        return AppError::command_failed("执行 " + path + what + " 失败: " + r.start_error);
    // The message reads the deadline again, so it shows the value current when the run ended.
    if (r.status == platform::ProcessResult::Status::TimedOut)
        return AppError::timeout("执行 " + path + what + " 超过 " + format_duration(one_shot_deadline()) +
                                 " 未结束，已终止");
    return std::nullopt;
}

}  // namespace

Result<DetectOutput> detect_devices_normal() {
    std::string path = get_devprobe_path();
    auto token = login_token();
    auto r = run_devprobe_once(path, {"battery", "--json"}, token);
    if (auto e = start_or_deadline_error(r, path, "")) return std::unexpected(*e);
    if (!r.ok()) return std::unexpected(AppError::command_failed("devprobe 返回错误: " + stderr_text(r)));
    // Sanitizing before trimming lets the trim work on valid UTF-8.
    std::string out = platform::utf8::sanitize(r.out);
    std::string_view t = platform::utf8::trim_unicode(out);
    // Empty output, the tool's no-device text, or anything not starting with '{' all mean an empty
    // list rather than an error.
    if (t.empty() || t == "未找到连接的设备" || t.front() != '{') return DetectOutput{};
    auto resp = read_device_response(t);
    if (!resp) return std::unexpected(resp.error());
    return DetectOutput{std::move(resp->devices)};
}

Result<Device> battery_one_shot(const std::string& udid) {
    std::string path = get_devprobe_path();
    auto token = login_token();
    // The `--` makes a udid that begins with '-' count as a positional value, not an option.
    auto r = run_devprobe_once(path, {"battery", "--json", "--", udid}, token);
    if (auto e = start_or_deadline_error(r, path, " battery")) return std::unexpected(*e);
    if (!r.ok()) return std::unexpected(AppError::command_failed("devprobe battery 返回错误: " + stderr_text(r)));
    std::string out = platform::utf8::sanitize(r.out);
    std::string_view t = platform::utf8::trim_unicode(out);
    // Unlike detection, empty or non-JSON output is an error here.
    if (t.empty() || t.front() != '{') return std::unexpected(AppError::command_failed("未找到设备或返回数据为空"));
    auto resp = read_device_response(t);
    if (!resp) return std::unexpected(resp.error());
    if (resp->devices.empty()) return std::unexpected(AppError::command_failed("未找到 UDID 为 " + udid + " 的设备"));
    // Only the first reported device is returned; any others are ignored.
    return std::move(resp->devices.front());
}

Result<void> set_devprobe_api_host(const std::string& host) {
    std::string path = get_devprobe_path();
    // No token is given, so DEVPROBE_TOKEN is removed from the tool's environment.
    auto r = run_devprobe_once(path, {"config", "set-api-host", "--", host}, std::nullopt);
    if (auto e = start_or_deadline_error(r, path, "")) return std::unexpected(*e);
    if (!r.ok()) return std::unexpected(AppError::command_failed("设置 api-host 失败: " + stderr_text(r)));
    return {};
}

Result<void> set_devprobe_token(const std::string& token) {
    // The tool reads one line from its input: a token holding a line break or a NUL would be stored cut.
    if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return std::unexpected(AppError::command_failed("设置 token 失败: token 含有回车、换行或 NUL 字符"));
    std::string path = get_devprobe_path();
    // The `-` argument makes the tool read the token from standard input, which is fed from
    // stdin_data.
    auto r = run_devprobe_once(path, {"config", "set-token", "-"}, std::nullopt, token);
    if (auto e = start_or_deadline_error(r, path, "")) return std::unexpected(*e);
    if (!r.ok()) return std::unexpected(AppError::command_failed("设置 token 失败: " + stderr_text(r)));
    return {};
}

std::string builtin_prod_base_url() { return build_config::kProdBaseUrl; }
std::string builtin_dev_base_url() { return build_config::kDevBaseUrl; }

Result<void> auto_set_devprobe_api_host() {
    auto env = platform::get_env("API_ENV");
    // Only the exact text "prod" selects production. For example, "PROD" or a set but empty
    // API_ENV selects the development URL.
    std::string value = (env && platform::utf8::is_valid(*env)) ? *env : "prod";
    return set_devprobe_api_host(value == "prod" ? builtin_prod_base_url() : builtin_dev_base_url());
}

}  // namespace brindova
