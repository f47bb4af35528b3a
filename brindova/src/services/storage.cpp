#include "services/storage.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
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
// advisory lock on a lock file in the login folder for other instances. The kernel drops the advisory lock
// when its holder ends, so a killed instance never leaves it taken; a live holder is waited for at most
// kLockWait.
std::mutex& auth_lock() {
    static auto* m = new std::mutex;
    return *m;
}

constexpr auto kLockWait = std::chrono::seconds(10);

// What is read at most: a login file is a few hundred bytes (the token, a name, two numbers); the key is
// 32 bytes.
constexpr std::size_t kLoginFileLimit = std::size_t{1} << 20;
constexpr std::size_t kKeyFileLimit = 4096;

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

// The key file as read: a key; no file; something that is not a key (a regular file of another size, or
// not a regular file at all: it can never become one); or a failed read (permission, descriptors, I/O),
// which says nothing about the key and so never counts as damage.
struct KeyRead {
    enum class State { Present, Missing, Damaged, Unreadable };
    State state = State::Missing;
    std::string key;
    int error = 0;
};

KeyRead read_key(const std::string& path) {
    using State = KeyRead::State;
    auto data = platform::read_regular_file(path, kKeyFileLimit);
    if (data) {
        if (data->size() == kKeySize) return {State::Present, std::move(*data), 0};
        return {State::Damaged, {}, 0};
    }
    if (data.error().kind != platform::ReadFailure::Kind::System) return {State::Damaged, {}, 0};
    const int e = data.error().error;
    if (e == ENOENT || e == ENOTDIR) return {State::Missing, {}, 0};
    return {State::Unreadable, {}, e};
}

// Moves a damaged key aside as token.key.bad, or as the first free token.key.bad.<n>: an earlier copy is
// never replaced. 0, or the errno of the failure.
int set_key_aside(const std::string& path) {
    for (int n = 0; n < 1000; ++n) {
        const std::string to = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        const int e = platform::rename_noreplace(path, to);
        if (e != EEXIST) return e;
    }
    return EEXIST;
}

// The per-user key, created on first use: a random 32-byte file (0600) in a private folder, published
// without ever replacing a file there, so two processes creating it at once agree on one key. A file that
// is not a key is set aside (token.key.bad, then .bad.1, …) and replaced by a fresh key (logins sealed
// under it then read as no login); a key that cannot be read fails with the system's reason and is kept.
Result<std::string> load_or_create_key() {
    using State = KeyRead::State;
    if (!sodium_ready()) return std::unexpected(AppError::io("libsodium 初始化失败"));
    auto dir = key_dir();
    if (!dir) return std::unexpected(AppError::config("无法获取用户目录"));
    if (!platform::make_private_dir(*dir)) return std::unexpected(AppError::io_errno(errno));
    const std::string path = *dir + "/token.key";
    auto current = read_key(path);
    if (current.state == State::Present) return std::move(current.key);
    if (current.state == State::Unreadable) return std::unexpected(AppError::io_errno(current.error));
    if (current.state == State::Damaged) {
        if (int e = set_key_aside(path)) return std::unexpected(AppError::io_errno(e));
    }

    std::string key(kKeySize, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
    const int e = platform::write_file_new(path, key, 0600);
    sodium_memzero(key.data(), key.size());
    if (e != 0 && e != EEXIST) return std::unexpected(AppError::io_errno(e));
    // Ours, or the one another process published first.
    auto made = read_key(path);
    if (made.state == State::Present) return std::move(made.key);
    if (made.state == State::Unreadable) return std::unexpected(AppError::io_errno(made.error));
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

// The login folder with both locks taken; the folder's path, or the error. On a folder that cannot be
// written the file lock is taken on a read-only descriptor, or not at all (platform::LockFile): reading
// needs no write access, and saves and deletes then fail with the system's reason.
Result<std::string> lock_login_dir(std::unique_lock<std::mutex>& thread_lock, platform::LockFile& file_lock) {
    thread_lock = std::unique_lock(auth_lock());
    auto dir = login_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::string lock_path = *dir + "/auth_token.lock";
    if (int e = file_lock.take(lock_path, std::chrono::steady_clock::now() + kLockWait)) {
        if (e == ETIMEDOUT) return std::unexpected(AppError::io("登录文件被另一个进程占用: " + lock_path));
        return std::unexpected(AppError::io_errno(e));
    }
    if (file_lock.writable()) {
        // Every writer of the login file and of the key holds this lock, so temp files of either are what
        // a killed writer left (each holds the sealed token or the key): they go.
        platform::remove_temp_leftovers(*dir + "/auth_token.json");
        if (auto kd = key_dir()) platform::remove_temp_leftovers(*kd + "/token.key");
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
    return std::unexpected(AppError::io_errno(data.error().error));
}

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

Result<std::optional<std::string>> unprotect_token(const std::string& stored) {
    using State = KeyRead::State;
    using Token = std::optional<std::string>;
    if (!sodium_ready()) return Token(stored);
    auto bin = base64_decode(stored);
    if (!bin || bin->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return Token(stored);
    auto dir = key_dir();
    if (!dir) return Token(stored);
    const std::string key_path = *dir + "/token.key";
    auto key = read_key(key_path);
    switch (key.state) {
    case State::Unreadable:
        return std::unexpected(AppError::io_errno(key.error));
    case State::Damaged:
        // The key it was sealed under is gone: replaced by a fresh one, the damaged file kept aside.
        (void)load_or_create_key();
        return Token();
    case State::Missing:
        return Token(stored);
    case State::Present:
        break;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(bin->data());
    std::size_t clen = bin->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
    int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                       clen, nonce, reinterpret_cast<const unsigned char*>(key.key.data()));
    sodium_memzero(key.key.data(), key.key.size());
    if (r != 0) {
        // Sealed under a key that was replaced; otherwise the plain token of an older file.
        struct stat st {};
        if (::stat((key_path + ".bad").c_str(), &st) == 0) return Token();
        return Token(stored);
    }
    return Token(std::move(plain));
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
    platform::LockFile file_lock;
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
    platform::LockFile file_lock;
    auto dir = lock_login_dir(lk, file_lock);
    if (!dir) {
        if (login_dir_blocked(dir.error())) return std::unexpected(AppError::config("未找到登录信息"));
        return std::unexpected(dir.error());
    }
    const std::string path = *dir + "/auth_token.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(AppError::config("未找到登录信息"));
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
    struct stat now_st {};
    if (::stat(path.c_str(), &now_st) == 0 && now_st.st_dev == st.st_dev && now_st.st_ino == st.st_ino) {
        auto again = platform::read_regular_file(path, kLoginFileLimit);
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
    platform::LockFile file_lock;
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
