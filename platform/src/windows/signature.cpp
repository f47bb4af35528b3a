#include "platform/signature.hpp"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "wide.hpp"

// WinVerifyTrust with the Authenticode policy: the signature must be intact and chain to a root the
// system trusts. Nothing is shown to the user and revocation is not looked up (the intake station may
// well be offline). Every answer but success is a refusal.

namespace platform {

namespace {

std::string refused(const std::string& detail) { return "安装包签名验证失败 (" + detail + ")"; }

}  // namespace

std::optional<std::string> untrusted_signature(const std::string& file, const std::string& /*ca_file*/) {
    std::wstring path = windows::wide(file);
    // A file that cannot be read is named as such, not as an unsigned one.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return refused(windows::last_error_text());

    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    const auto code = static_cast<HRESULT>(status);
    switch (code) {
        case ERROR_SUCCESS:
            return std::nullopt;
        case TRUST_E_NOSIGNATURE:
        case TRUST_E_SUBJECT_FORM_UNKNOWN:
        case TRUST_E_PROVIDER_UNKNOWN:
            return refused("No signature found");
        case TRUST_E_BAD_DIGEST:
            return refused("message digest MISMATCH");
        default:
            return refused("Error: " + windows::error_text(static_cast<unsigned long>(status)));
    }
}

}  // namespace platform
