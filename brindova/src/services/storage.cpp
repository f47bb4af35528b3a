#include "services/storage.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <thread>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/json_text.hpp"
#include "models/device.hpp"
#include "platform/paths.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"

namespace brindova {

namespace {

// One lock around save, load and clear, held across processes: a thread lock for this process and an
// advisory lock (flock) on a lock file in the login folder for other instances. The kernel drops the
// advisory lock when its holder ends, so a killed instance never leaves it taken; a live holder is waited
// for at most kLockWait.
std::mutex& auth_lock() {
    static auto* m = new std::mutex;
    return *m;
}

constexpr auto kLockWait = std::chrono::seconds(10);

class LoginLock {
public:
    LoginLock() = default;
    LoginLock(const LoginLock&) = delete;
    LoginLock& operator=(const LoginLock&) = delete;
    ~LoginLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the advisory lock
    }
    // Takes the lock file `<dir>/auth_token.lock`.
    std::optional<AppError> take(const std::string& dir) {
        std::string path = dir + "/auth_token.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return AppError::io_errno(errno);
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return AppError::io_errno(errno);
            if (std::chrono::steady_clock::now() >= deadline)
                return AppError::io("登录文件被另一个进程占用: " + path);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
};

void (*g_before_expiry_delete)() = nullptr;

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::string> key_dir() {
    auto base = platform::local_app_data();
    if (!base) return std::nullopt;
    return *base + "/brindova";
}

// Reads the per-user key; nullopt when it does not exist or is not a key.
std::optional<std::string> read_key(const std::string& path) {
    auto data = platform::read_file(path);
    if (!data || data->size() != kKeySize) return std::nullopt;
    return data;
}

// A key file is there but does not hold a key (wrong size, not a regular file, unreadable).
bool key_damaged(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return !read_key(path);
}

// The per-user key, created on first use: a random 32-byte file (0600) in a private folder, published with
// link() so two processes creating it at once agree on one key. A file that is not a key is set aside as
// token.key.bad and replaced by a fresh key (logins sealed under it then read as no login).
Result<std::string> load_or_create_key() {
    if (!sodium_ready()) return std::unexpected(AppError::io("libsodium 初始化失败"));
    auto dir = key_dir();
    if (!dir) return std::unexpected(AppError::config("无法获取用户目录"));
    if (!platform::make_private_dir(*dir)) return std::unexpected(AppError::io_errno(errno));
    std::string path = *dir + "/token.key";
    if (auto k = read_key(path)) return *k;
    if (key_damaged(path)) {
        const std::string bad = path + ".bad";
        if (::rename(path.c_str(), bad.c_str()) != 0) {
            // An older damaged file (or folder) set aside earlier gives way to this one.
            std::error_code ec;
            std::filesystem::remove_all(bad, ec);
            if (::rename(path.c_str(), bad.c_str()) != 0) return std::unexpected(AppError::io_errno(errno));
        }
    }

    unsigned char key[kKeySize];
    crypto_secretbox_keygen(key);
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    bool ok = ::write(fd, key, kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(fd) == 0;
    int werr = errno;
    ::close(fd);
    sodium_memzero(key, kKeySize);
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::unexpected(AppError::io_errno(werr));
    }
    int lr = ::link(tmp.c_str(), path.c_str());
    int lerr = errno;
    ::unlink(tmp.c_str());
    if (lr != 0 && lerr != EEXIST) return std::unexpected(AppError::io_errno(lerr));
    if (auto k = read_key(path)) return *k;
    return std::unexpected(AppError::io("令牌密钥文件无效: " + path));
}

std::string base64_encode(const std::string& bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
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

Result<std::string> login_dir() {
    auto home = platform::home_dir();
    if (!home) return std::unexpected(AppError::config("无法获取用户目录"));
    std::string dir = *home + "/.orvanel";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
        if (!platform::make_private_dir(dir)) return std::unexpected(AppError::io_errno(errno));
    }
    return dir;
}

Result<std::string> token_file_locked() {
    auto dir = login_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir + "/auth_token.json";
}

// Something that is not a folder stands where the login folder belongs: there is no login to read or
// clear.
bool login_dir_blocked(const AppError& e) {
    return e.kind() == AppError::Kind::Io && e.text() == AppError::io_errno(ENOTDIR).text();
}

// The login folder with both locks taken; the folder's path, or the error.
Result<std::string> lock_login_dir(std::unique_lock<std::mutex>& thread_lock, LoginLock& file_lock) {
    thread_lock = std::unique_lock(auth_lock());
    auto dir = login_dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto err = file_lock.take(*dir)) return std::unexpected(std::move(*err));
    return dir;
}

// Whether a stored token is in the protected form (Base64 of nonce, tag and text).

}  // namespace

Result<std::string> protect_token(const std::string& token) {
    auto key = load_or_create_key();
    if (!key) return std::unexpected(key.error());
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                          token.size(), nonce, reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    return base64_encode(box);
}

