/*
 * Finds the folders and names a POSIX program needs: home, user data, the running program and its
 * folder, and the temporary and current folders. It also gives the path syntax and the target OS
 * and architecture names. An environment variable counts only when it holds an absolute path;
 * otherwise home comes from the password database and the data folder from home. Calls that fill a
 * buffer retry with a doubled one until the answer fits or a cap is reached.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../path_syntax.hpp"

namespace platform {
namespace {

// The folder holding `path` as the system names it: "." for a bare name, "/" at the root.
std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::string> absolute_env(const char* name) {
    const char* v = ::getenv(name);
    // An unset, empty or relative value counts as absent, so callers fall through to their
    // defaults.
    if (v == nullptr || v[0] != '/') return std::nullopt;
    return std::string(v);
}

}  // namespace

namespace path_syntax {
char separator() noexcept { return '/'; }
bool is_separator(char c) noexcept { return c == '/'; }
std::size_t root_length(std::string_view path) noexcept { return !path.empty() && path.front() == '/' ? 1 : 0; }
}  // namespace path_syntax

std::optional<std::string> home_dir() {
    if (auto h = absolute_env("HOME")) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // A non-positive answer from sysconf falls back to 16384 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (int attempt = 0; attempt < 6; ++attempt) {
        struct passwd pw;
        struct passwd* res = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
        // ERANGE means the buffer was too small; after six tries without success, the lookup gives
        // up.
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || res == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
        return std::string(pw.pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> local_app_data() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return x;
    auto h = home_dir();
    if (!h) return std::nullopt;
    std::string base = *h;
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trimming the trailing slash and emptying a root home makes "/" give "/.local/share" rather
    // than "//.local/share".
    if (base == "/") base.clear();
    return base + "/.local/share";
}

std::optional<std::string> program_path() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink neither terminates the text nor reports truncation, so a result that fills the
        // buffer may be cut short and is retried with a doubled buffer, up to 1 MiB.
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> program_dir() {
    auto p = program_path();
    if (!p) return std::nullopt;
    return parent_of(*p);
}

std::string temp_dir() {
    if (auto t = absolute_env("TMPDIR")) {
        // Trailing slashes are dropped, so "/tmp//" becomes "/tmp", while a lone "/" stays.
        std::string s = *t;
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }
    return "/tmp";
}

const char* exe_suffix() { return ""; }

const char* target_os() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

const char* target_arch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::optional<std::string> current_dir() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
        // Any failure other than a too-small buffer, or a buffer that has reached 1 MiB, ends with
        // no answer.
        if (errno != ERANGE || buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

}  // namespace platform
