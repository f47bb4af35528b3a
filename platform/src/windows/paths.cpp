/*
 * Tells where things are on Windows (the profile, local app data, the program's path and folder,
 * the temp and working folders) and defines the path syntax the shared path code relies on:
 * separators and the length of a root. An environment variable wins over the system's known folder
 * only when it holds an absolute path, and a known folder that is not absolute is dropped. Buffers
 * for the system calls grow or are sized until the answer fits, and trailing separators are
 * trimmed except at a root.
 */
#include "platform/paths.hpp"
#include "platform/env.hpp"

#include <optional>
#include <string>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "../path_syntax.hpp"
#include "wide.hpp"

namespace platform {
namespace {

using windows::narrow;
using windows::wide;

// An unset or relative value counts as absent, so the caller falls back to the known folder.
std::optional<std::string> absolute_env(const char* name) {
    auto v = get_env(name);
    if (!v || !is_absolute(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    std::optional<std::string> out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p != nullptr) out = narrow(p);
    // Freed on every path, whether or not the call succeeded.
    CoTaskMemFree(p);
    if (out && !is_absolute(*out)) out.reset();
    return out;
}

// `path` without trailing separators, unless only its root is left ("C:\").
std::string trim_separators(std::string path) {
    // With root 3, "C:\\" stays as it is while "C:\\x\\\\" becomes "C:\\x". The size check keeps a
    // lone "\\" (root 0) from becoming empty.
    const std::size_t root = path_syntax::root_length(path);
    while (path.size() > root && path.size() > 1 && path_syntax::is_separator(path.back())) path.pop_back();
    return path;
}

}  // namespace

namespace path_syntax {

char separator() noexcept { return '\\'; }
bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

// "C:\…" or "C:/…" (not the drive-relative "C:x"), or a share "\\server\share\…" (also "\\?\C:\…").
std::size_t root_length(std::string_view path) noexcept {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // "C:\\x" gives 3; the drive-relative "C:x" fails the separator test and falls through to 0.
    if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && is_separator(path[2])) return 3;
    if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return 0;
    std::size_t server_end = 2;
    while (server_end < path.size() && !is_separator(path[server_end])) ++server_end;
    // An empty server ("\\\\\\x") or a server with no share ("\\\\srv") is no root.
    if (server_end == 2 || server_end == path.size()) return 0;
    std::size_t share_end = server_end + 1;
    while (share_end < path.size() && !is_separator(path[share_end])) ++share_end;
    if (share_end == server_end + 1) return 0;
    // "\\\\srv\\sh\\x" gives server_end 5 and share_end 8, so 9 with the separator; "\\\\srv\\sh"
    // gives 8.
    return share_end < path.size() ? share_end + 1 : share_end;
}

}  // namespace path_syntax

// The profile folder: %USERPROFILE% when set and absolute (Windows sets it to that folder; a test or a
// service may point it elsewhere), else the system's known folder.
std::optional<std::string> home_dir() {
    if (auto h = absolute_env("USERPROFILE")) return h;
    return known_folder(FOLDERID_Profile);
}

// %LOCALAPPDATA% when set and absolute, else the known folder.
std::optional<std::string> local_app_data() {
    if (auto l = absolute_env("LOCALAPPDATA")) return l;
    return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::string> program_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A result equal to the buffer size means the name was cut short, so the buffer doubles up
        // to the limit.
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        if (buf.size() >= 32768) return std::nullopt;  // the longest path Windows names
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> program_dir() {
    auto p = program_path();
    if (!p) return std::nullopt;
    const std::string dir = parent_dir(*p);
    if (dir.empty()) return std::nullopt;
    return dir;
}

std::string temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    // A length above the buffer means the buffer was too small, so the fixed folder is used
    // instead.
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    return trim_separators(narrow(std::wstring_view(buf, n)));
}

const char* exe_suffix() { return ".exe"; }
const char* target_os() { return "windows"; }
const char* target_arch() {
#if defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "amd64";
#endif
}

std::optional<std::string> current_dir() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    // The first call counts the terminating null and this one does not, so a result as large as
    // the buffer means the folder changed in between.
    n = GetCurrentDirectoryW(n, buf.data());
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    return trim_separators(narrow(buf));
}

}  // namespace platform
