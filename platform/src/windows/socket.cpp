#include "platform/socket.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <memory>
#include <optional>

#include "../deadline.hpp"
#include "../unique_handle.hpp"
#include "wide.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process and never stopped (other threads may still use it at exit).
bool winsock_ready(std::string& why) {
    static const int rc = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (rc != 0) why = "cannot start Winsock: " + windows::error_text(static_cast<unsigned long>(rc));
    return rc == 0;
}

std::string wsa_text(int e) { return windows::error_text(static_cast<unsigned long>(e)); }

struct SocketTraits {
    using type = SOCKET;
    static SOCKET none() noexcept { return INVALID_SOCKET; }
    static bool valid(SOCKET s) noexcept { return s != INVALID_SOCKET; }
    static void close(SOCKET s) noexcept { ::closesocket(s); }
};
using UniqueSocket = detail::UniqueHandle<SocketTraits>;

// Waits for a non-blocking connect to finish; answers its Winsock error (0: connected), or WSAETIMEDOUT.
int finish_connect(SOCKET s, Clock::time_point deadline) {
    for (;;) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const long ms = detail::ms_until(deadline);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) return ::WSAGetLastError();
        if (n == 0) {
            if (Clock::now() >= deadline) return WSAETIMEDOUT;
            continue;
        }
        int err = 0;
        int len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return ::WSAGetLastError();
        if (err == 0 && FD_ISSET(s, &failed)) return WSAECONNREFUSED;
        return err;
    }
}

// connect() on a fresh non-blocking socket; answers 0 or the Winsock error of the attempt.
int connect_once(int family, const sockaddr* sa, int len, Clock::time_point deadline) {
    UniqueSocket s(::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s.valid()) return ::WSAGetLastError();
    {
        // A refused connection fails at its first answer: by default Windows sends the SYN twice more
        // after a reset, two seconds in all, which the probe's deadline would not wait for.
        TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
        DWORD got = 0;
        (void)::WSAIoctl(s.get(), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &got, nullptr, nullptr);
    }
    u_long nonblocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return ::WSAGetLastError();
    if (::connect(s.get(), sa, len) == 0) return 0;
    const int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return finish_connect(s.get(), deadline);
    return e;
}

// Unix-domain socket addresses are a Linux form here: the Windows muxer listens on TCP, and wine (where
// the Windows build is tested) has no AF_UNIX sockets, so nothing about such an address can be told.
ListenerProbe probe_local(const std::string& path) {
    return {ListenerState::Unknown, (path.empty() ? std::string("empty socket path") : path) +
                                        ": unix-domain socket addresses are not probed on Windows"};
}

struct AddrInfoFree {
    void operator()(ADDRINFOW* a) const {
        if (a) ::FreeAddrInfoW(a);
    }
};
using AddrList = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

// What a name lookup answers: the system's code and, when it is 0, the addresses.
struct Answer {
    int rc = 0;
    AddrList list;
};

ADDRINFOW hints_for(int flags) {
    ADDRINFOW h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV | flags;
    return h;
}

// Resolves host:port by the deadline; a numeric address needs no lookup worker.
std::optional<AddrList> resolve(const std::wstring& host, const std::wstring& port, const std::string& shown,
                                Clock::time_point deadline, std::string& why) {
    const ADDRINFOW numeric = hints_for(AI_NUMERICHOST);
    ADDRINFOW* res = nullptr;
    if (::GetAddrInfoW(host.c_str(), port.c_str(), &numeric, &res) == 0) return AddrList(res);
    std::optional<Answer> answer;
    try {
        answer = detail::run_by_deadline<Answer>(
            [host, port] {
                const ADDRINFOW h = hints_for(0);
                ADDRINFOW* r = nullptr;
                const int c = ::GetAddrInfoW(host.c_str(), port.c_str(), &h, &r);
                return Answer{c, AddrList(c == 0 ? r : nullptr)};
            },
            deadline);
    } catch (...) {
        why = "cannot start a name lookup";
        return std::nullopt;
    }
    if (!answer) {
        why = "name lookup of " + shown + " timed out";
        return std::nullopt;
    }
    if (answer->rc != 0) {
        why = shown + ": " + wsa_text(answer->rc);
        return std::nullopt;
    }
    return std::move(answer->list);
}

ListenerProbe probe_tcp(const SocketAddress& a, Clock::time_point deadline) {
    if (a.host.empty() || a.port == 0) return {ListenerState::Unknown, "incomplete address " + a.text()};
    std::string why;
    auto list = resolve(windows::wide(a.host), std::to_wstring(a.port), a.host, deadline, why);
    if (!list) return {ListenerState::Unknown, why};
    // Every address the name stands for: one that accepts answers at once; the answer is "refusing"
    // only when every address that applies to this host refused.
    bool refused = false;
    std::optional<std::string> unknown;
    for (const ADDRINFOW* ai = list->get(); ai; ai = ai->ai_next) {
        const int e = connect_once(ai->ai_family, ai->ai_addr, static_cast<int>(ai->ai_addrlen), deadline);
        if (e == 0) return {ListenerState::Accepting, ""};
        if (e == WSAEAFNOSUPPORT || e == WSAEADDRNOTAVAIL) continue;  // this family does not apply here
        if (e == WSAECONNREFUSED) {
            refused = true;
        } else if (!unknown) {
            unknown = wsa_text(e);
        }
    }
    if (unknown) return {ListenerState::Unknown, a.text() + ": " + *unknown};
    if (refused) return {ListenerState::Refusing, a.text() + ": " + wsa_text(WSAECONNREFUSED)};
    return {ListenerState::Unknown, a.text() + ": no usable address"};
}

}  // namespace

// The mobile device service of Windows listens on this loopback port.
SocketAddress default_muxer_address() { return SocketAddress::tcp("127.0.0.1", 27015); }

ListenerProbe probe_listener(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string why;
    if (!winsock_ready(why)) return {ListenerState::Unknown, why};
    if (address.kind == SocketAddress::Kind::Local) return probe_local(address.path);
    return probe_tcp(address, deadline);
}

}  // namespace platform
