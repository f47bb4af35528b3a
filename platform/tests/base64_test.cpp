#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

// The comparison with libsodium's codec is made where libsodium is built (not for Windows); the tables
// hold on both systems.
#if !defined(_WIN32)
#include <sodium.h>
#define BASE64_TEST_WITH_SODIUM 1

namespace {

// libsodium's strict original-alphabet codec, the one login files were written with.
std::string sodium_encode(const std::string& bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::string> sodium_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace
#endif

TEST(PlatformBase64, EncodesAndDecodesLikeTheLoginFilesCodec) {
#if BASE64_TEST_WITH_SODIUM
    ASSERT_GE(sodium_init(), 0);
#endif
    struct Row {
        std::string bytes;
        const char* text;
    };
    const Row rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
        {"tok-123+/=", "dG9rLTEyMysvPQ=="},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(platform::base64::encode(row.bytes), row.text);
#if BASE64_TEST_WITH_SODIUM
        EXPECT_EQ(platform::base64::encode(row.bytes), sodium_encode(row.bytes));
#endif
        EXPECT_EQ(platform::base64::decode(row.text), row.bytes);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(platform::base64::decode(platform::base64::encode(all)), all);
#if BASE64_TEST_WITH_SODIUM
    EXPECT_EQ(platform::base64::encode(all), sodium_encode(all));
    EXPECT_EQ(platform::base64::decode(sodium_encode(all)), all);
#endif
}

TEST(PlatformBase64, RefusesWhatTheStrictCodecRefuses) {
#if BASE64_TEST_WITH_SODIUM
    ASSERT_GE(sodium_init(), 0);
#endif
    const char* bad[] = {
        "Zg",        // padding missing
        "Zg=",       // too little padding
        "Zg===",     // too much
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zm9v\n",    // a line break
        "Zm 9v",     // a blank
        "Z=g=",      // padding inside
        "Zm9v====",  // padding alone
        "Zm-_",      // the URL alphabet
        "plain token", "=",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(platform::base64::decode(text), std::nullopt);
#if BASE64_TEST_WITH_SODIUM
        EXPECT_EQ(sodium_decode(text), std::nullopt);  // the table says what libsodium says
#endif
    }
}
