#include "testing/loopback.hpp"

#include <cstring>
#include <utility>

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace test_support {

namespace {

#if defined(_WIN32)
using Native = SOCKET;
using AddressLength = int;

bool sockets_started() {
    // The function-local static runs WSAStartup exactly once, even with concurrent callers, and
    // caches whether it succeeded.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

Native native(std::intptr_t s) { return static_cast<Native>(s); }
// INVALID_SOCKET is mapped to -1 so that s_ uses the same empty marker on both platforms.
std::intptr_t stored(Native s) { return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s); }

Native open_socket(int family) {
    if (!sockets_started()) return INVALID_SOCKET;
    // The no-inherit flag keeps child processes started by a test from holding the socket open.
    return ::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void close_native(Native s) { ::closesocket(s); }

bool wait_readable(Native s, int ms) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
}

Native accept_native(Native s) {
    Native c = ::accept(s, nullptr, nullptr);
    // The accepted socket is made non-inheritable as well, matching open_socket.
    if (c != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return c;
}

constexpr int kSendFlags = 0;
#else
using Native = int;
using AddressLength = socklen_t;

Native native(std::intptr_t s) { return static_cast<Native>(s); }
std::intptr_t stored(Native s) { return s; }

Native open_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void close_native(Native s) { ::close(s); }

bool wait_readable(Native s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

Native accept_native(Native s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }

constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer that left is an error, not a signal
#endif

}  // namespace

// If the socket cannot be opened, s_ ends up -1 and ok() reports false.
LoopbackSocket::LoopbackSocket(Family family) : s_(stored(open_socket(family == Family::Local ? AF_UNIX : AF_INET))) {}

LoopbackSocket::~LoopbackSocket() { close(); }

// The source is left at -1 so that its destructor does not close the moved handle.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept : s_(std::exchange(other.s_, -1)) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
        close();
        s_ = std::exchange(other.s_, -1);
    }
    return *this;
}

bool LoopbackSocket::ok() const { return s_ != -1; }

void LoopbackSocket::close() {
    if (s_ != -1) close_native(native(std::exchange(s_, -1)));
}

bool LoopbackSocket::bind_local(const std::string& path) {
    if (!ok()) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed sa supplies the terminating NUL, so the path must be shorter than sun_path. For
    // example, if sun_path holds 108 bytes, a 107-byte path fits but a 108-byte one does not.
    if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return ::bind(native(s_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

std::uint16_t LoopbackSocket::bind_loopback() {
    if (!ok()) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 0, left by the zero initialisation, lets the system choose a free port; port() then
    // reads the chosen one back.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(native(s_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
    return port();
}

std::uint16_t LoopbackSocket::port() const {
    if (!ok()) return 0;
    sockaddr_in sa{};
    AddressLength len = sizeof sa;
    // Returns 0 for a socket whose address is not IPv4, such as a local one.
    if (::getsockname(native(s_), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return ntohs(sa.sin_port);
}

bool LoopbackSocket::listen(int backlog) { return ok() && ::listen(native(s_), backlog) == 0; }

bool LoopbackSocket::readable(std::chrono::milliseconds limit) const {
    return ok() && wait_readable(native(s_), static_cast<int>(limit.count()));
}

LoopbackSocket LoopbackSocket::accept(std::chrono::milliseconds limit) {
    LoopbackSocket c;
    // accept() is called only after the socket turns readable within limit; on timeout the
    // returned socket is whatever the default constructor made.
    if (readable(limit)) c.s_ = stored(accept_native(native(s_)));
    return c;
}

long LoopbackSocket::read(char* buffer, std::size_t size) {
    if (!ok()) return -1;
    const int n = ::recv(native(s_), buffer, static_cast<int>(size), 0);
    // 0 means the peer closed in an orderly way; -1 means no socket or an error.
    return n < 0 ? -1 : n;
}

bool LoopbackSocket::write_all(std::string_view data) {
    if (!ok()) return false;
    while (!data.empty()) {
        // send may transfer only part of the data, so the loop resends the remainder; 0 or an
        // error ends it with false.
        const int n = ::send(native(s_), data.data(), static_cast<int>(data.size()), kSendFlags);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

LoopbackSocket listen_loopback(int backlog) {
    LoopbackSocket s(LoopbackSocket::Family::Tcp);
    // On any failure the socket is closed, so the caller only needs to check ok().
    if (s.bind_loopback() == 0 || !s.listen(backlog)) s.close();
    return s;
}

LoopbackSocket listen_local(const std::string& path, int backlog) {
    LoopbackSocket s(LoopbackSocket::Family::Local);
    if (!s.bind_local(path) || !s.listen(backlog)) s.close();
    return s;
}

std::uint16_t closed_port() {
    LoopbackSocket s(LoopbackSocket::Family::Tcp);
    // The port stays bound only until s is destroyed at return, after which nothing listens on it.
    return s.bind_loopback();
}

}  // namespace test_support
