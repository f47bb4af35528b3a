#include "muxer_socket.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include "testing/loopback.hpp"
#include "testing/temp_dir.hpp"

namespace devprobe::testsupport {

struct MuxerSocket::Impl {
    std::optional<test_support::TempDir> dir;  // the local socket's folder; outlives the socket
    test_support::LoopbackSocket socket;
    std::string address;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::thread accepter;

    ~Impl() {
        stop.store(true);
        if (accepter.joinable()) accepter.join();
        socket.close();
    }

    // Accepts connections and closes them at once, as a muxer that answers nothing the tools ask.
    void listen_and_accept() {
        if (!socket.listen(64)) return;
        ok = true;
        accepter = std::thread([this] {
            while (!stop.load()) socket.accept(std::chrono::milliseconds(50));
        });
    }

    void tcp(bool listening) {
        socket = test_support::LoopbackSocket(test_support::LoopbackSocket::Family::Tcp);
        const std::uint16_t port = socket.bind_loopback();
        if (port == 0) return;
        address = "127.0.0.1:" + std::to_string(port);
        if (listening)
            listen_and_accept();
        else
            ok = true;
    }

    void local(bool listening) {
        dir.emplace("devprobe-muxer-", test_support::PathForm::Native);
        if (dir->path().empty()) return;
        const std::string path = dir->path() + "/usbmuxd";
        address = "UNIX:" + path;
        socket = test_support::LoopbackSocket(test_support::LoopbackSocket::Family::Local);
        if (!socket.bind_local(path)) return;
        if (listening)
            listen_and_accept();
        else
            ok = true;  // a socket file whose owner does not listen: connections are refused
    }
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
