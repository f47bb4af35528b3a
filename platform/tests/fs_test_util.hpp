#pragma once
// Helpers of the file, path and data protection tests, for both systems: they go through std::filesystem
// and the platform layer, never through one system's calls.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace fs_test {

namespace stdfs = std::filesystem;

inline stdfs::path fs_path(const std::string& utf8) { return stdfs::path(std::u8string(utf8.begin(), utf8.end())); }
inline std::string utf8(const stdfs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

namespace codes {
// The system's codes and texts the callers see.
#if defined(_WIN32)
constexpr int kNoEntry = ERROR_FILE_NOT_FOUND;
constexpr int kNoPath = ERROR_PATH_NOT_FOUND;  // a folder on the way is missing, or is a file
constexpr int kNotDir = ERROR_DIRECTORY;       // a file where a folder was to be made
constexpr int kIsDir = 336;                    // ERROR_DIRECTORY_NOT_SUPPORTED
constexpr int kExists = ERROR_FILE_EXISTS;
constexpr int kLink = ERROR_CANT_RESOLVE_FILENAME;
constexpr const char* kNoEntryText = "The system cannot find the file specified";
constexpr const char* kNoPathText = "The system cannot find the path specified";
#else
constexpr int kNoEntry = ENOENT;
constexpr int kNoPath = ENOENT;
constexpr int kNotDir = ENOTDIR;
constexpr int kIsDir = EISDIR;
constexpr int kExists = EEXIST;
constexpr int kLink = ELOOP;
constexpr const char* kNoEntryText = "No such file or directory";
constexpr const char* kNoPathText = "No such file or directory";
#endif

// What a file below a file fails with when opened.
#if defined(_WIN32)
constexpr int kBelowFile = ERROR_PATH_NOT_FOUND;
#else
constexpr int kBelowFile = ENOTDIR;
#endif

}  // namespace codes

// A private temporary folder, removed at the end of the test; its paths in the system's own form ('\' on
// Windows), as the platform layer answers them.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("platform-test-", test_support::PathForm::Native) {}
};

// Sets the permissions (where the system has mode bits; on Windows only the read-only flag follows the
// owner's write bit).
inline void set_mode(const std::string& path, unsigned mode) {
    std::error_code ec;
    stdfs::permissions(fs_path(path), static_cast<stdfs::perms>(mode & 07777), ec);
}

inline void write_text(const std::string& path, const std::string& text, unsigned mode = 0644) {
    std::ofstream(fs_path(path), std::ios::binary | std::ios::trunc) << text;
    set_mode(path, mode);
}

inline bool make_dir(const std::string& path, unsigned mode = 0700) {
    std::error_code ec;
    if (!stdfs::create_directory(fs_path(path), ec)) return false;
    set_mode(path, mode);
    return true;
}

// A symbolic link at `link` to `target`; false where the system refuses one.
inline bool make_symlink(const std::string& target, const std::string& link) {
    std::error_code ec;
    if (stdfs::is_directory(fs_path(target), ec))
        stdfs::create_directory_symlink(fs_path(target), fs_path(link), ec);
    else
        stdfs::create_symlink(fs_path(target), fs_path(link), ec);
    return !ec;
}

// Permission bits of the entry itself, as the platform layer reports them.
inline unsigned mode_of(const std::string& path) {
    auto i = platform::link_info(path);
    return i ? i->permissions : 0u;
}

// The names in a folder.
inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(fs_path(dir))) names.insert(utf8(e.path().filename()));
    return names;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test_support::ScopedEnv;

}  // namespace fs_test
