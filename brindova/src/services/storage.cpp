#include "services/storage.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "json/json_record.hpp"
#include "platform/base64.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"

namespace brindova {

namespace {

// One lock around save, load and clear, held across processes: a thread lock for this process and a
// file lock (platform::FileLock) on a lock file in the login folder for other instances. The system drops
// the file lock when its holder ends, so a killed instance never leaves it taken; a live holder is waited
// for at most kLockWait.
std::mutex& auth_lock() {
    static auto* m = new std::mutex;
    return *m;
}

constexpr auto kLockWait = std::chrono::seconds(10);

// What is read at most: a login file is a few hundred bytes (the token, a name, two numbers).
constexpr std::size_t kLoginFileLimit = std::size_t{1} << 20;

void (*g_before_expiry_delete)() = nullptr;

// The system's reason with the text the platform layer gives for its code (the system's own message on
// Windows, whose codes are not errno values).
AppError io_error(int code, const std::string& message) {
    if (message.empty()) return AppError::io_errno(code);
    return AppError::io(message + " (os error " + std::to_string(code) + ")",
                        "Os { code: " + std::to_string(code) + ", message: \"" + message + "\" }");
}
AppError io_error(const platform::FileError& e) { return io_error(e.code, e.message); }

AppError protection_error(const platform::ProtectionError& e) {
    using Kind = platform::ProtectionError::Kind;
    switch (e.kind) {
        case Kind::Unavailable:
            return AppError::io("libsodium 初始化失败");
        case Kind::BadKey:
            return AppError::io("令牌密钥文件无效: " + e.message);
        case Kind::System:
        case Kind::WrongKey:
        case Kind::NotSealed:
            break;
    }
    return io_error(e.code, e.message);
}

// The folder of the per-user token key (<LocalAppData>/brindova).
std::optional<std::string> key_dir() {
    auto base = platform::local_app_data();
    if (!base) return std::nullopt;
    return platform::join(*base, "brindova");
}

namespace jr = json_record;

// The file's numbers: signed 64-bit integers. One beyond that range reads as of the wrong type, as this
// file's reader has always said ("invalid type: integer `…`, expected i64").
ReadResult<std::int64_t> stored_i64(const ojson& v) {
    auto n = jr::i64(v);
    if (!n) return std::unexpected(invalid_type(v, "i64"));
    return n;
}

// The record in the file, in file order: read as an object only (never as an array of its values).
const jr::Fields<AuthStorage, ojson>& auth_storage_fields() {
    using A = AuthStorage;
    static const auto* f = new jr::Fields<A, ojson>{
        {"token", &A::token, jr::text},
        {"nick_name", &A::nick_name, jr::text},
        {"expire_time", &A::expire_time, stored_i64},
        {"login_time", &A::login_time, stored_i64},
    };
    return *f;
}

// now - login_time < expire_time, in signed 64-bit arithmetic without overflow.
bool login_valid(std::int64_t now, std::int64_t login_time, std::int64_t expire_time) {
    std::int64_t diff;
    if (__builtin_sub_overflow(now, login_time, &diff)) {
        // The true difference lies beyond the 64-bit range: far in the past (expired) or far in the future.
        return login_time > 0;
    }
    return diff < expire_time;
}

// The login folder, made private when needed. `blocked` (when given) is set when something that is not a
// folder stands where the login folder or a folder on its way belongs: there is then no login to read or
// clear.
Result<std::string> login_dir(bool* blocked = nullptr) {
    auto home = platform::home_dir();
    if (!home) return std::unexpected(AppError::config("无法获取用户目录"));
    std::string dir = platform::join(*home, ".orvanel");
    auto info = platform::file_info(dir);
    if (!info || info->kind != platform::FileKind::Directory || (info->permissions & 077) != 0) {
        if (auto made = platform::make_private_dir(dir); !made) {
            if (blocked) *blocked = made.error().condition() == platform::ErrorCondition::NotADirectory;
            return std::unexpected(io_error(made.error()));
        }
    }
    return dir;
}

Result<std::string> token_file_locked() {
    auto dir = login_dir();
    if (!dir) return std::unexpected(dir.error());
    return platform::join(*dir, "auth_token.json");
}

// The login folder with both locks taken; the folder's path, or the error. On a folder that cannot be
// written the file lock is taken on the file opened for reading, or not at all (platform::FileLock):
// reading needs no write access, and saves and deletes then fail with the system's reason. `blocked` as for
// login_dir.
Result<std::string> lock_login_dir(std::unique_lock<std::mutex>& thread_lock, platform::FileLock& file_lock,
                                   bool* blocked = nullptr) {
    thread_lock = std::unique_lock(auth_lock());
    auto dir = login_dir(blocked);
    if (!dir) return std::unexpected(dir.error());
    const std::string lock_path = platform::join(*dir, "auth_token.lock");
    if (auto taken = file_lock.take(lock_path, std::chrono::steady_clock::now() + kLockWait); !taken) {
        if (taken.error().timed_out) return std::unexpected(AppError::io("登录文件被另一个进程占用: " + lock_path));
        return std::unexpected(io_error(taken.error().error));
    }
    if (file_lock.writable()) {
        // Every writer of the login file and of the key holds this lock, so temp files of either are what
        // a killed writer left (each holds the sealed token or the key): they go.
        platform::remove_temp_leftovers(platform::join(*dir, "auth_token.json"));
        if (auto kd = key_dir()) platform::remove_temp_leftovers(platform::key_file(*kd));
    }
    return dir;
}

// The login file's text: a regular file within the limit, never waiting on a FIFO or reading a huge file
// while the lock is held.
Result<std::string> read_login_file(const std::string& path) {
    auto data = platform::read_regular_file(path, kLoginFileLimit);
    if (data) return std::move(*data);
    switch (data.error().kind) {
        case platform::ReadFailure::Kind::NotRegular:
            return std::unexpected(AppError::io("登录文件不是普通文件: " + path));
        case platform::ReadFailure::Kind::TooLarge:
            return std::unexpected(AppError::io("登录文件过大: " + path));
        case platform::ReadFailure::Kind::System:
            break;
    }
    return std::unexpected(io_error(data.error().error));
}

}  // namespace

Result<std::string> protect_token(const std::string& token) {
    auto dir = key_dir();
    if (!dir) return std::unexpected(AppError::config("无法获取用户目录"));
    auto sealed = platform::protect(token, *dir);
    if (!sealed) return std::unexpected(protection_error(sealed.error()));
    return platform::base64::encode(*sealed);
}

Result<std::optional<std::string>> unprotect_token(const std::string& stored) {
    using Token = std::optional<std::string>;
    using Kind = platform::ProtectionError::Kind;
    auto bin = platform::base64::decode(stored);
    if (!bin) return Token(stored);
    auto dir = key_dir();
    if (!dir) return Token(stored);
    auto plain = platform::unprotect(*bin, *dir);
    if (plain) return Token(std::move(*plain));
    switch (plain.error().kind) {
        case Kind::WrongKey:
            return Token();  // sealed under a key that is gone: no login
        case Kind::NotSealed:
        case Kind::Unavailable:
            return Token(stored);  // the plain token of an older file
        case Kind::System:
        case Kind::BadKey:
            break;
    }
    return std::unexpected(protection_error(plain.error()));
}

std::string write_auth_storage(const AuthStorage& rec) {
    return dump_indented(jr::write_record(rec, auth_storage_fields()));
}

Result<AuthStorage> read_auth_storage(const std::string& text) {
    return jr::read_record_text(text, "struct AuthStorage", auth_storage_fields());
}

Result<std::string> get_token_file() { return token_file_locked(); }

Result<void> save_auth_at(const StoredLogin& login, std::int64_t now) {
    std::unique_lock<std::mutex> lk;
    platform::FileLock file_lock;
    auto dir = lock_login_dir(lk, file_lock);
    if (!dir) return std::unexpected(dir.error());
    const std::string path = platform::join(*dir, "auth_token.json");
    auto prot = protect_token(login.token);
    if (!prot) return std::unexpected(prot.error());
    AuthStorage rec{std::move(*prot), login.nick_name, login.expire_time, now};
    if (auto written = platform::write_file_atomic(path, write_auth_storage(rec), 0600); !written)
        return std::unexpected(AppError::io(written.error().message));
    return {};
}

Result<void> save_auth(const StoredLogin& login) { return save_auth_at(login, platform::unix_seconds_now()); }

Result<StoredLogin> load_auth_at(std::int64_t now) {
    std::unique_lock<std::mutex> lk;
    platform::FileLock file_lock;
    bool blocked = false;
    auto dir = lock_login_dir(lk, file_lock, &blocked);
    if (!dir) {
        if (blocked) return std::unexpected(AppError::config("未找到登录信息"));
        return std::unexpected(dir.error());
    }
    const std::string path = platform::join(*dir, "auth_token.json");
    const auto judged = platform::file_info(path);
    if (!judged) return std::unexpected(AppError::config("未找到登录信息"));
    auto text = read_login_file(path);
    if (!text) return std::unexpected(text.error());
    if (!platform::utf8::is_valid(*text)) return std::unexpected(AppError::io("stream did not contain valid UTF-8"));
    auto rec = read_auth_storage(*text);
    if (!rec) return std::unexpected(rec.error());
    if (login_valid(now, rec->login_time, rec->expire_time)) {
        auto token = unprotect_token(rec->token);
        if (!token) return std::unexpected(token.error());
        if (!*token) return std::unexpected(AppError::config("未找到登录信息"));
        return StoredLogin{std::move(**token), rec->nick_name, rec->expire_time};
    }
    // Expired: delete exactly the file that was judged (same file, same contents), never one that another
    // writer put in its place meanwhile.
    if (g_before_expiry_delete) g_before_expiry_delete();
    if (auto current = platform::file_info(path); current && current->id == judged->id) {
        auto again = platform::read_regular_file(path, kLoginFileLimit);
        if (again && *again == *text) (void)platform::remove_file(path);
    }
    return std::unexpected(AppError::config("登录已过期，请重新登录"));
}

void set_before_expiry_delete_for_testing(void (*hook)()) { g_before_expiry_delete = hook; }

Result<StoredLogin> load_auth() { return load_auth_at(platform::unix_seconds_now()); }

Result<std::string> get_token() {
    auto r = load_auth();
    if (!r) return std::unexpected(r.error());
    return r->token;
}

Result<void> clear_auth() {
    std::unique_lock<std::mutex> lk;
    platform::FileLock file_lock;
    bool blocked = false;
    auto dir = lock_login_dir(lk, file_lock, &blocked);
    if (!dir) {
        if (blocked) return {};  // no folder, so no login
        return std::unexpected(dir.error());
    }
    const std::string path = platform::join(*dir, "auth_token.json");
    if (!platform::link_info(path)) return {};
    if (auto removed = platform::remove_file(path); !removed) return std::unexpected(io_error(removed.error()));
    return {};
}

}  // namespace brindova
