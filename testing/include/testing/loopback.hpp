#pragma once
// Stream sockets of the tests on this machine only, on both systems: a listener on a loopback TCP port or
// on a local (unix-domain) socket path, accepting with a deadline, reading, writing and closing. Tests
// build their servers and stand-ins on it and keep the system's socket calls out of their own code.
// Sockets are not inherited by the programs a test starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

class LoopbackSocket {
public:
    enum class Family {
        Local,  // a unix-domain socket (Windows has them too, where the system supports AF_UNIX)
        Tcp,    // TCP over IPv4, bound to 127.0.0.1
    };

    LoopbackSocket() = default;  // no socket
    // A new socket, not yet bound; ok() false when the system has no such sockets.
    explicit LoopbackSocket(Family family);
    ~LoopbackSocket();
    LoopbackSocket(LoopbackSocket&& other) noexcept;
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool ok() const;
    void close();

    // Binds a local socket to `path` (a socket file is left there until the test's folder goes).
    bool bind_local(const std::string& path);
    // Binds a TCP socket to 127.0.0.1 on a free port; answers the port (0 on failure).
    std::uint16_t bind_loopback();
    // The TCP port the socket is bound to (0: none).
    std::uint16_t port() const;
    // A bound socket that does not listen refuses connections.
    bool listen(int backlog);

    // Waits up to `limit` until a read (or, on a listener, an accept) would not block.
    bool readable(std::chrono::milliseconds limit) const;
    // The next connection of a listener, waiting up to `limit`; no socket when none came.
    LoopbackSocket accept(std::chrono::milliseconds limit);
    // Reads what has arrived, up to `size` bytes (blocks while nothing has): the count, 0 at the end of
    // input, -1 on an error.
    long read(char* buffer, std::size_t size);
    // Writes all of `data`; false when the peer has gone (never a signal).
    bool write_all(std::string_view data);

private:
    std::intptr_t s_ = -1;
};

// A loopback listener on a free port (TCP) or at `path` (Local); ok() false when none could be made.
LoopbackSocket listen_loopback(int backlog = 16);
LoopbackSocket listen_local(const std::string& path, int backlog = 16);

// A loopback TCP port where nothing listens (bound once, then let go; another program may take it later).
std::uint16_t closed_port();

}  // namespace test_support
