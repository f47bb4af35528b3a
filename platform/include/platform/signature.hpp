#pragma once
// Code signatures of downloaded programs and packages.
#include <optional>
#include <string>

namespace platform {

// Whether `file` carries a valid code signature that the system trusts, made by `signer`: nullopt when it
// does, else the reason for the user ("安装包签名验证失败 (No signature found)"). `signer` is the common
// name (CN) of the signing certificate's subject, compared exactly ("Apple Inc."); a package validly
// signed by anyone else is refused like one that does not verify. Empty: any signer the system trusts.
// Fails closed: whatever cannot be checked is not trusted. `ca_file` names the certificates trusted where
// the system keeps no store of its own (Debian; empty: the system bundle); Windows decides with its own
// store and ignores it. Revocation is not looked up (the intake station may well be offline).
std::optional<std::string> untrusted_signature(const std::string& file, const std::string& ca_file,
                                               const std::string& signer);

}  // namespace platform
