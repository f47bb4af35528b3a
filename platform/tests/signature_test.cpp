/*
 * Checks that platform::untrusted_signature refuses an unsigned image, the same image with bytes
 * appended, and a path that does not exist, each with a reason. unsigned_pe builds the image in
 * memory. TempFolder writes it into a fresh temporary folder, which is removed with everything in
 * it when the test ends. On Windows the missing-file reason is compared by prefix, because the
 * system's own text follows; elsewhere it is compared whole.
 */
#include "platform/signature.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// The smallest 64-bit PE image the signature checkers read: headers only, no sections, no signature.
std::string unsigned_pe() {
    std::string b(1024, '\0');
    // Writes little-endian: for 0x8664, the byte at `at` gets 0x64 and the byte at `at + 1` gets
    // 0x86.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<char>(v & 0xff);
        b[at + 1] = static_cast<char>(v >> 8);
    };
    // Writes the low half first, so put32(0x3c, 0x40) leaves the bytes 40 00 00 00.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, static_cast<std::uint16_t>(v & 0xffff));
        put16(at + 2, static_cast<std::uint16_t>(v >> 16));
    };
    b[0] = 'M';
    b[1] = 'Z';
    put32(0x3c, 0x40);  // where the PE header starts
    b.replace(0x40, 4, std::string("PE\0\0", 4));
    put16(0x44, 0x8664);  // x86-64
    put16(0x54, 240);     // size of the optional header
    put16(0x56, 0x22);    // executable, large addresses
    const std::size_t opt = 0x58;
    put16(opt, 0x20b);  // PE32+
    put32(opt + 32, 0x1000);
    put32(opt + 36, 0x200);
    put32(opt + 56, 0x1000);
    put32(opt + 60, 0x200);
    put16(opt + 68, 3);  // console subsystem
    put32(opt + 108, 16);
    return b;
}

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        // The random number keeps runs from sharing a folder; without an error_code,
        // temp_directory_path and create_directories throw on failure, which fails the test.
        path_ = std::filesystem::temp_directory_path() / ("signature-test-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        auto p = path_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned; trunc replaces any earlier file of that name.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p.string();
    }
    // Only joins the name and creates nothing, which the missing-file case relies on.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace

TEST(PlatformSignature, UnsignedMissingAndTamperedFilesAreRefused) {
    TempFolder dir;
#if defined(_WIN32)
    // The system's own text for a missing file follows (its wording differs between Windows and wine).
    const std::string missing_text = "安装包签名验证失败 (";
    const bool missing_exact = false;
#else
    const std::string missing_text = "安装包签名验证失败";
    const bool missing_exact = true;
#endif
    struct Case {
        const char* name;
        std::string file;
        std::string want;
        bool exact = true;  // otherwise the reason starts with `want`
    };
    const std::vector<Case> cases = {
        {"unsigned", dir.write("plain.msi", unsigned_pe()), "安装包签名验证失败 (No signature found)"},
        {"garbage appended", dir.write("tail.msi", unsigned_pe() + std::string(100, 'g')),
         "安装包签名验证失败 (No signature found)"},
        {"missing", dir.path("absent.msi"), missing_text, missing_exact},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto why = platform::untrusted_signature(c.file, "", "Apple Inc.");
        ASSERT_TRUE(why.has_value());
        // The prefix check also needs at least two characters past `want`, so a reason that is
        // only the prefix plus one character fails.
        if (c.exact)
            EXPECT_EQ(*why, c.want);
        else
            EXPECT_TRUE(why->starts_with(c.want) && why->size() > c.want.size() + 1) << *why;
    }
}
