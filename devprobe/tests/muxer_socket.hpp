#pragma once
// A stand-in for the phone muxer's socket in tests. The fake libimobiledevice programs only say what the
// real ones say without a muxer; devprobe itself also looks at the muxer's socket (named by
// USBMUXD_SOCKET_ADDRESS) to tell "no muxer, so no phone" from other failures. Tests therefore name a
// socket: one that listens (a running muxer), one left behind by a muxer that has gone (refusing), or a
// path where nothing is (an absent muxer). On Linux the muxer's socket is a unix-domain socket; on
// Windows it is a loopback TCP port, so there a muxer that has gone leaves a closed port.
#include <memory>
#include <string>

namespace devprobe::testsupport {

class MuxerSocket {
public:
    enum class Kind {
        Listening,   // accepts connections (and closes them at once), as a running muxer
        LeftBehind,  // an address nobody listens on: connections are refused
        ClosedPort,  // a loopback TCP port that refuses connections (bound, never listening)
    };
    explicit MuxerSocket(Kind kind = Kind::Listening);
    ~MuxerSocket();
    MuxerSocket(const MuxerSocket&) = delete;
    MuxerSocket& operator=(const MuxerSocket&) = delete;

    bool ok() const;
    // The value of USBMUXD_SOCKET_ADDRESS that names this socket.
    std::string address() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The value of USBMUXD_SOCKET_ADDRESS for a muxer that is not running: a path in `folder` where no
// socket is (on Windows a loopback port that refuses connections, held by this process).
std::string absent_muxer_address(const std::string& folder);

}  // namespace devprobe::testsupport
