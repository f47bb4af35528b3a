/*
 * Builds SocketAddress values for a local socket path or a TCP host and port, and writes either
 * kind as text.
 */
#include "platform/socket.hpp"

namespace platform {

SocketAddress SocketAddress::local(std::string path) {
    SocketAddress a;
    a.kind = Kind::Local;
    a.path = std::move(path);
    return a;
}

SocketAddress SocketAddress::tcp(std::string host, std::uint16_t port) {
    SocketAddress a;
    a.kind = Kind::Tcp;
    a.host = std::move(host);
    a.port = port;
    return a;
}

std::string SocketAddress::text() const {
    if (kind == Kind::Local) return "UNIX:" + path;
    // A host containing ':' is taken as IPv6 and bracketed, so host ::1 with port 80 gives
    // "[::1]:80" while localhost gives "localhost:80".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace platform
