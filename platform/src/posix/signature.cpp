#include "platform/signature.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "../signature_common.hpp"

// Debian has no store of trusted code-signing roots: osslsigncode checks the Authenticode signature
// against a certificate bundle.

namespace platform {

namespace {

constexpr std::chrono::seconds kVerifyDeadline{120};
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The common name of the primary signature's signing certificate in the verifier's report: the first
// "Subject:" after "Signer's certificate:", in the one-line form "/O=…/CN=…". nullopt when there is none
// or the name is ambiguous (no CN, or more than one). Characters other than '/' and '\\' that the report
// escapes stay escaped ("\\xE5…"), so such a name never equals a plain expected one by accident.
std::optional<std::string> signer_name(const std::vector<std::string>& lines) {
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != "Signer's certificate:") ++i;
    for (; i < lines.size(); ++i)
        if (lines[i].rfind("Subject:", 0) == 0) break;
    if (i == lines.size()) return std::nullopt;
    const std::string subject(utf8::trim_ascii(std::string_view(lines[i]).substr(8)));
    if (subject.empty() || subject[0] != '/') return std::nullopt;
    // Attributes are "/NAME=value"; a '/' or '\\' inside a value is escaped with a backslash.
    std::vector<std::string> attributes;
    for (std::size_t k = 0; k < subject.size(); ++k) {
        if (subject[k] == '/') {
            attributes.emplace_back();
        } else if (subject[k] == '\\' && k + 1 < subject.size() && (subject[k + 1] == '/' || subject[k + 1] == '\\')) {
            attributes.back() += subject[++k];
        } else {
            attributes.back() += subject[k];
        }
    }
    std::optional<std::string> cn;
    for (const auto& a : attributes) {
        if (a.rfind("CN=", 0) != 0) continue;
        if (cn) return std::nullopt;  // two common names: which one signs is unclear
        cn = a.substr(3);
    }
    return cn;
}

std::vector<std::string> lines_of(const std::string& all) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        auto line = utf8::trim_ascii(std::string_view(all).substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::optional<std::string> untrusted_signature(const std::string& file, const std::string& ca_file,
                                               const std::string& signer) {
    ProcessSpec spec;
    spec.program = "osslsigncode";
    spec.args = {"verify", "-in", file, "-CAfile", ca_file.empty() ? kSystemCaBundle : ca_file};
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVerifyDeadline);
    auto r = run_process(spec);
    if (r.status == ProcessResult::Status::StartFailed)
        return "无法验证安装包签名: osslsigncode 无法启动: " + r.start_error;
    if (r.status == ProcessResult::Status::TimedOut) return std::string("安装包签名验证超时");
    const std::vector<std::string> lines = lines_of(utf8::sanitize(r.out + "\n" + r.err));
    if (r.ok()) {
        if (signer.empty()) return std::nullopt;
        auto name = signer_name(lines);
        if (!name) return std::string("安装包签名验证失败 (Error: the signer's certificate cannot be read)");
        if (*name != signer) return signature_texts::wrong_signer(*name, signer);
        return std::nullopt;
    }
    // The verifier's own verdict, when it printed one.
    auto first_with = [&](std::string_view needle) -> std::string {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return l;
        return {};
    };
    std::string detail = first_with("No signature found");
    if (detail.empty() && !first_with("MISMATCH").empty()) detail = "message digest MISMATCH";
    if (detail.empty()) {
        for (const auto& l : lines)
            if (l.rfind("Error:", 0) == 0) {
                detail = l;
                break;
            }
    }
    if (detail.empty()) detail = first_with("verification: failed");
    std::string text = "安装包签名验证失败";
    if (!detail.empty()) text += " (" + std::string(utf8::take_code_points(detail, 200)) + ")";
    return text;
}

}  // namespace platform
