#include "platform/data_protection.hpp"

#include <cerrno>

#include <sodium.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace platform {
namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
// A key file is 32 bytes; nothing longer is read.
constexpr std::size_t kKeyFileLimit = 4096;
// How many set-aside copies of damaged keys are tried before giving up.
constexpr int kMaxBadCopies = 1000;

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::unexpected<ProtectionError> system_error(const FileError& e) {
    return std::unexpected(ProtectionError{ProtectionError::Kind::System, e.code, e.message});
}

// The key file as read: a key; no file; something that is not a key (a regular file of another size, or
// not a regular file at all: it can never become one); or a failed read (permission, descriptors, I/O),
// which says nothing about the key and so never counts as damage.
struct KeyRead {
    enum class State { Present, Missing, Damaged, Unreadable };
    State state = State::Missing;
    std::string key;
    FileError error;
};

KeyRead read_key(const std::string& path) {
    using State = KeyRead::State;
    auto data = read_regular_file(path, kKeyFileLimit);
    if (data) {
        if (data->size() == kKeySize) return {State::Present, std::move(*data), {}};
        sodium_memzero(data->data(), data->size());
        return {State::Damaged, {}, {}};
    }
    if (data.error().kind != ReadFailure::Kind::System) return {State::Damaged, {}, {}};
    if (data.error().error.not_found()) return {State::Missing, {}, {}};
    return {State::Unreadable, {}, data.error().error};
}

// Moves a damaged key aside as token.key.bad, or as the first free token.key.bad.<n>: an earlier copy is
// never replaced.
std::expected<void, FileError> set_key_aside(const std::string& path) {
    for (int n = 0; n < kMaxBadCopies; ++n) {
        const std::string to = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        auto r = rename_noreplace(path, to);
        if (r || !r.error().already_exists()) return r;
    }
    return std::unexpected(FileError::from_code(EEXIST));
}

// The user's key, created on first use (see the header).
std::expected<std::string, ProtectionError> load_or_create_key(const std::string& key_dir) {
    using State = KeyRead::State;
    if (auto made = make_private_dir(key_dir); !made) return system_error(made.error());
    const std::string path = key_file(key_dir);
    auto current = read_key(path);
    if (current.state == State::Present) return std::move(current.key);
    if (current.state == State::Unreadable) return system_error(current.error);
    if (current.state == State::Damaged) {
        if (auto aside = set_key_aside(path); !aside) return system_error(aside.error());
    }

    std::string key(kKeySize, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
    auto written = write_file_new(path, key, 0600);
    sodium_memzero(key.data(), key.size());
    if (!written && !written.error().already_exists()) return system_error(written.error());
    // Ours, or the one another process published first.
    auto made = read_key(path);
    if (made.state == State::Present) return std::move(made.key);
    if (made.state == State::Unreadable) return system_error(made.error);
    return std::unexpected(ProtectionError{ProtectionError::Kind::BadKey, 0, path});
}

}  // namespace

std::string key_file(const std::string& key_dir) { return join(key_dir, "token.key"); }

std::expected<std::string, ProtectionError> protect(std::string_view plain, const std::string& key_dir) {
    if (!sodium_ready()) return std::unexpected(ProtectionError{ProtectionError::Kind::Unavailable, 0, "libsodium"});
    auto key = load_or_create_key(key_dir);
    if (!key) return std::unexpected(key.error());
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    return box;
}

std::expected<std::string, ProtectionError> unprotect(std::string_view sealed, const std::string& key_dir) {
    using State = KeyRead::State;
    using Kind = ProtectionError::Kind;
    if (!sodium_ready()) return std::unexpected(ProtectionError{Kind::Unavailable, 0, "libsodium"});
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::unexpected(ProtectionError{Kind::NotSealed, 0, {}});
    const std::string path = key_file(key_dir);
    auto key = read_key(path);
    switch (key.state) {
        case State::Unreadable:
            return system_error(key.error);
        case State::Damaged:
            // The key it was sealed under is gone: replaced by a fresh one, the damaged file kept aside.
            (void)load_or_create_key(key_dir);
            return std::unexpected(ProtectionError{Kind::WrongKey, 0, {}});
        case State::Missing:
            return std::unexpected(ProtectionError{Kind::NotSealed, 0, {}});
        case State::Present:
            break;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t clen = sealed.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
    int r =
        crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   clen, nonce, reinterpret_cast<const unsigned char*>(key.key.data()));
    sodium_memzero(key.key.data(), key.key.size());
    if (r != 0) {
        // Sealed under a key that was replaced; otherwise not sealed by us at all.
        if (exists(path + ".bad")) return std::unexpected(ProtectionError{Kind::WrongKey, 0, {}});
        return std::unexpected(ProtectionError{Kind::NotSealed, 0, {}});
    }
    return plain;
}

}  // namespace platform
