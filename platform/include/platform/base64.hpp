#pragma once
// Base64 with the standard alphabet and padding (RFC 4648 §4).
#include <optional>
#include <string>
#include <string_view>

namespace platform::base64 {

std::string encode(std::string_view bytes);
// Strict: only the alphabet, the padding the length needs and nothing after it, and unused bits zero
// (one encoding per byte string). nullopt otherwise.
std::optional<std::string> decode(std::string_view text);

}  // namespace platform::base64
