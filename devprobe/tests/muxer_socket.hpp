#pragma once
// A stand-in for the phone muxer's socket in tests. The fake libimobiledevice programs only say what the
// real ones say without a muxer; devprobe itself also looks at the muxer's socket (named by
// USBMUXD_SOCKET_ADDRESS) to tell "no muxer, so no phone" from other failures. Tests therefore name a
// socket: one that listens (a running muxer), one left behind by a muxer that has gone (refusing), or a
// path where nothing is (an absent muxer).
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace devprobe::testsupport {

class MuxerSocket {
public:
    enum class Kind {
        Listening,   // accepts connections (and closes them at once), as a running muxer
        LeftBehind,  // a socket file nobody listens on: connections are refused
    };
    explicit MuxerSocket(Kind kind = Kind::Listening) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "devprobe-muxer-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        path_ = dir_ + "/usbmuxd";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof sa.sun_path) return;
        std::memcpy(sa.sun_path, path_.data(), path_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
        if (kind == Kind::LeftBehind) {
            ok_ = true;
            return;
        }
        if (::listen(fd_, 64) != 0) return;
        ok_ = true;
        accepter_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) ::close(c);
            }
        });
    }
    ~MuxerSocket() {
        stop_.store(true);
        if (accepter_.joinable()) accepter_.join();
        if (fd_ >= 0) ::close(fd_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    MuxerSocket(const MuxerSocket&) = delete;
    MuxerSocket& operator=(const MuxerSocket&) = delete;

    bool ok() const { return ok_; }
    // The value of USBMUXD_SOCKET_ADDRESS that names this socket.
    std::string address() const { return "UNIX:" + path_; }

private:
    std::string dir_, path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
};

// The value of USBMUXD_SOCKET_ADDRESS for a muxer that is not running: a path in `folder` where no
// socket is.
inline std::string absent_muxer_address(const std::string& folder) { return "UNIX:" + folder + "/no-usbmuxd"; }

}  // namespace devprobe::testsupport
