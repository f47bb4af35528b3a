#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests, on both systems: one thread accepts
// connections one at a time, reads a request (head and Content-Length body), records it and writes the
// answer the test's handler gives. An empty answer holds the connection open without answering until the
// server is destroyed (a server that never answers).
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform_test {

#if defined(_WIN32)
using SocketHandle = SOCKET;
constexpr SocketHandle kInvalidSocket = INVALID_SOCKET;
inline void close_socket(SocketHandle s) { ::closesocket(s); }
struct SocketsStarted {
    SocketsStarted() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};
inline void start_sockets() { static SocketsStarted started; }
constexpr int kSendFlags = 0;
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
inline void close_socket(SocketHandle s) { ::close(s); }
inline void start_sockets() {}
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client that left is no signal
#endif

// A socket bound to 127.0.0.1 on a free port (not yet listening); `port` receives the port.
inline SocketHandle bind_loopback(std::uint16_t& port) {
    start_sockets();
    SocketHandle s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kInvalidSocket) return s;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close_socket(s);
        return kInvalidSocket;
    }
    port = ntohs(sa.sin_port);
    return s;
}

// A loopback port where nothing listens (bound once, then let go).
inline std::uint16_t closed_port() {
    std::uint16_t port = 0;
    SocketHandle s = bind_loopback(port);
    if (s != kInvalidSocket) close_socket(s);
    return port;
}

class LoopbackHttp {
public:
    // The whole answer to write ("HTTP/1.1 200 OK\r\n..."), given the request's head and body as read.
    using Handler = std::function<std::string(const std::string& request)>;

    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
        listener_ = bind_loopback(port_);
        if (listener_ != kInvalidSocket && ::listen(listener_, 8) != 0) {
            close_socket(listener_);
            listener_ = kInvalidSocket;
        }
        if (listener_ != kInvalidSocket) thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ != kInvalidSocket) close_socket(listener_);
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    bool ok() const { return listener_ != kInvalidSocket; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // Waits up to 50 ms for `s` to become readable.
    static bool readable(SocketHandle s) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, 50'000};
        return ::select(static_cast<int>(s + 1), &set, nullptr, nullptr, &tv) > 0;
    }

    // Reads one request; empty when the peer left or the server stops.
    std::string read_request(SocketHandle c) {
        std::string in;
        std::size_t need = std::string::npos;
        char buf[4096];
        while (!stop_ && (need == std::string::npos || in.size() < need)) {
            if (!readable(c)) continue;
            int n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return {};
            in.append(buf, static_cast<std::size_t>(n));
            auto end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                std::string head = in.substr(0, end);
                for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
                    length = std::stoul(head.substr(p + 17));
                need = end + 4 + length;
            }
        }
        return stop_ ? std::string() : in;
    }

    void serve() {
        while (!stop_) {
            if (!readable(listener_)) continue;
            SocketHandle c = ::accept(listener_, nullptr, nullptr);
            if (c == kInvalidSocket) continue;
            std::string request = read_request(c);
            if (!request.empty()) {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(request);
                }
                std::string answer = handler_(request);
                if (answer.empty()) {
                    while (!stop_) {  // never answers; waits for the client to leave
                        if (readable(c) && ::recv(c, buf_, sizeof buf_, 0) <= 0) break;
                    }
                } else {
                    for (std::size_t sent = 0; sent < answer.size();) {
                        int n = ::send(c, answer.data() + sent, static_cast<int>(answer.size() - sent), kSendFlags);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                }
            }
            close_socket(c);
        }
    }

    Handler handler_;
    SocketHandle listener_ = kInvalidSocket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    char buf_[4096];
    std::thread thread_;
};

}  // namespace platform_test
