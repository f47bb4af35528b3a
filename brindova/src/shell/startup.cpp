#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace brindova {

EnvDefaults builtin_env_defaults() {
    EnvDefaults d;
    d.prod_base_url = BRINDOVA_PROD_BASE_URL;
    d.dev_base_url = BRINDOVA_DEV_BASE_URL;
    return d;
}

namespace {

// Length of the valid UTF-8 character at the start of `s` (a non-ASCII lead byte), or 0.
std::size_t utf8_char_len(std::string_view s) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || len > s.size() || !platform::utf8::is_valid(s.substr(0, len))) return 0;
    return len;
}

}  // namespace

std::string quoted_path(std::string_view path) {
    // As a debug-formatted path: backslash, double quote, \0 \t \r \n escaped, other control characters
    // (C0, DEL, C1) as \u{hex}, and bytes that are not valid UTF-8 as \xHH.
    std::string r = "\"";
    char buf[16];
    std::size_t i = 0;
    while (i < path.size()) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': r += "\\\""; break;
                case '\\': r += "\\\\"; break;
                case '\n': r += "\\n"; break;
                case '\r': r += "\\r"; break;
                case '\t': r += "\\t"; break;
                case '\0': r += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                        r += buf;
                    } else {
                        r.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        std::size_t len = utf8_char_len(path.substr(i));
        if (len == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            r += buf;
            ++i;
            continue;
        }
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(path[i + 1]) < 0xA0) {  // C1 controls
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(path[i + 1]));
            r += buf;
        } else {
            r.append(path.substr(i, len));
        }
        i += len;
    }
    return r + "\"";
}

namespace {

std::string shown_path(const std::string& path) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(path, ec);
    if (ec) return path;
    return canon.string();
}

}  // namespace

EnvSource load_startup_env_files(const StartupEnvPaths& paths, const EnvAccess& env, std::ostream& out,
                                 std::ostream& err) {
    for (const auto& p : paths.dev_files) {
        if (!platform::exists(p)) continue;
        std::string shown = shown_path(p);
        if (auto e = load_env_file(p, env)) {
            err << "⚠️  警告: .env 文件存在但加载失败: " << quoted_path(shown) << ", 错误: " << e->text << std::endl;
            continue;
        }
        out << "✅ 开发环境：已加载环境配置文件: " << quoted_path(shown) << std::endl;
        return EnvSource::DevFile;
    }
    if (!paths.local_app_data) return EnvSource::None;
    std::string user = platform::join(*paths.local_app_data, {"brindova", ".env"});
    if (!platform::exists(user)) return EnvSource::None;
    if (auto e = load_env_file(user, env)) {
        err << "⚠️  警告: 用户配置文件存在但加载失败: " << quoted_path(user) << ", 错误: " << e->text << std::endl;
        return EnvSource::None;
    }
    out << "✅ 生产环境：已加载用户配置文件: " << quoted_path(user) << std::endl;
    return EnvSource::UserFile;
}

void apply_env_defaults(const EnvDefaults& d, const EnvAccess& env) {
    const std::pair<const char*, const std::string*> table[] = {
        {"API_ENV", &d.api_env},
        {"API_PROD_BASE_URL", &d.prod_base_url},
        {"API_DEV_BASE_URL", &d.dev_base_url},
        {"API_TIMEOUT", &d.api_timeout},
    };
    for (const auto& [name, value] : table) {
        auto current = env.get(name);
        if (current && platform::utf8::is_valid(*current)) continue;
        if (!env.set(name, *value)) {
            std::fprintf(stderr, "failed to set environment variable `%s`\n", name);
            std::fflush(stderr);
            std::abort();
        }
    }
}

EnvSource prepare_environment(const StartupEnvPaths& paths, const EnvDefaults& defaults, const EnvAccess& env,
                              std::ostream& out, std::ostream& err) {
    EnvSource src = load_startup_env_files(paths, env, out, err);
    if (src == EnvSource::None) apply_env_defaults(defaults, env);
    return src;
}

void configure_tool_host(const std::function<Result<void>()>& set_host, std::ostream& err) {
    Result<void> r = set_host();
    if (r) return;
    err << "⚠️  devprobe 配置失败: " << r.error().display() << "\n"
        << "   这可能是因为 devprobe 尚未安装，稍后可通过界面安装" << std::endl;
}

}  // namespace brindova
