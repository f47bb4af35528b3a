/*
 * Reads and writes whole files as raw bytes, treating path strings as UTF-8.
 */
#include "testing/files.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace test_support {

namespace {
std::filesystem::path from_utf8(const std::string& s) {
    // The bytes are reinterpreted as char8_t so that path reads them as UTF-8 rather than in the
    // local code page.
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
}  // namespace

std::string read_text(const std::string& path) {
    std::ifstream in(from_utf8(path), std::ios::binary);
    // A file that cannot be opened yields "", the same result as an empty file.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(from_utf8(path), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // close() flushes first, so a failed write or flush shows up in the returned state.
    return static_cast<bool>(out);
}

}  // namespace test_support
