/*
 * UTF-8 helpers built on one strict decoder, decode_at, which rejects overlong forms, surrogates
 * and code points past U+10FFFF. Validation, sanitizing, counting, cutting, padding and Unicode
 * trimming all walk the text through it. The counting and cutting functions treat each byte of an
 * invalid sequence as one character, so their results stay defined on any input. trim_ascii and
 * lower_ascii work on single ASCII bytes only and leave every other byte as it is.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace platform::utf8 {

// Precondition: i < s.size(). On failure the length is the number of bytes checked before the bad
// one, at least 1, so a caller that skips by it always moves forward.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 could only start overlong two-byte forms, so valid two-byte leads begin at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // After E0 the next byte must be at least A0, or the form is overlong; after ED it may be
        // at most 9F, which keeps out the surrogates D800 to DFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Text that ends mid-sequence is invalid, with the bytes seen so far as its length.
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {0xFFFD, k, false};
        // E.g. E2 82 AC: cp starts at 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        // Only the second byte has a narrowed range; each later one is a plain continuation byte.
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, need + 1, true};
}

namespace {

// One unit of text: a valid character, or a single byte of an invalid sequence (each such byte counts
// as one character, as Go's rune counting does).
std::size_t unit_len(std::string_view s, std::size_t i) {
    Decoded d = decode_at(s, i);
    return d.valid ? d.length : 1;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode_at(s, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode_at(s, i);
        // Each invalid run of decode_at's length becomes one U+FFFD, so a three-byte sequence cut
        // after two bytes gives one replacement, not two.
        if (d.valid)
            out.append(s.substr(i, d.length));
        else
            out.append("\xEF\xBF\xBD");
        i += d.length;
    }
    return out;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    // Empty text counts 0.
    for (std::size_t i = 0; i < s.size(); i += unit_len(s, i)) ++n;
    return n;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
    // Otherwise the cut falls before the first unit that would cross max_bytes, so a valid
    // character is never split.
    if (s.size() <= max_bytes) return s;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t l = unit_len(s, i);
        if (i + l > max_bytes) break;
        i += l;
    }
    return s.substr(0, i);
}

std::string_view take_code_points(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // An n larger than the number of units returns the whole text.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += unit_len(s, i);
    return s.substr(0, i);
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    std::size_t n = count_code_points(s);
    // Width is counted in code points, not display columns; text that is already as wide or wider
    // comes back unchanged.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0, end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode_at(s, i);
        std::size_t l = d.valid ? d.length : 1;
        // Invalid bytes count as content, never as space, so they are kept.
        if (!(d.valid && is_white_space(d.code_point))) {
            if (!seen) begin = i;
            seen = true;
            end = i + l;
        }
        i += l;
    }
    // Empty or all-space input gives an empty view at the start of s.
    return seen ? s.substr(begin, end - begin) : s.substr(0, 0);
}

std::string_view trim_ascii(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(s[b])) ++b;
    while (e > b && is_ascii_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

}  // namespace platform::utf8
