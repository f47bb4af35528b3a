#pragma once
// The login file: <home>/.orvanel/auth_token.json, holding the operator's last login.
//
//   {
//     "token": "<Base64 of the protected token>",
//     "nick_name": "…",
//     "expire_time": 7200,
//     "login_time": 1760000000
//   }
//
// The token is protected with a per-user key (<LocalAppData>/brindova/token.key, libsodium secretbox);
// a file that holds a plain token (older files) is still read. The folder is private (0700), the file
// 0600 and written atomically. save/load/clear take one lock held across processes (a thread lock and an
// advisory lock on <home>/.orvanel/auth_token.lock), so an expired-login deletion never removes a login
// saved meanwhile; the deletion also removes only the very file it judged expired. Holding the lock, they
// remove the temp files a killed save left. Only regular files of a bounded size are read. On a folder
// that cannot be written, reading still works (the lock is taken on a read-only descriptor, or not at all
// where the lock file cannot exist); saves and deletes fail with the system's reason. All operations are
// synchronous and may be called from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

namespace brindova {

// The login as the readers hand it out and as save_auth takes it: the plain token, the display name and
// the lifetime in seconds. The intake service's login answer record (VerifyData) lives with the intake
// client; it converts to this struct to save, and load_auth answers this struct (login_time is never
// handed out).
struct StoredLogin {
    std::string token;
    std::string nick_name;
    std::int64_t expire_time = 0;
};

// The record stored in the file, fields in file order. `token` is the protected (Base64) form.
struct AuthStorage {
    std::string token;
    std::string nick_name;
    std::int64_t expire_time = 0;
    std::int64_t login_time = 0;
};

// Full path of the login file; creates <home>/.orvanel (0700) when missing.
// Config "无法获取用户目录" when there is no home folder; Io when the folder cannot be created.
Result<std::string> get_token_file();

// Writes the login with login_time = now (whole Unix seconds, UTC).
Result<void> save_auth(const StoredLogin& login);

// The stored login when valid (now - login_time < expire_time). Config "未找到登录信息" when absent;
// Io when unreadable or not UTF-8; Json when malformed (the file is kept); Config "登录已过期，请重新登录"
// when expired (the file is deleted first).
Result<StoredLogin> load_auth();

// The token of a valid login (load_auth's errors unchanged).
Result<std::string> get_token();

// Deletes the login file; succeeds when there is none.
Result<void> clear_auth();

// --- building blocks, exposed for tests ---

// The file's exact text for `rec` (two-space indentation, no final line break).
std::string write_auth_storage(const AuthStorage& rec);
// Strict reading of the file's text: one object, the four keys required, other keys ignored, a key given
// twice is an error, integers only as signed 64-bit integer literals.
Result<AuthStorage> read_auth_storage(const std::string& text);

// The same operations with the clock given (whole Unix seconds).
Result<void> save_auth_at(const StoredLogin& login, std::int64_t now);
Result<StoredLogin> load_auth_at(std::int64_t now);

// Token protection: Base64(nonce || secretbox(token)) under the per-user key, and its reverse; a text
// that is not Base64 or does not open is answered unchanged (plain token of an older file). A key file
// that is not a key (wrong size, or not a regular file) is kept aside as token.key.bad (token.key.bad.1,
// … when earlier copies are there) and replaced by a fresh key; a token sealed under the replaced key
// opens to nothing (nullopt: no login). A key that cannot be read (permission, descriptors, I/O) is an Io
// error with the system's reason, and the key is kept.
Result<std::string> protect_token(const std::string& token);
Result<std::optional<std::string>> unprotect_token(const std::string& stored);

// Called by load_auth between judging a login expired and deleting its file (tests only).
void set_before_expiry_delete_for_testing(void (*hook)());

}  // namespace brindova
