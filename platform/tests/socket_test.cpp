#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "test_util.hpp"

using platform::ListenerState;
using platform::probe_listener;
using platform::SocketAddress;
using namespace std::chrono_literals;
using platform_test::TempDir;

namespace {

// A socket of this test, closed at the end.
struct Sock {
    int fd = -1;
    explicit Sock(int domain) : fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Sock() {
        if (fd >= 0) ::close(fd);
    }
};

bool bind_local(const Sock& s, const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return ::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Binds to 127.0.0.1 on a free port; answers the port (0 on failure).
std::uint16_t bind_loopback(const Sock& s) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
    socklen_t len = sizeof sa;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

const char* name(ListenerState s) {
    switch (s) {
        case ListenerState::Accepting:
            return "Accepting";
        case ListenerState::Absent:
            return "Absent";
        case ListenerState::Refusing:
            return "Refusing";
        case ListenerState::Unknown:
            return "Unknown";
    }
    return "?";
}

}  // namespace

// Every kind of address the muxer check meets: a listener, nothing there, a socket file left behind,
// a closed port, and the cases where nothing can be told.
TEST(PlatformSocket, ProbeTellsListenersFromAbsentAndRefusingAddresses) {
    TempDir tmp;
    Sock listening(AF_UNIX), stale(AF_UNIX), tcp_listening(AF_INET), tcp_closed(AF_INET);
    ASSERT_TRUE(bind_local(listening, tmp / "live.sock"));
    ASSERT_EQ(::listen(listening.fd, 8), 0);
    // A socket file whose owner never listens (or has gone): connections are refused.
    ASSERT_TRUE(bind_local(stale, tmp / "stale.sock"));
    platform_test::write_text(tmp / "plain-file", "not a socket");
    const std::uint16_t open_port = bind_loopback(tcp_listening);
    ASSERT_NE(open_port, 0);
    ASSERT_EQ(::listen(tcp_listening.fd, 8), 0);
    const std::uint16_t closed_port = bind_loopback(tcp_closed);  // bound, never listening: refused
    ASSERT_NE(closed_port, 0);

    struct Case {
        std::string what;
        SocketAddress address;
        ListenerState want;
    };
    const Case cases[] = {
        {"listening socket file", SocketAddress::local(tmp / "live.sock"), ListenerState::Accepting},
        {"no socket file", SocketAddress::local(tmp / "none.sock"), ListenerState::Absent},
        {"folder missing", SocketAddress::local(tmp / "no-folder/x.sock"), ListenerState::Absent},
        {"socket file left behind", SocketAddress::local(tmp / "stale.sock"), ListenerState::Refusing},
        {"regular file", SocketAddress::local(tmp / "plain-file"), ListenerState::Refusing},
        {"path too long", SocketAddress::local(tmp.path() + "/" + std::string(200, 'x')), ListenerState::Unknown},
        {"empty path", SocketAddress::local(""), ListenerState::Unknown},
        {"TCP listener", SocketAddress::tcp("127.0.0.1", open_port), ListenerState::Accepting},
        {"TCP listener by name", SocketAddress::tcp("localhost", open_port), ListenerState::Accepting},
        {"TCP closed port", SocketAddress::tcp("127.0.0.1", closed_port), ListenerState::Refusing},
        {"TCP port 0", SocketAddress::tcp("127.0.0.1", 0), ListenerState::Unknown},
        {"TCP name that does not resolve", SocketAddress::tcp("no-such-host.invalid", 27015), ListenerState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + " " + c.address.text());
        auto p = probe_listener(c.address, 5s);
        EXPECT_STREQ(name(p.state), name(c.want)) << p.reason;
        if (c.want != ListenerState::Accepting) {
            EXPECT_FALSE(p.reason.empty());
        }
    }
}

TEST(PlatformSocket, ProbeEndsAtItsTimeOut) {
    // A listener whose backlog is full and which never accepts: a connection attempt cannot finish, so
    // the answer is "cannot tell" by the time-out. (TCP: the kernel holds further SYNs unanswered.)
    Sock l(AF_INET);
    const std::uint16_t port = bind_loopback(l);
    ASSERT_NE(port, 0);
    ASSERT_EQ(::listen(l.fd, 0), 0);
    auto addr = SocketAddress::tcp("127.0.0.1", port);
    // Fill the backlog with connections that nobody accepts.
    for (int i = 0; i < 8; ++i) {
        auto p = probe_listener(addr, 200ms);
        if (p.state != ListenerState::Accepting) break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto p = probe_listener(addr, 300ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (p.state == ListenerState::Accepting) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    EXPECT_EQ(p.state, ListenerState::Unknown) << p.reason;
    EXPECT_LT(took, 5s);

    EXPECT_EQ(SocketAddress::local("/run/x").text(), "UNIX:/run/x");
    EXPECT_EQ(SocketAddress::tcp("::1", 27015).text(), "[::1]:27015");
    EXPECT_EQ(SocketAddress::tcp("127.0.0.1", 27015).text(), "127.0.0.1:27015");
}
