#pragma once
// Tricky UTF-8 inputs and, byte by byte, which bytes every reader of text in both programs takes as text
// (platform::utf8::decode_at, the desktop program's error quoting, devprobe's JSON writer). The three
// test programs check their reader against the same rows, so the readers agree on every cut.
//
// A verdict has one letter per input byte: 'v' starts a character, '-' continues it, 'x' is a byte that is
// not text (reported one byte at a time).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct Utf8Case {
    std::string text;
    std::string verdict;
};

inline const std::vector<Utf8Case>& utf8_cases() {
    static const std::vector<Utf8Case> cases = {
        {"a", "v"},
        {"\xC3\xA9", "v-"},            // é
        {"\xE4\xB8\xAD", "v--"},       // 中
        {"\xF0\x9F\x98\x80", "v---"},  // U+1F600
        {"\xEF\xBF\xBD", "v--"},       // U+FFFD itself is text
        {"\xED\x9E\xA3", "v--"},       // U+D7A3, just below the surrogates
        {"\xEF\xA4\x80", "v--"},       // U+F900, above them
        {"\xF0\xA0\x80\x80", "v---"},  // U+20000
        {"\xC0\x80", "xx"},            // overlong NUL
        {"\xC1\xBF", "xx"},            // overlong, two bytes
        {"\xE0\x80\x80", "xxx"},       // overlong, three bytes
        {"\xE0\x9F\xBF", "xxx"},       // overlong U+07FF
        {"\xF0\x80\x80\x80", "xxxx"},  // overlong, four bytes
        {"\xF0\x8F\xBF\xBF", "xxxx"},  // overlong U+FFFF
        {"\xED\xA0\x80", "xxx"},       // surrogate U+D800
        {"\xED\xBF\xBF", "xxx"},       // surrogate U+DFFF
        {"\xF4\x90\x80\x80", "xxxx"},  // above U+10FFFF
        {"\xF5\x80\x80\x80", "xxxx"},  // no such lead byte
        {"\xFF", "x"},
        {"\x80", "x"},            // a lone continuation byte
        {"\xC3", "x"},            // cut at the end
        {"\xE4\xB8", "xx"},       // cut at the end
        {"\xF0\x9F\x98", "xxx"},  // cut at the end
        {"a\xE4\xB8"
         "A",
         "vxxv"},                           // cut before an ASCII letter
        {"\xC3\xA9\xC3", "v-x"},            // a whole character, then a cut one
        {"\xE4\xB8\xE4\xB8\xAD", "xxv--"},  // a cut character before a whole one
    };
    return cases;
}

// The verdict a quoting writer's output shows, read back from the text between its quotes: "\xHH" and
// "\ufffd" are bytes that were not text; "\u{H…}" and "\uHHHH" are characters of the code point's length;
// any other escape is one ASCII byte; everything else is the input's own (valid) text.
inline std::string verdict_of_quoted(std::string_view body) {
    auto utf8_length = [](unsigned long cp) -> std::size_t {
        return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    };
    auto character = [](std::size_t n) { return "v" + std::string(n - 1, '-'); };
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            const char e = body[i + 1];
            if (e == 'x') {
                out += 'x';
                i += 4;
            } else if (e == 'u' && i + 2 < body.size() && body[i + 2] == '{') {
                const std::size_t close = body.find('}', i);
                out += character(utf8_length(std::stoul(std::string(body.substr(i + 3, close - i - 3)), nullptr, 16)));
                i = close + 1;
            } else if (e == 'u') {
                const std::string hex(body.substr(i + 2, 4));
                out += hex == "fffd" ? std::string("x") : character(utf8_length(std::stoul(hex, nullptr, 16)));
                i += 6;
            } else {
                out += 'v';
                i += 2;
            }
            continue;
        }
        const auto b = static_cast<unsigned char>(body[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        out += character(n);
        i += n;
    }
    return out;
}

}  // namespace testing_support
