/*
 * Probes whether a listener accepts connections at a Unix socket path or a TCP host and port,
 * within one deadline that every step shares. probe_listener turns the timeout into a steady-clock
 * deadline and picks the probe by address kind. Each probe opens a fresh non-blocking socket per
 * attempt through connect_once and maps the resulting errno to a ListenerState with a reason text.
 * A TCP host is first parsed as a numeric address and is looked up by name on a worker only when
 * that fails.
 */
#include "platform/socket.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "../deadline.hpp"
#include "unique_fd.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

// Waits for a non-blocking connect to finish; answers its errno (0: connected), or ETIMEDOUT.
int finish_connect(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        // A 0 from poll counts as a timeout only once the clock has passed the deadline; otherwise
        // the wait is repeated.
        const int n = ::poll(&p, 1, detail::ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) {
            if (Clock::now() >= deadline) return ETIMEDOUT;
            continue;
        }
        // Writability only means the connect has finished; SO_ERROR holds its outcome, 0 on
        // success.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

// connect() on a fresh non-blocking socket; answers 0 or the errno of the attempt.
int connect_once(int family, const sockaddr* sa, socklen_t len, Clock::time_point deadline) {
    // SOCK_CLOEXEC keeps the probe socket out of any child process started meanwhile.
    detail::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return errno;
    int rc;
    do {
        rc = ::connect(fd.get(), sa, len);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    // EINPROGRESS means the handshake goes on in the background, and finish_connect reports how it
    // ends.
    if (errno == EINPROGRESS) return finish_connect(fd.get(), deadline);
    return errno;
}

ListenerProbe probe_local(const std::string& path, Clock::time_point deadline) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty()) return {ListenerState::Unknown, "empty socket path"};
    // The zeroed sa must keep a terminating NUL after the path, hence >=: with Linux's 108-byte
    // sun_path, a 108-byte path is refused.
    if (path.size() >= sizeof sa.sun_path) return {ListenerState::Unknown, "socket path too long: " + path};
    // An embedded NUL would silently cut the path short at connect time.
    if (path.find('\0') != std::string::npos) return {ListenerState::Unknown, "socket path holds a NUL byte"};
    std::memcpy(sa.sun_path, path.data(), path.size());
    const int e = connect_once(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, deadline);
    // ENOENT or ENOTDIR means no socket file; ECONNREFUSED means the file exists but nothing
    // listens on it.
    switch (e) {
        case 0:
            return {ListenerState::Accepting, ""};
        case ENOENT:
        case ENOTDIR:
            return {ListenerState::Absent, path + ": " + errno_text(e)};
        case ECONNREFUSED:
            return {ListenerState::Refusing, path + ": " + errno_text(e)};
        default:  // EAGAIN (backlog full), EACCES, ETIMEDOUT, ...
            return {ListenerState::Unknown, path + ": " + errno_text(e)};
    }
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const {
        if (a) ::freeaddrinfo(a);
    }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// What a name lookup answers: the system's code and, when it is 0, the addresses.
struct Answer {
    int rc = 0;
    AddrList list;
};

addrinfo hints_for(int flags) {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV: the port is always passed as decimal text, so no service database is
    // consulted.
    h.ai_flags = AI_NUMERICSERV | flags;
    return h;
}

// Resolves host:port by the deadline; a numeric address needs no lookup worker.
std::optional<AddrList> resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                                std::string& why) {
    // A literal IPv4 or IPv6 address resolves here at once; EAI_NONAME means the host is a name
    // that needs a real lookup.
    const addrinfo numeric = hints_for(AI_NUMERICHOST);
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &numeric, &res);
    if (rc == 0) return AddrList(res);
    // Any other code from the numeric pass is final and becomes the reason.
    if (rc != EAI_NONAME) {
        why = ::gai_strerror(rc);
        return std::nullopt;
    }
    std::optional<Answer> answer;
    try {
        answer = detail::run_by_deadline<Answer>(
            [host, port] {
                const addrinfo h = hints_for(0);
                addrinfo* r = nullptr;
                const int c = ::getaddrinfo(host.c_str(), port.c_str(), &h, &r);
                // The list takes r only on success, so a failed lookup yields an empty list beside
                // its code.
                return Answer{c, AddrList(c == 0 ? r : nullptr)};
            },
            deadline);
    } catch (...) {
        why = "cannot start a name lookup";
        return std::nullopt;
    }
    // An empty answer means the deadline passed before the lookup finished.
    if (!answer) {
        why = "name lookup of " + host + " timed out";
        return std::nullopt;
    }
    if (answer->rc != 0) {
        why = std::string(host) + ": " + ::gai_strerror(answer->rc);
        return std::nullopt;
    }
    return std::move(answer->list);
}

ListenerProbe probe_tcp(const SocketAddress& a, Clock::time_point deadline) {
    // An empty host or port 0 gives Unknown without any connect attempt.
    if (a.host.empty() || a.port == 0) return {ListenerState::Unknown, "incomplete address " + a.text()};
    std::string why;
    auto list = resolve(a.host, std::to_string(a.port), deadline, why);
    if (!list) return {ListenerState::Unknown, why};
    // Every address the name stands for: one that accepts answers at once; the answer is "refusing"
    // only when every address that applies to this host refused.
    bool refused = false;
    std::optional<std::string> unknown;
    // Addresses are tried in the order getaddrinfo gives them, all under the same deadline, so a
    // slow early address leaves less time for later ones.
    for (const addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
        const int e = connect_once(ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline);
        if (e == 0) return {ListenerState::Accepting, ""};
        // For example an IPv6 address on a host without IPv6; it counts neither as refused nor as
        // unknown.
        if (e == EAFNOSUPPORT || e == EADDRNOTAVAIL) continue;  // this family does not apply here
        if (e == ECONNREFUSED) {
            refused = true;
        } else if (!unknown) {
            unknown = errno_text(e);
        }
    }
    // Unknown outranks refusing: if one address refused and another timed out, the answer is
    // Unknown with the timeout text.
    if (unknown) return {ListenerState::Unknown, a.text() + ": " + *unknown};
    if (refused) return {ListenerState::Refusing, a.text() + ": " + errno_text(ECONNREFUSED)};
    // Reached when every address was skipped as not applying.
    return {ListenerState::Unknown, a.text() + ": no usable address"};
}

}  // namespace

// The muxer daemon's own socket file on Linux.
SocketAddress default_muxer_address() { return SocketAddress::local("/var/run/usbmuxd"); }

ListenerProbe probe_listener(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (address.kind == SocketAddress::Kind::Local) return probe_local(address.path, deadline);
    return probe_tcp(address, deadline);
}

}  // namespace platform
