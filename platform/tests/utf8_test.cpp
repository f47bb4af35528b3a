/*
 * Tests platform::utf8: decoding one sequence at a time, validation, replacement of invalid bytes,
 * counting, cutting and padding by code points, trimming and ASCII lowercasing. sanitize replaces
 * each maximal invalid subpart with one U+FFFD, while count_code_points and take_code_points treat
 * each invalid byte as one code point. Every cut or replacement of the input must itself pass
 * is_valid.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "testing/utf8_cases.hpp"

namespace u = platform::utf8;

namespace {
const std::string kFFFD = "\xEF\xBF\xBD";
}

// The one decoder against the table every reader of text is checked with: a byte that is not text is
// stepped over one at a time, as the error quoting and the JSON writer report it.
TEST(PlatformUtf8, DecodeAtFollowsTheSharedTable) {
    // Rebuilds the table's verdict: a valid sequence adds 'v' plus one '-' for each continuation
    // byte, and each byte stepped over adds 'x'.
    for (const auto& c : testing_support::utf8_cases()) {
        SCOPED_TRACE(c.verdict);
        std::string verdict;
        for (std::size_t i = 0; i < c.text.size();) {
            const u::Decoded d = u::decode_at(c.text, i);
            // A length of 0 would leave i unchanged and the loop would never end.
            ASSERT_GE(d.length, 1u);
            if (d.valid) {
                verdict += "v" + std::string(d.length - 1, '-');
                i += d.length;
            } else {
                EXPECT_EQ(d.code_point, U'\uFFFD');
                verdict += 'x';
                // Steps a single byte even when d.length covers more, so the next call starts at
                // the following byte.
                ++i;
            }
        }
        EXPECT_EQ(verdict, c.verdict);
        // is_valid must agree with the table: the text is valid exactly when no byte was stepped
        // over.
        EXPECT_EQ(u::is_valid(c.text), c.verdict.find('x') == std::string::npos);
    }
    const u::Decoded d = u::decode_at("\xF0\x9F\x98\x80", 0);
    EXPECT_EQ(d.code_point, U'\U0001F600');
    // The two bytes begin a three-byte sequence that ends early, so they form one invalid unit of
    // length 2.
    EXPECT_EQ(u::decode_at("\xE4\xB8", 0).length, 2u);  // the maximal invalid subpart
}

TEST(PlatformUtf8, ValidationAndSanitizing) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string sanitized;
    };
    const std::string F = kFFFD;
    // The expected outputs show the replacement unit. Each byte of an overlong form, a surrogate
    // or a sequence above U+10FFFF becomes its own U+FFFD. A valid prefix cut short, as in the
    // truncated rows, becomes a single U+FFFD.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ascii", "abc", true, "abc"},
        {"chinese and emoji", "电池 ✅ 📱", true, "电池 ✅ 📱"},
        {"edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"nul byte", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"lone continuation",
         "a\x80"
         "b",
         false, "a" + F + "b"},
        {"overlong 2-byte", "\xC0\xAF", false, F + F},
        {"overlong 3-byte", "\xE0\x80\xAF", false, F + F + F},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", false, F + F + F + F},
        {"surrogate", "\xED\xA0\x80", false, F + F + F},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, F + F + F + F},
        {"F5 lead", "\xF5\x80", false, F + F},
        {"FF byte", "x\xFFy", false, "x" + F + "y"},
        {"truncated 3-byte is one subpart", "\xE2\x82", false, F},
        {"truncated 4-byte then ascii",
         "\xF0\x9F\x93"
         "a",
         false, F + "a"},
        {"truncated then valid", "\xE2\x82\xE2\x82\xAC", false, F + "\xE2\x82\xAC"},
        {"bad second byte", "\xE2(\xA1", false, F + "(" + F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(u::is_valid(c.in), c.valid);
        EXPECT_EQ(u::sanitize(c.in), c.sanitized);
        // Whatever the input, sanitize must produce valid UTF-8.
        EXPECT_TRUE(u::is_valid(u::sanitize(c.in)));
    }
}

TEST(PlatformUtf8, CountingTruncatingAndTaking) {
    const std::string s = "a电😀b";  // 1 + 3 + 4 + 1 bytes
    EXPECT_EQ(u::count_code_points(""), 0u);
    EXPECT_EQ(u::count_code_points(s), 4u);
    EXPECT_EQ(u::count_code_points("\xE2\x82"), 2u);  // each invalid byte counts as one
    // One invalid byte followed by ASCII counts as two code points.
    EXPECT_EQ(u::count_code_points("\xFF"
                                   "a"),
              2u);

    struct Trunc {
        std::size_t max;
        std::string want;
    };
    // A limit inside a character rounds down to the last whole one. "电" occupies bytes 2 to 4, so
    // a limit of 2 or 3 keeps only "a". The emoji occupies bytes 5 to 8, so a limit of 7 keeps
    // "a电" and a limit of 8 keeps the emoji too.
    const Trunc truncs[] = {{0, ""},    {1, "a"},    {2, "a"}, {3, "a"}, {4, "a电"},
                            {7, "a电"}, {8, "a电😀"}, {9, s},   {100, s}};
    for (const auto& t : truncs) {
        SCOPED_TRACE(t.max);
        EXPECT_EQ(u::truncate_bytes(s, t.max), t.want);
        EXPECT_TRUE(u::is_valid(u::truncate_bytes(s, t.max)));
    }
    EXPECT_EQ(u::truncate_bytes("ab\xFF"
                                "cd",
                                3),
              "ab\xFF");  // invalid bytes may be cut anywhere
    // Plain ASCII is cut at exactly max bytes.
    EXPECT_EQ(u::truncate_bytes("iPhone 11", 5), "iPhon");

    EXPECT_EQ(u::take_code_points(s, 0), "");
    // Counts characters, not bytes: two code points here are four bytes.
    EXPECT_EQ(u::take_code_points(s, 2), "a电");
    EXPECT_EQ(u::take_code_points(s, 3), "a电😀");
    EXPECT_EQ(u::take_code_points(s, 10), s);
    // The invalid two-byte prefix counts as two code points, so taking one keeps only its first
    // byte.
    EXPECT_EQ(u::take_code_points("\xE2\x82z", 1), "\xE2");
}

TEST(PlatformUtf8, PadRightCountsCodePoints) {
    // Width counts code points: the text is five, so 15 spaces bring it to 20.
    EXPECT_EQ(u::pad_right("当前电量:", 20), "当前电量:" + std::string(15, ' '));
    EXPECT_EQ(u::pad_right("abc", 5), "abc  ");
    EXPECT_EQ(u::pad_right("", 3), "   ");
    EXPECT_EQ(u::pad_right("exactly", 7), "exactly");
    // Text already at or past the width comes back unchanged.
    EXPECT_EQ(u::pad_right("longer than width", 4), "longer than width");
    // The emoji is one code point, so two spaces are added.
    EXPECT_EQ(u::pad_right("📱", 3), "📱  ");
}

TEST(PlatformUtf8, Trimming) {
    struct Case {
        std::string in, unicode, ascii;
    };
    // trim_unicode also strips Unicode white space at the ends, which trim_ascii keeps. U+200B and
    // invalid bytes stay in both, and white space inside the text is never removed.
    const Case cases[] = {
        {"", "", ""},
        {"  \t\n", "", ""},
        {" a b ", "a b", "a b"},
        {"\v\f\rx\r\n", "x", "x"},
        {"\xE3\x80\x80全角\xE3\x80\x80", "全角", "\xE3\x80\x80全角\xE3\x80\x80"},  // U+3000
        {"\xC2\xA0nbsp\xC2\x85", "nbsp", "\xC2\xA0nbsp\xC2\x85"},                  // U+00A0, U+0085
        {"\xE2\x80\x80\xE2\x80\x8A"
         "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80",
         "x",
         "\xE2\x80\x80\xE2\x80\x8A"
         "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80"},
        {"\xE2\x80\x8Bzw\xE2\x80\x8B", "\xE2\x80\x8Bzw\xE2\x80\x8B",
         "\xE2\x80\x8Bzw\xE2\x80\x8B"},  // U+200B is not white space
        {" \xFF ", "\xFF", "\xFF"},
        {"a \xE3\x80\x80 b", "a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(u::trim_unicode(c.in), c.unicode);
        EXPECT_EQ(u::trim_ascii(c.in), c.ascii);
    }
}

TEST(PlatformUtf8, LowerAsciiKeepsOtherBytes) {
    // Only A to Z change; bytes 0x80 and above, whether valid UTF-8 or not, pass through, so the
    // output always has the input's length.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Location: X", "location: x"},
        {"HTTPS://Example.COM", "https://example.com"},
        {"@[`{", "@[`{"},              // neighbours of A-Z and a-z
        {"ÄÖÜ Ελλάδα", "ÄÖÜ Ελλάδα"},  // only ASCII letters change
        {"\xC3\x80\xFF\x80"
         "Ab",
         "\xC3\x80\xFF\x80"
         "ab"},  // invalid UTF-8 is kept byte for byte
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(u::lower_ascii(in), want);
    }
}
