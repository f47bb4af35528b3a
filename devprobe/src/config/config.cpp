#include "config/config.hpp"

#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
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

const char* default_api_host() { return build_config::kProdBaseUrl; }

std::string encode(const std::string& default_token, const std::string& api_host) {
    return "{\n  \"default_token\": " + json::quote(default_token) + ",\n  \"api_host\": " + json::quote(api_host) +
           "\n}";
}

Config::Config() = default;
Config::Config(std::optional<std::string> home_override)
    : use_override_(true), home_override_(std::move(home_override)) {}

Config::Place Config::place() {
    {
        std::lock_guard lk(mu_);
        if (!config_path_.empty()) return {config_path_, dir_error_};
    }
    Place p;
    std::optional<std::string> home = use_override_ ? home_override_ : platform::home_dir();
    if (!home || home->empty()) {
        p.path = kFileName;
    } else {
        const std::string dir = platform::join(*home, kDirName);
        p.path = platform::join(dir, kFileName);
        if (auto made = platform::make_private_dir(dir); !made) {
            // Only a folder that cannot be had at all falls back to the working folder; an existing one
            // stays the settings folder (reads use its file, saves fail).
            if (!platform::is_directory(dir))
                p.path = kFileName;
            else
                p.dir_error = "chmod " + dir + ": " + made.error().message;
        }
    }
    std::lock_guard lk(mu_);
    if (!config_path_.empty()) return {config_path_, dir_error_};
    dir_error_ = p.dir_error;
    return p;
}

namespace {

// How many numbered copies of unreadable settings files are tried before a save gives up.
constexpr int kMaxBadCopies = 1000;

// The settings file as found on disk.
struct FileRead {
    enum class State { Missing, Read, Failed } state = State::Missing;
    std::string bytes;  // Read: the whole file
    std::string error;  // Failed: "open <path>: <reason>" or "read <path>: <reason>"
};

// Reads the settings file whole. Only a regular file is read (a FIFO or a device at the path would block
// or never end); the open itself never blocks.
FileRead read_settings_file(const std::string& path) {
    FileRead r;
    auto file = platform::InputFile::open(path);
    if (!file) {
        if (file.error().not_found()) return r;
        r.state = FileRead::State::Failed;
        r.error = "open " + path + ": " + file.error().message;
        return r;
    }
    auto fail = [&](const std::string& reason) {
        r.state = FileRead::State::Failed;
        r.error = "read " + path + ": " + reason;
        return r;
    };
    auto info = file->info();
    if (!info) return fail(info.error().message);
    if (info->kind != platform::FileKind::Regular && info->kind != platform::FileKind::Directory)
        return fail("not a regular file");
    // A folder fails here with the system's reason.
    auto bytes = file->read_all();
    if (!bytes) return fail(bytes.error().message);
    r.bytes = std::move(*bytes);
    r.state = FileRead::State::Read;
    return r;
}

// The fields a settings file sets (a key that is absent or null sets nothing).
struct Fields {
    std::optional<std::string> default_token;
    std::optional<std::string> api_host;
};

// Decodes the file's text into `fields`. Text that is not valid JSON sets nothing; a key whose value has
// the wrong type fails after the other keys have been taken.
std::expected<void, Error> decode(const std::string& bytes, const std::string& path, Fields& fields) {
    // Bytes that are not UTF-8 read as U+FFFD rather than making the whole file unreadable.
    const std::string text = platform::utf8::is_valid(bytes) ? bytes : platform::utf8::sanitize(bytes);
    auto read = json::read(text);
    if (!read) {
        return std::unexpected(Error::with_prefix("解析配置文件失败", Error::plain("invalid JSON in " + path)));
    }
    const json::Value& doc = *read;
    if (doc.is_null()) return {};
    if (!doc.is_object()) {
        return std::unexpected(
            Error::with_prefix("解析配置文件失败", Error::plain(std::string("json: cannot unmarshal ") +
                                                                json::kind_name(doc) + " into value of type Config")));
    }
    std::optional<Error> type_error;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string key = json::fold_key(it.key());
        std::optional<std::string>* field = nullptr;
        const char* name = nullptr;
        if (key == "default_token") {
            field = &fields.default_token;
            name = "default_token";
        } else if (key == "api_host") {
            field = &fields.api_host;
            name = "api_host";
        } else {
            continue;
        }
        const auto& v = it.value();
        if (v.is_null()) continue;
        if (!v.is_string()) {
            if (!type_error) {
                type_error = Error::plain(std::string("json: cannot unmarshal ") + json::kind_name(v) +
                                          " into field Config." + name + " of type string");
            }
            continue;
        }
        *field = v.get<std::string>();
    }
    if (type_error) return std::unexpected(Error::with_prefix("解析配置文件失败", *type_error));
    return {};
}

