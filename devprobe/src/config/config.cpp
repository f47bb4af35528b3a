#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "types/json_reader.hpp"
#include "types/json_writer.hpp"

#include "build_config.hpp"

namespace devprobe::config {
namespace {

constexpr const char* kFileName = "devprobe.json";
constexpr const char* kDirName = ".devprobe";

}  // namespace

const char* DefaultAPIHost() { return build_config::kProdBaseUrl; }

std::string encode(const std::string& default_token, const std::string& api_host) {
    return "{\n  \"default_token\": " + json::quote(default_token) + ",\n  \"api_host\": " + json::quote(api_host) +
           "\n}";
}

Config::Config() = default;
Config::Config(std::optional<std::string> home_override) : use_override_(true), home_override_(std::move(home_override)) {}

std::string Config::path_locked() {
    if (!config_path_.empty()) return config_path_;
    std::optional<std::string> home = use_override_ ? home_override_ : platform::home_dir();
    if (!home || home->empty()) return kFileName;
    std::string dir = *home;
    if (dir.back() != '/') dir.push_back('/');
    dir += kDirName;
    dir_error_.reset();
    if (!platform::make_private_dir(dir)) {
        const int e = errno;
        // Only a folder that cannot be had at all falls back to the working folder; an existing one
        // stays the settings folder (reads use its file, saves fail).
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kFileName;
        dir_error_ = "chmod " + dir + ": " + std::strerror(e);
    }
    return dir + "/" + kFileName;
}

std::expected<void, Error> Config::load_locked() {
    const std::string path = path_locked();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        default_token_.clear();
        config_path_ = path;
        return {};
    }
    auto data = platform::read_file(path);
    if (!data) {
        const int e = errno;
        return std::unexpected(Error::Wrapf("读取配置文件失败", Error::New("open " + path + ": " + std::strerror(e))));
    }
    // Bytes that are not UTF-8 read as U+FFFD rather than making the whole file unreadable.
    const std::string text = platform::utf8::is_valid(*data) ? *data : platform::utf8::sanitize(*data);
    auto read = json::read(text);
    if (!read) {
        return std::unexpected(Error::Wrapf("解析配置文件失败", Error::New("invalid JSON in " + path)));
    }
    const json::Value& doc = *read;
    if (doc.is_null()) {
        config_path_ = path;
        return {};
    }
    if (!doc.is_object()) {
        return std::unexpected(Error::Wrapf(
            "解析配置文件失败", Error::New(std::string("json: cannot unmarshal ") + json::kind_name(doc) + " into value of type Config")));
    }
    std::optional<Error> type_error;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string key = json::fold_key(it.key());
        std::string* field = nullptr;
        const char* name = nullptr;
        if (key == "default_token") {
            field = &default_token_;
            name = "default_token";
        } else if (key == "api_host") {
            field = &api_host_;
            name = "api_host";
        } else {
            continue;
        }
        const auto& v = it.value();
        if (v.is_null()) continue;
        if (!v.is_string()) {
            if (!type_error) {
                type_error = Error::New(std::string("json: cannot unmarshal ") + json::kind_name(v) + " into field Config." + name +
                                        " of type string");
            }
            continue;
        }
        *field = v.get<std::string>();
    }
    if (type_error) return std::unexpected(Error::Wrapf("解析配置文件失败", *type_error));
    config_path_ = path;
    return {};
}

std::expected<void, Error> Config::save_locked() {
    const std::string path = path_locked();
    if (dir_error_) return std::unexpected(Error::Wrapf("写入配置文件失败", Error::New(*dir_error_)));
    const std::string data = encode(default_token_, api_host_);
    if (auto err = platform::write_file_atomic(path, data, 0600)) {
        return std::unexpected(Error::Wrapf("写入配置文件失败", Error::New("open " + path + ": " + *err)));
    }
    return {};
}

std::string Config::endpoint_locked() const {
    return (api_host_.empty() ? std::string(DefaultAPIHost()) : api_host_) + QuerySkuPath;
}

std::expected<void, Error> Config::load() {
    std::lock_guard lk(mu_);
    return load_locked();
}

std::expected<void, Error> Config::save() {
    std::lock_guard lk(mu_);
    return save_locked();
}

std::expected<void, Error> Config::SetDefaultToken(std::string token) {
    std::lock_guard lk(mu_);
    default_token_ = std::move(token);
    return save_locked();
}

std::string Config::GetDefaultToken() {
    std::lock_guard lk(mu_);
    (void)load_locked();
    return default_token_;
}

std::expected<void, Error> Config::ClearDefaultToken() {
    std::lock_guard lk(mu_);
    default_token_.clear();
    return save_locked();
}

std::expected<void, Error> Config::SetAPIHost(std::string host) {
    std::lock_guard lk(mu_);
    api_host_ = std::move(host);
    return save_locked();
}

std::string Config::GetAPIHost() {
    std::lock_guard lk(mu_);
    (void)load_locked();
    return api_host_.empty() ? std::string(DefaultAPIHost()) : api_host_;
}

std::string Config::GetAPIEndpoint() {
    std::lock_guard lk(mu_);
    (void)load_locked();
    return endpoint_locked();
}

std::string Config::GetConfigPath() {
    std::lock_guard lk(mu_);
    return path_locked();
}

std::string Config::default_token() const {
    std::lock_guard lk(mu_);
    return default_token_;
}

std::string Config::api_host() const {
    std::lock_guard lk(mu_);
    return api_host_;
}

Config& GetConfig() {
    // Created once, never destroyed: tasks may still use it while the process ends.
    static Config* const shared = [] {
        auto* c = new Config();
        (void)c->load();
        return c;
    }();
    return *shared;
}

std::string GetConfigPath() { return GetConfig().GetConfigPath(); }
std::string GetAPIHost() { return GetConfig().GetAPIHost(); }
std::string GetAPIEndpoint() { return GetConfig().GetAPIEndpoint(); }

}  // namespace devprobe::config
