#include "platform/signature.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

// Debian has no store of trusted code-signing roots: osslsigncode checks the Authenticode signature
// against a certificate bundle.

namespace platform {

namespace {

constexpr std::chrono::seconds kVerifyDeadline{120};
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

std::optional<std::string> untrusted_signature(const std::string& file, const std::string& ca_file) {
    ProcessSpec spec;
    spec.program = "osslsigncode";
    spec.args = {"verify", "-in", file, "-CAfile", ca_file.empty() ? kSystemCaBundle : ca_file};
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVerifyDeadline);
    auto r = run_process(spec);
    if (r.status == ProcessResult::Status::StartFailed)
        return "无法验证安装包签名: osslsigncode 无法启动: " + r.start_error;
    if (r.status == ProcessResult::Status::TimedOut) return std::string("安装包签名验证超时");
    if (r.ok()) return std::nullopt;
    // The verifier's own verdict, when it printed one.
    std::string all = utf8::sanitize(r.out + "\n" + r.err);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        auto line = utf8::trim_ascii(std::string_view(all).substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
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