// Keeps the bytes of a settings file that could not be read in a new private file beside it:
// <path>.bad, or <path>.bad.1, .bad.2, … when earlier copies exist (an earlier copy is never
// overwritten). Answers the copy's path, or the system's reason.
std::expected<std::string, std::string> keep_bad_copy(const std::string& path, const std::string& bytes) {
    for (int i = 0; i <= kMaxBadCopies; ++i) {
        const std::string name = path + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i));
        // Mode 0600 whatever the umask; the copy is on disk before the file is replaced.
        std::expected<void, platform::FileError> written;
        {
            auto file = platform::OutputFile::create(name, platform::OutputFile::Mode::New, 0600);
            if (!file) {
                if (file.error().already_exists()) continue;
                return std::unexpected("open " + name + ": " + file.error().message);
            }
            written = file->write_all(bytes);
            if (written) written = file->sync_and_close();
        }  // closed here
        if (!written) {
            (void)platform::remove_file(name);
            return std::unexpected("write " + name + ": " + written.error().message);
        }
        return name;
    }
    return std::unexpected("open " + path +
                           ".bad: " + platform::FileError::from_condition(platform::ErrorCondition::Exists).message);
}

void warn(const std::string& line) { (void)platform::write_all(platform::Fd::standard_error(), line + "\n"); }

}  // namespace

std::expected<void, Error> Config::load() {
    const Place where = place();
    std::uint64_t marks = 0;
    {
        std::lock_guard lk(mu_);
        marks = save_marks_;
    }
    FileRead file = read_settings_file(where.path);
    if (file.state == FileRead::State::Failed) {
        return std::unexpected(Error::with_prefix("读取配置文件失败", Error::plain(file.error)));
    }
    Fields fields;
    std::expected<void, Error> decoded;
    if (file.state == FileRead::State::Missing) {
        fields.default_token = std::string();
    } else {
        decoded = decode(file.bytes, where.path, fields);
    }
    std::lock_guard lk(mu_);
    // A save began meanwhile: what was read may be older than the record, which that save writes.
    if (saves_running_ > 0 || save_marks_ != marks) return decoded;
    if (fields.default_token) default_token_ = std::move(*fields.default_token);
    if (fields.api_host) api_host_ = std::move(*fields.api_host);
    if (decoded) config_path_ = where.path;
    return decoded;
}

std::expected<void, Error> Config::save_with(const std::function<void()>& change) {
    std::lock_guard saving(save_mu_);
    const Place where = place();
    std::string token, host;
    {
        std::lock_guard lk(mu_);
        if (change) change();
        ++saves_running_;
        ++save_marks_;
        token = default_token_;
        host = api_host_;
    }
    struct Done {
        Config& c;
        ~Done() {
            std::lock_guard lk(c.mu_);
            --c.saves_running_;
            ++c.save_marks_;
        }
    } done{*this};

    const std::string& path = where.path;
    if (where.dir_error) return std::unexpected(Error::with_prefix("写入配置文件失败", Error::plain(*where.dir_error)));
    // The file about to be replaced. One that holds bytes which do not read as settings (a hand edit, a
    // comment, a wrong type) is kept beside it first; one that cannot be read at all (no permission, an
    // I/O error, not a regular file) is not replaced, since nothing could keep what it holds.
    FileRead current = read_settings_file(path);
    if (current.state == FileRead::State::Failed) {
        return std::unexpected(Error::with_prefix(
            "写入配置文件失败", Error::with_prefix("无法读取现有配置文件", Error::plain(current.error))));
    }
    if (current.state == FileRead::State::Read && !current.bytes.empty()) {
        Fields ignored;
        if (!decode(current.bytes, path, ignored)) {
            auto kept = keep_bad_copy(path, current.bytes);
            if (!kept) {
                return std::unexpected(Error::with_prefix(
                    "写入配置文件失败", Error::with_prefix("无法保留无法解析的配置文件", Error::plain(kept.error()))));
            }
            warn("警告: 配置文件无法解析，原内容已保存到 " + *kept);
        }
    }
    const std::string data = encode(token, host);
    if (auto written = platform::write_file_atomic(path, data, 0600); !written) {
        // The step that failed: the temp file's open, write and flush read as "open"; the rename over the
        // old file (which another program may hold) as "replace".
        const platform::FileError& e = written.error();
        const std::string step = e.step.empty() ? std::string("open") : std::string(e.step);
        return std::unexpected(
            Error::with_prefix("写入配置文件失败", Error::plain(step + " " + path + ": " + e.message)));
    }
    return {};
}

std::string Config::host_or_default() const {
    std::lock_guard lk(mu_);
    return api_host_.empty() ? std::string(default_api_host()) : api_host_;
}

std::expected<void, Error> Config::save() { return save_with(nullptr); }

std::expected<void, Error> Config::SetDefaultToken(std::string token) {
    return save_with([&] { default_token_ = std::move(token); });
}

std::string Config::GetDefaultToken() {
    (void)load();
    return default_token();
}

std::expected<void, Error> Config::ClearDefaultToken() {
    return save_with([&] { default_token_.clear(); });
}

std::expected<void, Error> Config::SetAPIHost(std::string host) {
    return save_with([&] { api_host_ = std::move(host); });
}

std::string Config::GetAPIHost() {
    (void)load();
    return host_or_default();
}

std::string Config::GetAPIEndpoint() {
    (void)load();
    return host_or_default() + QuerySkuPath;
}

std::string Config::GetConfigPath() { return place().path; }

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

std::string token_in_force(const std::string& flag, Config& cfg) {
    if (!flag.empty()) return flag;
    if (auto env = platform::get_env("DEVPROBE_TOKEN"); env && !env->empty()) return *env;
    return cfg.GetDefaultToken();
}

std::string token_in_force(const std::string& flag) { return token_in_force(flag, GetConfig()); }

}  // namespace devprobe::config
