#pragma once
// Secrets protected for the current user: on Windows the system's data protection (CryptProtectData);
// here a random 32-byte per-user key in `<key_dir>/token.key` (folder 0700, file 0600, never replaced
// while it is a key) and an authenticated secret box. The sealed bytes are binary; callers store them
// encoded (base64.hpp).
//
// Key handling: the key is created on first use and published without replacing a file, so two
// processes creating it at once agree on one key. A key file that is not a key (wrong size, or not a
// regular file) is set aside as token.key.bad (token.key.bad.1, … when earlier copies are there; a copy is
// never overwritten) and replaced by a fresh key; whatever was sealed under it is lost (WrongKey). A key
// that cannot be read (permission, descriptors, I/O) is a System error and is kept.
//
// Writers of the key should hold a lock serialising them (file_lock.hpp); remove_temp_leftovers(
// key_file(dir)) clears what a killed writer left, under that lock.
#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct ProtectionError {
    enum class Kind {
        Unavailable,  // the protection cannot be used in this process (the crypto library did not start)
        System,       // a system call failed: `code` and `message` hold its reason
        BadKey,       // the key file still holds no key after it was made; `message` is its path
        WrongKey,     // sealed under another key, or under a damaged key that was replaced: the secret is lost
        NotSealed,    // not something protect() made (an older, plain value)
    };
    Kind kind = Kind::System;
    int code = 0;
    std::string message;
};

// The key file inside `key_dir` (unused on Windows).
std::string key_file(const std::string& key_dir);

// Seals `plain` under the user's key, creating the key when it does not exist.
std::expected<std::string, ProtectionError> protect(std::string_view plain, const std::string& key_dir);
// Opens what protect() sealed.
std::expected<std::string, ProtectionError> unprotect(std::string_view sealed, const std::string& key_dir);

}  // namespace platform
