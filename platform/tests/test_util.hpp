#pragma once
// Helpers of the platform tests, on both systems: the system under test, temporary folders and files,
// processes, the calling thread's own facts and the standard streams. What every test tree needs lives in
// the tests' support library (testing/); the system calls only these tests need are kept here.
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <pthread.h>
#include <sched.h>

#include <csignal>
#endif

namespace platform_test {

#if defined(_WIN32)
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

// Whether this Windows program runs under wine, which differs from Windows in a few ways tests must know.
inline bool under_wine() {
#if defined(_WIN32)
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

using test_support::eventually;
using test_support::ScopedEnv;
using test_support::set_env;

// ---- folders and files (through std::filesystem and the platform layer, never one system's calls)

namespace stdfs = std::filesystem;

inline stdfs::path fs_path(const std::string& utf8) { return stdfs::path(std::u8string(utf8.begin(), utf8.end())); }
inline std::string utf8(const stdfs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A private temporary folder, removed at the end of the test; its paths in the system's own form ('\' on
// Windows), as the platform layer answers them. (test_support::TempDir joins with '/' on every system.)
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("platform-test-", test_support::PathForm::Native) {}
};

using test_support::read_text;

// Sets the permissions (where the system has mode bits; on Windows only the read-only flag follows the
// owner's write bit).
inline void set_mode(const std::string& path, unsigned mode) {
    std::error_code ec;
    stdfs::permissions(fs_path(path), static_cast<stdfs::perms>(mode & 07777), ec);
}

inline void write_text(const std::string& path, const std::string& text, unsigned mode = 0644) {
    test_support::write_text(path, text);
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

// ---- processes

#if defined(_WIN32)
// The process runs (it exists and has not ended).
inline bool running(int pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

inline bool not_running(int pid) { return !running(pid); }

#else
// Process state letter from /proc/<pid>/stat; '\0' when the process no longer exists.
inline char proc_state(int pid) {
    std::string s = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto rp = s.rfind(')');
    if (rp == std::string::npos || rp + 2 >= s.size()) return '\0';
    return s[rp + 2];
}

// A process that is gone or a zombie no longer runs (orphans may be reaped by an init that never does).
inline bool not_running(int pid) {
    char st = proc_state(pid);
    return st == '\0' || st == 'Z' || st == 'X';
}

inline bool running(int pid) { return !not_running(pid); }

// Our own child is fully reaped: no /proc entry left at all.
inline bool fully_reaped(int pid) { return proc_state(pid) == '\0'; }

#endif

// ---- the calling thread

// The stack size the running thread was given, as the system reports it (0: cannot tell).
inline std::size_t own_stack_size() {
#if defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    return size;
#endif
}

// The running thread's name as process tools show it, in UTF-8.
inline std::string own_thread_name() {
#if defined(_WIN32)
    using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<Get>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR text = nullptr;
    if (!get || FAILED(get(::GetCurrentThread(), &text)) || !text) return "";
    std::string out;
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        out.resize(static_cast<std::size_t>(n));
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(n - 1));
    }
    ::LocalFree(text);
    return out;
#else
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
#endif
}

// The processors the calling thread may run on (empty: cannot tell).
inline std::vector<int> thread_processors() {
    std::vector<int> cpus;
#if defined(_WIN32)
    GROUP_AFFINITY g{};
    if (!::GetThreadGroupAffinity(::GetCurrentThread(), &g)) return cpus;
    for (int i = 0; i < 64; ++i)
        if (g.Mask & (KAFFINITY{1} << i)) cpus.push_back(i);
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
#endif
    return cpus;
}

// Lets the calling thread run on `cpus` only.
inline bool set_thread_processors(const std::vector<int>& cpus) {
#if defined(_WIN32)
    KAFFINITY mask = 0;
    for (int c : cpus) mask |= KAFFINITY{1} << c;
    return ::SetThreadAffinityMask(::GetCurrentThread(), mask) != 0;
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
#endif
}

// ---- the standard streams

// Do the standard streams pass bytes unchanged, with a write to a closed pipe failing rather than ending
// the process?
inline bool standard_streams_pass_bytes() {
#if defined(_WIN32)
    for (FILE* f : {stdin, stdout, stderr}) {
        const int fd = ::_fileno(f);
        const int was = ::_setmode(fd, _O_BINARY);  // answers the mode it had
        if (was != _O_BINARY) {
            if (was != -1) ::_setmode(fd, was);
            return false;
        }
    }
    return true;
#else
    struct sigaction sa {};
    if (::sigaction(SIGPIPE, nullptr, &sa) != 0) return false;
    return sa.sa_handler == SIG_IGN;
#endif
}

// Puts back what standard_streams_pass_bytes() checks, for the next test.
inline void reset_standard_streams() {
#if defined(_WIN32)
    for (FILE* f : {stdin, stdout, stderr}) ::_setmode(::_fileno(f), _O_TEXT);
#else
    std::signal(SIGPIPE, SIG_DFL);
#endif
}

}  // namespace platform_test
