// Secrets sealed with the system's data protection for the current user (CryptProtectData): the key is
// the user's own, kept by Windows with the user's logon secrets, so there is no key file and `key_dir` is
// not used here (nor is a lock around it needed).
#include "platform/data_protection.hpp"

#include <windows.h>
#include <dpapi.h>

#include "platform/paths.hpp"
#include "system_library.hpp"
#include "wide.hpp"

namespace platform {
namespace {

// crypt32 from System32 at the first use (system_library.hpp): these hide the imports.
const windows::SystemFunction<decltype(&::CryptProtectData)> CryptProtectData{"crypt32.dll", "CryptProtectData", FALSE};
const windows::SystemFunction<decltype(&::CryptUnprotectData)> CryptUnprotectData{"crypt32.dll", "CryptUnprotectData",
                                                                                  FALSE};

// A sealed blob starts with its format version, 1 (32 bits, little-endian), followed by the provider's and
// the master key's ids; plain text (an older, unsealed token) never does.
constexpr std::size_t kMinSealed = 64;

bool looks_sealed(std::string_view bytes) {
    return bytes.size() >= kMinSealed && bytes.substr(0, 4) == std::string_view("\x01\0\0\0", 4);
}

DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(bytes.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return b;
}

std::unexpected<ProtectionError> system_error(DWORD e) {
    return std::unexpected(ProtectionError{ProtectionError::Kind::System, static_cast<int>(e), windows::error_text(e)});
}

std::string take(DATA_BLOB& out) {
    std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return s;
}

}  // namespace

std::string key_file(const std::string& key_dir) { return join(key_dir, "token.key"); }

std::expected<std::string, ProtectionError> protect(std::string_view plain, const std::string&) {
    if (plain.size() > 0x7fffffff) return system_error(ERROR_INVALID_PARAMETER);
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return system_error(GetLastError());
    return take(out);
}

std::expected<std::string, ProtectionError> unprotect(std::string_view sealed, const std::string&) {
    using Kind = ProtectionError::Kind;
    // Not a sealed blob at all: an older, plain value.
    if (!looks_sealed(sealed) || sealed.size() > 0x7fffffff)
        return std::unexpected(ProtectionError{Kind::NotSealed, 0, {}});
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        const DWORD e = GetLastError();
        // (Nor is it when the system's library could not be loaded: the secret may be fine.)
        if (e == ERROR_NOT_ENOUGH_MEMORY || e == ERROR_OUTOFMEMORY || e == ERROR_MOD_NOT_FOUND ||
            e == ERROR_PROC_NOT_FOUND)
            return system_error(e);
        // Sealed, but not openable by this user on this machine (another user's, damaged, or the user's
        // keys were reset): the secret is lost.
        return std::unexpected(ProtectionError{Kind::WrongKey, static_cast<int>(e), windows::error_text(e)});
    }
    return take(out);
}

}  // namespace platform
