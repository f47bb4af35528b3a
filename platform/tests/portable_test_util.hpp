#pragma once
// Helpers for the platform tests that run on Linux and on Windows alike: a temporary folder, files, the
// calling thread's own facts and a test-side socket. The system calls they need are kept here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// A private temporary folder, removed at the end of the test; its path uses '/' to join.
using PortableTempDir = test_support::TempDir;

inline void put_text(const std::string& path, const std::string& text) {
    std::ofstream(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc) << text;
}

inline std::string get_text(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

// ---- a test-side socket

#if defined(_WIN32)
using NativeSocket = SOCKET;
inline const NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// A stream socket of the test, closed at the end; `ok()` false when the system has no such sockets.
class TestSocket {
public:
    enum class Family { Local, Tcp4 };
    explicit TestSocket(Family family) {
#if defined(_WIN32)
        static const bool started = [] {
            WSADATA d;
            return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
        }();
        if (!started) return;
#endif
        s_ = ::socket(family == Family::Local ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    }
    ~TestSocket() {
        if (s_ == kNoSocket) return;
#if defined(_WIN32)
        ::closesocket(s_);
#else
        ::close(s_);
#endif
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool ok() const { return s_ != kNoSocket; }

    bool bind_local(const std::string& path) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() >= sizeof sa.sun_path) return false;
        path.copy(sa.sun_path, path.size());
        return ::bind(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }

    // Binds to 127.0.0.1 on a free port; answers the port (0 on failure).
    std::uint16_t bind_loopback() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
#if defined(_WIN32)
        int len = sizeof sa;
#else
        socklen_t len = sizeof sa;
#endif
        if (::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
        return ntohs(sa.sin_port);
    }

    bool listen(int backlog) { return ::listen(s_, backlog) == 0; }

private:
    NativeSocket s_ = kNoSocket;
};

}  // namespace platform_test
