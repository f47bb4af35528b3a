#pragma once
// Does anything accept connections at a socket address? One connection attempt to a local
// (unix-domain) socket path or a TCP host and port, bounded by a time-out; a connection that is made is
// closed at once, nothing is sent.
#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

struct SocketAddress {
    enum class Kind { Local, Tcp };
    Kind kind = Kind::Local;
    std::string path;        // Local: the socket file
    std::string host;        // Tcp: a name or a numeric address (an IPv6 address without brackets)
    std::uint16_t port = 0;  // Tcp

    static SocketAddress local(std::string path);
    static SocketAddress tcp(std::string host, std::uint16_t port);
    // "UNIX:<path>", "<host>:<port>" or "[<v6>]:<port>", for messages.
    std::string text() const;
};

enum class ListenerState {
    Accepting,  // a connection was made
    Absent,     // nothing there: no such socket file (or one of its folders is missing)
    Refusing,   // the address exists but nothing listens (a socket file left behind, a closed port)
    Unknown,    // cannot tell: time-out, no permission, unreachable network, unknown name, busy listener
};

struct ListenerProbe {
    ListenerState state = ListenerState::Unknown;
    std::string reason;  // why it is not Accepting (the system's reason where there is one)
};

// One attempt, ended after `timeout` (name lookup and connection together). Never blocks longer: a
// name lookup still running at the time-out is left to finish on its own.
ListenerProbe probe_listener(const SocketAddress& address, std::chrono::milliseconds timeout);

// Where the phone muxer listens on this system unless told otherwise: its socket file
// "/var/run/usbmuxd" on Linux, the mobile device service's TCP port 127.0.0.1:27015 on Windows.
SocketAddress default_muxer_address();

}  // namespace platform
