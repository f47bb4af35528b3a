#pragma once
// Text typed in a Windows console, as the console's wide read gives it (UTF-16, in pieces of the console's
// choosing), handed on as the UTF-8 bytes every reader of the programs takes (fd.hpp: read_some), in
// pieces of the reader's own size. A character whose two UTF-16 units come in two console reads is one
// character; bytes that do not fit the reader's buffer wait for its next read. A unit that pairs with
// nothing becomes U+FFFD. Needs no system: tested on every one.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::console_text {

class Utf8Pieces {
public:
    // Adds the units of one console read.
    void add(std::u16string_view units) {
        for (const char16_t u : units) {
            if (high_ != 0) {
                const char16_t high = high_;
                high_ = 0;
                if (u >= 0xDC00 && u <= 0xDFFF) {
                    put(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
                    continue;
                }
                put(0xFFFD);
            }
            if (u >= 0xD800 && u <= 0xDBFF)
                high_ = u;
            else
                put(u >= 0xDC00 && u <= 0xDFFF ? char32_t{0xFFFD} : char32_t{u});
        }
    }

    // The input ended: a first half of a pair still waiting for its second becomes U+FFFD.
    void finish() {
        if (high_ == 0) return;
        high_ = 0;
        put(0xFFFD);
    }

    // Whether bytes wait to be taken (a first half of a pair alone is no byte yet).
    bool waiting() const { return taken_ < bytes_.size(); }

    // Moves at most `size` of the waiting bytes to `buf`, in order; their count.
    std::size_t take(char* buf, std::size_t size) {
        const std::size_t n = std::min(size, bytes_.size() - taken_);
        std::copy_n(bytes_.data() + taken_, n, buf);
        taken_ += n;
        if (taken_ == bytes_.size()) {
            bytes_.clear();
            taken_ = 0;
        }
        return n;
    }

private:
    void put(char32_t c) {
        if (c < 0x80) {
            bytes_ += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes_ += static_cast<char>(0xC0 | (c >> 6));
            bytes_ += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes_ += static_cast<char>(0xE0 | (c >> 12));
            bytes_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes_ += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes_ += static_cast<char>(0xF0 | (c >> 18));
            bytes_ += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes_ += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    std::string bytes_;  // converted, not yet taken from `taken_` on
    std::size_t taken_ = 0;
    char16_t high_ = 0;  // a first half of a pair whose second has not come yet; 0 when none
};

}  // namespace platform::console_text