std::optional<std::string> unprotect_token(const std::string& stored) {
    if (!sodium_ready()) return stored;
    auto bin = base64_decode(stored);
    if (!bin || bin->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return stored;
    auto dir = key_dir();
    if (!dir) return stored;
    const std::string key_path = *dir + "/token.key";
    if (key_damaged(key_path)) {
        // The key it was sealed under is gone: replaced by a fresh one, the damaged file kept aside.
        (void)load_or_create_key();
        return std::nullopt;
    }
    auto key = read_key(key_path);
    if (!key) return stored;
    const auto* nonce = reinterpret_cast<const unsigned char*>(bin->data());
    std::size_t clen = bin->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
    int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                       clen, nonce, reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    if (r != 0) {
        // Sealed under a key that was replaced; otherwise the plain token of an older file.
        struct stat st {};
        if (::stat((key_path + ".bad").c_str(), &st) == 0) return std::nullopt;
        return stored;
    }
    return plain;
}

std::string write_auth_storage(const AuthStorage& rec) {
    std::string out = "{\n";
    out += "  \"token\": " + dump_compact(ojson(rec.token)) + ",\n";
    out += "  \"nick_name\": " + dump_compact(ojson(rec.nick_name)) + ",\n";
    out += "  \"expire_time\": " + std::to_string(rec.expire_time) + ",\n";
    out += "  \"login_time\": " + std::to_string(rec.login_time) + "\n";
    out += "}";
    return out;
}

Result<AuthStorage> read_auth_storage(const std::string& text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return std::unexpected(parsed.error());
    // Failures name the position where reading stopped: after the failing value (or the key given twice),
    // at the end of the object for a missing key.
    using json_text::Stop;
    auto fail = [&](std::string msg, std::string key = {}, Stop stop = Stop::ValueEnd) {
        std::vector<json_text::PathStep> path;
        if (!key.empty()) path.push_back({std::move(key), 0, false});
        auto [line, col] = json_text::position_of(text, json_text::stop_offset(text, path, stop));
        return std::unexpected(AppError::json(std::move(msg), line, col));
    };
    const ojson& v = parsed->value;
    if (!v.is_object()) return fail(invalid_type(v, "struct AuthStorage"));
    if (auto k = duplicated_field(v, {"token", "nick_name", "expire_time", "login_time"}))
        return fail("duplicate field `" + *k + "`", *k, Stop::SecondKeyEnd);
    AuthStorage rec;
    bool seen[4] = {false, false, false, false};
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const ojson& x = it.value();
        if (k == "token" || k == "nick_name") {
            if (!x.is_string()) return fail(invalid_type(x, "a string"), k);
            (k == "token" ? rec.token : rec.nick_name) = x.get<std::string>();
            seen[k == "token" ? 0 : 1] = true;
        } else if (k == "expire_time" || k == "login_time") {
            std::int64_t n;
            if (x.is_number_integer() && !x.is_number_unsigned()) {
                n = x.get<std::int64_t>();
            } else if (x.is_number_unsigned() && x.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
                n = static_cast<std::int64_t>(x.get<std::uint64_t>());
            } else {
                return fail(invalid_type(x, "i64"), k);
            }
            (k == "expire_time" ? rec.expire_time : rec.login_time) = n;
            seen[k == "expire_time" ? 2 : 3] = true;
        }
    }
    static const char* names[4] = {"token", "nick_name", "expire_time", "login_time"};
    for (int i = 0; i < 4; ++i)
        if (!seen[i]) return fail(std::string("missing field `") + names[i] + "`", {}, Stop::ObjectEnd);
    return rec;
}

Result<std::string> get_token_file() {
    return token_file_locked();
}

Result<void> save_auth_at(const StoredLogin& login, std::int64_t now) {
    std::unique_lock<std::mutex> lk;
    LoginLock file_lock;
    auto dir = lock_login_dir(lk, file_lock);
    if (!dir) return std::unexpected(dir.error());
    auto path = std::optional<std::string>(*dir + "/auth_token.json");
    auto prot = protect_token(login.token);
    if (!prot) return std::unexpected(prot.error());
    AuthStorage rec{std::move(*prot), login.nick_name, login.expire_time, now};
    if (auto err = platform::write_file_atomic(*path, write_auth_storage(rec), 0600))
        return std::unexpected(AppError::io(*err));
    return {};
}

Result<void> save_auth(const StoredLogin& login) { return save_auth_at(login, platform::unix_seconds_now()); }

Result<StoredLogin> load_auth_at(std::int64_t now) {
    std::unique_lock<std::mutex> lk;
    LoginLock file_lock;
    auto dir = lock_login_dir(lk, file_lock);
    if (!dir) {
        if (login_dir_blocked(dir.error())) return std::unexpected(AppError::config("未找到登录信息"));
        return std::unexpected(dir.error());
    }
    const std::string path = *dir + "/auth_token.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(AppError::config("未找到登录信息"));
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(AppError::io_errno(errno));
    if (!platform::utf8::is_valid(*text)) return std::unexpected(AppError::io("stream did not contain valid UTF-8"));
    auto rec = read_auth_storage(*text);
    if (!rec) return std::unexpected(rec.error());
    if (login_valid(now, rec->login_time, rec->expire_time)) {
        auto token = unprotect_token(rec->token);
        if (!token) return std::unexpected(AppError::config("未找到登录信息"));
        return StoredLogin{std::move(*token), rec->nick_name, rec->expire_time};
    }
    // Expired: delete exactly the file that was judged (same file, same contents), never one that another
    // writer put in its place meanwhile.
    if (g_before_expiry_delete) g_before_expiry_delete();
    struct stat now_st {};
    if (::stat(path.c_str(), &now_st) == 0 && now_st.st_dev == st.st_dev && now_st.st_ino == st.st_ino) {
        auto again = platform::read_file(path);
        if (again && *again == *text) ::unlink(path.c_str());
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
    LoginLock file_lock;
    auto dir = lock_login_dir(lk, file_lock);
    if (!dir) {
        if (login_dir_blocked(dir.error())) return {};  // no folder, so no login
        return std::unexpected(dir.error());
    }
    const std::string path = *dir + "/auth_token.json";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0) return std::unexpected(AppError::io_errno(errno));
    return {};
}

}  // namespace brindova
