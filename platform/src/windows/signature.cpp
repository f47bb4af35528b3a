#include "platform/signature.hpp"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "../signature_common.hpp"
#include "system_library.hpp"
#include "wide.hpp"

// WinVerifyTrust with the Authenticode policy: the signature must be intact and chain to a root the
// system trusts, and the signing certificate must name the expected signer. Nothing is shown to the user
// and revocation is not looked up (the intake station may well be offline). Every answer but success is a
// refusal.

namespace platform {

namespace {

// wintrust and crypt32 from System32 at the first use (system_library.hpp): these hide the imports.
// (A WinVerifyTrust that cannot be loaded answers HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND): a refusal.)
const windows::SystemFunction<decltype(&::WinVerifyTrust)> WinVerifyTrust{"wintrust.dll", "WinVerifyTrust",
                                                                          static_cast<LONG>(0x8007007EL)};
const windows::SystemFunction<decltype(&::WTHelperProvDataFromStateData)> WTHelperProvDataFromStateData{
    "wintrust.dll", "WTHelperProvDataFromStateData", nullptr};
const windows::SystemFunction<decltype(&::WTHelperGetProvSignerFromChain)> WTHelperGetProvSignerFromChain{
    "wintrust.dll", "WTHelperGetProvSignerFromChain", nullptr};
const windows::SystemFunction<decltype(&::CertGetNameStringW)> CertGetNameStringW{"crypt32.dll", "CertGetNameStringW",
                                                                                  0};

std::string refused(const std::string& detail) { return "安装包签名验证失败 (" + detail + ")"; }

// The common name of the primary signature's signing certificate, from a verification's state.
std::optional<std::string> signer_name(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    if (!provider) return std::nullopt;
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain || !signer->pasCertChain[0].pCert)
        return std::nullopt;
    PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
    auto* oid = const_cast<char*>(szOID_COMMON_NAME);
    const DWORD size = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    const DWORD got = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), size);
    if (got == 0) return std::nullopt;
    name.resize(got - 1);  // the count includes the terminating null
    return windows::narrow(name);
}

}  // namespace

std::optional<std::string> untrusted_signature(const std::string& file, const std::string& /*ca_file*/,
                                               const std::string& signer) {
    std::wstring path = windows::wide(file);
    // A file that cannot be read is named as such, not as an unsigned one.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return refused(windows::last_error_text());

    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // No revocation look-up: WTD_REVOKE_NONE alone leaves the chain's online check to the provider's
    // flags, which would still fetch lists for every certificate of the chain.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The signer is read while the verification's state is still open.
    std::optional<std::string> name;
    if (status == ERROR_SUCCESS && !signer.empty()) name = signer_name(data.hWVTStateData);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    const auto code = static_cast<HRESULT>(status);
    switch (code) {
        case ERROR_SUCCESS:
            if (signer.empty()) return std::nullopt;
            if (!name) return refused("Error: the signer's certificate cannot be read");
            if (*name != signer) return signature_texts::wrong_signer(*name, signer);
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
