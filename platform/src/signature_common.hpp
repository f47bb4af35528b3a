#pragma once
// The refusal of a package whose signature verifies but whose signer is not the publisher expected
// (signature.hpp), the same on every system.
#include <string>

#include "platform/utf8.hpp"

namespace platform::signature_texts {

inline std::string wrong_signer(const std::string& actual, const std::string& expected) {
    return "安装包签名验证失败 (签名者为 \"" + std::string(utf8::take_code_points(utf8::sanitize(actual), 200)) +
           "\"，不是 \"" + expected + "\")";
}

}  // namespace platform::signature_texts
