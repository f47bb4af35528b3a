/*
 * Prepares the process environment before any window opens. load_startup_env_files tries the
 * development files in order and stops at the first one that loads; if none loads, it falls back
 * to the user file under the local application-data folder. prepare_environment applies the
 * built-in defaults only when neither kind of file loaded. configure_tool_host calls the supplied
 * setter once and turns a failure into warning lines. Every read and write goes through the given
 * EnvAccess and streams.
 */
#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "build_config.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace brindova {

EnvDefaults builtin_env_defaults() {
    EnvDefaults d;
    d.prod_base_url = build_config::kProdBaseUrl;
    d.dev_base_url = build_config::kDevBaseUrl;
    return d;
}

namespace {

// The file's full name with links resolved, for messages.
std::string shown_path(const std::string& path) { return platform::canonical_path(path).value_or(path); }

}  // namespace

EnvSource load_startup_env_files(const StartupEnvPaths& paths, const EnvAccess& env, std::ostream& out,
                                 std::ostream& err) {
    // A file that exists but fails to load is reported, and the next one is tried. For example, if
    // ".env" fails and "../.env" loads, the result is DevFile. Lines before the bad line in the
    // failed file may already be applied.
    for (const auto& p : paths.dev_files) {
        if (!platform::exists(p)) continue;
        std::string shown = shown_path(p);
        if (auto e = load_env_file(p, env)) {
            err << "⚠️  警告: .env 文件存在但加载失败: " << debug_quoted(shown) << ", 错误: " << e->text
                << std::endl;
            continue;
        }
        out << "✅ 开发环境：已加载环境配置文件: " << debug_quoted(shown) << std::endl;
        return EnvSource::DevFile;
    }
    // Once any development file has loaded, the user file is never consulted. Without an
    // application-data folder, the result is None, so the defaults apply.
    if (!paths.local_app_data) return EnvSource::None;
    std::string user = platform::join(*paths.local_app_data, {"brindova", ".env"});
    if (!platform::exists(user)) return EnvSource::None;
    if (auto e = load_env_file(user, env)) {
        err << "⚠️  警告: 用户配置文件存在但加载失败: " << debug_quoted(user)
            << ", 错误: " << e->text << std::endl;
        // A failed user file also gives None. The defaults then fill in only the variables that
        // the file's earlier lines did not already set.
        return EnvSource::None;
    }
    out << "✅ 生产环境：已加载用户配置文件: " << debug_quoted(user) << std::endl;
    return EnvSource::UserFile;
}

void apply_env_defaults(const EnvDefaults& d, const EnvAccess& env) {
    // The pointers refer into `d` and are used only inside this loop.
    const std::pair<const char*, const std::string*> table[] = {
        {"API_ENV", &d.api_env},
        {"API_PROD_BASE_URL", &d.prod_base_url},
        {"API_DEV_BASE_URL", &d.dev_base_url},
        {"API_TIMEOUT", &d.api_timeout},
    };
    for (const auto& [name, value] : table) {
        auto current = env.get(name);
        // A present, valid UTF-8 value is kept. An absent or invalid value is replaced; for
        // example, with API_TIMEOUT unset it becomes "10".
        if (current && platform::utf8::is_valid(*current)) continue;
        if (!env.set(name, *value)) {
            std::fprintf(stderr, "failed to set environment variable `%s`\n", name);
            std::fflush(stderr);
            // Stderr is flushed first because abort is not required to flush streams.
            std::abort();
        }
    }
}

EnvSource prepare_environment(const StartupEnvPaths& paths, const EnvDefaults& defaults, const EnvAccess& env,
                              std::ostream& out, std::ostream& err) {
    EnvSource src = load_startup_env_files(paths, env, out, err);
    // Defaults only when no file loaded. A file that loaded keeps full control, even if it leaves
    // some of these variables unset.
    if (src == EnvSource::None) apply_env_defaults(defaults, env);
    return src;
}

void configure_tool_host(const std::function<Result<void>()>& set_host, std::ostream& err) {
    Result<void> r = set_host();
    // Success prints nothing.
    if (r) return;
    err << "⚠️  devprobe 配置失败: " << r.error().display() << "\n"
        << "   这可能是因为 devprobe 尚未安装，稍后可通过界面安装" << std::endl;
}

}  // namespace brindova
