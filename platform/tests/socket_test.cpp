#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"
#include "testing/loopback.hpp"

using platform::ListenerState;
using platform::probe_listener;
using platform::SocketAddress;
using namespace std::chrono_literals;
using test_support::TempDir;
using Socket = test_support::LoopbackSocket;

namespace {

// What a probe of a unix-domain socket address answers on this system, given the Linux answer.
ListenerState local(ListenerState on_linux) { return platform_test::on_windows ? ListenerState::Unknown : on_linux; }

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
    ASSERT_FALSE(tmp.path().empty());
    // Unix-domain sockets: Linux only (the Windows build answers "cannot tell" for every such address).
    const bool local_sockets = !platform_test::on_windows;
    Socket listening(Socket::Family::Local), stale(Socket::Family::Local);
    Socket tcp_listening(Socket::Family::Tcp), tcp_closed(Socket::Family::Tcp);
    if (local_sockets) {
        ASSERT_TRUE(listening.ok() && stale.ok());
        ASSERT_TRUE(listening.bind_local(tmp / "live.sock"));
        ASSERT_TRUE(listening.listen(8));
        // A socket file whose owner never listens (or has gone): connections are refused.
        ASSERT_TRUE(stale.bind_local(tmp / "stale.sock"));
    }
    test_support::write_text(tmp / "plain-file", "not a socket");
    const std::uint16_t open_port = tcp_listening.bind_loopback();
    ASSERT_NE(open_port, 0);
    ASSERT_TRUE(tcp_listening.listen(8));
    const std::uint16_t closed_port = tcp_closed.bind_loopback();  // bound, never listening: refused
    ASSERT_NE(closed_port, 0);

    struct Case {
        std::string what;
        SocketAddress address;
        ListenerState want;
    };
    const Case cases[] = {
        {"listening socket file", SocketAddress::local(tmp / "live.sock"), local(ListenerState::Accepting)},
        {"no socket file", SocketAddress::local(tmp / "none.sock"), local(ListenerState::Absent)},
        {"folder missing", SocketAddress::local(tmp / "no-folder/x.sock"), local(ListenerState::Absent)},
        {"socket file left behind", SocketAddress::local(tmp / "stale.sock"), local(ListenerState::Refusing)},
        {"regular file", SocketAddress::local(tmp / "plain-file"), local(ListenerState::Refusing)},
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
        auto p = probe_listener(c.address, 60s);  // answers: only a hang takes this long
        EXPECT_STREQ(name(p.state), name(c.want)) << p.reason;
        if (c.want != ListenerState::Accepting) {
            EXPECT_FALSE(p.reason.empty());
        }
    }
}

TEST(PlatformSocket, ProbeEndsAtItsTimeOut) {
    // A listener whose backlog is full and which never accepts: a connection attempt cannot finish, so
    // the answer is "cannot tell" by the time-out. (TCP: the kernel holds further SYNs unanswered.)
    Socket l(Socket::Family::Tcp);
    const std::uint16_t port = l.bind_loopback();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(l.listen(0));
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
    EXPECT_LT(took, 15s);  // the attempt itself, left alone, goes on for 20 s and more

    EXPECT_EQ(SocketAddress::local("/run/x").text(), "UNIX:/run/x");
    EXPECT_EQ(SocketAddress::tcp("::1", 27015).text(), "[::1]:27015");
    EXPECT_EQ(SocketAddress::tcp("127.0.0.1", 27015).text(), "127.0.0.1:27015");
    // The muxer's own address: a socket file on Linux, the mobile device service's port on Windows.
    EXPECT_EQ(platform::default_muxer_address().text(),
              platform_test::on_windows ? "127.0.0.1:27015" : "UNIX:/var/run/usbmuxd");
}
