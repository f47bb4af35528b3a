#include "console_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the console reads `reads` in order and takes what each makes in pieces of `buffer` bytes.
std::string reassembled(const std::vector<std::u16string>& reads, std::size_t buffer, bool finish) {
    platform::console_text::Utf8Pieces pieces;
    std::string out;
    std::vector<char> buf(buffer);
    auto drain = [&] {
        while (pieces.waiting()) {
            const std::size_t n = pieces.take(buf.data(), buf.size());
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, buffer);
            out.append(buf.data(), n);
        }
    };
    for (const auto& r : reads) {
        pieces.add(r);
        drain();
    }
    if (finish) pieces.finish();
    drain();
    return out;
}

}  // namespace

// What a console's wide reads give becomes the same UTF-8 whatever the reads' and the reader's pieces:
// a pair whose halves come in two reads is one character, a character larger than the reader's buffer
// comes whole over its next reads, and a half without its partner is U+FFFD, not dropped text.
TEST(PlatformConsoleText, WideReadsBecomeUtf8WhateverThePieces) {
    struct Row {
        std::vector<std::u16string> reads;
        std::string utf8;
        bool finish = false;  // the input ended after the reads
    };
    const std::vector<Row> rows = {
        {{u"{\"id\":\"中文\"}\r\n"}, "{\"id\":\"中文\"}\r\n"},
        {{u"中", u"文", u"\r\n"}, "中文\r\n"},
        {{u"a\U0001F4F1b"}, "a\U0001F4F1b"},
        {{u"a\xD83D",
          u"\xDCF1"
          u"b"},
         "a\U0001F4F1b"},                             // the halves of U+1F4F1 in two reads
        {{u"\xD83D", u"", u"\xDCF1"}, "\U0001F4F1"},  // an empty read between them
        {{u"é\x7F\x80\u07FF\u0800\uFFFF"}, "é\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {{u"a\xDCF1"
          u"b"},
         "a\uFFFDb"},  // a second half alone
        {{u"a\xD83D"
          u"b"},
         "a\uFFFDb"},  // a first half followed by no second
        {{u"a\xD83D", u"\xD83D\xDCF1"}, "a\uFFFD\U0001F4F1"},
        {{u"a\xD83D"}, "a\uFFFD", true},  // the input ended after a first half
        {{u"a\xD83D"}, "a", false},       // ... which waits for its second until then
    };
    for (const auto& row : rows) {
        for (const std::size_t buffer : {1u, 2u, 3u, 5u, 4096u}) {
            SCOPED_TRACE(row.utf8 + " in pieces of " + std::to_string(buffer));
            EXPECT_EQ(reassembled(row.reads, buffer, row.finish), row.utf8);
        }
    }
}

// The bytes of one read are taken in order, a few at a time, and none is taken twice.
TEST(PlatformConsoleText, BytesWaitForTheReadersNextTake) {
    platform::console_text::Utf8Pieces pieces;
    EXPECT_FALSE(pieces.waiting());
    pieces.add(u"中文");
    char buf[4] = {};
    ASSERT_EQ(pieces.take(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "\xE4\xB8\xAD\xE6");
    EXPECT_TRUE(pieces.waiting());
    pieces.add(u"\n");
    ASSERT_EQ(pieces.take(buf, 4), 3u);
    EXPECT_EQ(std::string(buf, 3), "\x96\x87\n");
    EXPECT_FALSE(pieces.waiting());
    EXPECT_EQ(pieces.take(buf, 4), 0u);
}
