#pragma once
// Helpers shared by the platform tests.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform_test {

// A private temporary folder, removed at the end of the test.
using TempDir = test_support::TempDir;

// Writes `text` to `path`; `mode` sets the permission bits where the system has them.
inline void write_text(const std::string& path, const std::string& text, unsigned mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
#if defined(_WIN32)
    (void)mode;
#else
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
#endif
}

#if !defined(_WIN32)
// Permission bits of the entry itself.
inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}
#endif

// The names in a folder.
inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test_support::eventually;
using test_support::set_env;

#if defined(_WIN32)
// The process runs (it exists and has not ended).
inline bool running(int pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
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

}  // namespace platform_test
