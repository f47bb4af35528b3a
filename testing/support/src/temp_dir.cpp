/*
 * Creates uniquely named, owner-only directories under the system temp directory, and removes them
 * again. make_temp_dir tries random names until one can be created and returns it as UTF-8, either
 * in generic form or in native canonical form. TempDir holds one such path, joins names onto it in
 * the same form, writes files beneath it, and deletes the whole tree in its destructor.
 */
#include "testing/temp_dir.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace test_support {

namespace {

std::string utf8(const fs::path& p, PathForm form) {
    const auto s = form == PathForm::Generic ? p.generic_u8string() : p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path from_utf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

}  // namespace

std::string make_temp_dir(std::string_view prefix, PathForm form) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // Mixing two random_device draws with a process-wide counter keeps directories created in
    // quick succession from sharing a random stream.
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ counter.fetch_add(1));
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return "";
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        // Each of the 12 characters is one of 36 symbols, so a prefix "t" gives names like "t"
        // followed by 12 letters or digits.
        for (int i = 0; i < 12; ++i) name += digits[gen() % 36];
        const fs::path p = base / from_utf8(name);
        // create_directory returns false when the name already exists, so a collision simply tries
        // the next name. After 100 failures the function returns "".
        if (!fs::create_directory(p, ec)) continue;
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);  // private, as mkdtemp makes it
        if (form == PathForm::Native) {
            // Resolves symlinks in the temp path; if that fails, the unresolved path is returned.
            const fs::path c = fs::canonical(p, ec);
            return utf8(ec ? p : c, form);
        }
        return utf8(p, form);
    }
    return "";
}

// An empty path_ means creation failed, and the destructor then does nothing.
TempDir::TempDir(std::string_view prefix, PathForm form) : path_(make_temp_dir(prefix, form)), form_(form) {}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken the owner's rights away (a read-only home): give them back to remove it.
    fs::permissions(from_utf8(path_), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(from_utf8(path_), ec);
}

std::string TempDir::operator/(std::string_view name) const {
    std::string n(name);
#if defined(_WIN32)
    // In native form on Windows, slashes inside name are turned into backslashes too.
    if (form_ == PathForm::Native) {
        for (auto& c : n)
            if (c == '/') c = '\\';
        return path_ + "\\" + n;
    }
#endif
    return path_ + "/" + n;
}

std::string TempDir::write(std::string_view name, std::string_view text) const {
    const std::string p = *this / name;
    const fs::path file = from_utf8(p);
    std::error_code ec;
    // Missing parent directories are created so that names like "a/b.txt" work. Failures here and
    // in the write are ignored, and the path is returned anyway.
    fs::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return p;
}

}  // namespace test_support
