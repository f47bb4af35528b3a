#include "muxer_socket.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include "test_os.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace devprobe::testsupport {

namespace {
#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
const Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
#endif

// A loopback TCP socket bound to a port of its own; kNoSocket on failure.
Socket bound_tcp(std::uint16_t& port) {
#if defined(_WIN32)
    static const bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!started) return kNoSocket;
    Socket s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    int len = sizeof(sockaddr_in);
#else
    Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof(sockaddr_in);
#endif
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close_socket(s);
        return kNoSocket;
    }
    port = ntohs(sa.sin_port);
    return s;
}
}  // namespace

struct MuxerSocket::Impl {
    Socket fd = kNoSocket;
    std::string dir, address;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::thread accepter;

    ~Impl() {
        stop.store(true);
        if (accepter.joinable()) accepter.join();
        if (fd != kNoSocket) close_socket(fd);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    void listen_and_accept() {
        if (::listen(fd, 64) != 0) return;
        ok = true;
        accepter = std::thread([this] {
            while (!stop.load()) {
#if defined(_WIN32)
                WSAPOLLFD p{fd, POLLRDNORM, 0};
                if (::WSAPoll(&p, 1, 50) <= 0) continue;
                Socket c = ::accept(fd, nullptr, nullptr);
#else
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                Socket c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
#endif
                if (c != kNoSocket) close_socket(c);
            }
        });
    }

    void tcp(bool listening) {
        std::uint16_t port = 0;
        fd = bound_tcp(port);
        if (fd == kNoSocket) return;
        address = "127.0.0.1:" + std::to_string(port);
        if (listening)
            listen_and_accept();
        else
            ok = true;
    }

#if !defined(_WIN32)
    void local(bool listening) {
        dir = testos::make_temp_dir("devprobe-muxer");
        if (dir.empty()) return;
        const std::string path = dir + "/usbmuxd";
        address = "UNIX:" + path;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof sa.sun_path) return;
        std::memcpy(sa.sun_path, path.data(), path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
        if (listening)
            listen_and_accept();
        else
            ok = true;
    }
#endif
};

MuxerSocket::MuxerSocket(Kind kind) : impl_(std::make_unique<Impl>()) {
#if defined(_WIN32)
    impl_->tcp(kind == Kind::Listening);
#else
    if (kind == Kind::ClosedPort)
        impl_->tcp(false);
    else
        impl_->local(kind == Kind::Listening);
#endif
}

MuxerSocket::~MuxerSocket() = default;

bool MuxerSocket::ok() const { return impl_->ok; }

std::string MuxerSocket::address() const { return impl_->address; }

std::string absent_muxer_address(const std::string& folder) {
#if defined(_WIN32)
    // One closed port for the whole test program: held until it ends, so nothing else can take it.
    static const MuxerSocket closed(MuxerSocket::Kind::ClosedPort);
    (void)folder;
    return closed.address();
#else
    return "UNIX:" + folder + "/no-usbmuxd";
#endif
}

}  // namespace devprobe::testsupport
