/*
 * Standard base64 with the "+/" alphabet and '=' padding, in both directions. encode packs each
 * three input bytes into four 6-bit indexes into kAlphabet. decode maps each character back
 * through the kValues table and refuses text that is not in canonical form.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace platform::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
    // Every byte starts at -1 and only the 64 alphabet characters get their index, so '=' and any
    // other byte read as -1 and are refused by decode.
    std::array<std::int8_t, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return v;
}
constexpr auto kValues = make_values();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A tail of one byte gets two characters and "==", for example "M" (77): n = 77<<16, n>>18
        // = 19 gives 'T', (n>>12)&63 = 16 gives 'Q', so the result is "TQ==".
        const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    // Empty text passes this check and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        const int v = kValues[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;  // outside the alphabet, or '=' before the end
        // Only the bits not yet written out matter, and bits never exceeds 12 here, so masking to
        // 24 bits just keeps the shifts bounded. For "QQ" (16, 16): acc = 1040 and bits = 12, the
        // byte written is 1040>>4 = 65 ('A'), and 4 zero bits remain.
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // What is left must be fewer than a byte's bits, all zero: "QQ==" but not "QR==".
    if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace platform::base64
