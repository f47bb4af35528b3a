#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {
// One character of UTF-8 text as the well-formed byte sequence table of Unicode reads it: no overlong
// forms, no surrogates, nothing above U+10FFFF. The helpers below, devprobe's JSON writer and brindova's debug form
// of texts decode with it and so agree on which bytes are text (one table, testing/utf8_cases.hpp, for all three).
struct Decoded {
    char32_t code_point;  // U+FFFD when not valid
    std::size_t length;   // bytes of the character; when not valid, of the maximal invalid subpart (1 to 3)
    bool valid;
};
// The character that starts at s[i] (i < s.size()).
Decoded decode_at(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);
// Replaces every invalid sequence with U+FFFD (one per maximal invalid subpart, as WHATWG decoders do).
std::string sanitize(std::string_view s);
// Number of code points (an invalid byte counts as one).
std::size_t count_code_points(std::string_view s);
// Longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);
// First `n` code points.
std::string_view take_code_points(std::string_view s, std::size_t n);
// Pads on the right with spaces to `width` code points (like "%-20s" counting characters).
std::string pad_right(std::string_view s, std::size_t width);
// Trims Unicode white space (White_Space property) at both ends.
std::string_view trim_unicode(std::string_view s);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view s);
// ASCII letters A-Z made lower case; every other byte (UTF-8 sequences included) is kept as it is.
std::string lower_ascii(std::string_view s);
}  // namespace platform::utf8
