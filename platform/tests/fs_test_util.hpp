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
#include "platform/uuid.hpp"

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

// A private temporary folder, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::error_code ec;
        stdfs::path p = stdfs::temp_directory_path(ec) / fs_path("platform-test-" + platform::new_uuid());
        if (stdfs::create_directory(p, ec)) {
            stdfs::permissions(p, stdfs::perms::owner_all, ec);
            path_ = utf8(stdfs::canonical(p, ec));
            if (ec) path_ = utf8(p);
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) stdfs::remove_all(fs_path(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // `name` inside the folder, in the system's form ('\' on Windows); `name` may hold '/'.
    std::string operator/(const std::string& name) const {
        std::string n = name;
        if (kWindows)
            for (auto& c : n)
                if (c == '/') c = '\\';
        return platform::join(path_, n);
    }

private:
    std::string path_;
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

// Sets (or, with nullopt, removes) an environment variable for the duration of a scope, in both the
// system's and the C runtime's view.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) {
#if defined(_WIN32)
        std::wstring n = stdfs::path(fs_path(name_)).wstring();
        _wputenv_s(n.c_str(), value ? fs_path(value).wstring().c_str() : L"");
        SetEnvironmentVariableW(n.c_str(), value ? fs_path(value).wstring().c_str() : nullptr);
#else
        if (value)
            ::setenv(name_.c_str(), value, 1);
        else
            ::unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace fs_test
